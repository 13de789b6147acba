/*
 * Listens on a loopback port and gives each accepted connection its own thread, which reads a
 * request, records it, asks the handler and writes the answer, again and again while answers keep
 * the connection open. One mutex guards the handler, the records, the list of open sockets and the
 * stop flag while the threads run; the handler itself is called outside it. Stopping sets the
 * flag, shuts the sockets down so that blocked calls return, wakes paused threads and joins them
 * all before the TLS context is freed.
 */
#include "tests/support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "tests/support/child_process.h"

namespace dorvan::test_support {
namespace {

auto reason(int status) -> const char* {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 407:
      return "Proxy Authentication Required";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

auto lower(std::string text) -> std::string {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// `name` must be in lower case, since only the header's side is lowered.
auto has_header(const header_list& headers, std::string_view name) -> bool {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == name; });
}

}  // namespace

// One accepted connection, plain or TLS.
class loopback_server::connection {
 public:
  // The handshake runs on the connection's own thread, so a slow client does not hold up
  // accepting. After a failed one the session is gone, and failed() keeps the caller from reading
  // the socket as plain text.
  connection(int fd, void* tls) : m_fd(fd) {
    if (tls == nullptr) return;
    m_ssl = SSL_new(static_cast<SSL_CTX*>(tls));
    SSL_set_fd(m_ssl, fd);
    if (SSL_accept(m_ssl) != 1) {
      SSL_free(m_ssl);
      m_ssl = nullptr;
      m_failed = true;
    }
  }
  ~connection() {
    if (m_ssl != nullptr) {
      SSL_shutdown(m_ssl);
      SSL_free(m_ssl);
    }
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  auto failed() const -> bool { return m_failed; }
  auto read(char* buf, std::size_t size) -> long {
    if (m_ssl != nullptr) return SSL_read(m_ssl, buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    return ::recv(m_fd, buf, size, 0);
  }
  // One write may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL
  // turns a broken pipe into an error on plain sockets.
  auto write_all(std::string_view data) -> bool {
    while (!data.empty()) {
      const long n = m_ssl != nullptr
                         ? SSL_write(m_ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)))
                         : ::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void end_writing() {
    if (m_ssl != nullptr) SSL_shutdown(m_ssl);
    ::shutdown(m_fd, SHUT_WR);
  }

 private:
  int m_fd;
  SSL* m_ssl = nullptr;
  bool m_failed = false;
};

auto make_loopback_identity(const std::filesystem::path& folder) -> tls_identity {
  tls_identity id{folder / "server.pem", folder / "server.key"};
  // The address stands in subjectAltName because clients that connect by IP check it there.
  if (run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                   id.key.string(), "-out", id.cert.string()}) != 0)
    throw std::runtime_error("openssl could not make the certificate");
  return id;
}

auto always(canned_response answer) -> loopback_server::handler {
  return [answer = std::move(answer)](const recorded_request&) { return answer; };
}

loopback_server::loopback_server() : loopback_server(always({200, {}, "{}"})) {}

loopback_server::loopback_server(handler h, std::optional<tls_identity> tls) : m_handler(std::move(h)) {
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      // SSL_CTX_free accepts null, so this also covers a context that was never made.
      SSL_CTX_free(ctx);
      throw std::runtime_error("the server cannot use the certificate " + tls->cert.string());
    }
    m_tls = ctx;
  }
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads the choice back.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listen, 16) != 0 ||
      ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(m_listen);
    SSL_CTX_free(static_cast<SSL_CTX*>(m_tls));
    throw std::runtime_error("the loopback server cannot listen");
  }
  m_port = ntohs(addr.sin_port);
  m_accept = std::thread([this] {
    // A peer that goes away while TLS writes must not end the test process:
    // the signal of a broken pipe stays blocked on the server's threads,
    // which the connection threads inherit.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (;;) {
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor sets the flag under this lock, so a connection accepted during the stop is
      // either already listed and shut down there, or closed here.
      std::lock_guard lock(m_mutex);
      if (m_stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      ++m_connections;
      m_open.push_back(fd);
      m_threads.emplace_back([this, fd] { serve(fd); });
    }
  });
}

loopback_server::~loopback_server() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    // Shut down but not closed: the threads still use these descriptors, and a closed number could
    // be given out again.
    for (const int fd : m_open) ::shutdown(fd, SHUT_RDWR);
  }
  m_stop_cv.notify_all();
  ::shutdown(m_listen, SHUT_RDWR);
  ::close(m_listen);
  m_accept.join();
  // The accepting thread has ended, so the list no longer grows. The mutex must not be held here,
  // because each thread takes it to finish.
  for (auto& t : m_threads) t.join();
  for (const int fd : m_open) ::close(fd);
  SSL_CTX_free(static_cast<SSL_CTX*>(m_tls));
}

auto loopback_server::url(std::string_view path) const -> std::string {
  return std::string(m_tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) +
         std::string(path);
}

