// URL parser: any input parses or fails cleanly, and a serialization parses
// back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // Inputs with a NUL split into base and relative input.
  auto nul = all.find('\0');
  std::string_view input = nul == std::string_view::npos ? all : all.substr(nul + 1);
  const dorvan::url::url* base = nullptr;
  std::optional<dorvan::url::url> parsed_base;
  if (nul != std::string_view::npos) {
    auto b = dorvan::url::url::parse(all.substr(0, nul));
    if (b) {
      parsed_base = std::move(*b);
      base = &*parsed_base;
    }
  }
  auto u = dorvan::url::url::parse(input, base);
  if (!u) return 0;
  (void)u->origin();
  auto again = dorvan::url::url::parse(u->href());
  if (!again || again->href() != u->href()) std::abort();
  return 0;
}
