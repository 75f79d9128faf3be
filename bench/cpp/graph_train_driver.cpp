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
//   bench_graph_train_driver pretrain  one JSON list of pretraining steps:
//                                      sizes, offsets, the state before, the
//                                      window, the loss and the state after
//   bench_graph_train_driver window    one JSON list of LSTTN window losses:
//                                      the step's case (with its frozen
//                                      cache), loss targets, masks, weights,
//                                      the loss and the gradient
//   bench_graph_train_driver predict   one JSON list of fitted forecasters
//                                      (state, history, phases, graph) and
//                                      their 7-step predictions
//   bench_graph_train_driver batch <N> <H> <L> <windows> <threads> <repeats>
//                                      times one LSTTN batch: the window
//                                      losses of <windows> origins mapped on
//                                      a pool of <threads> and summed;
//                                      prints "batch_s=<best> loss=<mean>"
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "common/rng.hpp"
#include "graph_st/transformer/layout.hpp"
#include "graph_st/transformer/lsttn.hpp"
#include "graph_st/transformer/predict.hpp"
#include "graph_st/transformer/training.hpp"

namespace gs = ostrel::graph_st;

namespace {

// Formats a vector as a JSON array at 17 significant digits, enough for each double to read back
// unchanged.
std::string list(const std::vector<double>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{:.17g}", i ? "," : "", v[i]);
  return out + "]";
}

// Sizes of one encoder case: context sets the number of positions, rows the number of time rows,
// and rows may exceed context.
struct EncoderCase {
  std::uint64_t nodes, hidden, heads, periodicity, context, rows, seed;
};

// Builds the state from the case, then overwrites every parameter with a SplitMix64 draw in [-0.3,
// 0.3) seeded by c.seed, so each case is reproducible from its seed alone.
gs::TrainableGraphTransformerState seeded_state(const EncoderCase& c) {
  gs::TrainableGraphTransformerState st =
      gs::new_trainable_graph_transformer_state(c.nodes, c.hidden, c.heads, c.periodicity, 3, c.context, 2, 2, 1);
  ostrel::common::SplitMix64 rng(c.seed);
  for (double& p : st.parameters) p = (rng.next_f64() - 0.5) * 0.6;
  return st;
}

// Builds a t by n table ([time][node]) of values in [-2, 2). The seed is mixed with a constant
// first, so rows and parameters sharing a seed use different streams.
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
    // Patch width from the periodicity; per the comment above, 24, 48 and 168 give 1, 2 and 7.
    const std::uint64_t w = gs::graph_transformer_patch_width(c.periodicity);
    // Positions are ceil(context / w), at least 1. For example, periodicity 48 with context 6
    // gives w = 2 and 3 positions.
    const std::uint64_t n_pos = std::max<std::uint64_t>((c.context + w - 1) / w, 1);
    std::string nodes = "[";
    for (std::uint64_t node = 0; node < c.nodes; ++node) {
      // c.rows / w whole patches are encoded. Rows 17 with w = 2 give 8 patches and one trailing
      // row, and the fourth case puts 9 patches against 4 positions. On failure the error goes to
      // stderr and the mode returns 1.
      auto enc = gs::encode_node_patches(st, layout, rows, c.rows, w, c.rows / w, n_pos, node, nullptr);
      if (!enc) {
        fmt::print(stderr, "{}\n", enc.error().display());
        return 1;
      }
      std::vector<double> flat;
      // The encoder output is flattened row by row.
      for (const auto& r : *enc) flat.insert(flat.end(), r.begin(), r.end());
      std::vector<double> series;
      // The node's own column of the rows, printed beside its encoding.
      for (const auto& r : rows) series.push_back(r[node]);
      nodes += fmt::format("{}{{\"series\":{},\"output\":{}}}", node ? "," : "", list(series), list(flat));
    }
    nodes += "]";
    std::string offsets = "{";
    // Only offsets 5, 6, 7, 32 and 34-37 are printed, keyed by their index as a string.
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
  // Four profiles times two target row counts make eight cases, with seeds 22 to 29.
  const gs::GraphTransformerProfile profiles[] = {
      gs::GraphTransformerProfile::heterogeneous_mo_e, gs::GraphTransformerProfile::efficient_high_order,
      gs::GraphTransformerProfile::gated_graph_temporal, gs::GraphTransformerProfile::spatial_shift_graphon_mo_e};
  std::string out = "[";
  std::uint64_t seed = 21;
  for (const auto profile : profiles) {
    for (std::uint64_t target_rows : {2u, 3u}) {
      // Each case has four nodes, hidden size 4, two heads, periodicity 24 and a six-row context,
      // matching the 4 by 4 graph and the six window rows below.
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
      // The head records the inputs before the step, since supervised_training_step updates st in
      // place. It is left open and later closed with the loss and the updated parameters. Window
      // start 5, learning rate 0.01 and weight decay 0.001 appear here as literals and again in
      // `in`, so both must change together.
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
      // in.graph points into graph, which stays alive for the whole step.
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
  // a[0] is the profile name and a[1..8] are the eight sizes in the usage order N, H, heads, T, Z,
  // E, K, P. The repeat count comes from argv[11].
  for (int k = 0; k < 8; ++k) v[k] = std::stoull(a[k + 1]);
  const std::uint64_t n = v[0], h = v[1], heads = v[2], t = v[3], z = v[4], e = v[5], k = v[6], p = v[7];
  gs::GraphTransformerProfile profile{};
  bool found = false;
  // Tries profile ids 0 to 4 against the name; the last match wins, and an unknown name returns 2.
  for (int q = 0; q < 5; ++q)
    if (gs::graph_transformer_profile_name(static_cast<gs::GraphTransformerProfile>(q)) == a[0]) {
      profile = static_cast<gs::GraphTransformerProfile>(q);
      found = true;
    }
  if (!found) return 2;
  // The state takes nodes, hidden, heads and periodicity P, then min(T, 12), T, Z, E and K.
  auto st = gs::new_trainable_graph_transformer_state(n, h, heads, p, std::min<std::uint64_t>(t, 12), t, z, e, k);
  // About four out-edges per node.
  std::vector<std::uint64_t> indptr{0}, indices;
  std::vector<double> data;
  ostrel::common::SplitMix64 rng(5);
  // Four random targets per node, with duplicates and self loops allowed, and weights in [0.1,
  // 1.1).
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
  // Every repeat steps the same state, so parameters and moments advance between repeats. Only the
  // step call is timed, and window_start keeps its default.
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
  // Periodicity 24 with context and rows both equal to patches, so each row is one width-1 patch.
  const EncoderCase c{nodes, hidden, 4, 24, patches, patches, 9};
  const auto st = seeded_state(c);
  const auto rows = seeded_rows(patches, nodes, 9);
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    // A failed cache build returns 1.
    auto cache = gs::frozen_long_history_cache(st, rows, patches, nullptr);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!cache) return 1;
    best = std::min(best, s);
  }
  fmt::print("cache_s={:.6f}\n", best);
  return 0;
}

