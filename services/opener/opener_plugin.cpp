/*
 * Turns the open and reveal commands into launcher requests. `handle` checks only the arguments
 * and leaves the rest to a task, because that part touches the file system and the launcher. In
 * the task, `open` asks `check_scope` and passes on the operand it returns, `reveal` resolves its
 * paths, and `answer_of` turns either result into the reply. Tasks hold a plain `this`, so the
 * plugin must live until they finish.
 */
#include <filesystem>
#include <system_error>

#include "platform/os_error.h"
#include "services/opener/opener.h"
#include "services/opener/scope.h"
#include "shell/args.h"

namespace dorvan::services::opener {

extern const std::string_view k_link_click_js;

namespace {

constexpr std::string_view k_in_app_browser = "inAppBrowser";

class plugin final : public shell::plugin {
 public:
  plugin(platform::launcher& launcher, options opts) : m_launcher(launcher), m_options(opts) {}

  auto name() const -> std::string_view override { return "opener"; }

  auto init_scripts() const -> std::vector<std::string> override {
    if (!m_options.open_clicked_links) return {};
    return {std::string(k_link_click_js)};
  }

  auto handle(shell::app_handle& app, shell::invoke& call) -> bool override {
    if (call.command == "open_url" || call.command == "open_path") {
      const auto kind = call.command == "open_url" ? target_kind::url : target_kind::path;
      auto target = shell::string_arg(call, kind == target_kind::url ? "url" : "path");
      auto with = shell::optional_string_arg(call, "with");
      // `with` is an optional inside an expected: a missing argument passes, one of the wrong type
      // rejects. If both arguments are bad, the target's error is the one reported.
      if (!target || !with) {
        call.reply.reject(!target ? target.error() : with.error());
        return true;
      }
      app.tasks().spawn([this, kind, target = std::move(*target), with = std::move(*with),
                         grant = std::move(call.grant),
                         reply = call.reply] { reply.respond(answer_of(open(grant, kind, target, with))); });
      return true;
    }
    if (call.command == "reveal_item_in_dir") {
      auto paths = shell::string_list_arg(call, "paths");
      if (!paths) {
        call.reply.reject(paths.error());
        return true;
      }
      app.tasks().spawn(
          [this, paths = std::move(*paths), reply = call.reply] { reply.respond(answer_of(reveal(paths))); });
      return true;
    }
    // True above means the command has been or will be answered, even with an error; false leaves
    // an unknown command to the caller.
    return false;
  }

 private:
  static auto answer_of(const std::expected<void, std::string>& result) -> shell::answer {
    return result ? shell::answer::null() : shell::answer::error(result.error());
  }

  auto open(const shell::call_grant& grant, target_kind kind, const std::string& target,
            const std::optional<std::string>& with) -> std::expected<void, std::string> {
    // What was checked is what is opened: the URL in its parsed form, the
    // path as resolved.
    auto operand = check_scope(grant, kind, target, with);
    if (!operand) return std::unexpected(operand.error());
    // The scope has already judged this name like any other program, so it gets here only under an
    // entry that allows it.
    if (!with || *with == k_in_app_browser) return m_launcher.open_default(*operand);
    return m_launcher.open_with(*with, *operand);
  }

  auto reveal(const std::vector<std::string>& paths) -> std::expected<void, std::string> {
    std::vector<std::filesystem::path> canonical;
    // All paths are resolved before the launcher is called, so one that fails ends the call with
    // nothing shown.
    for (const auto& p : paths) {
      std::error_code ec;
      auto resolved = std::filesystem::canonical(p, ec);
      if (ec) return std::unexpected(platform::os_error(ec));
      canonical.push_back(std::move(resolved));
    }
    return m_launcher.show_items(canonical);
  }

  platform::launcher& m_launcher;
  options m_options;
};

}  // namespace

auto make_plugin(platform::launcher& launcher, options opts) -> std::unique_ptr<shell::plugin> {
  return std::make_unique<plugin>(launcher, opts);
}

}  // namespace dorvan::services::opener
