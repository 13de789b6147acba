// Time and heap allocations of the native side of get_mouse_delta.
//
// The counter "allocs" is heap allocations per iteration, counted by the
// replaced global operator new below. Goal: 0 for the command itself and
// at most 1 (the answer string) once the JSON is made; short answers such as
// {"dx":1,"dy":0} fit the string's inline buffer and need none.

#include "pointer_lock/pointer_lock.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

auto operator new(std::size_t size) -> void* {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
auto operator new[](std::size_t size) -> void* {
  return operator new(size);
}
auto operator new(std::size_t size, const std::nothrow_t&) noexcept -> void* {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
auto operator new[](std::size_t size, const std::nothrow_t& tag) noexcept -> void* {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using namespace dorvan;

// Answers at once: what remains is the cost of the command itself.
class trivial_cursor final : public platform::cursor_system {
 public:
  auto create_event_source() -> platform::cursor_ref override { return platform::cursor_ref{1}; }
  auto create_event(platform::cursor_ref) -> platform::cursor_ref override { return platform::cursor_ref{2}; }
  auto event_location(platform::cursor_ref) -> platform::point override { return {100, 100}; }
  void release(platform::cursor_ref) override {}
  auto main_display_id() -> platform::display_id override { return 1; }
  auto associate_mouse_and_cursor_position(bool) -> bool override { return true; }
  auto hide_cursor(platform::display_id) -> bool override { return true; }
  auto show_cursor(platform::display_id) -> bool override { return true; }
  auto warp_cursor(platform::point) -> bool override { return true; }
  // Steps of a real mouse at a high polling rate: mostly one or two
  // digits, so some answers fit the string's inline buffer and some don't.
  void last_mouse_delta(std::int32_t& dx, std::int32_t& dy) override {
    static constexpr std::array<std::array<std::int32_t, 2>, 8> k_steps = {
        {{0, 0}, {1, 0}, {3, -2}, {-7, 4}, {12, -9}, {-25, 18}, {64, -3}, {-130, 71}}};
    const auto& step = k_steps[m_next++ % k_steps.size()];
    dx = step[0];
    dy = step[1];
  }

 private:
  std::size_t m_next = 0;
};

void report_allocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs"] = benchmark::Counter(double(g_allocations.load() - before) / double(state.iterations()));
}

// Floor: one mutex round and one virtual call, nothing else.
void floor_mutex_and_call(benchmark::State& state) {
  trivial_cursor cursor;
  platform::cursor_system& system = cursor;
  std::mutex mutex;
  bool locked = true;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    bool read = false;
    {
      std::lock_guard lock(mutex);
      read = locked;
    }
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    if (read) {
      system.last_mouse_delta(dx, dy);
    }
    benchmark::DoNotOptimize(dx);
    benchmark::DoNotOptimize(dy);
  }
  report_allocations(state, before);
}
BENCHMARK(floor_mutex_and_call);

void get_mouse_delta_locked(benchmark::State& state) {
  trivial_cursor cursor;
  pointer_lock::PointerLockState lock_state(cursor);
  (void)pointer_lock::lock_cursor(lock_state);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto delta = pointer_lock::get_mouse_delta(lock_state);
    benchmark::DoNotOptimize(delta);
  }
  report_allocations(state, before);
}
BENCHMARK(get_mouse_delta_locked);

void get_mouse_delta_unlocked(benchmark::State& state) {
  trivial_cursor cursor;
  pointer_lock::PointerLockState lock_state(cursor);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto delta = pointer_lock::get_mouse_delta(lock_state);
    benchmark::DoNotOptimize(delta);
  }
  report_allocations(state, before);
}
BENCHMARK(get_mouse_delta_unlocked);

// The whole native answer: command plus its JSON text.
void get_mouse_delta_with_json(benchmark::State& state) {
  trivial_cursor cursor;
  pointer_lock::PointerLockState lock_state(cursor);
  (void)pointer_lock::lock_cursor(lock_state);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto delta = pointer_lock::get_mouse_delta(lock_state);
    std::string answer = pointer_lock::to_json(*delta);
    benchmark::DoNotOptimize(answer.data());
  }
  report_allocations(state, before);
}
BENCHMARK(get_mouse_delta_with_json);

// Peer for the answer text: the general JSON writer on the same value.
void get_mouse_delta_with_nlohmann_json(benchmark::State& state) {
  trivial_cursor cursor;
  pointer_lock::PointerLockState lock_state(cursor);
  (void)pointer_lock::lock_cursor(lock_state);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto delta = pointer_lock::get_mouse_delta(lock_state);
    std::string answer = nlohmann::json{{"dx", delta->dx}, {"dy", delta->dy}}.dump();
    benchmark::DoNotOptimize(answer.data());
  }
  report_allocations(state, before);
}
BENCHMARK(get_mouse_delta_with_nlohmann_json);

}  // namespace

BENCHMARK_MAIN();
