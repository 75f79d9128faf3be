// The neural panel forecaster for origin-destination lanes. Each series id
// names an origin and a destination; a fit adds deterministic key vectors,
// hashed graph features and the lane's target mean as generated additive
// future regressors, constant over each lane, and fits an ordinary neural
// panel forecaster as if they stood in every row (it reads them once per
// lane, as series constants, and the fitted rows keep only the frame's own
// covariates; the rows themselves are enlarged only where their values or
// names decide the outcome). A per-lane bias, what the inner model
// leaves of the lane's level (its mean in-sample residual, shrunk by
// local_l2), is added in `predict` and `predict_for_lanes` only; lanes never
// fitted are served by the mean forecast of related fitted lanes found
// through a fixed chain of fallback keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boosting/error.hpp"
#include "common/json/value.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/data/result.hpp"
#include "neural/error.hpp"
#include "neural/forecasting/lane/key_vectors.hpp"
#include "neural/forecasting/neural_panel/forecaster.hpp"

namespace ostrel::neural {


struct LaneState {
  std::vector<std::string> generated_lane_feature_names;
  std::map<std::string, std::vector<std::string>> fallback_index;
  KeyVectors origin_embeddings;
  KeyVectors destination_embeddings;
  KeyVectors lane_embeddings;
  std::map<std::string, double> lane_biases;
  std::map<std::string, std::map<std::string, double>> graph_directional_features;
};

struct LaneNeuralPanelForecaster {
  NeuralPanelForecaster inner;
  NeuralPanelConfig config;
  std::uint64_t embedding_dim = 8;
  LaneState lanes;

  bool is_fitted() const { return inner.frequency.has_value(); }
};

// Origin and destination of a lane id: split at the first ':', else at the
// first "->"; nullopt when neither occurs.
std::optional<std::pair<std::string, std::string>> split_lane_id(std::string_view id);
std::vector<std::string> lane_fallback_keys(std::string_view id);
// 64-bit FNV-1a of the text, (hash mod 10000) / 10000.
double lane_hash_unit(std::string_view text);

NeuralResult<LaneNeuralPanelForecaster> new_lane_neural_panel_forecaster(NeuralPanelConfig config,
                                                                         std::uint64_t embedding_dim = 8);

// Fits in place. The lane state and the inner forecaster are built aside and
// replace the old ones only when the whole fit succeeds, so a failed fit
// leaves every prediction as it was.
NeuralResult<void> fit_lane_neural_panel(LaneNeuralPanelForecaster& f, const forecast::ForecastFrame& frame);

double lane_bias_for(const LaneNeuralPanelForecaster& f, std::string_view id);
NeuralResult<std::vector<std::string>> fallback_donor_lanes(const LaneNeuralPanelForecaster& f, std::string_view id);
NeuralResult<QuantilePaths> expand_lane_forecast_tensors(const LaneNeuralPanelForecaster& f, std::uint64_t horizon,
                                                       const std::vector<std::string>& ids);

NeuralResult<forecast::ForecastResult> predict_lane_neural_panel(const LaneNeuralPanelForecaster& f,
                                                               std::uint64_t horizon);
NeuralResult<forecast::ForecastResult> lane_panel_predict_for_lanes(const LaneNeuralPanelForecaster& f,
                                                                  std::uint64_t horizon,
                                                                  const std::vector<std::string>& ids);
NeuralResult<forecast::ForecastResult> lane_panel_predict_with_known_future(const LaneNeuralPanelForecaster& f,
                                                                          std::uint64_t horizon,
                                                                          const KnownFutureCovariates& known);
// The same with the known future rows as a frame (their covariates by series
// and timestamp); the frame reaches the inner forecaster unchanged.
NeuralResult<forecast::ForecastResult> lane_panel_predict_with_known_future(const LaneNeuralPanelForecaster& f,
                                                                          std::uint64_t horizon,
                                                                          const forecast::ForecastFrame& known);
NeuralResult<std::string> lane_panel_quantiles_json_for_lanes(const LaneNeuralPanelForecaster& f,
                                                            std::uint64_t horizon,
                                                            const std::vector<std::string>& ids);

// The inner forecaster's metadata with one more member, "lane_config".
common::json::Value lane_panel_metadata_value(const LaneNeuralPanelForecaster& f);
std::string lane_panel_metadata_json(const LaneNeuralPanelForecaster& f);

}  // namespace ostrel::neural
