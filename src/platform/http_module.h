#pragma once
// The HTTP client (libcurl on OpenSSL) lives in a module of its own,
// `libdorvan-builder-http.so` beside the module that uses it, loaded at the
// first request: most processes never send anything, and libcurl with the
// libraries it brings costs every process that loads it about 3 MiB.
//
// The module exports one C entry, `k_http_module_entry`, that returns its
// table of functions. The table's types are this build's C++ types, so the
// loader accepts only a module of its own build (`build` below); the module
// is never unloaded once a client was made from it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/http.h"

namespace dorvan::platform {

inline constexpr const char* k_http_module_file = "libdorvan-builder-http.so";
inline constexpr const char* k_http_module_entry = "dorvan_http_module_v1";

struct http_module_table {
  // The build the module belongs to (the project's version); the loader
  // refuses another, as an update leaves a newer module at the path a
  // running older process would load it from.
  const char* build;
  std::size_t size;  // sizeof(http_module_table) of the module's build
  // Installs the TLS provider once per process through the module; later
  // calls return the first call's result.
  auto(*ensure_tls_provider)() -> std::expected<void, std::string>;
  auto(*make_client)(const http_client_options& options) -> std::unique_ptr<http_client>;
};
using http_module_entry_function = const http_module_table*();

struct http_module_options {
  http_client_options client;
  // Set up the TLS provider through the module before its first client, for
  // a process that has not installed one (the crash reporter).
  bool install_tls_provider = false;
};

// A client that loads `module_file` at its first send (by that path only, with
// the dynamic loader's own search never involved), makes the real client and
// forwards every send to it; safe to call from several threads at once,
// the first send of each loading the module once.
//
// A module that cannot be loaded, lacks the entry or belongs to another build
// fails the send with "the HTTP module `<file>` could not be loaded: <why>",
// and the next send tries again.
auto make_http_client_from_module(std::filesystem::path module_file, http_module_options options = {})
    -> std::unique_ptr<http_client>;

// `k_http_module_file` in the folder of the binary that holds this code (the
// application's or the reporter's module), found from one of its own
// symbols; empty when that binary's path is unknown or not absolute.
auto http_module_beside_this_binary() -> std::filesystem::path;

// The client of the HTTP module beside this binary, loaded at first use.
auto make_module_http_client(http_module_options options = {}) -> std::unique_ptr<http_client>;

}  // namespace dorvan::platform
