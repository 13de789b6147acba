#include <gio/gio.h>

#include <cstdlib>
#include <set>
#include <system_error>

#include "platform/launcher.h"

namespace dorvan::platform {
namespace {

auto glib_message(GError* error) -> std::string {
  std::string out = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return out;
}

auto to_argv(const std::vector<std::string>& args) -> std::vector<char*> {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// An argument that starts with '-' would read as an option to the opener.
auto as_operand(const std::string& target) -> std::string {
  return target.starts_with('-') ? "./" + target : target;
}

// Starts a process that is reparented away from us (GLib's intermediate
// child), so nothing has to wait for it.
auto spawn_async(const std::vector<std::string>& args, bool search_path) -> std::expected<void, std::string> {
  auto argv = to_argv(args);
  GError* error = nullptr;
  const auto flags = static_cast<GSpawnFlags>((search_path ? G_SPAWN_SEARCH_PATH : 0) | G_SPAWN_STDOUT_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, &error))
    return std::unexpected(glib_message(error));
  return {};
}

class linux_launcher final : public launcher {
 public:
  explicit linux_launcher(std::string opener) : m_opener(std::move(opener)) {}

  auto open_default(const std::string& target) -> std::expected<void, std::string> override {
    return spawn_async({m_opener, as_operand(target)}, true);
  }

  auto open_with(const std::string& program, const std::string& target) -> std::expected<void, std::string> override {
    const std::vector<std::string> args{program, as_operand(target)};
    auto argv = to_argv(args);
    GError* error = nullptr;
    int wait_status = 0;
    const auto flags =
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, nullptr, &wait_status, &error))
      return std::unexpected(glib_message(error));
    std::string status;
    if (WIFEXITED(wait_status)) {
      if (WEXITSTATUS(wait_status) == 0) return {};
      status = "exit status: " + std::to_string(WEXITSTATUS(wait_status));
    } else if (WIFSIGNALED(wait_status)) {
      status = "signal: " + std::to_string(WTERMSIG(wait_status));
    } else {
      status = "wait status: " + std::to_string(wait_status);
    }
    return std::unexpected("Launcher " + args[0] + " " + args[1] + " failed with " + status);
  }

  auto show_items(const std::vector<std::filesystem::path>& paths) -> std::expected<void, std::string> override {
    if (ask_file_manager(paths)) return {};
    std::set<std::filesystem::path> folders;
    for (const auto& p : paths) folders.insert(p.parent_path());
    for (const auto& folder : folders) {
      if (auto ok = open_default(folder.string()); !ok) return ok;
    }
    return {};
  }

  auto spawn_detached(const std::filesystem::path& executable, const std::vector<std::string>& args)
      -> std::expected<void, std::string> override {
    std::vector<std::string> all{executable.string()};
    all.insert(all.end(), args.begin(), args.end());
    return spawn_async(all, false);
  }

  auto current_executable() const -> std::expected<std::filesystem::path, std::string> override {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    // A replaced executable reads "<path> (deleted)"; the new file at the same
    // path is the one to start.
    const std::string text = path.string();
    constexpr std::string_view k_deleted = " (deleted)";
    if (text.ends_with(k_deleted) && !std::filesystem::exists(path, ec)) {
      std::filesystem::path stripped(text.substr(0, text.size() - k_deleted.size()));
      if (std::filesystem::exists(stripped, ec)) return stripped;
    }
    return path;
  }

 private:
  // org.freedesktop.FileManager1.ShowItems with every file URL in one call;
  // false when there is no session bus or nothing answers.
  static auto ask_file_manager(const std::vector<std::filesystem::path>& paths) -> bool {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& p : paths) {
      gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
      if (uri != nullptr) {
        g_variant_builder_add(&uris, "s", uri);
        g_free(uri);
      }
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
      g_error_free(error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  std::string m_opener;
};

}  // namespace

auto make_system_launcher() -> std::unique_ptr<launcher> {
  std::string opener = "xdg-open";
#ifdef DORVAN_TEST_HOOKS
  if (const char* test_opener = std::getenv("DORVAN_TEST_OPENER"); test_opener != nullptr && *test_opener != '\0')
    opener = test_opener;
#endif
  return make_system_launcher(std::move(opener));
}

auto make_system_launcher(std::string opener) -> std::unique_ptr<launcher> {
  return std::make_unique<linux_launcher>(std::move(opener));
}

}  // namespace dorvan::platform
