// What the forecasting classes share: the class declarations other files
// take as arguments or create (frames, results, metric sets, folds,
// backtest results, splitters), the pooled run without the interpreter
// lock, the Python forms of timestamps and predictions, and the one shape
// of every forecaster class (fit exclusive, predict shared, both without
// the lock in the runtime's pool; compact metadata_json with the lock held)
// with its backtest run. A forecaster class is then a constructor and a
// row: `forecaster_methods<C>()` and `backtest_run<C>`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/time/date_time.hpp"
#include "forecast/backtest/backtest.hpp"
#include "forecast/backtest/rolling_origin.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/data/result.hpp"
#include "forecast/local/baselines.hpp"
#include "forecast/local/ets.hpp"
#include "forecast/metrics/point_metrics.hpp"
#include "py/runtime/runtime.hpp"
#include "py/runtime/thread_pool_cache.hpp"

namespace ostrel::py::forecast_bindings {

namespace fc = ostrel::forecast;

// ---- classes other files need ----

struct ForecastFrameClass : PyClass<ForecastFrameClass, fc::ForecastFrame> {
  static constexpr const char* name = "ForecastFrame";
  static constexpr const char* doc =
      "ForecastFrame(rows, frequency, timestamp_col=None, target_col=None, series_id_col=None, "
      "static_covariates=None, known_future_covariates=None, historical_covariates=None, row_covariates=None, "
      "sample_weights=None, sample_weight_col=None, allow_irregular=False, allow_missing_targets=False, "
      "allow_missing_covariates=False)\n--\n\n"
      "Rows are (series_id, timestamp, target) tuples. Frames step hourly, daily or weekly only:\n"
      "monthly or yearly data goes on synthetic steps (for example one synthetic day per month).";
  static PyResult<fc::ForecastFrame> construct(Args& a);
  static std::span<const MemberDef> members();
};

struct ForecastResultClass : PyClass<ForecastResultClass, fc::ForecastResult> {
  static constexpr const char* name = "ForecastResult";
  static constexpr const char* doc = "ForecastResult(predictions)\n--\n\n";
  static PyResult<fc::ForecastResult> construct(Args& a);
  static std::span<const MemberDef> members();
};

struct ForecastMetricSetClass : PyClass<ForecastMetricSetClass, fc::ForecastMetricSet> {
  static constexpr const char* name = "ForecastMetricSet";
  static constexpr const char* doc =
      "ForecastMetricSet(mae=0.0, rmse=0.0, normalized_rmse=0.0, wape=0.0, smape=0.0, bias=0.0, mase=None)\n--\n\n";
  static PyResult<fc::ForecastMetricSet> construct(Args& a);
  static std::span<const char* const> parameter_names();
  static std::span<const MemberDef> members();
};

struct ForecastFoldClass : PyClass<ForecastFoldClass, fc::ForecastFold> {
  static constexpr const char* name = "ForecastFold";
  static constexpr const char* doc = "";
  static std::span<const MemberDef> members();
};

struct BacktestFoldResultClass : PyClass<BacktestFoldResultClass, fc::BacktestFoldResult> {
  static constexpr const char* name = "BacktestFoldResult";
  static constexpr const char* doc = "";
  static std::span<const MemberDef> members();
};

struct BacktestResultClass : PyClass<BacktestResultClass, fc::BacktestResult> {
  static constexpr const char* name = "BacktestResult";
  static constexpr const char* doc = "";
  static std::span<const MemberDef> members();
};

struct RollingOriginSplitterClass : PyClass<RollingOriginSplitterClass, fc::RollingOriginSplitter> {
  static constexpr const char* name = "RollingOriginSplitter";
  static constexpr const char* doc =
      "RollingOriginSplitter(horizon, step=1, min_train_size=1, max_train_size=None, n_splits=None, "
      "window=\"expanding\")\n--\n\n"
      "Only max_train_size limits a training window: an \"expanding\" splitter with max_train_size\n"
      "caps its windows exactly as a \"sliding\" one and still reports \"expanding\". Folds are cut\n"
      "on the distinct timestamps of all series together.";
  static PyResult<fc::RollingOriginSplitter> construct(Args& a);
  static std::span<const MemberDef> members();
};

// The forecaster classes the backtester takes (their own files define them).
struct NaiveForecasterClass : PyClass<NaiveForecasterClass, fc::NaiveForecaster> {
  static constexpr const char* name = "NaiveForecaster";
  static constexpr const char* doc =
      "NaiveForecaster(prediction_interval_levels=None)\n--\n\n"
      "Forecasts each series' last observed value. prediction_interval_levels are checked (each\n"
      "finite and strictly between 0 and 1) and then dropped: forecasts are points only.";
  static PyResult<fc::NaiveForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

struct SeasonalNaiveForecasterClass : PyClass<SeasonalNaiveForecasterClass, fc::SeasonalNaiveForecaster> {
  static constexpr const char* name = "SeasonalNaiveForecaster";
  static constexpr const char* doc =
      "SeasonalNaiveForecaster(season_length, prediction_interval_levels=None)\n--\n\n"
      "Forecasts each series' value one season earlier. prediction_interval_levels are checked\n"
      "(each finite and strictly between 0 and 1) and then dropped: forecasts are points only.";
  static PyResult<fc::SeasonalNaiveForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

struct ETSForecasterClass : PyClass<ETSForecasterClass, fc::ETSForecaster> {
  static constexpr const char* name = "ETSForecaster";
  static constexpr const char* doc =
      "ETSForecaster(alpha=0.5, beta=0.1, gamma=None, season_length=None)\n--\n\n"
      "Exponential smoothing with an additive level and trend (no damping) and, when gamma and\n"
      "season_length are both given, additive seasonality; the rates are fixed, not tuned. alpha is\n"
      "in (0, 1], beta and gamma in [0, 1], season_length at least 2. fitted_values, residuals,\n"
      "level_values, trend_values and seasonal_values give one fitted series' per-row paths.";
  static PyResult<fc::ETSForecaster> construct(Args& a);
  static std::span<const MemberDef> members();
};

// The backtester's native state: the splitter's configuration and the MASE
// seasonality.
struct BacktesterState {
  fc::RollingOriginSplitter splitter;
  fc::BacktestSettings settings;
};

// ---- native work ----

// Runs job() without the interpreter lock in the runtime's pool (one worker
// per processor; loops inside use fixed blocks, so results do not depend
// on the count). The job touches no Python object.
template <class F>
auto run_pooled(F&& job) {
  return release_gil([&] { return run_in_thread_pool(std::nullopt, std::forward<F>(job)); });
}

// ---- Python forms ----

// A frame row, an actual value and a prediction as tuples.
using RowTuple = std::tuple<std::string, std::string, double>;
using ActualTuple = std::tuple<std::string, std::string, std::uint64_t, double>;
using PredictionTuple = std::tuple<std::string, std::string, std::uint64_t, std::string, double>;

using fc::frequency_name;  // "hourly", "daily" or "weekly"

// Timestamps at whole seconds ("%Y-%m-%dT%H:%M:%S": frame rows, result
// predictions) and with their fraction (folds, backtest predictions).
PyResult<Ref> seconds_timestamp(const common::DateTime& t);
PyResult<Ref> fraction_timestamp(const common::DateTime& t);

// (series_id, timestamp, horizon, model, mean); `with_fraction` picks the
// timestamp form.
PyResult<Ref> prediction_tuples(std::span<const fc::ForecastPrediction> predictions, bool with_fraction);

// Text tuples parsed into actual values (the first unreadable timestamp,
// in order, is the error).
PyResult<std::vector<fc::ForecastActual>> parse_actuals(const std::vector<ActualTuple>& items);

// An option word as the options read it: Unicode white space trimmed at
// both ends, ASCII letters lower-cased, every "-" made "_" (so " Mean-Squared"
// reads "mean_squared"); the caller matches the result whole.
std::string normalize_option_word(std::string_view word);

// Scores a forecast against actual tuples (training tuples for the MASE
// scale, when given): timestamps are read with the lock held, the scoring
// runs without it. ForecastMetricSet.evaluate and forecast_evaluate_metrics.
PyResult<fc::ForecastMetricSet> evaluate_metrics_for_python(const fc::ForecastResult& forecast,
                                                            const std::vector<ActualTuple>& actuals,
                                                            const std::optional<std::vector<ActualTuple>>& training,
                                                            std::optional<std::uint64_t> mase_seasonality);

// ---- the shape of every forecaster class ----
//
// The native value has fit(frame), predict(horizon) and metadata_json() (a
// CandidateForecaster, or any value with the same three operations); a
// failed fit leaves it as it was.

inline constexpr Signature kFitDoc = "fit($self, frame)\n--\n\n";
inline constexpr Signature kPredictDoc = "predict($self, horizon)\n--\n\n";
inline constexpr const char* kMetadataJsonDoc = "metadata_json($self)\n--\n\n";

template <class State>
PyResult<Ref> forecaster_fit(State& s, Args& a) {
  OSTREL_TRY(auto frame, ForecastFrameClass::borrow_argument(a.raw(kFitDoc["frame"]), "frame"));
  OSTREL_TRY_VOID(run_pooled([&] { return s.fit(*frame); }));
  return none();
}

template <class State>
PyResult<Ref> forecaster_predict(const State& s, Args& a) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kPredictDoc["horizon"]));
  OSTREL_TRY(auto result, run_pooled([&] { return s.predict(horizon); }));
  return ForecastResultClass::create_instance(std::move(result));
}

