#pragma once
// Owning handles for the toolkit's reference-counted objects, and the guard
// every C callback of the shell runs its body through.

#include <glib-object.h>

#include <cstdio>
#include <exception>
#include <type_traits>
#include <utility>

namespace dorvan::shell::gtk {

// Owns one reference to `T`, given back with `Unref` (g_object_unref for
// GObjects; the type's own unref for boxed types such as GBytes).
template <class T, auto Unref = &g_object_unref>
class owned {
 public:
  owned() = default;
  // Takes over a reference the caller holds (a `_new` result, for example).
  explicit owned(T* p) noexcept : m_p(p) {}
  owned(owned&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  auto operator=(owned&& other) noexcept -> owned& {
    if (this != &other) reset(std::exchange(other.m_p, nullptr));
    return *this;
  }
  owned(const owned&) = delete;
  auto operator=(const owned&) -> owned& = delete;
  ~owned() { reset(); }

  auto get() const noexcept -> T* { return m_p; }
  explicit operator bool() const noexcept { return m_p != nullptr; }
  // Gives the reference to a callee that takes it over.
  [[nodiscard]] auto release() noexcept -> T* { return std::exchange(m_p, nullptr); }
  void reset(T* p = nullptr) noexcept {
    if (T* old = std::exchange(m_p, p); old != nullptr) Unref(old);
  }

 private:
  T* m_p = nullptr;
};

// Takes a reference of its own to a GObject the caller does not own.
template <class T>
auto retain(T* p) -> owned<T> {
  return owned<T>(p != nullptr ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

inline void report_callback_failure(const char* where, const char* what) noexcept {
  std::fprintf(stderr, "internal error in %s: %s\n", where, what);
}

// Runs the body of a C callback: an exception never crosses into C. It is
// written to stderr, naming `where`, and `fallback` gives the callback's
// answer instead (refuse, report an error, remove the source).
template <class Body, class Fallback>
auto guarded(const char* where, Body&& body, Fallback&& fallback) noexcept -> std::invoke_result_t<Body&> {
  using result = std::invoke_result_t<Body&>;
  try {
    return body();
  } catch (const std::exception& e) {
    report_callback_failure(where, e.what());
  } catch (...) {
    report_callback_failure(where, "unknown exception");
  }
  try {
    return static_cast<result>(fallback());
  } catch (...) {
    report_callback_failure(where, "the fallback failed too");
  }
  if constexpr (!std::is_void_v<result>) return result{};
}

// The same with a value-initialised answer (nothing, FALSE, null).
template <class Body>
auto guarded(const char* where, Body&& body) noexcept -> std::invoke_result_t<Body&> {
  using result = std::invoke_result_t<Body&>;
  return guarded(where, std::forward<Body>(body), [] {
    if constexpr (!std::is_void_v<result>) return result{};
  });
}

// `c_callback<F>::call` is the function F as a C callback, through `guarded`
// with a value-initialised answer: for signal handlers whose default answer
// is safe (not handled, no action).
template <auto F>
struct c_callback;
template <class R, class... A, R (*F)(A...)>
struct c_callback<F> {
  static auto call(A... a) noexcept -> R {
    return guarded("a signal handler", [&]() -> R { return F(a...); });
  }
};

}  // namespace dorvan::shell::gtk
