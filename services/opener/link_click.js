// Sends web, mail and telephone links that ask for a new browsing context
// (target="_blank"), or that are clicked with Control or Shift, to the
// user's default programs instead of the game window. Runs in every frame
// before page script; a click that page script already handled (default
// prevented) is left alone, and so is one with Meta or Alt held.
(() => {
  const internals = window.__DORVAN_INTERNALS__;
  if (!internals) return;
  const invoke = internals.invoke;
  const ParsedURL = URL;
  const external = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!anchor || !anchor.href) return;
    if (anchor.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new ParsedURL(anchor.href);
    } catch {
      return;
    }
    if (!external.has(url.protocol)) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(() => {});
  });
})();
