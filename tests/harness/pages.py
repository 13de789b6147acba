"""Script building blocks for the pages that end-to-end tests put on the
hosted origins (served at /__script)."""

# Every page script starts with these helpers:
#   call(cmd, args)  -> {ok, value} or {ok: false, error}; never throws
#   report(obj)      -> POSTs obj to /__report on the page's own origin
#   waitFor(name)    -> resolves when the test signals `name`
PRELUDE = r"""
const bridge = window.__DORVAN_INTERNALS__;
async function call(cmd, args) {
  try { return { ok: true, value: await bridge.invoke(cmd, args) }; }
  catch (e) { return { ok: false, error: e }; }
}
async function report(obj) {
  await fetch("/__report", { method: "POST", body: JSON.stringify(obj) });
}
async function waitFor(name) {
  const r = await fetch("/__wait?name=" + encodeURIComponent(name));
  if (!r.ok) throw new Error("timed out waiting for " + name);
}
"""


def page_script(body: str) -> str:
    """A page script: the prelude, then `body` run as an async function whose
    failure is reported as {"script_error": ...}."""
    return PRELUDE + "\n(async () => {\n" + body + "\n})().catch((e) => report({ script_error: String(e && e.stack || e) }));\n"
