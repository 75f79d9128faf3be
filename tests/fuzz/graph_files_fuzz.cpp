// Fuzz target for the graph model readers: the DCRNN, GraphWaveNet and
// propagation-delay records, the five configurations, the graph transformer
// record and the records of its sharded training (checkpoint, round, shard
// identity), and the market forecaster's file with its expert input lists.
// Per input: no
// crash, hang or read out of bounds; a refusal has a message; a record that
// reads writes back (compact and pretty) to a text that reads again to the
// same record, and from_json either refuses it or accepts it with every
// member consistent enough to index (the edge-delay report, the market
// nowcast, prediction, rollups and the explorer run on it).
// Built with g++ and ASan/UBSan by run_graph_files_fuzz.sh (a mutation
// driver over written records), or with libFuzzer as LLVMFuzzerTestOneInput.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json/json.hpp"
#include "graph_st/io/model_files.hpp"
#include "graph_st/io/records.hpp"
#include "graph_st/io/transformer_records.hpp"
#include "graph_st/market/model_file.hpp"
#include "graph_st/market/views.hpp"
#include "graph_st/transformer/artifact.hpp"

namespace {

namespace gs = ostrel::graph_st;
namespace json = ostrel::common::json;

// Points at the bytes under test while LLVMFuzzerTestOneInput runs, so fault can save them; it is
// nullptr outside that call, and then fault writes an empty file. The same pointer is handed to
// run_mutation_driver in main.
const std::string* current_input = nullptr;

// Prints which check failed, then writes the input's exact bytes in binary mode to
// graph_files_fuzz_fault.json so the case can be replayed. If the file cannot be opened nothing is
// kept, but the process still aborts.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s (input kept in graph_files_fuzz_fault.json)\n", what);
  if (std::FILE* f = std::fopen("graph_files_fuzz_fault.json", "wb")) {
    if (current_input) std::fwrite(current_input->data(), 1, current_input->size(), f);
    std::fclose(f);
  }
  std::abort();
}

// Picks the reader at compile time. The three sharded-training records (checkpoint, round, shard
// identity) have their own text parsers, and every other type goes through
// parse_graph_artifact_text<T>. Because each branch is an if constexpr, only the chosen call is
// instantiated, so the deduced return type can differ per T.
template <class T>
auto parse(const std::string& text) {
  if constexpr (std::is_same_v<T, gs::LsttnTrainingCheckpoint>) return gs::parse_lsttn_checkpoint_text(text);
  else if constexpr (std::is_same_v<T, gs::LsttnSharedRound>) return gs::parse_lsttn_round_text(text);
  else if constexpr (std::is_same_v<T, gs::LsttnShardIdentity>) return gs::parse_shard_identity_text(text);
  else return gs::parse_graph_artifact_text<T>(text);
}

// One record type per call. A refusal only needs a non-empty message and ends the check. An
// accepted record must write with to_text_checked in both layouts, read back, and compare equal to
// the first read with operator==. The comparison is on records, not texts.
template <class T>
void check_record(const std::string& text) {
  auto r = parse<T>(text);
  if (!r) {
    if (r.error().message.empty()) fault("refusal without a message");
    return;
  }
  // Both layouts are tried, so the reader also meets its own compact and pretty output, not only
  // the seed texts.
  for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
    auto first = json::to_text_checked(*r, layout);
    if (!first) fault("a record read from text does not write");
    auto again = parse<T>(*first);
    if (!again) fault("written record does not read back");
    if (!(*again == *r)) fault("record changed in a write-read round");
  }
}

// Reads the same text again through four model-specific from_json functions and checks that
// whatever they accept has members whose sizes agree. Later code indexes one member by another, so
// a mismatch accepted here would reach that indexing.
void check_models(const std::string& text) {
  // Each history row must be exactly as wide as node_ids. For example, with node_ids {"a","b"}, an
  // accepted row {1.0} or {1.0,2.0,3.0} is reported.
  if (auto m = gs::dcrnn_from_json(text); m) {
    for (const auto& row : m->history)
      if (row.size() != m->node_ids.size()) fault("dcrnn history row accepted with the wrong width");
  }
  if (auto m = gs::graph_wavenet_from_json(text); m) {
    if (m->intercepts.size() != m->weights.size()) fault("wavenet intercepts accepted with the wrong count");
  }
  // Edge endpoints index node_ids, so each must be below its size: with three nodes an accepted
  // edge {0,3} is reported. The edge-sensitivity report is then built and written on the accepted
  // model, and its result is discarded.
  if (auto m = gs::propagation_delay_from_json(text); m) {
    for (const auto& [s, t] : m->edges)
      if (s >= m->node_ids.size() || t >= m->node_ids.size()) fault("edge beyond the nodes accepted");
    (void)gs::write_edge_delay_sensitivity(gs::propagation_delay_edge_sensitivity(*m));
  }
  // Only graph transformers that carry a trainable state are checked here. After reading,
  // local_parameter_ranges must be empty, and parameters must be exactly as long as the layout
  // that graph_transformer_layout_of derives from that state.
  if (auto m = gs::paper_transformer_from_json(text); m && m->trainable_state) {
    const auto& s = *m->trainable_state;
    if (s.local_parameter_ranges) fault("shard-local state left compact after reading");
    if (s.parameters.size() != gs::graph_transformer_layout_of(s).total()) fault("state accepted with the wrong length");
    // owner_mask needs one entry per node, and history needs at least config.lookback rows: the
    // members that prediction indexes.
    if (m->owner_mask.size() != s.nodes || m->history.size() < m->config.lookback)
      fault("graph transformer accepted with members prediction cannot index");
    // The accepted model is written and read again through the same from_json path, so from_json
    // must accept its own writer's output.
    auto again = gs::paper_transformer_to_json(*m);
    if (!again || !gs::paper_transformer_from_json(*again)) fault("accepted graph transformer does not round-trip");
  }
}

