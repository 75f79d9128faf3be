// What the spatial regression classes share: the mapping of their error to
// Python exceptions, and the SpatialWeights class that the
// regressors take as an argument.
#pragma once

#include <string>

#include "py/runtime/path.hpp"
#include "py/runtime/runtime.hpp"
#include "spatial/regression/error.hpp"
#include "spatial/regression/weights.hpp"

namespace ostrel::spatial {

// Io raises OSError, a dense matrix this machine cannot hold MemoryError,
// everything else ValueError; each with the display text.
py::PendingPyError to_py_error(const SpatialError& e);

}  // namespace ostrel::spatial

namespace ostrel::py::spatial_bindings {

struct SpatialWeightsClass : PyClass<SpatialWeightsClass, spatial::SpatialWeights> {
  static constexpr const char* name = "SpatialWeights";
  static constexpr const char* doc = "SpatialWeights(n_rows, n_cols, rows, cols, values, row_standardize=True)\n--\n\n";
  static PyResult<spatial::SpatialWeights> construct(Args& a);
  static std::span<const MemberDef> members();
};

}  // namespace ostrel::py::spatial_bindings
