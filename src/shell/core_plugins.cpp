/*
 * Answers the page's built-in commands, grouped into services. A service looks the command up by
 * name, reads its JSON arguments and settles the call through its reply; when it does not know the
 * command it returns false and leaves the reply alone. Apart from the channel fetch, the services
 * are tables of functions filled once at start and only read afterwards. Window queries default to
 * the caller's own window, and listening, unlistening and closing resources use the caller's
 * webview label. Channel messages take a separate path: they wait in a mutex-guarded store until a
 * fetch takes them out by id.
 */
#include "shell/core_plugins.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/entropy.h"
#include "platform/os_error.h"
#include "shell/args.h"

namespace dorvan::shell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// An absent key and a value of another type give the same error, which names the key. An empty
// string passes, so callers that need text must check for it themselves.
auto string_field(const json& args, const char* key) -> std::expected<std::string, std::string> {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string())
    return std::unexpected(std::string("missing string argument `") + key + "`");
  return it->get<std::string>();
}

// A service whose commands are a table of functions.
class table_plugin : public plugin {
 public:
  using fn = std::function<void(app_handle&, invoke&)>;
  table_plugin(std::string name, std::map<std::string, fn, std::less<>> commands)
      : m_name(std::move(name)), m_commands(std::move(commands)) {}
  auto name() const -> std::string_view override { return m_name; }
  // True means that the command was found and run, not that it succeeded: a function that rejects
  // the call still counts as having handled it. The function must settle the reply itself, since
  // nothing is sent after it returns.
  auto handle(app_handle& app, invoke& call) -> bool override {
    const auto it = m_commands.find(call.command);
    if (it == m_commands.end()) return false;
    it->second(app, call);
    return true;
  }

 private:
  std::string m_name;
  // The transparent comparator lets find compare keys of other string types without building a
  // std::string first.
  std::map<std::string, fn, std::less<>> m_commands;
};

// Builds a command that does nothing but reject. The closure owns both strings because it lives in
// the table long after the arguments are gone. For "window" and "cursor_position" the page reads
// "Command plugin:window|cursor_position is not supported on this platform".
auto unsupported(std::string service, std::string command) -> table_plugin::fn {
  return [service = std::move(service), command = std::move(command)](app_handle&, invoke& call) {
    call.reply.reject("Command plugin:" + service + "|" + command + " is not supported on this platform");
  };
}

// Registers every listed command as a refusal, so the page gets a message naming the command,
// where an unlisted one makes handle return false. A name listed twice is harmless, as emplace
// keeps the first entry.
auto unsupported_service(const std::string& service, std::initializer_list<const char*> commands)
    -> std::unique_ptr<plugin> {
  std::map<std::string, table_plugin::fn, std::less<>> table;
  for (const char* c : commands) table.emplace(c, unsupported(service, c));
  return std::make_unique<table_plugin>(service, std::move(table));
}

// The window (or webview) a query names, by default the caller's own.
auto target_window(app_handle& app, const invoke& call) -> window_handle* {
  const auto& args = arg_map(call);
  std::string label = call.origin.window_label;
  // A label that is not a string is ignored like an absent one, and the caller's own window is
  // used. The lookup below can still come back null, so callers test the result.
  if (const auto it = args.find("label"); it != args.end() && it->is_string()) label = it->get<std::string>();
  return app.window(label);
}

// Turns a getter into a command: it finds the target window, rejects if there is none, and
// otherwise resolves with whatever the getter returns. The getter can therefore take a reference
// and needs no null test of its own.
auto window_query(std::function<json(window_handle&)> query) -> table_plugin::fn {
  return [query = std::move(query)](app_handle& app, invoke& call) {
    auto* w = target_window(app, call);
    if (w == nullptr) {
      call.reply.reject("window not found");
      return;
    }
    call.reply.resolve(query(*w));
  };
}

auto size_json(size s) -> json {
  return json{{"width", s.width}, {"height", s.height}};
}

