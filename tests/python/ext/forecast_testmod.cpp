// A test-only extension module for the forecasting bindings: the size of
// the pool the classes run in, a backtest whose folds fault inside the
// pool's workers, to show that such faults reach Python as exceptions, and
// the option-word reading the option parsers share, the kriging options
// every kriging entry point reads, and forecasts made straight through the
// core's forecasters, to set beside the classes'.
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>

#include "common/pool.hpp"
#include "forecast/backtest/backtest.hpp"
#include "forecast/bank/expert_bank.hpp"
#include "forecast/intermittent/forecasters.hpp"
#include "forecast/kalman/kalman.hpp"
#include "forecast/local/arima.hpp"
#include "forecast/local/baselines.hpp"
#include "forecast/local/kalman_forecasters.hpp"
#include "forecast/local/theta.hpp"
#include "forecast/time/timestamp.hpp"
#include "py/bindings/forecast/common.hpp"
#include "py/bindings/geo/kriging_options.hpp"
#include "py/runtime/runtime.hpp"
#include "py/runtime/thread_pool_cache.hpp"

namespace {

using namespace ostrel::py;
namespace fc = ostrel::forecast;

// Runs a task on the thread pool and reports the concurrency that `current_concurrency` gives
// inside it, so the value is the one the pool's workers see; if the pool run yields no value,
// `value_or(0)` reports 0.
PyResult<Ref> pool_threads() {
  return to_py(static_cast<std::uint64_t>(
      run_in_thread_pool(std::nullopt, [] { return fc::CoreResult<std::size_t>(ostrel::common::current_concurrency()); })
          .value_or(0)));
}

// The text before the "\n--\n\n" separator is the CPython text-signature form; the argument
// lookups below such as kFault["kind"] go through this Signature object.
constexpr Signature kFault = "backtest_with_fault(kind, fold)\n--\n\n";
// kind "fault" throws an internal error in fold `fold`, "memory" runs out of
// memory there, "none" runs clean; returns the number of folds.
PyResult<Ref> backtest_with_fault(Args& a) {
  OSTREL_TRY(auto kind, a.get<std::string>(kFault["kind"]));
  OSTREL_TRY(std::uint64_t fold, a.get<std::uint64_t>(kFault["fold"]));
  std::vector<fc::ForecastRow> rows;
  // Eight daily rows of series "a", one day (86400 s) apart from unix time 1704067200, with target
  // equal to the day index 0 to 7.
  for (int d = 0; d < 8; ++d)
    rows.push_back(fc::new_forecast_row("a", *ostrel::common::DateTime::from_unix(1704067200 + 86400 * d), d));
  auto frame = fc::forecast_frame_with_default_metadata(std::move(rows), fc::Frequency::Daily);
  auto splitter = fc::new_rolling_origin_splitter(1, 1, 4, std::nullopt, std::nullopt, fc::ForecastWindow::Expanding);
  // Both are results that may hold a refusal; a refused fixture is a fault of this harness, not of
  // the code under test, so it goes to internal_fault.
  if (!frame || !splitter) internal_fault("test fixture refused");
  // The GIL is released while the pool runs the backtest; OSTREL_TRY turns a failed result into
  // this function's Python error.
  OSTREL_TRY(auto result, release_gil([&] {
               return run_in_thread_pool(std::nullopt, [&] {
                 auto fit_predict = [&](fc::ForecastFrame&& train, std::uint64_t h) -> fc::CoreResult<fc::ForecastResult> {
                   // The faulting fold is picked by its training size: with `fold` = 0, the fold
                   // whose training frame holds 4 rows throws; with `fold` = 2, the one with 6
                   // rows.
                   if (train.rows.size() == 4 + fold) {
                     // Any `kind` other than "fault" or "memory" throws nothing, so every fold
                     // runs clean.
                     if (kind == "fault") throw std::logic_error("fold fault for testing");
                     if (kind == "memory") throw std::bad_alloc();
                   }
                   fc::NaiveForecaster m;
                   // A fit error returns early as a failed result instead of reaching predict.
                   OSTREL_TRY_VOID(m.fit(std::move(train)));
                   return m.predict(h);
                 };
                 return fc::run_backtest(*frame, *splitter, {}, fit_predict);
               });
             }));
  // The fold count is returned whatever the folds predicted.
  return to_py(static_cast<std::uint64_t>(result.folds.size()));
}

constexpr Signature kOptionWord = "option_word(word)\n--\n\n";
PyResult<Ref> option_word(Args& a) {
  OSTREL_TRY(auto word, a.get<std::string>(kOptionWord["word"]));
  // Exposes the shared option-word normalisation unchanged.
  return to_py(ostrel::py::forecast_bindings::normalize_option_word(word));
}

constexpr Signature kKrigingOptions =
    "kriging_options(variogram_model=\"exponential\", drift=\"ordinary\", range=1.0, nugget=1.0e-6, sill=1.0, "
    "anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, max_distance=None)"
    "\n--\n\n";
// The parsed configuration as (model, drift, range, nugget, sill, angle,
// scaling, max_neighbors, min_neighbors, max_distance), the enums by name.
PyResult<Ref> kriging_options(Args& a) {
  // Each s["name"] lookup resolves a parameter through this signature, whose text also holds the
  // default values.
  constexpr const Signature& s = kKrigingOptions;
  OSTREL_TRY(auto model, a.get<std::string>(s["variogram_model"]));
  OSTREL_TRY(auto drift, a.get<std::string>(s["drift"]));
  OSTREL_TRY(double range, a.get<double>(s["range"]));
  OSTREL_TRY(double nugget, a.get<double>(s["nugget"]));
  OSTREL_TRY(double sill, a.get<double>(s["sill"]));
  OSTREL_TRY(double angle, a.get<double>(s["anisotropy_angle_degrees"]));
  OSTREL_TRY(double scaling, a.get<double>(s["anisotropy_scaling"]));
  // None, or an omitted argument, becomes std::nullopt for the optional neighbour and distance
  // limits.
  OSTREL_TRY(auto max_neighbors, a.get<std::optional<std::uint64_t>>(s["max_neighbors"]));
  OSTREL_TRY(std::uint64_t min_neighbors, a.get<std::uint64_t>(s["min_neighbors"]));
  OSTREL_TRY(auto max_distance, a.get<std::optional<double>>(s["max_distance"]));
  // Every bound and name check is done by parse_kriging_options; a refusal propagates as the
  // Python error, and nothing is returned.
  OSTREL_TRY(auto c, parse_kriging_options(model, drift, range, nugget, sill, angle, scaling, max_neighbors,
                                           min_neighbors, max_distance));
  namespace kr = ostrel::spatial::kriging;
  // Enum fields go back as their names, so Python compares strings; the returned values are those
  // of the parsed configuration, not the raw arguments.
  return tuple_of(to_py(kr::variogram_model_name(c.variogram_model)), to_py(kr::drift_name(c.drift)), to_py(c.range),
                  to_py(c.nugget), to_py(c.sill), to_py(c.anisotropy_angle_degrees), to_py(c.anisotropy_scaling),
                  to_py(c.max_neighbors), to_py(c.min_neighbors), to_py(c.max_distance));
}

constexpr Signature kCoreForecast = "core_forecast(kind, rows, horizon, repeats=0)\n--\n\n";
// The means of a default-configured core forecaster of `kind`, fitted on the
// daily (series_id, timestamp, target) rows, in the result's order; with
// repeats > 0, the fastest of that many predicts in seconds instead (the
// native side of the per-call benchmark).
PyResult<Ref> core_forecast(Args& a) {
  OSTREL_TRY(auto kind, a.get<std::string>(kCoreForecast["kind"]));
  using RowItem = std::tuple<std::string, std::string, double>;
  OSTREL_TRY(auto items, a.get<std::vector<RowItem>>(kCoreForecast["rows"]));
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kCoreForecast["horizon"]));
  // repeats defaults to 0, which selects the plain means branch below.
  OSTREL_TRY(std::uint64_t repeats, a.get<std::uint64_t>(kCoreForecast["repeats"]));
  std::vector<fc::ForecastRow> rows;
  for (const auto& [id, text, y] : items) {
    // The first timestamp that fails to parse ends the whole call with that error.
    OSTREL_TRY(auto t, fc::parse_forecast_timestamp(text));
    rows.push_back(fc::new_forecast_row(id, t, y));
  }
  OSTREL_TRY(auto frame, fc::forecast_frame_with_default_metadata(std::move(rows), fc::Frequency::Daily));
  // Generic over the model type so each forecaster kind below, of whatever type, goes through the
  // same fit and predict path.
  auto run = [&](auto model) -> fc::CoreResult<std::vector<double>> {
    OSTREL_TRY_VOID(model.fit(frame));
    if (repeats > 0) {
      // Starts far above any real timing so the first predict always replaces it; with timings
      // 0.02, 0.01 and 0.03 s, best ends at 0.01.
      double best = 1e300;
      for (std::uint64_t i = 0; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        OSTREL_TRY(auto timed, model.predict(horizon));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
        // An empty forecast is refused even in timing mode, so a predict that does no work cannot
        // pass as a fast one.
        if (timed.predictions.empty()) return ostrel::boosting::invalid_input("empty forecast");
      }
      // In timing mode the result holds a single element, the best time in seconds, not forecast
      // means.
      return std::vector<double>{best};
    }
    OSTREL_TRY(auto result, model.predict(horizon));
    std::vector<double> means;
    for (const auto& p : result.predictions) means.push_back(p.mean);
    return means;
  };
  // Starts as the unknown-kind error; only a matching branch below overwrites it.
  fc::CoreResult<std::vector<double>> means = ostrel::boosting::invalid_input("unknown kind " + kind);
  if (kind == "theta") means = run(*fc::new_theta_forecaster(std::nullopt, 2.0, 0.2));
  else if (kind == "seasonal_theta")
    means = run(*fc::new_theta_forecaster(*fc::new_theta_seasonality(7, fc::ThetaSeasonalityMode::Multiplicative),
                                          2.0, 0.2));
  else if (kind == "optimized_theta")
    means = run(*fc::new_optimized_theta_forecaster(fc::kDefaultThetaGrid, fc::kDefaultThetaAlphaGrid, std::nullopt));
  else if (kind == "arima") means = run(*fc::new_arima_forecaster(1, 0, 0));
  else if (kind == "auto_arima") means = run(*fc::new_auto_arima_forecaster(3, 1, 2));
  else if (kind == "kalman") means = run(fc::KalmanForecaster(*fc::kalman::new_kalman_forecaster(0.05, 0.005, 1.0)));
  else if (kind == "local_level_kalman") means = run(*fc::new_local_level_kalman_forecaster(0.05, 1.0));
  else if (kind == "auto_kalman") means = run(fc::default_auto_kalman_forecaster());
  else if (kind == "auto_local_level_kalman") means = run(fc::default_auto_local_level_kalman_forecaster());
  else if (kind == "croston") means = run(*fc::new_croston_forecaster(0.2));
  else if (kind == "sba") means = run(*fc::new_sba_forecaster(0.2));
  else if (kind == "tsb") means = run(*fc::new_tsb_forecaster(0.2, 0.2));
  else if (kind == "autostats_bank")
    means = run(*fc::new_auto_stats_bank(7, std::nullopt, fc::ValidationObjective::mean_squared_error()));
  // Any fit, predict or unknown-kind error becomes the Python error here.
  OSTREL_TRY(auto out, std::move(means));
  return to_py(out);
}

