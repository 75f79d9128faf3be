// Driver of bench/graph_shard_files_check.py and bench/graph_shard_files_bench.py:
// the graph transformer's model, shard-pair and round files.
//
//   pair DIR NODES        a fitted-looking model over NODES nodes: its shard
//                         pair DIR/pair.{local,shared,manifest}, its local
//                         file DIR/local.json and model file DIR/model.json
//   backtest              a {"forecast", "actual", "node_ids", "indptr",
//                         "indices", "data"} text on stdin; prints the report
//   bench-pair NODES ROUNDS DIR
//                         minimum seconds of save_shard_pair and of
//                         load_shard_pair; prints "save load parameters"
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/rng.hpp"
#include "graph_st/backtest_report.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/transformer/files.hpp"

namespace {

namespace gs = ostrel::graph_st;
namespace json = ostrel::common::json;

// Unwraps a GraphResult for the driver. On failure it prints the error's display text to stderr
// and exits the process with status 1, so no later step runs on a missing model or file.
template <class T>
T or_die(gs::GraphResult<T> r) {
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().display());
    std::exit(1);
  }
  // The result is taken by value, so its contained value can be moved out instead of copied.
  return std::move(*r);
}
// This overload handles GraphResult<void>, which has no value to return, so it only checks for and
// reports the error.
void or_die(gs::GraphResult<void> r) {
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().display());
    std::exit(1);
  }
}

// Returns the shortest wall-clock time of `rounds` calls to f. With rounds of zero or less, f
// never runs and the result stays infinity.
template <class F>
double best_of(int rounds, F&& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < rounds; ++i) {
    // steady_clock is monotonic, so a clock adjustment during a round cannot produce a negative or
    // inflated duration.
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Builds a directed cycle with weight 1 on each edge, where node i's only out-edge goes to (i + 1)
// % n. For n = 3 this gives indptr [0,1,2,3] and indices [1,2,0]; for n = 1 the single edge is a
// self loop.
gs::CsrAdjacency ring(std::size_t n) {
  std::vector<std::uint64_t> indptr(n + 1), indices(n);
  for (std::size_t i = 0; i < n; ++i) {
    indptr[i + 1] = i + 1;
    indices[i] = (i + 1) % n;
  }
  return or_die(gs::new_csr_adjacency(std::move(indptr), std::move(indices), std::vector<double>(n, 1.0), n));
}

// Lookback 4, hidden 16, 4 heads, horizon 3: about 70 parameters per node.
gs::PaperGraphTransformerForecaster big_model(std::size_t nodes) {
  gs::PaperGraphTransformerConfig c;
  c.profile = gs::GraphTransformerProfile::gated_graph_temporal;
  c.lookback = 4;
  c.recent_window = 4;
  c.backend = {"cpu", "cpu", {"cpu"}};
  // Exits through or_die if the configuration is rejected. The config fields filled above are also
  // passed on to the state below.
  gs::PaperGraphTransformerForecaster m = or_die(gs::new_paper_graph_transformer(c));
  // Horizons is 3 here to match m.horizon set further down.
  gs::TrainableGraphTransformerState s = gs::new_trainable_graph_transformer_state(
      nodes, c.hidden_size, c.attention_heads, c.periodicity, c.recent_window, c.lookback, 3, c.experts, c.graph_order);
  // A fixed seed makes every run produce identical files. The same generator also fills the
  // history below, so the history values depend on how many parameters were drawn first.
  ostrel::common::SplitMix64 rng(3);
  for (std::size_t k = 0; k < s.parameters.size(); ++k) {
    // Parameters fall in [-0.2, 0.2), first moments in [-0.005, 0.005) and second moments in [0,
    // 1e-5).
    s.parameters[k] = (rng.next_f64() - 0.5) * 0.4;
    s.first_moment[k] = (rng.next_f64() - 0.5) * 0.01;
    s.second_moment[k] = rng.next_f64() * 1e-5;
  }
  // The shared and local step counts sum to the total (200 + 100 = 300).
  s.steps = 300;
  s.shared_steps = 200;
  s.local_steps = 100;
  s.architecture_fingerprint = 0xfedcba9876543210ULL;
  s.backbone_fingerprint = 77;
  // The same target scale, 2.5, is set both on the state and on the model further down.
  s.target_scale = 2.5;
  s.normalized_zero = -4.0;
  m.trainable_state = std::move(s);
  for (std::size_t i = 0; i < nodes; ++i) m.node_ids.push_back(fmt::format("node{}", i));
  m.frequency = "hourly";
  m.horizon = 3;
  m.adjacency = ring(nodes);
  // Six history rows, each holding `nodes` values drawn from [-1, 1).
  m.history.assign(6, std::vector<double>(nodes));
  for (auto& row : m.history)
    for (double& v : row) v = rng.next_f64() * 2.0 - 1.0;
  m.owner_mask.assign(nodes, true);
  m.target_mean = 10.0;
  m.target_scale = 2.5;
  return m;
}

struct BacktestInput {
  std::vector<std::vector<double>> forecast, actual;
  std::vector<std::string> node_ids;
  std::vector<std::uint64_t> indptr, indices;
  std::vector<double> data;
};

}  // namespace

