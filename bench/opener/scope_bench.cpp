// The scope check that every open_url call makes: deny values, then allow
// values, each a URL pattern compiled for the call. Its floor is what the
// check cannot avoid, parsing the address once.
#include <benchmark/benchmark.h>

#include "services/opener/scope.h"
#include "url/url.h"

namespace {

using json = nlohmann::json;
using dorvan::services::opener::check_scope;
using dorvan::services::opener::target_kind;

auto app_grant() -> dorvan::shell::call_grant {
  dorvan::shell::call_grant grant;
  grant.entries.emplace_back();
  grant.global.allow = {json{{"url", "mailto:*"}}, json{{"url", "tel:*"}}, json{{"url", "http://*"}},
                        json{{"url", "https://*"}}};
  return grant;
}

constexpr const char* k_allowed = "https://vantoro.app/help/building?topic=bricks#hinges";
constexpr const char* k_refused = "file:///home/player/.ssh/id_ed25519";

void floor_parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dorvan::url::url::parse(k_allowed));
}
BENCHMARK(floor_parse);

void scope_allowed_https(benchmark::State& state) {
  const auto grant = app_grant();
  for (auto _ : state) benchmark::DoNotOptimize(check_scope(grant, target_kind::url, k_allowed, std::nullopt));
}
BENCHMARK(scope_allowed_https);

void scope_refused_file(benchmark::State& state) {
  const auto grant = app_grant();
  for (auto _ : state) benchmark::DoNotOptimize(check_scope(grant, target_kind::url, k_refused, std::nullopt));
}
BENCHMARK(scope_refused_file);

}  // namespace

BENCHMARK_MAIN();
