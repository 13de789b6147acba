#pragma once
// The page-call model shared by the transport, the call path and the command
// handlers: one call, its arguments, where it came from, and the responder
// that answers it exactly once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dorvan::shell {

using bytes = std::vector<std::uint8_t>;

// What a command answers with: JSON text, raw bytes, or a message.
struct answer {
  enum class kind { json, bytes, error } kind;
  std::string text;  // serialised JSON value, or the message
  bytes data;

  static auto value(const nlohmann::json& v) -> answer {
    return {kind::json, v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {}};
  }
  static auto json_text(std::string text) -> answer { return {kind::json, std::move(text), {}}; }
  static auto null() -> answer { return {kind::json, "null", {}}; }
  static auto raw(bytes b) -> answer { return {kind::bytes, {}, std::move(b)}; }
  static auto error(std::string message) -> answer { return {kind::error, std::move(message), {}}; }
};

// Answers one call exactly once, from any thread. The transport behind it
// moves the answer to the thread that owns the page. A responder dropped
// without an answer refuses the call (deny by default) unless it was released
// on purpose with `release()`.
class responder {
 public:
  using sink = std::function<void(answer)>;
  explicit responder(sink s) : m_state(std::make_shared<state>(std::move(s))) {}
  responder(const responder&) = default;
  responder& operator=(const responder&) = default;

  void respond(answer a) const {
    sink s;
    {
      std::lock_guard lock(m_state->mutex);
      if (m_state->done) return;
      m_state->done = true;
      s = std::move(m_state->on_answer);
    }
    if (s) s(std::move(a));
  }
  // Marks the call as answered without sending anything: the page never hears
  // back. Only for calls that must be dropped silently.
  void abandon() const {
    std::lock_guard lock(m_state->mutex);
    m_state->done = true;
    m_state->on_answer = nullptr;
  }
  void resolve(const nlohmann::json& v) const { respond(answer::value(v)); }
  void reject(std::string message) const { respond(answer::error(std::move(message))); }
  auto answered() const -> bool {
    std::lock_guard lock(m_state->mutex);
    return m_state->done;
  }

 private:
  struct state {
    explicit state(sink s) : on_answer(std::move(s)) {}
    ~state() {
      if (!done && on_answer) on_answer(answer::error("the command was dropped without an answer"));
    }
    std::mutex mutex;
    bool done = false;
    sink on_answer;
  };
  std::shared_ptr<state> m_state;
};

// Where a call comes from. The page URL is the calling frame's own location,
// and the two flags describe that frame; the transport takes all three from a
// script world that page script cannot reach.
struct call_origin {
  std::string window_label;
  std::string webview_label;
  std::string page_url;
  bool sub_frame = false;      // the frame is not the window's top document
  bool opaque_origin = false;  // the frame's own origin is opaque (a sandbox)
};

struct invoke {
  std::string command;                       // "name" or "plugin:service|name"
  std::variant<nlohmann::json, bytes> args;  // JSON object, or a raw byte payload
  std::string invoke_key;
  call_origin origin;
  responder reply;
  // Set by the transport for a call that it could read only far enough to
  // answer: once its key has matched, it is refused with this text.
  std::optional<std::string> unusable = std::nullopt;
};

}  // namespace dorvan::shell
