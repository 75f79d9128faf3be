/*
 * Turns a docstring's first line into an ArgumentDescription: the callable's full name, its
 * parameter names, how many leading parameters are required, and each default read as a Python
 * literal. parse_signature rejects malformed lines with a TextError: a bad name, a missing "--"
 * marker, a repeated parameter, a required parameter after a default, or an unsupported literal.
 * match_arguments then takes such a description and a call's positional count and keyword names.
 * It fills one value index per parameter, or returns Python-style TypeError text.
 */
#include "py/runtime/signature.hpp"

#include <charconv>
#include <fmt/format.h>

namespace ostrel::py {

std::size_t ArgumentDescription::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  // Returning size() as the not-found value lets callers compare against desc.size().
  // match_arguments treats it as an unknown keyword.
  return names.size();
}

namespace {

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // ASCII letters, underscore, and digits after the first character only. "$self" fails here,
    // which is why the receiver marker is tested before names are checked.
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::expected<DefaultValue, TextError> parse_literal(std::string_view s) {
  DefaultValue v;
  // A default-constructed DefaultValue already has Kind::None.
  if (s == "None") return v;
  if (s == "True" || s == "False") {
    v.kind = DefaultValue::Kind::Bool;
    v.boolean = s == "True";
    return v;
  }
  // Only double-quoted text is accepted, with no quote or backslash inside. For example, "cpu" in
  // quotes becomes Str with text cpu.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    v.kind = DefaultValue::Kind::Str;
    v.text = std::string(s.substr(1, s.size() - 2));
    if (v.text.find_first_of("\"\\") != std::string::npos) return std::unexpected(TextError("escapes are not supported in " + std::string(s)));
    return v;
  }
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && body.front() == '-') {
    negative = true;
    body.remove_prefix(1);
  }
  // Digits only after an optional minus. "-5" gives magnitude 5, negative true and number -5.0. A
  // value above 2^64-1 makes from_chars fail with out of range.
  bool integral = !body.empty() && body.find_first_not_of("0123456789") == std::string_view::npos;
  if (integral) {
    std::uint64_t m = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), m);
    if (ec != std::errc() || p != body.data() + body.size()) return std::unexpected(TextError("integer out of range: " + std::string(s)));
    v.kind = DefaultValue::Kind::Int;
    // "-0" is stored as not negative, so it compares equal to 0.
    v.negative = negative && m != 0;
    v.magnitude = m;
    v.number = negative ? -static_cast<double>(m) : static_cast<double>(m);
    return v;
  }
  double d = 0.0;
  // Parses the whole text, sign included, as a double, then allows only digits, dot, e, E and
  // signs. "1e-3" gives 0.001, while "inf" and "nan" are refused.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size() || s.find_first_not_of("0123456789.eE+-") != std::string_view::npos)
    return std::unexpected(TextError("unsupported default literal: " + std::string(s)));
  v.kind = DefaultValue::Kind::Float;
  v.number = d;
  return v;
}

