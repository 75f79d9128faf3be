// PiecewiseLinearSeasonalForecaster's methods: fit, predictions for a
// horizon or at explicit timestamps, the sample, quantile and component
// outputs, metadata and the artifact text. A prediction call checks its
// per-call options with the lock held, then predicts without the lock on a
// private copy of the model (stored configuration with the overrides put
// in, plus the fitted state); the object itself is only read.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "forecast/pwlinear/artifact.hpp"
#include "forecast/pwlinear/components.hpp"
#include "forecast/pwlinear/predict.hpp"
#include "py/bindings/forecast/common.hpp"
#include "py/bindings/forecast/pwlinear.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

using Model = fc::PiecewiseLinearSeasonalForecaster;
using FutureBySeries = std::map<std::string, fc::PiecewiseFutureValues>;
using StepsBySeries = std::map<std::string, fc::PiecewiseStepMap>;

constexpr Signature kPredictPw =
    "predict($self, horizon, future_regressors=None, future_regressors_by_series=None, "
    "prediction_interval_levels=None, uncertainty_samples=None, trend_adjustments=None, "
    "trend_adjustments_by_series=None, future_timestamps=None, future_timestamps_by_series=None)\n--\n\n"
    "Forecasts horizon steps after each series' last training timestamp, or at the given timestamps\n"
    "(future_timestamps for every series, or future_timestamps_by_series; each list holds horizon\n"
    "timestamps). The other options replace the stored ones for this call only.";
constexpr Signature kComponentsDoc =
    "components_json($self, horizon, future_regressors=None, future_regressors_by_series=None, "
    "trend_adjustments=None, trend_adjustments_by_series=None)\n--\n\n"
    "The forecast split into trend, seasonal, event and regressor parts, as compact JSON.";
constexpr Signature kSamplesDoc =
    "samples_json($self, horizon, future_regressors=None, future_regressors_by_series=None, "
    "uncertainty_samples=None, trend_adjustments=None, trend_adjustments_by_series=None)\n--\n\n"
    "Simulated sample paths as compact JSON; the draws follow the configured seed.";
constexpr Signature kQuantilesDoc =
    "quantiles_json($self, horizon, quantile_levels=None, future_regressors=None, "
    "future_regressors_by_series=None, uncertainty_samples=None, trend_adjustments=None, "
    "trend_adjustments_by_series=None)\n--\n\n"
    "Predictive quantiles of the simulated paths as compact JSON (the configured quantile_levels\n"
    "when none are given).";
constexpr const char* kHistoryDoc =
    "history_components_json($self)\n--\n\nThe decomposition of the training rows as compact JSON.";
constexpr const char* kToJsonDoc =
    "to_json($self)\n--\n\nThe model (configuration and any fitted state) as a compact JSON artifact.";
constexpr Signature kFromJsonDoc =
    "from_json(value)\n--\n\nA forecaster from the text of to_json, fitted or not as it was saved.";

// Reads the overrides a method's signature has, in signature order; the
// names a method lacks stay absent.
template <const Signature& S>
PyResult<PiecewiseOverrides> read_overrides(Args& a) {
  PiecewiseOverrides o;
  // Signature order: quantile_levels (quantiles_json) comes before the
  // regressors, the interval levels and sample count (predict) after them.
  if constexpr (S.has("quantile_levels")) {
    OSTREL_TRY(o.quantile_levels, a.get<std::optional<std::vector<double>>>(S["quantile_levels"]));
  }
  OSTREL_TRY(o.future_regressors, a.get<std::optional<fc::PiecewiseFutureValues>>(S["future_regressors"]));
  OSTREL_TRY(o.future_regressors_by_series, a.get<std::optional<FutureBySeries>>(S["future_regressors_by_series"]));
  if constexpr (S.has("prediction_interval_levels")) {
    OSTREL_TRY(o.interval_levels, a.get<std::optional<std::vector<double>>>(S["prediction_interval_levels"]));
  }
  if constexpr (S.has("uncertainty_samples")) {
    OSTREL_TRY(o.uncertainty_samples, a.get<std::optional<std::uint64_t>>(S["uncertainty_samples"]));
  }
  OSTREL_TRY(o.trend_adjustments, a.get<std::optional<fc::PiecewiseStepMap>>(S["trend_adjustments"]));
  OSTREL_TRY(o.trend_adjustments_by_series, a.get<std::optional<StepsBySeries>>(S["trend_adjustments_by_series"]));
  return o;
}