// A request that has already copied the old handler is still answered by it.
void loopback_server::set_handler(handler h) {
  std::lock_guard lock(m_mutex);
  m_handler = std::move(h);
}

auto loopback_server::requests() const -> std::vector<recorded_request> {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

void loopback_server::clear_requests() {
  std::lock_guard lock(m_mutex);
  m_requests.clear();
}

auto loopback_server::connections() const -> std::size_t {
  std::lock_guard lock(m_mutex);
  return m_connections;
}

// Counts the requests now held, so clear_requests starts the count again from zero.
auto loopback_server::wait_for(std::size_t count, std::chrono::milliseconds timeout) const -> bool {
  std::unique_lock lock(m_mutex);
  return m_arrived.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

auto loopback_server::pause(std::chrono::milliseconds time) -> bool {
  std::unique_lock lock(m_mutex);
  // Adding the largest duration to the current time would overflow, so it stands for a wait
  // without a time limit.
  if (time == std::chrono::milliseconds::max()) {
    m_stop_cv.wait(lock, [&] { return m_stopping; });
  } else {
    m_stop_cv.wait_for(lock, time, [&] { return m_stopping; });
  }
  return !m_stopping;
}

void loopback_server::serve(int fd) {
  {
    // The inner scope ends the TLS session before the descriptor below it is closed. The buffer
    // outlives a single request, so bytes of the next one that came early are kept.
    connection c(fd, m_tls);
    std::string buffer;
    while (!c.failed() && serve_one(c, buffer)) {
    }
  }
  std::lock_guard lock(m_mutex);
  // Erased and closed under one lock, so the destructor cannot shut down a number that has passed
  // to another socket.
  std::erase(m_open, fd);
  ::close(fd);
}

auto loopback_server::serve_one(connection& c, std::string& buffer) -> bool {
  std::string raw;
  char chunk[65536];
  auto fill = [&]() -> bool {
    const auto n = c.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  recorded_request req;
  const std::string head = buffer.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  // The target lies between the first and the last space: "GET /a HTTP/1.1" has them at 3 and 6,
  // which gives "/a".
  const auto sp2 = request_line.rfind(' ');
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t content_length = 0;
  bool expect_continue = false;
  // line_end is the line break before the next header. In "GET / HTTP/1.1" it is 14, so the first
  // header starts at 16.
  while (line_end != std::string::npos && line_end < head.size()) {
    const auto next = head.find("\r\n", line_end + 2);
    const auto line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    line_end = next;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    const auto key = lower(name);
    if (key == "content-length") content_length = std::stoul(value);
    if (key == "expect") expect_continue = true;
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  // The client may hold its body back until this arrives, so it must go out before the body is
  // read.
  if (expect_continue) c.write_all("HTTP/1.1 100 Continue\r\n\r\n");
  // The 4 is the blank line after the head: with head_end 40 and a length of 10, the buffer must
  // reach 54 bytes. If the peer closes early, the body is what came.
  while (buffer.size() - head_end - 4 < content_length)
    if (!fill()) break;
  req.body = buffer.substr(head_end + 4, content_length);
  const auto used = std::min(buffer.size(), head_end + 4 + content_length);
  req.raw = buffer.substr(0, used);
  // Whatever follows this request stays for the next call.
  buffer.erase(0, used);
  handler h;
  {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(req);
    // Copied so that the call runs without the lock, and may itself use the server's public
    // methods. The request is recorded first, so wait_for can return before the answer is sent.
    h = m_handler;
  }
  m_arrived.notify_all();
  const auto answer = h(req);
  if (!answer) {
    pause(std::chrono::milliseconds::max());
    return false;
  }
  if (answer->delay.count() > 0 && !pause(answer->delay)) return false;
  if (answer->raw) {
    c.write_all(*answer->raw);
  } else {
    std::string out = "HTTP/1.1 " + std::to_string(answer->status) + " " + reason(answer->status) + "\r\n";
    for (const auto& [k, v] : answer->headers) out += k + ": " + v + "\r\n";
    if (!answer->no_length && !has_header(answer->headers, "content-length"))
      out += "Content-Length: " + std::to_string(answer->body.size()) + "\r\n";
    if (!answer->keep_open) out += "Connection: close\r\n";
    out += "\r\n";
    // The announced length is still that of the full body: 10 bytes with stall_after 4 send
    // "Content-Length: 10" and 4 bytes, so the client keeps waiting.
    if (answer->stall_after) {
      c.write_all(out + answer->body.substr(0, *answer->stall_after));
      pause(std::chrono::milliseconds::max());
      return false;
    }
    c.write_all(out + answer->body);
  }
  if (answer->hold.count() > 0 && !pause(answer->hold)) return false;
  if (answer->keep_open) return true;
  // Ending the sending side marks the end of a body sent without a length.
  c.end_writing();
  return false;
}

}  // namespace dorvan::test_support
