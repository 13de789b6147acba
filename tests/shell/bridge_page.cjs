// Runs the page-side bridge (src/shell/js/bridge.js) as a page would, with a
// minimal document in place of the browser's and this script as the
// bridge's isolated half, and feeds it the shell's texts.
//
//   node bridge_page.cjs <input.json>
//
// input: {"bridge": the bridge script as the shell adds it,
//         "calls": [command, ...]          invoked first, ids 1..n,
//         "replies": {"<id>": answer text}  the shell's answer to call <id>,
//         "event": name listened to after the calls,
//         "scripts": [script, ...]         evaluated in the page, in order}
// output: {"key", "results", "requests", "events", "channel", "channelId"}
"use strict";
const fs = require("fs");

const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));

class PageEventTarget {
  #listeners = new Map();
  addEventListener(type, f) {
    if (!this.#listeners.has(type)) this.#listeners.set(type, new Set());
    this.#listeners.get(type).add(f);
  }
  dispatchEvent(e) {
    e.defaultPrevented = false;
    for (const f of [...(this.#listeners.get(e.type) ?? [])]) f.call(this, e);
    return !(e.cancelable && e.defaultPrevented);
  }
}
class PageCustomEvent {
  constructor(type, init = {}) {
    this.initCustomEvent(type, false, !!init.cancelable, init.detail ?? null);
  }
  initCustomEvent(type, bubbles, cancelable, detail) {
    this.type = type;
    this.cancelable = cancelable;
    this.detail = detail;
    this.defaultPrevented = false;
  }
  preventDefault() {
    if (this.cancelable) this.defaultPrevented = true;
  }
}
globalThis.EventTarget = PageEventTarget;
globalThis.CustomEvent = PageCustomEvent;
globalThis.MutationObserver = class { observe() {} };
globalThis.window = globalThis;
globalThis.document = new PageEventTarget();

const out = { key: null, results: [], requests: [], events: [], channel: [], channelId: null };
document.addEventListener("__dorvan_ipc_hello__", () => document.dispatchEvent(new PageCustomEvent("__dorvan_ipc_ready__")));
document.addEventListener("__dorvan_ipc_request__", (e) => {
  e.preventDefault();
  const call = JSON.parse(e.detail.split("\n")[0]);
  out.key = call.key;
  out.requests.push({ id: call.id, cmd: call.cmd, payload: call.payload });
  const reply = input.replies[String(call.id)];
  if (reply === undefined) return;
  setTimeout(() => document.dispatchEvent(new PageCustomEvent("__dorvan_ipc_response__", { detail: reply })), 0);
});

(0, eval)(input.bridge);
const internals = window.__DORVAN_INTERNALS__;

// A call that no answer settles reads "pending".
out.results = input.calls.map(() => "pending");
input.calls.forEach((cmd, i) =>
  internals.invoke(cmd).then(
    (v) => (out.results[i] = v instanceof ArrayBuffer ? { bytes: Array.from(new Uint8Array(v)) } : { value: v }),
    (e) => (out.results[i] = { error: e })));
const channel = new internals.Channel((m) => out.channel.push(m));
out.channelId = channel.id;
if (input.event !== undefined) internals.listen(input.event, (e) => out.events.push(e.payload)).catch(() => {});

(async () => {
  for (const script of input.scripts ?? []) (0, eval)(script);
  await new Promise((resolve) => setTimeout(resolve, 50));
  process.stdout.write(JSON.stringify(out));
})();
