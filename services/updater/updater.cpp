/*
 * Turns calls from a page into update work on background threads and answers each through its
 * reply object. Arguments are checked on the calling thread; accepted calls become tasks in one
 * queue, which at most two runners empty. A check stores the update it finds in the window's
 * resource table and gives the page its id, a download takes that id and stores the verified
 * archive under a second one, and an install needs both. Those ids are the only link between the
 * calls, so the order matters. The configuration is read before any command and stays fixed
 * afterwards.
 */
#include "services/updater/updater.h"

#include <cstdlib>
#include <deque>
#include <mutex>

#include "services/updater/bundle.h"
#include "services/updater/install.h"
#include "services/updater/install_role.h"
#include "services/updater/update.h"
#include "shell/args.h"
#include "shell/core_plugins.h"
#include "url/url.h"

namespace dorvan::services::updater {
namespace {

using json = nlohmann::json;

// Reads the call's arguments; a wrong type fails the call before any work.
// Absent and null are alike here, and a call that carries bytes has only
// absent arguments.
class arguments {
 public:
  explicit arguments(const shell::invoke& call) : m_call(call) {}

  auto optional(const char* key) const -> const json* {
    const auto* v = shell::find_arg(m_call, key);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  auto required(const char* key) const -> std::expected<const json*, std::string> {
    const auto* v = optional(key);
    if (v == nullptr) return std::unexpected(shell::missing_arg(m_call, key));
    return v;
  }
  auto fail(std::string_view key, std::string_view why) const -> std::string {
    return shell::invalid_args(m_call.command, key, why);
  }

  // An absent argument gives an empty list. Pairs are appended in order and a repeated name is
  // kept, so [["A","1"],["A","2"]] gives two entries. One bad pair refuses the whole call.
  auto headers(const char* key) const -> std::expected<platform::http_headers, std::string> {
    platform::http_headers out;
    const auto* v = optional(key);
    if (v == nullptr) return out;
    if (!v->is_array()) return std::unexpected(fail(key, "invalid type: expected a sequence"));
    for (const auto& pair : *v) {
      // The array and size tests must come first: indexing a JSON value that is not an array
      // throws, and indexing a const array past its end is undefined.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return std::unexpected(fail(key, "invalid type: expected a pair of strings"));
      out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return out;
  }
  // Has three outcomes: an error for a wrong type, an empty optional when no timeout was given,
  // and a value otherwise.
  auto timeout(const char* key) const -> std::expected<std::optional<std::chrono::milliseconds>, std::string> {
    const auto* v = optional(key);
    if (v == nullptr) return std::optional<std::chrono::milliseconds>{};
    // The JSON library counts signed and unsigned values as integers, so a signed one is also
    // tested for its sign: 5 passes, -1 and 1.5 are refused.
    if (!v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0))
      return std::unexpected(fail(key, "invalid type: expected u64"));
    const auto ms = v->get<std::uint64_t>();
    // Caps at 9223372036854775 ms instead of refusing. A larger u64 could turn negative in the
    // cast below, and the cap still lets the value be converted to microseconds without
    // overflowing 64 bits.
    const auto capped = std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(INT64_MAX / 1000));
    return std::optional(std::chrono::milliseconds(static_cast<std::int64_t>(capped)));
  }
  auto text(const char* key) const -> std::expected<std::optional<std::string>, std::string> {
    const auto* v = optional(key);
    if (v == nullptr) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(fail(key, "invalid type: expected a string"));
    return std::optional(v->get<std::string>());
  }
  auto rid(const char* key) const -> std::expected<shell::resource_table::id, std::string> {
    auto v = required(key);
    if (!v) return std::unexpected(v.error());
    // The range is tested on the 64-bit value because the library's conversion to a narrower
    // integer does not check it: 4294967295 passes, 4294967296 is refused.
    if (!(*v)->is_number_integer() || (!(*v)->is_number_unsigned() && (*v)->get<std::int64_t>() < 0) ||
        (*v)->get<std::uint64_t>() > UINT32_MAX)
      return std::unexpected(fail(key, "invalid type: expected u32"));
    return (*v)->get<shell::resource_table::id>();
  }

 private:
  // Only borrowed, so this object must stay on the handler's stack. Tasks outlive the handler and
  // capture the extracted values instead.
  const shell::invoke& m_call;
};

class plugin final : public service_plugin {
 public:
  explicit plugin(dependencies deps) : service_plugin("updater"), m_deps(std::move(deps)) {}

