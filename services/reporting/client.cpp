/*
 * Turns captured errors into envelopes and hands them to the transport, which sends them on its
 * own thread. A capture copies the shared scope under the mutex, lets a writer merge event and
 * scope, then queues the result with its attachments. A client without a transport is the disabled
 * one, and the capture paths test for that first. init picks between the two kinds and registers
 * an enabled client for std::terminate, whose handler captures one last event and closes the
 * client.
 */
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

// Gives 32 lowercase hex digits without dashes. The two masks overwrite the version and variant
// bits: a byte 6 of 0xab becomes 0x4b, and a byte 8 of 0xff becomes 0xbf.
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

// Null and the empty string count as missing too, so a caller that sends an empty field still gets
// the default.
auto missing(const nlohmann::json& value, const char* key) -> bool {
  const auto it = value.find(key);
  return it == value.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

}  // namespace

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
  // Copied, not moved, because enqueue_event writes the DSN into the header of each event's
  // envelope.
  t.target = m_dsn;
  t.network = network_settings::from_environment(env);
  t.http = options.http;
  t.user_agent = std::string(k_client_name) + "/" + std::string(k_client_version);
  t.outbox_folder = options.outbox_folder;
  // A non-null transport is what makes the client enabled.
  m_transport = std::make_unique<transport>(std::move(t));
}

client::~client() {
  close();
}

// Returns a copy, so the event is adjusted and written without holding the mutex and without
// changing the shared scope.
auto client::event_scope() const -> std::optional<scope> {
  if (!m_transport) return std::nullopt;
  if (m_sample_rate < 1.0) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // The draw lies in [0, 1), so a rate of 0.25 keeps draws below 0.25, about one event in four,
    // and a rate of 0 keeps none. A rate of 1 skips the draw. The generator is per thread and
    // needs no lock.
    if (std::uniform_real_distribution<double>(0.0, 1.0)(rng) >= m_sample_rate) return std::nullopt;
  }
  std::lock_guard lock(m_mutex);
  if (m_closed) return std::nullopt;
  return m_scope;
}

auto client::fill() const -> event_fill {
  // The id and time sources are passed as functions, so nothing is generated here; the writer
  // calls them when it needs a value.
  return {.release = m_release,
          .environment = m_environment,
          .max_breadcrumbs = m_max_breadcrumbs,
          .max_bytes = k_max_event_bytes,
          .new_event_id = new_event_id,
          .now = timestamp_now};
}

