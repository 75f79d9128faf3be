// STAEformerForecaster: the spatio-temporal attention window forecaster.
// Conversions, then the backend, then the engine's configuration checks.
// Its model file and JSON text are the engine's STAEformer record, checked
// on reading (attention matrices, spatial weights, history) before a model
// is made.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "graph_st/window/staeformer.hpp"
#include "py/bindings/graph_st/forecaster.hpp"

namespace ostrel::py::graph_st_bindings {

namespace {

using Model = gst::STAEformerForecaster;

// The same hook pattern as PropagationDelayClass. It defines no check_loaded hook: the checks on
// reading a model are left to staeformer_from_json.
struct StaeformerClass : PyClass<StaeformerClass, Model> {
  static constexpr const char* name = "STAEformerForecaster";
  static constexpr bool subclassable = true;
  // construct looks up its argument positions by name from this text through kInit.
  static constexpr const char* doc =
      "STAEformerForecaster(lookback=8, attention_heads=4, hidden_size=8, epochs=120, learning_rate=0.02, "
      "ridge=0.0001, backend=None)\n--\n\n"
      "A spatio-temporal attention window forecaster of every node of a GraphTemporalFrame.\n"
      "The fit is closed-form (ridge readouts over fixed attention features): hidden_size, epochs and\n"
      "learning_rate are checked and stored but do not change the fit.\n"
      "Counts are unsigned 64-bit and must be positive; learning_rate finite and positive; ridge not NaN;\n"
      "backend None or \"cpu\" (any case) selects the CPU, \"auto\" falls back to it.\n"
      "Raises ValueError \"invalid compute backend: ...\" or \"invalid graph temporal frame: ...\".";
  static PyResult<Model> construct(Args& a);
  static std::span<const MemberDef> members();
  // fit_native and the other *_native functions forward one to one to the engine's STAEformer
  // functions.
  static gst::GraphResult<void> fit_native(Model& m, const gst::GraphTemporalFrame& f) {
    return gst::fit_staeformer(m, f);
  }
  static auto predict_native(const Model& m, std::uint64_t h) { return gst::predict_staeformer(m, h); }
  static auto score_native(const Model& m, const std::vector<std::vector<double>>& actual) {
    return gst::score_staeformer(m, actual);
  }
  static auto to_json_native(const Model& m) { return gst::staeformer_to_json(m); }
  static auto from_json_native(std::string_view t) { return gst::staeformer_from_json(t); }
};

constexpr Signature kInit = StaeformerClass::doc;
// The same two operations as the propagation delay model, listed in the opposite order.
constexpr std::array kOperations{gst::AcceleratorOperation::Affine, gst::AcceleratorOperation::CsrDiffusion};

}  // namespace

// Converts the six config values and the backend name, in the order of the signature line.
// hidden_size, epochs and learning_rate are converted and stored like the rest.
PyResult<Model> StaeformerClass::construct(Args& a) {
  gst::STAEformerConfig c;
  OSTREL_TRY(c.lookback, a.get<std::uint64_t>(kInit["lookback"]));
  OSTREL_TRY(c.attention_heads, a.get<std::uint64_t>(kInit["attention_heads"]));
  OSTREL_TRY(c.hidden_size, a.get<std::uint64_t>(kInit["hidden_size"]));
  OSTREL_TRY(c.epochs, a.get<std::uint64_t>(kInit["epochs"]));
  OSTREL_TRY(c.learning_rate, a.get<double>(kInit["learning_rate"]));
  OSTREL_TRY(c.ridge, a.get<double>(kInit["ridge"]));
  OSTREL_TRY(auto name, a.get<std::optional<std::string>>(kInit["backend"]));
  // The backend must support both Affine and CsrDiffusion, per kOperations.
  OSTREL_TRY(c.backend, select_backend(name, kOperations));
  // The engine checks the config here, for example counts that must be positive and ridge not NaN.
  return graph_result(gst::new_staeformer_forecaster(std::move(c)));
}

std::span<const MemberDef> StaeformerClass::members() {
  using C = StaeformerClass;
  using Ops = ForecasterOps<C>;
  // The same eight ForecasterOps methods as the propagation delay class, without
  // edge_delay_sensitivity.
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

OSTREL_PY_EXPORT_CLASS(STAEformerForecaster, ::ostrel::py::graph_st_bindings::StaeformerClass)
