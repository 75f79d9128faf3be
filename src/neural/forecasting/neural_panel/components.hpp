// Read-only reports of a fitted neural panel forecaster, as JSON value trees
// written with a two-space indent (keys ascending, non-finite numbers null).
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "neural/forecasting/neural_panel/forecaster.hpp"

namespace ostrel::neural {

// {"quantile_levels": config.quantiles, "series": {id: [[q1..qQ] per step]}}
// from forecast_quantile_paths without known-future covariates; a horizon of
// 0 gives empty step lists.
common::Result<std::string, std::string> neural_panel_quantiles_json(const NeuralPanelForecaster& forecaster,
                                                                     std::uint64_t horizon);

}  // namespace ostrel::neural
