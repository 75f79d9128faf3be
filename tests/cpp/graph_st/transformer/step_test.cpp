/*
 * Tests the recorder that turns one window of a graph transformer into a scalar tape, for each of
 * the five profiles. Helpers build a seeded state, a random window and a small CSR graph, then
 * bundle them into a `StepRun` whose input points at the run's own graph copy. Each test calls
 * `graph_transformer_step` and checks its outputs: prediction, node-state and routing shapes,
 * repeatable tape structure, and the exact node count that `step_tape_node_count` predicts without
 * recording. It also checks the reverse pass against central differences, the values against
 * fixture numbers rebuilt from fixed seeds, and that bad inputs throw `std::logic_error`.
 */
#include "graph_st/transformer/step.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/rng.hpp"
#include "graph_st/transformer/kernels.hpp"
#include "graph_st/transformer/step_detail.hpp"

namespace ostrel::graph_st {
namespace {

using Profile = GraphTransformerProfile;

// Every profile loop in these tests walks this list, so each check runs once per profile.
constexpr Profile kProfiles[] = {Profile::heterogeneous_mo_e, Profile::efficient_high_order,
                                 Profile::long_short_fusion, Profile::gated_graph_temporal,
                                 Profile::spatial_shift_graphon_mo_e};

CsrAdjacency step_csr(std::vector<std::uint64_t> indptr, std::vector<std::uint64_t> indices,
                      std::vector<double> data) {
  // The node count is one less than the row-pointer length, so `{0, 2, 4, 4, 5}` gives 4 nodes.
  const std::size_t n = indptr.size() - 1;
  auto a = new_csr_adjacency(std::move(indptr), std::move(indices), std::move(data), n);
  EXPECT_TRUE(a);
  return std::move(*a);
}

// 0 -> 1, 0 -> 2, 1 -> 1 (self loop), 1 -> 3, 3 -> 0 (negative weight);
// node 2 has no edges; node 0 has in-degree 1, node 1 in-degree 2.
CsrAdjacency step_graph() { return step_csr({0, 2, 4, 4, 5}, {1, 2, 1, 3, 0}, {0.7, 1.3, 0.4, 0.9, -0.6}); }

// Defaults shared by most tests: 4 nodes, hidden width 4 split over 2 heads, 2 horizons, 2 experts
// and a step counter of 5.
struct StepCase {
  std::uint64_t nodes = 4, hidden = 4, heads = 2, periodicity = 4, recent = 3, context = 6;
  std::uint64_t horizons = 2, experts = 2, order = 2, steps_counter = 5, short_lag = 0;
};

// A state with parameters spread wider than the initial draw, so that the
// blocks have signal to check.
TrainableGraphTransformerState step_state(const StepCase& c, std::uint64_t seed = 11) {
  TrainableGraphTransformerState s = new_trainable_graph_transformer_state(
      c.nodes, c.hidden, c.heads, c.periodicity, c.recent, c.context, c.horizons, c.experts, c.order);
  common::SplitMix64 rng(seed);
  // Each draw is centred at zero and scaled by 0.8, replacing the initial parameters with a seeded
  // spread.
  for (double& p : s.parameters) p = (rng.next_f64() - 0.5) * 0.8;
  // The step counter and short lag are set on the state so that tests can vary them through
  // `StepCase`.
  s.steps = c.steps_counter;
  s.periodic_short_lag = c.short_lag;
  return s;
}

// Builds T rows of N values from a fixed seed, so two calls with the same arguments give the same
// window.
std::vector<std::vector<double>> step_window(std::uint64_t T, std::uint64_t N, std::uint64_t seed = 3) {
  common::SplitMix64 rng(seed);
  std::vector<std::vector<double>> w(T, std::vector<double>(N));
  for (auto& row : w)
    for (double& v : row) v = rng.next_f64() * 2.0 - 1.0;
  return w;
}

// Owns the window, a copy of the graph and the cache, so the input's graph and cache pointers can
// refer to storage inside the same run.
struct StepRun {
  std::vector<std::vector<double>> window;
  CsrAdjacency graph;
  FrozenPatchCache cache;
  GraphTransformerStepInput input;
};

StepRun step_run(Profile profile, std::uint64_t T, const CsrAdjacency& graph, std::uint64_t N) {
  // The graph is copied into the run, and `input.graph` is then pointed at that copy rather than
  // at the caller's argument.
  StepRun r{step_window(T, N), graph, {}, {}};
  r.input.profile = profile;
  r.input.window = r.window;
  r.input.steps = T;
  r.input.graph = &r.graph;
  // A fixed window start keeps every run comparable across calls.
  r.input.window_start = 7;
  return r;
}

// Fixed seed 99, so every cache with the same shape holds the same values.
FrozenPatchCache step_cache(std::uint64_t patches, std::uint64_t N, std::uint64_t H) {
  common::SplitMix64 rng(99);
  FrozenPatchCache c(patches, N, H);
  for (float& v : c.values) v = static_cast<float>(rng.next_f64() - 0.5);
  return c;
}

// Predicts the tape length from the state's sizes, the graph and the input's window flags without
// recording a step.
std::uint64_t counted(const TrainableGraphTransformerState& s, const GraphTransformerStepInput& in) {
  return step_tape_node_count(in.profile, graph_transformer_step_sizes(s), *in.graph,
                              graph_transformer_step_window(in));
}

// Appends 0.5 sum of squared (prediction - target) to the tape.
TapeIndex squared_error(ScalarTape& tape, const NodeList& predictions) {
  // Starts from a constant zero node and adds one squared difference per prediction, building the
  // loss on the same tape as the step.
  TapeIndex acc = tape_constant(tape, 0.0);
  double target = 0.25;
  for (const NodeVector& row : predictions)
    for (const TapeIndex p : row) {
      const TapeIndex d = tape_add(tape, p, tape_constant(tape, -target));
      acc = tape_add(tape, acc, tape_mul(tape, d, d));
      // Targets alternate in sign and halve: 0.25, -0.125, 0.0625, and so on across predictions in
      // row order.
      target = -target * 0.5;
    }
  return acc;
}

// Records a fresh step for the given state and returns the loss value; the finite-difference
// checks call this with nudged parameters.
double loss_of(const TrainableGraphTransformerState& s, const GraphTransformerStepInput& in) {
  GraphTransformerStepOutput out = graph_transformer_step(s, in);
  return out.tape.value(squared_error(out.tape, out.predictions));
}

std::string profile_label(Profile p) { return std::string(graph_transformer_profile_name(p)); }

TEST(GraphTransformerStep, ShapesOfEveryProfile) {
  const StepCase c;
  const auto s = step_state(c);
  for (const Profile p : kProfiles) {
    SCOPED_TRACE(profile_label(p));
    StepRun r = step_run(p, 5, step_graph(), c.nodes);
    const auto out = graph_transformer_step(s, r.input);
    ASSERT_EQ(out.predictions.size(), c.nodes);
    ASSERT_EQ(out.node_states.size(), c.nodes);
    for (std::uint64_t n = 0; n < c.nodes; ++n) {
      EXPECT_EQ(out.predictions[n].size(), c.horizons);
      EXPECT_EQ(out.node_states[n].size(), c.hidden);
      for (const TapeIndex i : out.predictions[n]) EXPECT_TRUE(std::isfinite(out.tape.value(i)));
    }
    // Parameter leaves come first: leaf j is node j.
    EXPECT_EQ(out.tape.node(17).kind, static_cast<std::uint64_t>(TapeNodeKind::Parameter));
    // For a parameter leaf the left field holds the parameter index, so leaf 17 points at itself.
    EXPECT_EQ(out.tape.node(17).left, 17u);
    if (p == Profile::heterogeneous_mo_e) {
      // Node 0 router 1, node 0 router 2, node 1 router 1, ...
      ASSERT_EQ(out.routing.size(), 2 * c.nodes);
      for (std::size_t k = 0; k < out.routing.size(); ++k) {
        ASSERT_EQ(out.routing[k].size(), c.experts);
        double sum = 0.0;
        for (const TapeIndex i : out.routing[k]) sum += out.tape.value(i);
        // Each router's weights sum to one within 1e-12.
        EXPECT_NEAR(sum, 1.0, 1e-12);
        if (k > 0) {
          // Routers are recorded in increasing tape order: each one ends before the next begins.
          EXPECT_LT(out.routing[k - 1].back(), out.routing[k].front());
        }
      }
      // Node 0's second router is recorded before node 0's first prediction, and node 1's first
      // router after node 0's last, so each node is finished before the next one starts.
      EXPECT_LT(out.routing[1].back(), out.predictions[0][0]);
      EXPECT_GT(out.routing[2].front(), out.predictions[0][1]);
    } else {
      EXPECT_TRUE(out.routing.empty());
    }
  }
}

TEST(GraphTransformerStep, RepeatableAndDeferredBuildTheSameStructure) {
  const StepCase c;
  const auto s = step_state(c);
  for (const Profile p : kProfiles) {
    SCOPED_TRACE(profile_label(p));
    StepRun r = step_run(p, 4, step_graph(), c.nodes);
    r.input.training = true;
    const auto a = graph_transformer_step(s, r.input);
    const auto b = graph_transformer_step(s, r.input);
    // Two identical calls must record identical nodes, kinds and prediction indices.
    EXPECT_EQ(a.tape.nodes(), b.tape.nodes());
    EXPECT_EQ(a.tape.kinds(), b.tape.kinds());
    EXPECT_EQ(a.predictions, b.predictions);
    r.input.deferred_values = true;
    const auto d = graph_transformer_step(s, r.input);
    ASSERT_TRUE(d.tape.deferred_values());
    // Deferring values changes no structure, so the tape length must match the eager one.
    ASSERT_EQ(d.tape.size(), a.tape.size());
    for (std::size_t i = 0; i < a.tape.size(); ++i) {
      const TapeNodeFields x = a.tape.node(i);
      const TapeNodeFields y = d.tape.node(i);
      ASSERT_EQ(x.kind, y.kind) << i;
      // Nodes of kind 2 and above keep their operands but carry value 0 when deferred; lower kinds
      // must match in full, value included.
      if (x.kind >= 2) {
        ASSERT_EQ(x.left, y.left) << i;
        ASSERT_EQ(x.right, y.right) << i;
        ASSERT_EQ(y.value, 0.0) << i;
      } else {
        ASSERT_EQ(x, y) << i;
      }
    }
    EXPECT_EQ(d.predictions, a.predictions);
  }
}

// A tape handed back from another window (larger or smaller, deferred or
// eager) records exactly what a fresh one does and keeps its buffer.
TEST(GraphTransformerStep, ReusedTapeRecordsWhatAFreshOneDoes) {
  const StepCase c;
  const auto s = step_state(c);
  for (const Profile p : kProfiles) {
    SCOPED_TRACE(profile_label(p));
    StepRun big = step_run(p, 6, step_graph(), c.nodes);
    big.input.deferred_values = true;
    StepRun small = step_run(p, 3, step_graph(), c.nodes);
    small.input.training = true;
    const auto fresh = graph_transformer_step(s, small.input);
    auto previous = graph_transformer_step(s, big.input);
    // The previous tape is longer, so reuse has to shrink it rather than grow it.
    ASSERT_GT(previous.tape.size(), fresh.tape.size());
    const TapeNode* buffer = previous.tape.nodes().data();
    const auto reused = graph_transformer_step(s, small.input, std::move(previous.tape));
    // The same data pointer shows the recorder cleared the tape in place instead of allocating a
    // new buffer.
    EXPECT_EQ(reused.tape.nodes().data(), buffer);
    // The deferred flag follows the new input, not the tape handed in.
    EXPECT_FALSE(reused.tape.deferred_values());
    EXPECT_EQ(reused.tape.nodes(), fresh.tape.nodes());
    EXPECT_EQ(reused.tape.kinds(), fresh.tape.kinds());
    EXPECT_EQ(reused.predictions, fresh.predictions);
  }
}

// The node count is exact over sizes, graphs, windows and flags.
TEST(GraphTransformerStep, NodeCountEqualsRecordedLength) {
  // One row of the count table: sizes, window length, flags and which of three graphs to use.
  struct Row {
    StepCase c;
    std::uint64_t T;
    bool training, excluded, patched;
    int graph;  // 0: the fixture, 1: no edges, 2: self loops everywhere
  };
  StepCase unequal;  // H = 5 with 3 heads: widths 1, 2, 2
  unequal.hidden = 5;
  unequal.heads = 3;
  StepCase one_expert;
  one_expert.experts = 1;
  one_expert.order = 3;
  StepCase no_horizon;
  no_horizon.horizons = 0;
  StepCase long_period;  // P = 48: patch width 2
  long_period.periodicity = 48;
  long_period.recent = 24;
  long_period.short_lag = 6;
  const std::vector<Row> rows = {
      {StepCase{}, 5, false, false, false, 0}, {StepCase{}, 1, false, false, false, 0},
      {StepCase{}, 4, true, true, false, 1},   {unequal, 6, true, false, false, 2},
      {one_expert, 3, false, true, false, 0},  {no_horizon, 2, true, false, false, 0},
      {long_period, 9, true, false, false, 0}, {long_period, 7, false, false, true, 2},
  };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Row& row = rows[k];
    const auto s = step_state(row.c);
    const std::uint64_t N = row.c.nodes;
    // Graph 1 has four empty rows; graph 2 has one self loop per node with weights 1 to 4.
    const CsrAdjacency graph = row.graph == 0   ? step_graph()
                               : row.graph == 1 ? step_csr({0, 0, 0, 0, 0}, {}, {})
                                                : step_csr({0, 1, 2, 3, 4}, {0, 1, 2, 3}, {1, 2, 3, 4});
    for (const Profile p : kProfiles) {
      SCOPED_TRACE(std::to_string(k) + " " + profile_label(p));
      StepRun r = step_run(p, row.T, graph, N);
      r.input.training = row.training;
      r.input.input_is_patched = row.patched;
      // Expert 1 exists for the default two experts but not for `one_expert`, so both cases are
      // covered.
      if (row.excluded) r.input.excluded_expert = 1;
      const auto out = graph_transformer_step(s, r.input);
      EXPECT_EQ(counted(s, r.input), out.tape.size());
      if (p == Profile::long_short_fusion) {
        // The cache holds T + 2 patches, and the count is checked again with it attached.
        r.cache = step_cache(row.T + 2, N, row.c.hidden);
        r.input.frozen_patch_cache = &r.cache;
        const auto cached = graph_transformer_step(s, r.input);
        EXPECT_EQ(counted(s, r.input), cached.tape.size());
      }
    }
  }
}

// The count runs the recorder on a counting tape, which records the body of
// a uniform loop once and keeps the first row of some node lists alone: over
// random graphs (empty rows, self loops, uneven degrees), sizes and flags of
// every profile it must still give the recorded length.
TEST(GraphTransformerStep, CountingTapeMatchesRecordingOverRandomWindows) {
  common::SplitMix64 rng(2024);
  // Draws an integer from `lo` to `hi` inclusive.
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) { return lo + rng.next_u64() % (hi - lo + 1); };
  for (int k = 0; k < 60; ++k) {
    StepCase c;
    c.nodes = pick(1, 6);
    c.hidden = pick(1, 5);
    c.heads = pick(1, c.hidden);
    const std::uint64_t periods[] = {1, 4, 24, 48};
    c.periodicity = periods[pick(0, 3)];
    c.recent = pick(1, 14);
    c.context = pick(2, 12);
    c.horizons = pick(0, 3);
    c.experts = pick(1, 3);
    c.order = pick(1, 3);
    // Half the cases have no short lag; the rest take a lag from 1 to 8.
    c.short_lag = pick(0, 1) == 0 ? 0 : pick(1, 8);
    c.steps_counter = pick(0, 1000);
    const auto s = step_state(c, 100 + k);
    const std::uint64_t N = c.nodes;
    std::vector<std::uint64_t> indptr{0}, indices;
    std::vector<double> data;
    // Each row gets 0 to 3 edges to random targets, so rows may be empty, repeat a target or loop
    // to themselves; weights run from 0.25 to 2.25 in steps of 0.25.
    for (std::uint64_t i = 0; i < N; ++i) {
      const std::uint64_t degree = pick(0, 3);
      for (std::uint64_t e = 0; e < degree; ++e) {
        indices.push_back(pick(0, N - 1));
        data.push_back(static_cast<double>(pick(1, 9)) / 4.0);
      }
      indptr.push_back(indices.size());
    }
    const CsrAdjacency graph = step_csr(indptr, indices, data);
    const std::uint64_t T = pick(1, 9);
    for (const Profile p : kProfiles) {
      SCOPED_TRACE(std::to_string(k) + " " + profile_label(p));
      StepRun r = step_run(p, T, graph, N);
      r.input.training = pick(0, 1) == 1;
      r.input.input_is_patched = pick(0, 3) == 0;
      // The excluded index may equal the expert count, which matches no expert.
      if (pick(0, 1) == 1) r.input.excluded_expert = pick(0, c.experts);
      if (p == Profile::long_short_fusion && pick(0, 1) == 1) {
        r.cache = step_cache(pick(1, 6), N, c.hidden);
        r.input.frozen_patch_cache = &r.cache;
      }
      const auto out = graph_transformer_step(s, r.input);
      EXPECT_EQ(counted(s, r.input), out.tape.size());
    }
  }
}

