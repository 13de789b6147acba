// Page calls in and their answers out: the application's web process module
// sends each call with its frame's facts as a user message; the call goes to
// the router, and its answer back as the message's reply.

#include <cstdio>

#include "shell/gtk/shell_gtk.h"
#include "shell/gtk/web_process_bridge.h"
#include "shell/page_script.h"

namespace dorvan::shell::gtk {

using json = nlohmann::json;

auto gtk_shell::load_page_bridge_module(WebKitWebContext* context) -> std::expected<void, std::string> {
  // From the application's own folder (shell_inputs::web_process_dir); without
  // the module no page call could reach the shell.
  const auto module = m_inputs.web_process_dir / k_web_process_module_file;
  if (!m_inputs.web_process_dir.is_absolute() || !g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR))
    return std::unexpected("the web process module is missing: " + module.string());
  webkit_web_context_set_web_process_extensions_directory(context, m_inputs.web_process_dir.c_str());
  return {};
}

void gtk_shell::take_page_messages(WebKitWebView* view) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), this);
}

auto gtk_shell::on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self) -> gboolean {
  auto* shell = static_cast<gtk_shell*>(self);
  if (g_strcmp0(webkit_user_message_get_name(message), k_call_message) != 0) return FALSE;
  for (const auto& [label, window] : shell->m_windows) {
    if (window->view() != view) continue;
    guarded("page call", [&] { shell->handle_call(label, message); });
    return TRUE;
  }
  return FALSE;
}

void gtk_shell::handle_call(const std::string& label, WebKitUserMessage* message_in) {
  // From the web process module: the frame's facts as the engine knows them,
  // and the call's text as the page sent it.
  call_origin origin{.window_label = label, .webview_label = label, .page_url = {}};
  parsed_message message =
      std::unexpected(unusable_message{.id = {}, .invoke_key = {}, .reason = "the bridge message has no call"});
  std::size_t weight = k_call_bookkeeping;
  GVariant* params = webkit_user_message_get_parameters(message_in);
  if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE(k_call_type))) {
    gboolean top = FALSE;
    const char* frame_origin = nullptr;
    const char* location = nullptr;
    GVariant* call_bytes = nullptr;
    g_variant_get(params, "(b&s&s@ay)", &top, &frame_origin, &location, &call_bytes);
    owned<GVariant, &g_variant_unref> call(call_bytes);
    // The text's bytes as they arrived, read in place: the web process adds
    // no terminator, so a final NUL byte is the page's own U+0000.
    gsize length = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(call.get(), &length, 1));
    origin.page_url = location;
    origin.sub_frame = !top;
    origin.opaque_origin = std::string_view(frame_origin) == "null";
    message = parse_page_message(std::string_view(data != nullptr ? data : "", length));
    weight += length;
  }

  std::optional<std::string> unusable;
  // Past the budget a call is still answered, but keeps nothing of its own.
  auto ticket = message ? m_waiting.admit(weight) : std::nullopt;
  if (message && !ticket) {
    message = std::unexpected(unusable_message{.id = message->id,
                                               .invoke_key = std::move(message->invoke_key),
                                               .reason = "too many calls are waiting for an answer"});
  }
  if (!message) {
    // Answered at once, and not counted.
    if (!message.error().id) {
      std::fprintf(stderr, "page call dropped: %s\n", message.error().reason.c_str());
      return;
    }
    unusable = std::move(message.error().reason);
    message = page_message{.id = *message.error().id,
                           .command = {},
                           .invoke_key = message.error().invoke_key.value_or(""),
                           .args = json::object()};
  }

  const auto id = message->id;
  invoke call{
      .command = std::move(message->command),
      .args = std::move(message->args),
      .invoke_key = std::move(message->invoke_key),
      .origin = std::move(origin),
      .reply = responder([](answer) {}),
      .unusable = std::move(unusable),
  };

  auto pending = std::shared_ptr<pending_reply>(new pending_reply{retain(message_in), ticket.value_or(nullptr)},
                                                [this](pending_reply* p) {
                                                  // The reply objects belong to the main thread.
                                                  if (std::this_thread::get_id() == m_main_thread)
                                                    delete p;
                                                  else
                                                    run_on_main([p] { delete p; });
                                                });
  call.reply = responder([this, pending, id](answer a) { send_reply(pending, id, std::move(a)); });
  m_router->dispatch(*this, std::move(call));
}

void gtk_shell::send_reply(const std::shared_ptr<pending_reply>& pending, std::uint64_t id, answer a) {
  auto deliver = [pending, text = page_script::reply(id, a)]() mutable {
    // The answer's bytes go as they are, owned by the reply until it is sent.
    auto* owned_text = new std::string(std::move(text));
    GVariant* bytes = g_variant_new_from_data(
        G_VARIANT_TYPE_BYTESTRING, owned_text->data(), owned_text->size(), TRUE,
        [](gpointer p) { delete static_cast<std::string*>(p); }, owned_text);
    webkit_user_message_send_reply(pending->message.get(), webkit_user_message_new(k_answer_message, bytes));
  };
  if (std::this_thread::get_id() == m_main_thread)
    deliver();
  else
    run_on_main(std::move(deliver));
}

}  // namespace dorvan::shell::gtk
