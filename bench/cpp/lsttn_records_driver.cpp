// Driver of bench/lsttn_records_check.py, bench/lsttn_records_bench.py,
// bench/graph_model_check.py and bench/graph_model_bench.py.
//
//   siphash IN                 IN holds records [u32 length][bytes]; prints
//                              "plain prefixed" (decimal) per record
//   config-text                a PaperGraphTransformerConfig text on stdin;
//                              prints its value text, then its fingerprint
//   records DIR PARAMS         writes every graph transformer record and report
//                              text into DIR (a state of PARAMS parameters)
//   model NODES STEPS PROFILE SEED OUT
//                              a fitted-looking model (random state, ring
//                              graph, lookback 4, horizon 3) written by
//                              to_json; prints the layout offsets o20 o21 o30
//   reports MODEL              prints to_json, edge diagnostics, telemetry,
//                              inventory and historical fits, one per line
//   conformal MODEL CAL ALPHA HORIZON
//                              CAL is {"actual": [...], "median": [...]};
//                              prints the conformal report
//   panel MODEL_OUT PANEL H ORIGIN...
//                              PANEL is {"indptr", "indices", "data", "rows"}:
//                              a model over that graph (row-normalised) and
//                              standardised rows, written to MODEL_OUT; prints
//                              the median forecasts of H steps made from the
//                              first ORIGIN rows, [origin][step][node]
//   warm MODEL IDENTITY        gives the model's state the warm-start policy of
//                              the identity text (as a shard fit would) and
//                              moments, counters and a normalisation to reset;
//                              prints to_json before and after the warm start
//   reduce BASE FILE...        prints the reduction of the round texts
//   bench-checkpoint PARAMS ROUNDS OUT
//                              writes a checkpoint text to OUT; prints the
//                              minimum seconds of writing and of reading it
//   bench-siphash BYTES ROUNDS prints the minimum seconds of siphash13
//   bench-json MODEL ROUNDS    minimum seconds of to_json and from_json
//   bench-reduce ROUNDS BASE FILE...
//                              minimum seconds of the reduction
//   bench-history MODEL ROUNDS minimum seconds of the historical fits
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/rng.hpp"
#include "common/siphash.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/io/records.hpp"
#include "graph_st/io/transformer_records.hpp"
#include "graph_st/transformer/artifact.hpp"
#include "graph_st/transformer/fingerprint.hpp"
#include "graph_st/transformer/predict.hpp"
#include "graph_st/transformer/reports.hpp"
#include "graph_st/transformer/shard_rounds.hpp"

namespace {

namespace gs = ostrel::graph_st;
namespace json = ostrel::common::json;
using Rows = std::vector<std::vector<double>>;

// Returns the file's full contents as bytes and ends the process with status 2 when the file
// cannot be opened.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream state is checked after writing, so both an open failure and a write failure exit with
// status 2.
void write_all(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(2);
  }
}