// Splits the parameter list at top-level commas (commas inside quotes or
// brackets belong to a default).
std::expected<std::vector<std::string_view>, TextError> split_parameters(std::string_view list) {
  std::vector<std::string_view> out;
  // The pieces are views into the signature text, so they are only valid while the docstring
  // lives.
  if (!for_each_parameter(list, [&](std::string_view piece) { out.push_back(piece); }))
    return std::unexpected(TextError(std::string("unbalanced parameter list")));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<ArgumentDescription, TextError> parse_signature(std::string_view doc, std::string_view class_name,
                                                              std::string_view function_name) {
  // For "fit($self, x, w=None)\n--\n\n" the line is "fit($self, x, w=None)".
  std::string_view line = doc.substr(0, doc.find('\n'));
  std::size_t open = line.find('(');
  if (open == std::string_view::npos || line.empty() || line.back() != ')')
    return std::unexpected(TextError("no signature line in docstring: " + std::string(line)));
  std::string_view name = line.substr(0, open);
  if (!is_identifier(name)) return std::unexpected(TextError("bad callable name in signature: " + std::string(line)));
  // A docstring that is exactly the line passes this check. Any text after the line must start
  // with the "\n--\n\n" marker.
  if (doc.size() > line.size() && doc.substr(line.size()).rfind("\n--\n\n", 0) != 0)
    return std::unexpected(TextError("signature line not followed by the \"--\" marker: " + std::string(line)));

  ArgumentDescription desc;
  // Constructors pass "__new__", giving a full name such as "OstrelRegressor.__new__()".
  std::string_view fn = function_name.empty() ? name : function_name;
  desc.full_name = class_name.empty() ? fmt::format("{}()", fn) : fmt::format("{}.{}()", class_name, fn);

  std::string_view list = line.substr(open + 1, line.size() - open - 2);
  if (trim(list).empty()) return desc;
  auto parts = split_parameters(list);
  if (!parts) return std::unexpected(parts.error());
  bool first = true;
  for (std::string_view raw : *parts) {
    std::string_view p = trim(raw);
    // The receiver marker is skipped only in first position. Anywhere else it fails the identifier
    // check.
    if (first && (p == "$self" || p == "$cls")) {
      first = false;
      continue;
    }
    first = false;
    std::size_t eq = p.find('=');
    std::string_view pname = trim(p.substr(0, eq));
    if (!is_identifier(pname)) return std::unexpected(TextError("bad parameter '" + std::string(pname) + "' in " + std::string(line)));
    if (desc.index_of(pname) != desc.size()) return std::unexpected(TextError("repeated parameter '" + std::string(pname) + "'"));
    desc.names.emplace_back(pname);
    if (eq == std::string_view::npos) {
      // This holds only if every earlier parameter was required. For (a, b=1, c), at c required is
      // 1 but the index is 2, so it is refused.
      if (desc.required != desc.names.size() - 1)
        return std::unexpected(TextError("required parameter '" + std::string(pname) + "' follows a default"));
      desc.defaults.emplace_back();
      ++desc.required;
    } else {
      auto v = parse_literal(trim(p.substr(eq + 1)));
      if (!v) return std::unexpected(v.error());
      desc.defaults.emplace_back(std::move(*v));
    }
  }
  return desc;
}

std::optional<std::string> match_arguments(const ArgumentDescription& desc, std::size_t n,
                                           std::span<const std::string_view> keywords,
                                           std::span<std::ptrdiff_t> slots) {
  const std::size_t P = desc.size(), R = desc.required;
  for (auto& s : slots) s = -1;
  // For example, with P=3, R=1 and n=4: "fn() takes from 1 to 3 positional arguments but 4 were
  // given".
  if (n > P) {
    const char* verb = n == 1 ? "was" : "were";
    if (R == P) return fmt::format("{} takes {} positional arguments but {} {} given", desc.full_name, P, n, verb);
    return fmt::format("{} takes from {} to {} positional arguments but {} {} given", desc.full_name, R, P, n, verb);
  }
  // Positional values fill the first slots before keywords are read, so a keyword naming an
  // already-filled parameter is reported as multiple values.
  for (std::size_t i = 0; i < n; ++i) slots[i] = static_cast<std::ptrdiff_t>(i);
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    std::size_t i = desc.index_of(keywords[k]);
    if (i == P) return fmt::format("{} got an unexpected keyword argument '{}'", desc.full_name, keywords[k]);
    if (slots[i] >= 0) return fmt::format("{} got multiple values for argument '{}'", desc.full_name, keywords[k]);
    // Keyword values come after the n positional ones, so keyword k's value sits at index n+k.
    slots[i] = static_cast<std::ptrdiff_t>(n + k);
  }
  // Keywords may still have filled the required slots, so each of the first R slots is checked.
  // Missing names are joined as 'a', as 'a' and 'b', or as 'a', 'b', and 'c'.
  if (n < R) {
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < R; ++i)
      if (slots[i] < 0) missing.push_back(desc.names[i]);
    if (!missing.empty()) {
      std::string list;
      for (std::size_t j = 0; j < missing.size(); ++j) {
        if (j > 0) list += missing.size() == 2 ? " and " : (j + 1 == missing.size() ? ", and " : ", ");
        list += fmt::format("'{}'", missing[j]);
      }
      return fmt::format("{} missing {} required positional {}: {}", desc.full_name, missing.size(),
                         missing.size() == 1 ? "argument" : "arguments", list);
    }
  }
  return std::nullopt;
}

}  // namespace ostrel::py