// Each entry binds a name and doc string to its wrapper; `pool_threads` is the only entry
// registered with no arguments.
const ModuleFunctionRecord kForecastTestFunctions[] = {
    function_noargs<&pool_threads>("pool_threads", "pool_threads()\n--\n\n"),
    function<&backtest_with_fault>("backtest_with_fault", kFault.doc),
    function<&option_word>("option_word", kOptionWord.doc),
    function<&kriging_options>("kriging_options", kKrigingOptions.doc),
    function<&core_forecast>("core_forecast", kCoreForecast.doc),
};

// Per-module state size 0 and no method table here: the functions are added one by one at import.
PyModuleDef g_forecast_test = {PyModuleDef_HEAD_INIT, "_ostrel_forecast_test", "", 0, nullptr, nullptr, nullptr,
                               nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__ostrel_forecast_test(void) {
  auto run = []() -> PyResult<Ref> {
    // `Ref::steal` takes the new module reference; a null module means a Python error is pending,
    // which is fetched and returned.
    Ref module = Ref::steal(PyModule_Create2(&g_forecast_test, 1013));
    if (!module) return fail(PendingPyError::fetch());
    // Registration stops at the first function that cannot be added, and that error is returned.
    for (const auto& f : kForecastTestFunctions) OSTREL_TRY_VOID(add_module_function(module.get(), f));
    return module;
  };
  return run_guarded(run);
}