std::string offsets_json(const gs::GraphTransformerParameterLayout& layout) {
  return ulist(std::vector<std::uint64_t>(layout.offsets.begin(), layout.offsets.end()));
}

// Writes a vector<bool> as JSON true/false literals.
std::string bools_json(const std::vector<bool>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i ? "," : "", v[i] ? "true" : "false");
  return out + "]";
}

// Nested as [patch][node][hidden], over cache.size() patches and cache.nodes rows each, with the
// stored floats widened to double for printing.
std::string cache_json(const gs::FrozenPatchCache& cache) {
  std::string out = "[";
  for (std::size_t p = 0; p < cache.size(); ++p) {
    out += p ? ",[" : "[";
    for (std::size_t n = 0; n < cache.nodes; ++n) {
      const std::span<const float> row = cache.row(p, n);
      out += (n ? "," : "") + list(std::vector<double>(row.begin(), row.end()));
    }
    out += "]";
  }
  return out + "]";
}

// A frame over `history` ([time][node]) with node ids n0, n1, ... and
// timestamps 0, 1, ...
gs::GraphTemporalFrame frame_of(const gs::CsrAdjacency& adjacency, const std::vector<std::vector<double>>& history,
                                std::uint64_t horizon) {
  // The adjacency is copied as given, and the fields not set here keep their defaults for the
  // caller to fill.
  gs::GraphTemporalFrame frame;
  for (std::uint64_t i = 0; i < adjacency.node_count(); ++i) frame.node_ids.push_back(fmt::format("n{}", i));
  for (std::uint64_t t = 0; t < history.size(); ++t) frame.timestamps.push_back(static_cast<std::int64_t>(t));
  frame.target = ::ostrel::graph_st::time_node_table<double>(history);
  frame.adjacency = adjacency;
  frame.horizon = horizon;
  return frame;
}

