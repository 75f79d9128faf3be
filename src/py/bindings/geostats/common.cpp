/*
 * Copies float64 NumPy arrays into the plain vectors the geostatistics engine takes, reading each
 * through read_row_major_f64 so that C and Fortran order give the same row-major values.
 */
#include "py/bindings/geostats/common.hpp"

namespace ostrel::py::geostats_bindings {

// The column count is checked before any values are read, so a wrong shape fails without a copy;
// for a 3 x 2 array the flat values x0, y0, x1, y1, x2, y2 give point i = (v[2i], v[2i+1]).
PyResult<std::vector<spatial::geostats::Point>> points_from_array(const ArrayF64x2& array) {
  if (array.view.extent(1) != 2) return fail(value_error("coords must be a two-column array with shape (n, 2)"));
  OSTREL_TRY(auto values, read_row_major_f64(array.view));
  const auto v = values.values();
  std::vector<spatial::geostats::Point> points(array.view.extent(0));
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = {v[2 * i], v[2 * i + 1]};
  return points;
}

PyResult<std::vector<double>> values_from_array(std::string_view name, ArrayF64x1 array) {
  return array_to_vector_f64(name, std::move(array.view));
}

// Row i is the slice v[i*cols, (i+1)*cols); for 2 rows of 3 columns, out[1] takes v[3], v[4] and
// v[5].
PyResult<std::vector<std::vector<double>>> rows_from_array(const ArrayF64x2& array) {
  OSTREL_TRY(auto values, read_row_major_f64(array.view));
  const auto v = values.values();
  const std::size_t rows = array.view.extent(0), cols = array.view.extent(1);
  std::vector<std::vector<double>> out(rows);
  for (std::size_t i = 0; i < rows; ++i) out[i].assign(v.begin() + i * cols, v.begin() + (i + 1) * cols);
  return out;
}

}  // namespace ostrel::py::geostats_bindings
