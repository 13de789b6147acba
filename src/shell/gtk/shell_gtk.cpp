// The application: its start, its event loop and the work other threads hand
// to it, events and channels into the pages, and the links it is given.

#include "shell/gtk/shell_gtk.h"

#include <glib-unix.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/entropy.h"
#include "platform/process_table.h"
#include "shell/gtk/test_hooks.h"
#include "shell/helper_processes.h"
#include "shell/page_script.h"

namespace dorvan::shell::gtk {

using json = nlohmann::json;

auto fresh_mark() -> std::string {
  std::array<std::byte, 16> raw{};
  platform::system_entropy().fill(raw);
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string mark;
  for (const auto b : raw) {
    mark += k_hex[static_cast<unsigned>(b) >> 4];
    mark += k_hex[static_cast<unsigned>(b) & 0xF];
  }
  return mark;
}

gtk_shell::gtk_shell(builder b, shell_inputs inputs)
    : m_builder(std::move(b)), m_inputs(std::move(inputs)), m_main_thread(std::this_thread::get_id()) {
  m_state = m_builder.state;
}

auto gtk_shell::resources(std::string_view label) -> std::shared_ptr<resource_table> {
  std::lock_guard lock(m_tables_mutex);
  auto& table = m_tables[std::string(label)];
  if (!table) table = std::make_shared<resource_table>();
  return table;
}

void gtk_shell::emit(std::string_view event, const json& payload, const event_target& to) {
  const auto labels = m_events.webviews_for(event, to.label);
  if (labels.empty()) return;
  const std::string script = page_script::event_call(event, payload);
  for (const auto& label : labels) evaluate(label, script);
}

void gtk_shell::post_to_channel(std::string_view label, std::uint32_t channel, const json& message) {
  std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
  std::uint64_t index = 0;
  {
    std::lock_guard lock(m_channel_mutex);
    index = m_channel_index[{std::string(label), channel}]++;
  }
  std::string script = text.size() > page_script::k_inline_channel_limit
                           ? page_script::channel_fetch_call(channel, index, m_channels.put(std::move(text)))
                           : page_script::channel_call(channel, index, text);
  evaluate(std::string(label), std::move(script));
}

auto gtk_shell::window(std::string_view label) -> window_handle* {
  const auto it = m_windows.find(std::string(label));
  return it == m_windows.end() ? nullptr : it->second.get();
}

auto gtk_shell::window_labels() const -> std::vector<std::string> {
  std::vector<std::string> out;
  for (const auto& [label, w] : m_windows) out.push_back(label);
  return out;
}

void gtk_shell::run_on_main(std::function<void()> work) {
  bool schedule = false;
  {
    std::lock_guard lock(m_queue_mutex);
    // Once the event loop has ended nothing runs on the main thread again;
    // the work is kept only to be released there, after the tasks stopped.
    schedule = m_queue.empty() && !m_loop_ended;
    m_queue.push_back(std::move(work));
  }
  if (!schedule) return;
  // On the main thread the work may run in place; from another thread it
  // waits for the loop, even when that thread finds the loop's context
  // free (as it is once the loop has ended).
  if (std::this_thread::get_id() == m_main_thread)
    g_main_context_invoke(nullptr, &gtk_shell::drain_queue, this);
  else
    g_idle_add_full(G_PRIORITY_DEFAULT, &gtk_shell::drain_queue, this, nullptr);
}

void gtk_shell::exit(int code) {
  run_on_main([this, code] {
    m_exit_code = code;
    g_application_quit(G_APPLICATION(m_app));
  });
}

auto gtk_shell::drain_queue(gpointer self) -> gboolean {
  auto* shell = static_cast<gtk_shell*>(self);
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(shell->m_queue_mutex);
    if (shell->m_loop_ended) return G_SOURCE_REMOVE;
    work.swap(shell->m_queue);
  }
  // One failing piece of work costs no other its turn.
  for (auto& w : work) guarded("main-thread work", w);
  return G_SOURCE_REMOVE;
}

auto gtk_shell::window_of(WebKitWebView* view) -> gtk_window* {
  for (const auto& [label, w] : m_windows) {
    if (w->view() == view) return w.get();
  }
  return nullptr;
}

