// GraphWaveNetForecaster: the dilated window forecaster over the frame graph.
// Conversions, then the backend, then the engine's configuration checks.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "graph_st/window/graph_wavenet.hpp"
#include "py/bindings/graph_st/forecaster.hpp"

namespace ostrel::py::graph_st_bindings {

namespace {

using Model = gst::GraphWaveNetForecaster;

// The Python class over the engine's GraphWaveNet model. ForecasterOps<GraphWaveNetClass> supplies
// the shared method bodies, and those reach the engine only through the static *_native members
// below, each of which forwards to the matching graph_wavenet function. A new forecaster class
// needs the same member names for ForecasterOps to compile against it.
struct GraphWaveNetClass : PyClass<GraphWaveNetClass, Model> {
  static constexpr const char* name = "GraphWaveNetForecaster";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "GraphWaveNetForecaster(lookback=8, dilation_depth=3, hidden_size=8, epochs=120, learning_rate=0.02, "
      "ridge=0.0001, backend=None)\n--\n\n"
      "A GraphWaveNet-style window forecaster of every node of a GraphTemporalFrame.\n"
      "The fit is closed-form (ridge readouts over fixed dilated features): hidden_size, epochs and\n"
      "learning_rate are checked and stored but do not change the fit.\n"
      "Counts are unsigned 64-bit and must be positive; learning_rate finite and positive; ridge not NaN;\n"
      "backend None or \"cpu\" (any case) selects the CPU, \"auto\" falls back to it.\n"
      "Raises ValueError \"invalid compute backend: ...\" or \"invalid graph temporal frame: ...\".";
  // Builds the engine model from the constructor arguments, or returns the first conversion or
  // validation failure as a pending Python error.
  static PyResult<Model> construct(Args& a);
  static std::span<const MemberDef> members();
  static gst::GraphResult<void> fit_native(Model& m, const gst::GraphTemporalFrame& f) {
    return gst::fit_graph_wavenet(m, f);
  }
  static auto predict_native(const Model& m, std::uint64_t h) { return gst::predict_graph_wavenet(m, h); }
  static auto score_native(const Model& m, const std::vector<std::vector<double>>& actual) {
    return gst::score_graph_wavenet(m, actual);
  }
  static auto to_json_native(const Model& m) { return gst::graph_wavenet_to_json(m); }
  static auto from_json_native(std::string_view t) { return gst::graph_wavenet_from_json(t); }
};

// The class doc doubles as the constructor signature, so every name looked up through kInit in
// construct must appear in the doc's first line, and that line sets the Python keywords and
// defaults.
constexpr Signature kInit = GraphWaveNetClass::doc;
// The accelerator operations this model uses; select_backend hands both to the engine's backend
// selection, so the backend is chosen for these operations.
constexpr std::array kOperations{gst::AcceleratorOperation::Affine, gst::AcceleratorOperation::CsrDiffusion};

}  // namespace

// Arguments are converted in signature order and the first failure returns at once. The backend is
// resolved before new_graph_wavenet_forecaster runs its configuration checks, so a bad backend
// name is reported even when a count or rate is also invalid.
PyResult<Model> GraphWaveNetClass::construct(Args& a) {
  gst::GraphWaveNetConfig c;
  OSTREL_TRY(c.lookback, a.get<std::uint64_t>(kInit["lookback"]));
  OSTREL_TRY(c.dilation_depth, a.get<std::uint64_t>(kInit["dilation_depth"]));
  OSTREL_TRY(c.hidden_size, a.get<std::uint64_t>(kInit["hidden_size"]));
  OSTREL_TRY(c.epochs, a.get<std::uint64_t>(kInit["epochs"]));
  OSTREL_TRY(c.learning_rate, a.get<double>(kInit["learning_rate"]));
  OSTREL_TRY(c.ridge, a.get<double>(kInit["ridge"]));
  OSTREL_TRY(auto name, a.get<std::optional<std::string>>(kInit["backend"]));
  OSTREL_TRY(c.backend, select_backend(name, kOperations));
  return graph_result(gst::new_graph_wavenet_forecaster(std::move(c)));
}

// The table is a function-local static built on the first call, and the returned span points into
// it. load and from_json are registered as class methods because they create a new instance rather
// than change one.
std::span<const MemberDef> GraphWaveNetClass::members() {
  using C = GraphWaveNetClass;
  using Ops = ForecasterOps<C>;
  static const MemberDef m[] = {
      method<C, &Ops::fit>("fit", kFitSig.doc),
      method<C, &Ops::predict>("predict", kPredictSig.doc),
      method<C, &Ops::score>("score", kScoreSig.doc),
      method<C, &Ops::save>("save", kSaveSig.doc),
      classmethod<&Ops::load>("load", kLoadSig.doc),
      noargs_method<C, &Ops::to_json>("to_json", kToJsonSig.doc),
      classmethod<&Ops::from_json>("from_json", kFromJsonSig.doc),
      noargs_method<C, &Ops::backend>("backend", kBackendSig.doc),
  };
  return m;
}

}  // namespace ostrel::py::graph_st_bindings

OSTREL_PY_EXPORT_CLASS(GraphWaveNetForecaster, ::ostrel::py::graph_st_bindings::GraphWaveNetClass)
