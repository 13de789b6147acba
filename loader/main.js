// Loader page: on the first start, copy the listed web-storage values into the
// migration file through the native bridge, then hand the window over to the
// hosted origin.

// Replaced at build time by the JSON-encoded production origin.
const productionOrigin = "__DORVAN_PRODUCTION_ORIGIN__";

// "true" once an export has succeeded; any other value exports again.
const exportFlag = "vantoro-hosted-origin-exported";

// Exported in this order, and no other keys.
const exportKeys = [
  "ai-model",
  "ai-provider-key-openai",
  "dorvan-builder-theme",
  "dorvan-camera-state",
  "dorvan-cloud-project",
  "dorvan-history",
  "dorvan-locale",
  "dorvan-pan-speed",
  "dorvan-show-placement-debug",
  "dorvan-tutorial-seen",
  "dorvan-tutorial-step",
  "vantoro-seen-changelog",
  "desktop-auth-token",
  "recent-parts",
];

// A webview without "modulepreload" support would ignore such links; fetch each
// one once ourselves, including links added later.
function preloadModules() {
  const relList = document.createElement("link").relList;
  if (relList && relList.supports && relList.supports("modulepreload")) {
    return;
  }
  const fetched = new WeakSet();
  const preload = (link) => {
    if (fetched.has(link)) {
      return;
    }
    fetched.add(link);
    const credentials =
      link.crossOrigin === "use-credentials"
        ? "include"
        : link.crossOrigin === "anonymous"
          ? "omit"
          : "same-origin";
    fetch(link.href, {
      integrity: link.integrity,
      referrerPolicy: link.referrerPolicy,
      credentials,
    });
  };
  for (const link of document.querySelectorAll('link[rel="modulepreload"]')) {
    preload(link);
  }
  new MutationObserver((mutations) => {
    for (const mutation of mutations) {
      for (const node of mutation.addedNodes) {
        if (node.tagName === "LINK" && node.rel === "modulepreload") {
          preload(node);
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });
}

// The JSON object text of the listed keys that are present, in list order.
// Values stay strings, also when they hold JSON text; empty strings count.
function buildPayload() {
  const exported = {};
  for (const key of exportKeys) {
    const value = localStorage.getItem(key);
    if (value !== null) {
      exported[key] = value;
    }
  }
  return JSON.stringify(exported);
}

async function start() {
  const status = document.getElementById("status");
  const retry = document.getElementById("retry");
  try {
    if (localStorage.getItem(exportFlag) !== "true") {
      await window.__DORVAN_INTERNALS__.invoke("save_web_storage_migration", {
        payload: buildPayload(),
      });
      localStorage.setItem(exportFlag, "true");
    }
    // Replace, so that going back from the hosted page never lands here.
    location.replace(productionOrigin);
  } catch {
    if (status) {
      status.textContent = "Vantoro couldn't start.";
    }
    if (retry) {
      retry.style.display = "block";
    }
  }
}

preloadModules();
document.getElementById("retry")?.addEventListener("click", () => start());
start();