// The reverse pass against central differences (h = 1e-6) of a squared-error
// loss, at a parameter inside every tensor the profile reads and a few more;
// tensors a profile does not read get exactly zero.
TEST(GraphTransformerStep, GradientMatchesCentralDifferences) {
  StepCase c;
  // Hidden width 5 over 2 heads gives unequal head widths, so the gradient covers the uneven
  // split.
  c.hidden = 5;  // 2 heads of widths 2 and 3
  c.order = 3;
  const auto base = step_state(c);
  const auto layout = graph_transformer_layout_of(base);
  struct Variant {
    Profile profile;
    bool training;
    std::optional<std::uint64_t> excluded;
  };
  // The last two variants differ only by excluding expert 0, so the graphon detachment can be
  // compared with the plain run.
  const Variant variants[] = {{Profile::heterogeneous_mo_e, false, {}},
                              {Profile::efficient_high_order, false, {}},
                              {Profile::long_short_fusion, true, {}},
                              {Profile::gated_graph_temporal, false, {}},
                              {Profile::spatial_shift_graphon_mo_e, false, {}},
                              {Profile::spatial_shift_graphon_mo_e, false, 0}};
  for (const Variant& v : variants) {
    SCOPED_TRACE(profile_label(v.profile) + (v.excluded ? " excluded" : ""));
    StepRun r = step_run(v.profile, 6, step_graph(), c.nodes);
    r.input.training = v.training;
    r.input.excluded_expert = v.excluded;
    GraphTransformerStepOutput out = graph_transformer_step(base, r.input);
    const TapeIndex loss = squared_error(out.tape, out.predictions);
    // The gradient vector has one entry per parameter.
    const std::vector<double> g = tape_gradient(out.tape, loss, base.parameters.size());
    std::vector<std::size_t> probes;
    for (std::size_t k = 0; k < kGraphTransformerTensorCount; ++k)
      if (layout.size(k) > 0) probes.push_back(layout.begin(k) + (layout.size(k) * 7) / 13);
    common::SplitMix64 rng(5);
    for (int i = 0; i < 12; ++i) probes.push_back(rng.next_u64() % base.parameters.size());
    // With an exclusion the graphons are detached on purpose, so the reverse
    // pass is not the derivative there.
    if (v.excluded) probes.clear();
    for (const std::size_t j : probes) {
      // Both nudged states start as full copies of the base state, so only parameter j differs.
      auto plus = base, minus = base;
      plus.parameters[j] += 1e-6;
      minus.parameters[j] -= 1e-6;
      const double fd = (loss_of(plus, r.input) - loss_of(minus, r.input)) / 2e-6;
      // Tolerance is 1e-7 absolute plus 1e-6 of the finite difference's size.
      EXPECT_NEAR(g[j], fd, 1e-7 + 1e-6 * std::abs(fd)) << "parameter " << j;
    }
    // True when any gradient entry inside tensor k is non-zero.
    auto tensor_touched = [&](std::size_t k) {
      for (std::uint64_t j = layout.begin(k); j < layout.end(k); ++j)
        if (g[j] != 0.0) return true;
      return false;
    };
    // The hop bias is read only by the two profiles with a hop table (and
    // reaches the graphon profile's predictions only through the graphons).
    EXPECT_EQ(tensor_touched(11), graph_transformer_step_needs_hop_table(v.profile) && !v.excluded);
    // An exclusion detaches the graphons: their tables get no gradient.
    if (v.profile == Profile::spatial_shift_graphon_mo_e) {
      EXPECT_EQ(tensor_touched(28), !v.excluded);
      EXPECT_EQ(tensor_touched(29), !v.excluded);
    }
    // The masked-subseries decoder tensors are never read by the step.
    for (std::size_t k = 33; k < kGraphTransformerTensorCount; ++k) EXPECT_FALSE(tensor_touched(k)) << k;
    if (v.profile == Profile::heterogeneous_mo_e) {
      // Only blocks 0 .. 2 of the attention tensors are read.
      const std::uint64_t m = c.hidden * (c.hidden + 1);
      for (std::size_t k = 5; k <= 10; ++k)
        for (std::uint64_t j = layout.begin(k) + 3 * m; j < layout.end(k); ++j) ASSERT_EQ(g[j], 0.0) << k;
    }
  }
}

