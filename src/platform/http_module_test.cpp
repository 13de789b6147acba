#include "platform/http_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_server.h"
#include "tests/support/temp_folder.h"

namespace dorvan::platform {
namespace {

using test_support::loopback_server;
using test_support::temp_folder;

auto get(const std::string& url) -> http_request {
  http_request request;
  request.url = url;
  request.timeout = std::chrono::seconds(60);
  return request;
}

struct refused_module {
  const char* name;
  std::filesystem::path file;
  std::string reason;  // part of the error after the common prefix
};

void PrintTo(const refused_module& row, std::ostream* out) {
  *out << row.name;
}

class http_module_refused : public testing::TestWithParam<refused_module> {};

// A module that cannot serve fails every send with the same clear error (the
// report stays in the outbox), and nothing reaches the network.
TEST_P(http_module_refused, fails_each_send_cleanly) {
  const auto& row = GetParam();
  loopback_server server;
  const auto client = make_http_client_from_module(row.file, {.client = {}, .install_tls_provider = true});
  const std::string named = row.file.empty() ? std::string(k_http_module_file) : row.file.string();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto result = client->send(get(server.url("/")));
    ASSERT_FALSE(result.has_value()) << "attempt " << attempt;
    EXPECT_TRUE(result.error().starts_with("the HTTP module `" + named + "` could not be loaded: ")) << result.error();
    EXPECT_NE(result.error().find(row.reason), std::string::npos) << result.error();
  }
  EXPECT_EQ(server.connections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    modules, http_module_refused,
    testing::Values(
        refused_module{"missing", "/nonexistent folder \u00e9/libdorvan-builder-http.so", "No such file or directory"},
        refused_module{"without_entry", DORVAN_TEST_MODULE_WITHOUT_ENTRY, "undefined symbol: dorvan_http_module_v1"},
        // The newer module an update leaves at the path an older process
        // would load it from.
        refused_module{"other_build", DORVAN_TEST_MODULE_OTHER_BUILD, "it belongs to build 0.0.0-other"},
        refused_module{"folder_unknown", "", "the folder of the calling binary is unknown"}),
    [](const testing::TestParamInfo<refused_module>& info) { return std::string(info.param.name); });

// A send after a failed load tries again: once the module is in place, under
// a folder named with a space and an accent, the same client sends over TLS
// with the provider set up through the module.
TEST(http_module, loads_at_a_later_send_once_the_module_is_there) {
  const temp_folder folder("http module");
  const auto identity = test_support::make_loopback_identity(folder.path);
  loopback_server server(test_support::always(test_support::canned_response::exactly(
                             "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello")),
                         identity);
  const auto module = folder / k_http_module_file;
  const auto client =
      make_http_client_from_module(module, {.client = {.extra_ca_file = identity.cert}, .install_tls_provider = true});

  const auto missing = client->send(get(server.url("/first")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("could not be loaded"), std::string::npos) << missing.error();

  std::filesystem::copy_file(DORVAN_HTTP_MODULE_FILE, module);
  const auto sent = client->send(get(server.url("/second")));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(sent->head.status, 200);
  EXPECT_EQ(sent->body, "hello");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests().front().raw.starts_with("GET /second ")) << server.requests().front().raw;
}

// Several threads whose first send comes at once all get through the one
// client the module made.
TEST(http_module, first_sends_from_several_threads_all_arrive) {
  loopback_server server;
  const auto client = make_http_client_from_module(DORVAN_HTTP_MODULE_FILE);
  constexpr int k_threads = 8;
  std::vector<std::expected<http_response, std::string>> results(k_threads, std::unexpected("not sent"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < k_threads; ++i) {
      threads.emplace_back([&, i] { results[i] = client->send(get(server.url("/" + std::to_string(i)))); });
    }
  }
  for (int i = 0; i < k_threads; ++i) {
    ASSERT_TRUE(results[i].has_value()) << i << ": " << results[i].error();
    EXPECT_EQ(results[i]->head.status, 200) << i;
  }
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(k_threads));
}

}  // namespace
}  // namespace dorvan::platform
