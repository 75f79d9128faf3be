// Unicode white space at the ends of a UTF-8 text. Names, ids and sources are
// compared byte for byte; only emptiness tests look through this trimming.
#pragma once

#include <string_view>

namespace ostrel::common {

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without leading and trailing Unicode white space. Bytes that do
// not decode as UTF-8 are kept (they are not white space).
std::string_view trim_white_space(std::string_view text);

// Empty after trimming.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace ostrel::common
