/*
 * Finds compiled-in assets by a linear scan of the tables, decompresses the match into a string of
 * its recorded size, and gathers a page's content-security hashes.
 */
#include "shell/asset_store.h"

#include <brotli/decode.h>

namespace dorvan::shell {

auto asset_store::get(std::string_view key) const -> std::optional<std::string> {
  for (const auto& asset : m_tables.assets) {
    if (asset.key != key) continue;
    std::string out(asset.size, '\0');
    std::size_t out_size = out.size();
    const auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &out_size,
                                                reinterpret_cast<uint8_t*>(out.data()));
    // The decoder overwrites out_size with the bytes written, so a stream shorter than the
    // recorded size is refused too, not returned with trailing zeros.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

auto asset_store::csp_hashes(std::string_view key) const -> std::vector<csp_hash> {
  std::vector<csp_hash> out(m_tables.global_hashes.begin(), m_tables.global_hashes.end());
  for (const auto& page : m_tables.per_page) {
    if (page.key == key) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

}  // namespace dorvan::shell
