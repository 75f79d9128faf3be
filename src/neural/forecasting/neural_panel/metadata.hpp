// The neural panel forecaster described for people and tools: model name,
// configuration, normalisation and fitted parameters as a JSON value tree
// (every object's keys in ascending byte order; a non-finite number is null).
// Works before fit too (empty parameters, null normalisation).
#pragma once

#include <string>

#include "common/json/value.hpp"
#include "neural/forecasting/neural_panel/forecaster.hpp"

namespace ostrel::neural {

common::json::Value neural_panel_config_to_value(const NeuralPanelConfig& config);
common::json::Value neural_panel_metadata_value(const NeuralPanelForecaster& forecaster);
// The value as compact text.
std::string neural_panel_metadata_json(const NeuralPanelForecaster& forecaster);

}  // namespace ostrel::neural
