/*
 * Puts off loading the HTTP module until the first send, then forwards each request to the client
 * the module made. send() reads an atomic pointer and takes the mutex, through load(), only while
 * that pointer is null. load() opens the file, finds the entry, checks its table, sets up TLS if
 * asked and makes the client, publishing the pointer last. A failure at any step leaves it null,
 * so the next send goes through the steps again.
 */
#include "platform/http_module.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/this_binary.h"

namespace dorvan::platform {
namespace {

class module_http_client final : public http_client {
 public:
  module_http_client(std::filesystem::path module_file, http_module_options options)
      : m_file(std::move(module_file)), m_options(std::move(options)) {}

  auto send(const http_request& request) -> std::expected<http_response, std::string> override {
    // Acquire pairs with the release store in load(): a thread that sees the pointer also sees the
    // finished client behind it.
    http_client* client = m_client.load(std::memory_order_acquire);
    if (client == nullptr) {
      auto loaded = load();
      if (!loaded) return std::unexpected(loaded.error());
      client = *loaded;
    }
    return client->send(request);
  }

 private:
  auto failure(const std::string& why) const -> std::string {
    const std::string file = m_file.empty() ? std::string(k_http_module_file) : m_file.string();
    return "the HTTP module `" + file + "` could not be loaded: " + why;
  }

  // The first send of each thread that finds no client yet waits here; one
  // of them loads the module, the others find its client.
  auto load() -> std::expected<http_client*, std::string> {
    std::lock_guard lock(m_mutex);
    // Checked again under the lock, as another thread may have loaded the module while this one
    // waited. Relaxed is enough because the mutex already orders the two.
    if (http_client* client = m_client.load(std::memory_order_relaxed)) return client;
    if (m_file.empty()) return std::unexpected(failure("the folder of the calling binary is unknown"));
    // A module that was refused stays mapped: its libraries' constructors
    // have run, and unloading them could pull code from under a thread of
    // theirs. Opening it again returns the same handle.
    void* handle = dlopen(m_file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::unexpected(failure(last_dl_error()));
    auto* entry = reinterpret_cast<http_module_entry_function*>(dlsym(handle, k_http_module_entry));
    if (entry == nullptr) return std::unexpected(failure(last_dl_error()));
    const http_module_table* table = entry();
    // These checks come before any function pointer of the table is used, since both calls pass
    // C++ types whose layout must match on each side.
    if (table == nullptr || table->size != sizeof(http_module_table) || table->build == nullptr ||
        std::strcmp(table->build, DORVAN_HTTP_MODULE_BUILD) != 0) {
      const std::string build = table != nullptr && table->build != nullptr ? table->build : "unknown";
      return std::unexpected(
          failure("it belongs to build " + build + ", this binary to build " + DORVAN_HTTP_MODULE_BUILD));
    }
    if (m_options.install_tls_provider) {
      // Must precede make_client, so that the provider is in place before the first client exists.
      if (auto ok = table->ensure_tls_provider(); !ok) return std::unexpected(failure(ok.error()));
    }
    m_owned = table->make_client(m_options.client);
    if (!m_owned) return std::unexpected(failure("it made no client"));
    // Stored only once m_owned holds the client, because other threads may call it from here on
    // without the lock.
    m_client.store(m_owned.get(), std::memory_order_release);
    return m_owned.get();
  }

  static auto last_dl_error() -> std::string {
    // dlerror() returns null when no error is pending, and a std::string must not be built from
    // null.
    const char* error = dlerror();
    return error != nullptr ? error : "unknown error";
  }

  const std::filesystem::path m_file;
  const http_module_options m_options;
  std::mutex m_mutex;
  std::unique_ptr<http_client> m_owned;  // made by the module, which stays loaded
  std::atomic<http_client*> m_client{nullptr};
};

}  // namespace

auto make_http_client_from_module(std::filesystem::path module_file, http_module_options options)
    -> std::unique_ptr<http_client> {
  return std::make_unique<module_http_client>(std::move(module_file), std::move(options));
}

auto http_module_beside_this_binary() -> std::filesystem::path {
  const auto file = this_binary();
  // Without this check the result would be the bare file name, which dlopen would look up in its
  // own search path.
  if (file.empty()) return {};
  return file.parent_path() / k_http_module_file;
}

auto make_module_http_client(http_module_options options) -> std::unique_ptr<http_client> {
  return make_http_client_from_module(http_module_beside_this_binary(), std::move(options));
}

}  // namespace dorvan::platform
