// What the geo splits and features need of the compute service: backend
// resolution (a refusal is an invalid input carrying the service's text), the
// accelerator gate, and points made ready for the service's 32-bit kernels.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"
#include "accelerator/workload.hpp"
#include "common/matrix_view.hpp"
#include "common/result.hpp"
#include "geo/error.hpp"

namespace ostrel::geo {

using Point = std::pair<double, double>;  // (x, y), or (latitude, longitude) where stated

// select_backend_for_operation for pairwise_distance, its error as an
// invalid input with the service's text.
GeoResult<accelerator::BackendSelection> select_geo_backend(std::string_view backend);
// The same for any operation; an absent name means "cpu".
GeoResult<accelerator::BackendSelection> select_geo_backend_for(
    std::optional<std::string_view> backend, accelerator::AcceleratorOperation operation);

// Whether a batch of a * b work units goes to the compute service: the
// service's workload gate with `threshold` as its minimum (a product that
// overflows 64 bits counts as reaching it).
bool takes_service_path(const accelerator::BackendSelection& selection, std::uint64_t a, std::uint64_t b,
                        std::uint64_t threshold);

// The service's kernels work in 32-bit floats and its pairwise kernel expands
// |r|^2 - 2 l.r + |l|^2: on raw projected coordinates (x ~ 5e5, y ~ 5e6) that
// cancels away every metre. So every point set of one call is first moved,
// in 64 bits, onto one common origin (the centre of their joint bounding
// box; a translation keeps every distance and direction) and only then
// narrowed.
Point joint_box_centre(std::span<const Point> a, std::span<const Point> b = {});
// One row (x - ox, y - oy) of two floats per point, as one n x 2 block.
std::vector<float> centred_float_rows(std::span<const Point> points, Point origin);

// An n x 2 block of centred_float_rows as the compute service reads it.
inline common::MatrixView<const float> point_rows(const std::vector<float>& block) {
  return {block.data(), block.size() / 2, 2};
}

// Left rows per call of the pairwise kernel, so that about 4M floats of the
// left x right result are held at a time.
inline std::size_t kernel_block_rows(std::size_t right) {
  const std::size_t rows = (std::size_t{1} << 22) / (right == 0 ? 1 : right);
  return rows == 0 ? 1 : rows;
}

}  // namespace ostrel::geo
