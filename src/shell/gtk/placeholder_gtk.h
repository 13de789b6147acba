#pragma once
// What a window shows before its webview has drawn anything: the loader
// page's look (its dark background, the brick and the loading line), drawn by
// the toolkit, so that the first frame the player sees is already the
// loader's and never the toolkit's light default.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string_view>

namespace dorvan::shell::gtk {

// The loader's background (loader/index.html, `:root`), as the webview's own
// background while it shows the local pages: what it shows where a page draws
// nothing, and between them.
inline constexpr GdkRGBA k_loader_background{3.0f / 255, 7.0f / 255, 18.0f / 255, 1.0f};

// Makes `view` the content of `window`, above the placeholder on the
// loader's background. The webview draws nothing until its first frame, so
// the placeholder shows until then. Main thread.
void show_in_window(GtkWindow* window, WebKitWebView* view);

// Sets the webview's background for a navigation the window has allowed to
// `target`, before WebKit chooses the web process that will show it: a
// browser's white for a page off the local pages, the loader's background for
// a local page while the placeholder is still there. A process takes the
// colour it starts with; one changed after its start keeps a second
// window-sized frame buffer and a repaint buffer of twice that (about 12 MiB
// at 1280x800) for as long as it lives. Main thread.
void set_background_for(WebKitWebView* view, std::string_view target);

// Drops the placeholder from under `view` once the page it stood in for is
// gone (the window has navigated off the local pages), and gives the webview
// back a browser's white background for pages that set none, where
// set_background_for has not yet. Main thread.
void retire_placeholder(WebKitWebView* view);

}  // namespace dorvan::shell::gtk
