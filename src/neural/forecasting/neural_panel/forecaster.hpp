// The neural panel forecaster: a staged fit in standardised target units
// (scaler, piecewise-linear ridge trend, closed-form weights of the
// engineered future features, an autoregressive network and a
// lagged-regressor network trained on what the earlier stages leave,
// residual quantile offsets) and its prediction.
//
// Time index of the trend: a series' row position. Window rows sit at their
// own rows, forecast step h at n - 1 + h (n the series' row count), so the
// trend is continued past the training data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/time/date_time.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/data/result.hpp"
#include "neural/error.hpp"
#include "neural/forecasting/neural_panel/config.hpp"
#include "neural/forecasting/neural_panel/design.hpp"
#include "neural/layers.hpp"

namespace ostrel::neural {

struct NeuralPanelForecaster {
  NeuralPanelConfig config;
  std::optional<StandardScaler> scaler;
  std::optional<forecast::Frequency> frequency;
  std::map<std::string, forecast::ForecastRow> last_rows;
  std::map<std::string, std::vector<forecast::ForecastRow>> fitted_rows;
  std::vector<std::string> series_ids;
  double global_level = 0.0;
  double global_slope = 0.0;
  std::map<std::string, double> local_levels;
  std::map<std::string, double> local_slopes;
  std::map<std::string, std::uint64_t> series_lengths;
  std::vector<double> trend_changepoints;
  std::vector<double> global_trend_coefficients;
  std::map<std::string, std::vector<double>> local_trend_coefficients;
  std::map<std::string, std::vector<double>> target_tails;
  std::map<std::string, std::map<std::string, std::vector<double>>> lagged_covariate_tails;
  std::vector<double> ar_weights;
  std::map<std::string, double> covariate_weights;
  std::map<std::string, double> feature_weights;
  std::map<std::string, std::map<std::string, double>> local_feature_weights;
  std::optional<MlpState> ar_net;
  std::optional<MlpState> covar_net;
  std::vector<double> quantile_output_order;
  std::vector<double> quantile_residual_diffs;
  std::map<std::string, double> future_regressor_weights;
  std::vector<std::string> feature_schema;
  std::vector<FutureFeatureSpec> future_feature_specs;
  std::vector<double> feature_weight_values;
  std::map<std::string, std::vector<double>> local_feature_weight_values;
  std::map<std::string, std::map<std::string, double>> static_future_covariates;
  std::optional<std::string> train_cutoff;
  // Per series, the mean in-sample residual of its windows in target units:
  // what the fitted model leaves of the series' level. Rebuilt by every fit;
  // not part of the stored form (empty after a load).
  std::map<std::string, double> residual_means;

  bool is_fitted() const { return frequency.has_value() && scaler.has_value(); }
};

// Validates the configuration (normalising its quantiles) and gives the
// unfitted forecaster.
NeuralResult<NeuralPanelForecaster> new_neural_panel_forecaster(NeuralPanelConfig config);

// Fits in place. The new state is built aside and replaces the old one only
// on success, so a failed fit leaves the forecaster as it was. The error is
// an interrupt, or InvalidInput carrying the display text of the neural
// error that stopped it. Per-series work runs on the pool in fixed blocks;
// results do not depend on the thread count.
NeuralResult<void> fit_neural_panel(NeuralPanelForecaster& forecaster, const forecast::ForecastFrame& frame);
// The same fit from a frame the caller gives up: the fitted rows are moved
// out of it instead of copied.
NeuralResult<void> fit_neural_panel(NeuralPanelForecaster& forecaster, forecast::ForecastFrame&& frame);
// The same with covariates constant within each series given once per
// series rather than in every row (see build_panel_design for what they may
// be). They are static future covariates of the fitted model; the fitted
// rows keep only the frame's own covariates, and every later reading of a
// row falls back to the static ones.
NeuralResult<void> fit_neural_panel(NeuralPanelForecaster& forecaster, const forecast::ForecastFrame& frame,
                                    const SeriesConstantCovariates& constants);

// The panel's refusal after a lower failure: an interrupt stays an
// interrupt; anything else is InvalidInput carrying the neural error's
// display text, or the forecast layer's message. Every failure of the fit,
// the forecasts and the reports below is one of these two kinds.
NeuralError panel_refusal(NeuralError e);
NeuralError panel_refusal(const boosting::CoreError& e);

// The standardised trend of a series at row position t (the global trend
// for an unknown series).
double panel_trend_value(const NeuralPanelForecaster& f, const std::string& series_id, std::uint64_t t);

// (x - mean) / scale - trend(series, start + i) for each value.
std::vector<double> standardised_detrended_values(const NeuralPanelForecaster& f, std::span<const double> raw,
                                                  const std::string& series_id, std::uint64_t start);

// The fitted feature terms of a series at a timestamp (additive sum plus
// multiplicative sum times `trend`, standardised), its future features
// valued from `covariates` then the series' static covariates. At a training
// row (its own covariates) this is what the fit took out before the
// networks, so the networks' inputs leave it out too.
// A series' own feature weights: by position (null when it has none) and by
// name (the stored form's fallback, null when it has none).
struct SeriesFeatureWeights {
  const std::vector<double>* values = nullptr;
  const std::map<std::string, double>* by_name = nullptr;
};
SeriesFeatureWeights series_feature_weights(const NeuralPanelForecaster& f, const std::string& series_id);
// The coefficient of future feature j for a series: its global weight (by
// position, else by name), its local one, combined by the feature's
// global/local mode.
double panel_feature_coefficient(const NeuralPanelForecaster& f, std::size_t j, const SeriesFeatureWeights& local);

NeuralResult<double> panel_feature_term(const NeuralPanelForecaster& f, const std::string& series_id,
                                                      const common::DateTime& t,
                                                      const forecast::Covariates* covariates, double trend);

// The autoregressive network's input after a series' last row: the last
// n_lags values of `tail` (the series' standardised target tail) minus the
// trend and the feature terms of their rows.
NeuralResult<std::vector<double>> panel_ar_tail_input(const NeuralPanelForecaster& f, const std::string& series_id,
                                                      std::span<const double> tail);

// Known-future covariates by (series id, timestamp).
using KnownFutureCovariates = std::map<std::pair<std::string, common::DateTime>, forecast::Covariates>;
// One list of rows per fitted series (row h - 1 for step h), each row one
// value per level of config.quantiles, non-decreasing.
using QuantilePaths = std::map<std::string, std::vector<std::vector<double>>>;

NeuralResult<QuantilePaths> forecast_quantile_paths(const NeuralPanelForecaster& f, std::uint64_t horizon,
                                                    const KnownFutureCovariates* known);

NeuralResult<forecast::ForecastResult> predict_neural_panel(const NeuralPanelForecaster& f, std::uint64_t horizon);
NeuralResult<forecast::ForecastResult> neural_panel_predict_with_known_future(
    const NeuralPanelForecaster& f, std::uint64_t horizon, const KnownFutureCovariates& known);

}  // namespace ostrel::neural
