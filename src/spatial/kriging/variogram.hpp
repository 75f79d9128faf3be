// The binned empirical semivariogram of scattered observations, and the
// grid search that fits a kriging variogram to it by pair-weighted least
// squares.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "spatial/kriging/anisotropy.hpp"
#include "spatial/kriging/config.hpp"

namespace ostrel::spatial::kriging {

struct EmpiricalVariogramBin {
  double lag_min = 0.0;
  double lag_max = 0.0;
  double lag_center = 0.0;
  double mean_distance = 0.0;
  double semivariance = 0.0;
  std::uint64_t pair_count = 0;
};

struct VariogramCandidate {
  double range = 1.0;
  double nugget = 0.0;
  VariogramModel variogram_model = VariogramModel::Exponential;
  double sill = 1.0;
};

struct VariogramFit {
  KrigingConfig config;
  double weighted_sse = 0.0;
  std::vector<EmpiricalVariogramBin> bins;
};

// Non-empty bins only, in increasing distance order.
SpatialResult<std::vector<EmpiricalVariogramBin>> empirical_variogram(
    std::span<const KrigingObservation> observations, std::uint64_t bin_count, std::optional<double> max_distance,
    double anisotropy_angle_degrees, double anisotropy_scaling, std::string_view backend);

// Empty candidate lists select the defaults (4 models x 5 ranges x 3 nuggets
// x 4 sills, scaled to the bins). Ties go to the earlier candidate (models
// outermost, then ranges, nuggets, sills).
SpatialResult<VariogramFit> fit_ordinary_kriging_variogram(std::span<const KrigingObservation> observations,
                                                           std::span<const VariogramModel> models,
                                                           std::span<const double> range_candidates,
                                                           std::span<const double> nugget_candidates,
                                                           std::span<const double> sill_candidates,
                                                           std::uint64_t bin_count, double anisotropy_angle_degrees,
                                                           double anisotropy_scaling, std::string_view backend);

// The candidate grid in enumeration order.
std::vector<VariogramCandidate> variogram_candidate_grid(std::span<const VariogramModel> models,
                                                         std::span<const double> ranges,
                                                         std::span<const double> nuggets,
                                                         std::span<const double> sills);

// sum over bins of pair_count * (semivariance - (nugget + partial(mean_distance)))^2.
double variogram_weighted_sse(const KrigingConfig& config, std::span<const EmpiricalVariogramBin> bins);

}  // namespace ostrel::spatial::kriging
