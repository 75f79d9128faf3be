// Read-only reports of a fitted neural panel forecaster, as JSON value trees
// written with a two-space indent (keys ascending, non-finite numbers null).
#pragma once

#include <cstdint>
#include <string>

#include "common/json/value.hpp"
#include "common/result.hpp"
#include "neural/forecasting/neural_panel/forecaster.hpp"

namespace ostrel::neural {

// {"quantile_levels": config.quantiles, "series": {id: [[q1..qQ] per step]}}
// from forecast_quantile_paths without known-future covariates; a horizon of
// 0 gives empty step lists.
NeuralResult<std::string> neural_panel_quantiles_json(const NeuralPanelForecaster& forecaster,
                                                                     std::uint64_t horizon);

// Per series and future step, the forecast split into trend, feature
// contributions and network terms, with the prediction and its quantiles.
// The trend of step h sits at the series position n - 1 + h and the network
// inputs at the tail rows' own positions, as in prediction, so "prediction"
// equals the point forecast for steps up to n_forecasts; beyond them the
// network terms are 0 here. Horizon 0 and an unfitted state are refused.
NeuralResult<std::string> neural_panel_components_json(const NeuralPanelForecaster& forecaster,
                                                                      std::uint64_t horizon,
                                                                      const KnownFutureCovariates* known);

// Per series and training row, the fitted value split the same way, with the
// actual value and the residual; rows before n_lags have no network terms.
// Series run on the pool in fixed blocks; records come in series order.
NeuralResult<common::json::Value> neural_panel_history_components(
    const NeuralPanelForecaster& forecaster);
NeuralResult<std::string> neural_panel_history_components_json(const NeuralPanelForecaster& forecaster);

}  // namespace ostrel::neural
