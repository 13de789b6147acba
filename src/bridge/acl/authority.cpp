#include "bridge/acl/authority.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "bridge/acl/literal_pattern.h"
#include "url/glob.h"
#include "url/url_pattern.h"

namespace dorvan::acl {
namespace {

constexpr std::uint32_t k_local = UINT32_MAX;  // compiled_entry::pattern of a local entry

struct compiled_entry {
  const resolved_entry* source;
  std::uint32_t pattern;                         // index into state::patterns, or k_local
  std::uint32_t windows_first, windows_count;    // into state::glob_refs
  std::uint32_t webviews_first, webviews_count;  // into state::glob_refs
};

struct compiled_command {
  std::string_view key;
  std::uint32_t first, count;  // into the table's entries
};

auto fnv1a(std::string_view text) -> std::uint64_t {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Commands by key in an open-addressing hash index (at most half full), so a
// lookup is one hash and usually one comparison.
struct compiled_table {
  std::vector<compiled_command> commands;  // sorted by key
  std::vector<compiled_entry> entries;
  std::vector<std::uint64_t> hashes;  // parallel to commands
  std::vector<std::uint32_t> slots;   // command index + 1; 0 = empty
  std::size_t mask = 0;

  void build_index() {
    std::size_t size = 2;
    while (size < commands.size() * 2) size *= 2;
    slots.assign(size, 0);
    mask = size - 1;
    hashes.clear();
    for (std::uint32_t i = 0; i < commands.size(); ++i) {
      hashes.push_back(fnv1a(commands[i].key));
      std::size_t at = hashes.back() & mask;
      while (slots[at] != 0) at = (at + 1) & mask;
      slots[at] = i + 1;
    }
  }

  auto find(std::string_view key) const -> const compiled_command* {
    const std::uint64_t h = fnv1a(key);
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      const std::uint32_t slot = slots[at];
      if (slot == 0) return nullptr;
      if (hashes[slot - 1] == h && commands[slot - 1].key == key) return &commands[slot - 1];
    }
  }
};

// A label glob, with the plain text for globs without wildcards or classes
// (`main`), which are matched by comparing strings.
struct label_glob {
  url::glob glob;
  std::optional<std::string> literal;

  auto matches(std::string_view label) const -> bool { return literal ? *literal == label : glob.matches(label); }
};

// Remembers, within one resolution, what a pattern or glob answered, so that
// entries sharing one (the same origin for several permissions, `main` for
// every entry) cost one match. Indices past 63 are simply not remembered.
class memo {
 public:
  template <class F>
  auto get(std::uint32_t index, F&& evaluate) -> bool {
    if (index >= 64) return evaluate();
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((m_known & bit) == 0) {
      m_known |= bit;
      if (evaluate()) m_value |= bit;
    }
    return (m_value & bit) != 0;
  }

 private:
  std::uint64_t m_known = 0;
  std::uint64_t m_value = 0;
};

}  // namespace

struct authority::state {
  const resolved_tables* tables = nullptr;
  std::vector<url::url_pattern> patterns;
  std::vector<std::optional<literal_pattern>> literal_patterns;  // parallel to patterns
  std::vector<label_glob> globs;
  std::vector<std::uint32_t> glob_refs;
  compiled_table allowed;
  compiled_table denied;
  std::size_t longest_key = 0;
  std::map<std::string, scope_lists, std::less<>> command_scopes;
  std::map<std::string, scope_lists, std::less<>> global_scopes;
  mutable std::mutex lock;

  // Interning, used only while building.
  std::unordered_map<std::string_view, std::uint32_t> pattern_index;
  std::unordered_map<std::string_view, std::uint32_t> glob_index;

  auto compile_table(std::span<const command_entries> source, std::string_view table_name, compiled_table& out)
      -> std::expected<void, std::string>;
  auto compile_globs(std::span<const std::string_view> texts, std::string_view kind, std::string_view key)
      -> std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string>;