// The private copy a prediction call works on; made without the lock. The
// copy's fitted state leaves out the rows of the two training frames:
// predictions, samples, quantiles and future components read only their
// frequency and metadata, and the rows are most of the state (copying them
// took over 85% of a predict call on 1,000 series of two years).
Model call_copy(const Model& stored, fc::PiecewiseLinearSeasonalConfig&& config) {
  if (!stored.fitted) return Model(std::move(config), std::nullopt);
  const fc::FittedPiecewiseLinearSeasonalState& fitted = *stored.fitted;
  auto without_rows = [](const fc::ForecastFrame& frame) {
    return fc::ForecastFrame{{}, frame.frequency, frame.metadata};
  };
  fc::FittedPiecewiseLinearSeasonalState state;
  state.frame = without_rows(fitted.frame);
  state.series = fitted.series;
  if (fitted.history_frame) state.history_frame = without_rows(*fitted.history_frame);
  state.anchor_timestamp_by_series = fitted.anchor_timestamp_by_series;
  return Model(std::move(config), std::move(state));
}

boosting::CoreError not_fitted() { return boosting::CoreError::invalid_input("forecaster must be fitted before predict"); }

PyResult<Ref> pw_predict(const Model& s, Args& a) {
  constexpr const Signature& S = kPredictPw;
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(S["horizon"]));
  OSTREL_TRY(PiecewiseOverrides overrides, read_overrides<kPredictPw>(a));
  OSTREL_TRY(auto shared_texts, a.get<std::optional<std::vector<std::string>>>(S["future_timestamps"]));
  using TextsBySeries = std::map<std::string, std::vector<std::string>>;
  OSTREL_TRY(auto texts_by_series, a.get<std::optional<TextsBySeries>>(S["future_timestamps_by_series"]));
  OSTREL_TRY_VOID(check_levels_for_python(overrides.interval_levels));
  OSTREL_TRY(auto config, config_with_overrides(s.config, std::move(overrides)));
  if (shared_texts && texts_by_series)
    return fail(value_error("pass either future_timestamps or future_timestamps_by_series, not both"));

  std::optional<std::map<std::string, std::vector<common::DateTime>>> timestamps;
  if (shared_texts) {
    OSTREL_TRY(auto parsed, parse_timestamp_texts(*shared_texts));
    if (parsed.size() != horizon)
      return fail(value_error(fmt::format("future_timestamps length must match horizon; got {} "
                                          "timestamps for horizon {}",
                                          parsed.size(), horizon)));
    if (!s.fitted) return fail(not_fitted());
    timestamps.emplace();
    for (const auto& entry : s.fitted->series) timestamps->emplace(entry.first, parsed);
  } else if (texts_by_series) {
    timestamps.emplace();
    for (const auto& [id, texts] : *texts_by_series) {
      OSTREL_TRY(auto parsed, parse_timestamp_texts(texts));
      if (parsed.size() != horizon)
        return fail(value_error(fmt::format("future_timestamps length must match horizon; got {} "
                                            "timestamps for horizon {}",
                                            parsed.size(), horizon)));
      timestamps->emplace(id, std::move(parsed));
    }
  }
  OSTREL_TRY(auto result, run_pooled([&]() -> fc::CoreResult<fc::ForecastResult> {
               const Model copy = call_copy(s, std::move(config));
               if (timestamps) return fc::predict_piecewise_linear_seasonal_at_timestamps(copy, *timestamps);
               return copy.predict(horizon);
             }));
  return ForecastResultClass::create_instance(std::move(result));
}

