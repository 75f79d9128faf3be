/*
 * Tests the single-series forecasting helpers. They build a one-series daily frame from bare
 * values, read typed parameters from a JSON object, construct a forecaster from a model name plus
 * parameters, and fit and then predict means. The name table is checked by building each model by
 * name with empty parameters and matching its name, metadata and five-step forecast against a
 * directly built forecaster with the defaults the test lists. The refusal tests fix exact messages
 * and show that all parameters are read in a fixed order before any constructor validation.
 */
#include "forecast/local/series_forecast.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "forecast/kalman/kalman.hpp"
#include "forecast/local/arima.hpp"
#include "forecast/local/baselines.hpp"
#include "forecast/local/ets.hpp"
#include "forecast/local/kalman_forecasters.hpp"
#include "forecast/local/theta.hpp"
#include "local_test_util.hpp"

namespace ostrel::forecast {
namespace {

using testing::refusal_of;
using V = std::vector<double>;

common::json::Value parsed(const char* text) {
  // Reports a parse failure as a test failure, then falls back to a default Value so the test can
  // continue.
  auto v = common::json::parse_text(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(common::json::Value{});
}

TEST(SeriesForecast, SyntheticFrameIsOneDailySeriesFromTheEpoch) {
  // Rows are one day (86400 seconds) apart from Unix time 0 and share the series id "__single__";
  // an empty list is refused and a NaN value fails.
  auto frame = single_series_frame(V{4.0, 5.0, 6.5});
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->rows.size(), 3u);
  EXPECT_EQ(frame->frequency, Frequency::Daily);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frame->rows[i].series_id, "__single__");
    EXPECT_EQ(frame->rows[i].timestamp, *common::DateTime::from_unix(static_cast<std::int64_t>(i) * 86400));
    EXPECT_TRUE(frame->rows[i].covariates.empty());
  }
  EXPECT_EQ(frame->rows[2].target, 6.5);
  EXPECT_EQ(refusal_of(single_series_frame(V{})), "forecast frame must contain at least one row");
  EXPECT_FALSE(single_series_frame(V{1.0, std::nan("")}));
}

TEST(SeriesForecast, ParameterKindsTable) {
  const auto p = parsed(
      R"({"n": 1, "neg": -2, "f": 7.0, "s": "x", "b": true, "nul": null, "o": {},
          "big": 18446744073709551615, "arr": [1, 2.5, -3], "mixed": [1, "2"], "empty": []})");
  const std::optional<double> none;
  // Integers and floats both read as doubles, and null or an absent key gives an empty optional;
  // other kinds are refused with the key named.
  EXPECT_EQ(read_parameter_number(p, "n").value(), 1.0);
  EXPECT_EQ(read_parameter_number(p, "neg").value(), -2.0);
  EXPECT_EQ(read_parameter_number(p, "f").value(), 7.0);
  EXPECT_EQ(read_parameter_number(p, "nul").value(), none);
  EXPECT_EQ(read_parameter_number(p, "absent").value(), none);
  for (const char* key : {"s", "b", "arr", "o"})
    EXPECT_EQ(refusal_of(read_parameter_number(p, key)), std::string("parameter ") + key + " must be numeric");

  // The integer reader accepts the full uint64 range but refuses negatives and 7.0, so a float
  // with an integral value does not count.
  EXPECT_EQ(read_parameter_integer(p, "n").value(), 1u);
  EXPECT_EQ(read_parameter_integer(p, "big").value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(read_parameter_integer(p, "nul").value().has_value());
  for (const char* key : {"neg", "f", "s", "b", "arr", "o"})
    EXPECT_EQ(refusal_of(read_parameter_integer(p, key)),
              std::string("parameter ") + key + " must be a nonnegative integer");

  const V fallback{9.0};
  // Null or an absent key returns the fallback, but an explicit empty array returns empty; a
  // scalar or a mixed array is refused.
  EXPECT_EQ(read_parameter_numbers(p, "arr", fallback).value(), (V{1.0, 2.5, -3.0}));
  EXPECT_EQ(read_parameter_numbers(p, "empty", fallback).value(), V{});
  EXPECT_EQ(read_parameter_numbers(p, "nul", fallback).value(), fallback);
  EXPECT_EQ(read_parameter_numbers(p, "absent", fallback).value(), fallback);
  EXPECT_EQ(refusal_of(read_parameter_numbers(p, "mixed", fallback)), "parameter mixed must contain only numbers");
  for (const char* key : {"n", "s", "o"})
    EXPECT_EQ(refusal_of(read_parameter_numbers(p, key, fallback)),
              std::string("parameter ") + key + " must be a numeric array");

  // Only an object supplies parameters.
  for (const char* text : {R"([{"n": "x"}])", "3", R"("n")", "true", "null"})
    EXPECT_EQ(read_parameter_number(parsed(text), "n").value(), none) << text;
}

