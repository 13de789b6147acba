#pragma once
#include <string>
#include <string_view>

namespace dorvan::shell {

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
auto is_valid_utf8(std::string_view bytes) -> bool;

// The bytes with every ill-formed sequence replaced by U+FFFD, one replacement
// per maximal ill-formed subpart.
auto utf8_lossy(std::string_view bytes) -> std::string;

}  // namespace dorvan::shell