// Unwraps a graph result: it prints the error's display text and exits 1 on failure, otherwise it
// moves the value out. The overload below does the same for common Result types.
template <class T>
T or_die(gs::GraphResult<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
template <class T, class E>
T or_die(ostrel::common::Result<T, E> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Returns the fastest of `rounds` timed calls in seconds. When rounds is zero or negative the loop
// never runs and infinity is returned.
template <class F>
double best_of(int rounds, F&& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// Deterministic for a given seed. Each draw x maps to (x - 0.5) * 0.2, so a draw of 0.75 becomes
// 0.05. Distinct seeds give the state's parameters and moments separate sequences.
std::vector<double> random_values(std::size_t n, std::uint64_t seed) {
  ostrel::common::SplitMix64 rng(seed);
  std::vector<double> v(n);
  for (double& x : v) x = (rng.next_f64() - 0.5) * 0.2;
  return v;
}

// Builds a training state with `params` parameters and both moment vectors, plus fixed dimension
// fields. Its content depends only on params, so repeated calls and the benchmark see identical
// data.
gs::TrainableGraphTransformerState big_state(std::size_t params) {
  gs::TrainableGraphTransformerState s;
  s.parameters = random_values(params, 1);
  s.first_moment = random_values(params, 2);
  s.second_moment = random_values(params, 3);
  // Squaring makes every second-moment entry nonnegative.
  for (double& x : s.second_moment) x = x * x;
  s.steps = 1234;
  s.architecture_fingerprint = 0xfedcba9876543210ULL;
  s.nodes = 10;
  s.hidden = 16;
  s.attention_heads = 4;
  s.periodicity = 24;
  s.recent_window = 12;
  s.context_window = 12;
  s.horizons = 3;
  s.experts = 4;
  s.graph_order = 2;
  return s;
}

// Builds a CSR ring in which node i links to i+1 with weight 1.0 and to i+2 with weight -0.5,
// wrapping modulo n. The k < n test drops edges that would wrap onto the node or repeat: n = 1 has
// no edges, n = 2 only the +1 edge. For n = 4, node 3 lists nodes 0 and 1.
gs::CsrAdjacency ring_graph(std::size_t n) {
  gs::CsrAdjacency a;
  a.indptr.push_back(0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 1; k <= 2 && k < n; ++k) {
      a.indices.push_back((i + k) % n);
      a.data.push_back(k == 1 ? 1.0 : -0.5);
    }
    a.indptr.push_back(a.indices.size());
  }
  return a;
}

// Wraps the name in quotes so that it parses as a JSON string value of the profile type; an
// unknown name exits through or_die.
gs::GraphTransformerProfile profile_named(const std::string& name) {
  return or_die(gs::parse_graph_artifact_text<gs::GraphTransformerProfile>("\"" + name + "\""));
}

// Assembles a forecaster that looks fitted without any training: a small fixed config, a freshly
// shaped state whose parameters are overwritten with seeded random values of the same count, a
// ring graph, node ids n0, n1 and so on, synthetic history, and fixed telemetry and target
// scaling.
gs::PaperGraphTransformerForecaster fitted_model(std::size_t nodes, std::size_t steps, gs::GraphTransformerProfile profile,
                                                 std::uint64_t seed) {
  gs::PaperGraphTransformerForecaster f;
  f.config.profile = profile;
  f.config.lookback = 4;
  f.config.hidden_size = 4;
  f.config.attention_heads = 2;
  f.config.recent_window = 3;
  f.config.experts = 2;
  f.config.graph_order = 1;
  f.config.backend = {"cpu", "cpu", {"cpu"}};
  gs::TrainableGraphTransformerState s = gs::new_trainable_graph_transformer_state(nodes, 4, 2, 24, 3, 4, 3, 2, 1);
  s.parameters = random_values(s.parameters.size(), seed);
  f.trainable_state = std::move(s);
  f.adjacency = ring_graph(nodes);
  for (std::size_t i = 0; i < nodes; ++i) f.node_ids.push_back(fmt::format("n{}", i));
  f.frequency = "hourly";
  f.horizon = 3;
  ostrel::common::SplitMix64 rng(seed + 1);
  f.history.assign(steps, std::vector<double>(nodes));
  for (std::size_t t = 0; t < steps; ++t)
    for (std::size_t i = 0; i < nodes; ++i) f.history[t][i] = std::sin(0.3 * t + i) + 0.1 * rng.next_f64();
  f.owner_mask.assign(nodes, true);
  // Node 1, when present, is marked as not owned, so the mask has both true and false entries.
  if (nodes > 1) f.owner_mask[1] = false;
  f.fit_activation_tape_bytes = 123456;
  f.fit_frozen_patch_cache_bytes = 789;
  f.target_mean = 5.0;
  f.target_scale = 2.0;
  return f;
}

// Serialises the historical fits as {"first": index, "rows": compact row arrays}.
std::string fits_text(const std::pair<std::uint64_t, Rows>& fits) {
  return fmt::format("{{\"first\":{},\"rows\":{}}}", fits.first, json::to_text(fits.second, json::Layout::Compact));
}

// Writes one text per record and report type into dir: the state with and without local ranges, a
// checkpoint, a shared round and its shared state, then the model and each report computed from a
// six-node model.
int records(const std::string& dir, std::size_t params) {
  gs::TrainableGraphTransformerState s = big_state(params);
  write_all(dir + "/state.json", or_die(gs::trainable_state_to_text(s)));
  gs::TrainableGraphTransformerState local = s;
  // For params = 10 the ranges are {0, 5} and {10, 15}.
  local.local_parameter_ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, params / 2},
                                                                                      {params, params * 2 - params / 2}};
  write_all(dir + "/state_ranges.json", or_die(gs::trainable_state_to_text(local)));
  gs::LsttnTrainingCheckpoint c;
  c.version = 3;
  // Uses the largest uint64 value as the epoch fingerprint.
  c.epoch_fingerprint = std::numeric_limits<std::uint64_t>::max();
  c.config_json = json::to_text(gs::PaperGraphTransformerConfig{}, json::Layout::Compact);
  c.state = s;
  c.pretraining_completed = 2;
  write_all(dir + "/checkpoint.json", or_die(gs::lsttn_checkpoint_to_text(c)));
  gs::LsttnSharedRound r;
  r.version = 1;
  // The shard id holds embedded quotes and non-ASCII bytes, so the round text carries escaped
  // content.
  r.shard_id = "shard \"7\" \xc3\xa9";
  r.objective_weight = 0.125;
  r.base_shared_hash = 42;
  r.shared.version = 2;
  r.shared.target_scale = 1e-6;
  r.shared.segments = {{"input_time", random_values(100, 4), random_values(100, 5), random_values(100, 6)}};
  write_all(dir + "/round.json", or_die(gs::lsttn_round_to_text(r)));
  write_all(dir + "/shared.json", or_die(gs::shared_state_to_json(r.shared)));
  const gs::PaperGraphTransformerForecaster m = fitted_model(6, 20, gs::GraphTransformerProfile::gated_graph_temporal, 9);
  write_all(dir + "/model.json", or_die(gs::paper_transformer_to_json(m)));
  write_all(dir + "/architecture.json", gs::architecture_report_to_json(gs::paper_transformer_architecture(m)));
  write_all(dir + "/inventory.json", gs::parameter_inventory_to_json(or_die(gs::paper_transformer_parameter_inventory(m))));
  write_all(dir + "/telemetry.json", gs::memory_telemetry_to_json(or_die(gs::paper_transformer_memory_telemetry(m))));
  write_all(dir + "/edges.json", gs::edge_diagnostics_to_json(or_die(gs::paper_transformer_edge_diagnostics(m))));
  // The calibration data is five blocks of 2 rows by 6 nodes: actuals all 1.0 and medians all 0.5,
  // with horizon 2 and alpha 0.1.
  std::vector<Rows> actual(5, Rows(2, std::vector<double>(6, 1.0))), median(5, Rows(2, std::vector<double>(6, 0.5)));
  write_all(dir + "/conformal.json",
            gs::conformal_report_to_json(or_die(gs::predict_conformal_intervals(m, 2, actual, median, 0.1))));
  return 0;
}