TEST(GraphTransformerStep, HorizonsExpertsAndExclusion) {
  StepCase none;
  none.horizons = 0;
  for (const Profile p : kProfiles) {
    // With no horizons every node still gets a prediction row, and that row is empty.
    const auto s = step_state(none);
    StepRun r = step_run(p, 3, step_graph(), none.nodes);
    const auto out = graph_transformer_step(s, r.input);
    ASSERT_EQ(out.predictions.size(), none.nodes);
    for (const NodeVector& row : out.predictions) EXPECT_TRUE(row.empty());
  }

  StepCase one;
  one.experts = 1;
  const auto s1 = step_state(one);
  StepRun hetero = step_run(Profile::heterogeneous_mo_e, 3, step_graph(), one.nodes);
  const auto h = graph_transformer_step(s1, hetero.input);
  // With one expert the router weight is exactly 1.
  for (const NodeVector& router : h.routing) EXPECT_EQ(h.tape.value(router[0]), 1.0);

  const StepCase c;
  auto s = step_state(c);
  StepRun r = step_run(Profile::spatial_shift_graphon_mo_e, 4, step_graph(), c.nodes);
  auto predictions = [&](const TrainableGraphTransformerState& state) {
    const auto out = graph_transformer_step(state, r.input);
    std::vector<double> v;
    for (const NodeVector& row : out.predictions)
      for (const TapeIndex i : row) v.push_back(out.tape.value(i));
    return v;
  };
  const std::vector<double> plain = predictions(s);
  // Detaching changes no value; an index of E or more matches no expert.
  r.input.excluded_expert = c.experts;
  EXPECT_EQ(predictions(s), plain);
  // Excluding expert 0 leaves essentially expert 1's head: equal to the
  // prediction with expert 0's router bias lowered by 30.
  r.input.excluded_expert = 0;
  const std::vector<double> excluded = predictions(s);
  r.input.excluded_expert.reset();
  auto lowered = s;
  // Lowering one router bias by 30 scales that expert's weight by about e^-30, near 9e-14, so the
  // result agrees with the exclusion within 1e-12.
  lowered.parameters[graph_transformer_layout_of(s)[12] + c.hidden] -= 30.0;
  const std::vector<double> expected = predictions(lowered);
  ASSERT_EQ(excluded.size(), expected.size());
  for (std::size_t i = 0; i < excluded.size(); ++i) {
    EXPECT_NEAR(excluded[i], expected[i], 1e-12);
    EXPECT_NE(excluded[i], plain[i]);
  }
  // The graphon noise follows the step counter.
  s.steps += 1;
  // Bumping the counter alone changes the predictions, since the graphon noise is drawn from it.
  EXPECT_NE(predictions(s), plain);
}

