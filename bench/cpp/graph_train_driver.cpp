// Driver of bench/graph_train_check.py: runs the graph transformer's frozen
// patch encoder on seeded states and windows and prints what the Python
// side compares against torch.nn.TransformerEncoderLayer.
//
//   bench_graph_train_driver encoder   one JSON list of encoder cases
//   bench_graph_train_driver supervised
//                                      one JSON list of supervised steps per
//                                      profile: the step's case (the shape
//                                      graph_step_model.py reads), targets,
//                                      the loss and the updated parameters
//   bench_graph_train_driver step <profile> <N> <H> <heads> <T> <Z> <E> <K> <P> <repeats>
//                                      times supervised_training_step on the
//                                      CPU (record, loss, reverse pass,
//                                      Adam); prints "step_s=<best>"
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
#include "graph_st/transformer/training.hpp"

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

std::string ulist(const std::vector<std::uint64_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i ? "," : "", v[i]);
  return out + "]";
}

std::string rows_json(const std::vector<std::vector<double>>& rows) {
  std::string out = "[";
  for (std::size_t t = 0; t < rows.size(); ++t) out += (t ? "," : "") + list(rows[t]);
  return out + "]";
}

int run_supervised() {
  // 0 -> 1, 0 -> 2, 1 -> 1 (self loop), 1 -> 3, 3 -> 0; node 2 has no edges.
  auto graph = gs::new_csr_adjacency({0, 2, 4, 4, 5}, {1, 2, 1, 3, 0}, {0.7, 1.3, 0.4, 0.9, -0.6}, 4);
  if (!graph) return 1;
  const gs::ComputeBackendSelection cpu{"cpu", "cpu", {"cpu"}};
  const gs::GraphTransformerProfile profiles[] = {
      gs::GraphTransformerProfile::heterogeneous_mo_e, gs::GraphTransformerProfile::efficient_high_order,
      gs::GraphTransformerProfile::gated_graph_temporal, gs::GraphTransformerProfile::spatial_shift_graphon_mo_e};
  std::string out = "[";
  std::uint64_t seed = 21;
  for (const auto profile : profiles) {
    for (std::uint64_t target_rows : {2u, 3u}) {
      const EncoderCase c{4, 4, 2, 24, 6, 6, ++seed};
      auto st = seeded_state(c);
      st.steps = 3;  // bias correction of a later step
      // Adam's moments from an earlier step, so both moment rules show.
      ostrel::common::SplitMix64 rng(seed * 7);
      for (double& m : st.first_moment) m = (rng.next_f64() - 0.5) * 0.01;
      for (double& v : st.second_moment) v = rng.next_f64() * 1e-4;
      const auto window = seeded_rows(6, 4, seed);
      const auto targets = seeded_rows(target_rows, 4, seed + 100);
      const auto layout = gs::graph_transformer_layout_of(st);
      const std::vector<std::uint64_t> offsets(layout.offsets.begin(), layout.offsets.end());
      std::string head = fmt::format(
          "{{\"profile\":\"{}\",\"nodes\":{},\"hidden\":{},\"heads\":{},\"periodicity\":{},\"recent\":{},"
          "\"horizons\":{},\"experts\":{},\"order\":{},\"short_lag\":0,\"steps_counter\":{},\"window_start\":5,"
          "\"training\":true,\"excluded\":null,\"cache\":null,\"offsets\":{},\"parameters\":{},"
          "\"first_moment\":{},\"second_moment\":{},\"window\":{},\"indptr\":{},\"indices\":{},\"data\":{},"
          "\"target_rows\":{},\"learning_rate\":0.01,\"weight_decay\":0.001",
          gs::graph_transformer_profile_name(profile), st.nodes, st.hidden, st.attention_heads, st.periodicity,
          st.recent_window, st.horizons, st.experts, st.graph_order, st.steps, ulist(offsets), list(st.parameters),
          list(st.first_moment), list(st.second_moment), rows_json(window), ulist(graph->indptr),
          ulist(graph->indices), list(graph->data), rows_json(targets));
      gs::SupervisedStepInput in;
      in.profile = profile;
      in.window = window;
      in.graph = &*graph;
      in.learning_rate = 0.01;
      in.weight_decay = 0.001;
      in.targets = targets;
      in.window_start = 5;
      in.backend = &cpu;
      auto loss = gs::supervised_training_step(st, in);
      if (!loss) {
        fmt::print(stderr, "{}\n", loss.error().display());
        return 1;
      }
      out += fmt::format("{}{},\"loss\":{:.17g},\"updated\":{}}}", out.size() > 1 ? "," : "", head, *loss,
                         list(st.parameters));
    }
  }
  fmt::print("{}]\n", out);
  return 0;
}

int run_step(char** a, int repeats) {
  std::uint64_t v[8];
  for (int k = 0; k < 8; ++k) v[k] = std::stoull(a[k + 1]);
  const std::uint64_t n = v[0], h = v[1], heads = v[2], t = v[3], z = v[4], e = v[5], k = v[6], p = v[7];
  gs::GraphTransformerProfile profile{};
  bool found = false;
  for (int q = 0; q < 5; ++q)
    if (gs::graph_transformer_profile_name(static_cast<gs::GraphTransformerProfile>(q)) == a[0]) {
      profile = static_cast<gs::GraphTransformerProfile>(q);
      found = true;
    }
  if (!found) return 2;
  auto st = gs::new_trainable_graph_transformer_state(n, h, heads, p, std::min<std::uint64_t>(t, 12), t, z, e, k);
  // About four out-edges per node.
  std::vector<std::uint64_t> indptr{0}, indices;
  std::vector<double> data;
  ostrel::common::SplitMix64 rng(5);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (int j = 0; j < 4; ++j) {
      indices.push_back(rng.next_u64() % n);
      data.push_back(rng.next_f64() + 0.1);
    }
    indptr.push_back(indices.size());
  }
  auto graph = gs::new_csr_adjacency(indptr, indices, data, n);
  if (!graph) return 1;
  const auto window = seeded_rows(t, n, 3);
  const auto targets = seeded_rows(z, n, 4);
  const gs::ComputeBackendSelection cpu{"cpu", "cpu", {"cpu"}};
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    gs::SupervisedStepInput in;
    in.profile = profile;
    in.window = window;
    in.graph = &*graph;
    in.learning_rate = 0.01;
    in.weight_decay = 1e-5;
    in.targets = targets;
    in.backend = &cpu;
    const auto t0 = std::chrono::steady_clock::now();
    auto loss = gs::supervised_training_step(st, in);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!loss) return 1;
    best = std::min(best, s);
  }
  fmt::print("step_s={:.6f}\n", best);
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
  if (cmd == "supervised") return run_supervised();
  if (cmd == "step" && argc == 12) return run_step(argv + 2, std::stoi(argv[11]));
  if (cmd == "cache" && argc == 6)
    return run_cache(std::stoull(argv[2]), std::stoull(argv[3]), std::stoull(argv[4]), std::stoi(argv[5]));
  fmt::print(stderr, "usage: bench_graph_train_driver encoder | cache <nodes> <patches> <hidden> <repeats>\n");
  return 2;
}
