#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "forecast/io/report_json.hpp"
#include "forecast/kalman/report.hpp"
#include "forecast/reconcile/hierarchy.hpp"

namespace ostrel::forecast {
namespace {

template <class T>
std::string report_error(const boosting::CoreResult<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

std::vector<std::string> keys_of(const common::json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.as_object()) keys.push_back(key);
  return keys;
}

TEST(KalmanReport, TrendDocumentLayout) {
  const std::vector<double> values{1.0, 2.5, 2.0, 4.0};
  auto report = kalman::kalman_report(values, {}, 2, 1.5);
  ASSERT_TRUE(report) << report_error(report);
  const auto doc = kalman_report_json(*report);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"diagnostics", "estimates", "final_state", "forecast",
                                                    "forecast_distribution", "smoothed_states"}));
  const auto& estimates = doc.find("estimates")->as_array();
  ASSERT_EQ(estimates.size(), 3u);
  EXPECT_EQ(keys_of(estimates[0]).size(), 20u);
  EXPECT_EQ(estimates[0].find("step")->as_u64(), 1u);
  const double innovation = estimates[0].find("innovation")->as_f64();
  EXPECT_EQ(estimates[0].find("residual")->as_f64(), innovation);
  EXPECT_EQ(estimates[0].find("fitted")->as_f64(), estimates[0].find("prior_level")->as_f64());
  EXPECT_DOUBLE_EQ(estimates[0].find("standardized_innovation")->as_f64(),
                   innovation / std::sqrt(estimates[0].find("innovation_variance")->as_f64()));
  EXPECT_EQ(doc.find("smoothed_states")->as_array().size(), 4u);
  const auto& steps = doc.find("forecast_distribution")->as_array();
  ASSERT_EQ(steps.size(), 2u);
  for (std::size_t h = 0; h < 2; ++h) {
    const double mean = steps[h].find("mean")->as_f64();
    EXPECT_EQ(doc.find("forecast")->as_array()[h].as_f64(), mean);
    EXPECT_DOUBLE_EQ(mean - steps[h].find("lower")->as_f64(), steps[h].find("upper")->as_f64() - mean);
  }
  const auto& diagnostics = *doc.find("diagnostics");
  EXPECT_EQ(keys_of(diagnostics).size(), 11u);
  EXPECT_EQ(diagnostics.find("interval_z")->as_f64(), 1.5);
  EXPECT_EQ(diagnostics.find("fitted_count")->as_u64(), 3u);
  EXPECT_EQ(diagnostics.find("aic")->as_f64(), 6.0 - 2.0 * diagnostics.find("log_likelihood")->as_f64());
}

// The texts written without the value tree are the tree's compact text.
TEST(KalmanReport, TextsAreTheValueTreeTexts) {
  const std::vector<double> values{1.0, 2.5, 1e300, 4.0, -3.0};
  for (std::uint64_t horizon : {0u, 1u, 70000u}) {
    auto trend = kalman::kalman_report(values, {}, horizon, 1.5);
    auto level = kalman::local_level_kalman_report(values, 0.05, 1.0, horizon, 2.0);
    ASSERT_TRUE(trend && level);
    EXPECT_EQ(kalman_report_text(*trend).value(), kalman_report_json(*trend).to_compact());
    EXPECT_EQ(local_level_kalman_report_text(*level).value(), local_level_kalman_report_json(*level).to_compact());
  }
  const std::vector<double> one{3.0};
  auto single = kalman::local_level_kalman_report(one, 0.05, 1.0, 0, -1.0);
  ASSERT_TRUE(single);
  EXPECT_EQ(local_level_kalman_report_text(*single).value(), local_level_kalman_report_json(*single).to_compact());
  // A forecast no memory could hold is refused before any step.
  EXPECT_EQ(report_error(kalman::kalman_report(values, {}, 1ull << 40, 1.96)),
            "invalid input: forecast horizon is too large: 1099511627776 steps do not fit in memory");
  EXPECT_EQ(report_error(kalman::local_level_kalman_report(values, 0.05, 1.0, 1ull << 40, 1.96)),
            "invalid input: forecast horizon is too large: 1099511627776 steps do not fit in memory");
}

TEST(KalmanReport, OneValueLocalLevelWritesNulls) {
  const std::vector<double> values{3.0};
  auto report = kalman::local_level_kalman_report(values, 0.05, 1.0, 0, -1.0);
  ASSERT_TRUE(report) << report_error(report);
  const std::string text = local_level_kalman_report_json(*report).to_compact();
  EXPECT_NE(text.find(R"("bic":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("interval_z":-1.0)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("estimates":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("forecast":[],"forecast_distribution":[])"), std::string::npos) << text;
}