// Values of the PyTorch model (bench/graph_step_check.py) for cases of the
// bench driver, rebuilt here from the driver's seeds.
struct StepFixture {
  // Probes are parameter indices; the gradient holds the reference gradient at each probe in the
  // same order.
  int case_index;
  const char* profile;
  std::vector<double> predictions;
  std::vector<double> node_states;
  std::vector<std::size_t> probes;
  std::vector<double> gradient;
};

// The fixture rows are filled in from an included data file.
const StepFixture kStepFixtures[] = {
#include "step_fixture.inc"
};

void expect_relative(const std::vector<double>& ours, const std::vector<double>& ref, const char* what) {
  ASSERT_EQ(ours.size(), ref.size()) << what;
  double scale = 0.0;
  // The largest reference magnitude sets the floor of the tolerance.
  for (const double r : ref) scale = std::max(scale, std::abs(r));
  for (std::size_t i = 0; i < ref.size(); ++i)
    EXPECT_LE(std::abs(ours[i] - ref[i]), 1e-9 * std::max(std::abs(ref[i]), 1e-3 * scale)) << what << " " << i;
}

TEST(GraphTransformerStep, MatchesTheTensorModel) {
  for (const StepFixture& f : kStepFixtures) {
    SCOPED_TRACE(f.profile);
    // The driver's case: N = 4, H = 4, 2 heads, T = 6, Z = E = K = 2, P = 4,
    // recent window 3, short lag 2, seed = the case's seed.
    const std::uint64_t seed = f.case_index == 15 ? 40 : f.case_index + 1;
    Profile profile = Profile::gated_graph_temporal;
    // Finds the profile whose name matches the fixture; with no match the gated profile is kept.
    for (const Profile p : kProfiles)
      if (profile_label(p) == f.profile) profile = p;
    // The draws below must run in the driver's order, parameters then window then targets, or the
    // seeded values will not match.
    auto s = new_trainable_graph_transformer_state(4, 4, 2, 4, 3, 12, 2, 2, 2);
    common::SplitMix64 rng(seed);
    for (double& p : s.parameters) p = (rng.next_f64() - 0.5) * 0.8;
    s.steps = 3 + seed;
    s.periodic_short_lag = 2;
    std::vector<std::vector<double>> window(6, std::vector<double>(4));
    for (auto& row : window)
      for (double& v : row) v = rng.next_f64() * 2.0 - 1.0;
    // Eight targets, one per prediction: 4 nodes times 2 horizons.
    std::vector<double> targets(8);
    for (double& v : targets) v = rng.next_f64() - 0.5;
    const CsrAdjacency graph = step_graph();
    FrozenPatchCache cache;
    GraphTransformerStepInput in;
    in.profile = profile;
    in.window = window;
    in.steps = 6;
    in.graph = &graph;
    in.window_start = 5 + seed;
    // Case 15 alone adds a frozen cache of 5 patches drawn from seed 77 and runs in training mode.
    if (f.case_index == 15) {
      common::SplitMix64 c(77);
      cache = FrozenPatchCache(5, 4, 4);
      for (float& v : cache.values) v = static_cast<float>(c.next_f64() - 0.5);
      in.frozen_patch_cache = &cache;
      in.training = true;
    }
    GraphTransformerStepOutput out = graph_transformer_step(s, in);
    std::vector<double> predictions, states;
    for (const NodeVector& row : out.predictions)
      for (const TapeIndex i : row) predictions.push_back(out.tape.value(i));
    for (const NodeVector& row : out.node_states)
      for (const TapeIndex i : row) states.push_back(out.tape.value(i));
    expect_relative(predictions, f.predictions, "prediction");
    expect_relative(states, f.node_states, "node state");
    // The loss is a plain sum of squared differences against the drawn targets, consumed in
    // prediction order.
    TapeIndex loss = tape_constant(out.tape, 0.0);
    std::size_t k = 0;
    for (const NodeVector& row : out.predictions)
      for (const TapeIndex p : row) {
        const TapeIndex d = tape_add(out.tape, p, tape_constant(out.tape, -targets[k++]));
        loss = tape_add(out.tape, loss, tape_mul(out.tape, d, d));
      }
    const std::vector<double> g = tape_gradient(out.tape, loss, s.parameters.size());
    std::vector<double> probed;
    for (const std::size_t j : f.probes) probed.push_back(g[j]);
    expect_relative(probed, f.gradient, "gradient");
  }
}

