// A test-only extension module for the forecasting bindings: the size of
// the pool the classes run in, a backtest whose folds fault inside the
// pool's workers, to show that such faults reach Python as exceptions, and
// the option-word reading the option parsers share, and the kriging options
// every kriging entry point reads.
#include <Python.h>

#include <new>
#include <stdexcept>
#include <string>

#include "common/pool.hpp"
#include "forecast/backtest/backtest.hpp"
#include "forecast/local/baselines.hpp"
#include "py/bindings/forecast/common.hpp"
#include "py/bindings/geo/kriging_options.hpp"
#include "py/runtime/runtime.hpp"
#include "py/runtime/thread_pool_cache.hpp"

namespace {

using namespace ostrel::py;
namespace fc = ostrel::forecast;

PyResult<Ref> pool_threads() {
  return to_py(static_cast<std::uint64_t>(
      run_in_thread_pool(std::nullopt, [] { return fc::CoreResult<std::size_t>(ostrel::common::current_concurrency()); })
          .value_or(0)));
}

constexpr Signature kFault = "backtest_with_fault(kind, fold)\n--\n\n";
// kind "fault" throws an internal error in fold `fold`, "memory" runs out of
// memory there, "none" runs clean; returns the number of folds.
PyResult<Ref> backtest_with_fault(Args& a) {
  OSTREL_TRY(auto kind, a.get<std::string>(kFault["kind"]));
  OSTREL_TRY(std::uint64_t fold, a.get<std::uint64_t>(kFault["fold"]));
  std::vector<fc::ForecastRow> rows;
  for (int d = 0; d < 8; ++d)
    rows.push_back(fc::new_forecast_row("a", *ostrel::common::DateTime::from_unix(1704067200 + 86400 * d), d));
  auto frame = fc::forecast_frame_with_default_metadata(std::move(rows), fc::Frequency::Daily);
  auto splitter = fc::new_rolling_origin_splitter(1, 1, 4, std::nullopt, std::nullopt, fc::ForecastWindow::Expanding);
  if (!frame || !splitter) internal_fault("test fixture refused");
  OSTREL_TRY(auto result, release_gil([&] {
               return run_in_thread_pool(std::nullopt, [&] {
                 auto fit_predict = [&](fc::ForecastFrame&& train, std::uint64_t h) -> fc::CoreResult<fc::ForecastResult> {
                   if (train.rows.size() == 4 + fold) {
                     if (kind == "fault") throw std::logic_error("fold fault for testing");
                     if (kind == "memory") throw std::bad_alloc();
                   }
                   fc::NaiveForecaster m;
                   OSTREL_TRY_VOID(m.fit(std::move(train)));
                   return m.predict(h);
                 };
                 return fc::run_backtest(*frame, *splitter, {}, fit_predict);
               });
             }));
  return to_py(static_cast<std::uint64_t>(result.folds.size()));
}

constexpr Signature kOptionWord = "option_word(word)\n--\n\n";
PyResult<Ref> option_word(Args& a) {
  OSTREL_TRY(auto word, a.get<std::string>(kOptionWord["word"]));
  return to_py(ostrel::py::forecast_bindings::normalize_option_word(word));
}

constexpr Signature kKrigingOptions =
    "kriging_options(variogram_model=\"exponential\", drift=\"ordinary\", range=1.0, nugget=1.0e-6, sill=1.0, "
    "anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, max_neighbors=None, min_neighbors=1, max_distance=None)"
    "\n--\n\n";
// The parsed configuration as (model, drift, range, nugget, sill, angle,
// scaling, max_neighbors, min_neighbors, max_distance), the enums by name.
PyResult<Ref> kriging_options(Args& a) {
  constexpr const Signature& s = kKrigingOptions;
  OSTREL_TRY(auto model, a.get<std::string>(s["variogram_model"]));
  OSTREL_TRY(auto drift, a.get<std::string>(s["drift"]));
  OSTREL_TRY(double range, a.get<double>(s["range"]));
  OSTREL_TRY(double nugget, a.get<double>(s["nugget"]));
  OSTREL_TRY(double sill, a.get<double>(s["sill"]));
  OSTREL_TRY(double angle, a.get<double>(s["anisotropy_angle_degrees"]));
  OSTREL_TRY(double scaling, a.get<double>(s["anisotropy_scaling"]));
  OSTREL_TRY(auto max_neighbors, a.get<std::optional<std::uint64_t>>(s["max_neighbors"]));
  OSTREL_TRY(std::uint64_t min_neighbors, a.get<std::uint64_t>(s["min_neighbors"]));
  OSTREL_TRY(auto max_distance, a.get<std::optional<double>>(s["max_distance"]));
  OSTREL_TRY(auto c, parse_kriging_options(model, drift, range, nugget, sill, angle, scaling, max_neighbors,
                                           min_neighbors, max_distance));
  namespace kr = ostrel::spatial::kriging;
  return tuple_of(to_py(kr::variogram_model_name(c.variogram_model)), to_py(kr::drift_name(c.drift)), to_py(c.range),
                  to_py(c.nugget), to_py(c.sill), to_py(c.anisotropy_angle_degrees), to_py(c.anisotropy_scaling),
                  to_py(c.max_neighbors), to_py(c.min_neighbors), to_py(c.max_distance));
}

const ModuleFunctionRecord kForecastTestFunctions[] = {
    function_noargs<&pool_threads>("pool_threads", "pool_threads()\n--\n\n"),
    function<&backtest_with_fault>("backtest_with_fault", kFault.doc),
    function<&option_word>("option_word", kOptionWord.doc),
    function<&kriging_options>("kriging_options", kKrigingOptions.doc),
};

PyModuleDef g_forecast_test = {PyModuleDef_HEAD_INIT, "_ostrel_forecast_test", "", 0, nullptr, nullptr, nullptr,
                               nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__ostrel_forecast_test(void) {
  auto run = []() -> PyResult<Ref> {
    Ref module = Ref::steal(PyModule_Create2(&g_forecast_test, 1013));
    if (!module) return fail(PendingPyError::fetch());
    for (const auto& f : kForecastTestFunctions) OSTREL_TRY_VOID(add_module_function(module.get(), f));
    return module;
  };
  return run_guarded(run);
}
