#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <stop_token>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/http.h"

namespace dorvan::platform {
namespace {

// A listening socket on a free loopback port: {descriptor, port}.
auto loopback_listener(int backlog) -> std::pair<int, int> {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::listen(fd, backlog);
  return {fd, ntohs(addr.sin_port)};
}

// One-connection loopback server: reads the request head (and a body of the
// announced length), records it, and writes the canned answer.
class one_shot_server {
 public:
  // Waits `delay` before the answer and `hold` after it before closing.
  explicit one_shot_server(std::string answer, std::chrono::milliseconds delay = {},
                           std::chrono::milliseconds hold = {}) {
    std::tie(m_fd, m_port) = loopback_listener(1);
    m_thread = std::thread([this, answer = std::move(answer), delay, hold] {
      const int c = ::accept(m_fd, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (m_request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        m_request.append(buf, static_cast<std::size_t>(n));
      }
      const auto cl = m_request.find("Content-Length: ");
      if (cl != std::string::npos) {
        const auto want = std::stoul(m_request.substr(cl + 16));
        while (m_request.size() - (m_request.find("\r\n\r\n") + 4) < want) {
          const auto n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          m_request.append(buf, static_cast<std::size_t>(n));
        }
      }
      std::this_thread::sleep_for(delay);
      (void)::write(c, answer.data(), answer.size());
      std::this_thread::sleep_for(hold);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    });
  }
  ~one_shot_server() {
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
    m_thread.join();
  }
  auto url(std::string_view path = "/") const -> std::string {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
  }
  auto request() -> const std::string& {
    m_thread.join();
    m_thread = std::thread([] {});
    return m_request;
  }

 private:
  int m_fd = -1;
  int m_port = 0;
  std::thread m_thread;
  std::string m_request;
};

TEST(http_curl, sends_method_headers_body_and_reads_the_answer) {
  one_shot_server server("HTTP/1.1 201 Created\r\nX-Sentry-Rate-Limits: 60:error\r\nContent-Length: 2\r\n\r\nok");
  http_request req;
  req.method = "POST";
  req.url = server.url("/api/1/envelope/");
  req.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"Accept", ""}};
  req.body = std::string("a\0b", 3);
  req.user_agent = "dorvan-test/1.0";
  req.proxy.kind = http_proxy::mode::none;
  auto res = make_http_client()->send(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->head.status, 201);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(res->head.content_length, 2u);
  EXPECT_EQ(find_header(res->head.headers, "x-sentry-rate-limits"), "60:error");
  const auto& sent = server.request();
  EXPECT_TRUE(sent.starts_with("POST /api/1/envelope/ HTTP/1.1\r\n"));
  EXPECT_NE(sent.find("User-Agent: dorvan-test/1.0\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Content-Type: application/x-sentry-envelope\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Accept:\r\n"), std::string::npos);
  EXPECT_TRUE(sent.ends_with(std::string("\r\n\r\na\0b", 7)));
}

TEST(http_curl, a_large_body_goes_without_waiting_for_a_go_ahead) {
  one_shot_server server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  http_request req;
  req.method = "POST";
  req.url = server.url("/api/1/envelope/");
  req.body = std::string(4096, 'e');
  req.proxy.kind = http_proxy::mode::none;
  auto res = make_http_client()->send(req);
  ASSERT_TRUE(res) << res.error();
  const auto& sent = server.request();
  EXPECT_EQ(sent.find("Expect:"), std::string::npos) << sent.substr(0, sent.find("\r\n\r\n"));
  EXPECT_TRUE(sent.ends_with("\r\n\r\n" + std::string(4096, 'e')));
}

// Sends `count` requests to `url` one after another, with one client, each
// direct and with a 5 s time-out (`adjust` may change request i, or wait
// before it), and joins the bodies; the first failure ends it.
auto bodies_of(const std::string& url, int count, const std::function<void(int, http_request&)>& adjust)
    -> std::expected<std::string, std::string> {
  auto client = make_http_client();
  std::string bodies;
  for (int i = 0; i < count; ++i) {
    http_request req;
    req.url = url;
    req.proxy.kind = http_proxy::mode::none;
    req.timeout = std::chrono::seconds(5);
    adjust(i, req);
    auto res = client->send(req);
    if (!res) return std::unexpected("request " + std::to_string(i) + ": " + res.error());
    bodies += res->body;
  }
  return bodies;
}

// A server that takes one connection only and answers every request on it.
TEST(http_curl, requests_to_one_server_share_a_kept_alive_connection) {
  const auto [listener, port] = loopback_listener(4);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  int accepted = 0;
  std::thread server([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    ++accepted;
    std::string in;
    char buf[4096];
    for (int answered = 0; answered < 3;) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        const auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      in.erase(0, end + 4);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(answered++);
      (void)::write(c, answer.data(), answer.size());
    }
    ::close(c);
  });
  // Both ways of running a transfer: plain, and watched for stalls.
  const auto bodies = bodies_of(url, 3, [](int i, http_request& req) {
    if (i == 1) req.stall_timeout = std::chrono::seconds(5);
  });
  ASSERT_TRUE(bodies) << bodies.error();
  EXPECT_EQ(*bodies, "012");
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
  EXPECT_EQ(accepted, 1);
}