TEST(GraphTransformerStep, SelfLoopGraphAndDegreeRows) {
  // A loop already present is kept once; a missing one is appended at the
  // end of its row with weight 1.
  const CsrAdjacency loops = step_detail::self_loop_graph(step_graph(), 4);
  // Row 0 gains a loop to 0 with weight 1 at its end; row 1 keeps its loop once; empty row 2
  // becomes {2}; row 3 becomes {0, 3}.
  EXPECT_EQ(loops.indptr, (std::vector<std::uint64_t>{0, 3, 5, 6, 8}));
  EXPECT_EQ(loops.indices, (std::vector<std::uint64_t>{1, 2, 0, 1, 3, 2, 0, 3}));
  EXPECT_EQ(loops.data, (std::vector<double>{0.7, 1.3, 1.0, 0.4, 0.9, 1.0, -0.6, 1.0}));

  // Node 0 has in-degree 4 > N = 2 and out-degree 2 = N: both read row N of
  // the degree tables; node 1 has in-degree 0 and out-degree 2.
  StepCase c;
  c.nodes = 2;
  const auto s = step_state(c);
  const auto layout = graph_transformer_layout_of(s);
  // Every edge points at node 0, so node 0 has in-degree 4 and node 1 in-degree 0, while both have
  // out-degree 2.
  const CsrAdjacency graph = step_csr({0, 2, 4}, {0, 0, 0, 0}, {0.5, 0.25, 1.0, -1.0});
  StepRun r = step_run(Profile::gated_graph_temporal, 3, graph, c.nodes);
  GraphTransformerStepOutput out = graph_transformer_step(s, r.input);
  const std::vector<double> g =
      tape_gradient(out.tape, squared_error(out.tape, out.predictions), s.parameters.size());
  auto row_touched = [&](std::size_t tensor, std::uint64_t row) {
    for (std::uint64_t d = 0; d < c.hidden; ++d)
      if (g[layout.begin(tensor) + row * c.hidden + d] != 0.0) return true;
    return false;
  };
  // Tensor 3 is touched at rows 2 and 0, matching in-degrees 4 and 0; in-degree 4 reads row 2, so
  // degrees above N read row N.
  EXPECT_TRUE(row_touched(3, 2));
  EXPECT_TRUE(row_touched(3, 0));
  EXPECT_FALSE(row_touched(3, 1));
  // Tensor 4 is touched only at row 2, matching both out-degrees of 2.
  EXPECT_TRUE(row_touched(4, 2));
  EXPECT_FALSE(row_touched(4, 0));
  EXPECT_FALSE(row_touched(4, 1));
}

