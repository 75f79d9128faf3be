// Driver of bench/graph_train_check.py: runs the graph transformer's frozen
// patch encoder on seeded states and windows and prints what the Python
// side compares against torch.nn.TransformerEncoderLayer.
//
//   bench_graph_train_driver encoder   one JSON list of encoder cases
//   bench_graph_train_driver cache <nodes> <patches> <hidden> <repeats>
//                                      times frozen_long_history_cache
//                                      (periodicity 24: patch width 1);
//                                      prints "cache_s=<best>"
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/rng.hpp"
#include "graph_st/transformer/layout.hpp"
#include "graph_st/transformer/lsttn.hpp"

namespace gs = ostrel::graph_st;

namespace {

std::string list(const std::vector<double>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{:.17g}", i ? "," : "", v[i]);
  return out + "]";
}

struct EncoderCase {
  std::uint64_t nodes, hidden, heads, periodicity, context, rows, seed;
};

gs::TrainableGraphTransformerState seeded_state(const EncoderCase& c) {
  gs::TrainableGraphTransformerState st =
      gs::new_trainable_graph_transformer_state(c.nodes, c.hidden, c.heads, c.periodicity, 3, c.context, 2, 2, 1);
  ostrel::common::SplitMix64 rng(c.seed);
  for (double& p : st.parameters) p = (rng.next_f64() - 0.5) * 0.6;
  return st;
}

std::vector<std::vector<double>> seeded_rows(std::uint64_t t, std::uint64_t n, std::uint64_t seed) {
  ostrel::common::SplitMix64 rng(seed ^ 0x5151);
  std::vector<std::vector<double>> rows(t, std::vector<double>(n));
  for (auto& r : rows)
    for (double& v : r) v = rng.next_f64() * 4.0 - 2.0;
  return rows;
}

int run_encoder() {
  // Patch widths 1, 2 and 7, positions that wrap, one column per head,
  // trailing rows after the last patch.
  const EncoderCase cases[] = {
      {2, 8, 2, 24, 12, 12, 1}, {2, 8, 4, 48, 6, 17, 2}, {3, 4, 4, 168, 14, 30, 3}, {1, 16, 4, 24, 4, 9, 4}};
  std::string out = "[";
  for (const EncoderCase& c : cases) {
    const auto st = seeded_state(c);
    const auto layout = gs::graph_transformer_layout_of(st);
    const auto rows = seeded_rows(c.rows, c.nodes, c.seed);
    const std::uint64_t w = gs::graph_transformer_patch_width(c.periodicity);
    const std::uint64_t n_pos = std::max<std::uint64_t>((c.context + w - 1) / w, 1);
    std::string nodes = "[";
    for (std::uint64_t node = 0; node < c.nodes; ++node) {
      auto enc = gs::encode_node_patches(st, layout, rows, c.rows, w, c.rows / w, n_pos, node, nullptr);
      if (!enc) {
        fmt::print(stderr, "{}\n", enc.error().display());
        return 1;
      }
      std::vector<double> flat;
      for (const auto& r : *enc) flat.insert(flat.end(), r.begin(), r.end());
      std::vector<double> series;
      for (const auto& r : rows) series.push_back(r[node]);
      nodes += fmt::format("{}{{\"series\":{},\"output\":{}}}", node ? "," : "", list(series), list(flat));
    }
    nodes += "]";
    std::string offsets = "{";
    for (int k : {5, 6, 7, 32, 34, 35, 36, 37})
      offsets += fmt::format("{}\"{}\":{}", k == 5 ? "" : ",", k, layout[k]);
    offsets += "}";
    out += fmt::format("{}{{\"hidden\":{},\"heads\":{},\"pw\":{},\"n_pos\":{},\"offsets\":{},\"parameters\":{},"
                       "\"nodes\":{}}}",
                       out.size() > 1 ? "," : "", c.hidden, c.heads, w, n_pos, offsets, list(st.parameters), nodes);
  }
  fmt::print("{}]\n", out);
  return 0;
}

int run_cache(std::uint64_t nodes, std::uint64_t patches, std::uint64_t hidden, int repeats) {
  const EncoderCase c{nodes, hidden, 4, 24, patches, patches, 9};
  const auto st = seeded_state(c);
  const auto rows = seeded_rows(patches, nodes, 9);
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto cache = gs::frozen_long_history_cache(st, rows, patches, nullptr);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!cache) return 1;
    best = std::min(best, s);
  }
  fmt::print("cache_s={:.6f}\n", best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "encoder") return run_encoder();
  if (cmd == "cache" && argc == 6)
    return run_cache(std::stoull(argv[2]), std::stoull(argv[3]), std::stoull(argv[4]), std::stoi(argv[5]));
  fmt::print(stderr, "usage: bench_graph_train_driver encoder | cache <nodes> <patches> <hidden> <repeats>\n");
  return 2;
}
