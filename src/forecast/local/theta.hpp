// Theta and optimized theta forecasters: their settings and constructors.
// The fits, predictions and metadata come with the theta family.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boosting/error.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

enum class ThetaSeasonalityMode : std::uint8_t { Additive, Multiplicative };

struct ThetaSeasonality {
  std::uint64_t season_length = 2;  // at least 2
  ThetaSeasonalityMode mode = ThetaSeasonalityMode::Additive;
};

struct ThetaForecaster {
  std::optional<ThetaSeasonality> seasonality;  // absent: no seasonal adjustment
  double theta = 2.0;
  double alpha = 0.2;
};

struct OptimizedThetaForecaster {
  std::vector<double> theta_grid;
  std::vector<double> alpha_grid;
  std::optional<ThetaSeasonality> seasonality;
};

inline const std::vector<double> kDefaultThetaGrid{1.0, 1.5, 2.0, 2.5, 3.0};
inline const std::vector<double> kDefaultThetaAlphaGrid{0.1, 0.2, 0.4, 0.6, 0.8};

// "season_length must be greater than 1 for theta seasonality" below 2.
CoreResult<ThetaSeasonality> new_theta_seasonality(std::uint64_t season_length, ThetaSeasonalityMode mode);
// Checked by validate_theta_parameters.
CoreResult<ThetaForecaster> new_theta_forecaster(std::optional<ThetaSeasonality> seasonality, double theta,
                                                 double alpha);
// "theta_grid must not be empty", "alpha_grid must not be empty", then every
// theta value and every alpha value in order.
CoreResult<OptimizedThetaForecaster> new_optimized_theta_forecaster(std::span<const double> theta_grid,
                                                                    std::span<const double> alpha_grid,
                                                                    std::optional<ThetaSeasonality> seasonality);

}  // namespace ostrel::forecast
