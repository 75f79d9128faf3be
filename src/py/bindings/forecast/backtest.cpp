// RollingOriginBacktester: a splitter configuration and a MASE seasonality;
// each run method copies a model of its kind and backtests it over the
// rolling-origin folds of a frame without the interpreter lock (the folds
// run in parallel in the runtime's pool, gathered in fold order; the first
// failing fold in fold order is the error).
#include <optional>

#include "py/bindings/forecast/common.hpp"
#include "py/bindings/forecast/lag_classes.hpp"
#include "py/bindings/forecast/statistical_classes.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

struct BacktesterClass : PyClass<BacktesterClass, BacktesterState> {
  static constexpr const char* name = "RollingOriginBacktester";
  static constexpr const char* doc =
      "RollingOriginBacktester(splitter, mase_seasonality=None)\n--\n\n"
      "Folds are cut on the distinct timestamps of all series together, and a validation row's\n"
      "horizon is its timestamp's rank in the fold: a ragged panel (series that start or end at\n"
      "different times) fails with a missing-forecast or prediction-count error.";
  static PyResult<BacktesterState> construct(Args& a);
  static std::span<const MemberDef> members();
};

constexpr Signature kBacktesterInit = BacktesterClass::doc;

PyResult<Ref> backtester_splitter(const BacktesterState& b) {
  return RollingOriginSplitterClass::create_instance(fc::RollingOriginSplitter(b.splitter));
}

PyResult<Ref> backtester_mase_seasonality(const BacktesterState& b) { return to_py(b.settings.mase_seasonality); }

}  // namespace

PyResult<BacktesterState> BacktesterClass::construct(Args& a) {
  OSTREL_TRY(auto splitter,
             RollingOriginSplitterClass::borrow_argument(a.raw(kBacktesterInit["splitter"]), "splitter"));
  OSTREL_TRY(auto seasonality, a.get<std::optional<std::uint64_t>>(kBacktesterInit["mase_seasonality"]));
  BacktesterState s{*splitter, {}};
  if (seasonality) {
    OSTREL_TRY(s.settings, fc::with_mase_seasonality(s.settings, *seasonality));
  }
  return s;
}

// The run methods in the order of the model kinds; a kind bound later adds
// its row here: method<C, &backtest_run<ItsClass>>("run_<kind>", "run_<kind>($self, model, frame)...").
std::span<const MemberDef> BacktesterClass::members() {
  using C = BacktesterClass;
  static const MemberDef m[] = {
      property<C, &backtester_splitter>("splitter"),
      property<C, &backtester_mase_seasonality>("mase_seasonality"),
      method<C, &backtest_run<NaiveForecasterClass>>("run_naive", "run_naive($self, model, frame)\n--\n\n"),
      method<C, &backtest_run<SeasonalNaiveForecasterClass>>("run_seasonal_naive",
                                                             "run_seasonal_naive($self, model, frame)\n--\n\n"),
      method<C, &backtest_run<ThetaForecasterClass>>("run_theta", "run_theta($self, model, frame)\n--\n\n"),
      method<C, &backtest_run<OptimizedThetaForecasterClass>>("run_optimized_theta",
                                                              "run_optimized_theta($self, model, frame)\n--\n\n"),
      method<C, &backtest_run<ETSForecasterClass>>("run_ets", "run_ets($self, model, frame)\n--\n\n"),
      method<C, &backtest_run<ArimaForecasterClass>>("run_arima", "run_arima($self, model, frame)\n--\n\n"),
      method<C, &backtest_run<AutoARIMAForecasterClass>>("run_auto_arima",
                                                         "run_auto_arima($self, model, frame)\n--\n\n"),
      method<C, &run_auto_forecast_backtest>("run_auto_forecast", "run_auto_forecast($self, model, frame)\n--\n\n"),
      method<C, &backtest_run<OstrelLagForecasterClass>>("run_ostrel_lag",
                                                         "run_ostrel_lag($self, model, frame)\n--\n\n"),
  };
  return m;
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(RollingOriginBacktester, ::ostrel::py::forecast_bindings::BacktesterClass)