// A kept connection that the server has closed meanwhile is not reused:
// the next request goes on a new one.
TEST(http_curl, a_request_after_the_server_closed_the_kept_connection_opens_a_new_one) {
  const auto [listener, port] = loopback_listener(4);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  int accepted = 0;
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      ++accepted;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      // Answered as if the connection stayed open, then closed.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(i);
      (void)::write(c, answer.data(), answer.size());
      ::close(c);
    }
  });
  const auto bodies = bodies_of(url, 2, [](int i, http_request&) {
    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  ASSERT_TRUE(bodies) << bodies.error();
  EXPECT_EQ(*bodies, "01");
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
  EXPECT_EQ(accepted, 2);
}

TEST(http_curl, streams_a_chunked_body_without_a_length) {
  one_shot_server server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  http_request req;
  req.url = server.url();
  req.proxy.kind = http_proxy::mode::none;
  std::optional<http_head> head;
  std::string streamed;
  req.on_head = [&](const http_head& h) {
    head = h;
    return true;
  };
  req.on_body = [&](std::span<const std::byte> chunk) {
    streamed.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  auto res = make_http_client()->send(req);
  ASSERT_TRUE(res) << res.error();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_FALSE(head->content_length);
  EXPECT_EQ(streamed, "abcde");
  EXPECT_TRUE(res->body.empty());
}

TEST(http_curl, a_callback_that_declines_aborts_the_transfer) {
  one_shot_server server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  http_request req;
  req.url = server.url();
  req.proxy.kind = http_proxy::mode::none;
  req.on_body = [](std::span<const std::byte>) { return false; };
  auto res = make_http_client()->send(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "aborted");
}

TEST(http_curl, transport_failures_are_errors_and_statuses_are_answers) {
  {
    one_shot_server server("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    http_request req;
    req.url = server.url();
    req.proxy.kind = http_proxy::mode::none;
    auto res = make_http_client()->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->head.status, 503);
  }
  {
    std::string url;
    { url = one_shot_server("").url(); }  // closed again: nothing listens there now
    http_request req;
    req.url = url;
    req.proxy.kind = http_proxy::mode::none;
    auto res = make_http_client()->send(req);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().find("onnect"), std::string::npos) << res.error();
  }
  {
    one_shot_server server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::chrono::milliseconds(1500));
    http_request req;
    req.url = server.url();
    req.proxy.kind = http_proxy::mode::none;
    req.timeout = std::chrono::milliseconds(200);
    const auto start = std::chrono::steady_clock::now();
    auto res = make_http_client()->send(req);
    EXPECT_FALSE(res);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  }
  {
    http_request req;
    req.url = "file:///etc/passwd";
    auto res = make_http_client()->send(req);
    EXPECT_FALSE(res);
  }
}

// A server that sends the head and three of ten bytes, then nothing: the
// stall time-out ends the request, and so does a stop request, each at once.
TEST(http_curl, a_stalled_answer_ends_by_the_stall_time_out_or_a_stop_request) {
  const std::string stalled = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
  const auto elapsed = [](auto start) { return std::chrono::steady_clock::now() - start; };
  {
    one_shot_server server(stalled, {}, std::chrono::milliseconds(2500));
    http_request req;
    req.url = server.url();
    req.proxy.kind = http_proxy::mode::none;
    req.stall_timeout = std::chrono::milliseconds(600);
    std::string got;
    req.on_body = [&](std::span<const std::byte> c) {
      got.append(reinterpret_cast<const char*>(c.data()), c.size());
      return true;
    };
    const auto start = std::chrono::steady_clock::now();
    auto res = make_http_client()->send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "the server sent no data for 1 s");
    EXPECT_EQ(got, "abc");
    EXPECT_GE(elapsed(start), std::chrono::milliseconds(600));
    EXPECT_LT(elapsed(start), std::chrono::milliseconds(1500));
  }
  {
    one_shot_server server(stalled, {}, std::chrono::milliseconds(2500));
    std::stop_source stop;
    http_request req;
    req.url = server.url();
    req.proxy.kind = http_proxy::mode::none;
    req.stop = stop.get_token();
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto res = make_http_client()->send(req);
    stopper.join();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "cancelled");
    EXPECT_LT(elapsed(start), std::chrono::milliseconds(800));
  }
}

// Off, content decoding neither asks for compression nor undoes a
// Content-Encoding the server put on the bytes.
TEST(http_curl, without_content_decoding_the_body_is_the_bytes_as_sent) {
  const std::string gzip_of_hi(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\xc8\x04\x00\xac\x2a\x93\xd8\x02\x00\x00\x00", 22);
  for (const bool decode : {true, false}) {
    one_shot_server server("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 22\r\n\r\n" + gzip_of_hi);
    http_request req;
    req.url = server.url();
    req.proxy.kind = http_proxy::mode::none;
    req.decode_content = decode;
    auto res = make_http_client()->send(req);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->body, decode ? "hi" : gzip_of_hi);
    EXPECT_EQ(server.request().find("Accept-Encoding") != std::string::npos, decode);
  }
}

}  // namespace
}  // namespace dorvan::platform
