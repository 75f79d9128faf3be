// Small builders shared by the forecast data tests.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "common/time/text.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/data/result.hpp"

namespace ostrel::forecast::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// A date-time from its key text ("2024-01-01T00:00:00").
inline common::DateTime at(const std::string& key_text) {
  auto t = common::parse_key_text(key_text);
  EXPECT_TRUE(t.has_value()) << key_text;
  return t.value_or(common::DateTime{});
}

// Midnight of 2024-01-01 plus `days` days.
inline common::DateTime day(int days) {
  return *common::DateTime::from_unix(1704067200 + static_cast<std::int64_t>(days) * 86400);
}

inline ForecastRow row(std::string series, common::DateTime t, double target, Covariates c = {}) {
  return ForecastRow{std::move(series), t, target, std::move(c)};
}

inline ForecastPrediction pred(std::string series, common::DateTime t, std::uint64_t h, std::string model, double mean) {
  return ForecastPrediction{std::move(series), t, h, std::move(model), mean};
}

// The InvalidInput message of a failed result, or "" on success.
template <class R>
std::string refusal_of(const R& r) {
  if (r) return "";
  EXPECT_EQ(r.error().kind, boosting::CoreError::Kind::InvalidInput);
  return r.error().message;
}

}  // namespace ostrel::forecast::testing