auto make_window_plugin() -> std::unique_ptr<plugin> {
  std::map<std::string, table_plugin::fn, std::less<>> t;
  t["inner_size"] = window_query([](window_handle& w) { return size_json(w.inner_size()); });
  t["outer_size"] = window_query([](window_handle& w) { return size_json(w.outer_size()); });
  t["scale_factor"] = window_query([](window_handle& w) { return json(w.scale_factor()); });
  t["title"] = window_query([](window_handle& w) { return json(w.title()); });
  t["theme"] = window_query([](window_handle& w) { return json(w.theme()); });
  t["is_focused"] = window_query([](window_handle& w) { return json(w.is_focused()); });
  t["is_fullscreen"] = window_query([](window_handle& w) { return json(w.is_fullscreen()); });
  t["is_maximized"] = window_query([](window_handle& w) { return json(w.is_maximized()); });
  t["is_minimized"] = window_query([](window_handle& w) { return json(w.is_minimized()); });
  t["is_visible"] = window_query([](window_handle& w) { return json(w.is_visible()); });
  t["is_resizable"] = window_query([](window_handle& w) { return json(w.is_resizable()); });
  t["is_decorated"] = window_query([](window_handle& w) { return json(w.is_decorated()); });
  t["is_enabled"] = window_query([](window_handle& w) { return json(w.is_enabled()); });
  t["is_always_on_top"] = window_query([](window_handle& w) { return json(w.is_always_on_top()); });
  t["is_maximizable"] = window_query([](window_handle& w) { return json(w.is_resizable()); });
  // The window goes unused in these fixed answers, yet passing through window_query still rejects
  // a label that matches no window.
  t["is_minimizable"] = window_query([](window_handle&) { return json(true); });
  t["is_closable"] = window_query([](window_handle&) { return json(true); });
  t["activity_name"] = window_query([](window_handle&) { return json(nullptr); });
  t["scene_identifier"] = window_query([](window_handle&) { return json(nullptr); });
  t["internal_toggle_maximize"] = [](app_handle& app, invoke& call) {
    // Unlike the queries, the toggle treats a missing window as nothing to do and still resolves
    // with null.
    if (auto* w = target_window(app, call)) w->toggle_maximize();
    call.reply.resolve(nullptr);
  };
  t["get_all_windows"] = [](app_handle& app, invoke& call) { call.reply.resolve(app.window_labels()); };
  // X11 under GTK 4 gives clients no window positions and no monitor list
  // tied to them; say so rather than answer with made-up coordinates.
  for (const char* c : {"inner_position", "outer_position", "cursor_position", "current_monitor", "primary_monitor",
                        "available_monitors", "monitor_from_point"}) {
    t[c] = unsupported("window", c);
  }
  return std::make_unique<table_plugin>("window", std::move(t));
}

auto make_webview_plugin() -> std::unique_ptr<plugin> {
  std::map<std::string, table_plugin::fn, std::less<>> t;
  t["get_all_webviews"] = [](app_handle& app, invoke& call) {
    json all = json::array();
    // Each window is reported as holding one webview with the same label, so "main" gives
    // {"label":"main","windowLabel":"main"}. Every inner pair begins with a string, which is what
    // makes the JSON library build an object here and not nested arrays.
    for (const auto& label : app.window_labels()) all.push_back({{"label", label}, {"windowLabel", label}});
    call.reply.resolve(all);
  };
  t["webview_size"] = window_query([](window_handle& w) { return size_json(w.inner_size()); });
  // Read with webview_size, which is the window's inner size, this describes a webview that fills
  // the inner area from its top left corner.
  t["webview_position"] = window_query([](window_handle&) { return json{{"x", 0}, {"y", 0}}; });
  t["internal_toggle_devtools"] = [](app_handle& app, invoke& call) {
    if (auto* w = target_window(app, call)) w->toggle_devtools();
    call.reply.resolve(nullptr);
  };
  return std::make_unique<table_plugin>("webview", std::move(t));
}

auto make_app_plugin() -> std::unique_ptr<plugin> {
  std::map<std::string, table_plugin::fn, std::less<>> t;
  // Name and version come from the package fields of the configuration, which are separate from
  // product_name and version there and may differ from them.
  t["name"] = [](app_handle& app, invoke& call) { call.reply.resolve(std::string(app.config().package_display_name)); };
  t["version"] = [](app_handle& app, invoke& call) { call.reply.resolve(std::string(app.config().package_version)); };
  t["identifier"] = [](app_handle& app, invoke& call) { call.reply.resolve(std::string(app.config().identifier)); };
  t["shell_version"] = [](app_handle&, invoke& call) { call.reply.resolve(DORVAN_SHELL_VERSION); };
  // Not installed from a package format the shell knows of.
  t["bundle_type"] = [](app_handle&, invoke& call) { call.reply.resolve(nullptr); };
  t["supports_multiple_windows"] = [](app_handle&, invoke& call) { call.reply.resolve(true); };
  // Both listener commands are accepted without effect: the call resolves with null and nothing is
  // recorded.
  t["register_listener"] = [](app_handle&, invoke& call) { call.reply.resolve(nullptr); };
  t["remove_listener"] = [](app_handle&, invoke& call) { call.reply.resolve(nullptr); };
  return std::make_unique<table_plugin>("app", std::move(t));
}

