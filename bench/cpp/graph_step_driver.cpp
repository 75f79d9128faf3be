// Driver of bench/graph_step_check.py and bench/graph_step_bench.py: runs
// the graph transformer step and prints what the Python side compares
// against its PyTorch model.
//
//   bench_graph_step_driver check
//       one JSON object: per case the sizes, layout offsets, parameters,
//       window, graph, flags, hop table, the step's predictions, routing and
//       node states, the squared-error loss against `targets` and its
//       gradient from tape_gradient
//   bench_graph_step_driver case <profile> <N> <H> <heads> <T> <Z> <E> <K> <P>
//       the same JSON for one case of these sizes (~4 out-edges per node),
//       without outputs: the bench feeds it to the PyTorch model
//   bench_graph_step_driver time <profile> <N> <H> <heads> <T> <Z> <E> <K> <P> <repeats>
//       times recording and the reverse pass on that case; prints
//       "record_s=<best> reverse_s=<best> nodes=<count> tape_bytes=<bytes>"
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/rng.hpp"
#include "graph_st/transformer/step.hpp"

namespace gs = ostrel::graph_st;

namespace {

// Holds everything one step needs besides the tape: the state and its parameters, the input
// window, the graph, an optional frozen cache, flags and the loss targets.
struct Case {
  gs::GraphTransformerProfile profile = gs::GraphTransformerProfile::gated_graph_temporal;
  gs::TrainableGraphTransformerState state;
  std::vector<std::vector<double>> window;
  gs::CsrAdjacency graph;
  // Read only when has_cache is true; otherwise the step receives a null cache pointer.
  gs::FrozenPatchCache cache;
  bool has_cache = false;
  // When empty, no expert is excluded, and the JSON shows null.
  std::optional<std::uint64_t> excluded;
  bool training = false;
  std::uint64_t window_start = 0;
  // Consumed row-major in the same order append_loss walks the predictions.
  std::vector<double> targets;  // N x Z
};

// Formats doubles with 17 significant digits, which is enough for the Python side to recover each
// double exactly.
std::string list(const std::vector<double>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{:.17g}", i ? "," : "", v[i]);
  return out + "]";
}

template <class T>
std::string ulist(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i ? "," : "", v[i]);
  return out + "]";
}

// Linear search over the five profiles by their printed name. An unknown name exits with status 2.
gs::GraphTransformerProfile profile_named(std::string_view name) {
  for (const auto p : {gs::GraphTransformerProfile::heterogeneous_mo_e, gs::GraphTransformerProfile::efficient_high_order,
                       gs::GraphTransformerProfile::long_short_fusion, gs::GraphTransformerProfile::gated_graph_temporal,
                       gs::GraphTransformerProfile::spatial_shift_graphon_mo_e})
    if (gs::graph_transformer_profile_name(p) == name) return p;
  fmt::print(stderr, "unknown profile {}\n", name);
  std::exit(2);
}

gs::CsrAdjacency make_graph(std::vector<std::uint64_t> indptr, std::vector<std::uint64_t> indices,
                            std::vector<double> data) {
  // The node count is one less than the length of indptr.
  const std::size_t n = indptr.size() - 1;
  auto g = gs::new_csr_adjacency(std::move(indptr), std::move(indices), std::move(data), n);
  if (!g) {
    fmt::print(stderr, "{}\n", g.error().display());
    std::exit(2);
  }
  return std::move(*g);
}

// About `degree` distinct out-edges per node with weights in [0.2, 1.2).
gs::CsrAdjacency random_graph(std::uint64_t n, std::uint64_t degree, bool self_loops, std::uint64_t seed) {
  ostrel::common::SplitMix64 rng(seed);
  std::vector<std::uint64_t> indptr{0}, indices;
  std::vector<double> data;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::vector<std::uint64_t> row;
    // Each node draws `degree` candidate targets. Duplicates, and self edges unless allowed, are
    // skipped rather than redrawn, so a row may end up with fewer edges or none. With n of 1 or
    // less, no edges are drawn.
    for (std::uint64_t k = 0; k < degree && n > 1; ++k) {
      const std::uint64_t j = rng.next_u64() % n;
      if ((j == i && !self_loops) || std::find(row.begin(), row.end(), j) != row.end()) continue;
      row.push_back(j);
    }
    for (const std::uint64_t j : row) {
      indices.push_back(j);
      // Weights are drawn only after the row's targets are chosen, so each weight comes from 0.2
      // plus a draw in [0, 1).
      data.push_back(0.2 + rng.next_f64());
    }
    indptr.push_back(indices.size());
  }
  return make_graph(std::move(indptr), std::move(indices), std::move(data));
}

