// Shared pieces of the graph spatio-temporal bindings: the one converter of a
// GraphForecastError into its Python exception, and the frame class every
// graph forecaster borrows.
#pragma once

#include <utility>

#include "graph_st/error.hpp"
#include "graph_st/frame.hpp"
#include "py/runtime/runtime.hpp"

namespace ostrel::py::graph_st_bindings {

namespace gst = ::ostrel::graph_st;

// ValueError with the display text and nothing around it, file errors
// included; an interrupted native loop raises the pending KeyboardInterrupt.
// Needs the interpreter lock (the interrupt case reads the pending error).
PendingPyError graph_forecast_error_to_py(const gst::GraphForecastError& error);

// A graph result as a binding result, through the converter above (never the
// runtime's default mapping, which would raise OSError for file errors).
template <class T>
PyResult<T> graph_result(gst::GraphResult<T>&& r) {
  if (!r) return fail(graph_forecast_error_to_py(r.error()));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

struct GraphTemporalFrameClass : PyClass<GraphTemporalFrameClass, gst::GraphTemporalFrame> {
  static constexpr const char* name = "GraphTemporalFrame";
  // No constructor (from_numpy makes frames), so the runtime takes no class
  // docstring; from_numpy's states the sizes.
  static constexpr const char* doc = "";
  static std::span<const MemberDef> members();
};

}  // namespace ostrel::py::graph_st_bindings
