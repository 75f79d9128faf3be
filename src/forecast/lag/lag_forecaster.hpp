// The global recursive lag forecaster ("ostrel_lag"): one booster trained on
// the lag-feature rows of every series pooled together, forecasting one step
// at a time per series, each forecast appended to the series history before
// the next step's row is built. The booster learns the level, the change
// from the last observation or the change from one season earlier; training
// rows may be weighted by recency.
//
// Prediction takes one of two paths with the same steps and checks: on the
// CPU each series runs as its own pool task and walks the trees directly;
// on any other backend all series advance together, one matrix per step, so
// an accelerator gets one call per step instead of one per series and step.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"
#include "boosting/config/training_config.hpp"
#include "boosting/model/flat_ensemble.hpp"
#include "boosting/model/model.hpp"
#include "forecast/lag/lag_features.hpp"
#include "forecast/lag/lag_rows.hpp"
#include "forecast/local/candidate_forecaster.hpp"

namespace ostrel::forecast {

// What the booster learns for the row at time t.
struct LagTargetMode {
  enum class Kind : std::uint8_t { Level, DeltaFromLast, SeasonalDelta };
  Kind kind = Kind::Level;
  std::uint64_t season_length = 0;  // SeasonalDelta only

  static constexpr LagTargetMode level() { return {Kind::Level, 0}; }
  static constexpr LagTargetMode delta_from_last() { return {Kind::DeltaFromLast, 0}; }
  static constexpr LagTargetMode seasonal_delta(std::uint64_t season) { return {Kind::SeasonalDelta, season}; }
  bool operator==(const LagTargetMode&) const = default;
};
// "level", "delta_from_last", "seasonal_delta_{season}".
std::string lag_target_mode_text(const LagTargetMode& mode);

// Every `half_life` observations of age halve a training row's weight.
struct RecencyWeighting {
  std::uint64_t half_life = 0;
  bool operator==(const RecencyWeighting&) const = default;
};

struct FittedLagState {
  boosting::Model model;
  ForecastFrame training_frame;  // its frequency steps the forecast timestamps
  GroupedSeriesRows histories;   // the starting history of every forecast
  // The trees flattened once, for the per-series walk (absent when a tree
  // is not axis-only with constant leaves; the node walk is used then).
  std::optional<boosting::FlatTreeEnsemble> flat;
};

// Known covariates of future timestamps, by (series id, timestamp).
using KnownFutureCovariates = std::map<std::pair<std::string, common::DateTime>, Covariates>;

class OstrelLagForecaster final : public CandidateForecaster {
 public:
  // Build through new_lag_forecaster, or with a backend already selected.
  OstrelLagForecaster(LagFeatureBuilder builder, boosting::TrainingConfig training, LagTargetMode target_mode,
                      std::optional<RecencyWeighting> recency, accelerator::BackendSelection backend)
      : recency_(recency),
        target_mode_(target_mode),
        training_(std::move(training)),
        builder_(std::move(builder)),
        backend_(std::move(backend)) {}

  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "ostrel_lag"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<OstrelLagForecaster>(*this); }

  const std::optional<RecencyWeighting>& recency() const { return recency_; }
  const LagTargetMode& target_mode() const { return target_mode_; }
  const boosting::TrainingConfig& training() const { return training_; }
  const std::optional<FittedLagState>& fitted() const { return fitted_; }
  std::uint64_t training_rows() const { return training_rows_; }
  const LagFeatureBuilder& builder() const { return builder_; }
  const accelerator::BackendSelection& backend() const { return backend_; }

 private:
  friend CoreResult<void> fit_lag_forecaster(OstrelLagForecaster& forecaster, const ForecastFrame& frame);

  std::optional<RecencyWeighting> recency_;
  LagTargetMode target_mode_;
  boosting::TrainingConfig training_;
  std::optional<FittedLagState> fitted_;
  std::uint64_t training_rows_ = 0;
  LagFeatureBuilder builder_;
  accelerator::BackendSelection backend_;
};

// Checks in order: a seasonal mode of season 0, a recency half-life of 0, the
// backend (selected for the dense operation; absent or empty means auto),
// then the lag configuration.
CoreResult<OstrelLagForecaster> new_lag_forecaster(LagFeatureConfig lag_config, boosting::TrainingConfig training,
                                                   LagTargetMode target_mode, std::optional<RecencyWeighting> recency,
                                                   std::optional<std::string_view> backend);

// Builds the new fitted state aside and installs it only on success.
CoreResult<void> fit_lag_forecaster(OstrelLagForecaster& forecaster, const ForecastFrame& frame);

CoreResult<ForecastResult> predict_lag_forecaster(const OstrelLagForecaster& forecaster, std::uint64_t horizon);
CoreResult<ForecastResult> predict_lag_forecaster_with_known_future(const OstrelLagForecaster& forecaster,
                                                                    std::uint64_t horizon,
                                                                    const KnownFutureCovariates& known);

// The refusals a prediction with known covariates makes before it runs: the
// entry checks of the prediction, then one entry per (series, step) of the
// horizon. A map that lacks one would silently carry the last covariates
// forward; the first missing pair, series in id order and steps in order
// within a series, is named.
CoreResult<void> check_known_future_covers_horizon(const OstrelLagForecaster& forecaster, std::uint64_t horizon,
                                                   const KnownFutureCovariates& known);

// The two prediction paths; predict takes PerSeries when the forecaster's
// selected backend is "cpu" and Batched otherwise. Both give the same result.
enum class LagPredictPath : std::uint8_t { PerSeries, Batched };
CoreResult<ForecastResult> predict_lag_forecaster_on_path(const OstrelLagForecaster& forecaster,
                                                          std::uint64_t horizon, const KnownFutureCovariates* known,
                                                          LagPredictPath path);

// The booster target of each training row in `set` (nothing when the mode
// cannot form one: no earlier observation, or less than a season of it),
// found by binary search in the row's sorted history.
CoreResult<std::vector<std::optional<double>>> lag_training_targets(const LagTrainingSet& set,
                                                                    const GroupedSeriesRows& histories,
                                                                    const LagTargetMode& mode);

// Weights of the rows `accepted` of `set`: 2^(-(n - j) / half_life) with n the
// length of the row's series and j the 1-based position of its timestamp
// there, divided by their mean so that they average 1.
CoreResult<std::vector<double>> recency_sample_weights(std::uint64_t half_life, const LagTrainingSet& set,
                                                       std::span<const std::size_t> accepted,
                                                       const GroupedSeriesRows& histories);

// The forecaster's metadata (keys ascending at every level).
common::json::Value lag_forecaster_metadata(const OstrelLagForecaster& forecaster);

}  // namespace ostrel::forecast
