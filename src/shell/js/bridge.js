// Page-side bridge, added to every frame before page script runs. Page script
// calls `window.__DORVAN_INTERNALS__.invoke(command, args)` and gets a promise.
// Each call is a request event on the document (page script may watch them,
// and may send its own); the bridge's own listener hands the event's text to
// the native entry, which the application's web process module gives this
// window before any script runs: it sends the text with the frame's facts as
// the engine knows them, and the answer comes back as a response event.
(() => {
  "use strict";
  // Taken before anything else, so that no page script finds it.
  const post = window.__dorvan_post__;
  delete window.__dorvan_post__;
  if (window.__DORVAN_INTERNALS__) return;
  const KEY = __DORVAN_INVOKE_KEY__;
  const REQUEST = "__dorvan_ipc_request__";
  const RESPONSE = "__dorvan_ipc_response__";
  // Calls wait until the forwarding listener has said it listens.
  const HELLO = "__dorvan_ipc_hello__";
  const READY = "__dorvan_ipc_ready__";
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const CustomEventCtor = CustomEvent;
  const initCustomEvent = CustomEvent.prototype.initCustomEvent;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const doc = document;

  const pending = new Map();
  let nextCall = 1;
  let nextCallback = 1;
  const callbacks = new Map();
  const eventHandlers = new Map(); // event name -> Map(id -> handler)

  function toBase64(u8) {
    let s = "";
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromBase64(text) {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out.buffer;
  }

  // A call whose arguments are a plain object with a top-level string member
  // of 1 Ki characters or more goes as JSON text with those strings left out,
  // and each of them after it as it is, behind a line break of its own:
  //   {"id":..,"cmd":..,"key":..,"payload":{the rest},"raw":[[name, length], ..]}\n<text>\n<text>..
  // (lengths in UTF-16 code units). JSON text would escape such a string
  // here and the native side would parse it back; this way it is copied
  // once. JSON text holds no raw line break, so the header ends at the
  // first one. The native side reads text as UTF-8, which has no form for a
  // lone surrogate: a string with one goes with it replaced by U+FFFD, as
  // the native side reads such a string in JSON text.
  const getPrototypeOf = Object.getPrototypeOf;
  const ObjectPrototype = Object.prototype;
  const keysOf = Object.keys;
  const isWellFormed = String.prototype.isWellFormed;
  const toWellFormed = String.prototype.toWellFormed;
  const canSendRaw = typeof isWellFormed === "function" && typeof toWellFormed === "function";
  const RAW_MIN = 1024;
  function hasLargeString(args) {
    if (!canSendRaw || args === null || typeof args !== "object") return false;
    const proto = getPrototypeOf(args);
    if ((proto !== ObjectPrototype && proto !== null) || typeof args.toJSON === "function") return false;
    for (const k of keysOf(args)) {
      const v = args[k];
      if (typeof v === "string" && v.length >= RAW_MIN) return true;
    }
    return false;
  }
  function rawText(id, cmd, args) {
    // No prototype: a member named "__proto__" stays a member.
    const payload = { __proto__: null };
    const raw = [];
    let tail = "";
    for (const k of keysOf(args)) {
      let v = args[k];
      if (typeof v === "string" && v.length >= RAW_MIN) {
        if (!isWellFormed.call(v)) v = toWellFormed.call(v);
        raw.push([k, v.length]);
        tail += "\n" + v;
      } else {
        payload[k] = v;
      }
    }
    return stringify({ id, cmd, key: KEY, payload, raw }) + tail;
  }

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let text;
      try {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          const u8 = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
          text = stringify({ id, cmd: String(cmd), key: KEY, bytes: toBase64(u8) });
        } else if (hasLargeString(args)) {
          text = rawText(id, String(cmd), args);
        } else {
          text = stringify({ id, cmd: String(cmd), key: KEY, payload: args === undefined ? {} : args });
        }
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve, reject });
      if (ready) send(text);
      else queued.push(text);
    });
  }

  let ready = false;
  const queued = [];
  // The forwarding listener cancels each request it takes. One that nobody
  // took (after document.open() removed the listeners) waits until it listens
  // again.
  // One event carries every request, unless a request is made while it is
  // being dispatched (from a listener of the page's own).
  const request = new CustomEventCtor(REQUEST);
  let dispatching = false;
  function dispatchRequest(text) {
    if (dispatching)
      return dispatch.call(doc, new CustomEventCtor(REQUEST, { detail: text, cancelable: true }));
    initCustomEvent.call(request, REQUEST, false, true, text);
    dispatching = true;
    try {
      return dispatch.call(doc, request);
    } finally {
      dispatching = false;
      // Between calls the event holds no call's text.
      initCustomEvent.call(request, REQUEST, false, true, null);
    }
  }
  function send(text) {
    if (dispatchRequest(text)) {
      ready = false;
      queued.push(text);
      hello();
    }
  }
  function onReady() {
    if (ready) return;
    ready = true;
    for (const text of queued.splice(0)) send(text);
  }
  function onResponse(e) {
    if (typeof e.detail !== "string") return;
    let m;
    try { m = parse(e.detail); } catch { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (!m.ok) p.reject(m.error);
    else if (m.bytes !== undefined) p.resolve(fromBase64(m.bytes));
    else p.resolve(m.value);
  }
  // Forwards a request of this document (the bridge's own or page script's)
  // to the native side; its answer comes back as a response event.
  const answer = new CustomEventCtor(RESPONSE);
  function deliver(reply) {
    // One event for every answer: the native side delivers each from the
    // event loop, never while the event is being dispatched already.
    initCustomEvent.call(answer, RESPONSE, false, false, reply);
    dispatch.call(doc, answer);
    // Between answers the event holds no answer's text.
    initCustomEvent.call(answer, RESPONSE, false, false, null);
  }
  function forward(e) {
    const detail = e.detail;
    if (typeof detail !== "string") return;
    // Tells the sender that the call was taken.
    e.preventDefault();
    post(detail, deliver);
  }
  function announce() { dispatch.call(doc, new CustomEventCtor(READY)); }
  // document.open() removes every listener of the document: when it has
  // happened, the bridge listens again (the observer runs before any answer
  // can arrive) and says so. A request made in between is not taken and
  // waits for that answer. Adding the same listener again changes nothing.
  const addListener = EventTarget.prototype.addEventListener;
  function attach() {
    addListener.call(doc, READY, onReady);
    addListener.call(doc, RESPONSE, onResponse);
    if (typeof post !== "function") return;
    addListener.call(doc, HELLO, announce);
    addListener.call(doc, REQUEST, forward);
  }
  function hello() { dispatch.call(doc, new CustomEventCtor(HELLO)); }
  attach();
  new MutationObserver(() => {
    attach();
    hello();
  }).observe(doc, { childList: true });
  hello();

  function transformCallback(fn, once = false) {
    const id = nextCallback++;
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      return fn && fn(data);
    });
    return id;
  }

  // Messages of one channel arrive in order: a large message is fetched
  // before it is handed on, and later ones wait for it.
  class Channel {
    #id;
    #next = 0;
    #held = new Map();
    onmessage = () => {};
    constructor(onmessage) {
      if (onmessage) this.onmessage = onmessage;
      this.#id = transformCallback((m) => this.#receive(m));
    }
    get id() { return this.#id; }
    #receive({ index, message }) {
      this.#held.set(index, message);
      while (this.#held.has(this.#next)) {
        const value = this.#held.get(this.#next);
        this.#held.delete(this.#next);
        this.#next++;
        this.onmessage(value);
      }
    }
    toJSON() { return "__CHANNEL__:" + this.#id; }
  }

  async function listen(event, handler, options = {}) {
    const id = transformCallback(handler);
    let handlers = eventHandlers.get(event);
    if (!handlers) eventHandlers.set(event, (handlers = new Map()));
    handlers.set(id, handler);
    try {
      await invoke("plugin:event|listen", { event, target: options.target ?? { kind: "Any" }, handler: id });
    } catch (e) {
      handlers.delete(id);
      throw e;
    }
    return () => unlisten(event, id);
  }
  async function unlisten(event, id) {
    const handlers = eventHandlers.get(event);
    if (handlers) handlers.delete(id);
    callbacks.delete(id);
    await invoke("plugin:event|unlisten", { event, eventId: id });
  }
  function emit(event, payload) { return invoke("plugin:event|emit", { event, payload }); }
  function emitTo(target, event, payload) { return invoke("plugin:event|emit_to", { target, event, payload }); }

  // Called by the native side.
  function __event(event, payload) {
    const handlers = eventHandlers.get(event);
    if (!handlers) return;
    for (const [id, handler] of handlers) {
      try { handler({ event, id, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }
  function __channel(id, index, message) {
    const cb = callbacks.get(id);
    if (cb) cb({ index, message });
  }
  async function __channelFetch(id, index, messageId) {
    const message = await invoke("plugin:__channel__|fetch", { id: messageId });
    __channel(id, index, message);
  }

  const internals = Object.freeze({
    invoke, transformCallback, Channel, listen, unlisten, emit, emitTo, __event, __channel, __channelFetch,
  });
  Object.defineProperty(window, "__DORVAN_INTERNALS__", { value: internals, writable: false, configurable: false });
})();
