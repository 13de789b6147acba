// What a page's error envelope costs the reporting thread, from the text the
// page sent to the request handed to the HTTP client (which answers at once
// here): reading the envelope, rewriting the page's event, merging the native
// scope, writing the envelope out. Its floor is the least any rewrite must
// do: parse the event's JSON once and write it out once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "services/reporting/client.h"
#include "services/reporting/page_event.h"
#include "services/reporting/sentry_plugin.h"

namespace {

using nlohmann::json;
namespace reporting = dorvan::services::reporting;
namespace platform = dorvan::platform;

// A service on the other side of the world costs this machine nothing.
class instant_service final : public platform::http_client {
 public:
  auto send(const platform::http_request&) -> std::expected<platform::http_response, std::string> override {
    platform::http_response r;
    r.head.status = 200;
    r.body = "{}";
    return r;
  }
};

// An error envelope as the browser SDK writes one: about 3.3 KB.
auto page_envelope() -> std::string {
  json frames = json::array();
  for (int i = 0; i < 12; ++i)
    frames.push_back({{"filename", "https://vantoro.app/assets/game-" + std::to_string(i) + ".js"},
                      {"function", "handler" + std::to_string(i)},
                      {"lineno", 100 + i},
                      {"colno", 17},
                      {"in_app", true}});
  json crumbs = json::array();
  for (int i = 0; i < 10; ++i)
    crumbs.push_back(
        {{"timestamp", 1765867190 + i}, {"category", "ui.click"}, {"message", "button#build-" + std::to_string(i)}});
  const json event = {
      {"event_id", "4f8e2a7c9b0d4e61a3c5f7e9b1d3a5c7"},
      {"timestamp", 1765867200.123},
      {"platform", "javascript"},
      {"level", "error"},
      {"release", "page@9.9.9"},
      {"environment", "page-env"},
      {"sdk", {{"name", "sentry.javascript.browser"}, {"version", "11.27.0"}}},
      {"exception",
       {{"values",
         {{{"type", "TypeError"},
           {"value", "Cannot read properties of undefined (reading 'x')"},
           {"stacktrace", {{"frames", frames}}},
           {"mechanism", {{"type", "onerror"}, {"handled", false}}}}}}}},
      {"breadcrumbs", crumbs},
      {"request",
       {{"url", "https://vantoro.app/play/level/3"},
        {"headers",
         {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15"},
          {"Referer", "https://vantoro.app/"}}}}},
      {"contexts", {{"trace", {{"trace_id", "0123456789abcdef0123456789abcdef"}, {"span_id", "0123456789abcdef"}}}}},
      {"tags", {{"scene", "workshop"}}},
  };
  const json header = {{"event_id", "4f8e2a7c9b0d4e61a3c5f7e9b1d3a5c7"},
                       {"sent_at", "2025-12-16T06:00:00.000Z"},
                       {"dsn", "https://pagekey@o0.ingest.invalid/7"},
                       {"sdk", event["sdk"]}};
  return header.dump() + "\n" + json{{"type", "event"}}.dump() + "\n" + event.dump() + "\n";
}

auto event_of(const std::string& envelope) -> std::string {
  const auto second = envelope.find('\n', envelope.find('\n') + 1);
  return envelope.substr(second + 1, envelope.size() - second - 2);
}

void floor_parse_and_write(benchmark::State& state) {
  const auto event = event_of(page_envelope());
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(event).dump());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * event.size()));
}
BENCHMARK(floor_parse_and_write);

// The rewrite of the page's event alone, from its text with the native
// scope of 20 breadcrumbs and a tag: what the floor's parse and write stand
// for.
void page_event_rewrite(benchmark::State& state) {
  const auto event = event_of(page_envelope());
  reporting::scope s;
  s.set_tag("os", "linux");
  for (int i = 0; i < 20; ++i)
    s.breadcrumbs.push_back({{"category", "navigation"}, {"message", "step " + std::to_string(i)}});
  const reporting::event_fill fill{.release = "dorvan@1.0.0",
                                   .environment = "production",
                                   .max_breadcrumbs = 100,
                                   .max_bytes = reporting::k_max_event_bytes,
                                   .new_event_id = [] { return std::string(32, 'a'); },
                                   .now = [] { return std::string("2026-12-18T03:00:00.000Z"); }};
  for (auto _ : state) benchmark::DoNotOptimize(reporting::write_page_event(event, s, fill));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * event.size()));
}
BENCHMARK(page_event_rewrite);

auto process_cpu_seconds() -> double {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The whole of the reporting thread's work, run on that thread as the
// `envelope` command queues it, in batches that the queue holds. The time is
// the processor time of the whole process per batch: the thread that queues
// and waits costs next to nothing.
void page_envelope_to_request(benchmark::State& state) {
  const auto text = page_envelope();
  reporting::client_options options;
  options.http = std::make_shared<instant_service>();
  options.env = [](const char*) -> const char* { return nullptr; };
  auto target = reporting::parse_dsn("https://benchkey@reports.invalid/42");
  auto c = std::make_shared<reporting::client>("dorvan@1.0.0", *target, "production", options);
  c->set_tag("os", "linux");
  for (int i = 0; i < 20; ++i)
    c->add_breadcrumb({{"category", "navigation"}, {"message", "step " + std::to_string(i)}});
  constexpr int k_batch = 50;
  for (auto _ : state) {
    const double start = process_cpu_seconds();
    for (int i = 0; i < k_batch; ++i)
      c->defer([c, copy = text]() mutable { reporting::handle_page_envelope(*c, std::move(copy)); });
    c->flush(std::chrono::seconds(10));
    state.SetIterationTime((process_cpu_seconds() - start) / k_batch);
  }
  c->close();
}
BENCHMARK(page_envelope_to_request)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
