#pragma once
// A recording HTTP client for unit tests: answers from a queue of scripted
// results and keeps every request it was given.

#include <deque>
#include <mutex>

#include "platform/http.h"

namespace dorvan::platform {

class fake_http_client final : public http_client {
 public:
  using result = std::expected<http_response, std::string>;

  void push(result r) {
    std::lock_guard lock(m_mutex);
    m_answers.push_back(std::move(r));
  }
  // A response with this status, body and headers; content_length follows the body.
  void push(int status, std::string body, http_headers headers = {}) {
    http_response r;
    r.head.status = status;
    r.head.headers = std::move(headers);
    r.head.content_length = body.size();
    r.body = std::move(body);
    push(result(std::move(r)));
  }

  auto send(const http_request& request) -> result override {
    result answer = std::unexpected(std::string("no scripted answer"));
    {
      std::lock_guard lock(m_mutex);
      m_requests.push_back(request);
      if (!m_answers.empty()) {
        answer = std::move(m_answers.front());
        m_answers.pop_front();
      }
    }
    if (!answer) return answer;
    if (request.on_head && !request.on_head(answer->head)) return std::unexpected(std::string("aborted"));
    if (request.on_body) {
      const auto* data = reinterpret_cast<const std::byte*>(answer->body.data());
      if (!answer->body.empty() && !request.on_body({data, answer->body.size()}))
        return std::unexpected(std::string("aborted"));
      answer->body.clear();
    }
    return answer;
  }

  auto requests() const -> std::vector<http_request> {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  mutable std::mutex m_mutex;
  std::deque<result> m_answers;
  std::vector<http_request> m_requests;
};

}  // namespace dorvan::platform
