// The stored form of the neural panel forecaster: one JSON object of its 31
// members (configuration and fitted state) in declaration order, written
// pretty and read back in object or array form by the record engine.
//
// Every record and enumeration is declared once here (json.cpp); the rows
// inside the stored state have a declaration of their own that refuses null
// (the forecast family's rows read null as NaN). The writer refuses a state
// holding a non-finite number, so nothing is written that cannot be read;
// the reader checks what prediction indexes with (networks that chain,
// finite numbers, a usable scaler, quantiles of a fitted state) and leaves
// the configuration to the next fit's validation.
#pragma once

#include <string>
#include <string_view>

#include "neural/error.hpp"
#include "common/json/fwd.hpp"
#include "neural/forecasting/neural_panel/config.hpp"
#include "neural/forecasting/neural_panel/forecaster.hpp"

namespace ostrel::neural {

// Enumerations: their variant names ("Off", "Additive", "Global", "SmoothL1", ...).
const common::json::EnumDesc& json_enum(const PanelTrend*);
const common::json::EnumDesc& json_enum(const PanelComponentMode*);
const common::json::EnumDesc& json_enum(const GlobalLocalMode*);
const common::json::EnumDesc& json_enum(const PanelLoss*);
// [period, order].
const common::json::TypeOps& json_codec(const CustomSeasonality*);
// Externally tagged: "Daily", "Weekly", "Yearly", {"Custom": {"period": p}}.
const common::json::EnumDesc& json_enum(const SeasonalityBasis*);
// {"Seasonality" | "Event" | "Regressor": body}.
const common::json::EnumDesc& json_enum(const FutureFeatureSpec*);
const common::json::RecordDesc& json_record(const NeuralPanelConfig*);
const common::json::RecordDesc& json_record(const NeuralPanelForecaster*);

// The stored text (two-space indent). A state holding a non-finite number is
// refused with a Serialization error naming the member.
NeuralResult<std::string> neural_panel_to_json(const NeuralPanelForecaster& forecaster);

// Reads a stored text; a reader error is the Serialization error carrying
// the reader's message and position, and a state that prediction could not
// run on is refused the same way, naming the member.
NeuralResult<NeuralPanelForecaster> neural_panel_from_json(std::string_view text);

// The checks neural_panel_from_json runs after reading: the error text
// naming the member, or nothing.
std::optional<std::string> check_stored_neural_panel(const NeuralPanelForecaster& forecaster);

}  // namespace ostrel::neural
