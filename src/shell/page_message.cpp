#include "shell/page_message.h"

#include <array>

namespace dorvan::shell {
namespace {

auto decode_base64(std::string_view text) -> std::optional<bytes> {
  static constexpr auto k_table = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && !text.empty() && text[text.size() - 1 - padding] == '=') ++padding;
  bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const auto v = k_table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

auto hex4(std::string_view s, std::size_t at) -> int {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Page strings may hold lone UTF-16 surrogates, which JSON text writes as
// "\ud800"-style escapes that no UTF-8 reader accepts. They become U+FFFD,
// as they would in any conversion to UTF-8. Backslashes occur only inside
// strings in JSON text, so every one starts an escape.
auto replace_lone_surrogates(std::string_view text) -> std::string {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    const int unit = hex4(text, i + 2);
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && i + 12 <= text.size() && text.substr(i + 6, 2) == "\\u") {
      const int next = hex4(text, i + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    if (high || low) {
      out += "\\ufffd";
      i += 5;
      continue;
    }
    out.append(text.substr(i, 2));
    ++i;
  }
  return out;
}

// Whether arrays and objects nest deeper than `limit` anywhere in the text.
// Later steps (copies, serialisation) recurse per level, so a page must not be
// able to hand over arbitrarily deep values.
auto nests_deeper_than(std::string_view text, int limit) -> bool {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

auto parse_page_message(std::string_view text) -> std::optional<page_message> {
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  if (nests_deeper_than(text.substr(newline + 1), k_max_nesting)) return std::nullopt;
  auto json = nlohmann::json::parse(text.substr(newline + 1), nullptr, false);
  if (json.is_discarded())
    json = nlohmann::json::parse(replace_lone_surrogates(text.substr(newline + 1)), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto id = json.find("id");
  const auto cmd = json.find("cmd");
  const auto key = json.find("key");
  if (id == json.end() || !id->is_number_unsigned() || cmd == json.end() || !cmd->is_string() || key == json.end() ||
      !key->is_string()) {
    return std::nullopt;
  }
  page_message message{
      .page_url = std::string(text.substr(0, newline)),
      .id = id->get<std::uint64_t>(),
      .command = cmd->get<std::string>(),
      .invoke_key = key->get<std::string>(),
      .args = nlohmann::json::object(),
  };
  if (const auto b = json.find("bytes"); b != json.end()) {
    if (!b->is_string()) return std::nullopt;
    auto decoded = decode_base64(b->get_ref<const std::string&>());
    if (!decoded) return std::nullopt;
    message.args = std::move(*decoded);
  } else if (const auto p = json.find("payload"); p != json.end()) {
    message.args = std::move(*p);
  }
  return message;
}

}  // namespace dorvan::shell
