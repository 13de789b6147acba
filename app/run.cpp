#include "app/run.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/handover.h"
#include "app/reporting.h"
#include "bridge/call_path.h"
#include "bridge/dispatcher.h"
#include "lib/context.h"
#include "platform/app_paths_linux.h"
#include "platform/cursor_linux.h"
#include "platform/http_module.h"
#include "platform/instance.h"
#include "platform/launcher.h"
#include "platform/memory.h"
#include "platform/os_error.h"
#include "platform/privileged.h"
#include "platform/renderer.h"
#include "platform/signal_stack.h"
#include "platform/this_binary.h"
#include "platform/tls.h"
#include "pointer_lock/pointer_lock.h"
#include "services/crash/crash_handler.h"
#include "services/plugins.h"
#include "services/reporting/client.h"
#include "services/reporting/web_process_end.h"
#include "shell/config.h"
#include "shell/gtk/web_process_bridge.h"
#include "shell/shell.h"

namespace dorvan {
namespace {

constexpr std::size_t k_context_stack_size = 8 * 1024 * 1024;
constexpr const char* k_context_thread_name = "gen-app-context";

[[noreturn]] void fatal(const std::string& message, services::reporting::client* client = nullptr) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  if (client != nullptr) {
    client->capture_fatal(message);
    client->close();
  }
  std::exit(101);
}

// The updater's HTTP client (the HTTP module, loaded at the first check) and
// privileged runner (pkexec).
auto updater_dependencies(const std::expected<std::filesystem::path, std::string>& executable)
    -> services::updater::dependencies {
  std::string extra_ca;
#ifdef DORVAN_TEST_HOOKS
  if (const char* ca = std::getenv("DORVAN_TEST_CERT")) extra_ca = ca;
#endif
  services::updater::dependencies deps;
  deps.http = platform::make_module_http_client({.client = {.extra_ca_file = extra_ca}, .install_tls_provider = false});
  deps.admin = platform::make_privileged_runner();
  // Fixed at start-up: an install moves the running executable's folder
  // aside and removes it, and a later install must still find the bundle at
  // the path the application was started from (its install role does the
  // privileged step). Empty when unknown.
  deps.executable = [path = executable.value_or(std::filesystem::path())] { return path; };
  return deps;
}

// The folder of the file that holds this code, the application module, as the
// loader opened it (by its absolute path, see start.cpp), links resolved;
// empty when unknown.
auto application_module_dir() -> std::filesystem::path {
  const auto file = platform::this_binary();
  if (file.empty()) return {};
  std::error_code ec;
  auto resolved = std::filesystem::canonical(file, ec);
  return ec ? std::filesystem::path{} : resolved.parent_path();
}

// The process's own arguments, without the program name.
auto process_arguments() -> std::vector<std::string> {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

class router final : public shell::call_router {
 public:
  router(std::string key, const acl::authority& authority, std::vector<shell::plugin*> plugins,
         shell::command_handler handler, std::optional<url::url> local_base)
      : m_path(std::move(key), authority, std::move(plugins), std::move(handler), std::move(local_base)) {}
  void dispatch(shell::app_handle& app, shell::invoke call) override { m_path.dispatch(app, std::move(call)); }

 private:
  bridge::call_path m_path;
};

struct context_job {
  std::optional<application_context> context;
  bool failed = false;
};

auto build_context(void* arg) -> void* {
  platform::ensure_signal_stack();
  auto* job = static_cast<context_job*>(arg);
  auto context = create_context();
  if (!context) {
    // The thread's own report, before the main thread's line.
    std::fprintf(stderr, "thread '%s' failed: %s\n", k_context_thread_name, context.error().c_str());
    job->failed = true;
    return nullptr;
  }
  job->context.emplace(std::move(*context));
  return nullptr;
}

}  // namespace

auto run() -> int {
  namespace crash = services::crash;

  // 0. The window's renderer, before the toolkit starts and before any thread
  // of ours can read the environment.
  platform::choose_window_renderer();
  // Large blocks (a page's call may carry tens of MiB) go back when freed.
  platform::keep_large_blocks_apart();

  // The arguments, read once: the links, capture and a restart all use them.
  const std::vector<std::string> arguments = process_arguments();
  // The running instance: this process becomes it, or hands its links to the
  // one that became it since the executable asked, before anything is built.
  static const std::unique_ptr<platform::instance_bus> instance = platform::make_session_instance_bus();
  const auto decision =
      decide_instance(*instance, generated::built_in_config().identifier, arguments, new_hand_over_id(), true, stderr);
  if (decision.ended) return *decision.ended;

  // 1. TLS provider, before anything can open a connection.
  if (auto ok = platform::install_default_tls_provider(); !ok) {
    fatal("the TLS crypto provider could not be installed: " + ok.error());
  }
  // 2-4. Release name, crash-reporting client and native crash capture. The
  // crash reporter runs from a module of its own (app/reporter.cpp), set up
  // the same way (app/reporting.h).
  const auto& paths = application_paths();
  auto initialised = services::reporting::init(reporting_options());
  if (!initialised) fatal(initialised.error());
  services::reporting::guard reporting = std::move(*initialised);
  const crash::crash_handler_options capture{.arguments = arguments, .dump_dir = crash_dump_folder()};
  auto crash_handler = crash::start_crash_handler(reporting.get(), capture);

  // 5-9. The shell builder: managed state, setup hook, plugins, dispatcher.
  static const std::unique_ptr<platform::cursor_system> cursor = platform::make_toolkit_cursor_system();
  static const std::unique_ptr<platform::launcher> launcher = platform::make_system_launcher();
  auto restart = std::make_shared<services::process::restart_state>();
  restart->executable = launcher->current_executable();
  shell::builder builder;
  builder.manage(std::make_shared<pointer_lock::PointerLockState>(*cursor));
  builder.setup = [](shell::app_handle&) -> std::expected<void, std::string> { return {}; };
  builder.plugins.push_back(
      services::reporting::make_plugin({.reporting = reporting.get(), .inject_page_script = false, .debug = false}));
  builder.plugins.push_back(services::updater::make_plugin(updater_dependencies(restart->executable)));
  builder.plugins.push_back(services::process::make_plugin(restart));
  builder.plugins.push_back(services::deep_link::make_plugin());
  builder.plugins.push_back(services::opener::make_plugin(*launcher, {.open_clicked_links = true}));
  builder.plugins.push_back(services::web_auth::make_plugin());
  builder.handler = bridge::make_dispatcher(paths);
  // When the shell shows its own page in place of the game, the game can no
  // longer unlock the cursor: the shell unlocks it the way unlock_cursor does.
  builder.on_page_replaced = [](shell::app_handle& app, std::string_view) {
    if (auto* state = app.state<pointer_lock::PointerLockState>()) (void)pointer_lock::unlock_cursor(*state);
  };
  builder.on_web_process_ended = [client = reporting.get()](shell::app_handle&, std::string_view label,
                                                            std::string_view reason, std::string_view url) {
    services::reporting::report_web_process_end(*client, label, reason, url);
  };

  // 10. The application context, on a thread with a stack sized for it.
  context_job job;
  {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, k_context_stack_size);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, build_context, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal("unable to create thread with 8MiB stack: " + platform::os_error(rc), reporting.get().get());
    pthread_setname_np(thread, k_context_thread_name);
    pthread_join(thread, nullptr);
  }
  if (job.failed || !job.context) {
    fatal("the generated application context failed fatally during creation", reporting.get().get());
  }
  application_context& context = *job.context;

