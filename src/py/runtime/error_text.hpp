// Display texts shared by the error converters. Pure C++.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::py {

// "<operating system message> (os error <code>)".
std::string io_error_text(int code);
// The JSON reader's message, with " at line L column C" when line > 0.
std::string json_error_text(std::string_view message, std::size_t line, std::size_t column);
// The neural library's InvalidArgument display: "invalid argument: <message>".
std::string invalid_argument_text(std::string_view message);

}  // namespace ostrel::py
