// The float-list conversion (FromPy<std::vector<double>>) with fast paths
// for the two common shapes: an exact list or tuple of exact floats, and a
// one-dimensional float64 NumPy array in native byte order. Both give the
// values, order and errors of the item-by-item rule; anything else takes it.
#pragma once

#include <Python.h>

#include <vector>

#include "py/runtime/error.hpp"

namespace ostrel::py {

PyResult<std::vector<double>> float_list_from_py(PyObject* object);

}  // namespace ostrel::py
