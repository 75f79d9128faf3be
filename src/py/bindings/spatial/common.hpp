// What the spatial regression classes share: the mapping of their error to
// Python exceptions, the path argument, and the SpatialWeights class that the
// regressors take as an argument.
#pragma once

#include <string>

#include "py/runtime/runtime.hpp"
#include "spatial/regression/error.hpp"
#include "spatial/regression/weights.hpp"

namespace ostrel::spatial {

// Io raises OSError, a dense matrix this machine cannot hold MemoryError,
// everything else ValueError; each with the display text.
py::PendingPyError to_py_error(const SpatialEconError& e);

}  // namespace ostrel::spatial

namespace ostrel::py::spatial_bindings {

// A model file path: a str, or an object whose __fspath__ gives a str.
struct ModelPath {
  std::string text;
};

struct SpatialWeightsClass : PyClass<SpatialWeightsClass, spatial::SpatialWeights> {
  static constexpr const char* name = "SpatialWeights";
  static constexpr const char* doc = "SpatialWeights(n_rows, n_cols, rows, cols, values, row_standardize=True)\n--\n\n";
  static PyResult<spatial::SpatialWeights> construct(Args& a);
  static std::span<const MemberDef> members();
};

}  // namespace ostrel::py::spatial_bindings

namespace ostrel::py {

template <>
struct FromPy<spatial_bindings::ModelPath> {
  static PyResult<spatial_bindings::ModelPath> convert(PyObject* object);
  static PyResult<spatial_bindings::ModelPath> from_default(const DefaultValue&);
};

}  // namespace ostrel::py
