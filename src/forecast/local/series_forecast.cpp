/*
 * Wraps a bare list of numbers as a one-series daily frame and builds a named local forecaster
 * from a JSON parameter object. The three readers each turn one key into an optional number, an
 * optional nonnegative integer or a number list. They treat a non-object or a null key as absent.
 * series_forecaster_by_name combines them per model, applies defaults through its number and
 * integer lambdas, and passes the values to each constructor. fit_predict_means then fits
 * whichever box comes back on the frame and keeps only the prediction means.
 */
#include "forecast/local/series_forecast.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>

#include "boosting/params/booster_params.hpp"
#include "forecast/kalman/kalman.hpp"
#include "forecast/local/arima.hpp"
#include "forecast/local/baselines.hpp"
#include "forecast/local/ets.hpp"
#include "forecast/local/kalman_forecasters.hpp"
#include "forecast/local/theta.hpp"
#include "forecast/time/frequency.hpp"
#include "forecast/time/timestamp.hpp"

namespace ostrel::forecast {

namespace json = common::json;

namespace {

// The key's value, or nullptr when the parameters hold no such key or it is null.
const json::Value* series_parameter(const json::Value& params, std::string_view key) {
  // An array, number or other non-object has no keys, so every key reads as absent instead of
  // failing.
  if (!params.is_object()) return nullptr;
  const json::Value* v = params.find(key);
  // A key set to null is treated as absent, so callers apply their defaults to it too.
  return v == nullptr || v->is_null() ? nullptr : v;
}

// Passes a constructor's error through unchanged; on success moves the forecaster into a heap box.
template <class Forecaster>
CoreResult<CandidateForecasterBox> boxed_forecaster(CoreResult<Forecaster> made) {
  if (!made) return std::unexpected(std::move(made.error()));
  return std::make_unique<Forecaster>(std::move(*made));
}

}  // namespace

// Either timestamp call can fail, and the first failure returns with no rows; an empty list yields
// an empty vector here.
CoreResult<std::vector<ForecastRow>> single_series_rows(std::span<const double> values) {
  OSTREL_TRY(const common::DateTime start, parse_forecast_timestamp("1970-01-01"));
  std::vector<ForecastRow> rows;
  rows.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Each row advances from the fixed start rather than from the previous row, so row 3 is the
    // start plus 3 days computed directly.
    OSTREL_TRY(common::DateTime at, advance_timestamp(Frequency::Daily, start, i));
    // Every row carries the same series id and empty covariates.
    rows.push_back(ForecastRow{"__single__", at, values[i], {}});
  }
  return rows;
}

CoreResult<ForecastFrame> single_series_frame(std::span<const double> values) {
  OSTREL_TRY(auto rows, single_series_rows(values));
  // The frequency passed here must match the daily steps used to space the rows above.
  return new_forecast_frame(std::move(rows), Frequency::Daily, ForecastFrameMetadata{});
}

CoreResult<std::optional<double>> read_parameter_number(const json::Value& params, std::string_view key) {
  const json::Value* v = series_parameter(params, key);
  if (v == nullptr) return std::optional<double>{};
  // Any JSON number is accepted, integer or float, and is read as a double.
  if (!v->is_number()) return boosting::invalid_input(fmt::format("parameter {} must be numeric", key));
  return std::optional<double>{v->as_f64()};
}

CoreResult<std::optional<std::uint64_t>> read_parameter_integer(const json::Value& params, std::string_view key) {
  const json::Value* v = series_parameter(params, key);
  if (v == nullptr) return std::optional<std::uint64_t>{};
  // Only a non-negative integer literal: the parser keeps 7.0, -0 and
  // integers beyond 64 bits as floats.
  if (v->kind() != json::ValueKind::PosInt)
    return boosting::invalid_input(fmt::format("parameter {} must be a nonnegative integer", key));
  return std::optional<std::uint64_t>{v->as_u64()};
}