TEST(SeriesForecast, NamesBuildTheirModelsWithThisFunctionsDefaults) {
  // Empty parameters make every name use the defaults of series_forecaster_by_name, which the
  // expected forecasters spell out.
  const auto none = parsed("{}");
  struct Case {
    const char* name;
    CandidateForecasterBox expected;
  };
  std::vector<Case> cases;
  cases.push_back({"naive", std::make_unique<NaiveForecaster>()});
  cases.push_back({"seasonal_naive", std::make_unique<SeasonalNaiveForecaster>(1)});
  // Underscore and hyphen spellings reach the same model, though not for every name: auto-kalman
  // is refused below.
  cases.push_back({"seasonal-naive", std::make_unique<SeasonalNaiveForecaster>(1)});
  cases.push_back({"theta", std::make_unique<ThetaForecaster>(*new_theta_forecaster(std::nullopt, 2.0, 0.5))});
  for (const char* n : {"optimized_theta", "optimized-theta"})
    cases.push_back({n, std::make_unique<OptimizedThetaForecaster>(
                            *new_optimized_theta_forecaster(V{1.0, 2.0}, V{0.2, 0.5, 0.8}, std::nullopt))});
  cases.push_back({"ets", std::make_unique<ETSForecaster>(*new_ets_forecaster(std::nullopt, std::nullopt, 0.5, 0.1))});
  cases.push_back({"arima", std::make_unique<ArimaForecaster>(*new_arima_forecaster(1, 0, 0))});
  for (const char* n : {"auto_arima", "auto-arima"})
    cases.push_back({n, std::make_unique<AutoARIMAForecaster>(*new_auto_arima_forecaster(3, 1, 2))});
  for (const char* n : {"kalman", "local_linear_trend_kalman", "local-linear-trend-kalman"})
    cases.push_back({n, std::make_unique<KalmanForecaster>(*kalman::new_kalman_forecaster(0.05, 0.005, 1.0))});
  for (const char* n : {"local_level_kalman", "local-level-kalman"})
    cases.push_back({n, std::make_unique<LocalLevelKalmanForecaster>(*new_local_level_kalman_forecaster(0.05, 1.0))});
  for (const char* n : {"auto_kalman", "self_tuning_kalman", "self-tuning-kalman"})
    cases.push_back({n, std::make_unique<AutoKalmanForecaster>(*new_auto_kalman_forecaster(
                            V{0.001, 0.01, 0.05, 0.1}, V{0.0001, 0.001, 0.005, 0.01}, V{0.1, 0.5, 1.0, 2.0},
                            std::nullopt))});
  for (const char* n : {"auto_local_level_kalman", "auto-local-level-kalman"})
    cases.push_back({n, std::make_unique<AutoLocalLevelKalmanForecaster>(*new_auto_local_level_kalman_forecaster(
                            V{0.001, 0.01, 0.05, 0.1}, V{0.1, 0.5, 1.0, 2.0}, std::nullopt))});

  V values;
  // Forty values of a linear trend plus a sine give each model enough history to fit.
  for (int i = 0; i < 40; ++i) values.push_back(10.0 + 0.3 * i + std::sin(i * 0.9));
  const auto frame = single_series_frame(values);
  ASSERT_TRUE(frame);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = series_forecaster_by_name(c.name, none);
    ASSERT_TRUE(built) << built.error().message;
    // Name and compact metadata are compared first, then exact equality of the five means, so the
    // defaults must match to the last bit.
    EXPECT_EQ((*built)->name(), c.expected->name());
    EXPECT_EQ((*built)->metadata_json().to_compact(), c.expected->metadata_json().to_compact());
    auto ours = fit_predict_means(**built, *frame, 5);
    auto theirs = fit_predict_means(*c.expected, *frame, 5);
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(ours->size(), 5u);
    EXPECT_EQ(*ours, *theirs);
  }
}

