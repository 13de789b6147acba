/*
 * Accepts loopback connections on one thread and serves each on a thread of its own: read one
 * request, record it, ask the handler, write the answer. The mutex guards the recorded requests,
 * the handler, the stop flag and the list of open sockets, which the test's thread shares with the
 * server's. Sockets stay open until the destructor has joined the threads that use them.
 */
#include "services/reporting/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace dorvan::services::reporting::testing {
namespace {

auto send_all(int fd, const std::string& data) -> void {
  std::size_t done = 0;
  while (done < data.size()) {
    // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone away into an error return instead of a SIGPIPE that would end the test program.
    const auto n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

auto reason(int status) -> const char* {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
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

}  // namespace

test_server::test_server() {
  m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so servers can run side by side; the number is read
  // back below.
  addr.sin_port = 0;
  ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(m_listen, 16);
  socklen_t len = sizeof addr;
  ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
  // Set before the accept thread starts, so no lock is needed yet.
  m_handler = [](const recorded_request&) { return canned_response{200, {}, "{}"}; };
  m_accept = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(m_mutex);
      // Checked under the lock the destructor sets it with: a new connection is either listed in
      // m_open in time to be shut down there, or is closed here.
      if (m_stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      m_open.push_back(fd);
      m_threads.emplace_back([this, fd] { serve(fd); });
    }
  });
}

test_server::~test_server() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    // Shutting down wakes a thread blocked in recv but keeps the descriptor number taken, so it
    // cannot be reused while serve still holds it.
    for (const int fd : m_open) ::shutdown(fd, SHUT_RDWR);
  }
  m_stop_cv.notify_all();
  ::shutdown(m_listen, SHUT_RDWR);
  ::close(m_listen);
  // Joined first because this thread appends to m_threads; afterwards the list no longer changes
  // and can be walked without the lock.
  m_accept.join();
  for (auto& t : m_threads) t.join();
  for (const int fd : m_open) ::close(fd);
}

void test_server::set_handler(handler h) {
  std::lock_guard lock(m_mutex);
  m_handler = std::move(h);
}

auto test_server::requests() const -> std::vector<recorded_request> {
  std::lock_guard lock(m_mutex);
  return m_requests;
}

auto test_server::wait_for(std::size_t count, std::chrono::milliseconds timeout) const -> bool {
  std::unique_lock lock(m_mutex);
  return m_arrived.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
}

void test_server::serve(int fd) {
  std::string buffer;
  char chunk[65536];
  auto fill = [&]() -> bool {
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t head_end;
  // The head may arrive in several pieces, so the search is repeated after each read; a peer that
  // closes before the blank line leaves no record.
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return;
  recorded_request req;
  const std::string head = buffer.substr(0, head_end);
  // What remains was read past the head and is the start of the body.
  buffer.erase(0, head_end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  req.method = request_line.substr(0, sp1);
  // For "POST /x HTTP/1.1" the spaces are at 4 and 7, so the target is the 2 characters from 5:
  // "/x".
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t content_length = 0;
  bool expect_continue = false;
  // line_end is the line break before the next header. The head was cut before its blank line, so
  // the last header finds no further break and ends the loop.
  while (line_end != std::string::npos && line_end < head.size()) {
    const auto next = head.find("\r\n", line_end + 2);
    const auto line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    line_end = next;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "content-length") content_length = std::stoul(value);
    if (lower == "expect") expect_continue = true;
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  // A client that sent Expect may hold its body back until it sees this, so it has to go out
  // before the body is read.
  if (expect_continue) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  while (buffer.size() < content_length)
    if (!fill()) break;
  req.body = buffer.substr(0, content_length);
  handler h;
  {
    std::lock_guard lock(m_mutex);
    // Recorded before the answer is made, so a test that has its response also finds the request
    // in requests().
    m_requests.push_back(req);
    // Copied so that it runs without the lock: a handler may then call requests() or set_handler()
    // without deadlock.
    h = m_handler;
  }
  m_arrived.notify_all();
  const auto answer = h(req);
  if (!answer) {
    std::unique_lock lock(m_mutex);
    // The condition also covers a stop that came before this wait began.
    m_stop_cv.wait(lock, [&] { return m_stopping; });
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(answer->status) + " " + reason(answer->status) + "\r\n";
  for (const auto& [k, v] : answer->headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(answer->body.size()) + "\r\nConnection: close\r\n\r\n";
  out += answer->body;
  send_all(fd, out);
  ::shutdown(fd, SHUT_WR);
}

}  // namespace dorvan::services::reporting::testing