struct PretrainCase {
  std::uint64_t nodes, hidden, heads, periodicity, context, steps, seed;
};

int run_pretrain() {
  // Patch width 1 with g = 8; width 2 with one column per head and N = 20
  // (two chunks on the CPU); g = 12 with nine masked patches.
  const PretrainCase cases[] = {{3, 4, 2, 24, 8, 7, 31}, {20, 4, 4, 48, 12, 3, 32}, {2, 8, 2, 24, 12, 0, 33}};
  const gs::ComputeBackendSelection cpu{"cpu", "cpu", {"cpu"}};
  std::string out = "[";
  for (const PretrainCase& c : cases) {
    // Context serves as both positions and rows, and the step counter comes from the case, so the
    // third case starts at step 0.
    auto st = seeded_state({c.nodes, c.hidden, c.heads, c.periodicity, c.context, c.context, c.seed});
    st.steps = c.steps;
    st.target_scale = 1.7;
    st.normalized_zero = -0.25;
    auto rows = seeded_rows(c.context, c.nodes, c.seed);
    // Some targets at the normalised zero: skipped by the loss.
    for (std::size_t t = 0; t < rows.size(); t += 3) rows[t][t % c.nodes] = st.normalized_zero;
    // Captured before the step, which updates st, and left open for the loss, the updated
    // parameters and the first moment.
    const std::string before = fmt::format(
        "{{\"nodes\":{},\"hidden\":{},\"heads\":{},\"periodicity\":{},\"steps\":{},\"target_scale\":1.7,"
        "\"normalized_zero\":-0.25,\"offsets\":{},\"parameters\":{},\"window\":{},\"learning_rate\":0.01,"
        "\"weight_decay\":0.001",
        st.nodes, st.hidden, st.attention_heads, st.periodicity, st.steps, offsets_json(gs::graph_transformer_layout_of(st)),
        list(st.parameters), rows_json(rows));
    // A failed step prints its error and returns 1.
    auto loss = gs::masked_subseries_pretraining_step(st, rows, cpu, 0.01, 0.001);
    if (!loss) {
      fmt::print(stderr, "{}\n", loss.error().display());
      return 1;
    }
    out += fmt::format("{}{},\"loss\":{:.17g},\"updated\":{},\"first_moment\":{}}}", out.size() > 1 ? "," : "",
                       before, *loss, list(st.parameters), list(st.first_moment));
  }
  fmt::print("{}]\n", out);
  return 0;
}

