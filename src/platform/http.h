#pragma once
// HTTP(S) requests for the services that talk to the outside world (the
// updater's service and downloads, the crash-reporting transport). The Linux
// implementation is libcurl on OpenSSL.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvan::platform {

using http_headers = std::vector<std::pair<std::string, std::string>>;

// The first case-insensitive match of `name`, or nothing.
auto find_header(const http_headers& headers, std::string_view name) -> std::optional<std::string_view>;

struct http_proxy {
  enum class mode {
    environment,  // libcurl's reading of http_proxy, https_proxy, all_proxy, no_proxy
    none,         // direct, whatever the environment says
    url,          // the given proxy address
  };
  mode kind = mode::environment;
  std::string url;
};

// The status line and headers, known before the body arrives.
struct http_head {
  int status = 0;
  http_headers headers;                         // in arrival order, names as sent
  std::optional<std::uint64_t> content_length;  // absent when the server gave none
};

struct http_request {
  std::string method = "GET";
  std::string url;
  http_headers headers;
  std::string body;
  std::string user_agent;
  // Whole request, connection to last byte; zero means no limit.
  std::chrono::milliseconds timeout{0};
  // The longest wait for the next byte of the answer; zero means no limit.
  // Exceeded, the request fails with "no data received for N s".
  std::chrono::milliseconds stall_timeout{0};
  // Ask for compressed transfer (Accept-Encoding) and decode what the server
  // compressed. Off, the body is the bytes as published, even when the
  // server labels them with a Content-Encoding.
  bool decode_content = true;
  // Requested, the transfer ends at once with the error "cancelled".
  std::stop_token stop;
  http_proxy proxy;
  bool verify_tls = true;
  // Off: a redirect is a response like any other, for callers that follow it
  // themselves (the headers of a request are sent to every host it is
  // redirected to).
  bool follow_redirects = true;
  // Bytes read from the connection at a time (and at most passed to
  // `on_body` at once); zero keeps libcurl's default of 16 KiB.
  std::size_t receive_buffer = 0;
  // Called once, before the first body chunk. Returning false aborts the
  // transfer (the result is then the error "aborted").
  std::function<bool(const http_head&)> on_head;
  // When set, the body is streamed here chunk by chunk and not collected in
  // the response. Returning false aborts the transfer.
  std::function<bool(std::span<const std::byte>)> on_body;
};

struct http_response {
  http_head head;
  std::string body;  // empty when the request streamed its body
};

class http_client {
 public:
  virtual ~http_client() = default;
  // Blocking, on the calling thread; safe to call from several threads at
  // once. Any answer of the server, whatever its status, is a response; the
  // error is for transport failures (resolution, connection, TLS, time-out),
  // worded as libcurl describes them, and for the request's own limits
  // ("aborted", "cancelled", the stall time-out).
  virtual auto send(const http_request& request) -> std::expected<http_response, std::string> = 0;
};

struct http_client_options {
  // Extra certificate authorities (PEM file) trusted beside the system's
  // store; used by test builds only.
  std::string extra_ca_file;
};

auto make_http_client(const http_client_options& options = {}) -> std::unique_ptr<http_client>;

}  // namespace dorvan::platform
