// Page code written against docs/dorvan-bridge.d.ts: compiles under
// `tsc --strict` exactly when the declarations type what the docs promise.
import type { DorvanInternals, ReportingBreadcrumb } from "../../docs/dorvan-bridge";

declare const host: DorvanInternals;

export async function use(): Promise<void> {
  const crumb: ReportingBreadcrumb = { category: "game", message: "level loaded", level: "info", data: { level: 3 } };
  const a: null = await host.invoke("plugin:sentry|breadcrumb", { breadcrumb: crumb });
  const b: null = await host.invoke("plugin:sentry|envelope", { envelope: "{}\n" });
  const c: null = await host.invoke("plugin:sentry|envelope", { envelope: Array.from(new Uint8Array([123, 125])) });
  const d: { dx: number; dy: number } = await host.invoke("get_mouse_delta");
  const e: string | null = await host.invoke("load_web_storage_migration");
  const f = await host.invoke<string>("plugin:app|version", {});
  void [a, b, c, d, e, f, window.__DORVAN_INTERNALS__];
}