int run_window() {
  const std::uint64_t n = 4, t_count = 24, lookback = 8, z = 3;
  // Four nodes, hidden size 4, two heads and periodicity 24, with lookback 8, horizon 3, two
  // experts and order 2. The parameters are then redrawn in [-0.3, 0.3).
  auto st = gs::new_trainable_graph_transformer_state(n, 4, 2, 24, 4, lookback, z, 2, 2);
  ostrel::common::SplitMix64 prng(41);
  for (double& p : st.parameters) p = (prng.next_f64() - 0.5) * 0.6;
  st.steps = 11;
  st.target_scale = 1.7;
  st.normalized_zero = -0.25;
  st.periodic_short_lag = 1;  // weekly: the short seasonal patch is one patch back
  // 0 -> 1, 0 -> 2, 1 -> 3, 3 -> 0, 2 -> 2; row-normalised as the fit passes it.
  auto raw = gs::new_csr_adjacency({0, 2, 3, 4, 5}, {1, 2, 3, 2, 0}, {0.7, 1.3, 0.4, 0.9, 0.6}, n);
  if (!raw) return 1;
  // The loss reads the row-normalised graph, while the frame keeps the raw one.
  const gs::CsrAdjacency graph = gs::row_normalize_csr(*raw);

  const auto history = seeded_rows(t_count, n, 42);
  gs::GraphTemporalFrame frame = frame_of(*raw, history, z);
  frame.frequency = "weekly";
  frame.owner_mask = std::vector<bool>{true, true, false, true};
  std::vector<std::vector<bool>> active(t_count, std::vector<bool>(n, true)), imputed(t_count, std::vector<bool>(n));
  std::vector<std::vector<double>> weights(t_count, std::vector<double>(n));
  ostrel::common::SplitMix64 rng(43);
  // Weights come from five choices, one of them 0. About one entry in seven is inactive and about
  // one in nine is imputed.
  const double choices[] = {0.25, 0.5, 1.0, 2.0, 0.0};
  for (std::uint64_t t = 0; t < t_count; ++t)
    for (std::uint64_t i = 0; i < n; ++i) {
      weights[t][i] = choices[rng.next_u64() % 5];
      active[t][i] = rng.next_u64() % 7 != 0;
      imputed[t][i] = rng.next_u64() % 9 == 0;
    }
  // Origin 5 (rows 13-15): no weight at all. Origin 10 (rows 18-20): two
  // entries of 0.25, a total below 1.
  for (std::uint64_t t = 13; t < 16; ++t) weights[t].assign(n, 0.0);
  for (std::uint64_t t = 18; t < 21; ++t) {
    weights[t].assign(n, 0.0);
    active[t].assign(n, true);
    imputed[t].assign(n, false);
  }
  weights[18][0] = 0.25;
  weights[20][3] = 0.25;
  imputed[19][1] = true;
  weights[19][1] = 2.0;  // imputed: never counts
  weights[19][2] = 2.0;  // unowned: never counts
  frame.target_mask = ::ostrel::graph_st::time_node_table<std::uint8_t>(active);
  frame.imputed_mask = ::ostrel::graph_st::time_node_table<std::uint8_t>(imputed);
  frame.target_weights = ::ostrel::graph_st::time_node_table<double>(weights);

  std::vector<std::vector<double>> targets = history;
  for (auto& row : targets) row[2] = st.normalized_zero;  // the unowned node blanked, as the fit does
  // Only origins with a full lookback plus horizon qualify: o + 8 + 3 <= 24 gives 0..13, fourteen
  // origins. Since starts[o] equals o, cache[o] belongs to origin o, which cache_json(cache[o])
  // below relies on.
  std::vector<std::uint64_t> starts;
  for (std::uint64_t o = 0; o + lookback + z <= t_count; ++o) starts.push_back(o);
  gs::LsttnWindowContext ctx;
  ctx.state = &st;
  ctx.lookback = lookback;
  ctx.window_starts = starts;
  ctx.history = history;
  ctx.loss_targets = targets;
  ctx.graph = &graph;
  ctx.frame = &frame;
  std::vector<gs::FrozenPatchCache> cache;
  // Caches are built from ctx before frozen_cache is set, then attached for the loss calls.
  for (std::uint64_t o : starts) cache.push_back(gs::frozen_window_patches(ctx, o));
  ctx.frozen_cache = &cache;

  const auto layout = gs::graph_transformer_layout_of(st);
  std::string out = "[";
  // Origins 2, 5 (no weight), 10 (weight total 0.5) and 13, the last valid origin.
  for (std::uint64_t o : {2u, 5u, 10u, 13u}) {
    const gs::LsttnWindowLoss l = gs::lsttn_window_loss(ctx, o);
    // The window covers rows o to o + 7, and the targets are rows o + 8 to o + 10.
    const std::vector<std::vector<double>> window(history.begin() + static_cast<std::ptrdiff_t>(o),
                                                  history.begin() + static_cast<std::ptrdiff_t>(o + lookback));
    std::vector<std::vector<double>> w_rows, y_rows;
    std::string active_rows = "[", imputed_rows = "[";
    for (std::uint64_t h = 0; h < z; ++h) {
      const std::uint64_t t = o + lookback + h;
      w_rows.push_back(weights[t]);
      y_rows.push_back(targets[t]);
      active_rows += (h ? "," : "") + bools_json(active[t]);
      imputed_rows += (h ? "," : "") + bools_json(imputed[t]);
    }
    // The active and imputed arrays are closed by the ']' in this format string.
    out += fmt::format(
        "{}{{\"profile\":\"long_short_fusion\",\"nodes\":{},\"hidden\":{},\"heads\":{},\"periodicity\":{},"
        "\"recent\":{},\"horizons\":{},\"experts\":{},\"order\":{},\"short_lag\":1,\"steps_counter\":{},"
        "\"window_start\":{},\"training\":true,\"excluded\":null,\"cache\":{},\"offsets\":{},\"parameters\":{},"
        "\"window\":{},\"indptr\":{},\"indices\":{},\"data\":{},\"target_scale\":1.7,\"loss_targets\":{},"
        "\"weights\":{},\"active\":{}],\"imputed\":{}],\"owner\":{},\"loss\":{:.17g},\"gradient\":{}}}",
        out.size() > 1 ? "," : "", st.nodes, st.hidden, st.attention_heads, st.periodicity, st.recent_window,
        st.horizons, st.experts, st.graph_order, st.steps, o, cache_json(cache[o]), offsets_json(layout),
        list(st.parameters), rows_json(window), ulist(graph.indptr), ulist(graph.indices), list(graph.data),
        rows_json(y_rows), rows_json(w_rows), active_rows, imputed_rows, bools_json(*frame.owner_mask), l.loss,
        list(l.gradient));
  }
  fmt::print("{}]\n", out);
  return 0;
}

