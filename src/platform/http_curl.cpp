#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "platform/http.h"

namespace dorvan::platform {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct transfer {
  const http_request* request;
  http_response response;
  bool head_done = false;
  bool aborted = false;
  int status_line_count = 0;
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

class curl_client final : public http_client {
 public:
  explicit curl_client(http_client_options options) : m_options(std::move(options)) { global_init(); }

  auto send(const http_request& request) -> std::expected<http_response, std::string> override {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::unexpected(std::string("could not create an HTTP transfer"));
    transfer t{&request, {}, false, false, 0};
    body_context ctx{&t, curl};
    char error[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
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

    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) finish_head(curl, t);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (t.aborted) return std::unexpected(std::string("aborted"));
    if (rc != CURLE_OK) {
      std::string message = error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(rc));
      return std::unexpected(std::move(message));
    }
    return std::move(t.response);
  }

 private:
  http_client_options m_options;
};

}  // namespace

auto make_http_client(const http_client_options& options) -> std::unique_ptr<http_client> {
  return std::make_unique<curl_client>(options);
}

}  // namespace dorvan::platform
