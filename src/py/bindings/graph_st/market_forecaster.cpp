// MarketStructureForecaster: the configuration (validated, backend resolved
// at construction), the fit on a MarketPanelFrame and the JSON outputs, with
// the lock released around the fit and the four computed outputs.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph_st/market/fit.hpp"
#include "graph_st/market/model_file.hpp"
#include "graph_st/market/predict.hpp"
#include "graph_st/market/views.hpp"
#include "py/bindings/graph_st/market.hpp"

namespace ostrel::py::graph_st_bindings {

namespace {

using Model = gst::MarketStructureForecaster;
using Calendar = std::optional<std::vector<std::vector<double>>>;

// Unlike the window forecasters, this class gets no ForecasterOps. Each Python method is a free
// function in this file, called on the model state that PyClass holds.
struct MarketForecasterClass : PyClass<MarketForecasterClass, Model> {
  static constexpr const char* name = "MarketStructureForecaster";
  static constexpr bool subclassable = true;
  static constexpr const char* doc =
      "MarketStructureForecaster(top_k=8, neural_hidden_dim=16, neural_epochs=20, head_epochs=80, "
      "head_learning_rate=0.02, huber_delta=1.0, quantile_levels=None, graph_strength=0.55, local_strength=0.35, "
      "correlation_floor=0.10, shift_zscore=2.0, calibrate_intervals=True, backend=\"cpu\")\n--\n\n"
      "A market structure forecaster of origin-destination lanes: pooled lane levels, learned lane\n"
      "relationships, joint heads for both targets and calibrated intervals, fitted on a\n"
      "MarketPanelFrame. Counts are unsigned 64-bit; top_k 1 to 8; quantile_levels None means\n"
      "[0.1, 0.5, 0.9]; backend \"auto\" is stored as the backend selected. A forecast holds at most\n"
      "10,000,000 rows (lanes x horizon). Raises ValueError \"invalid graph temporal frame: ...\".";
  static PyResult<Model> construct(Args& a);
  static std::span<const MemberDef> members();
};

// The class doc is the constructor signature, so the names indexed in construct must match its
// first line.
constexpr Signature kInit = MarketForecasterClass::doc;
constexpr Signature kFit =
    "fit($self, frame)\n--\n\n"
    "Fits the model on a MarketPanelFrame (the lock is released). Returns None; raises ValueError.\n"
    "A failed or interrupted fit leaves the model as it was.";
constexpr Signature kPredict =
    "predict_json($self, horizon, future_calendar)\n--\n\n"
    "Forecast rows of every lane for steps 1..horizon as a compact JSON array. future_calendar:\n"
    "None or one row of calendar features per step (required when calendar features were fitted).";
constexpr Signature kRollups =
    "weekly_rollups_json($self, horizon, future_calendar)\n--\n\n"
    "The forecast rows rolled up per lane and week (means of the primary values, sum of the\n"
    "secondary) as a compact JSON array.";
constexpr Signature kNowcast =
    "nowcast_json($self)\n--\n\nEach lane's latest level decomposed, with its shift label, as a compact JSON array.";
constexpr Signature kExplorer =
    "explorer_json($self, horizon)\n--\n\n"
    "One JSON document of lanes, forecasts (the last fitted calendar row repeated), explanations,\n"
    "kernels and target names.";
constexpr Signature kRelationships =
    "relationships_json($self)\n--\n\nEvery lane's learned relationships as one compact JSON array.";
constexpr Signature kToJson = "to_json($self)\n--\n\nThe model as compact JSON text.";
constexpr Signature kFromJson =
    "from_json($cls, value)\n--\n\nA new model from its JSON text. Raises ValueError \"serialization error: ...\".";
constexpr Signature kSave =
    "save($self, path)\n--\n\n"
    "Writes the to_json text to path (str or path-like) through a temporary file renamed over it,\n"
    "so a failed save leaves an existing file whole. Raises ValueError.";
constexpr Signature kLoad =
    "load($cls, path)\n--\n\nReads a model file (str or path-like). Raises ValueError.";
constexpr Signature kBackend = "backend($self)\n--\n\nThe name of the selected compute backend.";

// The frame is borrowed, not copied, and m is handed straight to the engine rather than through a
// copy as in ForecasterOps::fit. The model stays unchanged on failure only because
// fit_market_structure installs its state at the end. The engine result becomes a Python error
// only after the lock is taken back.
PyResult<Ref> fit(Model& m, Args& a) {
  OSTREL_TRY(auto frame, MarketPanelFrameClass::borrow_argument(a.raw(kFit["frame"]), "frame"));
  // The fit builds its state aside and installs it only on success.
  auto r = release_gil([&] { return gst::fit_market_structure(m, *frame); });
  OSTREL_TRY_VOID(graph_result(std::move(r)));
  return none();
}

// Both arguments are converted while the lock is held; a None future_calendar becomes an empty
// optional. Building the rows and writing their JSON share one lambda, so both run without the
// lock. The OSTREL_TRY inside the lambda returns an engine error as the lambda's GraphResult, and
// graph_result converts it after the lock returns.
PyResult<Ref> predict_json(const Model& m, Args& a) {
  OSTREL_TRY(auto horizon, a.get<std::uint64_t>(kPredict["horizon"]));
  OSTREL_TRY(auto calendar, a.get<Calendar>(kPredict["future_calendar"]));
  auto text = release_gil([&]() -> gst::GraphResult<std::string> {
    OSTREL_TRY(auto rows, gst::predict_market_rows(m, horizon, calendar));
    return gst::market_forecast_rows_json(rows);
  });
  OSTREL_TRY(auto out, graph_result(std::move(text)));
  return to_py(out);
}

// Same shape as predict_json. The rollup rows are computed and serialized without the lock, and
// any engine error is converted once the lock is back.
PyResult<Ref> weekly_rollups_json(const Model& m, Args& a) {
  OSTREL_TRY(auto horizon, a.get<std::uint64_t>(kRollups["horizon"]));
  OSTREL_TRY(auto calendar, a.get<Calendar>(kRollups["future_calendar"]));
  auto text = release_gil([&]() -> gst::GraphResult<std::string> {
    OSTREL_TRY(auto rows, gst::market_weekly_rollups(m, horizon, calendar));
    return gst::market_weekly_rollup_rows_json(rows);
  });
  OSTREL_TRY(auto out, graph_result(std::move(text)));
  return to_py(out);
}

// Takes no arguments; the decomposition and its JSON text are both produced with the lock
// released.
PyResult<Ref> nowcast_json(const Model& m) {
  auto text = release_gil([&]() -> gst::GraphResult<std::string> {
    OSTREL_TRY(auto rows, gst::market_nowcast(m));
    return gst::market_decomposition_rows_json(rows);
  });
  OSTREL_TRY(auto out, graph_result(std::move(text)));
  return to_py(out);
}

// The explorer document is built and flattened to compact text inside the lock-free lambda, so
// only a finished string crosses back.
PyResult<Ref> explorer_json(const Model& m, Args& a) {
  OSTREL_TRY(auto horizon, a.get<std::uint64_t>(kExplorer["horizon"]));
  auto text = release_gil([&]() -> gst::GraphResult<std::string> {
    OSTREL_TRY(auto doc, gst::market_explorer(m, horizon));
    return doc.to_compact();
  });
  OSTREL_TRY(auto out, graph_result(std::move(text)));
  return to_py(out);
}

// Runs with the lock held, unlike the four computed outputs. Only building the rows can fail;
// their JSON text is passed to to_py directly.
PyResult<Ref> relationships_json(const Model& m) {
  OSTREL_TRY(auto rows, graph_result(gst::market_relationship_rows(m)));
  return to_py(gst::market_relationships_json(rows));
}

// Serializes with the lock held and returns the text as a Python string.
PyResult<Ref> to_json(const Model& m) {
  OSTREL_TRY(auto text, graph_result(gst::market_structure_to_json(m)));
  return to_py(text);
}

// Parses with the lock held and wraps the model in a new instance of this class.
PyResult<Ref> from_json(Args& a) {
  OSTREL_TRY(auto text, a.get<std::string>(kFromJson["value"]));
  OSTREL_TRY(auto model, graph_result(gst::market_structure_from_json(text)));
  return MarketForecasterClass::create_instance(std::move(model));
}

// The path is converted from str or path-like. The write runs with the lock held, and its error is
// converted directly.
PyResult<Ref> save(const Model& m, Args& a) {
  OSTREL_TRY(auto path, a.get<FsPath>(kSave["path"]));
  OSTREL_TRY_VOID(graph_result(gst::save_market_structure(m, path.text)));
  return none();
}

PyResult<Ref> load(Args& a) {
  OSTREL_TRY(auto path, a.get<FsPath>(kLoad["path"]));
  // Without the lock, so a slow pipe stops on Ctrl-C.
  auto loaded = release_gil([&] { return gst::load_market_structure(path.text); });
  OSTREL_TRY(auto model, graph_result(std::move(loaded)));
  return MarketForecasterClass::create_instance(std::move(model));
}

// Returns the stored backend text. construct passes the backend string to the engine unresolved,
// so this reports whatever the engine keeps in config.backend.
PyResult<Ref> backend(const Model& m) { return to_py(m.config.backend); }

}  // namespace

// Conversions follow the signature order and stop at the first failure. The engine's
// new_market_structure_forecaster does all range checks.
PyResult<Model> MarketForecasterClass::construct(Args& a) {
  const auto& s = kInit;
  gst::MarketStructureConfig c;
  OSTREL_TRY(c.top_k, a.get<std::uint64_t>(s["top_k"]));
  OSTREL_TRY(c.neural_hidden_dim, a.get<std::uint64_t>(s["neural_hidden_dim"]));
  OSTREL_TRY(c.neural_epochs, a.get<std::uint64_t>(s["neural_epochs"]));
  OSTREL_TRY(c.head_epochs, a.get<std::uint64_t>(s["head_epochs"]));
  OSTREL_TRY(c.head_learning_rate, a.get<double>(s["head_learning_rate"]));
  OSTREL_TRY(c.huber_delta, a.get<double>(s["huber_delta"]));
  OSTREL_TRY(auto levels, a.get<std::optional<std::vector<double>>>(s["quantile_levels"]));
  OSTREL_TRY(c.graph_strength, a.get<double>(s["graph_strength"]));
  OSTREL_TRY(c.local_strength, a.get<double>(s["local_strength"]));
  OSTREL_TRY(c.correlation_floor, a.get<double>(s["correlation_floor"]));
  OSTREL_TRY(c.shift_zscore, a.get<double>(s["shift_zscore"]));
  OSTREL_TRY(c.calibrate_intervals, a.get<bool>(s["calibrate_intervals"]));
  OSTREL_TRY(c.backend, a.get<std::string>(s["backend"]));
  // quantile_levels is converted in signature order but applied only after every conversion
  // succeeds. None leaves the MarketStructureConfig default in place.
  if (levels) c.quantile_levels = std::move(*levels);
  return graph_result(gst::new_market_structure_forecaster(std::move(c)));
}

// A function-local static table, built once; the returned span refers to it for the life of the
// program.
std::span<const MemberDef> MarketForecasterClass::members() {
  using C = MarketForecasterClass;
  static const MemberDef m[] = {
      method<C, &fit>("fit", kFit.doc),
      method<C, &predict_json>("predict_json", kPredict.doc),
      method<C, &weekly_rollups_json>("weekly_rollups_json", kRollups.doc),
      noargs_method<C, &nowcast_json>("nowcast_json", kNowcast.doc),
      method<C, &explorer_json>("explorer_json", kExplorer.doc),
      noargs_method<C, &relationships_json>("relationships_json", kRelationships.doc),
      noargs_method<C, &to_json>("to_json", kToJson.doc),
      classmethod<&from_json>("from_json", kFromJson.doc),
      method<C, &save>("save", kSave.doc),
      classmethod<&load>("load", kLoad.doc),
      noargs_method<C, &backend>("backend", kBackend.doc),
  };
  return m;
}

}  // namespace ostrel::py::graph_st_bindings

// Registers the class with the module under the Python name MarketStructureForecaster.
OSTREL_PY_EXPORT_CLASS(MarketStructureForecaster, ::ostrel::py::graph_st_bindings::MarketForecasterClass)
