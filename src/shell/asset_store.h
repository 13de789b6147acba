#pragma once
// Built-in assets: Brotli-compressed bytes compiled into the binary, with the
// content-security hashes that the asset server adds to HTML answers.
// Read-only and lock-free: any thread may look assets up at the same time.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorvan::shell {

enum class csp_hash_kind { script, style };

struct csp_hash {
  std::string_view value;  // "'sha256-...'"
  csp_hash_kind kind;
};

struct embedded_asset {
  std::string_view key;                       // begins with "/"
  std::span<const unsigned char> compressed;  // Brotli
  std::size_t size;                           // decompressed size
};

struct page_hashes {
  std::string_view key;
  std::span<const csp_hash> hashes;
};

struct asset_tables {
  std::span<const embedded_asset> assets;
  std::span<const csp_hash> global_hashes;
  std::span<const page_hashes> per_page;
};

class asset_store {
 public:
  explicit asset_store(asset_tables tables) : m_tables(tables) {}

  // Decompresses into a new buffer on every call; nothing is cached. An asset
  // whose bytes do not decompress counts as missing.
  auto get(std::string_view key) const -> std::optional<std::string>;
  // The global script hashes, then the key's own hashes.
  auto csp_hashes(std::string_view key) const -> std::vector<csp_hash>;
  auto iter() const -> std::span<const embedded_asset> { return m_tables.assets; }

 private:
  asset_tables m_tables;
};

}  // namespace dorvan::shell

namespace dorvan::generated {
auto built_in_assets() -> shell::asset_tables;
}