// The gated units of the short branch record tanh(filter) before
// sigmoid(gate), whatever order the compiler evaluates arguments in.
TEST(GraphTransformerStep, GatedUnitsRecordTheFilterFirst) {
  const StepCase c;
  const auto s = step_state(c);
  StepRun r = step_run(Profile::long_short_fusion, 4, step_graph(), c.nodes);
  const auto out = graph_transformer_step(s, r.input);
  std::size_t gates = 0;
  for (std::size_t i = 0; i < out.tape.size(); ++i) {
    const TapeNodeFields node = out.tape.node(i);
    // Only products of a tanh node and a sigmoid node count as gated units.
    if (node.kind != static_cast<std::uint64_t>(TapeNodeKind::Mul)) continue;
    const auto left = static_cast<TapeNodeKind>(out.tape.node(node.left).kind);
    const auto right = static_cast<TapeNodeKind>(out.tape.node(node.right).kind);
    if (left == TapeNodeKind::Tanh && right == TapeNodeKind::Sigmoid) {
      ++gates;
      // The filter must sit directly before the gate on the tape.
      EXPECT_EQ(node.left + 1, node.right);
    }
  }
  // Eight layers over 12, 10, 9, 7, 6, 4, 3, 1 positions, 4 nodes, 4 units.
  EXPECT_EQ(gates, (12u + 10 + 9 + 7 + 6 + 4 + 3 + 1) * 4 * 4);
}