// The JSON shape of the conformal command's CAL file; json_record below names its fields for
// json::from_text, and the static local builds the description once.
struct Calibration {
  std::vector<Rows> actual, median;
};
const json::RecordDesc& json_record(const Calibration*) {
  static const auto d = json::record<Calibration>(
      "Calibration", {json::field(&Calibration::actual, "actual"), json::field(&Calibration::median, "median")});
  return d;
}

// The JSON shape of the panel command's PANEL file: CSR arrays for the graph plus rows of values,
// one row per time step.
struct Panel {
  std::vector<std::uint64_t> indptr, indices;
  std::vector<double> data;
  Rows rows;
};
const json::RecordDesc& json_record(const Panel*) {
  static const auto d = json::record<Panel>("Panel", {json::field(&Panel::indptr, "indptr"),
                                                      json::field(&Panel::indices, "indices"),
                                                      json::field(&Panel::data, "data"),
                                                      json::field(&Panel::rows, "rows")});
  return d;
}

// Reads argv[from] onward in argument order.
std::vector<std::string> read_files(int argc, char** argv, int from) {
  std::vector<std::string> texts;
  for (int i = from; i < argc; ++i) texts.push_back(read_all(argv[i]));
  return texts;
}

}  // namespace

int main(int argc, char** argv) {
  // With no command word the process exits 2 without a message.
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "siphash" && argc == 3) {
    const std::string data = read_all(argv[2]);
    std::string out;
    // Each record is a 4-byte length copied in native byte order, followed by that many bytes. The
    // loop stops once fewer than 4 bytes remain and prints the plain and prefixed hashes of each
    // record.
    for (std::size_t at = 0; at + 4 <= data.size();) {
      std::uint32_t n = 0;
      std::memcpy(&n, data.data() + at, 4);
      const std::string_view bytes(data.data() + at + 4, n);
      out += fmt::format("{} {}\n", ostrel::common::siphash13(bytes), ostrel::common::shard_content_hash(bytes));
      at += 4 + n;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (cmd == "config-text") {
    std::stringstream in;
    in << std::cin.rdbuf();
    const auto config = or_die(gs::parse_graph_artifact_text<gs::PaperGraphTransformerConfig>(in.str()));
    // Prints the compact value text, then the shard content hash of that same text.
    const std::string text = gs::json_value_compact_text(gs::paper_config_to_json_value(config));
    std::printf("%s\n%llu\n", text.c_str(), static_cast<unsigned long long>(ostrel::common::shard_content_hash(text)));
    return 0;
  }
  if (cmd == "records" && argc == 4) return records(argv[2], std::stoull(argv[3]));
  if (cmd == "model" && argc == 7) {
    const auto m = fitted_model(std::stoull(argv[2]), std::stoull(argv[3]), profile_named(argv[4]), std::stoull(argv[5]));
    write_all(argv[6], or_die(gs::paper_transformer_to_json(m)));
    // Prints entries 20, 21 and 30 of the state's layout offsets.
    const auto o = gs::graph_transformer_layout_of(*m.trainable_state);
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(o[20]), static_cast<unsigned long long>(o[21]),
                static_cast<unsigned long long>(o[30]));
    return 0;
  }
  if (cmd == "reports" && argc == 3) {
    // Parses the model and prints it re-serialised, followed by each report, one per line.
    const auto m = or_die(gs::paper_transformer_from_json(read_all(argv[2])));
    std::printf("%s\n", or_die(gs::paper_transformer_to_json(m)).c_str());
    std::printf("%s\n", gs::edge_diagnostics_to_json(or_die(gs::paper_transformer_edge_diagnostics(m))).c_str());
    std::printf("%s\n", gs::memory_telemetry_to_json(or_die(gs::paper_transformer_memory_telemetry(m))).c_str());
    std::printf("%s\n", gs::parameter_inventory_to_json(or_die(gs::paper_transformer_parameter_inventory(m))).c_str());
    std::printf("%s\n", fits_text(or_die(gs::paper_transformer_historical_fits(m))).c_str());
    return 0;
  }
  if (cmd == "conformal" && argc == 6) {
    const auto m = or_die(gs::paper_transformer_from_json(read_all(argv[2])));
    const auto cal = or_die(json::from_text<Calibration>(read_all(argv[3])));
    // ALPHA is argv[4] and HORIZON argv[5], while the call takes the horizon before alpha.
    const auto report =
        or_die(gs::predict_conformal_intervals(m, std::stoull(argv[5]), cal.actual, cal.median, std::stod(argv[4])));
    std::printf("%s\n", gs::conformal_report_to_json(report).c_str());
    return 0;
  }
  if (cmd == "panel" && argc >= 6) {
    const auto panel = or_die(json::from_text<Panel>(read_all(argv[3])));
    // The node count is the indptr length minus one: indptr [0, 2, 3] means 2 nodes.
    const std::size_t nodes = panel.indptr.size() - 1;
    auto m = fitted_model(nodes, panel.rows.size(), gs::GraphTransformerProfile::gated_graph_temporal, 17);
    // Swaps in the row-normalised panel graph and the panel rows. Mean 0 and scale 1 leave the
    // standardised rows unscaled.
    m.adjacency = gs::row_normalize_csr(gs::CsrAdjacency{panel.indptr, panel.indices, panel.data});
    m.history = panel.rows;
    m.target_mean = 0.0;
    m.target_scale = 1.0;
    // The model is written with the full panel history before any forecast is made.
    write_all(argv[2], or_die(gs::paper_transformer_to_json(m)));
    const std::uint64_t horizon = std::stoull(argv[4]);
    std::vector<Rows> medians;
    for (int i = 5; i < argc; ++i) {
      // Each origin works on a copy whose history is cut to its first ORIGIN rows, so origins do
      // not affect one another; medians ends up [origin][step][node].
      auto at = m;
      at.history.resize(std::stoull(argv[i]));
      medians.push_back(or_die(gs::predict_paper_transformer_median(at, horizon)));
    }
    std::printf("%s\n", json::to_text(medians, json::Layout::Compact).c_str());
    return 0;
  }
  if (cmd == "warm" && argc == 4) {
    auto m = or_die(gs::paper_transformer_from_json(read_all(argv[2])));
    const std::string identity = read_all(argv[3]);
    // A reference, so the edits below land in the model m.
    gs::TrainableGraphTransformerState& s = *m.trainable_state;
    // Sets the warm-start policy fingerprint from the parsed identity, then gives moments,
    // counters, fingerprints and normalisation distinctive values. The before and after prints
    // then show which of them the warm start resets.
    s.warm_start_policy_fingerprint =
        gs::compute_warm_start_policy_fingerprint(or_die(gs::parse_shard_identity_text(identity)));
    s.first_moment = random_values(s.parameters.size(), 21);
    s.second_moment = random_values(s.parameters.size(), 22);
    for (double& x : s.second_moment) x = x * x;
    s.steps = 40;
    s.shared_steps = 30;
    s.local_steps = 20;
    s.shard_data_fingerprint = 99;
    s.backbone_fingerprint = 98;
    s.target_scale = 2.5;
    s.normalized_zero = -0.75;
    std::printf("%s\n", or_die(gs::paper_transformer_to_json(m)).c_str());
    // The warm start changes m in place; on failure only the first to_json line has been printed
    // and the exit status is 1.
    if (auto warm = gs::prepare_shard_warm_start(m, identity); !warm) {
      std::fprintf(stderr, "%s\n", warm.error().display().c_str());
      return 1;
    }
    std::printf("%s\n", or_die(gs::paper_transformer_to_json(m)).c_str());
    return 0;
  }
  if (cmd == "reduce" && argc >= 4) {
    const auto texts = read_files(argc, argv, 3);
    // The views point into texts, which stays alive for the whole call.
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    std::printf("%s\n", or_die(gs::reduce_shard_rounds(views, std::stoull(argv[2]))).c_str());
    return 0;
  }
  if (cmd == "bench-checkpoint" && argc == 5) {
    gs::LsttnTrainingCheckpoint c;
    c.version = 3;
    c.config_json = json::to_text(gs::PaperGraphTransformerConfig{}, json::Layout::Compact);
    c.state = big_state(std::stoull(argv[2]));
    std::string text;
    const int rounds = std::stoi(argv[3]);
    // The text from the last write round feeds the read timing and is saved to OUT; the output
    // line is write seconds, read seconds and the text length in bytes.
    const double write = best_of(rounds, [&] { text = or_die(gs::lsttn_checkpoint_to_text(c)); });
    const double read = best_of(rounds, [&] { (void)or_die(gs::parse_lsttn_checkpoint_text(text)); });
    write_all(argv[4], text);
    std::printf("%.9f %.9f %zu\n", write, read, text.size());
    return 0;
  }
  if (cmd == "bench-siphash" && argc == 4) {
    // A buffer of BYTES copies of one byte value.
    const std::string bytes(std::stoull(argv[2]), '\x5a');
    // The hashes are summed into sink and its low bit is printed, so every hash result is used.
    std::uint64_t sink = 0;
    const double s = best_of(std::stoi(argv[3]), [&] { sink += ostrel::common::siphash13(bytes); });
    std::printf("%.9f %llu\n", s, static_cast<unsigned long long>(sink & 1));
    return 0;
  }
  if (cmd == "bench-json" && argc == 4) {
    const std::string text = read_all(argv[2]);
    const auto m = or_die(gs::paper_transformer_from_json(text));
    const int rounds = std::stoi(argv[3]);
    // to_json is timed on the parsed model and from_json on the original file text.
    const double write = best_of(rounds, [&] { (void)or_die(gs::paper_transformer_to_json(m)); });
    const double read = best_of(rounds, [&] { (void)or_die(gs::paper_transformer_from_json(text)); });
    std::printf("%.9f %.9f\n", write, read);
    return 0;
  }
  // Arguments here are ROUNDS, BASE, then the files, unlike reduce, where BASE comes first.
  if (cmd == "bench-reduce" && argc >= 5) {
    const auto texts = read_files(argc, argv, 4);
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    const std::uint64_t base = std::stoull(argv[3]);
    std::printf("%.9f\n", best_of(std::stoi(argv[2]), [&] { (void)or_die(gs::reduce_shard_rounds(views, base)); }));
    return 0;
  }
  if (cmd == "bench-history" && argc == 4) {
    const auto m = or_die(gs::paper_transformer_from_json(read_all(argv[2])));
    std::printf("%.9f\n", best_of(std::stoi(argv[3]), [&] { (void)or_die(gs::paper_transformer_historical_fits(m)); }));
    return 0;
  }
  // Reached by an unknown command and by a known one with the wrong argument count.
  std::fprintf(stderr, "unknown command\n");
  return 2;
}