int run_predict() {
  const gs::ComputeBackendSelection cpu{"cpu", "cpu", {"cpu"}};
  std::string out = "[";
  for (const auto profile : {gs::GraphTransformerProfile::gated_graph_temporal,
                             gs::GraphTransformerProfile::long_short_fusion}) {
    // Only the fusion profile gets time-of-day phases; the other prints null for them.
    const bool fusion = profile == gs::GraphTransformerProfile::long_short_fusion;
    const std::uint64_t n = 3, lookback = 8, s = 3, t_count = 12;
    gs::PaperGraphTransformerConfig c;
    c.profile = profile;
    c.lookback = lookback;
    c.hidden_size = 4;
    c.attention_heads = 2;
    c.graph_order = 2;
    c.experts = 2;
    c.periodicity = 24;
    c.recent_window = 4;
    c.backend = cpu;
    auto model = gs::new_paper_graph_transformer(c);
    if (!model) return 1;
    gs::PaperGraphTransformerForecaster f = *model;
    f.node_ids = {"a", "b", "c"};
    f.frequency = "hourly";
    f.horizon = s;
    // Node 0 links to 1 (0.5) and 2 (1.5), node 1 to 0, and node 2 to 1. Row normalisation turns
    // node 0's weights into 0.25 and 0.75.
    auto raw = gs::new_csr_adjacency({0, 2, 3, 4}, {1, 2, 0, 1}, {0.5, 1.5, 1.0, 2.0}, n);
    if (!raw) return 1;
    f.adjacency = gs::row_normalize_csr(*raw);
    // The state matches the config: 3 nodes, hidden 4, 2 heads, periodicity 24, recent window 4,
    // lookback 8, horizon 3, 2 experts and order 2. Each profile gets its own parameter seed.
    auto st = gs::new_trainable_graph_transformer_state(n, 4, 2, 24, 4, lookback, s, 2, 2);
    ostrel::common::SplitMix64 rng(fusion ? 51 : 52);
    for (double& p : st.parameters) p = (rng.next_f64() - 0.5) * 0.6;
    st.steps = 9;
    f.trainable_state = st;
    f.history = seeded_rows(t_count, n, 53);
    if (fusion) {
      // Phases one step apart; the last row's 0.99 wraps to 0.99 + 1/24 - 1.
      std::vector<std::vector<double>> phases(t_count, std::vector<double>(n));
      for (std::uint64_t t = 0; t < t_count; ++t)
        for (std::uint64_t i = 0; i < n; ++i)
          phases[t][i] = std::fmod(0.99 - static_cast<double>(t_count - 1 - t) / 24.0 + 0.1 * i + 2.0, 1.0);
      phases.back()[0] = 0.99;
      f.history_time_features = phases;
      f.covariate_roles = std::vector<std::string>{"time_of_day"};
    }
    f.owner_mask = {true, true, true};
    f.target_mean = 0.3;
    f.target_scale = 1.7;
    // Seven steps are requested from a forecaster whose horizon is 3; a failure prints its error
    // and returns 1.
    auto pred = gs::predict_paper_transformer(f, 7);
    if (!pred) {
      fmt::print(stderr, "{}\n", pred.error().display());
      return 1;
    }
    const auto layout = gs::graph_transformer_layout_of(st);
    out += fmt::format(
        "{}{{\"profile\":\"{}\",\"nodes\":{},\"hidden\":{},\"heads\":{},\"periodicity\":{},\"recent\":{},"
        "\"horizons\":{},\"experts\":{},\"order\":{},\"short_lag\":0,\"steps_counter\":{},\"lookback\":{},"
        "\"offsets\":{},\"parameters\":{},\"history\":{},\"phases\":{},\"indptr\":{},\"indices\":{},\"data\":{},"
        "\"target_mean\":0.3,\"target_scale\":1.7,\"prediction\":{}}}",
        out.size() > 1 ? "," : "", gs::graph_transformer_profile_name(profile), n, st.hidden, st.attention_heads,
        st.periodicity, st.recent_window, st.horizons, st.experts, st.graph_order, st.steps, lookback,
        offsets_json(layout), list(st.parameters), rows_json(f.history),
        f.history_time_features ? rows_json(*f.history_time_features) : std::string("null"),
        ulist(f.adjacency->indptr), ulist(f.adjacency->indices), list(f.adjacency->data), rows_json(*pred));
  }
  fmt::print("{}]\n", out);
  return 0;
}

