/*
 * Builds, for each regressor in ascending name order, a horizon-long path fixed at its last value;
 * a zero horizon gives empty paths.
 */
#include "forecast/local/regressor_values.hpp"

namespace ostrel::forecast {

std::vector<std::pair<std::string, std::vector<double>>> repeated_regressor_values(
    const std::map<std::string, double>& last_values, std::size_t horizon) {
  std::vector<std::pair<std::string, std::vector<double>>> out;
  out.reserve(last_values.size());
  for (const auto& [name, value] : last_values) out.emplace_back(name, std::vector<double>(horizon, value));
  return out;
}

}  // namespace ostrel::forecast
