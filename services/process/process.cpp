/*
 * Ends or restarts the application on command. The plugin never starts a process itself: a restart
 * only sets a flag in the restart_state it shares with its creator and asks the event loop to end.
 * After the loop, relaunch_if_requested reads that flag, drops links from the arguments and spawns
 * what restart_target picks. That choice comes from a bundle's property list through
 * bundle_executable, with the running executable as the fallback.
 */
#include "services/process/process.h"

#include <fstream>
#include <sstream>

#include "services/deep_link/deep_link.h"
#include "shell/args.h"

namespace dorvan::services::process {
namespace {

class plugin final : public shell::plugin {
 public:
  explicit plugin(std::shared_ptr<restart_state> state) : m_state(std::move(state)) {}
  auto name() const -> std::string_view override { return "process"; }

  // True means the command was taken, even when it was rejected; false leaves a command of another
  // name unanswered. Each taken path replies exactly once.
  auto handle(shell::app_handle& app, shell::invoke& call) -> bool override {
    if (call.command == "exit") {
      auto code = shell::int32_arg(call, "code");
      if (!code) {
        call.reply.reject(code.error());
        return true;
      }
      // The system keeps 8 bits of an exit status: 256 would end the process
      // as a success and -1 as 255. A code it cannot carry is refused.
      if (*code < 0 || *code > 255) {
        call.reply.reject(shell::invalid_args(
            call.command, "code",
            "invalid value: integer `" + std::to_string(*code) + "`, expected an exit status from 0 to 255"));
        return true;
      }
      app.exit(*code);
      call.reply.resolve(nullptr);
      return true;
    }
    if (call.command == "restart") {
      // Set before the loop is asked to end, because relaunch_if_requested tests it afterwards and
      // would otherwise start nothing.
      m_state->requested = true;
      app.exit(0);
      call.reply.resolve(nullptr);
      return true;
    }
    return false;
  }

 private:
  std::shared_ptr<restart_state> m_state;
};

// Decodes in one pass and never looks at its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<". An ampersand that starts none of the five entities, as in a numeric reference, is
// copied unchanged.
auto xml_unescape(std::string_view text) -> std::string {
  static constexpr std::pair<std::string_view, char> k_entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, ch] : k_entities) {
        if (text.substr(i).starts_with(entity)) {
          out += ch;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// Returns at most text.size(), which keeps the substr call in bundle_executable within range.
auto skip_space(std::string_view text, std::size_t at) -> std::size_t {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  return at;
}

}  // namespace

auto make_plugin(std::shared_ptr<restart_state> state) -> std::unique_ptr<shell::plugin> {
  return std::make_unique<plugin>(std::move(state));
}

auto bundle_executable(std::string_view plist) -> std::optional<std::string> {
  constexpr std::string_view k_key = "<key>CFBundleExecutable</key>";
  constexpr std::string_view k_open = "<string>";
  constexpr std::string_view k_close = "</string>";
  const auto key = plist.find(k_key);
  if (key == std::string_view::npos) return std::nullopt;
  const auto open = skip_space(plist, key + k_key.size());
  // Only white space may stand between the key and its string. Any other element there means no
  // name, so the value of a later key is never taken by mistake.
  if (plist.substr(open, k_open.size()) != k_open) return std::nullopt;
  const auto close = plist.find(k_close, open + k_open.size());
  if (close == std::string_view::npos) return std::nullopt;
  // With the opening tag at 40 and the closing tag at 50, the name starts at 48 and has 50 - 40 -
  // 8 = 2 characters. Unescaping comes before the checks below, so they see the name as it will be
  // used.
  auto name = xml_unescape(plist.substr(open + k_open.size(), close - open - k_open.size()));
  // A file name inside "MacOS", never a path that leads out of it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  return name;
}

auto restart_target(const std::filesystem::path& running) -> std::filesystem::path {
  const auto macos = running.parent_path();
  const auto contents = macos.parent_path();
  // For "/a/X.app/Contents/MacOS/old", macos ends in "MacOS" and contents in "Contents", so the
  // list is read from "/a/X.app/Contents/Info.plist".
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return running;
  std::ifstream in(contents / "Info.plist", std::ios::binary);
  if (!in) return running;
  std::stringstream text;
  text << in.rdbuf();
  const auto name = bundle_executable(text.str());
  return name ? macos / *name : running;
}

auto relaunch_if_requested(platform::launcher& launcher, const restart_state& state,
                           const std::vector<std::string>& args) -> bool {
  // A restart without a known executable starts nothing, since there is no path to derive a target
  // from.
  if (!state.requested || !state.executable) return false;
  std::vector<std::string> kept;
  for (const auto& arg : args) {
    if (!deep_link::is_link_argument(arg)) kept.push_back(arg);
  }
  return launcher.spawn_detached(restart_target(*state.executable), kept).has_value();
}

}  // namespace dorvan::services::process
