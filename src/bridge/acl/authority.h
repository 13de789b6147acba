#pragma once
// The permission authority: decides, for every page call, whether this command
// may be called by this page in this window, from the resolved tables that the
// build produced (generated_tables.h).

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/acl/tables.h"
#include "url/url.h"

namespace dorvan::acl {

// Who is calling, as far as the tables care: one of the application's own
// pages (local), or a remote page with its URL. A remote caller without a URL
// (the page's address did not parse) matches no entry.
struct caller {
  bool local = false;
  std::optional<url::url> page_url;  // the parsed page URL, when it parsed
};

// Local when the page URL has the scheme `asset_scheme` (without ':'), the
// host "localhost" and no port, or, when the build loads its pages from a
// base URL of its own (`base_url`, the development server), when it lies under
// that base: the same scheme, host and port, and a path within the base's
// path. Remote otherwise (another port, another host, a path beside the
// base's included). `page_url` must come from the engine (the URL of the frame
// that made the call), never from page script.
auto classify_caller(std::string_view page_url, std::string_view asset_scheme, const url::url* base_url = nullptr)
    -> caller;

// The entries that granted a call, in table order. Holds up to eight entries
// without allocating.
class granted_entries {
 public:
  using const_iterator = const resolved_entry* const*;

  void push_back(const resolved_entry* entry);
  auto size() const -> std::size_t { return m_size; }
  auto empty() const -> bool { return m_size == 0; }
  auto begin() const -> const_iterator { return data(); }
  auto end() const -> const_iterator { return data() + m_size; }
  auto operator[](std::size_t i) const -> const resolved_entry& { return *data()[i]; }

 private:
  static constexpr std::size_t k_inline = 8;
  auto data() const -> const resolved_entry* const* { return m_size <= k_inline ? m_inline.data() : m_overflow.data(); }

  std::array<const resolved_entry*, k_inline> m_inline{};
  std::vector<const resolved_entry*> m_overflow;  // all entries, once there are more than k_inline
  std::size_t m_size = 0;
};

// Allow and deny lists of a scope, as JSON values.
struct scope_lists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

class authority {
 public:
  // Parses every URL pattern (with the completions for bare origins), every
  // label glob and every scope value of `tables`. `tables` must outlive the
  // authority (the generated tables are static). Fails with a message naming
  // the pattern, glob or scope and the command key:
  //   "invalid URL pattern `P` for command `K`: <reason>"
  //   "invalid window label glob `G` for command `K`: <reason>" (or webview)
  //   "invalid JSON value in scope `S`: <text>"
  //   "command `K` is listed twice in the allowed table" (or denied)
  static auto create(const resolved_tables& tables) -> std::expected<authority, std::string>;

  authority(authority&&) noexcept;
  auto operator=(authority&&) noexcept -> authority&;
  ~authority();

  // Decides one call. The denied table is consulted first: a matching denied
  // entry refuses the call. Then the key's allowed entries are filtered: a
  // local entry matches a local caller only, a remote entry a remote caller
  // whose URL its pattern accepts; of
  // these, an entry is kept when one of its
  // webview globs matches `webview_label` or one of its window globs matches
  // `window_label`. Returns the kept entries (pointers into the tables), or
  // std::nullopt when the call is refused (answer it with
  // not_allowed_message(command_key)).
  // Thread-safe: one lock, held only while this call resolves; it neither
  // blocks otherwise nor calls out.
  auto resolve_access(std::string_view command_key, std::string_view window_label, std::string_view webview_label,
                      const caller& who) const -> std::optional<granted_entries>;

  // Whether the allowed or the denied table lists `command_key`: a key that
  // neither lists is refused for every caller. Lock-free (the tables never
  // change once created).
  auto lists_command(std::string_view command_key) const -> bool;
  // The size in bytes of the longest key that either table lists; no longer
  // key can name a command.
  auto longest_command_key() const -> std::size_t;

  // The global scope of a service ("opener"), or nullptr when it has none.
  auto global_scope(std::string_view service) const -> const scope_lists*;
  // A command scope by the reference in a resolved entry, or nullptr.
  auto command_scope(std::string_view reference) const -> const scope_lists*;
  // The permission manifests, kept unchanged next to the tables.
  auto manifests() const -> std::span<const manifest>;

 private:
  struct state;
  explicit authority(std::unique_ptr<state> s);
  std::unique_ptr<state> m_state;
};

// "Command {key} not allowed by ACL": the answer to a refused call.
auto not_allowed_message(std::string_view command_key) -> std::string;

}  // namespace dorvan::acl
