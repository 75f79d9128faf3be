// The target standardisation every closed-form graph forecaster applies
// before fitting: one mean and one scale over the whole [time][node] panel.
#pragma once

#include <string_view>
#include <vector>

#include "graph_st/error.hpp"
#include "graph_st/frame.hpp"

namespace ostrel::graph_st {

struct StandardizedTarget {
  double mean = 0.0;   // population mean of every value (0 without values)
  double scale = 1.0;  // population standard deviation floored at 1e-6 (1 without values)
  std::vector<std::vector<double>> rows;  // (x - mean) / scale, same shape
};

// Sums run over the rows in order, each row's values in order; a NaN
// deviation gives the floor.
StandardizedTarget standardize_target(const TargetTable& rows);

// The closed-form fits read every target value, a masked one included: a
// NaN there would turn the whole model into NaN. Refuses any non-finite value
// with "{model} needs finite target values, masked entries included".
GraphResult<void> require_finite_target(const GraphTemporalFrame& frame, std::string_view model);

}  // namespace ostrel::graph_st
