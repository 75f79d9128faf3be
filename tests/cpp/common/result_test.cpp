#include "common/result.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {
using ostrel::common::Result;

Result<int, std::string> parse_positive(int v) {
  if (v <= 0) return std::unexpected(std::string("must be positive"));
  return v;
}

Result<int, std::string> doubled(int v) {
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