  // 11. Run the shell until the application quits.
  shell::shell_inputs inputs{
      .config = context.config,
      .assets = context.assets,
      .invoke_key = bridge::make_invoke_key(),
      .data_dir = {},
      .cache_dir = {},
      .page_base = {},
      .make_router = {},
      // Links are the only arguments the application takes: the desktop
      // starts it with the link it opened.
      .links = link_arguments(arguments),
      .receive_hand_overs = {},
      .hold_hand_overs = {},
      .web_process_dir = application_module_dir() / shell::gtk::k_web_process_dir,
  };
  if (decision.claimed) {
    inputs.hold_hand_overs = [] { instance->hold(); };
    inputs.receive_hand_overs = [](std::function<void(std::vector<std::string>, std::string)> receiver) {
      instance->receive([receiver = std::move(receiver)](platform::hand_over_request request) {
        receiver(std::move(request.links), std::move(request.activation_token));
      });
    };
  }
  if (auto dir = paths.app_data_dir()) {
    inputs.data_dir = *dir;
    // The webview's cache is disposable: it goes to the XDG cache home.
    if (auto cache = paths.app_cache_dir()) inputs.cache_dir = *cache;
  }
  // The development build loads its pages from the development server; the
  // pages under it are the application's own, as the built-in ones are.
  std::optional<url::url> local_base;
#ifdef DORVAN_DEV_SERVER
  inputs.page_base = std::string(context.config.dev_url);
  local_base = context.dev_url;
#endif
  const std::string key = inputs.invoke_key;
  inputs.make_router = [&context, key, handler = builder.handler, local_base](std::vector<shell::plugin*> plugins) {
    return std::make_unique<router>(key, context.authority, std::move(plugins), handler, local_base);
  };
  auto status = shell::run_shell(std::move(builder), std::move(inputs));
  // The shell is gone: a hand-over that still arrives waits unanswered.
  instance->receive({});
  if (!status) fatal("error while running the application: " + status.error(), reporting.get().get());

  // 12. Release the crash handler, then the reporting guard.
  { auto released = std::move(crash_handler); }
  // A restart starts the application anew once the shell has cleaned up, and
  // ends this process with status 0 whether or not that worked.
  if (restart->requested) {
    // The new process becomes the running instance, not a later start of ours.
    instance->release();
    services::process::relaunch_if_requested(*launcher, *restart, arguments);
    return 0;
  }
  return *status;
}

}  // namespace dorvan