void gtk_shell::evaluate(std::string label, std::string script) {
  run_on_main([this, label = std::move(label), script = std::move(script)] {
    const auto it = m_windows.find(label);
    if (it == m_windows.end()) return;  // gone: delivery failures are ignored
    webkit_web_view_evaluate_javascript(it->second->view(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

auto gtk_shell::start(GtkApplication* app) -> std::expected<void, std::string> {
  m_app = app;
  install_menu();

  m_context = owned<WebKitWebContext>(webkit_web_context_new());
  if (auto ok = load_page_bridge_module(m_context.get()); !ok) return ok;
  register_asset_scheme();

  // A persistent profile, so that the loader's web storage survives restarts.
  if (m_inputs.data_dir.empty()) {
    m_session = owned<WebKitNetworkSession>(webkit_network_session_new_ephemeral());
  } else {
    const auto data = (m_inputs.data_dir / "webview").string();
    const auto cache = (m_inputs.cache_dir / "webview").string();
    m_session = owned<WebKitNetworkSession>(webkit_network_session_new(data.c_str(), cache.c_str()));
  }
  prepare_network_session(m_session.get());

  m_bridge_script = page_script::bridge_with_key(k_bridge_js, m_inputs.invoke_key);

  // The shell's own services first, then the application's plugins in order.
  m_core_plugins = make_core_plugins(m_events, m_channels);
  std::vector<plugin*> all;
  for (auto& p : m_core_plugins) all.push_back(p.get());
  for (auto& p : m_builder.plugins) all.push_back(p.get());
  for (auto& p : m_builder.plugins) {
    const json* block = nullptr;
    json parsed;
    for (const auto& b : m_inputs.config.plugins) {
      if (b.name == p->name()) {
        parsed = json::parse(b.json);
        block = &parsed;
      }
    }
    if (auto ok = p->initialize(*this, block); !ok) return std::unexpected(ok.error());
    for (auto& s : p->init_scripts()) m_plugin_scripts.push_back(std::move(s));
  }
  m_router = m_inputs.make_router(std::move(all));

  for (const auto& w : m_inputs.config.windows) {
    if (auto ok = create_window(w); !ok) return ok;
  }
  if (m_builder.setup) {
    if (auto ok = m_builder.setup(*this); !ok) return ok;
  }
  return {};
}

void gtk_shell::on_activate(GtkApplication* app, gpointer self) {
  auto* shell = static_cast<gtk_shell*>(self);
  const auto fail = [shell, app](std::string error) {
    shell->m_start_error = std::move(error);
    g_application_quit(G_APPLICATION(app));
  };
  bool starting = false;
  guarded(
      "activate",
      [&] {
        if (shell->m_app != nullptr) {
          // A second activation (the desktop asking again) raises the window.
          shell->present_windows({});
          return;
        }
        starting = true;
        if (auto ok = shell->start(app); !ok) return fail(ok.error());
        shell->take_links_after_start();
      },
      [&] {
        if (starting && !shell->m_start_error) fail("the shell failed to start");
      });
}

void gtk_shell::present_windows(const std::string& activation_token) {
  for (const auto& [label, w] : m_windows) {
    GtkWindow* window = GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(w->view())));
    if (!activation_token.empty()) gtk_window_set_startup_id(window, activation_token.c_str());
    gtk_window_present(window);
  }
}

void gtk_shell::deliver_links(const std::vector<std::string>& urls) {
  for (auto& p : m_builder.plugins) p->on_opened_urls(*this, urls);
}

// Links reach the plugins as the strings the start was given: the start's
// own first, from the event loop after what the start queued before them,
// then each later start's hand-over as it arrives.
void gtk_shell::take_links_after_start() {
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* shell = static_cast<gtk_shell*>(data);
        guarded("the start's links", [shell] {
          if (!shell->m_inputs.links.empty()) shell->deliver_links(shell->m_inputs.links);
          if (shell->m_inputs.receive_hand_overs) {
            shell->m_inputs.receive_hand_overs([shell](std::vector<std::string> links, std::string token) {
              shell->present_windows(token);
              if (!links.empty()) shell->deliver_links(links);
            });
          }
        });
        return G_SOURCE_REMOVE;
      },
      this);
}

auto gtk_shell::run() -> std::expected<int, std::string> {
  // X11 takes the window class from the program name; the desktop entry
  // matches windows to it by the application id.
  g_set_prgname(std::string(m_inputs.config.identifier).c_str());
  if (!gtk_init_check()) return std::unexpected("cannot open a display");
  // The application object is not the single-instance layer: the start
  // decided that before the shell runs (app/handover.h), and later starts'
  // links come through receive_hand_overs, never through its file objects.
  owned<GtkApplication> app(
      gtk_application_new(std::string(m_inputs.config.identifier).c_str(), G_APPLICATION_NON_UNIQUE));
  g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate), this);
  // A termination request (logout, `kill`) quits like the Quit item: the
  // webview's processes close in order and the web storage reaches the disk.
  const auto quit_on_signal = +[](gpointer a) -> gboolean {
    g_application_quit(G_APPLICATION(a));
    return G_SOURCE_CONTINUE;
  };
  const guint term_source = g_unix_signal_add(SIGTERM, quit_on_signal, app.get());
  const guint int_source = g_unix_signal_add(SIGINT, quit_on_signal, app.get());
  const guint hup_source = g_unix_signal_add(SIGHUP, quit_on_signal, app.get());
  // The application object sees none of the command line.
  std::string arg0 = "dorvan-builder";
  std::vector<char*> argv{arg0.data(), nullptr};
  const int status = g_application_run(G_APPLICATION(app.get()), 1, argv.data());
  g_source_remove(term_source);
  g_source_remove(int_source);
  g_source_remove(hup_source);
  // The loop has ended: main-thread work queued by tasks will never run, and
  // the tasks stop before the windows, tables and plugins they use are
  // destroyed (a task waiting on the network, on an install or on the main
  // thread ends at once). What they queued is released here, on the main
  // thread, where the replies it holds belong.
  {
    std::lock_guard lock(m_queue_mutex);
    m_loop_ended = true;
  }
  if (m_inputs.hold_hand_overs) m_inputs.hold_hand_overs();
  m_tasks.stop();
  std::deque<std::function<void()>> never_run;
  {
    std::lock_guard lock(m_queue_mutex);
    never_run.swap(m_queue);
  }
  never_run.clear();
  m_recovery.clear();
  // The toolkit keeps its windows, and so their webviews and the webview's
  // processes, until they are destroyed: a quit alone leaves them running
  // until this process ends. (A destroyed window leaves m_windows itself.)
  std::vector<GtkWindow*> toplevels;
  for (const auto& [label, w] : m_windows) toplevels.push_back(GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(w->view()))));
  for (GtkWindow* toplevel : toplevels) gtk_window_destroy(toplevel);
  m_windows.clear();
  m_router.reset();
  owned<GDBusConnection> bus;
  if (g_application_get_is_registered(G_APPLICATION(app.get())))
    bus = retain(g_application_get_dbus_connection(G_APPLICATION(app.get())));
  app.reset();
  // Give up the instance's bus name now, so that a process started for a
  // restart becomes the running instance instead of handing over to us.
  if (bus) g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  bus.reset();
  m_session.reset();
  m_context.reset();
  end_webview_processes();
  if (m_start_error) return std::unexpected(*m_start_error);
  return status != 0 ? status : m_exit_code;
}

// The webview's processes end once their connections to us close; until
// they have, nothing that would outlive us (our successor after a restart, the
// caller waiting for our standard streams to close) may go on. The loop's
// context keeps running meanwhile: the webview ends its processes from it.
void gtk_shell::end_webview_processes() {
  using namespace std::chrono_literals;
  static constexpr auto k_pause = 20ms;
  constexpr int k_pauses = 500;  // 10 s to end on their own, as long again once killed
  const auto table = platform::make_system_process_table();
  const auto ended = end_helper_processes(
      *table, k_webview_helper_programs,
      [] {
        for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        std::this_thread::sleep_for(k_pause);
      },
      k_pauses);
  if (ended.killed > 0) {
    std::fprintf(stderr, "dorvan: %zu of the webview's %zu processes did not end in time and were killed\n",
                 ended.killed, ended.seen);
  }
}

}  // namespace dorvan::shell::gtk

namespace dorvan::shell {

auto run_shell(builder b, shell_inputs inputs) -> std::expected<int, std::string> {
  gtk::gtk_shell shell(std::move(b), std::move(inputs));
  return shell.run();
}

}  // namespace dorvan::shell