// The callers validate first; what slips through is a program fault, never
// a crash or a result.
TEST(GraphTransformerStep, UncheckedInputsAreProgramFaults) {
  const StepCase c;
  const auto s = step_state(c);
  StepRun r = step_run(Profile::gated_graph_temporal, 3, step_graph(), c.nodes);
  auto in = r.input;
  // Each of the cases below breaks one precondition: zero steps, more steps than the 3 window
  // rows, a 2-node graph for a 4-node state, zero heads, or horizons that no longer fit the
  // parameter count.
  in.steps = 0;
  EXPECT_THROW(graph_transformer_step(s, in), std::logic_error);
  in = r.input;
  in.steps = 4;  // longer than the window
  EXPECT_THROW(graph_transformer_step(s, in), std::logic_error);
  const CsrAdjacency small = step_csr({0, 0, 0}, {}, {});
  in = r.input;
  in.graph = &small;
  EXPECT_THROW(graph_transformer_step(s, in), std::logic_error);
  auto headless = s;
  headless.attention_heads = 0;
  EXPECT_THROW(graph_transformer_step(headless, r.input), std::logic_error);
  auto resized = s;
  resized.horizons = 3;  // the layout no longer matches the parameters
  EXPECT_THROW(graph_transformer_step(resized, r.input), std::logic_error);
  // Counting runs the same recorder, under the same preconditions.
  in = r.input;
  in.steps = 0;
  EXPECT_THROW(counted(s, in), std::logic_error);
  EXPECT_THROW(counted(headless, r.input), std::logic_error);
}

TEST(GraphTransformerStep, HopTableBytes) {
  // The numbers fit N * N * 8 bytes, 10 * 10 * 8 = 800 and 3 * 3 * 8 = 72, while the gated profile
  // needs no table.
  EXPECT_EQ(step_hop_table_bytes(Profile::heterogeneous_mo_e, 10), 800u);
  EXPECT_EQ(step_hop_table_bytes(Profile::spatial_shift_graphon_mo_e, 3), 72u);
  EXPECT_EQ(step_hop_table_bytes(Profile::gated_graph_temporal, 10), 0u);
  // For 2^40 nodes the size overflows and the result saturates to the largest value.
  EXPECT_EQ(step_hop_table_bytes(Profile::heterogeneous_mo_e, std::uint64_t{1} << 40), ~std::uint64_t{0});
}

}  // namespace
}  // namespace ostrel::graph_st

