/*
 * Checks which environment variables decide the proxies and the certificate setting. Each row
 * builds a made-up environment with env_of and passes it to from_environment, so the real process
 * environment plays no part. The results are read both from the fields and through proxy_for.
 */
#include "services/reporting/network_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace dorvan::services::reporting {
namespace {

// The returned function owns the map, so the pointers it hands out stay valid as long as it lives.
// That is enough here, since from_environment copies the values into strings before returning.
auto env_of(std::map<std::string, std::string> vars) -> env_lookup {
  return [vars = std::move(vars)](const char* name) -> const char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(network_settings, proxies_follow_their_order_of_precedence) {
  struct row {
    const char* name;
    std::map<std::string, std::string> env;
    const char* http;
    const char* https;
  };
  // The fallback runs one way: an HTTP proxy alone also serves https, while an HTTPS proxy alone
  // leaves http direct.
  const row rows[] = {
      {"none", {}, "", ""},
      {"HTTP_PROXY only: both", {{"HTTP_PROXY", "http://a:1"}}, "http://a:1", "http://a:1"},
      {"http_proxy only: both", {{"http_proxy", "http://b:1"}}, "http://b:1", "http://b:1"},
      {"https_proxy only: https", {{"https_proxy", "http://c:1"}}, "", "http://c:1"},
      {"HTTPS_PROXY only: https", {{"HTTPS_PROXY", "http://d:1"}}, "", "http://d:1"},
      {"upper before lower",
       {{"HTTP_PROXY", "http://a:1"},
        {"http_proxy", "http://b:1"},
        {"HTTPS_PROXY", "http://d:1"},
        {"https_proxy", "http://c:1"}},
       "http://a:1",
       "http://d:1"},
      {"each its own", {{"http_proxy", "http://b:1"}, {"https_proxy", "http://c:1"}}, "http://b:1", "http://c:1"},
  };
  for (const auto& r : rows) {
    const auto s = network_settings::from_environment(env_of(r.env));
    EXPECT_EQ(s.http_proxy, r.http) << r.name;
    EXPECT_EQ(s.https_proxy, r.https) << r.name;
    const auto direct = platform::http_proxy::mode::none;
    // Compares two truths: the proxy must be direct exactly when the row expects an empty HTTP
    // proxy.
    EXPECT_EQ(s.proxy_for("http").kind == direct, std::string(r.http).empty()) << r.name;
    EXPECT_EQ(s.proxy_for("https").url, r.https) << r.name;
  }
}

TEST(network_settings, only_the_exact_word_false_turns_certificate_checks_off) {
  // Other spellings, an empty value and even a trailing space must leave certificate checks on.
  const std::pair<const char*, bool> rows[] = {{"false", true}, {"False", false}, {"FALSE", false}, {"0", false},
                                               {"", false},     {"true", false},  {"false ", false}};
  for (const auto& [value, accept] : rows)
    EXPECT_EQ(network_settings::from_environment(env_of({{"SSL_VERIFY", value}})).accept_invalid_certs, accept)
        << value;
  // With the variable unset, the default of false stands.
  EXPECT_FALSE(network_settings::from_environment(env_of({})).accept_invalid_certs);
}

}  // namespace
}  // namespace dorvan::services::reporting
