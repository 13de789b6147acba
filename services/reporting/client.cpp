#include "services/reporting/client.h"

#include <cxxabi.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <random>

#include "platform/entropy.h"

namespace dorvan::services::reporting {
namespace {

auto new_event_id() -> std::string {
  std::array<std::byte, 16> bytes{};
  platform::system_entropy().fill(bytes);
  bytes[6] = (bytes[6] & std::byte{0x0f}) | std::byte{0x40};  // version 4
  bytes[8] = (bytes[8] & std::byte{0x3f}) | std::byte{0x80};  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += hex[static_cast<unsigned>(b) >> 4];
    out += hex[static_cast<unsigned>(b) & 0xf];
  }
  return out;
}

auto is_event_id(const nlohmann::json& v) -> bool {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

auto missing(const nlohmann::json& event, const char* key) -> bool {
  const auto it = event.find(key);
  return it == event.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

auto sdk_info() -> nlohmann::json {
  return {{"name", k_client_name}, {"version", k_client_version}};
}

// Breadcrumbs arrive as a list or as {"values": [...]}.
// The event's own breadcrumbs, moved out of it.
auto take_breadcrumbs(nlohmann::json& event) -> std::vector<nlohmann::json> {
  std::vector<nlohmann::json> out;
  const auto it = event.find("breadcrumbs");
  if (it == event.end()) return out;
  nlohmann::json* list = &*it;
  if (it->is_object()) {
    const auto values = it->find("values");
    if (values == it->end()) return out;
    list = &*values;
  }
  if (!list->is_array()) return out;
  for (auto& b : *list)
    if (b.is_object()) out.push_back(std::move(b));
  return out;
}

void merge_missing(nlohmann::json& event, const char* key, const nlohmann::json& from) {
  if (from.empty()) return;
  auto& target = event[key];
  if (!target.is_object()) target = nlohmann::json::object();
  for (const auto& [k, v] : from.items())
    if (!target.contains(k)) target[k] = v;
}

auto dump_event(const nlohmann::json& event) -> std::string {
  return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The event as JSON text of at most k_max_event_bytes: breadcrumbs go, oldest
// first, until it fits. Nothing when it does not fit without any.
auto fitted_event(nlohmann::json& event) -> std::optional<std::string> {
  auto text = dump_event(event);
  while (text.size() > k_max_event_bytes) {
    const auto crumbs = event.find("breadcrumbs");
    if (crumbs == event.end()) return std::nullopt;
    auto values = crumbs->find("values");
    if (values == crumbs->end() || !values->is_array() || values->empty()) {
      event.erase("breadcrumbs");
    } else {
      // Each breadcrumb takes its own text and a comma; the oldest go until
      // the rest would fit.
      auto& list = values->get_ref<nlohmann::json::array_t&>();
      std::size_t over = text.size() - k_max_event_bytes;
      std::size_t cut = 0;
      while (cut < list.size() && over > 0) {
        const auto n = dump_event(list[cut]).size() + 1;
        over = n >= over ? 0 : over - n;
        ++cut;
      }
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(cut));
      if (list.empty()) event.erase("breadcrumbs");
    }
    text = dump_event(event);
  }
  return text;
}

}  // namespace

// -- scope ----------------------------------------------------------------

void scope::apply_to(nlohmann::json& event, std::size_t max_breadcrumbs) const& {
  merge(event, max_breadcrumbs, breadcrumbs);
}

void scope::apply_to(nlohmann::json& event, std::size_t max_breadcrumbs) && {
  merge(event, max_breadcrumbs, std::move(breadcrumbs));
}

void scope::merge(nlohmann::json& event, std::size_t max_breadcrumbs, std::vector<nlohmann::json> list) const {
  merge_missing(event, "tags", tags);
  merge_missing(event, "extra", extra);
  merge_missing(event, "contexts", contexts);
  for (auto& b : take_breadcrumbs(event)) list.push_back(std::move(b));
  if (list.size() > max_breadcrumbs)
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(max_breadcrumbs));
  if (!list.empty())
    event["breadcrumbs"] = {{"values", std::move(list)}};
  else
    event.erase("breadcrumbs");
}

// -- client ---------------------------------------------------------------

client::client(std::string release) : m_release(std::move(release)) {}

client::client(std::string release, dsn target, std::string environment, const client_options& options)
    : m_release(std::move(release)),
      m_environment(std::move(environment)),
      m_dsn(std::move(target)),
      m_sample_rate(options.sample_rate),
      m_max_breadcrumbs(options.max_breadcrumbs),
      m_shutdown_timeout(options.shutdown_timeout) {
  const env_lookup env = options.env ? options.env : env_lookup(process_env);
  transport_options t;
  t.target = m_dsn;
  t.network = network_settings::from_environment(env);
  t.http = options.http;
  t.user_agent = std::string(k_client_name) + "/" + std::string(k_client_version);
  t.outbox_folder = options.outbox_folder;
  m_transport = std::make_unique<transport>(std::move(t));
}

client::~client() {
  close();
}

auto client::capture_event(nlohmann::json event, std::vector<attachment> attachments,
                           std::function<void(scope&)> adjust, transport::delivered done) -> std::string {
  if (!m_transport || !event.is_object()) return {};
  if (m_sample_rate < 1.0) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    if (std::uniform_real_distribution<double>(0.0, 1.0)(rng) >= m_sample_rate) return {};
  }
  scope s;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return {};
    s = m_scope;
  }
  if (adjust) adjust(s);
  if (!is_event_id(event["event_id"])) event["event_id"] = new_event_id();
  if (missing(event, "timestamp")) event["timestamp"] = timestamp_now();
  if (missing(event, "platform")) event["platform"] = "native";
  if (missing(event, "level")) event["level"] = "error";
  if (missing(event, "release")) event["release"] = m_release;
  if (missing(event, "environment")) event["environment"] = m_environment;
  if (!event.contains("sdk")) event["sdk"] = sdk_info();
  std::move(s).apply_to(event, m_max_breadcrumbs);

  auto payload = fitted_event(event);
  if (!payload) {
    m_transport->discards().add("send_error", "error");
    return {};
  }

  envelope e;
  const std::string id = event["event_id"].get<std::string>();
  e.header = {{"event_id", id}, {"dsn", m_dsn.text()}, {"sdk", sdk_info()}};
  e.items.push_back({{{"type", "event"}, {"content_type", "application/json"}}, std::move(*payload)});
  for (auto* list : {&s.attachments, &attachments}) {
    for (auto& a : *list) {
      nlohmann::json h = {{"type", "attachment"}, {"filename", a.filename}};
      if (!a.content_type.empty()) h["content_type"] = a.content_type;
      if (!a.attachment_type.empty()) h["attachment_type"] = a.attachment_type;
      e.items.push_back({std::move(h), std::move(a.data)});
    }
  }
  return m_transport->enqueue(std::move(e), std::move(done)) ? id : std::string();
}