// components_json and quantiles_json: overrides, then the output's text from
// the call's copy, made without the lock.
template <const Signature& S, class Output>
PyResult<Ref> pw_output(const Model& s, Args& a, Output output) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(S["horizon"]));
  OSTREL_TRY(PiecewiseOverrides overrides, read_overrides<S>(a));
  OSTREL_TRY_VOID(check_levels_for_python(overrides.quantile_levels));
  std::optional<std::vector<double>> levels = overrides.quantile_levels;
  OSTREL_TRY(auto config, config_with_overrides(s.config, std::move(overrides)));
  OSTREL_TRY(auto text, run_pooled([&]() -> fc::CoreResult<std::string> {
               const Model copy = call_copy(s, std::move(config));
               return output(copy, horizon, levels);
             }));
  return to_py(text);
}

PyResult<Ref> pw_components(const Model& s, Args& a) {
  return pw_output<kComponentsDoc>(s, a, [](const Model& m, std::uint64_t h, const auto&) -> fc::CoreResult<std::string> {
    OSTREL_TRY(auto value, fc::piecewise_linear_seasonal_components(m, h));
    return value.to_compact();
  });
}

// Samples are written as text directly: their value tree would take about
// twelve times the text.
PyResult<Ref> pw_samples(const Model& s, Args& a) {
  constexpr const Signature& S = kSamplesDoc;
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(S["horizon"]));
  OSTREL_TRY(PiecewiseOverrides overrides, read_overrides<S>(a));
  OSTREL_TRY(auto config, config_with_overrides(s.config, std::move(overrides)));
  OSTREL_TRY(auto text, run_pooled([&]() -> fc::CoreResult<std::string> {
               const Model copy = call_copy(s, std::move(config));
               return fc::piecewise_linear_seasonal_samples_json(copy, horizon);
             }));
  return to_py(text);
}

// Quantiles are written as text directly too: a million records are
// common, and their value tree took several times the text to build.
PyResult<Ref> pw_quantiles(const Model& s, Args& a) {
  return pw_output<kQuantilesDoc>(s, a, [](const Model& m, std::uint64_t h, const std::optional<std::vector<double>>& levels) {
    std::optional<std::span<const double>> given;
    if (levels) given = std::span<const double>(*levels);
    return fc::piecewise_linear_seasonal_quantiles_json(m, h, given);
  });
}

PyResult<Ref> pw_history_components(const Model& s) {
  OSTREL_TRY(auto text, run_pooled([&]() -> fc::CoreResult<std::string> {
               OSTREL_TRY(auto value, fc::piecewise_linear_seasonal_history_components(s));
               return value.to_compact();
             }));
  return to_py(text);
}

PyResult<Ref> pw_to_json(const Model& s) {
  OSTREL_TRY(auto text, run_pooled([&] { return fc::piecewise_linear_seasonal_artifact_to_json(s); }));
  return to_py(text);
}

// A loaded state is checked against its configuration before the object
// exists, so a tampered artifact is a ValueError here, not a fault later.
PyResult<Ref> pw_from_json(Args& a) {
  OSTREL_TRY(auto text, a.get<std::string>(kFromJsonDoc["value"]));
  OSTREL_TRY(auto model, run_pooled([&] { return fc::load_piecewise_linear_seasonal_artifact(text); }));
  return PiecewiseLinearSeasonalForecasterClass::create_instance(std::move(model));
}

}  // namespace

std::span<const MemberDef> PiecewiseLinearSeasonalForecasterClass::members() {
  using C = PiecewiseLinearSeasonalForecasterClass;
  static const auto m = member_list(
      method<C, &forecaster_fit<Model>>("fit", kFitDoc.doc), method<C, &pw_predict>("predict", kPredictPw.doc),
      noargs_method<C, &forecaster_metadata_json<Model>>("metadata_json", kMetadataJsonDoc),
      noargs_method<C, &pw_to_json>("to_json", kToJsonDoc),
      method<C, &pw_components>("components_json", kComponentsDoc.doc),
      noargs_method<C, &pw_history_components>("history_components_json", kHistoryDoc),
      method<C, &pw_samples>("samples_json", kSamplesDoc.doc),
      method<C, &pw_quantiles>("quantiles_json", kQuantilesDoc.doc),
      staticmethod<&pw_from_json>("from_json", kFromJsonDoc.doc));
  return m;
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(PiecewiseLinearSeasonalForecaster,
                       ::ostrel::py::forecast_bindings::PiecewiseLinearSeasonalForecasterClass)
