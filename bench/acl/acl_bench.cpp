// The permission check that every page call pays: classify the calling page
// by its URL, then resolve the command key against the generated tables.
// Goal: under 1 microsecond median for a granted call from the hosted page.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "bridge/acl/authority.h"
#include "bridge/acl/generated_tables.h"

namespace {

using dorvan::acl::authority;
using dorvan::acl::classify_caller;

constexpr std::string_view k_asset_scheme = "vantoro-app";

auto tables_authority() -> const authority& {
  static const authority a = [] {
    auto created = authority::create(dorvan::acl::generated_tables());
    if (!created) {
      std::cerr << created.error() << '\n';
      std::abort();
    }
    return std::move(*created);
  }();
  return a;
}

void run_check(benchmark::State& state, std::string_view key, const std::string& page, bool expect_granted) {
  const authority& a = tables_authority();
  if (a.resolve_access(key, "main", "main", classify_caller(page, k_asset_scheme)).has_value() != expect_granted) {
    state.SkipWithError("unexpected decision");
    return;
  }
  for (auto _ : state) {
    auto who = classify_caller(page, k_asset_scheme);
    auto granted = a.resolve_access(key, "main", "main", who);
    benchmark::DoNotOptimize(granted);
  }
}

// The hot call of the game: get_mouse_delta from a page of the production
// origin, through classification and resolution.
void granted_remote_call(benchmark::State& state) {
  run_check(state, "get_mouse_delta", std::string(DORVAN_PRODUCTION_ORIGIN) + "/play/world?id=42#camera", true);
}
// Staging is the second remote entry: one more pattern tested.
void granted_staging_call(benchmark::State& state) {
  run_check(state, "plugin:window|inner_size", std::string(DORVAN_STAGING_ORIGIN) + "/", true);
}
void granted_local_call(benchmark::State& state) {
  run_check(state, "save_web_storage_migration", "vantoro-app://localhost/index.html", true);
}
void refused_remote_call(benchmark::State& state) {
  run_check(state, "save_web_storage_migration", std::string(DORVAN_PRODUCTION_ORIGIN) + "/", false);
}

// Resolution alone, for a caller classified once (as a bridge that caches the
// classification per page load would do).
void resolve_only_remote(benchmark::State& state) {
  const authority& a = tables_authority();
  const auto who = classify_caller(std::string(DORVAN_PRODUCTION_ORIGIN) + "/play", k_asset_scheme);
  for (auto _ : state) {
    auto granted = a.resolve_access("get_mouse_delta", "main", "main", who);
    benchmark::DoNotOptimize(granted);
  }
}

void classify_only_remote(benchmark::State& state) {
  const std::string page = std::string(DORVAN_PRODUCTION_ORIGIN) + "/play/world?id=42#camera";
  for (auto _ : state) {
    auto who = classify_caller(page, k_asset_scheme);
    benchmark::DoNotOptimize(who);
  }
}

// Repetitions give a median across runs, not only a mean.
#define DORVAN_ACL_BENCH(fn) BENCHMARK(fn)->Repetitions(15)->ReportAggregatesOnly(true)
DORVAN_ACL_BENCH(granted_remote_call);
DORVAN_ACL_BENCH(granted_staging_call);
DORVAN_ACL_BENCH(granted_local_call);
DORVAN_ACL_BENCH(refused_remote_call);
DORVAN_ACL_BENCH(resolve_only_remote);
DORVAN_ACL_BENCH(classify_only_remote);

}  // namespace

BENCHMARK_MAIN();