void client::capture_fatal(std::string_view message) {
  if (!m_transport) return;
  capture_event({{"level", "fatal"}, {"message", {{"formatted", std::string(message)}}}});
}

auto client::send_envelope(std::string text) -> bool {
  if (!m_transport) return false;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
  }
  return m_transport->enqueue_raw(std::move(text));
}

auto client::defer(std::function<void()> work, std::size_t bytes) -> bool {
  if (!m_transport) return false;
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
  }
  return m_transport->enqueue_work(std::move(work), bytes);
}

void client::count_discarded(std::string_view reason, std::string_view category, std::uint64_t quantity) {
  if (m_transport) m_transport->discards().add(reason, category, quantity);
}

void client::add_breadcrumb(nlohmann::json breadcrumb) {
  if (!m_transport || !breadcrumb.is_object()) return;
  if (missing(breadcrumb, "timestamp")) breadcrumb["timestamp"] = timestamp_now();
  std::lock_guard lock(m_mutex);
  auto& list = m_scope.breadcrumbs;
  list.push_back(std::move(breadcrumb));
  if (list.size() > m_max_breadcrumbs) list.erase(list.begin());
}

void client::configure_scope(const std::function<void(scope&)>& change) {
  std::lock_guard lock(m_mutex);
  change(m_scope);
  while (m_scope.breadcrumbs.size() > m_max_breadcrumbs) m_scope.breadcrumbs.erase(m_scope.breadcrumbs.begin());
}

