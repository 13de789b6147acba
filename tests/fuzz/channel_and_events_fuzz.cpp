// Channel arguments and event names, both chosen by the page. The input is
// tried as an event name, as a channel string, and (when it is JSON) as the
// channel argument's JSON value; each verdict must match a plain reading of
// the formats: "__CHANNEL__:" and decimal digits that fit 32 bits, and names
// of ASCII letters, digits, '-', '/', ':' and '_'.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/core_plugins.h"
#include "shell/events.h"
#include "shell/utf8.h"

namespace {

using nlohmann::json;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "channel_and_events_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

auto expected_channel(std::string_view text) -> std::optional<std::uint32_t> {
  constexpr std::string_view k_prefix = "__CHANNEL__:";
  if (!text.starts_with(k_prefix)) return std::nullopt;
  auto digits = text.substr(k_prefix.size());
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 10 || (digits.size() == 10 && digits > "4294967295")) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return static_cast<std::uint32_t>(value);
}

void check_channel(const json& value, std::optional<std::uint32_t> expected, std::string_view input) {
  const auto parsed = dorvan::shell::parse_channel(value);
  if (parsed.has_value() != expected.has_value()) fail(expected ? "channel refused" : "channel accepted", input);
  if (parsed) {
    if (*parsed != *expected) fail("wrong channel id", input);
    return;
  }
  const std::string_view message = parsed.error();
  if (!message.starts_with("invalid channel value `") ||
      !message.ends_with("`, expected a string in the `__CHANNEL__:ID` format") ||
      !dorvan::shell::is_valid_utf8(message)) {
    fail("wrong channel message", message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  bool name_ok = !text.empty();
  for (const char c : text) {
    name_ok = name_ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '/' || c == ':' || c == '_');
  }
  if (dorvan::shell::is_valid_event_name(text) != name_ok) fail("event name verdict differs", text);

  check_channel(json(std::string(text)), expected_channel(text), text);
  if (const auto value = json::parse(text, nullptr, false); !value.is_discarded()) {
    const auto expected = value.is_string() ? expected_channel(value.get_ref<const std::string&>()) : std::nullopt;
    check_channel(value, expected, text);
  }
  return 0;
}