// The small helpers below are copied into the commands that use them, since they are locals of
// this function, while the registry is captured by reference and shared by listen and unlisten.
auto make_event_plugin(event_registry& events) -> std::unique_ptr<plugin> {
  std::map<std::string, table_plugin::fn, std::less<>> t;
  // Every command in this table calls this first, so a missing or malformed event name is rejected
  // before any other argument is looked at or any state changes.
  auto event_name = [](const invoke& call) -> std::expected<std::string, std::string> {
    auto name = string_field(arg_map(call), "event");
    if (!name) return name;
    if (!is_valid_event_name(*name)) return std::unexpected(std::string(k_event_name_message));
    return name;
  };
  // Accepts a bare label or an object holding one: "main" and {"label":"main"} both give "main".
  // An absent target, a number or an object without a string label gives no label, and the caller
  // decides what that means.
  auto target_label = [](const json& args) -> std::optional<std::string> {
    const auto it = args.find("target");
    if (it == args.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_object()) {
      if (const auto l = it->find("label"); l != it->end() && l->is_string()) return l->get<std::string>();
    }
    return std::nullopt;
  };
  t["listen"] = [&events, event_name, target_label](app_handle&, invoke& call) {
    const auto name = event_name(call);
    if (!name) return call.reply.reject(name.error());
    const auto& args = arg_map(call);
    const auto handler = args.find("handler");
    // The JSON parser stores non-negative whole numbers as unsigned, so 7 passes while -7, 7.0 and
    // "7" are rejected.
    if (handler == args.end() || !handler->is_number_unsigned()) return call.reply.reject("missing handler id");
    const auto id = handler->get<std::uint32_t>();
    if (!events.listen(call.origin.webview_label, *name, target_label(args), id))
      return call.reply.reject(std::string(k_too_many_listeners_message));
    // The page's handler id doubles as the listener's id: the number returned here is the one
    // unlisten expects back as eventId.
    call.reply.resolve(id);
  };
  t["unlisten"] = [&events, event_name](app_handle&, invoke& call) {
    const auto name = event_name(call);
    if (!name) return call.reply.reject(name.error());
    const auto& args = arg_map(call);
    const auto id = args.find("eventId");
    if (id == args.end() || !id->is_number_unsigned()) return call.reply.reject("missing event id");
    // The label comes from the call's origin and not from its arguments, so a page can name only
    // listeners registered under its own label. The event name must be given again along with the
    // id.
    events.unlisten(call.origin.webview_label, *name, id->get<std::uint32_t>());
    call.reply.resolve(nullptr);
  };
  t["emit"] = [event_name](app_handle& app, invoke& call) {
    const auto name = event_name(call);
    if (!name) return call.reply.reject(name.error());
    const auto& args = arg_map(call);
    // value() throws on anything but an object, but event_name has already found a string under
    // "event", so args is an object by now. A missing payload is sent as null.
    app.emit(*name, args.value("payload", json(nullptr)), event_target::any());
    call.reply.resolve(nullptr);
  };
  t["emit_to"] = [event_name, target_label](app_handle& app, invoke& call) {
    const auto name = event_name(call);
    if (!name) return call.reply.reject(name.error());
    const auto& args = arg_map(call);
    const auto label = target_label(args);
    // Without a usable label this becomes the same broadcast that emit makes.
    app.emit(*name, args.value("payload", json(nullptr)), label ? event_target::webview(*label) : event_target::any());
    call.reply.resolve(nullptr);
  };
  return std::make_unique<table_plugin>("event", std::move(t));
}

