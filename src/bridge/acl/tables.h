#pragma once
// The resolved permission tables and the manifests they came from, as the
// build carries them into the program. Everything here is a view over static
// data (the generated tables live for the whole process): patterns, label
// globs and scope values are kept as text and parsed by `authority::create`.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace dorvan::acl {

enum class context_kind : std::uint8_t { local, remote };

// Where a call may come from: the application's own pages, or remote pages
// whose URL the pattern accepts.
struct execution_context {
  context_kind kind = context_kind::local;
  std::string_view pattern;  // remote only: the URL pattern's source text
};

struct resolved_entry {
  execution_context context;
  std::span<const std::string_view> windows;   // window label globs
  std::span<const std::string_view> webviews;  // webview label globs
  std::optional<std::string_view> scope;       // key into the command scopes
};

// One command key with its entries, in resolution order.
struct command_entries {
  std::string_view key;
  std::span<const resolved_entry> entries;
};

// Allow and deny lists of a scope; each value is the text of one JSON value.
struct scope_source {
  std::string_view key;
  std::span<const std::string_view> allow;
  std::span<const std::string_view> deny;
};

// One permission of a manifest, kept as written.
struct permission {
  std::string_view identifier;
  std::span<const std::string_view> allowed_commands;
  std::span<const std::string_view> denied_commands;
  std::optional<std::span<const std::string_view>> scope_allow;  // JSON texts
  std::optional<std::span<const std::string_view>> scope_deny;   // JSON texts
  std::optional<std::span<const std::string_view>> platforms;    // absent: every platform
};

struct permission_set {
  std::string_view identifier;
  std::span<const std::string_view> members;  // permission references, in order
};

struct manifest {
  std::string_view service;  // "__app-acl__" for the application's own
  std::optional<permission_set> default_set;
  std::span<const permission> permissions;  // ordered by identifier
  std::span<const permission_set> sets;
};

struct resolved_tables {
  std::span<const command_entries> allowed = {};  // ordered by key
  std::span<const command_entries> denied = {};   // ordered by key
  std::span<const scope_source> command_scopes = {};
  std::span<const scope_source> global_scopes = {};  // keyed by service name
  std::span<const manifest> manifests = {};          // ordered by service
};

}  // namespace dorvan::acl
