/*
 * Checks Result with its early-return macros and quoted_debug. parse_positive refuses values at or
 * below zero; doubled and check pass that error up through OSTREL_TRY and OSTREL_TRY_VOID or carry
 * on with the value. quoted_debug must wrap text in double quotes and escape quotes, backslashes,
 * newlines, tabs and carriage returns, leaving multi-byte UTF-8 bytes unchanged.
 */
#include "common/result.hpp"
#include "common/text/quoted_debug.hpp"

#include <gtest/gtest.h>
#include <string>
#include <utility>

namespace {
using ostrel::common::Result;

Result<int, std::string> parse_positive(int v) {
  if (v <= 0) return std::unexpected(std::string("must be positive"));
  return v;
}

Result<int, std::string> doubled(int v) {
  // On failure the macro returns the error from doubled before 2 * x runs, so doubled(-1) carries
  // parse_positive's message.
  OSTREL_TRY(int x, parse_positive(v));
  return 2 * x;
}

Result<void, std::string> check(int v) {
  OSTREL_TRY_VOID(parse_positive(v));
  return {};
}
}  // namespace

TEST(Result, TryUnwrapsOrPropagates) {
  EXPECT_EQ(doubled(4).value(), 8);
  EXPECT_EQ(doubled(-1).error(), "must be positive");
  EXPECT_TRUE(check(1).has_value());
  EXPECT_EQ(check(0).error(), "must be positive");
}

TEST(QuotedDebug, EscapesQuotesBackslashesAndControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a \"b\"", "\"a \\\"b\\\"\""},
      {"c:\\d", "\"c:\\\\d\""},
      {"x\ny\tz\r", "\"x\\ny\\tz\\r\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ostrel::common::quoted_debug(text), expected) << text;
}
