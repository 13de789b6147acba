// Page calls in and their answers out: the bridge's isolated half posts each
// call with its frame's facts to a script-message handler with reply; the
// call goes to the router, and its answer back through the kept reply.

#include <cstdio>

#include "shell/gtk/shell_gtk.h"
#include "shell/page_script.h"

namespace dorvan::shell::gtk {

using json = nlohmann::json;

auto gtk_shell::take_page_messages(WebKitUserContentManager* content) -> std::expected<void, std::string> {
  const std::string world(page_script::k_bridge_world);
  const std::string source(k_bridge_isolated_js);
  owned<WebKitUserScript, &webkit_user_script_unref> script(
      webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
  g_signal_connect(content, "script-message-with-reply-received", G_CALLBACK(on_ipc_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, std::string(page_script::k_ipc_handler).c_str(), world.c_str()))
    return std::unexpected("the page bridge could not be registered");
  return {};
}

auto gtk_shell::on_ipc_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) -> gboolean {
  auto* shell = static_cast<gtk_shell*>(self);
  // Each window's webview has its own content manager.
  for (const auto& [label, window] : shell->m_windows) {
    if (webkit_web_view_get_user_content_manager(window->view()) == manager) {
      guarded(
          "page call", [&] { shell->handle_ipc(label, value, reply); },
          [&] { webkit_script_message_reply_return_error_message(reply, "internal error"); });
      return TRUE;
    }
  }
  return FALSE;
}

void gtk_shell::handle_ipc(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
  // From the isolated world: the frame and the call as one text
  // (split_framed_text).
  call_origin origin{.window_label = label, .webview_label = label, .page_url = {}};
  parsed_message message =
      std::unexpected(unusable_message{.id = {}, .invoke_key = {}, .reason = "the bridge message has no call"});
  std::size_t weight = k_call_bookkeeping;
  if (jsc_value_is_string(value)) {
    // The string's UTF-8 bytes and nothing more: the engine adds no
    // terminator, so a final NUL byte is the page's own U+0000.
    owned<GBytes, &g_bytes_unref> raw(jsc_value_to_string_as_bytes(value));
    gsize length = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(raw.get(), &length));
    if (const auto framed = split_framed_text(std::string_view(data != nullptr ? data : "", length))) {
      origin.page_url = std::string(framed->location);
      origin.sub_frame = !framed->top_document;
      origin.opaque_origin = framed->origin == "null";
      message = parse_page_message(framed->call);
      weight += length;
    }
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

  auto pending = std::shared_ptr<pending_reply>(
      new pending_reply{
          owned<WebKitScriptMessageReply, &webkit_script_message_reply_unref>(webkit_script_message_reply_ref(reply)),
          retain(jsc_value_get_context(value)), ticket.value_or(nullptr)},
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
  auto deliver = [pending, text = page_script::reply(id, a)] {
    owned<GBytes, &g_bytes_unref> bytes(g_bytes_new(text.data(), text.size()));
    owned<JSCValue> value(jsc_value_new_string_from_bytes(pending->context.get(), bytes.get()));
    webkit_script_message_reply_return_value(pending->reply.get(), value.get());
  };
  if (std::this_thread::get_id() == m_main_thread)
    deliver();
  else
    run_on_main(std::move(deliver));
}

}  // namespace dorvan::shell::gtk