  // A configuration error returns before any member is set and before any task is queued. The
  // clean-up comes last and does not delay start-up, since it is only queued here.
  auto initialize(shell::app_handle& app, const nlohmann::json* block) -> std::expected<void, std::string> override {
    auto parsed = parse_config(block);
    if (!parsed) return std::unexpected(parsed.error());
    m_config = std::move(*parsed);
    m_version = std::string(app.config().version);
    m_identifier = std::string(app.config().identifier);
    remove_leftovers(app);
    return {};
  }

  // True means the call was taken and its reply is used, now or later from a task. False leaves
  // the reply untouched for an unknown command.
  auto handle(shell::app_handle& app, shell::invoke& call) -> bool override {
    const auto& name = call.command;
    if (name == "check") return check(app, call);
    if (name == "download") return download(app, call, false);
    if (name == "download_and_install") return download(app, call, true);
    if (name == "install") return install(app, call);
    return false;
  }

 private:
  auto check(shell::app_handle& app, shell::invoke& call) -> bool {
    const arguments args(call);
    check_request req;
    auto headers = args.headers("headers");
    auto timeout = args.timeout("timeout");
    auto proxy = args.text("proxy");
    auto target = args.text("target");
    // All four are parsed before any is reported, but the page gets one error, the first in the
    // order headers, timeout, proxy, target.
    if (!headers || !timeout || !proxy || !target) {
      call.reply.reject(!headers   ? headers.error()
                        : !timeout ? timeout.error()
                        : !proxy   ? proxy.error()
                                   : target.error());
      return true;
    }
    if (const auto* v = args.optional("allowDowngrades")) {
      if (!v->is_boolean()) {
        call.reply.reject(args.fail("allowDowngrades", "invalid type: expected a boolean"));
        return true;
      }
      req.allow_downgrades = v->get<bool>();
    }
    req.headers = std::move(*headers);
    req.timeout = *timeout;
    req.proxy = std::move(*proxy);
    req.target = std::move(*target);
    updater_settings settings{m_config.endpoints, m_config.pubkey, m_version, build_platform(), {}, m_identifier};
    // The task may run long after this call has returned, so it owns copies of the reply and the
    // window's label. The plugin and the app are captured by pointer and reference and must
    // outlive it. It is mutable because it completes the settings and the request itself.
    spawn(app, [this, &app, req = std::move(req), settings = std::move(settings), reply = call.reply,
                webview = call.origin.webview_label]() mutable {
      settings.executable = m_deps.executable ? m_deps.executable() : std::filesystem::path();
      req.stop = app.tasks().stop_token();
      // The namespace is spelled out because the member of the same name hides the free function.
      // The result has three cases: an error rejects, a null update resolves to null, and a found
      // one is stored and described together with its id.
      auto found = updater::check(*m_deps.http, settings, req);
      if (!found) return reply.reject(found.error());
      if (!*found) return reply.resolve(nullptr);
      const auto rid = app.resources(webview)->add(*found);
      reply.resolve(metadata(**found, rid));
    });
    return true;
  }

  // Serves two commands. Both fetch the archive; the flag decides whether it is installed within
  // the same task or kept for a later install call.
  auto download(shell::app_handle& app, shell::invoke& call, bool and_install) -> bool {
    const arguments args(call);
    auto rid = args.rid("rid");
    auto channel_arg = args.required("onEvent");
    auto headers = args.headers("headers");
    auto timeout = args.timeout("timeout");
    if (!rid || !channel_arg || !headers || !timeout) {
      call.reply.reject(!rid           ? rid.error()
                        : !channel_arg ? channel_arg.error()
                        : !headers     ? headers.error()
                                       : timeout.error());
      return true;
    }
    // Parsed only after the test for a missing argument, since there is no value to dereference
    // before that.
    auto channel = shell::parse_channel(**channel_arg);
    if (!channel) {
      call.reply.reject(args.fail("onEvent", channel.error()));
      return true;
    }
    spawn(app, [this, &app, rid = *rid, channel = *channel, headers = std::move(*headers), timeout = *timeout,
                and_install, reply = call.reply, webview = call.origin.webview_label] {
      // Nothing is fetched or written for an installation it does not own.
      if (auto own = owned_installation(); !own) return reply.reject(own.error());
      // Held for the whole task: the table outlives the window if need be.
      const auto table = app.resources(webview);
      auto u = table->get_as<update>(rid);
      if (!u) return reply.reject(u.error());
      const auto stop = app.tasks().stop_token();
      // Refers to locals and captures of this task, so it is valid only until the task returns.
      const auto post = [&](const json& message) { app.post_to_channel(webview, channel, message); };
      auto archive = updater::download(*m_deps.http, **u, headers, timeout, post, {.stop = stop});
      if (!archive) return reply.reject(archive.error());
      if (and_install) {
        // Here the archive never enters the resource table: the page gets null, not an id, and the
        // archive lives no longer than this task.
        auto done = install_archive((*archive)->file, (*u)->bundle, privileged(stop),
                                    {.stop = stop, .expect = expectation(**u)});
        if (!done) return reply.reject(done.error());
        return reply.resolve(nullptr);
      }
      // The table takes over the archive, and the page passes the id back as `bytesRid` to install
      // it.
      reply.resolve(table->add(std::move(*archive)));
    });
    return true;
  }

