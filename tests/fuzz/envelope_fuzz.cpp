// Envelopes that pages hand to the reporting bridge. Whatever parses must
// come back the same after being written out again: same header, same items
// with the same payloads, and a second write gives the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "services/reporting/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dorvan::services::reporting;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_envelope(text);
  if (!parsed) return 0;
  (void)parsed->event_item();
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
