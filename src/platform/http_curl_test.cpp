/*
 * Runs the client from make_http_client() against a loopback_server and checks both ends of the
 * exchange: the result that send() returns, and the raw request text the server recorded. Most
 * tests script one exact HTTP/1.1 answer through answering(), send one request and read that
 * request back with first_request(). The connection tests use handlers that number their answers
 * and go through bodies_of(), since reuse shows only when one client sends several requests. The
 * time-out and stop tests also measure elapsed time, with limits below the moment at which the
 * server would have answered or closed by itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/http.h"
#include "tests/support/loopback_server.h"

namespace dorvan::platform {
namespace {

using test_support::canned_response;
using test_support::loopback_server;
using test_support::recorded_request;

// Every request gets `answer`, written as is, after `delay`; the connection
// closes `hold` after it.
auto answering(std::string answer, std::chrono::milliseconds delay = {}, std::chrono::milliseconds hold = {})
    -> loopback_server::handler {
  auto response = canned_response::exactly(std::move(answer));
  response.delay = delay;
  response.hold = hold;
  return test_support::always(response);
}

// The first request that arrived, as sent.
auto first_request(const loopback_server& server) -> std::string {
  // An empty string stands for "nothing arrived", so the callers' checks on the request's start or
  // end fail instead of front() being called on an empty vector.
  const auto requests = server.requests();
  return requests.empty() ? std::string() : requests.front().raw;
}

TEST(http_curl, sends_method_headers_body_and_reads_the_answer) {
  loopback_server server(
      answering("HTTP/1.1 201 Created\r\nX-Sentry-Rate-Limits: 60:error\r\nContent-Length: 2\r\n\r\nok"));
  http_request req;
  req.method = "POST";
  req.url = server.url("/api/1/envelope/");
  // libcurl takes a header line with nothing after the colon as an order to drop that header, so
  // an empty value needs its own handling to go out as the bare `Accept:` line expected below.
  req.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"Accept", ""}};
  // The length is given because a string built from the literal alone would end at the zero byte
  // and hold only "a".
  req.body = std::string("a\0b", 3);
  req.user_agent = "dorvan-test/1.0";
  req.proxy.kind = http_proxy::mode::none;
  auto res = make_http_client()->send(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->head.status, 201);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(res->head.content_length, 2u);
  // The server wrote the name in mixed case; the lower-case lookup relies on find_header ignoring
  // case.
  EXPECT_EQ(find_header(res->head.headers, "x-sentry-rate-limits"), "60:error");
  const auto sent = first_request(server);
  EXPECT_TRUE(sent.starts_with("POST /api/1/envelope/ HTTP/1.1\r\n"));
  EXPECT_NE(sent.find("User-Agent: dorvan-test/1.0\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Content-Type: application/x-sentry-envelope\r\n"), std::string::npos);
  EXPECT_NE(sent.find("Accept:\r\n"), std::string::npos);
  // Seven bytes: the four of the blank line that ends the headers, then the three of the body, so
  // the zero byte must have crossed unchanged and nothing may follow it.
  EXPECT_TRUE(sent.ends_with(std::string("\r\n\r\na\0b", 7)));
}

// For larger HTTP/1.1 uploads libcurl can add `Expect: 100-continue` by itself and hold the body
// back until the server agrees or a wait runs out. The loopback answer contains no such interim
// reply, so the header must be absent and all 4096 bytes must follow the headers.
TEST(http_curl, a_large_body_goes_without_waiting_for_a_go_ahead) {
  loopback_server server(answering("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  http_request req;
  req.method = "POST";
  req.url = server.url("/api/1/envelope/");
  req.body = std::string(4096, 'e');
  req.proxy.kind = http_proxy::mode::none;
  auto res = make_http_client()->send(req);
  ASSERT_TRUE(res) << res.error();
  const auto sent = first_request(server);
  // On failure only the header part is printed, without the 4096 filler bytes.
  EXPECT_EQ(sent.find("Expect:"), std::string::npos) << sent.substr(0, sent.find("\r\n\r\n"));
  EXPECT_TRUE(sent.ends_with("\r\n\r\n" + std::string(4096, 'e')));
}

// Sends `count` requests to `url` one after another, with one client, each
// direct and with a 5 s time-out (`adjust` may change request i, or wait
// before it), and joins the bodies; the first failure ends it.
auto bodies_of(const std::string& url, int count, const std::function<void(int, http_request&)>& adjust)
    -> std::expected<std::string, std::string> {
  // The client lives across the whole loop because the connections it keeps open can serve a later
  // request only through the same client.
  auto client = make_http_client();
  std::string bodies;
  for (int i = 0; i < count; ++i) {
    http_request req;
    req.url = url;
    req.proxy.kind = http_proxy::mode::none;
    req.timeout = std::chrono::seconds(5);
    // Runs after the defaults are set, so it can override them, and before the send, so a sleep in
    // it falls between two requests.
    adjust(i, req);
    auto res = client->send(req);
    if (!res) return std::unexpected("request " + std::to_string(i) + ": " + res.error());
    bodies += res->body;
  }
  return bodies;
}

// A server that takes one connection only and answers every request on it.
TEST(http_curl, requests_to_one_server_share_a_kept_alive_connection) {
  std::atomic<int> answered = 0;
  loopback_server server([&](const recorded_request&) {
    // The counter gives bodies "0", "1" and "2", so the joined "012" shows that each request got
    // its own answer in order. Content-Length is fixed at 1, which holds only while the counter
    // has one digit.
    auto answer = canned_response::exactly("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(answered++));
    answer.keep_open = true;
    return std::optional(answer);
  });
  const std::string url = server.url("/");
  // Both ways of running a transfer: plain, and watched for stalls.
  const auto bodies = bodies_of(url, 3, [](int i, http_request& req) {
    // Only the middle request is watched, so the one connection has to pass from a plain transfer
    // to a watched one and back.
    if (i == 1) req.stall_timeout = std::chrono::seconds(5);
  });
  ASSERT_TRUE(bodies) << bodies.error();
  EXPECT_EQ(*bodies, "012");
  EXPECT_EQ(server.connections(), 1u);
}

// A kept connection that the server has closed meanwhile is not reused:
// the next request goes on a new one.
TEST(http_curl, a_request_after_the_server_closed_the_kept_connection_opens_a_new_one) {
  // Answered as if the connection stayed open, then closed.
  std::atomic<int> answered = 0;
  // Unlike the test above, keep_open is not set, and the answer carries no `Connection: close`, so
  // its headers don't tell the client that the connection is ending.
  loopback_server server([&](const recorded_request&) {
    return std::optional(
        canned_response::exactly("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(answered++)));
  });
  const std::string url = server.url("/");
  const auto bodies = bodies_of(url, 2, [](int i, http_request&) {
    // Gives the server's close time to reach the client before the second request picks a
    // connection.
    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  ASSERT_TRUE(bodies) << bodies.error();
  EXPECT_EQ(*bodies, "01");
  EXPECT_EQ(server.connections(), 2u);
}

TEST(http_curl, streams_a_chunked_body_without_a_length) {
  // The chunks "abc" and "de" and the closing zero-size chunk must arrive as "abcde", with the
  // sizes and line ends of the chunked framing removed.
  loopback_server server(
      answering("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  http_request req;
  req.url = server.url();
  req.proxy.kind = http_proxy::mode::none;
  // Stays empty unless on_head runs, so the ASSERT below tells a missing call from a head with
  // default values.
  std::optional<http_head> head;
  std::string streamed;
  req.on_head = [&](const http_head& h) {
    head = h;
    return true;
  };
  req.on_body = [&](std::span<const std::byte> chunk) {
    // Appends, since the body may come in several pieces whose borders need not match the server's
    // chunks.
    streamed.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  auto res = make_http_client()->send(req);
  ASSERT_TRUE(res) << res.error();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_FALSE(head->content_length);
  EXPECT_EQ(streamed, "abcde");
  // With on_body set, the bytes go to the callback and are not collected in the response as well.
  EXPECT_TRUE(res->body.empty());
}

TEST(http_curl, a_callback_that_declines_aborts_the_transfer) {
  loopback_server server(answering("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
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
    loopback_server server(answering("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"));
    http_request req;
    req.url = server.url();
    req.proxy.kind = http_proxy::mode::none;
    auto res = make_http_client()->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->head.status, 503);
  }
  {
    std::string url;
    { url = loopback_server().url(); }  // closed again: nothing listens there now
    http_request req;
    req.url = url;
    req.proxy.kind = http_proxy::mode::none;
    auto res = make_http_client()->send(req);
    ASSERT_FALSE(res);
    // Leaves out the first letter so that both "Connect" and "connect" match.
    EXPECT_NE(res.error().find("onnect"), std::string::npos) << res.error();
  }
  {
    loopback_server server(answering("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::chrono::milliseconds(1500)));
    http_request req;
    req.url = server.url();
    req.proxy.kind = http_proxy::mode::none;
    req.timeout = std::chrono::milliseconds(200);
    const auto start = std::chrono::steady_clock::now();
    auto res = make_http_client()->send(req);
    EXPECT_FALSE(res);
    // The answer is due after 1500 ms, so ending within 1200 ms shows that the 200 ms time-out
    // ended the request; the margin allows for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  }
  {
    http_request req;
    // libcurl can read file URLs itself, so a success here would hand back a local file as if a
    // server had answered.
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
    // The connection is held for 2500 ms, past the 1500 ms limit below, so the server's close
    // cannot be what ends the request.
    loopback_server server(answering(stalled, {}, std::chrono::milliseconds(2500)));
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
    // The message counts in whole seconds: 600 ms is reported as 1 s, not cut down to 0.
    EXPECT_EQ(res.error(), "the server sent no data for 1 s");
    // The bytes that came before the stall still reach the callback, although the request fails.
    EXPECT_EQ(got, "abc");
    EXPECT_GE(elapsed(start), std::chrono::milliseconds(600));
    EXPECT_LT(elapsed(start), std::chrono::milliseconds(1500));
  }
  {
    loopback_server server(answering(stalled, {}, std::chrono::milliseconds(2500)));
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
    // Joined before the first ASSERT, which returns from the test on failure: destroying a
    // std::thread that is still joinable would terminate the process.
    stopper.join();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "cancelled");
    // The stop comes at about 300 ms, which leaves some 500 ms for the transfer to notice it.
    EXPECT_LT(elapsed(start), std::chrono::milliseconds(800));
  }
}

// Off, content decoding neither asks for compression nor undoes a
// Content-Encoding the server put on the bytes.
TEST(http_curl, without_content_decoding_the_body_is_the_bytes_as_sent) {
  // The explicit length keeps the zero bytes in the string and matches the Content-Length of 22 in
  // the answer.
  const std::string gzip_of_hi(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\xc8\x04\x00\xac\x2a\x93\xd8\x02\x00\x00\x00", 22);
  for (const bool decode : {true, false}) {
    loopback_server server(
        answering("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 22\r\n\r\n" + gzip_of_hi));
    http_request req;
    req.url = server.url();
    req.proxy.kind = http_proxy::mode::none;
    req.decode_content = decode;
    auto res = make_http_client()->send(req);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->body, decode ? "hi" : gzip_of_hi);
    // One comparison covers both passes: the header must be present when decoding is on and absent
    // when it is off. The server is new in each pass, so its first request is this pass's own.
    EXPECT_EQ(first_request(server).find("Accept-Encoding") != std::string::npos, decode);
  }
}

}  // namespace
}  // namespace dorvan::platform
