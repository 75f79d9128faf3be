// PaperGraphTransformerForecaster: the graph transformer with its five
// architecture profiles, checkpointed and sharded training. The constructor
// converts every argument, matches the profile word, resolves the backend and
// has the engine check the configuration, in that order; training,
// forecasts, the conformal computation and the shard reduction run without
// the interpreter lock. The engine installs a fit only once it succeeded, so
// a failed or interrupted call leaves the object as it was.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/number_format.hpp"
#include "graph_st/backend.hpp"
#include "graph_st/io/transformer_records.hpp"
#include "graph_st/transformer/artifact.hpp"
#include "graph_st/transformer/config.hpp"
#include "graph_st/transformer/files.hpp"
#include "graph_st/transformer/fit.hpp"
#include "graph_st/transformer/predict.hpp"
#include "graph_st/transformer/reports.hpp"
#include "graph_st/transformer/shard_rounds.hpp"
#include "py/bindings/graph_st/forecaster.hpp"

namespace ostrel::py::graph_st_bindings {

namespace {

using Model = gst::PaperGraphTransformerForecaster;
using Profile = gst::GraphTransformerProfile;
using Rows = std::vector<std::vector<double>>;

// Binds the engine model type to Python through PyClass, parameterised on this class and the
// model. name, subclassable and doc are compile-time settings; construct and members are the two
// hooks defined at the end of this file.
struct PaperTransformerClass : PyClass<PaperTransformerClass, Model> {
  static constexpr const char* name = "PaperGraphTransformerForecaster";
  static constexpr bool subclassable = true;
  // kInit is built from this text, and construct finds each argument's position by asking kInit
  // for the parameter's name. The signature line before "\n--\n\n" therefore fixes the parameter
  // order, and every name construct asks for must appear in it exactly.
  static constexpr const char* doc =
      "PaperGraphTransformerForecaster(profile, lookback=12, hidden_size=16, attention_heads=4, graph_order=2, "
      "experts=4, periodicity=24, recent_window=12, epochs=80, learning_rate=0.01, weight_decay=0.00001, "
      "batch_size=32, backend=None)\n--\n\n"
      "A graph transformer forecaster of every node of a GraphTemporalFrame. profile is one of\n"
      "\"heterogeneous_moe\", \"efficient_high_order\", \"long_short_fusion\", \"gated_graph_temporal\",\n"
      "\"spatial_shift_graphon_moe\" (exactly). Rules: lookback >= 2; attention_heads divides\n"
      "hidden_size; the other counts positive; recent_window <= lookback for long_short_fusion;\n"
      "learning_rate finite and positive; weight_decay finite and >= 0; batch_size 1 to 32.\n"
      "backend None or \"cpu\" (any case) selects the CPU, \"auto\" falls back to it.\n"
      "Sizes: a training window records a tape of O(N^2 H^2) nodes for N nodes and H = lookback\n"
      "(40 bytes each, times the windows of one batch for long_short_fusion), and some profiles\n"
      "keep an N x N hop table; a fit whose tape or table exceeds this machine's memory, or a\n"
      "forecast whose rows do, is refused with ValueError naming the size before allocating.";
  // Converts every argument before it matches the profile word, so a bad value in any argument is
  // reported even when the profile word is also wrong.
  static PyResult<Model> construct(Args& a);
  static std::span<const MemberDef> members();
};

// Shares its text with the class doc, so the constructor's argument positions and its docstring
// cannot drift apart.
constexpr Signature kInit = PaperTransformerClass::doc;

// train reads the frame and checkpoint positions from this signature for both fit and
// fit_checkpointed; the static_assert below holds the two signatures in step.
constexpr Signature kFit =
    "fit($self, frame, checkpoint_path=None)\n--\n\n"
    "Fits the model on the frame. With checkpoint_path (str or path-like) a checkpoint is kept\n"
    "there and a matching one resumed from. Returns None; raises ValueError with the engine's text.";
constexpr Signature kFitCheckpointed =
    "fit_checkpointed($self, frame, checkpoint_path)\n--\n\n"
    "fit with a required checkpoint path: resumes from a matching checkpoint, keeps it current.";
// fit_shard_round looks up all eight of its parameters by name here. phase and both normalisation
// values have defaults in this text.
constexpr Signature kFitShardRound =
    "fit_shard_round($self, frame, shared_state_path, checkpoint_path, identity_json, objective_weight, "
    "phase=\"supervised\", normalization_mean=None, normalization_scale=None)\n--\n\n"
    "Trains one shard's round from the shared-state file (when it exists) and returns the round's\n"
    "compact JSON text. phase is \"both\", \"pretrain\", \"supervised\" or \"local_adaptation\";\n"
    "the normalisation pair is given together or not at all.";
constexpr Signature kPrepareWarmStart =
    "prepare_shard_warm_start($self, identity_json)\n--\n\n"
    "Readies a fitted model for a new training episode of the same warm-start policy: fresh\n"
    "optimiser moments and step counters, parameters kept. Returns None.";
// The parameters start at rounds with no $self or $cls, matching its registration as a
// staticmethod in members.
constexpr Signature kReduceRounds =
    "reduce_shard_rounds(rounds, expected_base_hash)\n--\n\n"
    "Merges the round texts of one shard round, all started from the shared state whose content\n"
    "hash is expected_base_hash (0 without one), into the next shared-state JSON text.";
// forecast reads the horizon from argument position 0 rather than by name, so horizon must stay
// the first parameter after $self here and in kPredictOwned and kPredictMedian.
constexpr Signature kPredict =
    "predict($self, horizon)\n--\n\n"
    "Returns horizon lists of one float per node (list k is step k + 1).";
constexpr Signature kPredictOwned =
    "predict_owned($self, horizon)\n--\n\n"
    "As predict, keeping only the nodes the owner mask of the fitted frame selects.";
constexpr Signature kPredictMedian =
    "predict_median($self, horizon)\n--\n\nThe median forecast: the same rows as predict.";
// Only horizon goes through check_forecast_size; the calibration arrays are converted to nested
// vectors whatever their size.
constexpr Signature kConformal =
    "predict_conformal_json($self, horizon, calibration_actual, calibration_median, alpha=0.1)\n--\n\n"
    "Split-conformal intervals around the median forecast; calibration arrays are\n"
    "[origin][step][node]. Returns compact JSON (lower, median, upper, radius_by_horizon,\n"
    "calibration_coverage_by_horizon, calibration_count_by_horizon).";
constexpr Signature kHistoricalFits =
    "historical_fits($self)\n--\n\n"
    "Returns (lookback, rows): the one-step fit of every history step from lookback on.";
constexpr Signature kScore =
    "score($self, actual)\n--\n\n"
    "Root mean squared error of a forecast of len(actual) steps against actual, rows [step][node].";
constexpr Signature kSave =
    "save($self, path)\n--\n\nWrites the model file (str or path-like), replacing any old one whole.";
constexpr Signature kSaveLocal =
    "save_local($self, path)\n--\n\nWrites the model with only its shard-local parameters.";
constexpr Signature kSaveShardPair =
    "save_shard_pair($self, local_path, shared_path, manifest_path)\n--\n\n"
    "Writes the local file, the shared file and, last, the manifest that commits both.";
constexpr Signature kLoad =
    "load($cls, path)\n--\n\nA new PaperGraphTransformerForecaster from a model file.";
constexpr Signature kLoadShard =
    "load_shard($cls, local_path, shared_state_path)\n--\n\n"
    "A new PaperGraphTransformerForecaster from a local file merged with a shared-state file.";
constexpr Signature kLoadShardPair =
    "load_shard_pair($cls, local_path, shared_path, manifest_path)\n--\n\n"
    "A new PaperGraphTransformerForecaster from a shard pair that matches its manifest.";
constexpr Signature kToJson = "to_json($self)\n--\n\nThe model as compact JSON text.";
constexpr Signature kFromJson =
    "from_json($cls, value)\n--\n\nA new PaperGraphTransformerForecaster from a JSON text.";
constexpr Signature kBackend = "backend($self)\n--\n\nThe name of the selected compute backend.";
constexpr Signature kArchitecture =
    "architecture_json($self)\n--\n\nThe profile's components as compact JSON; works before fit.";
constexpr Signature kInventory =
    "parameter_inventory_json($self)\n--\n\nOne compact JSON row per parameter tensor.";
constexpr Signature kMemory =
    "memory_telemetry_json($self)\n--\n\nThe bytes the model's data, state and buffers take, as compact JSON.";
constexpr Signature kEdges =
    "edge_diagnostics_json($self)\n--\n\nOne compact JSON row per adjacency edge.";

// The constructor's words; the stored forms ("..._mo_e") are for model files only.
std::optional<Profile> profile_from_word(std::string_view word) {
  // The comparisons are exact and case-sensitive with no trimming, so "Heterogeneous_MoE" or a
  // stored form such as "heterogeneous_mo_e" falls through to nullopt. construct turns that
  // nullopt into a ValueError.
  if (word == "heterogeneous_moe") return Profile::heterogeneous_mo_e;
  if (word == "efficient_high_order") return Profile::efficient_high_order;
  if (word == "long_short_fusion") return Profile::long_short_fusion;
  if (word == "gated_graph_temporal") return Profile::gated_graph_temporal;
  if (word == "spatial_shift_graphon_moe") return Profile::spatial_shift_graphon_mo_e;
  return std::nullopt;
}

// fit and fit_checkpointed share their parameter positions.
constexpr std::size_t kFrameArg = kFit["frame"], kCheckpointArg = kFit["checkpoint_path"];
// A compile-time guard: if fit_checkpointed's signature ever moved frame or checkpoint_path to
// another position, train would read the wrong argument for it, so the build fails instead.
static_assert(kFitCheckpointed["frame"] == kFrameArg && kFitCheckpointed["checkpoint_path"] == kCheckpointArg);

// Shared body of fit and fit_checkpointed. It converts the frame and the optional path while
// holding the lock, runs the fit with the lock released, and maps an engine error to a Python
// exception through graph_result.
PyResult<Ref> train(Model& m, Args& a, bool path_required) {
  // A non-frame argument fails here, before any options are built or any training starts.
  OSTREL_TRY(auto frame, GraphTemporalFrameClass::borrow_argument(a.raw(kFrameArg), "frame"));
  gst::PaperTransformerFitOptions options;
  // With path_required false and no checkpoint_path given, options keeps its default
  // checkpoint_path and the fit runs without a checkpoint. For fit_checkpointed the get runs even
  // if the argument is absent, so the argument conversion reports a missing path.
  if (path_required || a.present(kCheckpointArg)) {
    OSTREL_TRY(auto path, a.get<FsPath>(kCheckpointArg));
    options.checkpoint_path = std::move(path.text);
  }
  // The lambda captures m, frame and options by reference. These live on this call's stack until
  // release_gil returns, so nothing here may touch Python objects.
  auto fitted = release_gil([&] { return gst::fit_paper_graph_transformer_with_options(m, *frame, options); });
  // Only the error side is used; a successful fit returns None to Python.
  OSTREL_TRY_VOID(graph_result(std::move(fitted)));
  return none();
}

PyResult<Ref> fit(Model& m, Args& a) { return train(m, a, false); }
PyResult<Ref> fit_checkpointed(Model& m, Args& a) { return train(m, a, true); }

// Converts all eight arguments while holding the lock, so a conversion error is raised before any
// file is read or any training starts.
PyResult<Ref> fit_shard_round(Model& m, Args& a) {
  OSTREL_TRY(auto frame, GraphTemporalFrameClass::borrow_argument(a.raw(kFitShardRound["frame"]), "frame"));
  OSTREL_TRY(auto shared, a.get<FsPath>(kFitShardRound["shared_state_path"]));
  OSTREL_TRY(auto checkpoint, a.get<FsPath>(kFitShardRound["checkpoint_path"]));
  OSTREL_TRY(auto identity, a.get<std::string>(kFitShardRound["identity_json"]));
  OSTREL_TRY(auto weight, a.get<double>(kFitShardRound["objective_weight"]));
  OSTREL_TRY(auto phase, a.get<std::string>(kFitShardRound["phase"]));
  OSTREL_TRY(auto mean, a.get<std::optional<double>>(kFitShardRound["normalization_mean"]));
  OSTREL_TRY(auto scale, a.get<std::optional<double>>(kFitShardRound["normalization_scale"]));
  // Checked here rather than in the engine. For example, mean=0.5 with scale=None is refused with
  // this ValueError before the lock is released.
  if (mean.has_value() != scale.has_value())
    return fail(value_error("normalization_mean and normalization_scale must be supplied together"));
  std::optional<std::pair<double, double>> normalization;
  // Stays nullopt when neither value was given. When both are given, the pair is (mean, scale) in
  // that order.
  if (mean) normalization.emplace(*mean, *scale);
  auto round = release_gil([&] {
    // phase, identity and the weight go to the engine as converted; this binding does not compare
    // phase with the four words listed in the docstring.
    return gst::fit_shard_round(m, *frame, shared.text, checkpoint.text, identity, weight, phase, normalization);
  });
  OSTREL_TRY(auto text, graph_result(std::move(round)));
  // The engine's round JSON text becomes a Python str unchanged.
  return to_py(text);
}

PyResult<Ref> prepare_shard_warm_start(Model& m, Args& a) {
  OSTREL_TRY(auto identity, a.get<std::string>(kPrepareWarmStart["identity_json"]));
  // Takes only the identity text; the model's parameters are left to the engine call, which runs
  // without the lock.
  auto done = release_gil([&] { return gst::prepare_shard_warm_start(m, identity); });
  OSTREL_TRY_VOID(graph_result(std::move(done)));
  return none();
}

// Needs no model instance. The round texts are copied into owned std::string values while the lock
// is held, because the Python objects cannot be read once it is released.
PyResult<Ref> reduce_shard_rounds(Args& a) {
  OSTREL_TRY(auto rounds, a.get<std::vector<std::string>>(kReduceRounds["rounds"]));
  OSTREL_TRY(auto base, a.get<std::uint64_t>(kReduceRounds["expected_base_hash"]));
  // Whole parameter vectors are parsed and averaged: no reason to hold the lock.
  auto merged = release_gil([&] {
    // The views point into the strings held by rounds, which outlives the lambda, so no round text
    // is copied a second time.
    std::vector<std::string_view> views(rounds.begin(), rounds.end());
    return gst::reduce_shard_rounds(views, base);
  });
  OSTREL_TRY(auto text, graph_result(std::move(merged)));
  return to_py(text);
}

// One body serves predict, predict_owned and predict_median. Forecast is the engine function
// chosen as a template argument in members, so each method is a distinct instantiation.
template <auto Forecast>
PyResult<Ref> forecast(const Model& m, Args& a) {
  OSTREL_TRY(auto horizon, a.get<std::uint64_t>(0));
  // Passes the horizon and the model's node count to check_forecast_size before any row is
  // produced, so an oversized request is refused while the lock is still held.
  OSTREL_TRY_VOID(check_forecast_size(horizon, m.node_ids.size()));
  auto rows = release_gil([&] { return Forecast(m, horizon); });
  OSTREL_TRY(auto out, graph_result(std::move(rows)));
  // rows is [step][node]: horizon lists of one float per node.
  return to_py(out);
}

// The two calibration arrays are converted in full while the lock is held, then both are passed by
// reference into the lock-free engine call.
PyResult<Ref> predict_conformal_json(const Model& m, Args& a) {
  OSTREL_TRY(auto horizon, a.get<std::uint64_t>(kConformal["horizon"]));
  OSTREL_TRY(auto actual, a.get<std::vector<Rows>>(kConformal["calibration_actual"]));
  OSTREL_TRY(auto median, a.get<std::vector<Rows>>(kConformal["calibration_median"]));
  OSTREL_TRY(auto alpha, a.get<double>(kConformal["alpha"]));
  OSTREL_TRY_VOID(check_forecast_size(horizon, m.node_ids.size()));
  auto report = release_gil([&] { return gst::predict_conformal_intervals(m, horizon, actual, median, alpha); });
  OSTREL_TRY(auto r, graph_result(std::move(report)));
  // The report is serialised to JSON after the lock is taken back, so the JSON writing runs with
  // the lock held.
  return to_py(gst::conformal_report_to_json(r));
}

PyResult<Ref> historical_fits(const Model& m) {
  auto fits = release_gil([&] { return gst::paper_transformer_historical_fits(m); });
  OSTREL_TRY(auto out, graph_result(std::move(fits)));
  // out.first is the lookback and out.second the rows. A 2-tuple is built from both, in that
  // order.
  return tuple_of(to_py(out.first), to_py(out.second));
}

// The horizon comes from the length of actual inside the engine. This method makes no
// check_forecast_size call.
PyResult<Ref> score(const Model& m, Args& a) {
  OSTREL_TRY(auto actual, a.get<Rows>(kScore["actual"]));
  auto value = release_gil([&] { return gst::score_paper_transformer(m, actual); });
  OSTREL_TRY(double rmse, graph_result(std::move(value)));
  return to_py(rmse);
}

PyResult<Ref> save(const Model& m, Args& a) {
  OSTREL_TRY(auto path, a.get<FsPath>(kSave["path"]));
  // Unlike save_local and save_shard_pair, this write runs with the lock held.
  OSTREL_TRY_VOID(graph_result(gst::paper_transformer_save(m, path.text)));
  return none();
}

// The shard files carry whole parameter vectors: written and read without the lock.
PyResult<Ref> save_local(const Model& m, Args& a) {
  OSTREL_TRY(auto path, a.get<FsPath>(kSaveLocal["path"]));
  auto saved = release_gil([&] { return gst::save_local(m, path.text); });
  OSTREL_TRY_VOID(graph_result(std::move(saved)));
  return none();
}

PyResult<Ref> save_shard_pair(const Model& m, Args& a) {
  OSTREL_TRY(auto local, a.get<FsPath>(kSaveShardPair["local_path"]));
  OSTREL_TRY(auto shared, a.get<FsPath>(kSaveShardPair["shared_path"]));
  OSTREL_TRY(auto manifest, a.get<FsPath>(kSaveShardPair["manifest_path"]));
  // The three paths are converted before the lock is released; the order of the writes is the
  // engine's.
  auto saved = release_gil([&] { return gst::save_shard_pair(m, local.text, shared.text, manifest.text); });
  OSTREL_TRY_VOID(graph_result(std::move(saved)));
  return none();
}

PyResult<Ref> load(Args& a) {
  OSTREL_TRY(auto path, a.get<FsPath>(kLoad["path"]));
  // Without the lock, so a slow pipe stops on Ctrl-C.
  auto loaded = release_gil([&] { return gst::paper_transformer_load(path.text); });
  OSTREL_TRY(auto model, graph_result(std::move(loaded)));
  // A load that fails returns through graph_result before create_instance, so no half-made Python
  // object is created.
  return PaperTransformerClass::create_instance(std::move(model));
}

PyResult<Ref> load_shard(Args& a) {
  OSTREL_TRY(auto local, a.get<FsPath>(kLoadShard["local_path"]));
  OSTREL_TRY(auto shared, a.get<FsPath>(kLoadShard["shared_state_path"]));
  // Reads both files without the lock; the merge of local and shared state is done by the engine
  // call.
  auto loaded = release_gil([&] { return gst::load_shard(local.text, shared.text); });
  OSTREL_TRY(auto model, graph_result(std::move(loaded)));
  return PaperTransformerClass::create_instance(std::move(model));
}

PyResult<Ref> load_shard_pair(Args& a) {
  OSTREL_TRY(auto local, a.get<FsPath>(kLoadShardPair["local_path"]));
  OSTREL_TRY(auto shared, a.get<FsPath>(kLoadShardPair["shared_path"]));
  OSTREL_TRY(auto manifest, a.get<FsPath>(kLoadShardPair["manifest_path"]));
  auto loaded = release_gil([&] { return gst::load_shard_pair(local.text, shared.text, manifest.text); });
  OSTREL_TRY(auto model, graph_result(std::move(loaded)));
  return PaperTransformerClass::create_instance(std::move(model));
}

PyResult<Ref> to_json(const Model& m) {
  // Runs with the lock held; a serialisation error becomes a Python exception.
  OSTREL_TRY(auto text, graph_result(gst::paper_transformer_to_json(m)));
  return to_py(text);
}

PyResult<Ref> from_json(Args& a) {
  OSTREL_TRY(auto text, a.get<std::string>(kFromJson["value"]));
  // Parsing runs with the lock held. A text the engine rejects raises through graph_result, and no
  // instance is created.
  OSTREL_TRY(auto model, graph_result(gst::paper_transformer_from_json(text)));
  return PaperTransformerClass::create_instance(std::move(model));
}

// No graph_result: the backend name cannot fail here.
PyResult<Ref> backend(const Model& m) { return to_py(gst::graph_model_backend_name(m)); }

PyResult<Ref> architecture_json(const Model& m) {
  // No graph_result either, so this returns for an unfitted model too, as its docstring states.
  return to_py(gst::architecture_report_to_json(gst::paper_transformer_architecture(m)));
}

PyResult<Ref> parameter_inventory_json(const Model& m) {
  // Unlike architecture_json, these three reports can fail in the engine; the failure is raised
  // before any JSON is written.
  OSTREL_TRY(auto rows, graph_result(gst::paper_transformer_parameter_inventory(m)));
  return to_py(gst::parameter_inventory_to_json(rows));
}

PyResult<Ref> memory_telemetry_json(const Model& m) {
  OSTREL_TRY(auto report, graph_result(gst::paper_transformer_memory_telemetry(m)));
  return to_py(gst::memory_telemetry_to_json(report));
}

PyResult<Ref> edge_diagnostics_json(const Model& m) {
  OSTREL_TRY(auto rows, graph_result(gst::paper_transformer_edge_diagnostics(m)));
  return to_py(gst::edge_diagnostics_to_json(rows));
}

}  // namespace

// Fills the config field by field. Then it matches the profile word, selects the backend and lets
// new_paper_graph_transformer check the whole config. For example, profile="x" with lookback="a"
// raises the lookback conversion error, because conversion comes first.
PyResult<Model> PaperTransformerClass::construct(Args& a) {
  gst::PaperGraphTransformerConfig c;
  OSTREL_TRY(auto word, a.get<std::string>(kInit["profile"]));
  OSTREL_TRY(c.lookback, a.get<std::uint64_t>(kInit["lookback"]));
  OSTREL_TRY(c.hidden_size, a.get<std::uint64_t>(kInit["hidden_size"]));
  OSTREL_TRY(c.attention_heads, a.get<std::uint64_t>(kInit["attention_heads"]));
  OSTREL_TRY(c.graph_order, a.get<std::uint64_t>(kInit["graph_order"]));
  OSTREL_TRY(c.experts, a.get<std::uint64_t>(kInit["experts"]));
  OSTREL_TRY(c.periodicity, a.get<std::uint64_t>(kInit["periodicity"]));
  OSTREL_TRY(c.recent_window, a.get<std::uint64_t>(kInit["recent_window"]));
  OSTREL_TRY(c.epochs, a.get<std::uint64_t>(kInit["epochs"]));
  OSTREL_TRY(c.learning_rate, a.get<double>(kInit["learning_rate"]));
  OSTREL_TRY(c.weight_decay, a.get<double>(kInit["weight_decay"]));
  OSTREL_TRY(c.batch_size, a.get<std::uint64_t>(kInit["batch_size"]));
  // None becomes nullopt, which select_backend treats as the default.
  OSTREL_TRY(auto name, a.get<std::optional<std::string>>(kInit["backend"]));
  const auto profile = profile_from_word(word);
  if (!profile)
    return fail(value_error("unknown graph transformer profile " + common::json::display_string(word)));
  c.profile = *profile;
  // The operation list is the same for all five profiles. A backend that lacks any of those
  // operations is refused here, before the engine sees the config.
  OSTREL_TRY(c.backend, select_backend(name, gst::kGraphTransformerOperations));
  // The rules in the docstring, such as attention_heads dividing hidden_size, are checked by the
  // engine here, not in this binding. For example, hidden_size=16 with attention_heads=3 is
  // refused at this step.
  return graph_result(gst::new_paper_graph_transformer(std::move(c)));
}

std::span<const MemberDef> PaperTransformerClass::members() {
  using C = PaperTransformerClass;
  // A function-local static: the table is built on the first call, and the span returned below
  // stays valid for the life of the program.
  static const MemberDef m[] = {
      method<C, &fit>("fit", kFit.doc),
      method<C, &fit_checkpointed>("fit_checkpointed", kFitCheckpointed.doc),
      method<C, &fit_shard_round>("fit_shard_round", kFitShardRound.doc),
      method<C, &prepare_shard_warm_start>("prepare_shard_warm_start", kPrepareWarmStart.doc),
      staticmethod<&reduce_shard_rounds>("reduce_shard_rounds", kReduceRounds.doc),
      method<C, &forecast<&gst::predict_paper_transformer>>("predict", kPredict.doc),
      method<C, &forecast<&gst::predict_owned_nodes>>("predict_owned", kPredictOwned.doc),
      method<C, &forecast<&gst::predict_paper_transformer_median>>("predict_median", kPredictMedian.doc),
      method<C, &predict_conformal_json>("predict_conformal_json", kConformal.doc),
      noargs_method<C, &historical_fits>("historical_fits", kHistoricalFits.doc),
      method<C, &score>("score", kScore.doc),
      method<C, &save>("save", kSave.doc),
      method<C, &save_local>("save_local", kSaveLocal.doc),
      method<C, &save_shard_pair>("save_shard_pair", kSaveShardPair.doc),
      classmethod<&load>("load", kLoad.doc),
      classmethod<&load_shard>("load_shard", kLoadShard.doc),
      classmethod<&load_shard_pair>("load_shard_pair", kLoadShardPair.doc),
      noargs_method<C, &to_json>("to_json", kToJson.doc),
      classmethod<&from_json>("from_json", kFromJson.doc),
      noargs_method<C, &backend>("backend", kBackend.doc),
      noargs_method<C, &architecture_json>("architecture_json", kArchitecture.doc),
      noargs_method<C, &parameter_inventory_json>("parameter_inventory_json", kInventory.doc),
      noargs_method<C, &memory_telemetry_json>("memory_telemetry_json", kMemory.doc),
      noargs_method<C, &edge_diagnostics_json>("edge_diagnostics_json", kEdges.doc),
  };
  // The span covers all 24 entries of the table.
  return m;
}

}  // namespace ostrel::py::graph_st_bindings

OSTREL_PY_EXPORT_CLASS(PaperGraphTransformerForecaster, ::ostrel::py::graph_st_bindings::PaperTransformerClass)
