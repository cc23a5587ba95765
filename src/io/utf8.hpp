// UTF-8 checks shared by the file layer: validation, lossy decoding of names read from binary
// files, and trimming of Unicode white space around text pieces.
#pragma once

#include <string>
#include <string_view>

namespace corvane::io {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points
// beyond U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The text without leading and trailing Unicode white space (the White_Space property: tab to
// carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). The text must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace corvane::io
