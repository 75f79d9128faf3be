/*
 * Produces recursive forecasts from a level-mode lag forecaster and adds to each a correction from
 * a per-horizon residual model. Fitting fits the base on the whole frame, builds holdout
 * baselines, trains one residual model per horizon on rows derived from the baseline list of that
 * horizon, and installs base, models and grouped history together at the end. Prediction takes the
 * base forecasts, builds the lag-feature row of each series' observed history at the forecast
 * timestamp, and adds the output of that horizon's model. The CPU backend evaluates rows one at a
 * time in parallel; other backends score one matrix per horizon.
 */
#include "forecast/direct/rectified_forecaster.hpp"

#include <fmt/format.h>

#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "forecast/direct/horizon_models.hpp"
#include "forecast/direct/horizon_training.hpp"
#include "forecast/direct/rectified_baselines.hpp"
#include "forecast/local/predict_rows.hpp"

namespace ostrel::forecast {

namespace {

using boosting::invalid_input;

// Label put on every corrected prediction and used in checks and metadata.
constexpr std::string_view kRectifiedModel = "ostrel_rectified_recursive";

// A fresh, unfitted base in level mode on the selected backend, so a failed fit leaves the
// installed base untouched.
CoreResult<OstrelLagForecaster> make_base(const LagFeatureBuilder& builder, const boosting::TrainingConfig& training,
                                          const accelerator::BackendSelection& backend) {
  return new_lag_forecaster(builder.config(), training, LagTargetMode::level(), std::nullopt,
                            std::optional<std::string_view>(backend.selected));
}

// The feature row of the observed history of the prediction's series at its timestamp.
CoreResult<std::vector<double>> rectifier_row(const RectifiedRecursiveForecaster& f, const ForecastPrediction& p) {
  // The history is the grouped observed rows stored at fit; base forecasts are not added to it.
  const auto& history = f.fitted()->history;
  auto it = history.find(p.series_id);
  if (it == history.end()) return invalid_input(fmt::format("missing history for series {}", p.series_id));
  return build_next_lag_feature_row(f.builder(), p.series_id, it->second, p.timestamp, nullptr);
}

}  // namespace

// An empty backend name counts as absent, letting selection for dense operations choose; a
// selection failure becomes invalid input, and fit_horizon becomes the horizon fit() uses.
CoreResult<RectifiedRecursiveForecaster> new_rectified_recursive_forecaster(LagFeatureConfig lag_config,
                                                                            boosting::TrainingConfig training,
                                                                            std::optional<std::string_view> backend,
                                                                            std::uint64_t fit_horizon) {
  if (backend && backend->empty()) backend.reset();
  auto selection = accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
  if (!selection) return invalid_input(selection.error().display());
  OSTREL_TRY(auto base, new_lag_forecaster(lag_config, training, LagTargetMode::level(), std::nullopt,
                                           std::optional<std::string_view>(selection->selected)));
  OSTREL_TRY(auto builder, build_lag_feature_names(std::move(lag_config)));
  if (fit_horizon == 0) return invalid_input("fit_horizon must be positive");
  return RectifiedRecursiveForecaster(std::move(base), std::move(builder), std::move(training), std::move(*selection),
                                      fit_horizon);
}

CoreResult<void> fit_rectified_recursive_forecaster(RectifiedRecursiveForecaster& f, const ForecastFrame& frame,
                                                    std::uint64_t horizon) {
  OSTREL_TRY_VOID(check_direct_fit_frame(frame, horizon, kRectifiedModel));
  auto history = group_rows_by_series(frame.rows);
  OSTREL_TRY_VOID(check_direct_history(history, f.builder_.config(), horizon, kRectifiedModel));
  OSTREL_TRY(auto base, make_base(f.builder_, f.training_, f.backend_));
  OSTREL_TRY_VOID(fit_lag_forecaster(base, frame));
  OSTREL_TRY(auto baselines,
             build_rectified_baselines(frame, history, f.builder_, f.training_, horizon, f.backend_.selected));
  auto build = [&](std::uint64_t h) {
    // The residual set for horizon h uses baseline list h - 1, one optional entry per frame row.
    return build_residual_training_set(frame, history, f.builder_, h, baselines.baselines[h - 1]);
  };
  // Residual rows come only from origins with a baseline, most of them at horizon 1.
  std::size_t residual_rows = 0;
  for (const auto& b : baselines.baselines.front()) residual_rows += b.has_value() ? 1 : 0;
  // The horizon-1 baseline count sizes the job holders for all horizon fits.
  const std::size_t holders = horizon_job_holders(residual_rows, f.builder_.feature_names().size());
  OSTREL_TRY(auto fits, fit_horizon_models(horizon, f.backend_.selected == "cpu", holders, f.training_,
                                           f.backend_.selected, HorizonTrainingJob(build)));
  // Models and per-horizon training row counts follow, in the order the fits are returned.
  FittedRectifiedState state{{}, {}, std::move(history), baselines.validation_window};
  state.models.reserve(fits.size());
  for (auto& fit : fits) {
    state.models.push_back(std::move(fit.model));
    state.training_rows_by_horizon.push_back(fit.training_rows);
  }
  // Installed only after every step succeeded; a later fit() reuses this horizon.
  f.base_ = std::move(base);
  f.fitted_ = std::move(state);
  f.refit_horizon_ = horizon;
  return {};
}

CoreResult<void> RectifiedRecursiveForecaster::fit(const ForecastFrame& frame) {
  return fit_rectified_recursive_forecaster(*this, frame, refit_horizon_);
}

CoreResult<ForecastResult> predict_rectified_recursive_on_path(const RectifiedRecursiveForecaster& f,
                                                               std::uint64_t horizon, DirectPredictPath path) {
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  OSTREL_TRY_VOID(require_fitted(f.fitted().has_value()));
  const auto& state = *f.fitted();
  // A model exists only for horizons 1 .. models.size(), so a longer request is refused.
  if (state.models.size() < horizon)
    return invalid_input(fmt::format("rectified recursive forecaster was fitted for {} horizons but {} were requested",
                                     state.models.size(), horizon));
  OSTREL_TRY(auto base, predict_lag_forecaster(f.base(), horizon));
  auto rows = std::move(base.predictions);
  // Base horizons must lie in 1 .. horizon, since each one indexes models[horizon - 1].
  for (const auto& p : rows)
    if (p.horizon == 0 || p.horizon > horizon)
      return invalid_input("recursive forecast horizon out of range");

  if (path == DirectPredictPath::PerSeries) {
    // Workers cannot return early, so each writes its own slot and the first error in row order is
    // returned after all finish.
    std::vector<std::optional<boosting::CoreError>> errors(rows.size());
    common::for_each_index(
        rows.size(),
        [&](std::size_t i) {
          auto x = rectifier_row(f, rows[i]);
          if (!x) {
            errors[i] = std::move(x.error());
            return;
          }
          rows[i].mean += horizon_model_row_value(state.models[rows[i].horizon - 1], *x);
        },
        64);
    for (auto& e : errors)
      if (e) return std::unexpected(std::move(*e));
  } else {
    const std::size_t cols = f.builder().feature_names().size();
    for (std::uint64_t h = 1; h <= horizon; ++h) {
      OSTREL_TRY_VOID(boosting::check_interrupt());
      // at maps each row of the flattened row-major matrix back to its prediction.
      std::vector<std::size_t> at;
      std::vector<double> values;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].horizon != h) continue;
        OSTREL_TRY(auto x, rectifier_row(f, rows[i]));
        values.insert(values.end(), x.begin(), x.end());
        at.push_back(i);
      }
      // A horizon with no predictions is skipped rather than scoring an empty matrix.
      if (at.empty()) continue;
      OSTREL_TRY(auto corrections,
                 horizon_model_matrix_values(state.models[h - 1], at.size(), cols, std::move(values)));
      for (std::size_t k = 0; k < at.size(); ++k) rows[at[k]].mean += corrections[k];
    }
  }
  for (auto& p : rows) p.model = std::string(kRectifiedModel);
  return forecast_result_from_predictions(std::move(rows));
}

CoreResult<ForecastResult> predict_rectified_recursive(const RectifiedRecursiveForecaster& f, std::uint64_t horizon) {
  return predict_rectified_recursive_on_path(
      f, horizon, f.backend().selected == "cpu" ? DirectPredictPath::PerSeries : DirectPredictPath::Batched);
}

CoreResult<ForecastResult> RectifiedRecursiveForecaster::predict(std::uint64_t horizon) const {
  return predict_rectified_recursive(*this, horizon);
}

common::json::Value RectifiedRecursiveForecaster::metadata_json() const {
  // Fitted horizon counts and the validation window are added only after a fit.
  auto members = direct_metadata_members(kRectifiedModel, "rectified_recursive", builder_, training_, backend_);
  members.emplace_back("recursive", lag_forecaster_metadata(base_));
  if (fitted_) {
    add_fitted_horizon_members(members, fitted_->training_rows_by_horizon);
    members.emplace_back("validation_window", common::json::Value::pos_int(fitted_->validation_window));
  }
  return common::json::Value::object(std::move(members));
}

}  // namespace ostrel::forecast
