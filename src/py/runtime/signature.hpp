// Parameter descriptions read from a docstring's signature line, and the
// matching of a call's positional and keyword arguments against them.
//
// Pure C++ (no interpreter calls) so it can be unit-tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::py {

// A default written in a signature line as a Python literal.
struct DefaultValue {
  enum class Kind { None, Bool, Int, Float, Str };
  Kind kind = Kind::None;
  bool boolean = false;
  bool negative = false;         // Int: sign
  std::uint64_t magnitude = 0;   // Int: absolute value (seeds exceed the signed range)
  double number = 0.0;           // Float; also Int converted to the nearest double
  std::string text;              // Str: the text between the quotes

  bool operator==(const DefaultValue&) const = default;
};

// The fixed parameter description of one callable with parameters.
struct ArgumentDescription {
  std::string full_name;   // "Class.fn()" or "fn()", the prefix of every matching error
  std::vector<std::string> names;                    // receiver marker excluded
  std::vector<std::optional<DefaultValue>> defaults; // absent = required
  std::size_t required = 0;                          // parameters without default, first

  std::size_t size() const { return names.size(); }
  // Index of a parameter name, or size() when there is none.
  std::size_t index_of(std::string_view name) const;
};

// Reads "name($self, a, b=1.0, c=None)\n--\n\n..." into a description. The
// full name uses `class_name` (empty for module functions) and
// `function_name` (empty: the name on the signature line; constructors pass
// "__new__"). A malformed line is a declaration fault: the error says why.
std::expected<ArgumentDescription, std::string> parse_signature(std::string_view doc,
                                                                std::string_view class_name,
                                                                std::string_view function_name = {});

// Matches n positional arguments and the keyword names (values follow the
// positional ones, in the order of the names) against `desc`. On success
// slots[i] holds the index of the value for parameter i, or -1 when absent.
// On failure returns the TypeError text. `slots` has desc.size() entries.
std::optional<std::string> match_arguments(const ArgumentDescription& desc, std::size_t positional,
                                           std::span<const std::string_view> keywords,
                                           std::span<std::ptrdiff_t> slots);

}  // namespace ostrel::py
