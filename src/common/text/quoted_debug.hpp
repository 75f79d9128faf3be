// The debug form of a text inside an error's debug(): double-quoted, with
// quote, backslash, newline, tab and carriage return escaped.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::common {

std::string quoted_debug(std::string_view text);

}  // namespace ostrel::common
