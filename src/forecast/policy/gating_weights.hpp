// Weight maps of candidate gating: an ordered map from expert name to a
// non-negative weight, names in ascending byte order.
#pragma once

#include <map>
#include <string>

#include "boosting/error.hpp"

namespace ostrel::forecast {

using WeightMap = std::map<std::string, double>;

// Scales the weights so that they sum to 1, dividing by the largest weight
// first so that huge or tiny weights do not overflow the sum. Zero weights
// stay in the map.
boosting::CoreResult<WeightMap> normalize_gating_weights(const WeightMap& weights);

}  // namespace ostrel::forecast
