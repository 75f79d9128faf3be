// The converter of graph forecast errors into Python exceptions.
#include "py/bindings/graph_st/common.hpp"

namespace ostrel::py::graph_st_bindings {

PendingPyError graph_forecast_error_to_py(const gst::GraphForecastError& error) {
  if (error.kind == gst::GraphForecastError::Kind::Interrupted) return interrupted_error();
  return value_error(error.display());
}

}  // namespace ostrel::py::graph_st_bindings