// The market file: a record that reads writes back to a text that reads to
// the same text; one that passes the fitted-shape checks runs the views.
void check_market(const std::string& text) {
  (void)gs::read_expert_priors_json(text);
  (void)gs::read_expert_labels_json(text);
  // The market file is read twice: here as a generic record, for write stability, and below with
  // market_structure_from_json, for the fitted-shape checks and the views.
  auto r = parse<gs::MarketStructureForecaster>(text);
  if (!r) {
    if (r.error().message.empty()) fault("refusal without a message");
    return;
  }
  auto first = gs::market_structure_to_json(*r);
  if (!first) fault("a market record read from text does not write");
  auto again = parse<gs::MarketStructureForecaster>(*first);
  if (!again) fault("written market record does not read back");
  // Texts are compared, not records: the re-read record must write exactly the same text as the
  // first read.
  if (gs::market_structure_to_json(*again).value() != *first) fault("market record changed in a write-read round");
  auto m = gs::market_structure_from_json(text);
  // Only a model that from_json accepts and that reports itself fitted reaches the views. Any
  // other returns here after the round-trip checks.
  if (!m || !m->is_fitted()) return;
  auto rows = gs::market_nowcast(*m);
  // One nowcast row per lane is required, and the same rows are then written by
  // market_decomposition_rows_json at the end.
  if (!rows || rows->size() != m->lane_ids.size()) fault("fitted market record without a nowcast row per lane");
  if (!gs::market_explorer_document(*m, {})) fault("fitted market record without an explorer document");
  // Prediction runs on what the checks let through: it may refuse, never crash.
  (void)gs::market_explorer(*m, 2);
  (void)gs::market_weekly_rollups(*m, 3, std::vector<std::vector<double>>(3, m->last_calendar));
  (void)gs::market_decomposition_rows_json(*rows);
}

}  // namespace

// Offers each input to every reader in turn: ten record types, then the model checks and the
// market checks. current_input covers the whole call, so a fault in any step keeps the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  current_input = &text;
  // Every reader sees the same bytes. Most inputs are refused by most readers, and those only need
  // a message.
  check_record<gs::DcrnnForecaster>(text);
  check_record<gs::GraphWaveNetForecaster>(text);
  check_record<gs::DelayAwareGraphTransformer>(text);
  check_record<gs::PaperGraphTransformerConfig>(text);
  check_record<gs::STAEformerConfig>(text);
  check_record<gs::DelayAwareGraphConfig>(text);
  check_record<gs::PaperGraphTransformerForecaster>(text);
  check_record<gs::LsttnTrainingCheckpoint>(text);
  check_record<gs::LsttnSharedRound>(text);
  check_record<gs::LsttnShardIdentity>(text);
  check_models(text);
  check_market(text);
  // Cleared before text is destroyed at return, so the pointer never outlives the string it points
  // at.
  current_input = nullptr;
  return 0;
}

#ifdef OSTREL_STANDALONE_FUZZ
#include <string>
#include <vector>

#include "../cpp/graph_st/market/market_model_fixture.hpp"
#include "mutation_driver.hpp"