TEST(SeriesForecast, ParametersReachTheModel) {
  // Parameters are matched by key, an unknown key such as p is ignored, and alpha 1 reads as 1.0.
  auto built = series_forecaster_by_name(
      "ets", parsed(R"({"alpha": 1, "beta": 0.25, "gamma": 0.3, "season_length": 4, "p": "ignored"})"));
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->metadata_json().to_compact(),
            new_ets_forecaster(0.3, 4, 1.0, 0.25)->metadata_json().to_compact());
  // naive takes no parameters, so the extra key is simply ignored.
  built = series_forecaster_by_name("naive", parsed(R"({"p": 5})"));
  EXPECT_TRUE(built);
}

TEST(SeriesForecast, RefusalsInReadingOrder) {
  struct Case {
    const char* model;
    const char* params;
    std::string message;
  };
  const Case cases[] = {
      {"Seasonal_Naive", "{}", R"(unknown utility series forecast model "Seasonal_Naive")"},
      {"a\"b\\c\n", "{}", R"(unknown utility series forecast model "a\"b\\c\n")"},
      {"auto-kalman", "{}", R"(unknown utility series forecast model "auto-kalman")"},
      {"seasonal_naive", R"({"season_length": 7.0})", "parameter season_length must be a nonnegative integer"},
      {"seasonal_naive", R"({"season_length": 0})", "season_length must be positive"},
      // Keys are read in the table's order, all before the constructor runs.
      {"theta", R"({"alpha": "y", "theta": "x"})", "parameter theta must be numeric"},
      {"ets", R"({"alpha": 5, "season_length": 7.0})", "parameter season_length must be a nonnegative integer"},
      {"ets", R"({"alpha": 5})", "alpha must be finite and in (0, 1]"},
      {"ets", R"({"gamma": 0.2})", "ETS gamma requires season_length"},
      {"arima", R"({"q": -1, "d": 3})", "parameter q must be a nonnegative integer"},
      {"arima", R"({"q": 9, "d": 3})", "ARIMA d must be <= 2"},
      {"auto_arima", R"({"max_p": 9})", "max_p must be <= 8 for auto_arima"},
      {"optimized_theta", R"({"theta_grid": [1, "2"]})", "parameter theta_grid must contain only numbers"},
      {"optimized_theta", R"({"theta_grid": 2})", "parameter theta_grid must be a numeric array"},
      {"optimized_theta", R"({"theta_grid": []})", "theta_grid must not be empty"},
      {"local_level_kalman", R"({"observation_variance": 0})", "observation_variance must be positive and finite"},
      {"auto_local_level_kalman", R"({"validation_window": 0})",
       "auto_local_level_kalman validation_window must be positive when provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.params);
    EXPECT_EQ(refusal_of(series_forecaster_by_name(c.model, parsed(c.params))), c.message);
  }
  // Only the kind of this constructor refusal is checked: InvalidInput.
  auto kalman_refused = series_forecaster_by_name("kalman", parsed(R"({"trend_process_variance": -1})"));
  ASSERT_FALSE(kalman_refused);
  EXPECT_EQ(kalman_refused.error().kind, boosting::CoreError::Kind::InvalidInput);
}

TEST(SeriesForecast, FitPredictMeans) {
  const auto frame = single_series_frame(V{1.0, 2.0, 3.0});
  ASSERT_TRUE(frame);
  NaiveForecaster naive;
  // A horizon of 0 is refused before fitting.
  EXPECT_EQ(refusal_of(fit_predict_means(naive, *frame, 0)), "forecast horizon must be positive");
  EXPECT_EQ(fit_predict_means(naive, *frame, 2).value(), (V{3.0, 3.0}));
  // A failed fit stops before predict.
  auto seasonal = new_seasonal_naive_forecaster(7);
  ASSERT_TRUE(seasonal);
  // The seasonal model with season length 7 fails on three values, so the call returns that error
  // instead of means.
  EXPECT_FALSE(fit_predict_means(*seasonal, *frame, 2));
}

}  // namespace
}  // namespace ostrel::forecast
