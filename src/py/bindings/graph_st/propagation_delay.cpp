// PropagationDelayGraphForecaster: the delay-aware graph regression, whose
// forecasts the engine rounds to 12 decimals. Conversions, then the backend,
// then the engine's configuration checks.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graph_st/delay/delay.hpp"
#include "py/bindings/graph_st/forecaster.hpp"

namespace ostrel::py::graph_st_bindings {

namespace {

using Model = gst::DelayAwareGraphTransformer;

// The same binding pattern for a model whose fit, predict, score and JSON hooks forward one to one
// to engine functions. members hands this class to ForecasterOps, which supplies the shared method
// bodies.
struct PropagationDelayClass : PyClass<PropagationDelayClass, Model> {
  static constexpr const char* name = "PropagationDelayGraphForecaster";
  static constexpr bool subclassable = true;
  // kInit is built from this text, so construct's parameter names must match its signature line.
  static constexpr const char* doc =
      "PropagationDelayGraphForecaster(horizon=1, edge_delay_prior=None, ridge=0.000001, backend=None)\n--\n\n"
      "A graph regression on each node's own value and its neighbours' values delayed per edge.\n"
      "horizon and the delays are unsigned 64-bit (positive); edge_delay_prior gives one delay per\n"
      "CSR edge (None: 1 on every edge); ridge finite and non-negative. Forecasts are rounded to\n"
      "12 decimals. Raises ValueError \"invalid compute backend: ...\" or \"invalid graph temporal frame: ...\".";
  static PyResult<Model> construct(Args& a);
  static std::span<const MemberDef> members();
  static gst::GraphResult<void> fit_native(Model& m, const gst::GraphTemporalFrame& f) {
    return gst::fit_propagation_delay(m, f);
  }
  // The return types are whatever the engine functions return, deduced with auto.
  static auto predict_native(const Model& m, std::uint64_t h) { return gst::predict_propagation_delay(m, h); }
  static auto score_native(const Model& m, const std::vector<std::vector<double>>& actual) {
    return gst::score_propagation_delay(m, actual);
  }
  static auto to_json_native(const Model& m) { return gst::propagation_delay_to_json(m); }
  static auto from_json_native(std::string_view t) { return gst::propagation_delay_from_json(t); }
  // A stored model with a history must hold its three coefficients, or it
  // could never be forecast: refused when read rather than at predict.
  static gst::GraphResult<void> check_loaded(const Model& m) {
    if ((!m.history.empty() || !m.coefficients.empty()) && m.coefficients.size() != 3)
      return std::unexpected(gst::GraphForecastError::serialization(
          fmt::format("`coefficients` holds {} values, expected 3 for a fitted model", m.coefficients.size())));
    return {};
  }
};

constexpr Signature kInit = PropagationDelayClass::doc;
// The operations a backend must support to be selected for this model.
constexpr std::array kOperations{gst::AcceleratorOperation::CsrDiffusion, gst::AcceleratorOperation::Affine};
constexpr Signature kSensitivity =
    "edge_delay_sensitivity($self)\n--\n\n"
    "The graph-signal coefficient and the number of edges per delay, as compact JSON\n"
    "{\"graph_signal_coefficient\": ..., \"delay_counts\": [[delay, count], ...]}.";

PyResult<Ref> edge_delay_sensitivity(const Model& m) {
  // No graph_result: the sensitivity report and its JSON text cannot fail here.
  return to_py(gst::write_edge_delay_sensitivity(gst::propagation_delay_edge_sensitivity(m)));
}

}  // namespace

// Converts horizon, the optional prior, ridge and the backend name, in that order, then leaves the
// range checks to new_propagation_delay_forecaster.
PyResult<Model> PropagationDelayClass::construct(Args& a) {
  gst::DelayAwareGraphConfig c;
  OSTREL_TRY(c.horizon, a.get<std::uint64_t>(kInit["horizon"]));
  OSTREL_TRY(auto prior, a.get<std::optional<std::vector<std::uint64_t>>>(kInit["edge_delay_prior"]));
  // When the prior is None, c.edge_delay_prior keeps whatever the config's default is. Otherwise
  // the converted list is moved in.
  if (prior) c.edge_delay_prior = std::move(*prior);
  OSTREL_TRY(c.ridge, a.get<double>(kInit["ridge"]));
  OSTREL_TRY(auto name, a.get<std::optional<std::string>>(kInit["backend"]));
  // kOperations is the pair declared above, so a backend is refused here unless it supports both
  // CSR diffusion and affine operations.
  OSTREL_TRY(c.backend, select_backend(name, kOperations));
  return graph_result(gst::new_propagation_delay_forecaster(std::move(c)));
}

std::span<const MemberDef> PropagationDelayClass::members() {
  using C = PropagationDelayClass;
  using Ops = ForecasterOps<C>;
  // The same function-local static table as the transformer class. Beyond the shared ForecasterOps
  // methods, it adds only edge_delay_sensitivity.
  static const MemberDef m[] = {
      method<C, &Ops::fit>("fit", kFitSig.doc),
      method<C, &Ops::predict>("predict", kPredictSig.doc),
      method<C, &Ops::score>("score", kScoreSig.doc),
      noargs_method<C, &edge_delay_sensitivity>("edge_delay_sensitivity", kSensitivity.doc),
      method<C, &Ops::save>("save", kSaveSig.doc),
      classmethod<&Ops::load>("load", kLoadSig.doc),
      noargs_method<C, &Ops::to_json>("to_json", kToJsonSig.doc),
      classmethod<&Ops::from_json>("from_json", kFromJsonSig.doc),
      noargs_method<C, &Ops::backend>("backend", kBackendSig.doc),
  };
  return m;
}

}  // namespace ostrel::py::graph_st_bindings

OSTREL_PY_EXPORT_CLASS(PropagationDelayGraphForecaster, ::ostrel::py::graph_st_bindings::PropagationDelayClass)
