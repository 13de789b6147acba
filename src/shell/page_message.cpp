#include "shell/page_message.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "shell/utf8.h"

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

// Reads the top-level "id", "cmd" and "key" of a call without building it, so
// that a call too deep to build can still be answered. The reader keeps its
// own stack, so depth costs no recursion here.
class envelope_reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<std::uint64_t> id;
  std::optional<std::string> command;
  std::optional<std::string> invoke_key;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t v) override {
    if (m_depth == 1 && m_member == "id") {
      id = v;
      m_member.clear();
      return true;
    }
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& v) override {
    if (m_depth == 1 && (m_member == "cmd" || m_member == "key")) {
      (m_member == "cmd" ? command : invoke_key) = v;
      m_member.clear();
      return true;
    }
    return scalar();
  }
  bool binary(binary_t&) override { return scalar(); }
  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& v) override {
    if (m_depth == 1) m_member = v;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  auto top_is_object() const -> bool { return m_top_object; }

 private:
  // A later member of the same name replaces an earlier one, as in the
  // parsed object.
  auto scalar() -> bool {
    if (m_depth == 1) forget();
    return true;
  }
  auto open(bool object) -> bool {
    if (m_depth == 0) m_top_object = object;
    if (m_depth == 1) forget();
    ++m_depth;
    return true;
  }
  auto close() -> bool {
    --m_depth;
    return true;
  }
  void forget() {
    if (m_member == "id") id.reset();
    if (m_member == "cmd") command.reset();
    if (m_member == "key") invoke_key.reset();
    m_member.clear();
  }

  int m_depth = 0;
  bool m_top_object = false;
  std::string m_member;
};

auto unusable(std::optional<std::uint64_t> id, std::optional<std::string> key, std::string reason) -> parsed_message {
  return std::unexpected(unusable_message{.id = id, .invoke_key = std::move(key), .reason = std::move(reason)});
}

auto too_deep_reason() -> std::string {
  return "the call's arguments nest deeper than " + std::to_string(k_max_nesting - 1) + " levels";
}

auto repaired(std::string text) -> std::string {
  return is_valid_utf8(text) ? std::move(text) : utf8_lossy(text);
}

// How many bytes of `text` hold its first `units` UTF-16 code units, read as
// UTF-8: a sequence that starts with a four-byte lead (F0 to F4) is two
// units, any other (or a stray byte) one, and continuation bytes belong to the
// unit before them. Empty when the text is shorter or the count ends inside a pair.
auto utf16_prefix_bytes(std::string_view text, std::uint64_t units) -> std::optional<std::size_t> {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (units > 0) {
    // ASCII, eight bytes at a time.
    if (units >= 8 && n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        units -= 8;
        while (i < n && (p[i] & 0xC0) == 0x80) ++i;
        continue;
      }
    }
    if (i == n) return std::nullopt;
    const std::uint64_t width = p[i] >= 0xF0 && p[i] <= 0xF4 ? 2 : 1;
    if (width > units) return std::nullopt;
    units -= width;
    ++i;
    while (i < n && (p[i] & 0xC0) == 0x80) ++i;
  }
  return i;
}

constexpr std::size_t k_roomy_raw_string = 1024 * 1024;
constexpr std::size_t k_raw_string_room = 4096;

// Moves the raw strings that follow the header (`tail`, from the line break
// that ends the header on) into the payload, as `list` names them.
auto take_raw_strings(const nlohmann::json& list, std::string_view tail, nlohmann::json& args) -> bool {
  if (!list.is_array() || !args.is_object()) return false;
  for (const auto& entry : list) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number_unsigned()) return false;
    if (tail.empty() || tail.front() != '\n') return false;
    tail.remove_prefix(1);
    const auto size = utf16_prefix_bytes(tail, entry[1].get<std::uint64_t>());
    const auto& name = entry[0].get_ref<const std::string&>();
    if (!size || args.contains(name)) return false;
    // A large string gets a little room beyond its end, which costs no
    // memory until it is written: whoever keeps it may write a longer first
    // line into it or add a line at its end in place, where growing it
    // would hold a second copy of it for a moment.
    std::string value;
    if (*size >= k_roomy_raw_string) value.reserve(*size + k_raw_string_room);
    value.append(tail.substr(0, *size));
    args[name] = repaired(std::move(value));
    tail.remove_prefix(*size);
  }
  return tail.empty();
}

}  // namespace

auto parse_page_message(std::string_view message_text) -> parsed_message {
  // JSON text holds no raw line break: the header ends at the first one.
  const auto header_end = std::min(message_text.find('\n'), message_text.size());
  const std::string_view text = message_text.substr(0, header_end);
  const std::string_view tail = message_text.substr(header_end);
  if (nests_deeper_than(text, k_max_nesting)) {
    envelope_reader reader;
    bool read = nlohmann::json::sax_parse(text, &reader);
    if (!read) {
      reader = envelope_reader{};
      read = nlohmann::json::sax_parse(replace_lone_surrogates(text), &reader);
    }
    if (!read || !reader.top_is_object()) return unusable(std::nullopt, std::nullopt, "the call is not JSON");
    // Without an id there is nobody to answer, and the key does not matter.
    if (!reader.id) return unusable(std::nullopt, std::nullopt, too_deep_reason());
    return unusable(reader.id, reader.invoke_key, too_deep_reason());
  }
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) json = nlohmann::json::parse(replace_lone_surrogates(text), nullptr, false);
  if (!json.is_object()) return unusable(std::nullopt, std::nullopt, "the call is not a JSON object");
  const auto id = json.find("id");
  if (id == json.end() || !id->is_number_unsigned()) return unusable(std::nullopt, std::nullopt, "the call has no id");
  const auto id_value = id->get<std::uint64_t>();
  const auto key = json.find("key");
  if (key == json.end() || !key->is_string()) return unusable(id_value, std::nullopt, "the call has no invoke key");
  const auto cmd = json.find("cmd");
  if (cmd == json.end() || !cmd->is_string())
    return unusable(id_value, key->get<std::string>(), "the call names no command");
  page_message message{
      .id = id_value,
      .command = cmd->get<std::string>(),
      .invoke_key = key->get<std::string>(),
      .args = nlohmann::json::object(),
  };
  if (const auto b = json.find("bytes"); b != json.end()) {
    auto decoded = b->is_string() ? decode_base64(b->get_ref<const std::string&>()) : std::nullopt;
    if (!decoded) return unusable(id_value, std::move(message.invoke_key), "the call's bytes are not Base64");
    message.args = std::move(*decoded);
  } else if (const auto p = json.find("payload"); p != json.end()) {
    message.args = std::move(*p);
  }
  if (const auto raw = json.find("raw"); raw != json.end() || !tail.empty()) {
    auto* args = std::get_if<nlohmann::json>(&message.args);
    if (raw == json.end() || args == nullptr || !take_raw_strings(*raw, tail, *args))
      return unusable(id_value, std::move(message.invoke_key), "the call's arguments could not be read");
  }
  return message;
}

}  // namespace dorvan::shell