CoreResult<std::vector<double>> read_parameter_numbers(const json::Value& params, std::string_view key,
                                                       std::span<const double> fallback) {
  const json::Value* v = series_parameter(params, key);
  // An absent or null key copies the caller's fallback grid, e.g. the theta grid {1.0, 2.0}.
  if (v == nullptr) return std::vector<double>(fallback.begin(), fallback.end());
  if (!v->is_array()) return boosting::invalid_input(fmt::format("parameter {} must be a numeric array", key));
  std::vector<double> out;
  out.reserve(v->as_array().size());
  for (const json::Value& item : v->as_array()) {
    // An empty array passes and gives an empty vector; the first non-number element fails the
    // whole read.
    if (!item.is_number())
      return boosting::invalid_input(fmt::format("parameter {} must contain only numbers", key));
    out.push_back(item.as_f64());
  }
  return out;
}

CoreResult<CandidateForecasterBox> series_forecaster_by_name(std::string_view model, const json::Value& params) {
  // Substitutes the fallback only when the key is absent; a present value of the wrong type still
  // fails rather than defaulting.
  auto number = [&](std::string_view key, double fallback) -> CoreResult<double> {
    OSTREL_TRY(auto v, read_parameter_number(params, key));
    return v.value_or(fallback);
  };
  auto integer = [&](std::string_view key, std::uint64_t fallback) -> CoreResult<std::uint64_t> {
    OSTREL_TRY(auto v, read_parameter_integer(params, key));
    return v.value_or(fallback);
  };

  // Names are compared exactly, so "Naive" or a padded name falls through to the unknown-model
  // error.
  if (model == "naive") return std::make_unique<NaiveForecaster>();
  if (model == "seasonal_naive" || model == "seasonal-naive") {
    // With no key the season length is 1.
    OSTREL_TRY(const std::uint64_t season, integer("season_length", 1));
    return boxed_forecaster(new_seasonal_naive_forecaster(season));
  }
  if (model == "theta") {
    OSTREL_TRY(const double theta, number("theta", 2.0));
    OSTREL_TRY(const double alpha, number("alpha", 0.5));
    // The first constructor argument is left empty at this entry point.
    return boxed_forecaster(new_theta_forecaster(std::nullopt, theta, alpha));
  }
  if (model == "optimized_theta" || model == "optimized-theta") {
    // Static arrays keep the fallback spans alive past the call; read_parameter_numbers copies
    // them into its result.
    static constexpr double kThetas[] = {1.0, 2.0};
    static constexpr double kAlphas[] = {0.2, 0.5, 0.8};
    OSTREL_TRY(const auto thetas, read_parameter_numbers(params, "theta_grid", kThetas));
    OSTREL_TRY(const auto alphas, read_parameter_numbers(params, "alpha_grid", kAlphas));
    // The grids go in theta then alpha order, and the trailing argument is left empty.
    return boxed_forecaster(new_optimized_theta_forecaster(thetas, alphas, std::nullopt));
  }
  if (model == "ets") {
    OSTREL_TRY(const double alpha, number("alpha", 0.5));
    OSTREL_TRY(const double beta, number("beta", 0.1));
    // gamma and season_length get no default here: their absence reaches the ETS constructor as an
    // empty optional.
    OSTREL_TRY(const auto gamma, read_parameter_number(params, "gamma"));
    OSTREL_TRY(const auto season, read_parameter_integer(params, "season_length"));
    // The constructor takes gamma and season before alpha and beta.
    return boxed_forecaster(new_ets_forecaster(gamma, season, alpha, beta));
  }
  if (model == "arima") {
    // The orders default to p = 1, d = 0, q = 0, so an empty object gives an AR(1).
    OSTREL_TRY(const std::uint64_t p, integer("p", 1));
    OSTREL_TRY(const std::uint64_t d, integer("d", 0));
    OSTREL_TRY(const std::uint64_t q, integer("q", 0));
    return boxed_forecaster(new_arima_forecaster(p, d, q));
  }
  if (model == "auto_arima" || model == "auto-arima") {
    // The max_ keys default to 3, 1 and 2 and are passed in p, d, q order.
    OSTREL_TRY(const std::uint64_t p, integer("max_p", 3));
    OSTREL_TRY(const std::uint64_t d, integer("max_d", 1));
    OSTREL_TRY(const std::uint64_t q, integer("max_q", 2));
    return boxed_forecaster(new_auto_arima_forecaster(p, d, q));
  }
  // Three spellings select the same local linear trend model, built by the kalman module's
  // factory.
  if (model == "kalman" || model == "local_linear_trend_kalman" || model == "local-linear-trend-kalman") {
    OSTREL_TRY(const double level, number("level_process_variance", 0.05));
    OSTREL_TRY(const double trend, number("trend_process_variance", 0.005));
    OSTREL_TRY(const double observation, number("observation_variance", 1.0));
    // This factory's result is unwrapped by hand; the unwrapped value becomes the KalmanForecaster
    // constructor argument.
    auto unfitted = kalman::new_kalman_forecaster(level, trend, observation);
    if (!unfitted) return std::unexpected(std::move(unfitted.error()));
    return std::make_unique<KalmanForecaster>(*unfitted);
  }
  if (model == "local_level_kalman" || model == "local-level-kalman") {
    OSTREL_TRY(const double level, number("level_process_variance", 0.05));
    OSTREL_TRY(const double observation, number("observation_variance", 1.0));
    return boxed_forecaster(new_local_level_kalman_forecaster(level, observation));
  }
  if (model == "auto_kalman" || model == "self_tuning_kalman" || model == "self-tuning-kalman") {
    // Each variance grid falls back to its shared default grid; validation_window stays optional,
    // so its absence reaches the constructor unset.
    OSTREL_TRY(const auto level, read_parameter_numbers(params, "level_process_variance_grid",
                                                        kDefaultLevelProcessVarianceGrid));
    OSTREL_TRY(const auto trend, read_parameter_numbers(params, "trend_process_variance_grid",
                                                        kDefaultTrendProcessVarianceGrid));
    OSTREL_TRY(const auto observation,
               read_parameter_numbers(params, "observation_variance_grid", kDefaultObservationVarianceGrid));
    OSTREL_TRY(const auto window, read_parameter_integer(params, "validation_window"));
    return boxed_forecaster(new_auto_kalman_forecaster(level, trend, observation, window));
  }
  if (model == "auto_local_level_kalman" || model == "auto-local-level-kalman") {
    OSTREL_TRY(const auto level, read_parameter_numbers(params, "level_process_variance_grid",
                                                        kDefaultLevelProcessVarianceGrid));
    OSTREL_TRY(const auto observation,
               read_parameter_numbers(params, "observation_variance_grid", kDefaultObservationVarianceGrid));
    OSTREL_TRY(const auto window, read_parameter_integer(params, "validation_window"));
    return boxed_forecaster(new_auto_local_level_kalman_forecaster(level, observation, window));
  }
  // Reached only when no name above matched; the message quotes the name as given.
  return boosting::invalid_input(
      fmt::format("unknown utility series forecast model {}", boosting::quoted_text(model)));
}

CoreResult<std::vector<double>> fit_predict_means(CandidateForecaster& model, const ForecastFrame& frame,
                                                  std::uint64_t horizon) {
  // predict runs only after fit succeeds; either failure returns at once.
  OSTREL_TRY_VOID(model.fit(frame));
  OSTREL_TRY(const ForecastResult result, model.predict(horizon));
  std::vector<double> means;
  means.reserve(result.predictions.size());
  // Only each prediction's mean is kept, in the order predict returned them.
  for (const ForecastPrediction& p : result.predictions) means.push_back(p.mean);
  return means;
}

}  // namespace ostrel::forecast
