// The series fit against a NumPy rebuild of the model (bench/pwlinear_fit_check.py
// writes fixtures/pwlinear_fit_reference.json): ridge coefficients and
// covariance on linear, flat and logistic growth to 1e-8 relative, and the
// lasso, sign-constraint and Huber paths to 1e-10.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/json/json.hpp"
#include "forecast/io/records.hpp"
#include "forecast/pwlinear/fit.hpp"
#include "forecast/pwlinear/records.hpp"
#include "pwlinear_test_util.hpp"

namespace ostrel::forecast {
namespace {

namespace json = common::json;

// Flattens one level of nesting, so a matrix such as [[1,2],[3,4]] becomes 1,2,3,4 row by row.
// This matches how the fitted covariance is flattened below, so both sides line up entry for
// entry.
std::vector<double> numbers(const json::Value& v) {
  std::vector<double> out;
  for (const json::Value& x : v.as_array()) {
    if (x.is_array())
      for (const json::Value& y : x.as_array()) out.push_back(y.as_f64());
    else
      out.push_back(x.as_f64());
  }
  return out;
}

// max |got - want| / max(1, max |want|).
double relative_error(const std::vector<double>& got, const std::vector<double>& want) {
  // A size mismatch is recorded as a failure, but the comparison still runs over the common
  // prefix. The floor of 1 on the scale makes this an absolute error whenever every wanted value
  // is below 1 in magnitude: want {0.5} and got {0.5 + 1e-9} gives 1e-9.
  EXPECT_EQ(got.size(), want.size());
  double diff = 0.0, scale = 1.0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    diff = std::max(diff, std::fabs(got[i] - want[i]));
    scale = std::max(scale, std::fabs(want[i]));
  }
  return diff / scale;
}

TEST(PiecewiseFitReference, MatchesTheNumpyRebuild) {
  auto doc = json::parse_text(testing::read_piecewise_fixture("pwlinear_fit_reference.json"));
  ASSERT_TRUE(doc);
  const auto& cases = doc->find("cases")->as_array();
  // The fixture must hold exactly six named cases.
  ASSERT_EQ(cases.size(), 6u);
  for (const json::Value& c : cases) {
    const std::string name = c.find("name")->as_string();
    auto config = json::from_value<PiecewiseLinearSeasonalConfig>(*c.find("config"));
    auto rows = json::from_value<std::vector<ForecastRow>>(*c.find("rows"));
    // An ASSERT inside the loop returns from the whole test, so one unreadable case skips every
    // case after it.
    ASSERT_TRUE(config && rows) << name;
    auto fit = fit_piecewise_linear_seasonal_series("s", *rows, *config);
    ASSERT_TRUE(fit) << name << ": " << fit.error().message;
    // Each case carries its own tolerance, so the looser ridge cases and the tighter lasso,
    // constraint and Huber paths share one loop.
    const double tolerance = c.find("tolerance")->as_f64();
    EXPECT_LE(relative_error(fit->second.coefficients, numbers(*c.find("coefficients"))), tolerance) << name;
    std::vector<double> covariance;
    // Row-major flattening, the same order numbers() gives the nested fixture array.
    for (const auto& line : fit->second.coefficient_covariance) covariance.insert(covariance.end(), line.begin(), line.end());
    EXPECT_LE(relative_error(covariance, numbers(*c.find("covariance"))), tolerance) << name;
    // Lasso must set at least one changepoint coefficient exactly to zero. Those coefficients are
    // taken to start at index 2, after the first two, and to number as many as the fitted
    // changepoints.
    if (name == "lasso") {
      const auto& b = fit->second.coefficients;
      EXPECT_TRUE(std::any_of(b.begin() + 2, b.begin() + 2 + static_cast<std::ptrdiff_t>(fit->second.changepoints.size()),
                              [](double v) { return v == 0.0; }));
    }
    // The constrained coefficient must be exactly 0.0, not merely within tolerance.
    if (name == "constraint") { EXPECT_EQ(fit->second.coefficients[fit->second.feature_count - 2], 0.0); }
  }
}

}  // namespace
}  // namespace ostrel::forecast
