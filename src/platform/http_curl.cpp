#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>

#include "platform/http.h"

namespace dorvan::platform {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using clock = std::chrono::steady_clock;

struct transfer {
  const http_request* request;
  http_response response;
  bool head_done = false;
  bool aborted = false;
  clock::time_point last_byte = clock::now();  // of the answer, headers included
};

auto trim(std::string_view s) -> std::string_view {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Headers arrive one line at a time; a new status line (after a 1xx or a
// proxy's CONNECT answer) starts the set afresh.
auto on_header(char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
  auto* t = static_cast<transfer*>(user);
  t->last_byte = clock::now();
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->response.head.headers.clear();
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                          std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

auto finish_head(CURL* curl, transfer& t) -> bool {
  if (t.head_done) return true;
  t.head_done = true;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  t.response.head.status = static_cast<int>(status);
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) t.response.head.content_length = static_cast<std::uint64_t>(length);
  if (t.request->on_head && !t.request->on_head(t.response.head)) {
    t.aborted = true;
    return false;
  }
  return true;
}

struct body_context {
  transfer* t;
  CURL* curl;
};

auto on_body(char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
  auto* ctx = static_cast<body_context*>(user);
  const std::size_t n = size * count;
  ctx->t->last_byte = clock::now();
  if (!finish_head(ctx->curl, *ctx->t)) return CURL_WRITEFUNC_ERROR;
  if (ctx->t->request->on_body) {
    if (!ctx->t->request->on_body({reinterpret_cast<const std::byte*>(data), n})) {
      ctx->t->aborted = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    ctx->t->response.body.append(data, n);
  }
  return n;
}

// What the transfers of one client share: open connections (kept alive
// between requests to the same server, so that a report does not pay for a
// new connection and TLS handshake each time), TLS sessions and resolved
// names. Transfers run on several threads at once; each kind of data has a
// lock of its own.
class shared_cache {
 public:
  shared_cache() : m_share(curl_share_init()) {
    if (m_share == nullptr) return;
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~shared_cache() {
    if (m_share != nullptr) curl_share_cleanup(m_share);
  }
  shared_cache(const shared_cache&) = delete;
  auto operator=(const shared_cache&) -> shared_cache& = delete;

  void use_in(CURL* curl) const {
    if (m_share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, m_share);
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<shared_cache*>(self)->m_locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<shared_cache*>(self)->m_locks.at(static_cast<std::size_t>(data)).unlock();
  }

  CURLSH* m_share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
};

class curl_client final : public http_client {
 public:
  explicit curl_client(http_client_options options) : m_options(std::move(options)) { global_init(); }

  auto send(const http_request& request) -> std::expected<http_response, std::string> override {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::unexpected(std::string("could not create an HTTP transfer"));
    m_cache.use_in(curl);
    transfer t{&request, {}, false, false};
    body_context ctx{&t, curl};
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // A body goes at once: libcurl would otherwise ask for a go-ahead before a
    // body over 1 KiB and wait for it, a round trip or a second on each report.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    if (request.decode_content)
      curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    else
      curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ctx);
    if (!request.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
    if (request.receive_buffer != 0)
      curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer));
    if (request.timeout.count() > 0)
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.method == "HEAD") {
      curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || !request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    switch (request.proxy.kind) {
      case http_proxy::mode::environment:
        break;
      case http_proxy::mode::none:
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        break;
      case http_proxy::mode::url:
        curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.url.c_str());
        break;
    }
    if (!request.verify_tls) {
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    } else if (!m_options.extra_ca_file.empty()) {
      // The file replaces libcurl's default bundle; the system's folder of
      // certificates stays trusted beside it.
      curl_easy_setopt(curl, CURLOPT_CAINFO, m_options.extra_ca_file.c_str());
      curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
    }

    const auto [rc, end] = perform(curl, t);
    if (rc == CURLE_OK) finish_head(curl, t);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (end == ending::cancelled) return std::unexpected(std::string("cancelled"));
    if (end == ending::stalled)
      return std::unexpected("the server sent no data for " +
                             std::to_string(std::chrono::ceil<std::chrono::seconds>(request.stall_timeout).count()) +
                             " s");
    if (t.aborted) return std::unexpected(std::string("aborted"));
    if (rc != CURLE_OK) {
      std::string message = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
      return std::unexpected(std::move(message));
    }
    return std::move(t.response);
  }

 private:
  enum class ending { done, cancelled, stalled };

  // Runs the transfer on the thread's multi handle, so that a stop request
  // wakes the wait at once and a stall is noticed within a quarter second.
  static auto perform(CURL* curl, transfer& t) -> std::pair<CURLcode, ending> {
    const http_request& request = *t.request;
    CURLM* multi = thread_multi();
    if (multi == nullptr) return {CURLE_OUT_OF_MEMORY, ending::done};
    curl_multi_add_handle(multi, curl);
    std::atomic<bool> cancelled = false;
    CURLcode rc = CURLE_OK;
    ending end = ending::done;
    {
      const std::stop_callback wake(request.stop, [&] {
        cancelled = true;
        curl_multi_wakeup(multi);
      });
      t.last_byte = clock::now();
      for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
          rc = CURLE_FAILED_INIT;
          break;
        }
        if (running == 0) {
          int left = 0;
          while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
          break;
        }
        if (cancelled) {
          end = ending::cancelled;
          break;
        }
        if (request.stall_timeout.count() > 0 && clock::now() - t.last_byte > request.stall_timeout) {
          end = ending::stalled;
          break;
        }
        curl_multi_poll(multi, nullptr, 0, 250, nullptr);
      }
    }
    curl_multi_remove_handle(multi, curl);
    return {rc, end};
  }

  // A multi handle per thread, for the thread's life: a new one costs a pair
  // of sockets and a dozen system calls, on every request. A wake-up left
  // from a cancelled transfer only ends the next one's first wait early.
  static auto thread_multi() -> CURLM* {
    struct holder {
      CURLM* multi = curl_multi_init();
      ~holder() {
        if (multi != nullptr) curl_multi_cleanup(multi);
      }
    };
    thread_local holder h;
    return h.multi;
  }

  http_client_options m_options;
  shared_cache m_cache;
};

}  // namespace

auto make_http_client(const http_client_options& options) -> std::unique_ptr<http_client> {
  return std::make_unique<curl_client>(options);
}

}  // namespace dorvan::platform
