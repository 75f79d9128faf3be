// What the compute service offers, under the deep-model and graph names: the
// available backends, the dispatch self-check (the body of
// accelerator_dispatch_report_value) and the graph neural operator's
// synthetic benchmark.
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "graph_st/backend.hpp"
#include "neural/operator/graph_operator.hpp"
#include "py/bindings/compute/dispatch_report.hpp"
#include "py/bindings/neural/common.hpp"

namespace {

using namespace ostrel::py;
namespace neural = ostrel::neural;

// The part before "--" is the Python-visible call signature; the Signature constant also maps each
// parameter name to its argument position, as the indexing in the static_assert further down
// shows.
constexpr Signature kDeepBackends =
    "deep_available_backends_value()\n--\n\n"
    "The compute backends this build offers: \"cpu\", \"metal\", then \"webgpu\" when a WebGPU device\n"
    "can be initialised.";
// available_backends() is asked on each call, so whether "webgpu" appears depends on whether a
// WebGPU device can be initialised at that moment; to_py turns the returned names into a Python
// list.
PyResult<Ref> deep_available_backends_value() { return to_py(ostrel::accelerator::available_backends()); }

constexpr Signature kGraphBackends =
    "graph_st_available_backends_value()\n--\n\n"
    "The compute backends the graph forecasters can use (the same list as\n"
    "deep_available_backends_value).";
// The list comes from the graph layer's own query, not from the list above, although the docstring
// says both agree.
PyResult<Ref> graph_st_available_backends_value() { return to_py(ostrel::graph_st::available_graph_backends()); }

constexpr Signature kDispatch =
    "deep_backend_dispatch_report_value(backend=None, len=4096)\n--\n\n"
    "Runs the compute service's dispatch self-check (a vector addition of max(len, 1) elements) on\n"
    "the backend and returns its report as compact JSON, as accelerator_dispatch_report_value does.";
// dispatch_report_value reads its arguments by position, so this check stops the build if the
// docstring ever lists a parameter other than backend first and len second, instead of letting the
// body read the wrong arguments.
static_assert(kDispatch["backend"] == 0 && kDispatch["len"] == 1, "the shared body reads (backend, len)");
// A body of its own: each body has one argument description, made from its
// own docstring, so errors name this function.
PyResult<Ref> deep_backend_dispatch_report_value(Args& a) { return compute_bindings::dispatch_report_value(a); }

constexpr Signature kBenchmark =
    "deep_neural_operator_synthetic_benchmark_value()\n--\n\n"
    "Runs the graph neural operator's fixed synthetic benchmark and returns its report as compact JSON.";
PyResult<Ref> deep_neural_operator_synthetic_benchmark_value() {
  // The benchmark runs with the interpreter lock released so other Python threads keep running; if
  // it fails, OSTREL_TRY returns that failure before any conversion.
  OSTREL_TRY(auto text, release_gil([] { return neural::neural_operator_synthetic_benchmark(); }));
  // The report becomes a Python str only here, after release_gil has returned and the lock is held
  // again.
  return to_py(text);
}

}  // namespace

// function_noargs wraps the three bodies that take no arguments, and function wraps the one that
// reads Args; each is registered under its Python name with the docstring from its Signature.
OSTREL_PY_EXPORT_FUNCTION(deep_available_backends_value,
                          function_noargs<&deep_available_backends_value>("deep_available_backends_value",
                                                                          kDeepBackends.doc))
OSTREL_PY_EXPORT_FUNCTION(graph_st_available_backends_value,
                          function_noargs<&graph_st_available_backends_value>("graph_st_available_backends_value",
                                                                              kGraphBackends.doc))
OSTREL_PY_EXPORT_FUNCTION(deep_backend_dispatch_report_value,
                          function<&deep_backend_dispatch_report_value>("deep_backend_dispatch_report_value",
                                                                        kDispatch.doc))
OSTREL_PY_EXPORT_FUNCTION(deep_neural_operator_synthetic_benchmark_value,
                          function_noargs<&deep_neural_operator_synthetic_benchmark_value>(
                              "deep_neural_operator_synthetic_benchmark_value", kBenchmark.doc))