auto make_resources_plugin() -> std::unique_ptr<plugin> {
  std::map<std::string, table_plugin::fn, std::less<>> t;
  t["close"] = [](app_handle& app, invoke& call) {
    const auto& args = arg_map(call);
    const auto rid = args.find("rid");
    // The range is tested in 64 bits before narrowing; otherwise 4294967296 would wrap to 0 and
    // close a different resource. The order matters too, as reading the number before the type
    // test could throw.
    if (rid == args.end() || !rid->is_number_unsigned() || rid->get<std::uint64_t>() > UINT32_MAX) {
      return call.reply.reject("missing resource id `rid`");
    }
    const auto closed = app.resources(call.origin.webview_label)->close(rid->get<std::uint32_t>());
    if (!closed) return call.reply.reject(closed.error());
    call.reply.resolve(nullptr);
  };
  return std::make_unique<table_plugin>("resources", std::move(t));
}

// Resolves a directory name in two steps, name to index and index to path. HOME is required up
// front, even for Temp, which does not use it. With HOME=/home/u, no XDG variables and the
// identifier "a.b", AppLog gives /home/u/.local/share/a.b/logs.
auto base_directory(std::string_view name, const app_config& config) -> std::expected<fs::path, std::string> {
  auto env = [](const char* key) -> std::string {
    const char* v = std::getenv(key);
    return v != nullptr ? std::string(v) : std::string();
  };
  const fs::path home = env("HOME");
  if (home.empty()) return std::unexpected("unknown path");
  auto xdg = [&](const char* key, const char* fallback) {
    const auto v = env(key);
    // The XDG convention is to ignore relative values, so XDG_CACHE_HOME=cache falls back to
    // .cache under home, just as an unset or empty variable does.
    return !v.empty() && fs::path(v).is_absolute() ? fs::path(v) : home / fallback;
  };
  const fs::path data = xdg("XDG_DATA_HOME", ".local/share");
  const fs::path config_dir = xdg("XDG_CONFIG_HOME", ".config");
  const fs::path cache = xdg("XDG_CACHE_HOME", ".cache");
  const std::string id(config.identifier);
  // Names that mean the same place here share an index, such as Data and LocalData. The indexes
  // must match the cases of the switch below.
  static const std::map<std::string_view, int> k_index = {
      {"Home", 0},         {"Data", 1},      {"LocalData", 1}, {"Config", 2}, {"Cache", 3},  {"AppData", 4},
      {"AppLocalData", 4}, {"AppConfig", 5}, {"AppCache", 6},  {"AppLog", 7}, {"Temp", 8},   {"Download", 9},
      {"Document", 10},    {"Desktop", 11},  {"Picture", 12},  {"Video", 13}, {"Audio", 14},
  };
  const auto it = k_index.find(name);
  if (it == k_index.end()) return std::unexpected("unknown base directory `" + std::string(name) + "`");
  switch (it->second) {
    case 0:
      return home;
    case 1:
      return data;
    case 2:
      return config_dir;
    case 3:
      return cache;
    case 4:
      return data / id;
    case 5:
      return config_dir / id;
    case 6:
      return cache / id;
    case 7:
      return data / id / "logs";
    case 8:
      return fs::temp_directory_path();
    case 9:
      return home / "Downloads";
    case 10:
      return home / "Documents";
    case 11:
      return home / "Desktop";
    case 12:
      return home / "Pictures";
    case 13:
      return home / "Videos";
    // Index 14 lands here, and so would any new index added to the map without a case of its own.
    default:
      return home / "Music";
  }
}

