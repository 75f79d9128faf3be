// Regressor values over a forecast horizon for forecasters that have no
// future values of their regressors: each is held at its last observed value.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::forecast {

// For each entry, in ascending name order, the name and `horizon` copies of
// its value.
std::vector<std::pair<std::string, std::vector<double>>> repeated_regressor_values(
    const std::map<std::string, double>& last_values, std::size_t horizon);

}  // namespace ostrel::forecast