Case make_case(gs::GraphTransformerProfile profile, std::uint64_t N, std::uint64_t H, std::uint64_t heads,
               std::uint64_t T, std::uint64_t Z, std::uint64_t E, std::uint64_t K, std::uint64_t P,
               std::uint64_t recent, std::uint64_t short_lag, gs::CsrAdjacency graph, std::uint64_t seed) {
  Case c;
  c.profile = profile;
  // Arguments follow the order nodes, hidden, heads, periodicity, recent window, lookback,
  // horizons, experts and order, so the state's lookback is 2T.
  c.state = gs::new_trainable_graph_transformer_state(N, H, heads, P, recent, 2 * T, Z, E, K);
  ostrel::common::SplitMix64 rng(seed);
  // The draw order is parameters in [-0.4, 0.4), then the window in [-1, 1), then targets in
  // [-0.5, 0.5). Reordering these draws changes every value.
  for (double& p : c.state.parameters) p = (rng.next_f64() - 0.5) * 0.8;
  c.state.steps = 3 + seed;
  c.state.periodic_short_lag = short_lag;
  c.window.assign(T, std::vector<double>(N));
  for (auto& row : c.window)
    for (double& v : row) v = rng.next_f64() * 2.0 - 1.0;
  c.graph = std::move(graph);
  c.window_start = 5 + seed;
  c.targets.resize(N * Z);
  for (double& v : c.targets) v = rng.next_f64() - 0.5;
  return c;
}

// The input stores pointers to the Case's graph and cache, so the Case must outlive the step call
// that uses the input.
gs::GraphTransformerStepInput input_of(const Case& c) {
  gs::GraphTransformerStepInput in;
  in.profile = c.profile;
  in.window = c.window;
  // The step count equals the number of window rows, T.
  in.steps = c.window.size();
  in.graph = &c.graph;
  in.window_start = c.window_start;
  in.frozen_patch_cache = c.has_cache ? &c.cache : nullptr;
  in.excluded_expert = c.excluded;
  in.training = c.training;
  return in;
}

// Appends the sum of squared errors to the tape. Targets are consumed in prediction row order, so
// there must be at least as many targets as predictions. A prediction of 0.3 against a target of
// 0.1 adds 0.04.
gs::TapeIndex append_loss(gs::ScalarTape& tape, const gs::NodeList& predictions, const std::vector<double>& targets) {
  gs::TapeIndex acc = gs::tape_constant(tape, 0.0);
  std::size_t k = 0;
  for (const auto& row : predictions)
    for (const gs::TapeIndex p : row) {
      // The difference is formed as prediction plus the negated target, recorded as a constant.
      const gs::TapeIndex d = gs::tape_add(tape, p, gs::tape_constant(tape, -targets[k++]));
      acc = gs::tape_add(tape, acc, gs::tape_mul(tape, d, d));
    }
  return acc;
}

std::string values_of(const gs::ScalarTape& tape, const gs::NodeList& rows) {
  std::string out = "[";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<double> v;
    for (const gs::TapeIndex i : rows[r]) v.push_back(tape.value(i));
    out += (r ? "," : "") + list(v);
  }
  return out + "]";
}

