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

#include "py/runtime/text_error.hpp"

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
std::expected<ArgumentDescription, TextError> parse_signature(std::string_view doc, std::string_view class_name,
                                                              std::string_view function_name = {});

// Calls take(piece) for each piece of a parameter list split at top-level
// commas (commas inside quotes or brackets belong to a default); returns
// whether the quotes and brackets balance. Both signature readers split
// with it, the compile-time one below and parse_signature.
template <class Take>
constexpr bool for_each_parameter(std::string_view list, Take&& take) {
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (quoted) {
      if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      take(list.substr(start, i - start));
      start = i + 1;
    }
  }
  take(list.substr(start));
  return !quoted && depth == 0;
}

// The parameter names of a signature line, read at compile time, so a body
// looks its arguments up by name and a misspelt name does not compile:
//   constexpr Signature kFit = "fit($self, x, y, sample_weight=None)\n--\n\n";
//   OSTREL_TRY(auto w, a.get<std::optional<std::vector<double>>>(kFit["sample_weight"]));
//   method<C, &fit>("fit", kFit.doc)
// It splits the line as parse_signature does (top-level commas, receiver
// marker skipped); parse_signature remains the judge of a well-formed line.
struct Signature {
  const char* doc;

  constexpr Signature(const char* text) : doc(text) {}

  // The index of parameter `name`; an unknown name is a compile error.
  consteval std::size_t operator[](std::string_view name) const {
    for (std::size_t i = 0; i < size(); ++i)
      if (this->name(i) == name) return i;
    throw "no parameter of this name in the signature line";
  }
  constexpr bool has(std::string_view name) const { return find(name) != static_cast<std::size_t>(-1); }
  // The index of parameter `name`, or std::size_t(-1) when there is none.
  constexpr std::size_t find(std::string_view name) const {
    for (std::size_t i = 0; i < size(); ++i)
      if (this->name(i) == name) return i;
    return static_cast<std::size_t>(-1);
  }
  constexpr std::size_t size() const { return scan(static_cast<std::size_t>(-1)).count; }
  constexpr std::string_view name(std::size_t i) const { return scan(i).found; }

 private:
  struct Scan {
    std::size_t count = 0;
    std::string_view found;
  };
  // Walks the parameter list; counts the parameters and picks the name of parameter `wanted`.
  constexpr Scan scan(std::size_t wanted) const {
    std::string_view text(doc);
    std::string_view line = text.substr(0, text.find('\n'));
    std::size_t open = line.find('(');
    if (open == std::string_view::npos || line.empty() || line.back() != ')') return {};
    std::string_view list = line.substr(open + 1, line.size() - open - 2);
    Scan out;
    bool first = true;
    auto take = [&](std::string_view raw) {
      while (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
      std::string_view n = raw.substr(0, raw.find('='));
      while (!n.empty() && n.back() == ' ') n.remove_suffix(1);
      bool receiver = first && (n == "$self" || n == "$cls");
      first = false;
      if (receiver || n.empty()) return;
      if (out.count == wanted) out.found = n;
      ++out.count;
    };
    for_each_parameter(list, take);
    return out;
  }
};

// Matches n positional arguments and the keyword names (values follow the
// positional ones, in the order of the names) against `desc`. On success
// slots[i] holds the index of the value for parameter i, or -1 when absent.
// On failure returns the TypeError text. `slots` has desc.size() entries.
std::optional<std::string> match_arguments(const ArgumentDescription& desc, std::size_t positional,
                                           std::span<const std::string_view> keywords,
                                           std::span<std::ptrdiff_t> slots);

}  // namespace ostrel::py
