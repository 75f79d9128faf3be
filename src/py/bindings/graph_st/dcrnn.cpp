// DCRNNForecaster: the diffusion convolutional recurrent forecaster. The
// constructor converts every argument, then resolves the backend, then has
// the engine check the configuration; fit, predict and backtest run without
// the interpreter lock and convert their errors once it is back.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "graph_st/backend.hpp"
#include "graph_st/backtest_report.hpp"
#include "graph_st/dcrnn/dcrnn.hpp"
#include "graph_st/io/model_files.hpp"
#include "py/bindings/graph_st/forecaster.hpp"

namespace ostrel::py::graph_st_bindings {

namespace {

using Model = gst::DcrnnForecaster;

// subclassable lets Python code derive from DCRNNForecaster. The four static *_native functions
// adapt the engine's free functions to fixed names on this class, which ForecasterOps<C> in
// members() is parameterised on.
struct DcrnnClass : PyClass<DcrnnClass, Model> {
  static constexpr const char* name = "DCRNNForecaster";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "DCRNNForecaster(diffusion_steps=2, hidden_size=8, epochs=160, learning_rate=0.03, "
      "teacher_forcing_start=1.0, teacher_forcing_end=0.2, ridge=0.0001, backend=None)\n--\n\n"
      "A diffusion convolutional recurrent forecaster of every node of a GraphTemporalFrame.\n"
      "The fit is closed-form (ridge readouts over a fixed random recurrent cell): learning_rate is\n"
      "checked and stored but does not change the fit; epochs only sets the length of the\n"
      "teacher-forcing schedule, whose mean ratio mixes observed and fed-back values.\n"
      "Counts are unsigned 64-bit and must be positive; learning_rate finite and positive;\n"
      "teacher_forcing_start and teacher_forcing_end finite; ridge not NaN;\n"
      "backend None or \"cpu\" (any case) selects the CPU, \"auto\" falls back to it.\n"
      "Raises ValueError \"invalid compute backend: ...\" or \"invalid graph temporal frame: ...\".";
  static PyResult<Model> construct(Args& a);
  static std::span<const MemberDef> members();
  static gst::GraphResult<void> fit_native(Model& m, const gst::GraphTemporalFrame& f) { return gst::fit_dcrnn(m, f); }
  static auto predict_native(const Model& m, std::uint64_t h) { return gst::predict_dcrnn(m, h); }
  static auto to_json_native(const Model& m) { return gst::dcrnn_to_json(m); }
  static auto from_json_native(std::string_view t) { return gst::dcrnn_from_json(t); }
};

// The constructor's keys are looked up in the class docstring itself, so each name read in
// construct has to match that first line.
constexpr Signature kInit = DcrnnClass::doc;
// These three operations are what select_backend receives alongside the requested name when
// resolving the backend.
constexpr std::array kOperations{gst::AcceleratorOperation::Affine, gst::AcceleratorOperation::CsrDiffusion,
                                 gst::AcceleratorOperation::Dense};

constexpr Signature kBacktest =
    "backtest($self, frame, train_size)\n--\n\n"
    "Fits fresh models with this configuration on the frame from train_size on and returns the\n"
    "compact JSON report (by_horizon, by_node, graph_distance_residuals). The model is unchanged.";

// Runs backtest_dcrnn on the const model without the lock. Its error is converted only after
// release_gil returns, since graph_forecast_error_to_py needs the lock.
PyResult<Ref> backtest(const Model& m, Args& a) {
  // The frame must be a bound GraphTemporalFrame; "frame" is the name shown in its conversion
  // error.
  OSTREL_TRY(auto frame, GraphTemporalFrameClass::borrow_argument(a.raw(kBacktest["frame"]), "frame"));
  OSTREL_TRY(auto train_size, a.get<std::uint64_t>(kBacktest["train_size"]));
  auto report = release_gil([&] { return gst::backtest_dcrnn(m, *frame, train_size); });
  OSTREL_TRY(auto r, graph_result(std::move(report)));
  // The report is written as compact JSON text and returned as a Python string.
  return to_py(gst::write_graph_backtest_report(r));
}

}  // namespace

// Converts all seven numeric fields in docstring order, resolves the backend, then lets
// new_dcrnn_forecaster check the whole configuration. Its errors pass through graph_result, so
// they raise ValueError rather than the runtime default.
PyResult<Model> DcrnnClass::construct(Args& a) {
  gst::DcrnnConfig c;
  OSTREL_TRY(c.diffusion_steps, a.get<std::uint64_t>(kInit["diffusion_steps"]));
  OSTREL_TRY(c.hidden_size, a.get<std::uint64_t>(kInit["hidden_size"]));
  OSTREL_TRY(c.epochs, a.get<std::uint64_t>(kInit["epochs"]));
  OSTREL_TRY(c.learning_rate, a.get<double>(kInit["learning_rate"]));
  OSTREL_TRY(c.teacher_forcing_start, a.get<double>(kInit["teacher_forcing_start"]));
  OSTREL_TRY(c.teacher_forcing_end, a.get<double>(kInit["teacher_forcing_end"]));
  OSTREL_TRY(c.ridge, a.get<double>(kInit["ridge"]));
  OSTREL_TRY(auto name, a.get<std::optional<std::string>>(kInit["backend"]));
  // Resolved before the configuration check, so an invalid backend name is reported ahead of any
  // bad count or rate.
  OSTREL_TRY(c.backend, select_backend(name, kOperations));
  return graph_result(gst::new_dcrnn_forecaster(std::move(c)));
}

std::span<const MemberDef> DcrnnClass::members() {
  using C = DcrnnClass;
  using Ops = ForecasterOps<C>;
  // Built once as a static array. load and from_json are class methods that produce new instances,
  // while the rest act on an existing model.
  static const MemberDef m[] = {
      method<C, &Ops::fit>("fit", kFitSig.doc),
      method<C, &Ops::predict>("predict", kPredictSig.doc),
      method<C, &backtest>("backtest", kBacktest.doc),
      method<C, &Ops::save>("save", kSaveSig.doc),
      classmethod<&Ops::load>("load", kLoadSig.doc),
      noargs_method<C, &Ops::to_json>("to_json", kToJsonSig.doc),
      noargs_method<C, &Ops::backend>("backend", kBackendSig.doc),
      classmethod<&Ops::from_json>("from_json", kFromJsonSig.doc),
  };
  return m;
}

}  // namespace ostrel::py::graph_st_bindings

// Registers DcrnnClass under the Python name DCRNNForecaster.
OSTREL_PY_EXPORT_CLASS(DCRNNForecaster, ::ostrel::py::graph_st_bindings::DcrnnClass)