  struct resolution {
    memo patterns, windows, webviews;
  };
  auto matches(const compiled_entry& e, std::string_view window_label, std::string_view webview_label,
               const caller& who, resolution& r) const -> bool;
};

auto authority::state::compile_globs(std::span<const std::string_view> texts, std::string_view kind,
                                     std::string_view key)
    -> std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> {
  const auto first = static_cast<std::uint32_t>(glob_refs.size());
  for (std::string_view text : texts) {
    auto [it, inserted] = glob_index.try_emplace(text, static_cast<std::uint32_t>(globs.size()));
    if (inserted) {
      auto compiled = url::glob::compile(text);
      if (!compiled) {
        glob_index.erase(it);
        return std::unexpected("invalid " + std::string(kind) + " label glob `" + std::string(text) +
                               "` for command `" + std::string(key) + "`: " + compiled.error());
      }
      std::optional<std::string> literal;
      if (text.find_first_of("*?[") == std::string_view::npos) literal = std::string(text);
      globs.push_back({std::move(*compiled), std::move(literal)});
    }
    glob_refs.push_back(it->second);
  }
  return std::pair{first, static_cast<std::uint32_t>(texts.size())};
}

auto authority::state::compile_table(std::span<const command_entries> source, std::string_view table_name,
                                     compiled_table& out) -> std::expected<void, std::string> {
  for (const command_entries& command : source) {
    compiled_command c{command.key, static_cast<std::uint32_t>(out.entries.size()),
                       static_cast<std::uint32_t>(command.entries.size())};
    for (const resolved_entry& entry : command.entries) {
      compiled_entry e{&entry, k_local, 0, 0, 0, 0};
      if (entry.context.kind == context_kind::remote) {
        auto [it, inserted] =
            pattern_index.try_emplace(entry.context.pattern, static_cast<std::uint32_t>(patterns.size()));
        if (inserted) {
          auto parsed = url::parse_remote_access_pattern(entry.context.pattern);
          if (!parsed) {
            pattern_index.erase(it);
            return std::unexpected("invalid URL pattern `" + std::string(entry.context.pattern) + "` for command `" +
                                   std::string(command.key) + "`: " + parsed.error());
          }
          literal_patterns.push_back(literal_pattern::from(*parsed));
          patterns.push_back(std::move(*parsed));
        }
        e.pattern = it->second;
      }
      auto windows = compile_globs(entry.windows, "window", command.key);
      if (!windows) return std::unexpected(windows.error());
      auto webviews = compile_globs(entry.webviews, "webview", command.key);
      if (!webviews) return std::unexpected(webviews.error());
      std::tie(e.windows_first, e.windows_count) = *windows;
      std::tie(e.webviews_first, e.webviews_count) = *webviews;
      out.entries.push_back(e);
    }
    out.commands.push_back(c);
  }
  std::sort(out.commands.begin(), out.commands.end(),
            [](const compiled_command& a, const compiled_command& b) { return a.key < b.key; });
  auto dup = std::adjacent_find(out.commands.begin(), out.commands.end(),
                                [](const compiled_command& a, const compiled_command& b) { return a.key == b.key; });
  if (dup != out.commands.end())
    return std::unexpected("command `" + std::string(dup->key) + "` is listed twice in the " + std::string(table_name) +
                           " table");
  out.build_index();
  return {};
}

auto authority::state::matches(const compiled_entry& e, std::string_view window_label, std::string_view webview_label,
                               const caller& who, resolution& r) const -> bool {
  if (e.pattern == k_local) {
    if (!who.local) return false;
  } else {
    if (who.local || !who.page_url) return false;
    const bool accepted = r.patterns.get(e.pattern, [&] {
      const auto& literal = literal_patterns[e.pattern];
      return literal ? literal->test(*who.page_url) : patterns[e.pattern].test(*who.page_url);
    });
    if (!accepted) return false;
  }
  for (std::uint32_t i = 0; i < e.webviews_count; ++i) {
    const std::uint32_t g = glob_refs[e.webviews_first + i];
    if (r.webviews.get(g, [&] { return globs[g].matches(webview_label); })) return true;
  }
  for (std::uint32_t i = 0; i < e.windows_count; ++i) {
    const std::uint32_t g = glob_refs[e.windows_first + i];
    if (r.windows.get(g, [&] { return globs[g].matches(window_label); })) return true;
  }
  return false;
}

namespace {

auto parse_scopes(std::span<const scope_source> sources, std::map<std::string, scope_lists, std::less<>>& out)
    -> std::expected<void, std::string> {
  for (const scope_source& source : sources) {
    scope_lists& lists = out[std::string(source.key)];
    for (auto [texts, target] : {std::pair{source.allow, &lists.allow}, std::pair{source.deny, &lists.deny}}) {
      for (std::string_view text : texts) {
        auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded())
          return std::unexpected("invalid JSON value in scope `" + std::string(source.key) + "`: " + std::string(text));
        target->push_back(std::move(value));
      }
    }
  }
  return {};
}

}  // namespace

