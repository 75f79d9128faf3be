// The weighted least-squares variogram fit: an exhaustive grid over
// kernels, ranges, sills and nuggets, each candidate scored by the
// pair-count-weighted squared error of its semivariance at the bins' lag
// centres; the smallest score wins, the earliest candidate on ties.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "spatial/geostats/config.hpp"
#include "spatial/geostats/semivariogram.hpp"

namespace ostrel::spatial::geostats {

struct VariogramFit {
  GpKernel kernel = GpKernel::Exponential;
  double range = 0.0;
  double sill = 0.0;
  double nugget = 0.0;
  double weighted_sse = 0.0;
};

struct VariogramGrid {
  std::span<const VariogramBin> bins;
  std::span<const GpKernel> kernels;  // empty: the exponential kernel alone
  std::span<const double> range_candidates;
  std::span<const double> sill_candidates;
  std::span<const double> nugget_candidates;
};

// An absent backend means automatic selection ("auto"), unlike the other
// geostatistics operations.
SpatialResult<VariogramFit> fit_variogram_wls(const VariogramGrid& grid, std::optional<std::string_view> backend);

// The scoring after the checks, on the CPU or through the compute service's
// dense layer (tests force the latter with the CPU selection).
SpatialResult<VariogramFit> score_variogram_grid(const VariogramGrid& grid,
                                                 const accelerator::BackendSelection& selection, bool accelerated);

// gamma = (1 - C / sill) * sill + nugget with C = rho(|h| / range) * sill.
double model_semivariance(GpKernel kernel, double range, double sill, double nugget, double lag);

// The fit's JSON text: a compact object with its keys in ascending order.
std::string variogram_fit_json(const VariogramFit& fit);

}  // namespace ostrel::spatial::geostats
