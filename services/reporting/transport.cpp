#include "services/reporting/transport.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

#include "platform/signal_stack.h"
#include "platform/thread_priority.h"
#include "url/url.h"

namespace dorvan::services::reporting {
namespace {

auto iequals_ascii(std::string_view a, std::string_view b) -> bool {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

auto read_file(const std::filesystem::path& path) -> std::optional<std::string> {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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
  // The envelope being sent is held as long as its request runs: it counts
  // against the byte bound beside the queued ones.
  std::size_t sending_bytes = 0;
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
      outbox::put_back(claimed, outbox::with_attempts(entry, tries));
    };
    for (const auto& entry : box->entries()) {
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
      }
      // Claimed, so that another process of the application replaying the
      // same outbox does not send it a second time.
      const auto taken = outbox::claim(entry);
      if (!taken) continue;
      const auto& claimed = *taken;
      auto text = read_file(claimed);
      auto parsed = text ? parse_envelope(*text, false) : std::unexpected(std::string("unreadable"));
      if (!parsed) {
        outbox::remove(claimed);
        continue;
      }
      if (all_held_back(*parsed)) {
        // Held back by a rate limit: kept, untried, for a later start.
        outbox::put_back(claimed, entry);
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
      // Work hands its text on as an envelope of its own, which counts then.
      sending_bytes = j.work ? 0 : j.bytes;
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
      sending_bytes = 0;
      busy = false;
      if (queue.empty()) idle.notify_all();
    }
  }

  // Whether a job of this size fits the queue now, beside what is queued
  // and what is being sent; the caller holds the lock. One job always fits
  // an empty queue, however large.
  auto fits(std::size_t bytes) const -> bool {
    if (queue.empty()) return true;
    const auto held = queued_bytes + sending_bytes;
    return queue.size() < options.max_queued &&
           bytes <= options.max_queued_bytes - std::min(held, options.max_queued_bytes);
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