int run_batch(std::uint64_t n, std::uint64_t hidden, std::uint64_t lookback, std::uint64_t windows,
              std::size_t threads, int repeats) {
  // The fit's shapes: periodicity 24 (patch width 1), horizon 12, 4 heads, a
  // ring graph with one chord per node, frozen cache built beforehand.
  const std::uint64_t z = 12, t_count = lookback + z + windows - 1;
  auto st = gs::new_trainable_graph_transformer_state(n, hidden, 4, 24, std::min<std::uint64_t>(lookback, 12),
                                                      lookback, z, 4, 2);
  st.periodic_short_lag = 1;
  std::vector<std::uint64_t> indptr{0}, indices;
  std::vector<double> data;
  // Node i links to i + 1 and to i + n/3 + 1 (mod n) with weights 1 and 0.5, which row
  // normalisation turns into 2/3 and 1/3.
  for (std::uint64_t i = 0; i < n; ++i) {
    indices.push_back((i + 1) % n);
    indices.push_back((i + n / 3 + 1) % n);
    data.push_back(1.0);
    data.push_back(0.5);
    indptr.push_back(indices.size());
  }
  auto raw = gs::new_csr_adjacency(indptr, indices, data, n);
  if (!raw) return 1;
  const gs::CsrAdjacency graph = gs::row_normalize_csr(*raw);
  const auto history = seeded_rows(t_count, n, 61);
  const gs::GraphTemporalFrame frame = frame_of(*raw, history, z);
  std::vector<std::uint64_t> starts(windows);
  for (std::uint64_t o = 0; o < windows; ++o) starts[o] = o;
  gs::LsttnWindowContext ctx;
  ctx.state = &st;
  ctx.lookback = lookback;
  ctx.window_starts = starts;
  ctx.history = history;
  // The history itself serves as the loss targets.
  ctx.loss_targets = history;
  ctx.graph = &graph;
  ctx.frame = &frame;
  gs::StepScratchPool scratch;  // as the fit's batches do
  ctx.scratch = &scratch;
  ostrel::common::ThreadPool pool(threads);
  // One frozen cache per origin is built on the pool before timing starts; the index equals the
  // origin because starts[o] is o.
  std::vector<gs::FrozenPatchCache> cache = pool.run(
      [&] { return ostrel::common::map_indices<gs::FrozenPatchCache>(windows, [&](std::size_t o) {
              return gs::frozen_window_patches(ctx, o);
            }); });
  ctx.frozen_cache = &cache;
  double best = 1e300, mean_loss = 0.0;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    // Timed region: the window losses run in parallel on the pool, then the gradients are summed
    // and the mean loss over all windows is returned. Only the last repeat's mean is printed.
    const double loss = pool.run([&] {
      auto losses = ostrel::common::map_indices<gs::LsttnWindowLoss>(
          windows, [&](std::size_t k) { return gs::lsttn_window_loss(ctx, starts[k]); });
      std::vector<double> gradient(st.parameters.size(), 0.0);
      double sum = 0.0;
      for (const auto& l : losses) {
        for (std::size_t k = 0; k < gradient.size(); ++k) gradient[k] += l.gradient[k];
        sum += l.loss;
      }
      return sum / static_cast<double>(windows);
    });
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    mean_loss = loss;
  }
  fmt::print("batch_s={:.6f} loss={:.9g}\n", best, mean_loss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The step, cache and batch modes need exactly 12, 6 and 8 arguments. Anything unmatched prints
  // the usage and returns 2.
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "encoder") return run_encoder();
  if (cmd == "supervised") return run_supervised();
  if (cmd == "step" && argc == 12) return run_step(argv + 2, std::stoi(argv[11]));
  if (cmd == "cache" && argc == 6)
    return run_cache(std::stoull(argv[2]), std::stoull(argv[3]), std::stoull(argv[4]), std::stoi(argv[5]));
  if (cmd == "pretrain") return run_pretrain();
  if (cmd == "window") return run_window();
  if (cmd == "predict") return run_predict();
  if (cmd == "batch" && argc == 8)
    return run_batch(std::stoull(argv[2]), std::stoull(argv[3]), std::stoull(argv[4]), std::stoull(argv[5]),
                     std::stoull(argv[6]), std::stoi(argv[7]));
  fmt::print(stderr, "usage: bench_graph_train_driver encoder | cache <nodes> <patches> <hidden> <repeats>\n");
  return 2;
}
