// OstrelLagForecaster: the shared lag and booster keywords with this class's
// defaults, the shared forecaster shape, and a prediction with known future
// covariates read from a second frame.
#include <cstdint>
#include <optional>
#include <utility>

#include "py/bindings/forecast/lag_classes.hpp"
#include "py/bindings/forecast/lag_options.hpp"
#include "py/runtime/float_list.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

constexpr Signature kLagInit = OstrelLagForecasterClass::doc;
constexpr Signature kKnownFutureDoc =
    "predict_with_known_future($self, horizon, frame)\n--\n\n"
    "Forecasts horizon steps with the covariates of frame for the forecast dates. frame must hold a\n"
    "row for every fitted series at each of the horizon's dates; its targets are not used.";

// Every row of `frame` gives the covariates of its (series, timestamp); the
// frame holds no two rows with the same key, and its targets are not used.
fc::KnownFutureCovariates known_future_of(const fc::ForecastFrame& frame) {
  fc::KnownFutureCovariates known;
  for (const auto& row : frame.rows) known.emplace(std::pair(row.series_id, row.timestamp), row.covariates);
  return known;
}

PyResult<Ref> predict_with_known_future(const fc::OstrelLagForecaster& s, Args& a) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kKnownFutureDoc["horizon"]));
  OSTREL_TRY(auto frame, ForecastFrameClass::borrow_argument(a.raw(kKnownFutureDoc["frame"]), "frame"));
  const auto known = known_future_of(*frame);
  OSTREL_TRY(auto result, run_pooled([&]() -> fc::CoreResult<fc::ForecastResult> {
               OSTREL_TRY_VOID(fc::check_known_future_covers_horizon(s, horizon, known));
               return fc::predict_lag_forecaster_with_known_future(s, horizon, known);
             }));
  return ForecastResultClass::create_instance(std::move(result));
}

}  // namespace

// Keywords convert in signature order; then recursive, the interval levels,
// the lag configuration, the booster settings, the target mode, and the
// native constructor (backend, then the lag lists).
PyResult<fc::OstrelLagForecaster> OstrelLagForecasterClass::construct(Args& a) {
  OSTREL_TRY(auto lag, read_lag_keywords(a));
  OSTREL_TRY(bool recursive, read_recursive(a));
  OSTREL_TRY(auto levels, a.get<std::optional<FloatList>>(kLagInit["prediction_interval_levels"]));
  OSTREL_TRY(auto booster, read_booster_keywords(a));
  if (!recursive) return fail(value_error("OstrelLagForecaster currently supports recursive=true only"));
  // Checked, then dropped: the forecasts carry no intervals.
  if (levels) {
    if (auto ok = fc::check_prediction_interval_levels(levels->values()); !ok)
      return fail(value_error(ok.error().message));
  }
  auto config = assemble_lag_feature_config(lag, booster.trend_features, kLagForecasterListDefaults);
  OSTREL_TRY(auto training, build_forecaster_training_config(booster));
  OSTREL_TRY(auto mode, parse_lag_target_mode(booster.target_mode));
  OSTREL_TRY(auto model, fc::new_lag_forecaster(std::move(config), std::move(training), mode, std::nullopt,
                                                std::string_view(booster.backend)));
  return model;
}

std::span<const MemberDef> OstrelLagForecasterClass::members() {
  using C = OstrelLagForecasterClass;
  static const auto m = member_list(
      forecaster_methods<C>(), method<C, &predict_with_known_future>("predict_with_known_future", kKnownFutureDoc.doc));
  return m;
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(OstrelLagForecaster, ::ostrel::py::forecast_bindings::OstrelLagForecasterClass)
