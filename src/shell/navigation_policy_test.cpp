#include "shell/navigation_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dorvan::shell {
namespace {

constexpr std::string_view k_loader = "vantoro-app://localhost/index.html";
constexpr std::string_view k_hosted = "https://vantoro.app/";
constexpr std::string_view k_failure_page =
    "vantoro-app://localhost/offline.html?reason=crashed&wait=3&url=https%3A%2F%2Fvantoro.app%2F";
constexpr std::string_view k_mark = "0123456789abcdef0123456789abcdef";
const std::string k_marked_failure_page = std::string(k_failure_page) + "#dorvan-shell-load=" + std::string(k_mark);

TEST(is_local_origin_url, only_the_origin_the_shell_serves) {
  const struct {
    std::string_view url;
    bool local;
  } rows[] = {
      {"vantoro-app://localhost", true},
      {"vantoro-app://localhost/", true},
      {"vantoro-app://localhost/offline.html?url=x#y", true},
      {"vantoro-app://localhost?x", true},
      {"VANTORO-APP://localhost/", true},  // schemes have no case
      {"vantoro-app://localhost:8080/", false},
      {"vantoro-app://localhost:/", false},
      {"vantoro-app://other/", false},
      {"vantoro-app://localhost.evil.test/", false},
      {"vantoro-app://user@localhost/", false},
      {"vantoro-app://localhost@evil.test/", false},
      {"vantoro-app:localhost/", false},
      {"vantoro-apps://localhost/", false},
      {"https://localhost/", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_local_origin_url(r.url), r.local) << r.url;
}

// Where a window is when a navigation comes: what the shell loaded or is
// loading into its top document.
enum class moment {
  hosted_page,              // the game is shown
  shell_loads_failure_page  // the game is shown and the shell sends it to its failure page
};

struct attempt_row {
  const char* name;
  moment when;
  navigation_attempt attempt;
  bool allowed;
};

void PrintTo(const attempt_row& r, std::ostream* out) {
  *out << r.name;
}

class navigation_attempts : public testing::TestWithParam<attempt_row> {};

// Every way a page can ask for the local scheme while the game is shown is
// refused before any request, the failure page's own address included; the
// shell's own load of its failure page is not, but only as a plain navigation
// that carries the mark the shell gave it.
TEST_P(navigation_attempts, page_started_navigations_to_the_local_scheme_are_refused) {
  const attempt_row& r = GetParam();
  navigation_gate gate;
  (void)gate.mark_shell_load(k_loader, "fedcba9876543210fedcba9876543210");
  gate.committed(k_loader);
  gate.committed(k_hosted);
  if (r.when == moment::shell_loads_failure_page) {
    EXPECT_EQ(gate.mark_shell_load(k_failure_page, k_mark), k_marked_failure_page);
  }
  const auto refusal = gate.check(r.attempt);
  EXPECT_EQ(!refusal, r.allowed) << (refusal ? *refusal : "allowed");
}

INSTANTIATE_TEST_SUITE_P(
    from_the_hosted_page, navigation_attempts,
    testing::Values(
        attempt_row{"loader", moment::hosted_page, {.target = k_loader}, false},
        attempt_row{"local_root", moment::hosted_page, {.target = "vantoro-app://localhost/"}, false},
        attempt_row{"local_other_port", moment::hosted_page, {.target = "vantoro-app://localhost:8080/"}, false},
        attempt_row{"local_scheme_other_host", moment::hosted_page, {.target = "vantoro-app://other/"}, false},
        attempt_row{"local_scheme_upper_case", moment::hosted_page, {.target = "VANTORO-APP://localhost/"}, false},
        attempt_row{"failure_page", moment::hosted_page, {.target = k_failure_page}, false},
        attempt_row{"new_window", moment::hosted_page, {.target = k_loader, .new_window = true}, false},
        attempt_row{"redirect", moment::hosted_page, {.target = k_loader, .redirect = true}, false},
        attempt_row{"hosted_path", moment::hosted_page, {.target = "https://vantoro.app/play"}, true},
        // Frames may hold what they like; the top document is judged by its answer.
        attempt_row{"frame_document", moment::hosted_page, {.target = "about:blank"}, true},
        attempt_row{"shell_failure_page", moment::shell_loads_failure_page, {.target = k_marked_failure_page}, true},
        // The shell's intent is the mark, not the address: the same address
        // without it, or with a mark the shell never gave, stays the page's.
        attempt_row{"failure_page_unmarked", moment::shell_loads_failure_page, {.target = k_failure_page}, false},
        attempt_row{"failure_page_other_mark",
                    moment::shell_loads_failure_page,
                    {.target = std::string_view("vantoro-app://localhost/offline.html?reason=crashed&wait=3&url="
                                                "https%3A%2F%2Fvantoro.app%2F#dorvan-shell-load="
                                                "00000000000000000000000000000000")},
                    false},
        attempt_row{"loader_with_the_mark",
                    moment::shell_loads_failure_page,
                    {.target = "vantoro-app://localhost/index.html#dorvan-shell-load=0123456789abcdef0123456789abcdef"},
                    true},
        attempt_row{"mark_on_another_port",
                    moment::shell_loads_failure_page,
                    {.target = "vantoro-app://localhost:1/#dorvan-shell-load=0123456789abcdef0123456789abcdef"},
                    false},
        attempt_row{"empty_mark",
                    moment::shell_loads_failure_page,
                    {.target = "vantoro-app://localhost/#dorvan-shell-load="},
                    false},
        attempt_row{"failure_page_other_reason",
                    moment::shell_loads_failure_page,
                    {.target = "vantoro-app://localhost/offline.html?reason=tls&wait=3&url=vantoro-app%3A%2F%2Fx"},
                    false},
        attempt_row{"loader_while_shell_loads", moment::shell_loads_failure_page, {.target = k_loader}, false},
        attempt_row{"failure_page_as_new_window",
                    moment::shell_loads_failure_page,
                    {.target = k_marked_failure_page, .new_window = true},
                    false},
        attempt_row{"failure_page_by_redirect",
                    moment::shell_loads_failure_page,
                    {.target = k_marked_failure_page, .redirect = true},
                    false}),
    [](const testing::TestParamInfo<attempt_row>& info) { return std::string(info.param.name); });

// A mark admits the shell's load until the next committed document, and
// never a page's navigation: not while a shell page is on top (the failure
// page's retries are the shell's loads too), not after the game has come
// back, not with a mark that was spent.
TEST(navigation_gate, marks_hold_until_the_next_document_only) {
  navigation_gate gate;
  EXPECT_TRUE(gate.check({.target = k_loader}));  // nothing loaded yet
  const std::string marked = gate.mark_shell_load(k_failure_page, k_mark);
  EXPECT_FALSE(gate.check({.target = marked}));
  EXPECT_FALSE(gate.check({.target = marked}));  // WebKit may ask twice
  gate.committed(marked);

  EXPECT_TRUE(gate.check({.target = marked}));  // spent
  EXPECT_TRUE(gate.check({.target = k_loader}));
  EXPECT_TRUE(gate.check({.target = k_failure_page}));
  EXPECT_FALSE(gate.check({.target = "https://vantoro.app/"}));

  // The retry of a failed first start goes back to the loader.
  const std::string retry = gate.mark_shell_load(k_loader, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(retry, std::string(k_loader) + "#dorvan-shell-load=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_FALSE(gate.check({.target = retry}));
  gate.committed(k_hosted);
  EXPECT_TRUE(gate.check({.target = retry}));

  // A fragment of the address is dropped for the mark; a web address is not
  // marked at all (its page would see the mark).
  EXPECT_EQ(gate.mark_shell_load("vantoro-app://localhost/index.html#top", k_mark),
            "vantoro-app://localhost/index.html#dorvan-shell-load=" + std::string(k_mark));
  EXPECT_EQ(gate.mark_shell_load(k_hosted, k_mark), k_hosted);
}

TEST(navigation_gate, top_document_is_a_web_page_or_the_local_origin) {
  const struct {
    std::string_view url;
    bool allowed;
    bool allowed_with_http;
  } rows[] = {
      {"https://vantoro.app/", true, true},
      {"HTTPS://vantoro.app/", true, true},
      {"https://example.org/anything", true, true},
      {"vantoro-app://localhost/index.html", true, true},
      {"http://vantoro.app/", false, false},
      {"http://localhost:5173/", false, true},
      {"http://LOCALHOST:5173/index.html", false, true},
      {"http://localhost:5173", false, true},
      {"http://localhost:5174/", false, false},
      {"http://localhost:51730/", false, false},
      {"http://localhost:5173.evil.test/", false, false},
      {"http://localhost/", false, false},
      {"vantoro-app://localhost:8080/", false, false},
      {"vantoro-app://other/", false, false},
      {"about:blank", false, false},
      {"about:srcdoc", false, false},
      {"data:text/html,<p>x</p>", false, false},
      {"blob:https://vantoro.app/0b2c", false, false},
      {"file:///etc/passwd", false, false},
      {"vantoro://open/world", false, false},
      {"ftp://example.org/", false, false},
      {"", false, false},
  };
  const navigation_gate strict;
  const navigation_gate development("http://localhost:5173/");
  for (const auto& r : rows) {
    EXPECT_EQ(!strict.check_top_document(r.url), r.allowed) << r.url;
    EXPECT_EQ(!development.check_top_document(r.url), r.allowed_with_http) << r.url << " (development server)";
  }
}

TEST(refusal_line, one_line_naming_the_address_cut_short) {
  EXPECT_EQ(refusal_line("a redirect to the local origin", "vantoro-app://localhost:8080/"),
            "navigation refused: vantoro-app://localhost:8080/ (a redirect to the local origin)");
  const std::string long_url = "data:text/html," + std::string(100'000, 'x') + "\n";
  const std::string line = refusal_line("why", long_url);
  EXPECT_LT(line.size(), 400u);
  EXPECT_TRUE(line.ends_with("... (why)")) << line;
  EXPECT_EQ(refusal_line("why", "https://a/\nforged line").find('\n'), std::string::npos);
  EXPECT_EQ(put_back_line("why", "about:blank", "vantoro-app://localhost/offline.html?x#dorvan-shell-load=abc"),
            "navigation refused: about:blank (why); the window goes back to vantoro-app://localhost/offline.html?x");
}

}  // namespace
}  // namespace dorvan::shell