// Hand-builds one case's JSON. With outputs, it also runs the step and appends the hop table,
// predictions, routing, node states, loss, gradient and tape size.
std::string case_json(const Case& c, bool with_outputs) {
  const auto& s = c.state;
  const auto layout = gs::graph_transformer_layout_of(s);
  std::vector<std::uint64_t> offsets(layout.offsets.begin(), layout.offsets.end());
  std::string out = fmt::format(
      "{{\"profile\":\"{}\",\"nodes\":{},\"hidden\":{},\"heads\":{},\"periodicity\":{},\"recent\":{},"
      "\"horizons\":{},\"experts\":{},\"order\":{},\"short_lag\":{},\"steps_counter\":{},\"window_start\":{},"
      "\"training\":{},\"excluded\":{},\"offsets\":{},\"parameters\":{},\"window\":[",
      gs::graph_transformer_profile_name(c.profile), s.nodes, s.hidden, s.attention_heads, s.periodicity,
      s.recent_window, s.horizons, s.experts, s.graph_order, s.periodic_short_lag, s.steps, c.window_start,
      c.training ? "true" : "false", c.excluded ? fmt::format("{}", *c.excluded) : std::string("null"),
      ulist(offsets), list(s.parameters));
  for (std::size_t t = 0; t < c.window.size(); ++t) out += (t ? "," : "") + list(c.window[t]);
  out += fmt::format("],\"indptr\":{},\"indices\":{},\"data\":{},\"targets\":{},\"cache\":", ulist(c.graph.indptr),
                     ulist(c.graph.indices), list(c.graph.data), list(c.targets));
  // Written as nested lists, per patch and then per node, with the cache's floats widened to
  // doubles.
  if (c.has_cache) {
    out += "[";
    for (std::size_t p = 0; p < c.cache.size(); ++p) {
      out += p ? ",[" : "[";
      for (std::size_t n = 0; n < c.cache.nodes; ++n) {
        const std::span<const float> row = c.cache.row(p, n);
        const std::vector<double> v(row.begin(), row.end());
        out += (n ? "," : "") + list(v);
      }
      out += "]";
    }
    out += "]";
  } else {
    out += "null";
  }
  if (with_outputs) {
    const auto hops = gs::hop_distances(c.graph, s.nodes);
    out += ",\"hops\":[";
    for (std::size_t i = 0; i < hops.size(); ++i) out += (i ? "," : "") + ulist(hops[i]);
    out += "]";
    gs::GraphTransformerStepOutput r = gs::graph_transformer_step(s, input_of(c));
    const gs::TapeIndex loss = append_loss(r.tape, r.predictions, c.targets);
    // Asks for one gradient entry per state parameter.
    const std::vector<double> g = gs::tape_gradient(r.tape, loss, s.parameters.size());
    out += fmt::format(",\"predictions\":{},\"routing\":{},\"node_states\":{},\"loss\":{:.17g},\"gradient\":{},"
                       "\"tape_nodes\":{}",
                       values_of(r.tape, r.predictions), values_of(r.tape, r.routing),
                       values_of(r.tape, r.node_states), r.tape.value(loss), list(g), r.tape.size());
  }
  return out + "}";
}

