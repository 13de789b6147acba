// The native half of the page bridge, in a script world of its own that page
// script cannot reach. It forwards calls of its own frame only, prefixed with
// that frame's location, which is how the native side tells callers apart.
(() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.__dorvan_ipc__;
  if (!handler) return;
  const REQUEST = "__dorvan_ipc_request__";
  const RESPONSE = "__dorvan_ipc_response__";
  const HELLO = "__dorvan_ipc_hello__";
  const READY = "__dorvan_ipc_ready__";
  const announce = () => document.dispatchEvent(new CustomEvent(READY));
  document.addEventListener(HELLO, announce);
  document.addEventListener(REQUEST, (e) => {
    const detail = e.detail;
    let message;
    if (typeof detail === "string") message = location.href + "\n" + detail;
    else if (detail !== null && typeof detail === "object") message = [location.href, detail];
    else return;
    handler.postMessage(message).then(
      (reply) => document.dispatchEvent(new CustomEvent(RESPONSE, { detail: reply })),
      () => {});
  });
  announce();
})();
