/*
 * Builds text by plain string concatenation, with no shared state, so the functions can run in any
 * order. Strings that must stay data pass through json_string, which adds the quotes and escapes;
 * text that is already JSON is pasted in as it stands. The answer to a page call picks one of
 * three shapes from the answer's kind, with raw bytes going through base64 first.
 */
#include "shell/page_script.h"

namespace dorvan::shell::page_script {
namespace {

using json = nlohmann::json;

constexpr std::string_view k_internals = "window.__DORVAN_INTERNALS__.";
constexpr std::string_view k_invoke_key_token = "__DORVAN_INVOKE_KEY__";

auto json_string(std::string_view s) -> std::string {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw.
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

auto bridge_with_key(std::string_view bridge_js, std::string_view invoke_key) -> std::string {
  std::string bridge(bridge_js);
  const auto at = bridge.find(k_invoke_key_token);
  // json_string supplies the quotes, so the token must stand bare in the bridge script. Only its
  // first occurrence is replaced, and a script without it comes back unchanged.
  if (at != std::string::npos) bridge.replace(at, k_invoke_key_token.size(), json_string(invoke_key));
  return bridge;
}

auto event_call(std::string_view event, const nlohmann::json& payload) -> std::string {
  std::string script(k_internals);
  script += "__event(";
  script += json_string(event);
  script += ',';
  script += payload.dump(-1, ' ', false, json::error_handler_t::replace);
  script += ')';
  return script;
}

auto channel_call(std::uint32_t channel, std::uint64_t index, std::string_view message_json) -> std::string {
  std::string script(k_internals);
  script += "__channel(" + std::to_string(channel) + "," + std::to_string(index) + ",";
  // Pasted unquoted as the third argument, so it must be one complete JSON value; its length is
  // not checked here.
  script += message_json;
  script += ')';
  return script;
}

auto channel_fetch_call(std::uint32_t channel, std::uint64_t index, std::uint64_t fetch_id) -> std::string {
  std::string script(k_internals);
  script +=
      "__channelFetch(" + std::to_string(channel) + "," + std::to_string(index) + "," + std::to_string(fetch_id) + ")";
  return script;
}

auto reply(std::uint64_t id, const answer& a) -> std::string {
  std::string text = "{\"id\":" + std::to_string(id);
  switch (a.kind) {
    case answer::kind::json:
      text += ",\"ok\":true,\"value\":" + a.text + "}";
      break;
    case answer::kind::bytes:
      text += ",\"ok\":true,\"bytes\":\"" + base64(a.data) + "\"}";
      break;
    case answer::kind::error:
      text += ",\"ok\":false,\"error\":" + json_string(a.text) + "}";
      break;
  }
  return text;
}

auto base64(const bytes& data) -> std::string {
  static constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of four: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += k_alphabet[(n >> 18) & 63];
    out += k_alphabet[(n >> 12) & 63];
    out += k_alphabet[(n >> 6) & 63];
    out += k_alphabet[n & 63];
  }
  // One or two bytes remain; missing ones count as zero bits and are marked by padding. The single
  // byte 0xFF gives indexes 63 and 48, hence "/w==".
  if (const std::size_t rest = data.size() - i; rest > 0) {
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (rest == 2 ? std::uint32_t{data[i + 1]} << 8 : 0);
    out += k_alphabet[(n >> 18) & 63];
    out += k_alphabet[(n >> 12) & 63];
    out += rest == 2 ? k_alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace dorvan::shell::page_script