  auto install(shell::app_handle& app, shell::invoke& call) -> bool {
    const arguments args(call);
    auto update_rid = args.rid("updateRid");
    auto bytes_rid = args.rid("bytesRid");
    if (!update_rid || !bytes_rid) {
      call.reply.reject(!update_rid ? update_rid.error() : bytes_rid.error());
      return true;
    }
    spawn(app, [this, &app, update_rid = *update_rid, bytes_rid = *bytes_rid, reply = call.reply,
                webview = call.origin.webview_label] {
      if (auto own = owned_installation(); !own) return reply.reject(own.error());
      // Held for the whole task: the table outlives the window if need be.
      const auto table = app.resources(webview);
      // Both ids are resolved before the install starts, so an unknown one is refused with the
      // bundle untouched.
      auto u = table->get_as<update>(update_rid);
      if (!u) return reply.reject(u.error());
      auto archive = table->get_as<verified_archive>(bytes_rid);
      if (!archive) return reply.reject(archive.error());
      const auto stop = app.tasks().stop_token();
      auto done =
          install_archive((*archive)->file, (*u)->bundle, privileged(stop), {.stop = stop, .expect = expectation(**u)});
      // On failure the archive stays in the table, so the page can try again with the same ids
      // without a new download.
      if (!done) return reply.reject(done.error());
      // The archive's folder goes before the page hears of the install (which
      // may restart the application at once).
      (void)table->close(bytes_rid);
      // The table and this task each hold a share of the archive. Closing the id drops the first
      // and this drops the second; with either left, the archive would still exist when the reply
      // goes out.
      archive->reset();
      reply.resolve(nullptr);
    });
    return true;
  }

  // The privileged step runs on the installing task's thread (the window
  // keeps drawing and can quit while the system asks for the password) and
  // ends, failing, when the pool stops.
  auto privileged(std::stop_token stop) -> privileged_move {
    // The elevated command is the running executable itself, started in its install role with the
    // new and the old bundle as arguments. A missing runner or an unknown executable is therefore
    // refused before anything is started.
    return [this, stop](const std::filesystem::path& fresh,
                        const std::filesystem::path& bundle) -> std::expected<void, std::string> {
      if (!m_deps.admin) return std::unexpected(std::string("no privileged runner"));
      const auto executable = m_deps.executable ? m_deps.executable() : std::filesystem::path();
      if (executable.empty()) return std::unexpected(std::string("the executable is unknown"));
      return m_deps.admin->run_as_admin(install_role_command(executable, fresh, bundle), stop);
    };
  }

  // The running executable's bundle, when it is a release bundle of this
  // application; otherwise the refusal.
  auto owned_installation() const -> std::expected<void, std::string> {
    // An unset callback gives an empty path, and bundle_path_for decides what that means. Both
    // installing tasks and plain downloads call this first.
    const auto executable = m_deps.executable ? m_deps.executable() : std::filesystem::path();
    const auto bundle = bundle_path_for(executable);
    if (!bundle) return std::unexpected(bundle.error());
    return check_installed_bundle(*bundle, executable, m_identifier);
  }

  // Describes what the unpacked bundle must be: this application's identifier, the version of the
  // update that was found rather than the running one, and the running executable's file name
  // without its folder.
  auto expectation(const update& u) const -> bundle_expectation {
    const auto executable = m_deps.executable ? m_deps.executable() : std::filesystem::path();
    return {m_identifier, u.version.to_string(), executable.filename().string()};
  }