// Takes the scope by mutable reference because the attachment data is moved out of it. It must
// therefore be the event's own copy, as event_scope returns it, and is not to be used for another
// event.
auto client::enqueue_event(std::expected<written_event, unwritten> written, scope& s,
                           std::vector<attachment> attachments, transport::delivered done) -> std::string {
  if (!written) {
    // Only an event that was too large is counted as discarded; other write failures just return
    // an empty id.
    if (written.error() == unwritten::too_large) m_transport->discards().add("send_error", "error");
    return {};
  }
  envelope e;
  // Kept in a local because it is needed twice: in the envelope header and as the return value
  // after the envelope has been moved away.
  std::string id = std::move(written->event_id);
  e.header = {{"event_id", id}, {"dsn", m_dsn.text()}, {"sdk", sdk_info()}};
  e.items.push_back({{{"type", "event"}, {"content_type", "application/json"}}, std::move(written->json)});
  // Scope attachments go first, then those of this call. The optional headers are left out when
  // empty instead of being sent as empty strings.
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

auto client::capture_event(nlohmann::json event, std::vector<attachment> attachments,
                           std::function<void(scope&)> adjust, transport::delivered done) -> std::string {
  if (!event.is_object()) return {};
  auto s = event_scope();
  if (!s) return {};
  // Runs before the event is written, since write_event reads the scope. Attachments added here
  // are sent as well.
  if (adjust) adjust(*s);
  return enqueue_event(write_event(event, *s, fill()), *s, std::move(attachments), std::move(done));
}

auto client::capture_written_event(const event_writer& write, std::vector<attachment> attachments) -> std::string {
  auto s = event_scope();
  if (!s) return {};
  return enqueue_event(write(*s, fill()), *s, std::move(attachments), {});
}

void client::capture_fatal(std::string_view message) {
  if (!m_transport) return;
  capture_event({{"level", "fatal"}, {"message", {{"formatted", std::string(message)}}}});
}

auto client::send_envelope(std::string text) -> bool {
  if (!m_transport) return false;
  {
    // The lock covers just the flag and is released before the transport is called, so queueing
    // never happens under the scope mutex.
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
  // Stamped before the lock is taken, so the time is that of the call and not of the end of a
  // wait.
  if (missing(breadcrumb, "timestamp")) breadcrumb["timestamp"] = timestamp_now();
  std::lock_guard lock(m_mutex);
  auto& list = m_scope.breadcrumbs;
  list.push_back(std::move(breadcrumb));
  // One entry was added, so removing one restores the limit. With a limit of 0 the new breadcrumb
  // itself is removed.
  if (list.size() > m_max_breadcrumbs) list.erase(list.begin());
}

void client::configure_scope(const std::function<void(scope&)>& change) {
  std::lock_guard lock(m_mutex);
  // Runs with the mutex held. The callback must not call this client's scope, capture or close
  // methods, which take the same non-recursive mutex and would deadlock. It may add several
  // breadcrumbs, hence the loop below.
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
  // A disabled client has nothing pending, so it reports success at once.
  return m_transport ? m_transport->flush(timeout) : true;
}

// The first caller sets the flag and does the waiting; a later call returns at once, even if the
// first is still flushing. The mutex is released before the transport closes, so work on the
// transport thread that needs it can still finish.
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
  // Returns before the HTTP check, so an application without a DSN needs no HTTP client.
  if (!target) return guard(std::make_shared<client>(std::move(release)));
  if (!options.http) return std::unexpected(std::string("no HTTP client to send reports with"));
  const char* environment = env("SENTRY_ENVIRONMENT");
  auto c = std::make_shared<client>(std::move(release), std::move(*target),
                                    environment != nullptr ? environment : "production", options);
  install_fatal_handler(c);
  return guard(std::move(c));
}

// The explicit array keeps "values" a list even though it holds one exception. It is marked as
// unhandled.
auto exception_event(std::string_view type, std::string_view value, std::string_view mechanism) -> nlohmann::json {
  nlohmann::json ex = {{"type", std::string(type)},
                       {"value", std::string(value)},
                       {"mechanism", {{"type", std::string(mechanism)}, {"handled", false}}}};
  return {{"level", "fatal"}, {"exception", {{"values", nlohmann::json::array({ex})}}}};
}

namespace {

std::mutex g_fatal_mutex;
// Weak, so the handler does not keep the client alive. Once the last owner is gone, a terminate
// reports nothing and goes straight to the previous handler.
std::weak_ptr<client> g_fatal_client;
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  // Only the first entry reports. A second thread that terminates, or a terminate raised while
  // reporting, skips to the previous handler instead of starting over.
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
      // Null when std::terminate was called without an active exception; the default texts above
      // then stand.
      if (auto current = std::current_exception()) {
        mechanism = "uncaught_exception";
        if (const auto* info = abi::__cxa_current_exception_type()) {
          int status = 0;
          char* name = abi::__cxa_demangle(info->name(), nullptr, nullptr, &status);
          // Falls back to the mangled name when demangling fails. The demangled text is allocated
          // with malloc and is copied into the string before it is freed; freeing null does
          // nothing.
          type = status == 0 && name != nullptr ? name : info->name();
          std::free(name);
        }
        try {
          // Rethrowing is how the handler reaches what(), as an exception_ptr gives no direct
          // access to the object. Types not derived from std::exception get a fixed text.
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
  // A terminate handler must not return, so this ends the process when there is no previous
  // handler or it came back.
  std::abort();
}

}  // namespace

void install_fatal_handler(std::shared_ptr<client> c) {
  std::lock_guard lock(g_fatal_mutex);
  g_fatal_client = c;
  const auto previous = std::set_terminate(on_terminate);
  // On a second install the previous handler is on_terminate itself. Storing it would make the
  // handler call itself without end, so the one saved first is kept while the client is replaced.
  if (previous != on_terminate) g_previous_terminate = previous;
}

}  // namespace dorvan::services::reporting
