// The native half of the page bridge, in a script world of its own that page
// script cannot reach. It forwards calls of its own frame only, together with
// what the native side tells callers apart by: the frame's location, whether
// it is the window's top document, and its own origin ("null" when opaque).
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
  const answer = new CustomEvent(RESPONSE);
  // A frame stays the top document or not for as long as it lives.
  const top = window.top === window;
  const forward = (e) => {
    const detail = e.detail;
    if (typeof detail !== "string") return;
    // Tells the page half that the call was taken.
    e.preventDefault();
    // The call goes with the frame's facts as one text: the native side
    // splits it at the first two line breaks, which neither an origin nor a
    // location holds.
    handler.postMessage((top ? "1" : "0") + String(self.origin) + "\n" + location.href + "\n" + detail).then(
      (reply) => {
        // One event for every answer: it is dispatched from a settled
        // promise, never while it is being dispatched already.
        answer.initCustomEvent(RESPONSE, false, false, reply);
        document.dispatchEvent(answer);
        // Between answers the event holds no answer's text.
        answer.initCustomEvent(RESPONSE, false, false, null);
      },
      () => {});
  };
  // Adding the same listener again changes nothing.
  const listen = () => {
    document.addEventListener(HELLO, announce);
    document.addEventListener(REQUEST, forward);
  };
  listen();
  // document.open() removes every listener of the document, ours included,
  // and empties it: listen again when that happens, and say so.
  new MutationObserver(() => {
    listen();
    announce();
  }).observe(document, { childList: true });
  announce();
})();
