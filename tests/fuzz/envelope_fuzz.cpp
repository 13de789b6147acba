// Envelopes that pages hand to the reporting bridge.
//
// Whatever parses must come back the same after being written out again:
// same header, same items with the same payloads, and a second write gives
// the same text.
//
// A page's event is written from its own text, only what the client adds or
// replaces written anew. Every input (the event of an envelope, and the
// input itself taken as an event) is also read and written whole, as the
// client did before, and the two results must say the same as JSON, with an
// empty scope and with a full one. Bounded in bytes, the event written from
// its text must fit, keep the newest breadcrumbs it can, and lose the event
// only when it does not fit without any.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "services/reporting/envelope.h"
#include "services/reporting/event.h"
#include "services/reporting/page_event.h"

namespace {

using namespace dorvan::services::reporting;
using nlohmann::json;

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view a = {}, std::string_view b = {}) {
  std::fprintf(stderr, "%s\ninput: %.*s\nwritten from the text: %.*s\nwritten whole: %.*s\n", what,
               static_cast<int>(input.size()), input.data(), static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

auto iequals(std::string_view a, std::string_view b) -> bool {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The page's event read whole and changed as a value: what the client did
// before it wrote events from their text.
auto reference_page_event(const std::string& payload) -> std::optional<json> {
  if (!json_depth_within(payload, k_max_json_depth)) return std::nullopt;
  auto event = json::parse(payload, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return std::nullopt;
  event["platform"] = "javascript";
  event.erase("release");
  event.erase("dist");
  event.erase("environment");
  const auto request = event.find("request");
  if (request != event.end() && request->is_object()) {
    const auto headers = request->find("headers");
    if (headers != request->end() && headers->is_object()) {
      for (auto it = headers->begin(); it != headers->end();) {
        if (iequals(it.key(), "User-Agent"))
          it = headers->erase(it);
        else
          ++it;
      }
    } else if (headers != request->end() && headers->is_array()) {
      std::erase_if(headers->get_ref<json::array_t&>(), [](const json& pair) {
        return pair.is_array() && !pair.empty() && pair[0].is_string() &&
               iequals(pair[0].get_ref<const std::string&>(), "User-Agent");
      });
    }
  }
  return event;
}

auto fixed_id() -> std::string {
  return "0123456789abcdef0123456789abcdef";
}
auto fixed_now() -> std::string {
  return "2026-12-18T03:00:00.000Z";
}

auto full_scope() -> scope {
  scope s;
  s.set_tag("os", "linux");
  s.set_tag("scene", "native");
  s.set_extra("frames", 3);
  s.set_context("os", {{"name", "Linux"}});
  for (int i = 0; i < 3; ++i) s.breadcrumbs.push_back({{"message", "native " + std::to_string(i)}});
  return s;
}

auto parse_written(std::string_view input, const std::string& text, std::string_view other = {}) -> json {
  auto v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) fail("a written event is not a JSON object", input, text, other);
  return v;
}

auto crumbs_of(const json& event) -> json {
  const auto it = event.find("breadcrumbs");
  return it == event.end() ? json::array() : (*it)["values"];
}

void compare(std::string_view input, const std::string& payload, const scope& s, std::size_t max_breadcrumbs) {
  event_fill fill{.release = "dorvan-builder@6.1.4",
                  .environment = "production",
                  .max_breadcrumbs = max_breadcrumbs,
                  .max_bytes = SIZE_MAX,
                  .new_event_id = fixed_id,
                  .now = fixed_now};
  const auto raw = write_page_event(payload, s, fill);
  std::optional<std::expected<written_event, unwritten>> whole;
  if (auto event = reference_page_event(payload)) {
    auto copy = s;
    whole = write_event(*event, copy, fill);
  }
  if (!whole || !*whole) {
    if (raw) fail("only the event written from its text was taken", input, raw->json);
    return;
  }
  if (!raw) fail("only the event written whole was taken", input, {}, (*whole)->json);
  const auto a = parse_written(input, raw->json, (*whole)->json);
  const auto b = parse_written(input, (*whole)->json, raw->json);
  if (a != b || raw->event_id != (*whole)->event_id) fail("the two events differ", input, raw->json, (*whole)->json);

  // Bounded in bytes: somewhat less than the event takes.
  const auto all = crumbs_of(a);
  const std::size_t under = 1 + input.size() % 400;
  fill.max_bytes = raw->json.size() > under ? raw->json.size() - under : 0;
  const auto fitted = write_page_event(payload, s, fill);
  auto unbounded_with = [&](std::size_t crumbs) {
    auto f = fill;
    f.max_bytes = SIZE_MAX;
    f.max_breadcrumbs = std::min(crumbs, max_breadcrumbs);
    auto w = write_page_event(payload, s, f);
    if (!w) fail("an unbounded event was not written", input);
    return w->json;
  };
  if (!fitted) {
    if (fitted.error() != unwritten::too_large) fail("a bounded event was unreadable", input);
    if (unbounded_with(0).size() <= fill.max_bytes) fail("an event that fits without breadcrumbs was lost", input);
    return;
  }
  if (fitted->json.size() > fill.max_bytes) fail("a bounded event is larger than its bound", input, fitted->json);
  auto c = parse_written(input, fitted->json);
  const auto kept = crumbs_of(c);
  if (kept.size() > all.size() ||
      !std::equal(kept.begin(), kept.end(), all.end() - static_cast<std::ptrdiff_t>(kept.size())))
    fail("a bounded event kept other than its newest breadcrumbs", input, fitted->json, raw->json);
  c.erase("breadcrumbs");
  auto rest = a;
  rest.erase("breadcrumbs");
  if (c != rest) fail("a bounded event changed more than its breadcrumbs", input, fitted->json, raw->json);
  if (unbounded_with(kept.size()) != fitted->json)
    fail("a bounded event differs from the same breadcrumbs unbounded", input, fitted->json);
  if (kept.size() < all.size() && unbounded_with(kept.size() + 1).size() <= fill.max_bytes)
    fail("a bounded event lost a breadcrumb that fitted", input, fitted->json);
}

void compare_event(std::string_view input, const std::string& payload) {
  compare(input, payload, scope{}, 100);
  compare(input, payload, full_scope(), 2 + input.size() % 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  compare_event(text, std::string(text));
  auto parsed = parse_envelope(text);
  if (!parsed) return 0;
  if (const auto* event = parsed->event_item()) compare_event(text, event->payload);
  for (const auto& item : parsed->items) (void)item_category(item.type());
  const auto written = parsed->serialize();
  auto again = parse_envelope(written);
  if (!again) {
    std::fprintf(stderr, "a written envelope does not parse: %s\n", again.error().c_str());
    std::abort();
  }
  if (again->items.size() != parsed->items.size()) std::abort();
  for (std::size_t i = 0; i < parsed->items.size(); ++i) {
    if (again->items[i].payload != parsed->items[i].payload) std::abort();
    if (again->items[i].type() != parsed->items[i].type()) std::abort();
  }
  if (again->serialize() != written) std::abort();
  return 0;
}
