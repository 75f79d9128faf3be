// Points and values on their way to the compute service, which works in
// 32-bit floats and forms squared distances as |l|^2 - 2 l.r + |r|^2. Points
// at UTM scale (5e6 m) would lose every metre of a 1 km separation in that
// expression, so both sides are first moved, in 64-bit floats, onto one
// common origin inside the data; only then are they narrowed.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/matrix_view.hpp"
#include "spatial/geostats/config.hpp"

namespace ostrel::spatial::geostats {

// Whether a step of `work` units runs on the compute service: the selected
// backend passes the compute service's workload gate (a product that
// overflowed counts as large).
bool takes_accelerated_path(const accelerator::BackendSelection& selection, std::size_t a, std::size_t b);

// The midpoint of the bounding box of both point sets (each half taken
// before adding, so no overflow).
Point common_origin(std::span<const Point> a, std::span<const Point> b);

// Left rows per call of the compute service, so that one block of the
// left x right matrix is held at a time (about 4M floats).
inline std::size_t service_block_rows(std::size_t right) {
  const std::size_t r = right == 0 ? 1 : right;
  const std::size_t rows = (std::size_t{1} << 22) / r;
  return rows == 0 ? 1 : rows;
}

// One row of two floats per point, relative to `origin`, as one n x 2 block.
std::vector<float> centred_rows(std::span<const Point> points, Point origin);

// A block of rows `width` floats wide as the compute service reads it.
inline common::MatrixView<const float> block_rows(const std::vector<float>& block, std::size_t width = 2) {
  return {block.data(), block.size() / width, width};
}

}  // namespace ostrel::spatial::geostats
