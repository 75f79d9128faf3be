// Array conversions the geostatistics class and functions share. Arrays are
// float64 NumPy arrays in C or Fortran order, copied out before the native
// work runs; every geostatistics error raises ValueError with its display text
// (the runtime's default mapping, "model is not fitted" included).
#pragma once

#include <string_view>
#include <vector>

#include "py/runtime/numpy_array.hpp"
#include "py/runtime/runtime.hpp"
#include "spatial/geostats/config.hpp"

namespace ostrel::py::geostats_bindings {

// An (n, 2) array as n points; ValueError "coords must be a two-column array
// with shape (n, 2)" for another column count (whichever argument it is).
PyResult<std::vector<spatial::geostats::Point>> points_from_array(const ArrayF64x2& array);

// A one-dimensional array's values in index order.
PyResult<std::vector<double>> values_from_array(std::string_view name, ArrayF64x1 array);

// Row i holds array[i, j] for every j; an array without columns gives that
// many empty rows, and the engine's checks decide.
PyResult<std::vector<std::vector<double>>> rows_from_array(const ArrayF64x2& array);

}  // namespace ostrel::py::geostats_bindings