namespace {
// Describes BacktestInput by mapping each member to the JSON key of the same name. The descriptor
// is a function-local static, so it is built once on first use. The pointer argument only selects
// this overload by type; its value is never read.
const json::RecordDesc& json_record(const BacktestInput*) {
  using R = BacktestInput;
  static const auto d = json::record<R>("BacktestInput", {
                                                             json::field(&R::forecast, "forecast"),
                                                             json::field(&R::actual, "actual"),
                                                             json::field(&R::node_ids, "node_ids"),
                                                             json::field(&R::indptr, "indptr"),
                                                             json::field(&R::indices, "indices"),
                                                             json::field(&R::data, "data"),
                                                         });
  return d;
}
}  // namespace

// Exit codes: 0 on success, 1 when an operation or stdin parse fails, and 2 for an unknown command
// or a wrong argument count.
int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "pair" && argc == 4) {
    const std::string dir = argv[2];
    // std::stoull throws on a non-numeric node count, which ends the program without a message
    // from this driver.
    const auto m = big_model(std::stoull(argv[3]));
    or_die(gs::save_shard_pair(m, dir + "/pair.local", dir + "/pair.shared", dir + "/pair.manifest"));
    or_die(gs::save_local(m, dir + "/local.json"));
    or_die(gs::paper_transformer_save(m, dir + "/model.json"));
    return 0;
  }
  if (cmd == "backtest" && argc == 2) {
    // Reads all of stdin up to EOF as a single JSON text.
    const std::string text(std::istreambuf_iterator<char>(std::cin), {});
    auto in = json::from_text<BacktestInput>(text);
    if (!in) {
      fmt::print(stderr, "{}\n", in.error().display());
      return 1;
    }
    // The node count is taken from node_ids, so the CSR arrays are built for exactly that many
    // nodes.
    const auto graph = or_die(gs::new_csr_adjacency(in->indptr, in->indices, in->data, in->node_ids.size()));
    fmt::print("{}\n", gs::write_graph_backtest_report(
                           gs::score_graph_backtest(in->forecast, in->actual, in->node_ids, graph)));
    return 0;
  }
  if (cmd == "bench-pair" && argc == 5) {
    const std::string dir = argv[4];
    const auto m = big_model(std::stoull(argv[2]));
    const int n = std::stoi(argv[3]);
    // Each round reuses the same three paths and overwrites them. The load loop then reads
    // whatever the last save wrote.
    const std::string l = dir + "/bench.local", s = dir + "/bench.shared", man = dir + "/bench.manifest";
    // Saving is timed first, so the files exist before any load round runs.
    const double save = best_of(n, [&] { or_die(gs::save_shard_pair(m, l, s, man)); });
    const double load = best_of(n, [&] { (void)or_die(gs::load_shard_pair(l, s, man)); });
    // Prints both times with 9 decimals, followed by the model's parameter count.
    fmt::print("{:.9f} {:.9f} {}\n", save, load, m.trainable_state->parameters.size());
    return 0;
  }
  fmt::print(stderr, "unknown command\n");
  return 2;
}
