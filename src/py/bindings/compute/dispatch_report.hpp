// The body of accelerator_dispatch_report_value, shared with the deep-model
// name of the same self-check (deep_backend_dispatch_report_value).
#pragma once

#include "py/runtime/runtime.hpp"

namespace ostrel::py::compute_bindings {

// Arguments matched against "(backend=None, len=4096)": runs the compute
// service's dispatch self-check and returns its compact JSON report; a
// refused backend raises ValueError "invalid argument: ...".
PyResult<Ref> dispatch_report_value(Args& a);

}  // namespace ostrel::py::compute_bindings
