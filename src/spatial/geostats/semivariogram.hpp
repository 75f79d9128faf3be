// The empirical semivariogram: every unordered pair of observations, its lag
// (after the anisotropic transform) and half its squared value difference,
// averaged in equal-width lag bins (the method-of-moments estimator).
//
// The pairs are streamed rather than stored: fixed blocks of rows are
// computed in parallel into a bounded buffer and folded into the bins in row
// order, so every bin adds the same values in the same order as a single
// pass over the stored pair list would, in O(bins + block) memory. Without
// a largest lag given, a first pass finds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/json/fwd.hpp"
#include "spatial/geostats/config.hpp"

namespace ostrel::spatial::geostats {

struct VariogramBin {
  double lag_start = 0.0;
  double lag_end = 0.0;
  double lag_center = 0.0;
  double semivariance = 0.0;
  std::uint64_t pair_count = 0;
};
const common::json::RecordDesc& json_record(const VariogramBin*);

struct SemivariogramRequest {
  std::span<const Point> coords;
  std::span<const double> values;
  std::size_t bin_count = 12;
  std::optional<double> max_distance;
  double anisotropy_angle_degrees = 0.0;
  double anisotropy_scaling = 1.0;
};

// An absent backend means "cpu". Non-empty bins in ascending lag order.
SpatialResult<std::vector<VariogramBin>> empirical_semivariogram(const SemivariogramRequest& request,
                                                                 std::optional<std::string_view> backend);

// Pairs per streamed block (16 bytes each).
inline constexpr std::size_t kSemivariogramBlockPairs = std::size_t{1} << 20;

// The work after the backend is selected, on a chosen path and block size
// (tests force the single-precision path with the CPU selection, and small
// blocks).
SpatialResult<std::vector<VariogramBin>> semivariogram_on_path(const SemivariogramRequest& request,
                                                               const accelerator::BackendSelection& selection,
                                                               bool single_precision,
                                                               std::size_t block_pairs = kSemivariogramBlockPairs);

// The semivariogram JSON text: a compact array of bins, members in
// declaration order.
std::string semivariogram_json(const std::vector<VariogramBin>& bins);

}  // namespace ostrel::spatial::geostats
