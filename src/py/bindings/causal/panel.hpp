// The geo causal functions' shared arguments: rows as 8-tuples (unit_id,
// time, outcome, treated, covariates, latitude, longitude, label) and
// spatial weights as 3-tuples (from, to, weight), converted and validated
// into the native panel with the interpreter lock held.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "causal/panel.hpp"
#include "py/runtime/runtime.hpp"

namespace ostrel::py::causal_bindings {

using RowTuple = std::tuple<std::string, std::string, double, bool, std::map<std::string, double>,
                            std::optional<double>, std::optional<double>, std::optional<std::string>>;
using WeightTuple = std::tuple<std::string, std::string, double>;
using RowTuples = std::vector<RowTuple>;
using WeightTuples = std::vector<WeightTuple>;

// Moves the converted tuples into panel rows and edges and validates them;
// a validation failure is a ValueError with the panel's message.
PyResult<causal::GeoCausalPanel> geo_causal_panel_from_rows(RowTuples rows, WeightTuples spatial_weights);

}  // namespace ostrel::py::causal_bindings