auto make_path_plugin() -> std::unique_ptr<plugin> {
  std::map<std::string, table_plugin::fn, std::less<>> t;
  // Wraps a function of a path into a command that first demands the "path" argument, and passes
  // the full arguments along for extras such as "ext". The functions given to it work on the text
  // of the path alone and do not touch the disk.
  auto with_path = [](std::function<json(const fs::path&, const json&)> f) -> table_plugin::fn {
    return [f = std::move(f)](app_handle&, invoke& call) {
      const auto& args = arg_map(call);
      const auto path = string_field(args, "path");
      if (!path) return call.reply.reject(path.error());
      call.reply.resolve(f(fs::path(*path), args));
    };
  };
  t["basename"] = with_path([](const fs::path& p, const json& args) {
    std::string name = p.filename().string();
    // A trailing slash leaves the filename empty, so the parent is asked instead: "/a/b/" gives
    // "b". For "/" both are empty and so is the answer.
    if (name.empty()) name = p.parent_path().filename().string();
    if (const auto ext = args.find("ext"); ext != args.end() && ext->is_string()) {
      const auto e = ext->get<std::string>();
      // The extension is a plain suffix, dot included if wanted: "report.txt" with ".txt" gives
      // "report", with "txt" it gives "report.". A name equal to the suffix is kept whole, so
      // ".txt" never becomes empty.
      if (!e.empty() && name.size() > e.size() && name.ends_with(e)) name.resize(name.size() - e.size());
    }
    return json(name);
  });
  t["dirname"] = with_path([](const fs::path& p, const json&) {
    auto parent = p.parent_path();
    // A bare name such as "notes.txt" has no parent part, and the current directory stands in for
    // it.
    return json(parent.empty() ? std::string(".") : parent.string());
  });
  t["extname"] = with_path([](const fs::path& p, const json&) {
    auto ext = p.extension().string();
    // Drops the leading dot: "a.tar.gz" gives "gz". A name like ".profile" counts as having no
    // extension, and the empty case must skip substr(1), which would throw.
    return json(ext.empty() ? ext : ext.substr(1));
  });
  t["is_absolute"] = with_path([](const fs::path& p, const json&) { return json(p.is_absolute()); });
  t["normalize"] = with_path([](const fs::path& p, const json&) {
    auto n = p.lexically_normal().string();
    // Only an empty input is still empty after normalizing, since "a/.." already comes out as ".".
    return json(n.empty() ? std::string(".") : n);
  });
  auto joined = [](const json& args) -> std::expected<fs::path, std::string> {
    const auto it = args.find("paths");
    if (it == args.end() || !it->is_array()) return std::unexpected("missing argument `paths`");
    fs::path out;
    for (const auto& part : *it) {
      if (!part.is_string()) return std::unexpected("`paths` must hold strings");
      // Appending an absolute part discards what came before it, so "/a", "b", "/c" joins to "/c".
      // An empty array leaves an empty path.
      out /= part.get<std::string>();
    }
    return out;
  };
  t["join"] = [joined](app_handle&, invoke& call) {
    const auto p = joined(arg_map(call));
    if (!p) return call.reply.reject(p.error());
    call.reply.resolve(p->lexically_normal().string());
  };
  t["resolve"] = [joined](app_handle&, invoke& call) {
    const auto p = joined(arg_map(call));
    if (!p) return call.reply.reject(p.error());
    std::error_code ec;
    // A relative path is anchored at the process's working directory. The error_code overload
    // turns a failure there into a rejection in place of an exception. Any ".." is folded
    // afterwards by text alone, without following symbolic links.
    const auto abs = fs::absolute(*p, ec);
    if (ec) return call.reply.reject(platform::os_error(ec));
    call.reply.resolve(abs.lexically_normal().string());
  };
  t["resolve_directory"] = [](app_handle& app, invoke& call) {
    const auto& args = arg_map(call);
    const auto dir = args.find("directory");
    if (dir == args.end() || !dir->is_string()) return call.reply.reject("missing argument `directory`");
    auto base = base_directory(dir->get<std::string>(), app.config());
    if (!base) return call.reply.reject(base.error());
    // A missing or non-string "path" is ignored, and the base directory itself is the answer.
    if (const auto sub = args.find("path"); sub != args.end() && sub->is_string()) *base /= sub->get<std::string>();
    call.reply.resolve(base->lexically_normal().string());
  };
  return std::make_unique<table_plugin>("path", std::move(t));
}

// Hands a stored message to the page that asks for it by id. Taking removes the entry, so a second
// fetch of the same id is rejected.
class channel_fetch_plugin final : public plugin {
 public:
  explicit channel_fetch_plugin(channel_store& store) : m_store(store) {}
  auto name() const -> std::string_view override { return "__channel__"; }
  auto handle(app_handle&, invoke& call) -> bool override {
    if (call.command != "fetch") return false;
    const auto& args = arg_map(call);
    const auto id = args.find("id");
    // The signed read lets one test refuse both zero and negative ids. It loses no real id,
    // because put stays below 2^52 and never issues zero.
    if (id == args.end() || !id->is_number_integer() || id->get<std::int64_t>() <= 0) {
      call.reply.reject("missing channel message id");
      return true;
    }
    auto message = m_store.take(id->get<std::uint64_t>());
    if (!message) {
      call.reply.reject("no channel message with that id");
      return true;
    }
    call.reply.respond(answer::json_text(std::move(*message)));
    return true;
  }

