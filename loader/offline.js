// The shell's own page for a game that cannot be shown: the hosted origin is
// out of reach or its web process ended. It names the reason, counts down the
// wait the shell chose and then asks the shell to try again, at once on "Try
// again". The shell goes back to the address it kept itself: this page never
// navigates. It calls no native command.

const reasons = {
  offline: "Your computer seems to be offline.",
  unreachable: "The server could not be reached.",
  timeout: "The server took too long to answer.",
  tls: "The server's identity could not be verified, so no connection was made.",
  server: "The server ran into a problem.",
  crashed: "The game stopped unexpectedly.",
};

const params = new URLSearchParams(location.search);
const reason = Object.hasOwn(reasons, params.get("reason") ?? "") ? params.get("reason") : "unreachable";
const waitSeconds = Math.min(Math.max(Number.parseInt(params.get("wait") ?? "", 10) || 5, 1), 60);

const retry = document.getElementById("retry");
const next = document.getElementById("next");
document.getElementById("reason").textContent = reasons[reason];

// Once asked, the countdown stops; another failure brings a new page. A
// click always asks (the shell ignores a retry while one is under way).
let leaving = false;
function tryAgain() {
  leaving = true;
  next.textContent = "Connecting…";
  window.webkit?.messageHandlers?.dorvanRecovery?.postMessage("retry");
}

retry.addEventListener("click", tryAgain);
retry.focus();

{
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
