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

export async function dropFiles(): Promise<void> {
  const stop = await host.listen("file-drop://drop", (e) => {
    const paths: string[] = e.payload.paths;
    const at: { x: number; y: number } = e.payload.position;
    void [paths, at];
  });
  await host.listen("file-drop://over", (e) => {
    const x: number = e.payload.position.x;
    void x;
  });
  await host.listen<number>("game/score", (e) => {
    const score: number = e.payload;
    void score;
  });
  await stop();
}
