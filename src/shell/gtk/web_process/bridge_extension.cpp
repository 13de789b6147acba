// The page bridge's half in the web process. Each time a frame gets a new
// window object for page script, it receives a native entry bound to that
// window (see shell/gtk/web_process_bridge.h); a call through it crosses to the
// shell as one user message, with the frame's top-document flag and location
// read from the engine at the moment of the call and the frame's origin as
// its window saw it before any page script ran. Page script cannot give the
// frame facts: it gives only the call's text.

#include <webkit/webkit-web-process-extension.h>

#include <cstdint>
#include <string>

#include "shell/gtk/web_process_bridge.h"

namespace {

using namespace dorvan::shell::gtk;

// The frame's current window, as a number that no earlier window of the frame
// had: an entry whose window is no longer its frame's current one sends
// nothing. (A page can hold the entry of a same-origin frame, for instance
// through that frame's bridge object, and then send the frame elsewhere.)
constexpr const char* k_window_key = "dorvan-bridge-window";
std::uint64_t g_last_window = 0;  // the web process's main thread only

struct entry {
  GWeakRef page;
  GWeakRef frame;
  std::uint64_t window;
  std::string origin;
};

void free_entry(gpointer data) {
  auto* e = static_cast<entry*>(data);
  g_weak_ref_clear(&e->page);
  g_weak_ref_clear(&e->frame);
  delete e;
}

// The function that takes the answer of one call.
struct answer_target {
  JSCValue* deliver;
};

auto valid_text(const char* text) -> const char* {
  return text != nullptr && g_utf8_validate(text, -1, nullptr) ? text : "";
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* target = static_cast<answer_target*>(data);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  GVariant* answer = reply != nullptr ? webkit_user_message_get_parameters(reply) : nullptr;
  if (answer != nullptr && g_variant_is_of_type(answer, G_VARIANT_TYPE_BYTESTRING)) {
    JSCContext* context = jsc_value_get_context(target->deliver);
    GBytes* bytes = g_variant_get_data_as_bytes(answer);
    JSCValue* text = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    JSCValue* ignored = jsc_value_function_call(target->deliver, JSC_TYPE_VALUE, text, G_TYPE_NONE);
    if (ignored != nullptr) g_object_unref(ignored);
    g_object_unref(text);
    // What the page's function threw stays in the page.
    jsc_context_clear_exception(context);
  }
  if (reply != nullptr) g_object_unref(reply);
  g_object_unref(target->deliver);
  delete target;
}

auto post(JSCValue* text, JSCValue* deliver, gpointer data) -> gboolean {
  auto* e = static_cast<entry*>(data);
  if (!jsc_value_is_string(text) || !jsc_value_is_function(deliver)) return FALSE;
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&e->frame));
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&e->page));
  const bool current = frame != nullptr && page != nullptr &&
                       GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(frame), k_window_key)) == e->window;
  if (current) {
    // The string's UTF-8 bytes, U+0000 included, go as a byte array (a
    // GVariant string ends at its first NUL), and without a copy.
    GBytes* call = jsc_value_to_string_as_bytes(text);
    GVariant* members[] = {
        g_variant_new_boolean(webkit_frame_is_main_frame(frame)),
        g_variant_new_string(e->origin.c_str()),
        g_variant_new_string(valid_text(webkit_frame_get_uri(frame))),
        g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, call, TRUE),
    };
    g_bytes_unref(call);
    WebKitUserMessage* message = webkit_user_message_new(k_call_message, g_variant_new_tuple(members, 4));
    webkit_web_page_send_message_to_view(page, message, nullptr, on_reply,
                                         new answer_target{JSC_VALUE(g_object_ref(deliver))});
  }
  if (frame != nullptr) g_object_unref(frame);
  if (page != nullptr) g_object_unref(page);
  return current ? TRUE : FALSE;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* e = new entry{};
  g_weak_ref_init(&e->page, page);
  g_weak_ref_init(&e->frame, frame);
  e->window = ++g_last_window;
  g_object_set_data(G_OBJECT(frame), k_window_key, GSIZE_TO_POINTER(e->window));
  // The window's own origin, before any page script of it has run ("null"
  // for an opaque one: a sandboxed frame, a data: document).
  JSCValue* origin = jsc_context_evaluate(context, "self.origin", -1);
  if (origin != nullptr && jsc_value_is_string(origin)) {
    char* text = jsc_value_to_string(origin);
    e->origin = valid_text(text);
    g_free(text);
  } else {
    e->origin = "null";
  }
  if (origin != nullptr) g_object_unref(origin);
  jsc_context_clear_exception(context);

  JSCValue* entry_function = jsc_value_new_function(context, nullptr, G_CALLBACK(post), e, free_entry, G_TYPE_BOOLEAN,
                                                    2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, k_bridge_entry_global, JSC_VALUE_PROPERTY_CONFIGURABLE, entry_function);
  g_object_unref(global);
  g_object_unref(entry_function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize(WebKitWebProcessExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
