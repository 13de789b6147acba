// Validation and save of an 8 MiB migration payload, against the candidates
// for the validator and against writing the same bytes to a file.
#include "storage_migration/storage_migration.h"

#include "platform/app_paths_fake.h"

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace dorvan;

// Web-storage values are mostly JSON text kept as strings, so the payload is
// an object of long strings full of escaped quotes and some non-ASCII text.
auto make_payload() -> const std::string& {
  // Built once, on the first call, and shared by the benchmarks. Each of them fetches it before
  // its timing loop, so the slow construction is never measured.
  static const std::string payload = [] {
    std::string value;
    for (int i = 0; i < 2000; ++i) {
      // Each element has ten quotes, and each quote gains a backslash when the value is dumped as
      // a string, so the 2000 elements grow from about 103 kB to about 123 kB.
      value += R"({"part":"brick-2x4","x":)" + std::to_string(i) + R"(,"label":"Stein über"},)";
    }
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    std::string text;
    for (int i = 0;; ++i) {
      object["dorvan-key-" + std::to_string(i)] = value;
      std::string next = object.dump();
      // Adds one entry at a time until the text would pass the limit, and keeps the last one that
      // fitted. With a limit of 8 MiB that is 68 entries, about 8.36 million bytes; the 69th would
      // go over.
      if (next.size() > storage_migration::k_max_payload_bytes) {
        break;
      }
      text = std::move(next);
    }
    return text;
  }();
  return payload;
}

void bench_validate_payload(benchmark::State& state) {
  const auto& payload = make_payload();
  for (auto _ : state) {
    auto valid = storage_migration::validate_payload(payload);
    if (!valid) {
      // Marks the benchmark as failed with the validator's message; the loop must then be left by
      // hand.
      state.SkipWithError(valid.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void bench_simdjson_dom(benchmark::State& state) {
  const auto& payload = make_payload();
  for (auto _ : state) {
    // A new parser for each pass, so its buffers are allocated inside the timed part, as in a
    // single validation.
    simdjson::dom::parser parser;
    auto document = parser.parse(payload);
    // The error is tested first because value_unsafe() does no check of its own and may be read
    // only after success.
    benchmark::DoNotOptimize(document.error() == simdjson::SUCCESS && document.value_unsafe().is_object());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

// Takes the parser's events without building a document and keeps only the kind of the first
// value: 1 for an object, 0 for anything else, -1 while none has come. For [{}] the array notes 0
// first, and the inner object's 1 is then ignored. Keys and closing events note nothing, since
// they cannot come first. Returning true lets parsing go on.
struct counting_sax : nlohmann::json_sax<nlohmann::json> {
  int depth_zero_kind = -1;
  bool null() override { return note(0); }
  bool boolean(bool) override { return note(0); }
  bool number_integer(number_integer_t) override { return note(0); }
  bool number_unsigned(number_unsigned_t) override { return note(0); }
  bool number_float(number_float_t, const string_t&) override { return note(0); }
  bool string(string_t&) override { return note(0); }
  bool binary(binary_t&) override { return note(0); }
  bool start_object(std::size_t) override { return note(1); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return note(0); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  bool note(int kind) {
    if (depth_zero_kind < 0) {
      depth_zero_kind = kind;
    }
    return true;
  }
};

void bench_nlohmann_sax(benchmark::State& state) {
  const auto& payload = make_payload();
  for (auto _ : state) {
    counting_sax sax;
    // Both halves are needed: the parse result covers syntax, and the kind rejects valid JSON
    // whose top level is not an object.
    benchmark::DoNotOptimize(nlohmann::json::sax_parse(payload, &sax) && sax.depth_zero_kind == 1);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

void bench_nlohmann_accept(benchmark::State& state) {
  const auto& payload = make_payload();
  for (auto _ : state) {
    // Checks syntax only, so a top-level array or number would pass too; it does less than the two
    // candidates above.
    benchmark::DoNotOptimize(nlohmann::json::accept(payload));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

auto bench_dir() -> fs::path {
  static const fs::path dir = [] {
    // mkdtemp() replaces the X characters in place, so it needs a writable string, and the path is
    // read back from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "dorvan-migration-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    return fs::path{pattern};
  }();
  return dir;
}

void bench_save(benchmark::State& state) {
  const auto& payload = make_payload();
  // A subfolder of its own keeps the saved files apart from floor.json, while main still removes
  // both with the parent.
  platform::fake_app_paths paths{bench_dir() / "save"};
  for (auto _ : state) {
    auto saved = storage_migration::save_web_storage_migration(paths, payload);
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

// The floor: the same bytes written over a file, no checks, no flush to disk.
void bench_write_floor(benchmark::State& state) {
  const auto& payload = make_payload();
  const fs::path target = bench_dir() / "floor.json";
  for (auto _ : state) {
    // Opened inside the loop and closed at the end of each pass, so the timing covers truncating
    // the file and handing the last buffered bytes to the system.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}

BENCHMARK(bench_validate_payload)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_simdjson_dom)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_nlohmann_sax)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_nlohmann_accept)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_save)->Unit(benchmark::kMillisecond);
BENCHMARK(bench_write_floor)->Unit(benchmark::kMillisecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN() so that the temporary folder can be removed once the
// benchmarks are done.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  // If a filter left out both file benchmarks, this call creates the folder and it is removed at
  // once. The error_code overload keeps a failed removal from throwing.
  fs::remove_all(bench_dir(), ignored);
  return 0;
}
