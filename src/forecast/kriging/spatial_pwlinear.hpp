// The spatial piecewise kriging forecaster: a piecewise-linear seasonal base
// model per series plus a spatial stage on one planar coordinate per series.
// By mode it krigs spatial regressors across series at every training
// timestamp (holding each series' last kriged value over the horizon),
// krigs the series' last in-sample residuals across series to correct the
// forecasts (leaving the target series out; the correction shrinks by
// residual_shrinkage^(h-1) and intervals widen in quadrature), or both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/json/value.hpp"
#include "common/time/date_time.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/data/result.hpp"
#include "forecast/kriging/kriging_forecaster.hpp"
#include "forecast/pwlinear/forecaster.hpp"
#include "spatial/kriging/ordinary.hpp"

namespace ostrel::forecast {

inline constexpr std::string_view kSpatialPiecewiseModelName = "spatial_piecewise_kriging";

enum class SpatialPiecewiseKrigingMode : std::uint8_t { KrigedRegressors, ResidualKriging, Hybrid };

std::string_view spatial_piecewise_kriging_mode_name(SpatialPiecewiseKrigingMode mode);
// ASCII lower-cased, "-" read as "_", short forms "regressors" and
// "residual"; anything else is an argument error naming the text as matched.
CoreResult<SpatialPiecewiseKrigingMode> parse_spatial_piecewise_kriging_mode(std::string_view text);

struct SpatialPiecewiseKrigingConfig {
  PiecewiseLinearSeasonalConfig piecewise_config = default_spatial_piecewise_base_config();
  spatial::kriging::KrigingConfig kriging_config;  // nugget 1e-6 by default
  std::vector<std::string> spatial_regressors;
  SeriesCoordinates coordinates;
  double residual_shrinkage = 1.0;
  bool allow_neighbor_fallback = false;
  SpatialPiecewiseKrigingMode mode = SpatialPiecewiseKrigingMode::ResidualKriging;

  // The piecewise defaults with this forecaster's own uncertainty seed.
  static PiecewiseLinearSeasonalConfig default_spatial_piecewise_base_config();
};

// The base configuration held in a piecewise-linear seasonal artifact text
// (all the artifact reader's checks apply).
CoreResult<PiecewiseLinearSeasonalConfig> spatial_piecewise_base_config_from_artifact(std::string_view text);

// One series' residual kriging at prediction time; the neighbour indices are
// positions in fitted_series_ids. A fallback estimate has no weights and no
// neighbours, estimate 0 and the population variance of all residual levels.
struct ResidualKrigingEstimate {
  spatial::kriging::KrigingPrediction prediction;
  bool neighbor_fallback = false;
};

struct SpatialPiecewiseKrigingFit {
  PiecewiseLinearSeasonalForecaster base;
  std::vector<std::string> fitted_series_ids;  // ascending
  std::map<std::string, double> residual_level_by_series;
  std::map<std::string, common::DateTime> cutoff_by_series;
  common::json::Value diagnostics;  // "cutoffs", "residual_rmse", "runtime_seconds"
};

struct SpatialPiecewiseKrigingForecaster {
  SpatialPiecewiseKrigingConfig config;
  accelerator::BackendSelection backend;
  std::optional<SpatialPiecewiseKrigingFit> fitted;

  // On failure the previous fitted state stays.
  CoreResult<void> fit(const ForecastFrame& frame);
  // Predictions, intervals and detail rows; never changes the forecaster.
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const;
  common::json::Value metadata_json() const;
  // The base configuration plus, in the kriged modes, the spatial
  // regressors appended to its extra regressors (no repeats).
  PiecewiseLinearSeasonalConfig effective_base_config() const;
};

// Checks in order: kriging configuration, coordinates (empty map, empty id,
// non-finite x or y), shrinkage, spatial regressors (required by the kriged
// modes, duplicates, empty names, leaks into future regressors), the base
// configuration, the backend. Argument errors carrying the message alone.
CoreResult<SpatialPiecewiseKrigingForecaster> new_spatial_piecewise_kriging_forecaster(
    SpatialPiecewiseKrigingConfig config, std::optional<std::string_view> backend_name);

// The residual stage of predict: every fitted series (in fitted_series_ids
// order, one after another) kriged from all the others, or the fallback
// estimate when allowed and the neighbourhood is too small.
CoreResult<std::map<std::string, ResidualKrigingEstimate>> residual_kriging_estimates(
    const SpatialPiecewiseKrigingForecaster& forecaster);

// series id U+001F "%Y-%m-%dT%H:%M:%S" U+001F horizon: links base
// predictions, base intervals and component records.
std::string prediction_key(std::string_view series_id, const common::DateTime& timestamp, std::uint64_t horizon);

// residual_shrinkage^(h - 1) by repeated squaring (1 at h = 1, also for 0).
double spatial_step_weight(double shrinkage, std::uint64_t horizon);

// What the interval adjustment needs of one base row.
struct SpatialIntervalStep {
  double base_mean = 0.0;
  double correction = 0.0;     // w * kriged level, 0 without an estimate
  double kriging_half = 0.0;   // w * sqrt(variance) * z, 0 without an estimate
  bool logistic = false;
  double floor = 0.0;          // logistic bounds of the series at the step
  double cap = 0.0;
};

// The corrected mean: base + correction, clamped to [floor, cap] under
// logistic growth (a NaN operand yields the other).
double spatial_corrected_mean(const SpatialIntervalStep& step);

// The spatial interval of one base interval row. Both base bounds move with
// the correction and each side widens by hypot(d, g) - d, d being that
// side's distance from the base mean clamped at 0: while the base mean lies
// inside its interval this is m -/+ hypot(side half-width, g). A base
// interval need not contain its mean (it centres on the linear predictor or
// on draw quantiles), so that case widens instead of failing. Logistic
// bounds clamp last.
ForecastIntervalPrediction spatial_interval_adjustment(const ForecastIntervalPrediction& base,
                                                       const SpatialIntervalStep& step);

}  // namespace ostrel::forecast
