/*
 * Checks the JSON texts of Kalman reports, hierarchy reconciliation and WRMSSE metrics against the
 * values they come from. parsed reads a text back and requires it to equal its own compact
 * re-serialization, so every test also pins key order and formatting. expect_number and
 * expect_covariance then compare members exactly, expecting null wherever the source number is not
 * finite. expect_shared_members covers the diagnostics and forecast lists common to trend and
 * local-level reports. The other tests pin refusal messages, reconciliation method parsing and
 * whole compact documents.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "forecast/io/report_json.hpp"
#include "forecast/kalman/report.hpp"
#include "forecast/reconcile/hierarchy.hpp"

namespace ostrel::forecast {
namespace {

template <class T>
std::string report_error(const boosting::CoreResult<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

// Member names in iteration order; for canonical texts that order is ascending, so comparing these
// lists checks order too.
std::vector<std::string> keys_of(const common::json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.as_object()) keys.push_back(key);
  return keys;
}

using common::json::Value;

// The report text users get, read back; the text must already be the
// canonical compact form (keys ascending, no whitespace).
Value parsed(const boosting::CoreResult<std::string>& text) {
  if (!text) {
    // ADD_FAILURE records the failure without leaving the function, so a default Value goes back
    // and the caller keeps running.
    ADD_FAILURE() << text.error().display();
    return Value();
  }
  auto doc = common::json::parse_text(*text);
  if (!doc) {
    ADD_FAILURE() << "unreadable report text";
    return Value();
  }
  // A text that re-serializes differently, with other whitespace or key order, fails here.
  EXPECT_EQ(doc->to_compact(), *text);
  return std::move(*doc);
}

// A number member as the report holds it: null where it is not finite.
void expect_number(const Value& object, const char* key, double expected) {
  const Value* v = object.find(key);
  ASSERT_NE(v, nullptr) << key;
  // The branch follows the expected value, so NaN and both infinities expect null, while finite
  // values must round-trip exactly through the text.
  if (std::isfinite(expected)) {
    ASSERT_TRUE(v->is_number()) << key;
    EXPECT_EQ(v->as_f64(), expected) << key;
  } else {
    EXPECT_TRUE(v->is_null()) << key;
  }
}

void expect_covariance(const Value& object, const char* key, const kalman::Covariance2& c) {
  const Value* v = object.find(key);
  ASSERT_NE(v, nullptr) << key;
  ASSERT_EQ(v->as_array().size(), 2u) << key;
  for (std::size_t row = 0; row < 2; ++row) {
    ASSERT_EQ(v->as_array()[row].as_array().size(), 2u) << key;
    for (std::size_t col = 0; col < 2; ++col) {
      // Covariance2 is read as four entries in row-major order, entry 2 * row + col, and written
      // as a 2 by 2 nested array.
      const double e = c[2 * row + col];
      const Value& x = v->as_array()[row].as_array()[col];
      if (std::isfinite(e)) {
        EXPECT_EQ(x.as_f64(), e) << key;
      } else {
        EXPECT_TRUE(x.is_null()) << key;
      }
    }
  }
}

// The members every report shares: diagnostics and the forecast lists.
template <class Report>
void expect_shared_members(const Value& doc, const Report& report) {
  const Value& d = *doc.find("diagnostics");
  const auto& diag = report.filter.diagnostics;
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"aic", "bic", "fitted_count", "interval_z", "log_likelihood", "mae",
                                                  "max_abs_standardized_innovation",
                                                  "mean_standardized_innovation", "mse", "observation_count",
                                                  "rmse"}));
  expect_number(d, "aic", diag.aic);
  expect_number(d, "bic", diag.bic);
  EXPECT_EQ(d.find("fitted_count")->as_u64(), diag.fitted_count);
  // interval_z is taken from the report itself, not from the filter diagnostics, yet is written
  // inside diagnostics.
  expect_number(d, "interval_z", report.interval_z);
  expect_number(d, "log_likelihood", diag.log_likelihood);
  expect_number(d, "mae", diag.mae);
  expect_number(d, "max_abs_standardized_innovation", diag.max_abs_standardized_innovation);
  expect_number(d, "mean_standardized_innovation", diag.mean_standardized_innovation);
  expect_number(d, "mse", diag.mse);
  EXPECT_EQ(d.find("observation_count")->as_u64(), diag.observation_count);
  expect_number(d, "rmse", diag.rmse);
  const auto& forecast = doc.find("forecast")->as_array();
  ASSERT_EQ(forecast.size(), report.forecast.size());
  for (std::size_t i = 0; i < forecast.size(); ++i) ASSERT_EQ(forecast[i].as_f64(), report.forecast[i]) << i;
  const auto& steps = doc.find("forecast_distribution")->as_array();
  ASSERT_EQ(steps.size(), report.distribution.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& f = report.distribution[i];
    ASSERT_EQ(keys_of(steps[i]), (std::vector<std::string>{"lower", "mean", "step", "upper", "variance"}));
    expect_number(steps[i], "lower", f.lower);
    expect_number(steps[i], "mean", f.mean);
    // Steps are numbered from 1 in list order.
    ASSERT_EQ(steps[i].find("step")->as_u64(), i + 1);
    expect_number(steps[i], "upper", f.upper);
    expect_number(steps[i], "variance", f.variance);
  }
}

// Four observations, horizon 2 and interval_z 1.5: pins the top-level keys and the relations
// between members of one trend report.
TEST(KalmanReport, TrendDocumentLayout) {
  const std::vector<double> values{1.0, 2.5, 2.0, 4.0};
  auto report = kalman::kalman_report(values, {}, 2, 1.5);
  ASSERT_TRUE(report) << report_error(report);
  const auto doc = parsed(kalman_report_text(*report));
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"diagnostics", "estimates", "final_state", "forecast",
                                                    "forecast_distribution", "smoothed_states"}));
  const auto& estimates = doc.find("estimates")->as_array();
  // Four values give three estimates and fitted_count 3, but four smoothed states.
  ASSERT_EQ(estimates.size(), 3u);
  EXPECT_EQ(keys_of(estimates[0]).size(), 20u);
  EXPECT_EQ(estimates[0].find("step")->as_u64(), 1u);
  const double innovation = estimates[0].find("innovation")->as_f64();
  // residual, fitted and standardized_innovation are derived members; they must agree with
  // innovation, prior_level, and innovation over its standard deviation.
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
    // Intervals are symmetric about the mean, and the forecast list repeats the distribution
    // means.
    EXPECT_DOUBLE_EQ(mean - steps[h].find("lower")->as_f64(), steps[h].find("upper")->as_f64() - mean);
  }
  const auto& diagnostics = *doc.find("diagnostics");
  EXPECT_EQ(keys_of(diagnostics).size(), 11u);
  EXPECT_EQ(diagnostics.find("interval_z")->as_f64(), 1.5);
  EXPECT_EQ(diagnostics.find("fitted_count")->as_u64(), 3u);
  EXPECT_EQ(diagnostics.find("aic")->as_f64(), 6.0 - 2.0 * diagnostics.find("log_likelihood")->as_f64());
}

// Every member of the texts users get carries the report's value, across
// the interrupt-check stride of the forecast lists and with non-finite
// numbers written as null.
TEST(KalmanReport, TextsCarryEveryReportValue) {
  // 1e300 squared overflows a double, so any member built from such a square is written as null.
  // Horizons 0, 1 and 70000 cover empty, single and long forecast lists.
  const std::vector<double> values{1.0, 2.5, 1e300, 4.0, -3.0};
  for (std::uint64_t horizon : {0u, 1u, 70000u}) {
    auto trend = kalman::kalman_report(values, {}, horizon, 1.5);
    // Here 1.0 is the observation variance (0.0 there is refused below) and 2.0 the interval_z.
    auto level = kalman::local_level_kalman_report(values, 0.05, 1.0, horizon, 2.0);
    ASSERT_TRUE(trend && level);

    const Value t = parsed(kalman_report_text(*trend));
    expect_shared_members(t, *trend);
    const kalman::KalmanResult& r = trend->filter;
    const auto& estimates = t.find("estimates")->as_array();
    ASSERT_EQ(estimates.size(), r.estimates.size());
    for (std::size_t i = 0; i < estimates.size(); ++i) {
      const Value& e = estimates[i];
      const kalman::KalmanStep& s = r.estimates[i];
      // The 20 checks below name every member of a trend estimate.
      EXPECT_EQ(keys_of(e).size(), 20u);
      expect_covariance(e, "covariance", s.covariance);
      expect_number(e, "fitted", s.prior_level);
      expect_number(e, "innovation", s.innovation);
      expect_number(e, "innovation_variance", s.innovation_variance);
      expect_number(e, "level", s.level);
      expect_number(e, "level_gain", s.level_gain);
      expect_number(e, "level_variance", s.level_variance);
      expect_number(e, "log_likelihood", s.log_likelihood);
      expect_number(e, "observed", s.observed);
      expect_covariance(e, "prior_covariance", s.prior_covariance);
      expect_number(e, "prior_level", s.prior_level);
      expect_number(e, "prior_level_variance", s.prior_level_variance);
      expect_number(e, "prior_trend", s.prior_trend);
      expect_number(e, "prior_trend_variance", s.prior_trend_variance);
      expect_number(e, "residual", s.innovation);
      // Computed in the test, so an infinite or NaN variance expects null here as well.
      expect_number(e, "standardized_innovation", s.innovation / std::sqrt(s.innovation_variance));
      EXPECT_EQ(e.find("step")->as_u64(), s.step);
      expect_number(e, "trend", s.trend);
      expect_number(e, "trend_gain", s.trend_gain);
      expect_number(e, "trend_variance", s.trend_variance);
    }
    const Value& fs = *t.find("final_state");
    EXPECT_EQ(keys_of(fs), (std::vector<std::string>{"covariance", "level", "trend"}));
    expect_covariance(fs, "covariance", r.final_state.covariance);
    expect_number(fs, "level", r.final_state.level);
    expect_number(fs, "trend", r.final_state.trend);
    const auto& smoothed = t.find("smoothed_states")->as_array();
    ASSERT_EQ(smoothed.size(), r.smoothed_states.size());
    for (std::size_t i = 0; i < smoothed.size(); ++i) {
      EXPECT_EQ(keys_of(smoothed[i]), (std::vector<std::string>{"covariance", "level", "step", "trend"}));
      expect_covariance(smoothed[i], "covariance", r.smoothed_states[i].covariance);
      expect_number(smoothed[i], "level", r.smoothed_states[i].level);
      EXPECT_EQ(smoothed[i].find("step")->as_u64(), r.smoothed_states[i].step);
      expect_number(smoothed[i], "trend", r.smoothed_states[i].trend);
    }

    const Value l = parsed(local_level_kalman_report_text(*level));
    expect_shared_members(l, *level);
    const kalman::LocalLevelKalmanResult& q = level->filter;
    const auto& level_estimates = l.find("estimates")->as_array();
    ASSERT_EQ(level_estimates.size(), q.estimates.size());
    for (std::size_t i = 0; i < level_estimates.size(); ++i) {
      const Value& e = level_estimates[i];
      const kalman::LocalLevelKalmanStep& s = q.estimates[i];
      // The 13 checks below name every member of a local-level estimate.
      EXPECT_EQ(keys_of(e).size(), 13u);
      expect_number(e, "fitted", s.prior_level);
      expect_number(e, "gain", s.gain);
      expect_number(e, "innovation", s.innovation);
      expect_number(e, "innovation_variance", s.innovation_variance);
      expect_number(e, "level", s.level);
      expect_number(e, "log_likelihood", s.log_likelihood);
      expect_number(e, "observed", s.observed);
      expect_number(e, "prior_level", s.prior_level);
      expect_number(e, "prior_variance", s.prior_variance);
      expect_number(e, "residual", s.innovation);
      expect_number(e, "standardized_innovation", s.innovation / std::sqrt(s.innovation_variance));
      EXPECT_EQ(e.find("step")->as_u64(), s.step);
      expect_number(e, "variance", s.variance);
    }
    // Compared as compact text with an object built from the two final values, which pins both
    // member names and how each number is written.
    EXPECT_EQ(l.find("final_state")->to_compact(),
              Value::object({{"level", Value::number(q.final_state.level)},
                             {"variance", Value::number(q.final_state.variance)}})
                  .to_compact());
    const auto& level_smoothed = l.find("smoothed_states")->as_array();
    ASSERT_EQ(level_smoothed.size(), q.smoothed_states.size());
    for (std::size_t i = 0; i < level_smoothed.size(); ++i) {
      EXPECT_EQ(keys_of(level_smoothed[i]), (std::vector<std::string>{"level", "step", "variance"}));
      expect_number(level_smoothed[i], "level", q.smoothed_states[i].level);
      EXPECT_EQ(level_smoothed[i].find("step")->as_u64(), q.smoothed_states[i].step);
      expect_number(level_smoothed[i], "variance", q.smoothed_states[i].variance);
    }
  }
  // A forecast no memory could hold is refused before any step.
  EXPECT_EQ(report_error(kalman::kalman_report(values, {}, 1ull << 40, 1.96)),
            "invalid input: forecast horizon is too large: 1099511627776 steps do not fit in memory");
  EXPECT_EQ(report_error(kalman::local_level_kalman_report(values, 0.05, 1.0, 1ull << 40, 1.96)),
            "invalid input: forecast horizon is too large: 1099511627776 steps do not fit in memory");
}

TEST(KalmanReport, OneValueLocalLevelWritesNulls) {
  const std::vector<double> values{3.0};
  // One observation, horizon 0 and a negative interval_z still give a report: interval_z is
  // written back as -1.0, and the estimate and forecast lists are empty.
  auto report = kalman::local_level_kalman_report(values, 0.05, 1.0, 0, -1.0);
  ASSERT_TRUE(report) << report_error(report);
  const std::string text = local_level_kalman_report_text(*report).value();
  // bic comes out non-finite for one observation and is written as null.
  EXPECT_NE(text.find(R"("bic":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("interval_z":-1.0)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("estimates":[])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("forecast":[],"forecast_distribution":[])"), std::string::npos) << text;
}

// Every Kalman refusal display starts with "invalid input: " before the filter's own message.
TEST(KalmanReport, RefusalsCarryTheInputPrefix) {
  const std::vector<double> two{1.0, 2.0}, one{1.0}, bad{1.0, std::nan("")};
  EXPECT_EQ(report_error(kalman::kalman_report(one, {}, 0, 1.96)),
            "invalid input: local linear kalman filter requires at least two observations");
  EXPECT_EQ(report_error(kalman::kalman_report(two, {0.0, -1.0, 1.0}, 0, 1.96)),
            "invalid input: level_process_variance must be positive and finite");
  EXPECT_EQ(report_error(kalman::kalman_report(bad, {}, 0, 1.96)),
            "invalid input: kalman observation at index 1 must be finite");
  // The -1.0 accepted at horizon 0 above is refused once one forecast step is asked for.
  EXPECT_EQ(report_error(kalman::kalman_report(two, {}, 1, -1.0)),
            "invalid input: kalman forecast interval_z must be finite and non-negative");
  EXPECT_EQ(report_error(kalman::local_level_kalman_report(two, 0.05, 0.0, 0, 1.96)),
            "invalid input: observation_variance must be positive and finite");
  EXPECT_EQ(report_error(kalman::local_level_kalman_report(two, 0.05, 1.0, 2, INFINITY)),
            "invalid input: kalman forecast interval_z must be finite and non-negative");
}

// The second argument is the middle_out level and the last one the MinTrace shrinkage. Arguments a
// method does not use are not refused: bottom_up accepts a variance list and ols a level.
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
  // Names must match exactly, case and spaces included. min_trace is recognised, since its refusal
  // is about residuals. In the quoted name, quotes, backslashes and newlines are escaped.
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
    // Parse refusals are InvalidArgument, and their display is the bare message with no prefix.
    EXPECT_EQ(r.error().kind, boosting::CoreError::Kind::InvalidArgument);
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(ReconciliationJson, BackendAndNullForNonFinite) {
  // The third member of the selection does not appear in the JSON; the infinity becomes null, and
  // 2.0 keeps its decimal point.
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
  // Series a's scale 2.5 is the mean of its squared one-step history differences, (1 + 4) / 2, and
  // its forecast is exact, so RMSSE 0. Series b's error of 2 over scale 1 gives RMSSE 2. Both
  // weights of 2.0 normalize to 0.5, so contributions 0 and 1 give WRMSSE 1.0.
  const std::vector<WrmsseSeries> series{{"a", {1, 2, 4}, {5, 6}, {5, 6}, 2.0},
                                         {"b", {0, 1}, {1}, {3}, 2.0}};
  auto result = weighted_rmsse(series, 1);
  ASSERT_TRUE(result) << report_error(result);
  EXPECT_EQ(wrmsse_json(*result).to_compact(),
            R"({"series":[{"contribution":0.0,"normalized_weight":0.5,"rmsse":0.0,"scale":2.5,"series_id":"a","weight":2.0},)"
            R"({"contribution":1.0,"normalized_weight":0.5,"rmsse":2.0,"scale":1.0,"series_id":"b","weight":2.0}],"wrmsse":1.0})");
}

TEST(MetricReportJson, LevelAggregateAndNullForOverflow) {
  // Equal level weights of 0.5 give contributions 0.25 and 0.75, summing to 1.0. Levels keep their
  // input order, while members inside each object are ascending.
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
