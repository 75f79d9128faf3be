// AutoForecastModel: the automatic forecaster, configured by the shared lag
// and booster keywords (with this class's defaults) and its own selection
// keywords. Bound to its creating thread; the backtester's
// run_auto_forecast checks that thread too and backtests unfitted copies of
// the configuration.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "forecast/auto/auto_forecast.hpp"
#include "forecast/transform/target_transform.hpp"
#include "py/bindings/forecast/lag_classes.hpp"
#include "py/bindings/forecast/lag_options.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

// name is the Python-visible class name and native_name the second name the class carries. The doc
// string below also serves as kAutoInit, so its defaults are the ones Args::get applies.
struct AutoForecastModelClass : PyClass<AutoForecastModelClass, fc::AutoForecastModel, true> {
  static constexpr const char* name = "AutoForecastModel";
  static constexpr const char* native_name = "NativeAutoForecastModel";
  static constexpr const char* doc =
      "AutoForecastModel(lags=None, rolling_windows=None, partial_rolling_mean_windows=None, "
      "rolling_std_windows=None, rolling_min_windows=None, rolling_max_windows=None, ewm_alpha_percents=None, "
      "difference_lags=None, rolling_trend_windows=None, covariate_features=None, covariate_indicator_values=None, "
      "covariate_calendar_interactions=False, calendar_features=True, rich_calendar_features=False, "
      "elapsed_calendar_features=False, elapsed_calendar_periods=None, season_length=7, validation_window=None, "
      "validation_origin_count=2, objective=\"rmse_wape\", baseline_displacement_gain=0.03, "
      "hard_winner_relative_gain=0.05, min_blend_weight=0.15, max_blend_weight=0.85, max_direct_horizon=28, "
      "max_candidate_count=None, recursive=True, n_estimators=None, learning_rate=None, max_depth=None, "
      "min_samples_leaf=None, min_gain=None, splitters=None, trend_features=True, target_mode=\"level\", "
      "backend=\"cpu\")\n--\n\n"
      "Validates every applicable candidate on rolling origins, then blends the chosen members.\n"
      "predict(h) runs each member's predict: the recursive members cost h steps per series, each\n"
      "one feature row and one pass over the trees, so time grows linearly with h. fit and predict\n"
      "stop at the next step or candidate block on Ctrl-C.";
  static PyResult<fc::AutoForecastModel> construct(Args& a);
  static std::span<const MemberDef> members();
};

constexpr Signature kAutoInit = AutoForecastModelClass::doc;

}  // namespace

// Keywords convert in signature order; then recursive, the lag and booster
// settings, the target mode, the objective, and the native checks of the
// selection settings. The backend and the lag lists are first used by a fit.
PyResult<fc::AutoForecastModel> AutoForecastModelClass::construct(Args& a) {
  // The shared lag keywords are read first, so their conversion errors come before any selection
  // keyword's.
  OSTREL_TRY(auto lag, read_lag_keywords(a));
  fc::AutoForecastConfig c;
  OSTREL_TRY(c.season_length, a.get<std::uint64_t>(kAutoInit["season_length"]));
  OSTREL_TRY(c.validation_window, a.get<std::optional<std::uint64_t>>(kAutoInit["validation_window"]));
  OSTREL_TRY(c.validation_origin_count, a.get<std::uint64_t>(kAutoInit["validation_origin_count"]));
  OSTREL_TRY(auto objective, a.get<std::string>(kAutoInit["objective"]));
  OSTREL_TRY(c.baseline_displacement_gain, a.get<double>(kAutoInit["baseline_displacement_gain"]));
  OSTREL_TRY(c.hard_winner_relative_gain, a.get<double>(kAutoInit["hard_winner_relative_gain"]));
  OSTREL_TRY(c.min_blend_weight, a.get<double>(kAutoInit["min_blend_weight"]));
  OSTREL_TRY(c.max_blend_weight, a.get<double>(kAutoInit["max_blend_weight"]));
  OSTREL_TRY(c.max_direct_horizon, a.get<std::uint64_t>(kAutoInit["max_direct_horizon"]));
  OSTREL_TRY(c.max_candidate_count, a.get<std::optional<std::uint64_t>>(kAutoInit["max_candidate_count"]));
  // recursive is converted here but refused only after the booster keywords convert. As a result,
  // a bad booster keyword is reported ahead of the recursive=false refusal.
  OSTREL_TRY(bool recursive, read_recursive(a));
  OSTREL_TRY(auto booster, read_booster_keywords(a));
  if (!recursive) return fail(value_error("AutoForecastModel currently supports recursive=true only"));
  // kAutoForecastListDefaults fills the lag lists left as None. booster.trend_features decides
  // whether trend features join the lag config.
  c.lag_config = assemble_lag_feature_config(lag, booster.trend_features, kAutoForecastListDefaults);
  OSTREL_TRY(c.training, build_forecaster_training_config(booster));
  OSTREL_TRY(c.target_mode, parse_lag_target_mode(booster.target_mode));
  OSTREL_TRY(c.objective, fc::parse_forecast_objective(objective));
  c.backend = std::move(booster.backend);
  // validate_auto_forecast_config owns the range checks on the selection settings, such as the
  // blend-weight bounds. Its refusal becomes the constructor's error.
  OSTREL_TRY(auto model, fc::validate_auto_forecast_config(std::move(c)));
  return model;
}

std::span<const MemberDef> AutoForecastModelClass::members() {
  static const auto m = forecaster_methods<AutoForecastModelClass>();
  return m;
}

// Only the configuration crosses over: each fold fits its own unfitted copy.
PyResult<Ref> run_auto_forecast_backtest(const BacktesterState& b, Args& a) {
  // Both arguments are borrowed, not copied. The type checks name "model" or "frame" when the
  // wrong class is passed.
  OSTREL_TRY(auto model, AutoForecastModelClass::borrow_argument(a.raw(kRunDoc["model"]), "model"));
  OSTREL_TRY(auto frame, ForecastFrameClass::borrow_argument(a.raw(kRunDoc["frame"]), "frame"));
  OSTREL_TRY(auto result, run_pooled([&]() -> fc::CoreResult<fc::BacktestResult> {
               // Copied once before the folds, so every fold starts from the same unfitted
               // configuration even if the caller's model has been fitted.
               const auto run_model = fc::unfitted_auto_forecast_copy(*model);
               auto fold = [&](fc::ForecastFrame&& train, std::uint64_t horizon) -> fc::CoreResult<fc::ForecastResult> {
                 // A fresh copy per fold keeps one fold's fitted state out of the next.
                 // run_backtest supplies each training frame and its horizon.
                 auto copy = fc::unfitted_auto_forecast_copy(run_model);
                 OSTREL_TRY_VOID(copy.fit(train));
                 return copy.predict(horizon);
               };
               return fc::run_backtest(*frame, b.splitter, b.settings, fold);
             }));
  // The native result is moved into a new BacktestResult Python instance.
  return BacktestResultClass::create_instance(std::move(result));
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(AutoForecastModel, ::ostrel::py::forecast_bindings::AutoForecastModelClass)