  // Update work waits on the network, on a slow disk or on a password
  // prompt: it takes at most two of the pool's threads at once, so that
  // links, the opener and web authentication always find one free. The rest
  // wait here in order.
  static constexpr int k_max_running = 2;
  // The mutex guards both other fields. The count is of runners, not of tasks, and stays between 0
  // and k_max_running.
  struct lane {
    std::mutex mutex;
    std::deque<std::function<void()>> waiting;
    int running = 0;
  };
  // Queues the task and starts a runner only if fewer than two exist. With three quick calls, the
  // first two start one runner each and the third just waits until a runner is done with its task.
  // The lock is released before the pool is called, since the runner takes the same lock.
  void spawn(shell::app_handle& app, std::function<void()> task) {
    {
      std::lock_guard lock(m_lane->mutex);
      m_lane->waiting.push_back(std::move(task));
      if (m_lane->running >= k_max_running) return;
      ++m_lane->running;
    }
    // The runner holds the lane, not the plugin.
    app.tasks().spawn([lane = m_lane, stop = app.tasks().stop_token()] { drain(*lane, stop); });
  }
  static void drain(lane& lane, const std::stop_token& stop) {
    for (;;) {
      // Declared inside the loop so that the task and everything it captured are destroyed at the
      // end of each round, with the lock free. For a dropped task this is what releases its reply.
      std::function<void()> next;
      {
        std::lock_guard lock(lane.mutex);
        if (lane.waiting.empty()) {
          // Must happen under the same lock as the test for an empty queue. Otherwise a task
          // queued in between could still count two runners, start none and be left waiting.
          --lane.running;
          return;
        }
        next = std::move(lane.waiting.front());
        lane.waiting.pop_front();
      }
      // When the pool stops, waiting work is dropped: its responder refuses
      // the call.
      if (stop.stop_requested()) continue;
      // An exception that escaped would skip the decrement above and cost the lane one of its two
      // places for good.
      try {
        next();
      } catch (...) {
      }
    }
  }

  // Work folders that an ended process left beside the bundle go now; a
  // folder another instance holds (its lock taken) stays.
  void remove_leftovers(shell::app_handle& app) {
    if (!m_deps.executable) return;
    auto bundle = bundle_path_for(m_deps.executable());
    if (!bundle) return;
    // Goes through the lane like any command, so it takes one of the two places while it runs. It
    // captures only the path.
    spawn(app, [bundle = std::move(*bundle)] { remove_leftover_work_folders(bundle); });
  }

  // The HTTP client must be set, since tasks dereference it directly. The runner and the
  // executable callback may be empty; their users test them first.
  dependencies m_deps;
  // This and the next two are written in initialize and only read afterwards, which is why tasks
  // on several threads use them without a lock.
  config m_config;
  std::string m_version;
  std::string m_identifier;
  std::shared_ptr<lane> m_lane = std::make_shared<lane>();
};

}  // namespace

// Only `pubkey` is mandatory: without `endpoints` the list is empty, and unknown keys are ignored.
// The first problem found ends the parsing.
auto parse_config(const nlohmann::json* block) -> std::expected<config, std::string> {
  auto fail = [](std::string reason) { return std::unexpected(config_block_error("updater", reason)); };
  if (block == nullptr) return fail("missing");
  if (!block->is_object()) return fail("invalid type: expected a map");
  config out;
  const auto endpoints = block->find("endpoints");
  if (endpoints != block->end()) {
    if (!endpoints->is_array()) return fail("invalid type for `endpoints`: expected a sequence");
    for (const auto& e : *endpoints) {
      if (!e.is_string()) return fail("invalid type in `endpoints`: expected a string");
      out.endpoints.push_back(e.get<std::string>());
    }
  }
  const auto pubkey = block->find("pubkey");
  if (pubkey == block->end()) return fail("missing field `pubkey`");
  if (!pubkey->is_string()) return fail("invalid type for `pubkey`: expected a string");
  out.pubkey = pubkey->get<std::string>();

  bool insecure = false;
  // Either spelling may set the flag and one true is enough: false under the first and true under
  // the second gives true. A value that is not a boolean refuses the block even if the other is
  // true.
  for (const char* key : {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol"}) {
    const auto flag = block->find(key);
    if (flag == block->end()) continue;
    if (!flag->is_boolean()) return fail(std::string("invalid type for `") + key + "`: expected a boolean");
    insecure = insecure || flag->get<bool>();
  }
  if (!insecure) {
    for (const auto& e : out.endpoints) {
      auto parsed = url::url::parse(e);
      // An endpoint that does not parse is refused like one with another scheme. This message is
      // returned bare, without the block prefix that `fail` adds, to keep the wording given in the
      // header.
      if (!parsed || parsed->scheme() != "https")
        return std::unexpected(std::string("The configured updater endpoint must use a secure protocol like `https`."));
    }
  }
  return out;
}

auto make_plugin(dependencies deps) -> std::unique_ptr<shell::plugin> {
  return std::make_unique<plugin>(std::move(deps));
}

}  // namespace dorvan::services::updater
