// What the update service sends: the release manifest (JSON), its dates, and
// the signature text. Parsing must never crash, and a manifest that parses
// must resolve this platform's archive or say why not.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/updater/minisign.h"
#include "services/updater/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dorvan::services::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_rfc3339(text);
  if (auto decoded = base64_decode(text)) (void)parse_signature(*decoded);
  (void)parse_signature(text);
  (void)parse_public_key(text);
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;
  const auto manifest = parse_manifest(json);
  if (!manifest) return 0;
  const platform_values platform{"linux", "x86_64", "app"};
  const auto asset = resolve_asset(*manifest, std::nullopt, platform);
  if (asset && asset->url.empty()) std::abort();
  (void)is_update(dorvan::semver::parse("6.1.4").value(), manifest->version, false);
  return 0;
}