void client::set_tag(std::string key, std::string value) {
  std::lock_guard lock(m_mutex);
  m_scope.set_tag(std::move(key), std::move(value));
}

void client::set_extra(std::string key, nlohmann::json value) {
  std::lock_guard lock(m_mutex);
  m_scope.set_extra(std::move(key), std::move(value));
}

auto client::scope_copy() const -> scope {
  std::lock_guard lock(m_mutex);
  return m_scope;
}

auto client::flush(std::chrono::milliseconds timeout) -> bool {
  return m_transport ? m_transport->flush(timeout) : true;
}

void client::close() {
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    m_closed = true;
  }
  if (m_transport) m_transport->close(m_shutdown_timeout);
}

// -- start-up and fatal errors --------------------------------------------

auto init(client_options options) -> std::expected<guard, std::string> {
  const env_lookup env = options.env ? options.env : env_lookup(process_env);
  std::string release(options.release);
  std::optional<dsn> target;
  if (!options.dsn.empty()) {
    auto parsed = parse_dsn(options.dsn);
    if (!parsed) return std::unexpected("invalid value for DSN: " + parsed.error());
    target = std::move(*parsed);
  } else if (const char* from_env = env("SENTRY_DSN"); from_env != nullptr && *from_env != '\0') {
    if (auto parsed = parse_dsn(from_env)) target = std::move(*parsed);
  }
  if (!target) return guard(std::make_shared<client>(std::move(release)));
  if (!options.http) return std::unexpected(std::string("no HTTP client to send reports with"));
  const char* environment = env("SENTRY_ENVIRONMENT");
  auto c = std::make_shared<client>(std::move(release), std::move(*target),
                                    environment != nullptr ? environment : "production", options);
  install_fatal_handler(c);
  return guard(std::move(c));
}

auto exception_event(std::string_view type, std::string_view value, std::string_view mechanism) -> nlohmann::json {
  nlohmann::json ex = {{"type", std::string(type)},
                       {"value", std::string(value)},
                       {"mechanism", {{"type", std::string(mechanism)}, {"handled", false}}}};
  return {{"level", "fatal"}, {"exception", {{"values", nlohmann::json::array({ex})}}}};
}

namespace {

std::mutex g_fatal_mutex;
std::weak_ptr<client> g_fatal_client;
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  if (!entered.exchange(true)) {
    std::shared_ptr<client> c;
    {
      std::lock_guard lock(g_fatal_mutex);
      c = g_fatal_client.lock();
    }
    if (c) {
      std::string type = "std::terminate";
      std::string value = "std::terminate was called";
      std::string mechanism = "terminate";
      if (auto current = std::current_exception()) {
        mechanism = "uncaught_exception";
        if (const auto* info = abi::__cxa_current_exception_type()) {
          int status = 0;
          char* name = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
          type = status == 0 && name != nullptr ? name : info->name();
          std::free(name);
        }
        try {
          std::rethrow_exception(current);
        } catch (const std::exception& e) {
          value = e.what();
        } catch (...) {
          value = "uncaught exception";
        }
      }
      c->capture_event(exception_event(type, value, mechanism));
      c->close();  // sends, for at most the shutdown time
    }
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

void install_fatal_handler(std::shared_ptr<client> c) {
  std::lock_guard lock(g_fatal_mutex);
  g_fatal_client = c;
  const auto previous = std::set_terminate(on_terminate);
  if (previous != on_terminate) g_previous_terminate = previous;
}

}  // namespace dorvan::services::reporting
