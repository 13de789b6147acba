// Parses every valid input of the URL test data (with its base where it has
// one). Compare with Node's URL on the same inputs: bench/url/compare.sh.
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "url/url.h"

namespace {

struct input {
  std::string text;
  std::optional<std::string> base_text;
  std::optional<dorvan::url::url> base;
};

const std::vector<input>& inputs() {
  static const std::vector<input> all = [] {
    std::vector<input> out;
    std::ifstream in(std::string(DORVAN_REFERENCE_DIR) + "/urltestdata.json");
    auto data = nlohmann::json::parse(in);
    for (const auto& c : data) {
      if (!c.is_object() || c.value("failure", false)) continue;
      input i{c["input"].get<std::string>(), std::nullopt, std::nullopt};
      if (c["base"].is_string()) {
        i.base_text = c["base"].get<std::string>();
        auto b = dorvan::url::url::parse(*i.base_text);
        if (!b) continue;
        i.base = *b;
      }
      if (!dorvan::url::url::parse(i.text, i.base ? &*i.base : nullptr)) continue;
      out.push_back(std::move(i));
    }
    return out;
  }();
  return all;
}

// Bases parsed once, as a caller holding a base URL does.
void parse_valid_inputs(benchmark::State& state) {
  const auto& all = inputs();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& i : all) {
      auto u = dorvan::url::url::parse(i.text, i.base ? &*i.base : nullptr);
      bytes += u->href().size();
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
  state.counters["urls"] = static_cast<double>(all.size());
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(parse_valid_inputs);

// Bases given as text and parsed on every call, as Node's `new URL(input, base)` does.
void parse_valid_inputs_with_base_text(benchmark::State& state) {
  const auto& all = inputs();
  for (auto _ : state) {
    for (const auto& i : all) {
      auto u = i.base_text ? dorvan::url::url::parse(i.text, std::string_view(*i.base_text))
                           : dorvan::url::url::parse(i.text);
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
  state.counters["urls"] = static_cast<double>(all.size());
}
BENCHMARK(parse_valid_inputs_with_base_text);

}  // namespace

BENCHMARK_MAIN();
