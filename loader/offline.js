// The shell's own page for a game that cannot be shown: the hosted origin is
// out of reach or its web process ended. It names the reason, retries by itself
// after the wait the shell chose, and at once on "Try again". It calls no
// native command.

const reasons = {
  offline: "Your computer seems to be offline.",
  unreachable: "The server could not be reached.",
  timeout: "The server took too long to answer.",
  tls: "The server's identity could not be verified, so no connection was made.",
  server: "The server ran into a problem.",
  crashed: "The game stopped unexpectedly.",
};

// Only a web page of the game or this origin's own start page may be the
// target: anything else (script URLs above all) is never navigated to.
function retryTarget(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol === "https:" || url.protocol === "http:") {
    return url.href;
  }
  if (url.origin === location.origin && url.pathname !== location.pathname) {
    return url.href;
  }
  return null;
}

const params = new URLSearchParams(location.search);
const target = retryTarget(params.get("url") ?? "");
const reason = Object.hasOwn(reasons, params.get("reason") ?? "") ? params.get("reason") : "unreachable";
const waitSeconds = Math.min(Math.max(Number.parseInt(params.get("wait") ?? "", 10) || 5, 1), 60);

const retry = document.getElementById("retry");
const next = document.getElementById("next");
document.getElementById("reason").textContent = reasons[reason];

let leaving = false;
function tryAgain() {
  if (leaving || target === null) {
    return;
  }
  leaving = true;
  next.textContent = "Connecting…";
  // Replace, so that the game's history never holds this page.
  location.replace(target);
}

retry.addEventListener("click", tryAgain);
retry.focus();

if (target !== null) {
  const due = Date.now() + waitSeconds * 1000;
  const tick = () => {
    if (leaving) {
      return;
    }
    const left = Math.ceil((due - Date.now()) / 1000);
    if (left <= 0) {
      tryAgain();
      return;
    }
    next.textContent = `Trying again in ${left} s.`;
    setTimeout(tick, Math.min(1000, due - Date.now()));
  };
  tick();
}
