// The rectified-recursive forecaster ("ostrel_rectified_recursive"): a
// recursive lag forecaster gives the forecast path, and one booster per
// horizon, trained on that strategy's replayed holdout errors, adds a
// correction to each step. The configuration, the per-horizon fitting and
// the prediction paths follow the direct forecaster (and share its memory
// note: the CPU path holds up to H training sets and models at once).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "forecast/direct/direct_forecaster.hpp"
#include "forecast/lag/lag_forecaster.hpp"

namespace ostrel::forecast {

struct FittedRectifiedState {
  std::vector<boosting::Model> models;  // rectifier h - 1 serves horizon h
  std::vector<std::uint64_t> training_rows_by_horizon;
  GroupedSeriesRows history;
  std::uint64_t validation_window = 0;
};

class RectifiedRecursiveForecaster final : public CandidateForecaster {
 public:
  RectifiedRecursiveForecaster(OstrelLagForecaster base, LagFeatureBuilder builder, boosting::TrainingConfig training,
                               accelerator::BackendSelection backend, std::uint64_t fit_horizon)
      : base_(std::move(base)),
        training_(std::move(training)),
        builder_(std::move(builder)),
        backend_(std::move(backend)),
        refit_horizon_(fit_horizon) {}

  // Fits with the remembered fit horizon (see the direct forecaster).
  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "ostrel_rectified_recursive"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<RectifiedRecursiveForecaster>(*this); }

  const OstrelLagForecaster& base() const { return base_; }
  const boosting::TrainingConfig& training() const { return training_; }
  const LagFeatureBuilder& builder() const { return builder_; }
  const accelerator::BackendSelection& backend() const { return backend_; }
  const std::optional<FittedRectifiedState>& fitted() const { return fitted_; }
  std::uint64_t refit_horizon() const { return refit_horizon_; }

 private:
  friend CoreResult<void> fit_rectified_recursive_forecaster(RectifiedRecursiveForecaster&, const ForecastFrame&,
                                                             std::uint64_t);

  OstrelLagForecaster base_;
  boosting::TrainingConfig training_;
  LagFeatureBuilder builder_;
  accelerator::BackendSelection backend_;
  std::uint64_t refit_horizon_ = 1;
  std::optional<FittedRectifiedState> fitted_;
};

CoreResult<RectifiedRecursiveForecaster> new_rectified_recursive_forecaster(LagFeatureConfig lag_config,
                                                                            boosting::TrainingConfig training,
                                                                            std::optional<std::string_view> backend,
                                                                            std::uint64_t fit_horizon = 1);

// A new base forecaster and the rectifiers are fitted aside and installed
// together only when every step succeeded.
CoreResult<void> fit_rectified_recursive_forecaster(RectifiedRecursiveForecaster& forecaster,
                                                    const ForecastFrame& frame, std::uint64_t horizon);

CoreResult<ForecastResult> predict_rectified_recursive(const RectifiedRecursiveForecaster& forecaster,
                                                       std::uint64_t horizon);
CoreResult<ForecastResult> predict_rectified_recursive_on_path(const RectifiedRecursiveForecaster& forecaster,
                                                               std::uint64_t horizon, DirectPredictPath path);

}  // namespace ostrel::forecast