template <class State>
PyResult<Ref> forecaster_metadata_json(const State& s) {
  return to_py(s.metadata_json().to_compact());
}

// fit, predict and metadata_json of class `C`, in that order.
template <class C>
std::array<MemberDef, 3> forecaster_methods() {
  using S = typename C::state_type;
  return {method<C, &forecaster_fit<S>>("fit", kFitDoc.doc),
          method<C, &forecaster_predict<S>>("predict", kPredictDoc.doc),
          noargs_method<C, &forecaster_metadata_json<S>>("metadata_json", kMetadataJsonDoc)};
}

// ---- backtest runs ----

// The run's model: a whole copy of the object's native value (configuration
// and any fitted state, which each fold's fit replaces).
template <class State>
State whole_copy(const State& s) {
  return s;
}

inline constexpr Signature kRunDoc = "run($self, model, frame)\n--\n\n";

// run_<kind>(model, frame): `model` must be an instance of `C`. The run's
// model is made by `Copy` without the lock; every fold fits its own copy of
// it on the fold's training rows and forecasts the fold's horizon.
template <class C, auto Copy = &whole_copy<typename C::state_type>>
PyResult<Ref> backtest_run(const BacktesterState& b, Args& a) {
  OSTREL_TRY(auto model, C::borrow_argument(a.raw(kRunDoc["model"]), "model"));
  OSTREL_TRY(auto frame, ForecastFrameClass::borrow_argument(a.raw(kRunDoc["frame"]), "frame"));
  using State = typename C::state_type;
  if constexpr (requires(const State& m, const fc::FoldTraining& t) { m.fit_predict_rows(t.frame, t.positions, 1); }) {
    // A model that fits on borrowed rows leaves itself unchanged: the folds
    // share it and read their training rows in place.
    OSTREL_TRY(auto result, run_pooled([&]() -> fc::CoreResult<fc::BacktestResult> {
                 const State& shared = *model;
                 auto fold = [&](const fc::FoldTraining& train, std::uint64_t horizon) {
                   return shared.fit_predict_rows(train.frame, train.positions, horizon);
                 };
                 return fc::run_borrowed_backtest(*frame, b.splitter, b.settings, fold);
               }));
    return BacktestResultClass::create_instance(std::move(result));
  }
  OSTREL_TRY(auto result, run_pooled([&]() -> fc::CoreResult<fc::BacktestResult> {
               const auto run_model = Copy(*model);
               auto fold = [&](fc::ForecastFrame&& train, std::uint64_t horizon) -> fc::CoreResult<fc::ForecastResult> {
                 auto copy = run_model;
                 // A model with a fit that keeps its frame takes the fold's own.
                 OSTREL_TRY_VOID(copy.fit(std::move(train)));
                 return copy.predict(horizon);
               };
               return fc::run_backtest(*frame, b.splitter, b.settings, fold);
             }));
  return BacktestResultClass::create_instance(std::move(result));
}

}  // namespace ostrel::py::forecast_bindings
