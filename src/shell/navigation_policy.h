#pragma once
// Which documents may enter a window. The local asset origin carries the
// application's own grants (the loader alone may save the migration file), so
// only the shell puts a document of it in a window: its first load, its
// failure page and that page's retries, each known to the gate by a mark that
// the shell gave that load. A navigation that a page starts towards the local
// asset scheme, in any frame and by any means (location, links, forms, new
// windows, meta refresh, history, a reload, a server's redirect), is refused
// before any request is made, whichever page is on top. The window's top
// document is otherwise always an https page, or a page of the http
// development server where the build loads its pages from one.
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

// The one stderr line for a top document that may not stay and the page the
// shell puts back in its place.
auto put_back_line(std::string_view reason, std::string_view url, std::string_view back) -> std::string;

// One per window. Main thread only.
class navigation_gate {
 public:
  // `http_base`: the http development server the build loads its pages from
  // ("http://localhost:5173/"), whose pages may then be the top document;
  // empty when the build loads none over plain http.
  explicit navigation_gate(std::string_view http_base = {});

  // The shell is about to put `url` into the top document itself. Returns the
  // address to load: a page of the local asset scheme carries `mark` (random,
  // at least 16 characters of [0-9a-f], chosen by the caller) in its fragment,
  // and that mark admits its navigation until the next committed document. It
  // is the shell's intent that admits the load, not the address: no page can
  // name a mark it never saw. Other addresses come back as they are (the gate
  // does not judge them before their answer).
  auto mark_shell_load(std::string_view url, std::string_view mark) -> std::string;

  // A new top document has been committed.
  void committed(std::string_view url);

  // Before any request: nothing when the navigation may go on, otherwise the
  // reason for refusing it. Only navigations to the local asset scheme are
  // judged here; others are left to check_top_document and the engine.
  auto check(const navigation_attempt& attempt) const -> std::optional<std::string_view>;

  // The answer for the window's top document has arrived from `url`, or a
  // document the engine made without asking (about:blank) was committed:
  // nothing when it may be shown, otherwise the reason for refusing it.
  auto check_top_document(std::string_view url) const -> std::optional<std::string_view>;

 private:
  std::string m_http_origin;  // "http://host:port" of the development server, or empty
  // The marks of the shell's own loads under way.
  std::vector<std::string> m_marks;
};

}  // namespace dorvan::shell
