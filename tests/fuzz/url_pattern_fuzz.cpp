// URL pattern compiler and matcher: the first line is a constructor string,
// the rest an input URL; nothing may crash, hang or blow up.
#include <cstdint>
#include <string_view>

#include "url/glob.h"
#include "url/url_pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  auto nl = all.find('\n');
  std::string_view pattern = all.substr(0, nl);
  std::string_view input = nl == std::string_view::npos ? std::string_view("https://h/") : all.substr(nl + 1);
  if (auto p = dorvan::url::url_pattern::parse(pattern, std::string_view("https://base.test/a/b"))) {
    (void)p->test(input);
    // The normalised pattern strings compile again.
    dorvan::url::url_pattern_init init{p->protocol(), p->username(), p->password(), p->hostname(), p->port(),
                                       p->pathname(), p->search(),   p->hash(),     std::nullopt};
    (void)dorvan::url::url_pattern::create(init);
  }
  (void)dorvan::url::parse_remote_access_pattern(pattern);
  if (auto g = dorvan::url::glob::compile(pattern)) (void)g->matches(input);
  return 0;
}
