// Page-call envelope, all of it under the page's control. Nothing may crash,
// and the parser's verdict must match an independent reading: the JSON header
// ends at the first line break; id/cmd/key are required with their types, a
// "bytes" member must be strict Base64 (and then wins over "payload"), a
// missing payload is {}, lone UTF-16 surrogates escaped in JSON strings
// (which page strings may hold) read as U+FFFD, raw strings after the header
// must match their "raw" list exactly, and every call whose id can be read
// comes back with that id (and its key, when it has one) to be answered.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/page_message.h"
#include "shell/utf8.h"

namespace {

using dorvan::shell::bytes;
using nlohmann::json;

constexpr std::string_view k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "page_message_fuzz: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

auto encode_base64(const bytes& data) -> std::string {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += k_alphabet[(v >> shift) & 63];
  }
  if (data.size() - i == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += k_alphabet[(v >> 18) & 63];
    out += k_alphabet[(v >> 12) & 63];
    out += "==";
  } else if (data.size() - i == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += k_alphabet[(v >> 18) & 63];
    out += k_alphabet[(v >> 12) & 63];
    out += k_alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Whether `text` is Base64 in the standard alphabet with padding to a
// multiple of four. The bits that the last character carries beyond the data
// are not checked (decoders commonly ignore them).
auto is_base64(std::string_view text) -> bool {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (k_alphabet.find(text[i]) == std::string_view::npos) return false;
  }
  return true;
}

// What the decoded bytes must look like: re-encoded, they give the text back,
// but for the unused low bits of the last data character.
void check_decoded(std::string_view text, const bytes& decoded) {
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  check(decoded.size() == text.size() / 4 * 3 - padding, "decoded size does not match the Base64 length");
  const std::string again = encode_base64(decoded);
  check(again.size() == text.size(), "re-encoded length differs");
  if (text.empty()) return;
  const std::size_t last = text.size() - padding - 1;
  check(again.substr(0, last) == text.substr(0, last) && again.substr(last + 1) == text.substr(last + 1),
        "decoded bytes do not re-encode to the input");
  const auto mask = padding == 2 ? 0x30u : padding == 1 ? 0x3Cu : 0x3Fu;
  check((k_alphabet.find(again[last]) & mask) == (k_alphabet.find(text[last]) & mask),
        "last Base64 character decoded wrongly");
}

auto hex_unit(std::string_view text, std::size_t at) -> std::optional<unsigned> {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text.substr(at, 4)) {
    auto digit = std::string_view("0123456789abcdef").find(c);
    if (digit == std::string_view::npos) digit = std::string_view("0123456789ABCDEF").find(c);
    if (digit == std::string_view::npos) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// The JSON text with each lone surrogate escape inside a string replaced by
// "\ufffd"; pairs and everything outside strings stay as they are.
auto without_lone_surrogates(std::string_view text) -> std::string {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string || c != '\\') {
      if (c == '"') in_string = !in_string;
      out += c;
      continue;
    }
    const auto unit = text.substr(i + 1, 1) == "u" ? hex_unit(text, i + 2) : std::nullopt;
    if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
      out.append(text.substr(i, 2));  // any other escape, the surrogate-free \u included
      ++i;
      continue;
    }
    const auto next = text.substr(i + 6, 2) == "\\u" ? hex_unit(text, i + 8) : std::nullopt;
    if (*unit <= 0xDBFF && next && *next >= 0xDC00 && *next <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 11;
    } else {
      out += "\\ufffd";
      i += 5;
    }
  }
  return out;
}

// How deep arrays and objects nest in a parsed value (a scalar is depth 0).
auto depth_of(const json& value) -> int {
  int deepest = 0;
  std::vector<std::pair<const json*, int>> stack{{&value, 0}};
  while (!stack.empty()) {
    const auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) stack.emplace_back(&child, d + 1);
  }
  return deepest;
}

