#pragma once
// Which documents may enter a window. The local asset origin carries the
// application's own grants (the loader alone may save the migration file), so
// only the shell puts a document of it in a window: its first load, its
// failure page and that page's retries. A navigation that a page starts
// towards the local asset scheme, in any frame and by any means (location,
// links, forms, new windows, meta refresh, history, a server's redirect), is
// refused before any request is made. The window's top document is otherwise
// always an https page, or an http one where the build loads its pages from
// an http development server.
// Platform-neutral; the GTK shell asks it on every policy decision.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorvan::shell {

// Whether `url` lies on the local asset origin exactly as the shell serves it:
// the scheme and host of the origin and no port (nor credentials).
auto is_local_origin_url(std::string_view url) -> bool;

struct navigation_attempt {
  std::string_view target;  // the address asked for, as the engine wrote it
  bool new_window = false;  // asks for another window or tab
  bool redirect = false;    // a server's answer sent the navigation there
};

// The one stderr line for a refused navigation or document: the reason and
// the address, cut short if long (a data address can be megabytes).
auto refusal_line(std::string_view reason, std::string_view url) -> std::string;

// One per window. Main thread only.
class navigation_gate {
 public:
  // `allow_plain_http`: http pages may be the top document (a build that
  // loads its pages from an http development server).
  explicit navigation_gate(bool allow_plain_http) : m_allow_plain_http(allow_plain_http) {}

  // The shell is about to load `url` into the top document itself. Holds
  // until the next committed document.
  void expect_shell_load(std::string_view url);

  // A new top document has been committed.
  void committed(std::string_view url);

  // Before any request: nothing when the navigation may go on, otherwise the
  // reason for refusing it. Only navigations to the local asset scheme are
  // judged here; others are left to check_top_document and the engine.
  auto check(const navigation_attempt& attempt) const -> std::optional<std::string_view>;

  // The answer for the window's top document has arrived from `url`: nothing
  // when it may be shown, otherwise the reason for refusing it.
  auto check_top_document(std::string_view url) const -> std::optional<std::string_view>;

 private:
  bool m_allow_plain_http;
  // The shell's own loads under way.
  std::vector<std::string> m_expected;
  // The committed top document is a page of the shell's own: only the
  // shell's own script runs in the window then.
  bool m_top_is_local = false;
};

}  // namespace dorvan::shell
