#pragma once
// What the shell and its web process module agree on. The module
// (web_process/bridge_extension.cpp) runs in every web process of the
// application's webviews: it gives each frame's page script one native entry
// and sends what the page bridge posts through it to the shell as a user
// message, together with the facts about the calling frame that the engine
// itself knows. No JavaScript value reaches the shell's process.
//
// Only names and message shapes here: no toolkit or webview header.

namespace dorvan::shell::gtk {

// The folder of the web process module, beside the application module. The
// webview loads every module of that folder into its web processes, so it
// holds this one only.
inline constexpr const char* k_web_process_dir = "web-process";
inline constexpr const char* k_web_process_module_file = "libdorvan-builder-web.so";

// The global through which the frame's bridge script (js/bridge.js) takes the
// native entry before any page script runs; the script removes it at once.
// The entry is `post(text, deliver)`: it sends the call text with the frame's
// facts and calls `deliver(answer text)` once the shell answers. It returns
// false, and sends nothing, when its window no longer holds the frame's
// current document (a page that kept another frame's entry across that
// frame's navigation), or when its arguments are not a string and a function.
inline constexpr const char* k_bridge_entry_global = "__dorvan_post__";

// A page call, web process to shell: parameters of type k_call_type,
//   (<true for the window's top document>, <frame origin, "null" when opaque>,
//    <frame location>, <call text as UTF-8 bytes, see shell/page_message.h>)
// The reply carries the answer's JSON text as bytes (type "ay").
inline constexpr const char* k_call_message = "dorvan.call";
inline constexpr const char* k_call_type = "(bssay)";
inline constexpr const char* k_answer_message = "dorvan.answer";

}  // namespace dorvan::shell::gtk