// Small cases over every profile: self loops, an empty row, T = 1, unequal
// heads, missing seasonal patches, a frozen cache, training dropout and an
// excluded expert.
std::vector<Case> check_cases() {
  using P = gs::GraphTransformerProfile;
  // 0 -> 1, 0 -> 2, 1 -> 1, 1 -> 3, 3 -> 0; node 2 has no edges.
  auto fixture = [] { return make_graph({0, 2, 4, 4, 5}, {1, 2, 1, 3, 0}, {0.7, 1.3, 0.4, 0.9, -0.6}); };
  std::vector<Case> cases;
  std::uint64_t seed = 1;
  for (const P p : {P::heterogeneous_mo_e, P::efficient_high_order, P::long_short_fusion, P::gated_graph_temporal,
                    P::spatial_shift_graphon_mo_e}) {
    // N = 4, H = 4 with 2 heads, T = 6; P = 4 with short lag 2 keeps both
    // seasonal patches.
    cases.push_back(make_case(p, 4, 4, 2, 6, 2, 2, 2, 4, 3, 2, fixture(), seed++));
    // N = 6 without self loops, T = 8; H = 5 with 2 heads (widths 2, 3);
    // P = 48 (patch width 2) leaves no seasonal patch; r = T = 4.
    Case b = make_case(p, 6, 5, 2, 4, 2, 2, 2, 48, 4, 0, random_graph(6, 2, false, seed), seed);
    // Both the random graph and the case values above use the same seed, which is advanced only
    // afterwards.
    ++seed;
    b.training = true;
    if (p == P::spatial_shift_graphon_mo_e) b.excluded = 1;
    cases.push_back(std::move(b));
    // T = 1 with one head and one expert, and three orders.
    cases.push_back(make_case(p, 3, 4, 1, 1, 2, 1, 3, 24, 2, 0, random_graph(3, 2, true, seed), seed));
    ++seed;
  }
  // A frozen cache of 5 patches for the fusion.
  Case f = make_case(P::long_short_fusion, 4, 4, 2, 6, 2, 2, 2, 4, 3, 2, fixture(), 40);
  ostrel::common::SplitMix64 rng(77);
  f.cache = gs::FrozenPatchCache(5, 4, 4);
  // Cache values come from a separate generator seeded with 77, in [-0.5, 0.5).
  for (float& v : f.cache.values) v = static_cast<float>(rng.next_f64() - 0.5);
  f.has_cache = true;
  f.training = true;
  cases.push_back(std::move(f));
  return cases;
}

// argv[2] names the profile and argv[3..10] give N, H, heads, T, Z, E, K and P. The recent window
// is fixed at 12 and the short lag at 0, and both the graph and the values use seed 17.
Case bench_case(char** argv) {
  const auto u = [&](int i) { return static_cast<std::uint64_t>(std::stoull(argv[i])); };
  const std::uint64_t N = u(3);
  return make_case(profile_named(argv[2]), N, u(4), u(5), u(6), u(7), u(8), u(9), u(10), 12, 0,
                   random_graph(N, 4, false, 17), 17);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "check") {
    std::string out = "{\"cases\":[";
    const auto cases = check_cases();
    for (std::size_t i = 0; i < cases.size(); ++i) out += (i ? "," : "") + case_json(cases[i], true);
    // The closing "]}" ends the cases array and the outer object; "}}" is fmt's escape for a
    // brace.
    fmt::print("{}]}}\n", out);
    return 0;
  }
  // Requires argv[10], the last size argument.
  if (mode == "case" && argc >= 11) {
    fmt::print("{}\n", case_json(bench_case(argv), false));
    return 0;
  }
  // Requires argv[11], the repeat count.
  if (mode == "time" && argc >= 12) {
    const Case c = bench_case(argv);
    const int repeats = std::stoi(argv[11]);
    double best_record = 1e300, best_reverse = 1e300;
    std::size_t nodes = 0;
    for (int r = 0; r < repeats; ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      // The recording time covers the forward step plus appending the loss; the reverse time
      // covers tape_gradient alone.
      gs::GraphTransformerStepOutput out = gs::graph_transformer_step(c.state, input_of(c));
      const gs::TapeIndex loss = append_loss(out.tape, out.predictions, c.targets);
      const auto t1 = std::chrono::steady_clock::now();
      const std::vector<double> g = gs::tape_gradient(out.tape, loss, c.state.parameters.size());
      const auto t2 = std::chrono::steady_clock::now();
      best_record = std::min(best_record, std::chrono::duration<double>(t1 - t0).count());
      best_reverse = std::min(best_reverse, std::chrono::duration<double>(t2 - t1).count());
      // The node count reported is the one from the final repeat.
      nodes = out.tape.size();
      // g[0] == g[0] is false only when g[0] is NaN, and even then an empty string is printed. The
      // line only reads the gradient.
      if (!(g[0] == g[0])) std::fputs("", stderr);
    }
    fmt::print("record_s={:.6f} reverse_s={:.6f} nodes={} tape_bytes={}\n", best_record, best_reverse, nodes,
               nodes * (sizeof(gs::TapeNode) + sizeof(std::uint8_t)));
    return 0;
  }
  std::fputs("usage: bench_graph_step_driver check | case <profile> N H heads T Z E K P | time ... repeats\n", stderr);
  return 2;
}