namespace {

// Builds one small valid instance of each record type and writes each in both layouts, so the
// driver's mutations start from texts that read. A default STAEformer config in an array, two
// market files and two expert lists are added once.
std::vector<std::string> seed_texts() {
  gs::DcrnnForecaster d;
  d.config.diffusion_steps = 1;
  d.config.hidden_size = 1;
  d.node_ids = {"a", "b"};
  d.frequency = "H";
  d.horizon = 1;
  d.adjacency = gs::CsrAdjacency{{0, 1, 1}, {1}, {0.5}};
  d.reverse_adjacency = gs::CsrAdjacency{{0, 0, 1}, {0}, {1.0}};
  // The weights mix -0.0, 1e16 and 1e-7, so number writing and reading are tried on signed zero
  // and on large and tiny magnitudes.
  d.weights = {{0.5, -0.0, 1e16, 1e-7, 3.0}};
  d.intercepts = {0.0};
  d.encoder_weights = {{1.0, 2.0, 3.0, 4.0}};
  d.recurrent_weights = {{0.25}};
  d.history = {{-1.0, 1.0}, {0.5, 0.25}};
  gs::GraphWaveNetForecaster w;
  w.config.dilation_depth = 1;
  w.node_ids = {"a", "b"};
  w.adjacency = d.adjacency;
  w.weights = {std::vector<double>(7, 0.5)};
  w.intercepts = {0.0};
  w.history = d.history;
  gs::DelayAwareGraphTransformer p;
  p.config.edge_delay_prior = {2, 1};
  p.node_ids = {"a", "b", "c"};
  p.edges = {{0, 1}, {2, 1}};
  p.edge_weights = {1.0, 2.0};
  p.coefficients = {0.1, 0.2, 0.3};
  p.history = {{1.0, 2.0, 3.0}};
  gs::PaperGraphTransformerConfig c;
  c.profile = gs::GraphTransformerProfile::long_short_fusion;
  gs::TrainableGraphTransformerState state;
  state.parameters = {0.5, -1.0};
  state.first_moment = {0.0, 0.1};
  state.second_moment = {1e-8, 0.0};
  state.nodes = 2;
  // The seed state carries shard-local ranges, so mutated checkpoints and transformers start from
  // a text that has them; check_models requires a read graph transformer to have none.
  state.local_parameter_ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {4, 5}};
  gs::PaperGraphTransformerForecaster g;
  g.config = c;
  g.node_ids = {"a", "b"};
  g.horizon = 1;
  g.adjacency = d.adjacency;
  g.trainable_state = state;
  g.history = d.history;
  g.history_time_features = d.history;
  g.covariate_roles = std::vector<std::string>{"time_of_day"};
  g.owner_mask = {true, false};
  gs::LsttnTrainingCheckpoint checkpoint;
  checkpoint.version = 3;
  checkpoint.config_json = json::to_text(c, json::Layout::Compact);
  checkpoint.state = state;
  gs::LsttnSharedRound round;
  round.version = 1;
  round.shard_id = "s1";
  round.objective_weight = 2.5;
  round.shared.version = 2;
  round.shared.segments = {{"input_time", {1.0}, {0.0}, {0.0}}};
  const gs::LsttnShardIdentity identity{"b", "pump", "kW", "n1", "2024", "p", 3};
  std::vector<std::string> seeds;
  for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
    seeds.push_back(json::to_text(d, layout));
    seeds.push_back(json::to_text(w, layout));
    seeds.push_back(json::to_text(p, layout));
    seeds.push_back(json::to_text(c, layout));
    seeds.push_back(json::to_text(g, layout));
    seeds.push_back(json::to_text(checkpoint, layout));
    seeds.push_back(json::to_text(round, layout));
    seeds.push_back(json::to_text(identity, layout));
  }
  seeds.push_back("[" + json::to_text(gs::STAEformerConfig{}) + "]");
  auto market = gs::test::fitted_market_model();
  market.last_mix = std::vector<double>{0.5, 0.0, 1.0, -2.0};
  // The middle member is left std::nullopt, so the written market file holds an empty optional for
  // mutations to fill.
  market.expert_shift_calibration = gs::ExpertShiftCalibration{std::array<double, 3>{1.0, 0.5, 0.0}, std::nullopt,
                                                               std::array<double, 3>{0.0, 0.0, 0.0}};
  seeds.push_back(gs::market_structure_to_json(market).value());
  // A default-constructed forecaster gives a market file for the path where is_fitted is false.
  seeds.push_back(gs::market_structure_to_json(gs::MarketStructureForecaster{}).value());
  // Hand-written one-element lists in the shape of expert priors and labels, so
  // read_expert_priors_json and read_expert_labels_json start from lists that carry their members.
  seeds.push_back(R"([{"version":"v","source_lane_id":"a","target_lane_id":"b","allowed":true,"weight":0.5}])");
  seeds.push_back(R"([{"lane_id":"a","timestamp":-3,"shift":{"no_shift":null},"version":"v"}])");
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  // Fragments the driver may splice into seeds: overflowing numbers (1e999, and one past the
  // largest 64-bit unsigned), -0, lone brackets and quotes, an escaped NUL, deep nesting, and
  // member names and values used by these records.
  static const char* const tokens[] = {"null", "-1", "0", "1.0", "1e999", "18446744073709551616", "[", "]", "{", "}", ",", ":",
                          "\"", "\"backend\"", "\"adjacency\"", "\"edges\"", "[0,9]", "\"heterogeneous_moe\"",
                          "{\"long_short_fusion\":null}", "true", "\\u0000", "[[[[[[[[", "\"config\"", "-0",
                          "\"local_parameter_ranges\"", "\"trainable_state\"", "[0,1]", "\"segments\"",
                          "\"lane_ids\"", "\"joint_heads\"", "\"expert_shift_calibration\"", "\"market\"",
                          "\"weekly_primary\"", "[1,2,3]", "\"primary_observed\"", "[true]"};
  return ostrel::fuzz::run_mutation_driver("graph_files_fuzz", "graph_files_fuzz_fault.json", current_input, argc, argv, seed_texts(),
                                           tokens);
}
#endif
