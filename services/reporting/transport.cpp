#include "services/reporting/transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/signal_stack.h"
#include "platform/thread_priority.h"
#include "url/url.h"

namespace dorvan::services::reporting {
namespace {

auto is_token_char(char c) -> bool {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

auto iequals_ascii(std::string_view a, std::string_view b) -> bool {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

auto all_token_chars(std::string_view s) -> bool {
  return std::all_of(s.begin(), s.end(), is_token_char);
}

auto trim(std::string_view s) -> std::string_view {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whole seconds from a decimal number such as "60" or "2.5" (rounded up).
auto parse_seconds(std::string_view s) -> std::optional<std::chrono::seconds> {
  s = trim(s);
  const auto dot = s.find('.');
  const auto whole = s.substr(0, dot);
  if (whole.empty() || !std::all_of(whole.begin(), whole.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  long long value = 0;
  if (std::from_chars(whole.data(), whole.data() + whole.size(), value).ec != std::errc()) return std::nullopt;
  if (dot != std::string_view::npos) {
    const auto frac = s.substr(dot + 1);
    if (!std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    if (frac.find_first_not_of('0') != std::string_view::npos) ++value;
  }
  return std::chrono::seconds(std::min<long long>(value, 365LL * 24 * 3600));
}

auto read_file(const std::filesystem::path& path) -> std::optional<std::string> {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// -- DSN ------------------------------------------------------------------

auto dsn::envelope_url() const -> std::string {
  return scheme + "://" + host + path + "/api/" + project_id + "/envelope/";
}

auto dsn::auth_header(std::string_view client_name) const -> std::string {
  std::string h = "Sentry sentry_version=7, sentry_client=" + std::string(client_name) + ", sentry_key=" + public_key;
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  return h;
}

auto dsn::text() const -> std::string {
  return scheme + "://" + public_key + "@" + host + path + "/" + project_id;
}

auto parse_dsn(std::string_view text) -> std::expected<dsn, std::string> {
  auto fail = [](std::string reason) { return std::unexpected(std::move(reason)); };
  dsn out;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("relative URL without a base");
  // The scheme in any letter case, kept in lower case.
  out.scheme = std::string(text.substr(0, sep));
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.scheme != "http" && out.scheme != "https") return fail("unsupported scheme");
  auto rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return fail("query and fragment are not allowed");
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  auto path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return fail("missing public key");
  const auto userinfo = authority.substr(0, at);
  const auto host = authority.substr(at + 1);
  const auto colon = userinfo.find(':');
  out.public_key = std::string(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) out.secret_key = std::string(userinfo.substr(colon + 1));
  if (out.public_key.empty()) return fail("missing public key");
  if (!all_token_chars(out.public_key) || !all_token_chars(out.secret_key)) return fail("invalid key");
  if (host.empty()) return fail("empty host");
  const bool host_ok = std::all_of(host.begin(), host.end(),
                                   [](char c) { return is_token_char(c) || c == ':' || c == '[' || c == ']'; });
  if (!host_ok) return fail("invalid host");
  out.host = std::string(host);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return fail("missing project id");
  out.project_id = std::string(path.substr(last + 1));
  out.path = std::string(path.substr(0, last));
  if (out.project_id.empty() || !all_token_chars(out.project_id)) return fail("invalid project id");
  const bool path_ok =
      std::all_of(out.path.begin(), out.path.end(), [](char c) { return is_token_char(c) || c == '/'; });
  if (!path_ok || out.path.find("//") != std::string::npos || out.path.ends_with('/')) return fail("invalid path");
  return out;
}

auto process_env(const char* name) -> const char* {
  return std::getenv(name);
}

// -- network settings -----------------------------------------------------

auto network_settings::from_environment(const env_lookup& env) -> network_settings {
  network_settings out;
  auto first = [&env](const char* a, const char* b) -> const char* {
    if (const char* v = env(a)) return v;
    return env(b);
  };
  const char* http = first("HTTP_PROXY", "http_proxy");
  const char* https = first("HTTPS_PROXY", "https_proxy");
  if (http != nullptr) out.http_proxy = http;
  out.https_proxy = https != nullptr ? https : out.http_proxy;
  if (const char* verify = env("SSL_VERIFY")) out.accept_invalid_certs = std::string_view(verify) == "false";
  return out;
}

auto network_settings::proxy_for(std::string_view scheme) const -> platform::http_proxy {
  const std::string& p = scheme == "https" ? https_proxy : http_proxy;
  if (p.empty()) return {platform::http_proxy::mode::none, {}};
  return {platform::http_proxy::mode::url, p};
}

// -- rate limits ----------------------------------------------------------

void rate_limits::update(const platform::http_head& head, clock::time_point now) {
  auto limit = [&](const std::string& category, std::chrono::seconds after) {
    auto& until = m_until[category];
    until = std::max(until, now + after);
  };
  if (const auto header = platform::find_header(head.headers, "X-Sentry-Rate-Limits")) {
    std::string_view rest = *header;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto entry = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const auto colon = entry.find(':');
      const auto after = parse_seconds(entry.substr(0, colon));
      if (!after) continue;
      auto categories = colon == std::string_view::npos ? std::string_view() : entry.substr(colon + 1);
      categories = categories.substr(0, categories.find(':'));
      if (trim(categories).empty()) {
        limit("", *after);
        continue;
      }
      while (!categories.empty()) {
        const auto semi = categories.find(';');
        const auto category = trim(categories.substr(0, semi));
        categories = semi == std::string_view::npos ? std::string_view() : categories.substr(semi + 1);
        if (!category.empty()) limit(std::string(category), *after);
      }
    }
    return;
  }
  if (head.status == 429) {
    const auto retry = platform::find_header(head.headers, "Retry-After");
    const auto after = retry ? parse_seconds(*retry) : std::nullopt;
    limit("", after.value_or(std::chrono::seconds(60)));
  }
}

auto rate_limits::limited(std::string_view category, clock::time_point now) const -> bool {
  for (const auto& key : {std::string_view(), category}) {
    const auto it = m_until.find(key);
    if (it != m_until.end() && it->second > now) return true;
  }
  return false;
}

// -- outbox ---------------------------------------------------------------

namespace {

auto now_ms() -> long long {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "<16-digit milliseconds>-<pid>-<sequence>[.a<tries>].envelope"
auto entry_name(long long ms, unsigned attempts = 0) -> std::string {
  static std::atomic<unsigned> sequence{0};
  char name[96];
  std::snprintf(name, sizeof name, "%016lld-%05d-%04u.envelope", ms, static_cast<int>(::getpid() % 100000),
                sequence.fetch_add(1) % 10000);
  return outbox::with_attempts(name, attempts).string();
}

constexpr std::string_view k_entry_suffix = ".envelope";

// The name without its suffix and without its count of tries.
auto entry_base(std::string_view name) -> std::string_view {
  name.remove_suffix(k_entry_suffix.size());
  const auto dot = name.rfind(".a");
  if (dot != std::string_view::npos && dot + 2 < name.size() &&
      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot + 2), name.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    name = name.substr(0, dot);
  return name;
}

auto entry_stamp(const std::string& name) -> std::optional<long long> {
  long long stamp = 0;
  if (name.size() <= 17 || name[16] != '-' || !name.ends_with(".envelope")) return std::nullopt;
  if (std::from_chars(name.data(), name.data() + 16, stamp).ec != std::errc()) return std::nullopt;
  return stamp;
}

auto process_alive(pid_t pid) -> bool {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

auto outbox::attempts(const std::filesystem::path& entry) -> unsigned {
  const auto name = entry.filename().string();
  if (!name.ends_with(k_entry_suffix)) return 0;
  const auto base = entry_base(name);
  const std::string_view rest = std::string_view(name).substr(base.size());
  if (!rest.starts_with(".a")) return 0;
  unsigned n = 0;
  const auto digits = rest.substr(2, rest.size() - 2 - k_entry_suffix.size());
  if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc()) return 0;
  return n;
}

auto outbox::with_attempts(const std::filesystem::path& entry, unsigned attempts) -> std::filesystem::path {
  const auto name = entry.filename().string();
  if (!name.ends_with(k_entry_suffix)) return entry;
  std::string renamed(entry_base(name));
  if (attempts > 0) renamed += ".a" + std::to_string(attempts);
  renamed += k_entry_suffix;
  auto out = entry;
  out.replace_filename(renamed);
  return out;
}

auto outbox::store(std::string_view envelope_text, unsigned attempts) -> bool {
  // One that alone would fill the outbox is not kept.
  if (envelope_text.size() > k_max_bytes) return false;
  std::lock_guard lock(m_mutex);
  std::error_code ec;
  std::filesystem::create_directories(m_folder, ec);
  if (ec) return false;
  std::filesystem::permissions(m_folder, std::filesystem::perms::owner_all, ec);
  const auto name = entry_name(now_ms(), attempts);
  const auto final_path = m_folder / name;
  const auto temp_path = m_folder / ("." + name + ".tmp");
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (done < envelope_text.size()) {
    const auto n = ::write(fd, envelope_text.data() + done, envelope_text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp_path.c_str(), final_path.c_str()) == 0;
  if (!ok) ::unlink(temp_path.c_str());
  prune();
  // The new entry may itself have gone to make room; then it was not kept.
  return ok && std::filesystem::exists(final_path, ec);
}

// Puts back what a process that ended left half done.
void outbox::recover() {
  std::error_code ec;
  const auto stale_before = std::filesystem::file_time_type::clock::now() - k_stale_temporary;
  for (std::filesystem::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    std::error_code ignored;
    if (name.starts_with(".sending-")) {
      // ".sending-<pid>-<entry name>"
      const auto rest = std::string_view(name).substr(9);
      const auto dash = rest.find('-');
      int pid = 0;
      if (dash == std::string_view::npos || std::from_chars(rest.data(), rest.data() + dash, pid).ec != std::errc() ||
          process_alive(pid)) {
        continue;
      }
      const auto entry = std::string(rest.substr(dash + 1));
      if (entry_stamp(entry)) ::rename(it->path().c_str(), (m_folder / entry).c_str());
    } else if (name.starts_with(".") && name.ends_with(".tmp")) {
      if (it->last_write_time(ignored) < stale_before) std::filesystem::remove(it->path(), ignored);
    }
  }
}

void outbox::prune() {
  std::error_code ec;
  struct kept_entry {
    std::filesystem::path path;
    std::uintmax_t size = 0;
  };
  std::vector<kept_entry> kept;
  const auto now = now_ms();
  const auto max_age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(k_max_age).count();
  for (std::filesystem::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Names starting with a dot are being written or sent.
    if (name[0] == '.' || !name.ends_with(".envelope")) continue;
    std::error_code ignored;
    const auto stamp = entry_stamp(name);
    if (!stamp || now - *stamp > max_age_ms) {
      std::filesystem::remove(it->path(), ignored);
      continue;
    }
    auto path = it->path();
    if (*stamp > now) {
      // Written before the clock went back: it ages from now on.
      auto restamped = m_folder / entry_name(now, attempts(path));
      if (::rename(path.c_str(), restamped.c_str()) == 0) path = std::move(restamped);
    }
    const auto size = std::filesystem::file_size(path, ignored);
    kept.push_back({path, ignored ? 0 : size});
  }
  std::sort(kept.begin(), kept.end(), [](const kept_entry& a, const kept_entry& b) { return a.path < b.path; });
  std::uintmax_t total = 0;
  for (const auto& e : kept) total += e.size;
  std::size_t first = 0;
  while (first < kept.size() && (kept.size() - first > k_max_entries || total > k_max_bytes)) {
    std::filesystem::remove(kept[first].path, ec);
    total -= kept[first].size;
    ++first;
  }
}

auto outbox::entries() -> std::vector<std::filesystem::path> {
  std::lock_guard lock(m_mutex);
  recover();
  prune();
  std::error_code ec;
  std::vector<std::filesystem::path> out;
  for (std::filesystem::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().ends_with(".envelope") && it->path().filename().string()[0] != '.')
      out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

void outbox::remove(const std::filesystem::path& entry) {
  std::error_code ec;
  std::filesystem::remove(entry, ec);
}

// -- client reports -------------------------------------------------------

void discard_counter::add(std::string_view reason, std::string_view category, std::uint64_t quantity) {
  if (quantity == 0) return;
  std::lock_guard lock(m_mutex);
  m_counts[{std::string(reason), std::string(category)}] += quantity;
}

auto discard_counter::take() -> counts {
  counts out;
  std::lock_guard lock(m_mutex);
  out.swap(m_counts);
  return out;
}

void discard_counter::restore(const counts& taken) {
  std::lock_guard lock(m_mutex);
  for (const auto& [key, quantity] : taken) m_counts[key] += quantity;
}

auto discard_counter::report(const counts& counts) -> std::optional<std::string> {
  if (counts.empty()) return std::nullopt;
  nlohmann::json discarded = nlohmann::json::array();
  for (const auto& [key, quantity] : counts)
    discarded.push_back({{"reason", key.first}, {"category", key.second}, {"quantity", quantity}});
  const auto seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return nlohmann::json{{"timestamp", seconds}, {"discarded_events", std::move(discarded)}}.dump();
}

// -- transport ------------------------------------------------------------

namespace {

struct job {
  // For raw text, the headers only: the payloads stay in `raw`, held once.
  envelope parsed;
  std::optional<std::string> raw;  // its items are sent as they are when nothing is held back
  std::function<void()> work;      // instead of an envelope: run on the thread
  transport::delivered done;       // told what became of the envelope
  std::size_t bytes = 0;           // counted against the queue's byte bound
  discard_counter::counts told;    // the counts its client report carries
};

// What the service's answer (or its silence) means for one envelope.
enum class outcome {
  sent,      // a 2xx: the service took it
  dropped,   // refused for good (413, another 4xx) or rate-limited (429): not kept
  deferred,  // no answer, a 5xx, or an answer that is no delivery: worth trying again later
};

struct answer {
  outcome result = outcome::deferred;
  bool answered = false;  // the service answered at all
  int status = 0;
};

constexpr int k_max_redirects = 5;

// The envelope text with one more item at its end; the items before it keep
// their bytes.
auto with_item(std::string text, std::string_view type, const std::string& payload) -> std::string {
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += nlohmann::json{{"type", std::string(type)}, {"length", payload.size()}}.dump();
  text += '\n';
  text += payload;
  text += '\n';
  return text;
}

// What an envelope holds in memory, near enough: its payloads and a little
// for each header.
auto held_bytes(const envelope& e) -> std::size_t {
  std::size_t n = 256;
  for (const auto& item : e.items) n += item.payload.size() + 128;
  return n;
}

auto dump_header(const nlohmann::json& header) -> std::string {
  return header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

struct transport::state {
  transport_options options;
  std::mutex mutex;
  std::condition_variable wake;  // work arrived, or stop
  std::condition_variable idle;  // the queue ran empty
  std::deque<job> queue;
  std::size_t queued_bytes = 0;
  bool busy = false;
  bool stopping = false;
  rate_limits limits;            // transport thread only
  bool told_of_refusal = false;  // transport thread only
  std::unique_ptr<outbox> box;
  discard_counter discards;

  // Whether the rate limits hold back every item of the envelope (an empty
  // envelope is never held back).
  auto all_held_back(const envelope& e) const -> bool {
    const auto now = rate_limits::clock::now();
    return !e.items.empty() && std::all_of(e.items.begin(), e.items.end(), [&](const envelope_item& item) {
      return limits.limited(item_category(item.type()), now);
    });
  }

  // The text to send now: `sent_at` set to now, the items that a rate limit
  // holds back left out (and counted), and what was lost before along as a
  // client report when `with_report`. Empty when no item is left.
  auto prepare(job& j, bool with_report) -> std::string {
    const auto now = rate_limits::clock::now();
    auto held = [&](const envelope_item& item) { return limits.limited(item_category(item.type()), now); };
    if (std::any_of(j.parsed.items.begin(), j.parsed.items.end(), held)) {
      if (j.raw) {
        auto whole = parse_envelope(*j.raw);
        if (!whole) return {};
        j.parsed = std::move(*whole);
        j.raw.reset();
      }
      const auto before = j.parsed.items.size();
      std::erase_if(j.parsed.items, [&](const envelope_item& item) {
        if (!held(item)) return false;
        discards.add("ratelimit_backoff", item_category(item.type()));
        return true;
      });
      if (j.parsed.items.empty() && before > 0) return {};
    }
    j.parsed.header["sent_at"] = timestamp_now();
    std::string text;
    if (j.raw) {
      // The raw items keep their bytes; only the header line is written
      // anew, in place.
      text = std::move(*j.raw);
      j.raw.reset();
      text.replace(0, std::min(text.find('\n'), text.size()), dump_header(j.parsed.header));
    } else {
      text = j.parsed.serialize();
    }
    if (with_report && !limits.limited(item_category("client_report"), now)) {
      j.told = discards.take();
      if (auto report = discard_counter::report(j.told)) text = with_item(std::move(text), "client_report", *report);
    }
    return text;
  }

  // Says once per transport why reports are kept although the service
  // answered: an answer such as 401 will not change by itself.
  void tell_refusal(int status) {
    if (told_of_refusal) return;
    told_of_refusal = true;
    std::fprintf(stderr, "error reports are kept for later: the reporting service answered HTTP %d\n", status);
  }

  // Posts the body; it is moved into the request and back, so that a large
  // envelope is held once.
  auto send(std::string& body) -> answer {
    platform::http_request request;
    request.method = "POST";
    request.url = options.target.envelope_url();
    request.headers = {{"Content-Type", "application/x-sentry-envelope"},
                       {"X-Sentry-Auth", options.target.auth_header(options.user_agent)}};
    request.body = std::move(body);
    request.user_agent = options.user_agent;
    request.timeout = options.request_timeout;
    request.proxy = options.network.proxy_for(options.target.scheme);
    request.verify_tls = !options.network.accept_invalid_certs;
    // Redirects are followed here, not by the client: the key goes only to
    // the service's own origin.
    request.follow_redirects = false;
    struct give_back {
      platform::http_request& request;
      std::string& body;
      ~give_back() { body = std::move(request.body); }
    } restore{request, body};
    for (int hop = 0;; ++hop) {
      const auto response = options.http->send(request);
      if (!response) return {outcome::deferred, false, 0};
      limits.update(response->head, rate_limits::clock::now());
      const int status = response->head.status;
      if (status >= 200 && status < 300) return {outcome::sent, true, status};
      if (status == 413 || status == 429) return {outcome::dropped, true, status};
      if (status >= 500 || status == 408) return {outcome::deferred, true, status};
      if (status == 401 || status == 403 || status == 407) {
        tell_refusal(status);
        return {outcome::deferred, true, status};
      }
      if (status >= 400) return {outcome::dropped, true, status};
      if (status < 300 || status >= 400) return {outcome::deferred, true, status};
      // A redirect is no delivery; 307 and 308 repeat the request, body and
      // all, at the new address. Any other, or one not followed, keeps the report.
      auto not_followed = [&] {
        tell_refusal(status);
        return answer{outcome::deferred, true, status};
      };
      const auto location = platform::find_header(response->head.headers, "Location");
      if ((status != 307 && status != 308) || !location || hop == k_max_redirects) return not_followed();
      auto next = url::url::parse(*location, request.url);
      if (!next || (next->scheme() != "https" && next->scheme() != "http")) return not_followed();
      // Never from https down to http.
      if (request.url.starts_with("https:") && next->scheme() != "https") return not_followed();
      const auto service = url::url::parse(options.target.envelope_url());
      const bool same_origin = service && next->origin() == service->origin();
      if (!same_origin) {
        std::erase_if(request.headers, [](const auto& h) { return iequals_ascii(h.first, "X-Sentry-Auth"); });
      }
      request.url = std::string(next->href());
      request.proxy = options.network.proxy_for(next->scheme());
    }
  }

  // Counts every item of an envelope (but a client report of ours) as lost.
  void count_lost(const envelope& e, std::string_view reason) {
    for (const auto& item : e.items)
      if (item.type() != "client_report") discards.add(reason, item_category(item.type()));
  }

  // What the service refused is counted as a send error; a 429 is not, the
  // service counts what it held back itself.
  void count_refused(const envelope& e, const answer& a) {
    if (a.status != 429) count_lost(e, "send_error");
  }

  // Settles a live envelope: the outbox keeps it when it could not be sent now.
  // The counts of a client report that did not reach the service go with a
  // later envelope; one kept in the outbox carries them along.
  auto settle(const job& j, const std::string& body, const answer& a) -> delivery {
    switch (a.result) {
      case outcome::sent:
        return delivery::sent;
      case outcome::dropped:
        discards.restore(j.told);
        count_refused(j.parsed, a);
        return delivery::dropped;
      case outcome::deferred:
        break;
    }
    if (box && box->store(body, a.answered ? 1 : 0)) return delivery::stored;
    discards.restore(j.told);
    return delivery::not_kept;
  }

  // Sends what the outbox holds, oldest first. An entry that fails is put
  // back with one more failed try and the rest go on; one that failed
  // `k_max_attempts` times, or that the service refused for good, is dropped
  // and counted. When two entries in a row get no answer at all, the service
  // is taken as unreachable and the rest wait for the next start.
  void replay_outbox() {
    if (!box) return;
    struct silent_try {
      std::filesystem::path claimed;
      std::filesystem::path entry;
      envelope parsed;
    };
    std::vector<silent_try> silent;
    bool any_answer = false;
    int silent_in_a_row = 0;
    bool dropped_any = false;
    auto put_back = [&](const std::filesystem::path& claimed, const std::filesystem::path& entry, unsigned tries,
                        const envelope& parsed) {
      if (tries >= outbox::k_max_attempts) {
        outbox::remove(claimed);
        count_lost(parsed, "send_error");
        dropped_any = true;
        return;
      }
      ::rename(claimed.c_str(), outbox::with_attempts(entry, tries).c_str());
    };
    for (const auto& entry : box->entries()) {
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
      // Claimed by renaming, so that another process of the application
      // replaying the same outbox does not send it a second time.
      auto claimed = entry;
      claimed.replace_filename(".sending-" + std::to_string(::getpid()) + "-" + entry.filename().string());
      if (::rename(entry.c_str(), claimed.c_str()) != 0) continue;
      auto text = read_file(claimed);
      auto parsed = text ? parse_envelope(*text, false) : std::unexpected(std::string("unreadable"));
      if (!parsed) {
        outbox::remove(claimed);
        continue;
      }
      if (all_held_back(*parsed)) {
        // Held back by a rate limit: kept, untried, for a later start.
        ::rename(claimed.c_str(), entry.c_str());
        continue;
      }
      job j{std::move(*parsed), std::move(text), {}, {}, 0, {}};
      auto body = prepare(j, false);
      if (body.empty()) {
        outbox::remove(claimed);
        continue;
      }
      const auto a = send(body);
      body.clear();
      if (!a.answered) {
        silent.push_back({claimed, entry, std::move(j.parsed)});
        if (++silent_in_a_row == 2) break;
        continue;
      }
      any_answer = true;
      silent_in_a_row = 0;
      if (a.result == outcome::deferred) {
        put_back(claimed, entry, outbox::attempts(entry) + 1, j.parsed);
      } else {
        outbox::remove(claimed);
        if (a.result == outcome::dropped) {
          count_refused(j.parsed, a);
          dropped_any = true;
        }
      }
    }
    // A try without an answer counts against its entry only when the service
    // answered others: an unreachable service is no fault of the entries.
    for (const auto& t : silent)
      put_back(t.claimed, t.entry, outbox::attempts(t.entry) + (any_answer ? 1 : 0), t.parsed);
    // What was given up is told now, not with an envelope that may never come.
    if (dropped_any && !limits.limited(item_category("client_report"), rate_limits::clock::now())) {
      job j;
      j.told = discards.take();
      if (auto report = discard_counter::report(j.told)) {
        j.parsed.items.push_back({{{"type", "client_report"}}, std::move(*report)});
        auto body = prepare(j, false);
        settle(j, body, send(body));
      }
    }
  }

  void run() {
    platform::ensure_signal_stack();
    // Reports go out in the background: the page's calls and frames first.
    platform::run_as_background_work();
    try {
      replay_outbox();
    } catch (const std::exception&) {
    }
    std::unique_lock lock(mutex);
    busy = false;
    idle.notify_all();
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping
      job j = std::move(queue.front());
      queue.pop_front();
      queued_bytes -= j.bytes;
      busy = true;
      lock.unlock();
      // A report that cannot be made is dropped; it must not end the program.
      delivery result = delivery::not_kept;
      try {
        if (j.work) {
          j.work();
        } else {
          auto body = prepare(j, true);
          if (body.empty()) {
            result = delivery::dropped;
          } else {
            const auto a = send(body);
            result = settle(j, body, a);
          }
        }
      } catch (const std::exception&) {
      }
      if (j.done) j.done(result);
      j = job{};
      lock.lock();
      busy = false;
      if (queue.empty()) idle.notify_all();
    }
  }

  // Whether a job of this size fits the queue now; the caller holds the lock.
  // One job always fits an empty queue, however large.
  auto fits(std::size_t bytes) const -> bool {
    if (queue.empty()) return true;
    return queue.size() < options.max_queued &&
           bytes <= options.max_queued_bytes - std::min(queued_bytes, options.max_queued_bytes);
  }

  // Queues a job, or counts an envelope turned away at the door; the caller
  // holds the lock.
  auto admit(job j) -> bool {
    if (stopping) return false;
    if (!fits(j.bytes)) {
      count_lost(j.parsed, "queue_overflow");
      return false;
    }
    queued_bytes += j.bytes;
    queue.push_back(std::move(j));
    wake.notify_one();
    return true;
  }
};

transport::transport(transport_options options) : m_state(std::make_shared<state>()) {
  m_state->options = std::move(options);
  if (!m_state->options.outbox_folder.empty()) m_state->box = std::make_unique<outbox>(m_state->options.outbox_folder);
  // Busy with the outbox from the start, so that a flush right away waits for it.
  m_state->busy = true;
  m_thread = std::thread([s = m_state] { s->run(); });
}

transport::~transport() {
  close(std::chrono::milliseconds(0));
}

auto transport::discards() -> discard_counter& {
  return m_state->discards;
}

auto transport::enqueue(envelope e, delivered done) -> bool {
  const auto bytes = held_bytes(e);
  std::lock_guard lock(m_state->mutex);
  return m_state->admit(job{std::move(e), std::nullopt, {}, std::move(done), bytes, {}});
}

auto transport::enqueue_raw(std::string text) -> bool {
  // The payloads stay in the text only.
  auto parsed = parse_envelope(text, false);
  if (!parsed) return false;
  const auto bytes = text.size();
  std::lock_guard lock(m_state->mutex);
  return m_state->admit(job{std::move(*parsed), std::move(text), {}, {}, bytes, {}});
}

auto transport::enqueue_work(std::function<void()> work, std::size_t bytes) -> bool {
  std::lock_guard lock(m_state->mutex);
  if (m_state->stopping || !m_state->fits(bytes)) return false;
  m_state->queued_bytes += bytes;
  m_state->queue.push_back(job{{}, std::nullopt, std::move(work), {}, bytes, {}});
  m_state->wake.notify_one();
  return true;
}

auto transport::flush(std::chrono::milliseconds timeout) -> bool {
  std::unique_lock lock(m_state->mutex);
  return m_state->idle.wait_for(lock, timeout, [&] { return m_state->queue.empty() && !m_state->busy; });
}

void transport::close(std::chrono::milliseconds timeout) {
  if (!m_thread.joinable()) return;
  flush(timeout);
  std::deque<job> left;
  bool busy = false;
  {
    std::lock_guard lock(m_state->mutex);
    m_state->stopping = true;
    left.swap(m_state->queue);
    m_state->queued_bytes = 0;
    busy = m_state->busy;
    m_state->wake.notify_all();
  }
  for (auto& j : left) {
    if (j.work) continue;
    const auto text = j.raw ? *j.raw : j.parsed.serialize();
    const bool kept = m_state->box && m_state->box->store(text);
    if (j.done) j.done(kept ? delivery::stored : delivery::not_kept);
  }
  // A request that does not end in time is left to its own time-out; the
  // thread keeps its state alive until then.
  if (busy || m_thread.get_id() == std::this_thread::get_id()) {
    m_thread.detach();
  } else {
    m_thread.join();
  }
}

}  // namespace dorvan::services::reporting