auto authority::create(const resolved_tables& tables) -> std::expected<authority, std::string> {
  auto s = std::make_unique<state>();
  s->tables = &tables;
  if (auto r = s->compile_table(tables.allowed, "allowed", s->allowed); !r) return std::unexpected(r.error());
  if (auto r = s->compile_table(tables.denied, "denied", s->denied); !r) return std::unexpected(r.error());
  if (auto r = parse_scopes(tables.command_scopes, s->command_scopes); !r) return std::unexpected(r.error());
  if (auto r = parse_scopes(tables.global_scopes, s->global_scopes); !r) return std::unexpected(r.error());
  for (const compiled_table* table : {&s->allowed, &s->denied}) {
    for (const compiled_command& c : table->commands) s->longest_key = std::max(s->longest_key, c.key.size());
  }
  s->pattern_index = {};
  s->glob_index = {};
  return authority(std::move(s));
}

authority::authority(std::unique_ptr<state> s) : m_state(std::move(s)) {}
authority::authority(authority&&) noexcept = default;
auto authority::operator=(authority&&) noexcept -> authority& = default;
authority::~authority() = default;

auto authority::resolve_access(std::string_view command_key, std::string_view window_label,
                               std::string_view webview_label, const caller& who) const
    -> std::optional<granted_entries> {
  const state& s = *m_state;
  // No key longer than the longest listed one names a command: refused
  // without reading it.
  if (command_key.size() > s.longest_key) return std::nullopt;
  std::lock_guard guard(s.lock);
  state::resolution r;

  if (const compiled_command* denied = s.denied.find(command_key)) {
    for (std::uint32_t i = 0; i < denied->count; ++i) {
      if (s.matches(s.denied.entries[denied->first + i], window_label, webview_label, who, r)) return std::nullopt;
    }
  }
  const compiled_command* allowed = s.allowed.find(command_key);
  if (allowed == nullptr) return std::nullopt;
  granted_entries kept;
  for (std::uint32_t i = 0; i < allowed->count; ++i) {
    const compiled_entry& e = s.allowed.entries[allowed->first + i];
    if (s.matches(e, window_label, webview_label, who, r)) kept.push_back(e.source);
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

auto authority::lists_command(std::string_view command_key) const -> bool {
  if (command_key.size() > m_state->longest_key) return false;
  return m_state->allowed.find(command_key) != nullptr || m_state->denied.find(command_key) != nullptr;
}

auto authority::longest_command_key() const -> std::size_t {
  return m_state->longest_key;
}

auto authority::global_scope(std::string_view service) const -> const scope_lists* {
  auto it = m_state->global_scopes.find(service);
  return it == m_state->global_scopes.end() ? nullptr : &it->second;
}

auto authority::command_scope(std::string_view reference) const -> const scope_lists* {
  auto it = m_state->command_scopes.find(reference);
  return it == m_state->command_scopes.end() ? nullptr : &it->second;
}

auto authority::manifests() const -> std::span<const manifest> {
  return m_state->tables->manifests;
}

void granted_entries::push_back(const resolved_entry* entry) {
  if (m_size < k_inline) {
    m_inline[m_size++] = entry;
    return;
  }
  if (m_size == k_inline) m_overflow.assign(m_inline.begin(), m_inline.end());
  m_overflow.push_back(entry);
  ++m_size;
}

auto not_allowed_message(std::string_view command_key) -> std::string {
  return "Command " + std::string(command_key) + " not allowed by ACL";
}

// ---------------------------------------------------------------- callers

namespace {

// Whether `page` lies under `base`: the same scheme, host and port, and a path
// that is the base's path or continues it past a '/'. A base path without a
// final '/' still ends at a segment: "/app" holds "/app/x" but not
// "/application".
auto lies_under(const url::url& page, const url::url& base) -> bool {
  if (page.scheme() != base.scheme() || page.type_of_host() != base.type_of_host() ||
      page.hostname() != base.hostname() || page.port_number() != base.port_number() || base.has_opaque_path() ||
      page.has_opaque_path())
    return false;
  const std::string_view prefix = base.pathname();
  const std::string_view path = page.pathname();
  if (!path.starts_with(prefix)) return false;
  return prefix.ends_with('/') || path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

auto classify_caller(std::string_view page_url, std::string_view asset_scheme, const url::url* base_url) -> caller {
  caller who;
  auto parsed = url::url::parse(page_url);
  if (!parsed) return who;
  // Exactly the origin the shell serves its pages on: another port of that
  // host is another origin, which the shell never serves.
  who.local = parsed->scheme() == asset_scheme && parsed->hostname() == "localhost" && !parsed->port_number();
  if (!who.local && base_url != nullptr) who.local = lies_under(*parsed, *base_url);
  who.page_url = std::move(*parsed);
  return who;
}

}  // namespace dorvan::acl