TEST(KalmanReport, RefusalsCarryTheInputPrefix) {
  const std::vector<double> two{1.0, 2.0}, one{1.0}, bad{1.0, std::nan("")};
  EXPECT_EQ(report_error(kalman::kalman_report(one, {}, 0, 1.96)),
            "invalid input: local linear kalman filter requires at least two observations");
  EXPECT_EQ(report_error(kalman::kalman_report(two, {0.0, -1.0, 1.0}, 0, 1.96)),
            "invalid input: level_process_variance must be positive and finite");
  EXPECT_EQ(report_error(kalman::kalman_report(bad, {}, 0, 1.96)),
            "invalid input: kalman observation at index 1 must be finite");
  EXPECT_EQ(report_error(kalman::kalman_report(two, {}, 1, -1.0)),
            "invalid input: kalman forecast interval_z must be finite and non-negative");
  EXPECT_EQ(report_error(kalman::local_level_kalman_report(two, 0.05, 0.0, 0, 1.96)),
            "invalid input: observation_variance must be positive and finite");
  EXPECT_EQ(report_error(kalman::local_level_kalman_report(two, 0.05, 1.0, 2, INFINITY)),
            "invalid input: kalman forecast interval_z must be finite and non-negative");
}

TEST(ReconciliationMethodText, ParsesExactNamesWithTheirArguments) {
  using V = std::vector<double>;
  EXPECT_TRUE(std::holds_alternative<reconciliation::BottomUp>(
      *parse_reconciliation_method("bottom_up", std::nullopt, V{1.0}, std::nullopt, 0.5)));
  EXPECT_TRUE(std::holds_alternative<reconciliation::Ols>(
      *parse_reconciliation_method("ols", 3, V{1.0}, std::nullopt, 0.5)));
  auto mint = parse_reconciliation_method("mint", std::nullopt, std::nullopt, NodeRows{{1.0, 2.0}}, 0.25);
  ASSERT_TRUE(std::holds_alternative<reconciliation::MinTrace>(*mint));
  EXPECT_EQ(std::get<reconciliation::MinTrace>(*mint).shrinkage, 0.25);
  EXPECT_EQ(std::get<reconciliation::MiddleOut>(*parse_reconciliation_method("middle_out", 2, {}, {}, 0.5)).level,
            2u);
  struct Case {
    const char* text;
    const char* message;
  };
  const Case refusals[] = {
      {"middle_out", "middle_out reconciliation requires level"},
      {"wls", "wls reconciliation requires variances"},
      {"min_trace", "min_trace reconciliation requires residuals"},
      {"MinT", "unsupported reconciliation method \"MinT\""},
      {" ols", "unsupported reconciliation method \" ols\""},
      {"a\"b\\c\n", "unsupported reconciliation method \"a\\\"b\\\\c\\n\""},
  };
  for (const auto& c : refusals) {
    auto r = parse_reconciliation_method(c.text, std::nullopt, std::nullopt, std::nullopt, 0.5);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, boosting::CoreError::Kind::InvalidArgument);
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(ReconciliationJson, BackendAndNullForNonFinite) {
  accelerator::BackendSelection backend{"auto", "cpu", {"cpu"}};
  const NodeRows rows{{1.5, std::numeric_limits<double>::infinity()}, {-0.25, 2.0}};
  EXPECT_EQ(hierarchy_reconciliation_json(backend, rows).to_compact(),
            R"({"backend_requested":"auto","backend_selected":"cpu","values":[[1.5,null],[-0.25,2.0]]})");
}

}  // namespace
}  // namespace ostrel::forecast

namespace ostrel::forecast {
namespace {

TEST(MetricReportJson, WrmsseBreakdownKeysAscending) {
  const std::vector<WrmsseSeries> series{{"a", {1, 2, 4}, {5, 6}, {5, 6}, 2.0},
                                         {"b", {0, 1}, {1}, {3}, 2.0}};
  auto result = weighted_rmsse(series, 1);
  ASSERT_TRUE(result) << report_error(result);
  EXPECT_EQ(wrmsse_json(*result).to_compact(),
            R"({"series":[{"contribution":0.0,"normalized_weight":0.5,"rmsse":0.0,"scale":2.5,"series_id":"a","weight":2.0},)"
            R"({"contribution":1.0,"normalized_weight":0.5,"rmsse":2.0,"scale":1.0,"series_id":"b","weight":2.0}],"wrmsse":1.0})");
}

TEST(MetricReportJson, LevelAggregateAndNullForOverflow) {
  const std::vector<std::pair<std::string, double>> levels{{"total", 0.5}, {" ", 1.5}};
  auto result = aggregate_equal_level_wrmsse(levels);
  ASSERT_TRUE(result) << report_error(result);
  EXPECT_EQ(aggregate_wrmsse_json(*result).to_compact(),
            R"({"levels":[{"contribution":0.25,"level":"total","level_weight":0.5,"wrmsse":0.5},)"
            R"({"contribution":0.75,"level":" ","level_weight":0.5,"wrmsse":1.5}],"wrmsse":1.0})");
  // An error too large to square gives an infinite RMSSE: written as null.
  const std::vector<WrmsseSeries> huge{{"a", {0, 1}, {1e200}, {-1e200}, 1.0}};
  auto overflow = weighted_rmsse(huge, 1);
  ASSERT_TRUE(overflow);
  EXPECT_EQ(wrmsse_json(*overflow).to_compact(),
            R"({"series":[{"contribution":null,"normalized_weight":1.0,"rmsse":null,"scale":1.0,"series_id":"a","weight":1.0}],"wrmsse":null})");
}

}  // namespace
}  // namespace ostrel::forecast