// The raw strings after the header, as the "raw" list names them, added to
// `payload`; false when they do not match. The tail is cut into groups of a
// first byte and the continuation bytes after it; a group whose first byte is
// F0 to F4 counts two UTF-16 units, any other one.
auto add_raw(const json& list, std::string_view tail, json& payload) -> bool {
  if (!list.is_array() || !payload.is_object()) return false;
  for (const auto& entry : list) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number_unsigned()) return false;
    if (!tail.starts_with('\n')) return false;
    tail.remove_prefix(1);
    std::vector<std::pair<std::size_t, std::uint64_t>> groups;  // (end, units so far)
    std::uint64_t units = 0;
    for (std::size_t i = 0; i < tail.size(); ++i) {
      const auto b = static_cast<unsigned char>(tail[i]);
      if (i == 0 || (b & 0xC0) != 0x80) {
        units += b >= 0xF0 && b <= 0xF4 ? 2 : 1;
        groups.emplace_back(i + 1, units);
      } else {
        groups.back().first = i + 1;
      }
    }
    const auto want = entry[1].get<std::uint64_t>();
    std::size_t size = 0;
    if (want != 0) {
      const auto at = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.second == want; });
      if (at == groups.end()) return false;
      size = at->first;
    }
    const auto& name = entry[0].get_ref<const std::string&>();
    if (payload.contains(name)) return false;
    const auto text = tail.substr(0, size);
    payload[name] = dorvan::shell::is_valid_utf8(text) ? std::string(text) : dorvan::shell::utf8_lossy(text);
    tail.remove_prefix(size);
  }
  return tail.empty();
}

void check_text(std::string_view message_text) {
  const auto message = dorvan::shell::parse_page_message(message_text);

  // The independent reading.
  const auto line = message_text.find('\n');
  const auto text = message_text.substr(0, line);
  const auto tail = line == std::string_view::npos ? std::string_view() : message_text.substr(line);
  auto call = json::parse(text, nullptr, false);
  if (call.is_discarded()) call = json::parse(without_lone_surrogates(text), nullptr, false);
  if (!call.is_object()) {
    check(!message && !message.error().id, "a message that is no JSON object was given an id");
    return;
  }
  const auto& c = call;
  const bool has_id = c.contains("id") && c["id"].is_number_unsigned();
  const bool has_key = has_id && c.contains("key") && c["key"].is_string();
  bool expect = has_key && depth_of(c) <= dorvan::shell::k_max_nesting && c.contains("cmd") && c["cmd"].is_string();
  if (expect && c.contains("bytes")) {
    expect = c["bytes"].is_string() && is_base64(c["bytes"].get_ref<const std::string&>());
  }
  json payload = c.contains("payload") ? c["payload"] : json::object();
  if (expect && (c.contains("raw") || !tail.empty()))
    expect = !c.contains("bytes") && c.contains("raw") && add_raw(c["raw"], tail, payload);
  check(message.has_value() == expect, expect ? "valid call refused" : "invalid call accepted");
  if (!message) {
    check(message.error().id.has_value() == has_id, "the call id was lost or made up");
    if (has_id) check(*message.error().id == c["id"].get<std::uint64_t>(), "refusal carries another id");
    check(message.error().invoke_key.has_value() == has_key, "the key was lost or made up");
    if (has_key)
      check(*message.error().invoke_key == c["key"].get_ref<const std::string&>(), "refusal carries another key");
    check(!message.error().reason.empty(), "refusal without a reason");
    return;
  }

  check(message->id == c["id"].get<std::uint64_t>(), "id differs");
  check(message->command == c["cmd"].get_ref<const std::string&>(), "command differs");
  check(message->invoke_key == c["key"].get_ref<const std::string&>(), "key differs");
  if (c.contains("bytes")) {
    const auto* decoded = std::get_if<bytes>(&message->args);
    check(decoded != nullptr, "bytes payload not delivered as bytes");
    check_decoded(c["bytes"].get_ref<const std::string&>(), *decoded);
  } else {
    const auto* args = std::get_if<json>(&message->args);
    check(args != nullptr, "JSON payload delivered as bytes");
    check(*args == payload, "payload differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
