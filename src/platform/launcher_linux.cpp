#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

#include "platform/environment.h"
#include "platform/launcher.h"
#include "platform/os_error.h"

namespace dorvan::platform {
namespace {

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

struct spawn_options {
  bool search_path = false;  // a program name without a slash is looked up in PATH
  bool quiet_stdout = false;
  bool quiet_stderr = false;
};

// Frees what posix_spawn's attribute and file-action objects hold.
struct spawn_setup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  spawn_setup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~spawn_setup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawn_setup(const spawn_setup&) = delete;
  auto operator=(const spawn_setup&) -> spawn_setup& = delete;
};

// Starts `args[0]` with `args`. The child gets none of our descriptors but
// the standard three, the environment of child_environment(), an empty
// signal mask and the default action for the signals the application
// handles itself. The error is the errno of the
// failed start, exec included (posix_spawn reports it from the child).
auto spawn(const std::vector<std::string>& args, spawn_options options) -> std::expected<pid_t, int> {
  spawn_setup setup;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (options.quiet_stdout) posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  if (options.quiet_stderr) posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  auto argv = to_argv(args);
  // The player's environment, without what the application set for itself.
  const auto env_entries = child_environment();
  auto envp = to_argv(env_entries);
  pid_t pid = 0;
  const int rc = options.search_path
                     ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data())
                     : posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

auto wait_for(pid_t pid) -> int {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// Starts a process that nobody waits for; a thread of its own collects its
// exit status so that it leaves no zombie behind.
auto spawn_unwaited(const std::vector<std::string>& args, spawn_options options) -> std::expected<void, std::string> {
  auto pid = spawn(args, options);
  if (!pid) return std::unexpected(os_error(pid.error()));
  try {
    std::thread([pid = *pid] { wait_for(pid); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until we end; it has started.
  }
  return {};
}

class linux_launcher final : public launcher {
 public:
  explicit linux_launcher(std::string opener) : m_opener(std::move(opener)) {}

  auto open_default(const std::string& target) -> std::expected<void, std::string> override {
    return spawn_unwaited({m_opener, as_operand(target)}, {.search_path = true, .quiet_stdout = true});
  }

  auto open_with(const std::string& program, const std::string& target) -> std::expected<void, std::string> override {
    const std::vector<std::string> args{program, as_operand(target)};
    auto pid = spawn(args, {.search_path = true, .quiet_stdout = true, .quiet_stderr = true});
    if (!pid) return std::unexpected(os_error(pid.error()));
    const int wait_status = wait_for(*pid);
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
    return spawn_unwaited(all, {.quiet_stdout = true});
  }

  auto current_executable() const -> std::expected<std::filesystem::path, std::string> override {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(os_error(ec.value()));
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