 private:
  channel_store& m_store;
};

}  // namespace

auto channel_store::put(std::string message) -> std::uint64_t {
  // Ids are random, so that another frame cannot guess and take a message
  // meant for the page; 52 bits stay exact as a page-side number.
  std::uint64_t id = 0;
  // The lock covers both the search for a free id and the insertion, so two threads cannot settle
  // on the same id.
  std::lock_guard lock(m_mutex);
  do {
    std::array<std::byte, 8> raw{};
    platform::system_entropy().fill(raw);
    std::memcpy(&id, raw.data(), raw.size());
    // The mask keeps the low 52 bits, at most 4503599627370495. Zero is drawn again because fetch
    // refuses it, and an id still waiting is drawn again so that its message is not mixed up with
    // this one.
    id &= (std::uint64_t{1} << 52) - 1;
  } while (id == 0 || m_messages.contains(id));
  m_messages.emplace(id, std::move(message));
  return id;
}

// Finding, moving out and erasing happen under one lock, so a message reaches at most one caller.
// The text must be moved before the erase, which destroys the entry.
auto channel_store::take(std::uint64_t id) -> std::optional<std::string> {
  std::lock_guard lock(m_mutex);
  const auto it = m_messages.find(id);
  if (it == m_messages.end()) return std::nullopt;
  auto out = std::move(it->second);
  m_messages.erase(it);
  return out;
}

auto parse_channel(const nlohmann::json& value) -> std::expected<std::uint32_t, std::string> {
  static constexpr std::string_view k_prefix = "__CHANNEL__:";
  // The replace handler matters because dump throws on invalid UTF-8 by default, and this text may
  // quote whatever the page sent.
  auto fail = [&] {
    return std::unexpected("invalid channel value `" + value.dump(-1, ' ', false, json::error_handler_t::replace) +
                           "`, expected a string in the `__CHANNEL__:ID` format");
  };
  if (!value.is_string()) return fail();
  const auto& s = value.get_ref<const std::string&>();
  if (!std::string_view(s).starts_with(k_prefix)) return fail();
  std::uint32_t id = 0;
  const char* begin = s.data() + k_prefix.size();
  const char* end = s.data() + s.size();
  const auto [ptr, ec] = std::from_chars(begin, end, id);
  // The whole rest of the string must be one number that fits 32 bits: "__CHANNEL__:7" gives 7,
  // while "__CHANNEL__:", "__CHANNEL__:7x", "__CHANNEL__:-7" and "__CHANNEL__:4294967296" fail.
  if (ec != std::errc() || ptr != end || begin == end) return fail();
  return id;
}

// The caller owns the returned plugins, but the event and channel plugins keep references to the
// two arguments, which must therefore outlive them.
auto make_core_plugins(event_registry& events, channel_store& channels) -> std::vector<std::unique_ptr<plugin>> {
  std::vector<std::unique_ptr<plugin>> out;
  out.push_back(make_path_plugin());
  out.push_back(make_event_plugin(events));
  out.push_back(make_window_plugin());
  out.push_back(make_webview_plugin());
  out.push_back(make_app_plugin());
  out.push_back(make_resources_plugin());
  // The image, menu and tray services consist of refusals only; a command that gains support needs
  // a plugin with a real table in place of its entry here.
  out.push_back(unsupported_service("image", {"new", "from_bytes", "from_path", "rgba", "size"}));
  out.push_back(unsupported_service("menu", {"append",
                                             "create_default",
                                             "get",
                                             "insert",
                                             "is_checked",
                                             "is_enabled",
                                             "items",
                                             "new",
                                             "popup",
                                             "prepend",
                                             "remove",
                                             "remove_at",
                                             "set_accelerator",
                                             "set_as_app_menu",
                                             "set_as_help_menu_for_nsapp",
                                             "set_as_window_menu",
                                             "set_as_windows_menu_for_nsapp",
                                             "set_checked",
                                             "set_enabled",
                                             "set_icon",
                                             "set_text",
                                             "text"}));
  out.push_back(unsupported_service("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                             "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
                                             "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}));
  // This must be the store that senders put messages into, or fetch would not find them.
  out.push_back(std::make_unique<channel_fetch_plugin>(channels));
  return out;
}

}  // namespace dorvan::shell
