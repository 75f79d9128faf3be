// The direct multi-horizon forecaster ("ostrel_direct"): for a fit horizon H,
// H independent boosters, the one of horizon h mapping the lag features of a
// series observed up to an origin (placed at the time h steps later) straight
// to the value h steps later. No forecast is fed back into the features.
//
// The CPU path fits one pool task per horizon; up to H training sets and
// models are alive at once then (about H x rows x features x 8 bytes plus the
// models); the other backends fit one horizon at a time. Prediction runs one
// task per series on the CPU, else one matrix per horizon.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "boosting/config/training_config.hpp"
#include "boosting/model/model.hpp"
#include "forecast/lag/lag_features.hpp"
#include "forecast/lag/lag_rows.hpp"
#include "forecast/local/candidate_forecaster.hpp"

namespace ostrel::forecast {

struct FittedDirectState {
  std::vector<boosting::Model> models;  // entry h - 1 serves horizon h
  std::vector<std::uint64_t> training_rows_by_horizon;
  GroupedSeriesRows history;
  ForecastFrame training_frame;  // its frequency steps the forecast timestamps
};

class OstrelDirectForecaster final : public CandidateForecaster {
 public:
  OstrelDirectForecaster(LagFeatureBuilder builder, boosting::TrainingConfig training,
                         accelerator::BackendSelection backend, std::uint64_t fit_horizon)
      : training_(std::move(training)),
        builder_(std::move(builder)),
        backend_(std::move(backend)),
        refit_horizon_(fit_horizon) {}

  // Fits with the remembered fit horizon (see refit_horizon), so a copy that
  // an ensemble or the automatic forecaster refits predicts every horizon it
  // was set up for.
  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "ostrel_direct"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<OstrelDirectForecaster>(*this); }

  const boosting::TrainingConfig& training() const { return training_; }
  const LagFeatureBuilder& builder() const { return builder_; }
  const accelerator::BackendSelection& backend() const { return backend_; }
  const std::optional<FittedDirectState>& fitted() const { return fitted_; }
  // The fit horizon of construction, then of the last successful fit.
  std::uint64_t refit_horizon() const { return refit_horizon_; }

 private:
  friend CoreResult<void> fit_direct_forecaster(OstrelDirectForecaster&, const ForecastFrame&, std::uint64_t);

  boosting::TrainingConfig training_;
  LagFeatureBuilder builder_;
  accelerator::BackendSelection backend_;
  std::uint64_t refit_horizon_ = 1;
  std::optional<FittedDirectState> fitted_;
};

// Backend (empty or absent: auto), then the lag configuration; a fit horizon
// of 0 is refused.
CoreResult<OstrelDirectForecaster> new_direct_forecaster(LagFeatureConfig lag_config, boosting::TrainingConfig training,
                                                         std::optional<std::string_view> backend,
                                                         std::uint64_t fit_horizon = 1);

// Models for horizons 1..H; the new state (and H as the refit horizon)
// replaces the old only on success.
CoreResult<void> fit_direct_forecaster(OstrelDirectForecaster& forecaster, const ForecastFrame& frame,
                                       std::uint64_t horizon);

enum class DirectPredictPath : std::uint8_t { PerSeries, Batched };
CoreResult<ForecastResult> predict_direct_forecaster(const OstrelDirectForecaster& forecaster, std::uint64_t horizon);
CoreResult<ForecastResult> predict_direct_forecaster_on_path(const OstrelDirectForecaster& forecaster,
                                                             std::uint64_t horizon, DirectPredictPath path);

// Shared by the direct and rectified forecasters' metadata: the members
// every such forecaster has (model, strategy, feature_names, lag_config,
// booster_config, backend).
std::vector<common::json::Value::Member> direct_metadata_members(std::string_view model, std::string_view strategy,
                                                                 const LagFeatureBuilder& builder,
                                                                 const boosting::TrainingConfig& training,
                                                                 const accelerator::BackendSelection& backend);
// fitted_horizon and training_rows_by_horizon.
void add_fitted_horizon_members(std::vector<common::json::Value::Member>& members,
                                const std::vector<std::uint64_t>& training_rows_by_horizon);

// The refusals every fit of these forecasters starts with (NaN target,
// irregular frame, H = 0), with the model name filled in.
CoreResult<void> check_direct_fit_frame(const ForecastFrame& frame, std::uint64_t horizon, std::string_view model);

}  // namespace ostrel::forecast
