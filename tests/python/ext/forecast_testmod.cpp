// A test-only extension module for the forecasting bindings: the size of
// the pool the classes run in, a backtest whose folds fault inside the
// pool's workers, to show that such faults reach Python as exceptions, and
// the option-word reading the option parsers share.
#include <Python.h>

#include <new>
#include <stdexcept>
#include <string>

#include "common/pool.hpp"
#include "forecast/backtest/backtest.hpp"
#include "forecast/local/baselines.hpp"
#include "py/bindings/forecast/common.hpp"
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

const ModuleFunctionRecord kForecastTestFunctions[] = {
    function_noargs<&pool_threads>("pool_threads", "pool_threads()\n--\n\n"),
    function<&backtest_with_fault>("backtest_with_fault", kFault.doc),
    function<&option_word>("option_word", kOptionWord.doc),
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
