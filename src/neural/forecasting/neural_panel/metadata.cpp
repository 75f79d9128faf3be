// The metadata value tree of the neural panel forecaster. Members are
// inserted in any order: Value::object sorts them by key.
#include "neural/forecasting/neural_panel/metadata.hpp"

#include <utility>
#include <vector>

#include "common/json/json.hpp"
#include "neural/forecasting/neural_panel/json.hpp"
#include "neural/records.hpp"

namespace ostrel::neural {

namespace json = common::json;

json::Value neural_panel_config_to_value(const NeuralPanelConfig& config) { return json::to_value(config); }

json::Value neural_panel_metadata_value(const NeuralPanelForecaster& f) {
  using M = json::Value::Member;
  const auto optional_net = [](const std::optional<MlpState>& net) {
    return net ? json::to_value(*net) : json::Value::null();
  };
  json::Value component_params = json::Value::object({
      M("global_level", json::Value::number(f.global_level)),
      M("global_slope", json::Value::number(f.global_slope)),
      M("local_levels", json::to_value(f.local_levels)),
      M("local_slopes", json::to_value(f.local_slopes)),
      M("series_lengths", json::to_value(f.series_lengths)),
      M("trend_changepoints", json::to_value(f.trend_changepoints)),
      M("global_trend_coefficients", json::to_value(f.global_trend_coefficients)),
      M("local_trend_coefficients", json::to_value(f.local_trend_coefficients)),
      M("target_tails", json::to_value(f.target_tails)),
      M("ar_weights", json::to_value(f.ar_weights)),
      M("lagged_regressor_weights", json::to_value(f.covariate_weights)),
      M("nonstationary_feature_weights", json::to_value(f.feature_weights)),
      M("local_nonstationary_feature_weights", json::to_value(f.local_feature_weights)),
      M("ar_net", optional_net(f.ar_net)),
      M("covar_net", optional_net(f.covar_net)),
      M("quantile_output_order", json::to_value(f.quantile_output_order)),
      M("quantile_residual_diffs", json::to_value(f.quantile_residual_diffs)),
      M("future_regressor_weights", json::to_value(f.future_regressor_weights)),
  });
  json::Value normalization =
      f.scaler ? json::Value::object({M("center", json::Value::number(f.scaler->mean)),
                                      M("scale", json::Value::number(f.scaler->scale))})
               : json::Value::null();
  json::Value lag_config = json::Value::object({
      M("n_lags", json::Value::pos_int(f.config.n_lags)),
      M("lagged_regressors", json::to_value(f.config.lagged_regressors)),
  });
  return json::Value::object({
      M("model", json::Value::string("neural_panel")),
      M("config", neural_panel_config_to_value(f.config)),
      M("normalization", std::move(normalization)),
      M("component_params", std::move(component_params)),
      M("quantiles", json::to_value(f.config.quantiles)),
      M("series_id_map", json::to_value(f.series_ids)),
      M("changepoints", json::Value::pos_int(f.config.n_changepoints)),
      M("feature_schema", json::to_value(f.feature_schema)),
      M("static_future_covariates", json::to_value(f.static_future_covariates)),
      M("lag_config", std::move(lag_config)),
      M("seed", json::Value::pos_int(f.config.seed)),
      M("train_cutoff", f.train_cutoff ? json::Value::string(*f.train_cutoff) : json::Value::null()),
  });
}

std::string neural_panel_metadata_json(const NeuralPanelForecaster& forecaster) {
  return neural_panel_metadata_value(forecaster).to_compact();
}

}  // namespace ostrel::neural