namespace ostrel::graph_st {
namespace {

// Node counts of windows too large to record here (the refusal texts quote
// them), and of the fit's own window shapes, pinned.
TEST(GraphTransformerStep, NodeCountsOfLargeWindowsArePinned) {
  // Each row pins the expected node count for one profile, sizes, window length and window flags.
  struct Row {
    Profile profile;
    StepCase c;
    std::uint64_t T;
    std::optional<std::uint64_t> frozen, excluded;
    bool patched, training;
    std::uint64_t expected;
  };
  // Arguments in order: nodes, hidden, heads, periodicity, recent, context, horizons, experts,
  // order, short lag.
  auto sizes = [](std::uint64_t n, std::uint64_t h, std::uint64_t heads, std::uint64_t p, std::uint64_t recent,
                  std::uint64_t context, std::uint64_t z, std::uint64_t e, std::uint64_t k, std::uint64_t lag) {
    StepCase c;
    c.nodes = n, c.hidden = h, c.heads = heads, c.periodicity = p, c.recent = recent, c.context = context;
    c.horizons = z, c.experts = e, c.order = k, c.short_lag = lag;
    return c;
  };
  const StepCase huge = sizes(60000, 2, 1, 2, 2, 2, 1, 1, 1, 0);
  const StepCase lsttn = sizes(16, 8, 4, 24, 12, 48, 3, 4, 2, 1);
  const StepCase wide = sizes(200, 16, 4, 48, 24, 96, 12, 4, 2, 6);
  const std::vector<Row> rows = {
      {Profile::heterogeneous_mo_e, huge, 2, {}, {}, false, true, 669638701173},
      {Profile::spatial_shift_graphon_mo_e, huge, 2, {}, 0, false, true, 183616741174},
      {Profile::gated_graph_temporal, huge, 2, {}, {}, false, true, 17281173},
      {Profile::efficient_high_order, huge, 2, {}, {}, false, true, 22201181},
      {Profile::long_short_fusion, sizes(60000, 2, 1, 2, 2, 4, 1, 1, 1, 1), 4, 4, {}, false, true, 708819293},
      {Profile::gated_graph_temporal, sizes(1000, 16, 4, 24, 12, 12, 3, 4, 2, 0), 12, {}, {}, false, true, 18868025},
      {Profile::efficient_high_order, sizes(500, 8, 2, 24, 12, 24, 3, 4, 2, 0), 24, {}, {}, false, false, 7301645},
      {Profile::heterogeneous_mo_e, sizes(50, 8, 2, 24, 12, 12, 2, 4, 2, 0), 12, {}, {}, false, true, 31358398},
      {Profile::spatial_shift_graphon_mo_e, sizes(300, 8, 2, 24, 12, 6, 2, 3, 2, 0), 6, {}, {}, false, false, 49818921},
      {Profile::spatial_shift_graphon_mo_e, sizes(300, 8, 2, 24, 12, 6, 2, 3, 2, 0), 6, {}, 7, false, true, 49840521},
      {Profile::long_short_fusion, lsttn, 48, 48, {}, false, true, 1990458},
      {Profile::long_short_fusion, lsttn, 48, {}, {}, false, false, 2136878},
      {Profile::long_short_fusion, wide, 96, {}, {}, false, true, 229863848},
      {Profile::long_short_fusion, wide, 48, 48, {}, true, false, 221851760},
  };
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Row& row = rows[k];
    const std::uint64_t N = row.c.nodes;
    std::vector<std::uint64_t> indptr{0}, indices;
    std::vector<double> data;
    // Each node gets two edges, to i + 1 and to i + N / 3 + 1 modulo N, with weights 1 and 0.5;
    // for N = 16 node 0 points at 1 and 6.
    for (std::uint64_t i = 0; i < N; ++i) {
      indices.push_back((i + 1) % N);
      indices.push_back((i + N / 3 + 1) % N);
      data.push_back(1.0);
      data.push_back(0.5);
      indptr.push_back(indices.size());
    }
    const CsrAdjacency graph = step_csr(indptr, indices, data);
    // Sizes are filled directly, with no state built, so windows of 60000 nodes can be counted
    // without allocating their parameters.
    GraphTransformerStepSizes s;
    s.nodes = N, s.hidden = row.c.hidden, s.attention_heads = row.c.heads, s.periodicity = row.c.periodicity;
    s.recent_window = row.c.recent, s.context_window = row.c.context, s.horizons = row.c.horizons;
    s.experts = row.c.experts, s.graph_order = row.c.order, s.periodic_short_lag = row.c.short_lag, s.steps = 5;
    GraphTransformerStepWindow w;
    w.steps = row.T, w.frozen_patches = row.frozen, w.excluded_expert = row.excluded;
    w.input_is_patched = row.patched, w.training = row.training;
    // The count runs without recording, so these huge windows are checked only against the pinned
    // numbers.
    EXPECT_EQ(step_tape_node_count(row.profile, s, graph, w), row.expected) << k;
  }
}

}  // namespace
}  // namespace ostrel::graph_st
