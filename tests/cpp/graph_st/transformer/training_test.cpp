/*
 * Tests the trainable graph transformer's supervised step and its LSTTN window loss. Each test
 * recomputes the expected loss from a training-mode graph_transformer_step on the same state and
 * input, then compares it with what the training function returns. The `supervised` and
 * `predictions_of` helpers both use window start 2, so the predictions they produce line up.
 * LsttnFixture holds one state, history, target table, graph and frame, and every LSTTN test
 * builds its contexts from them. The failure tests copy the whole state first and require it to be
 * unchanged after the refused call.
 */
#include "graph_st/transformer/training.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <vector>

#include "graph_st/transformer/lsttn.hpp"
#include "train_test_util.hpp"

namespace ostrel::graph_st {
namespace {

using namespace train_testing;
using Profile = GraphTransformerProfile;
using Rows = std::vector<std::vector<double>>;

// Runs one step with a fixed learning rate, weight decay and window start. It updates st in place
// and returns either the loss or the error that refused the step.
GraphResult<double> supervised(TrainableGraphTransformerState& st, Profile profile, const Rows& window,
                               const CsrAdjacency& graph, const Rows& targets, const ComputeBackendSelection& backend) {
  SupervisedStepInput in;
  in.profile = profile;
  in.window = window;
  in.graph = &graph;
  in.learning_rate = 0.01;
  in.weight_decay = 0.001;
  in.targets = targets;
  // Must match the window start in predictions_of. Otherwise the recomputed predictions would come
  // from a differently placed window and the expected loss would not match.
  in.window_start = 2;
  in.backend = &backend;
  return supervised_training_step(st, in);
}

// The prediction values of a training-mode step over the same input.
Rows predictions_of(const TrainableGraphTransformerState& st, Profile profile, const Rows& window,
                    const CsrAdjacency& graph) {
  GraphTransformerStepInput in;
  in.profile = profile;
  in.window = window;
  in.steps = window.size();
  in.graph = &graph;
  in.window_start = 2;
  in.training = true;
  // Each predictions[i] holds tape indices for node i, one per horizon. They are read back through
  // the tape as plain doubles, so p[i][h] is node i at horizon h.
  const auto out = graph_transformer_step(st, in);
  Rows p(out.predictions.size());
  for (std::size_t i = 0; i < p.size(); ++i)
    for (TapeIndex k : out.predictions[i]) p[i].push_back(out.tape.value(k));
  return p;
}

TEST(SupervisedTrainingStep, LossIsTheMeanSquaredErrorOverAllTargetValues) {
  const CsrAdjacency g = ring(3);
  const Rows window = rows_of(6, 3);
  for (Profile profile : {Profile::efficient_high_order, Profile::gated_graph_temporal,
                          Profile::spatial_shift_graphon_mo_e}) {
    // Zero target rows, exactly the two horizons, and one extra row that the step must count but
    // cannot pair.
    for (std::size_t target_rows : {0u, 2u, 3u}) {
      TrainableGraphTransformerState st = state_of(Sizes{});
      // Predictions are taken before the step changes the parameters, so they are the forward pass
      // that the loss is computed from.
      const Rows pred = predictions_of(st, profile, window, g);
      const Rows targets = rows_of(target_rows, 3, 9);
      double expected = 0.0;
      // The floor of 1 turns the zero-target case into a loss of 0 instead of a division by zero.
      // For example, 3 rows of 3 nodes give n = 9, and no rows give n = 1.
      const double n = std::max<double>(static_cast<double>(target_rows * 3), 1.0);
      // Rows beyond the two horizons count in n but are never paired.
      for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t h = 0; h < std::min<std::size_t>(target_rows, 2); ++h)
          expected += (pred[i][h] - targets[h][i]) * (pred[i][h] - targets[h][i]) / n;
      const auto before = st.parameters;
      auto loss = supervised(st, profile, window, g, targets, cpu_selection());
      ASSERT_TRUE(loss) << loss.error().display();
      // The tolerance is relative once the expected loss exceeds 1, and absolute below that.
      EXPECT_NEAR(*loss, expected, 1e-12 * std::max(1.0, expected)) << static_cast<int>(profile) << " " << target_rows;
      // steps counts completed updates, so one call advances it from 0 to 1.
      EXPECT_EQ(st.steps, 1u);
      EXPECT_NE(st.parameters, before);  // the update runs even without targets
    }
  }
}

TEST(SupervisedTrainingStep, BalancedRoutingAddsOneHundredth) {
  Sizes sizes;
  sizes.experts = 3;
  TrainableGraphTransformerState st = state_of(sizes);
  // Zero router weights give every expert the same probability.
  const auto layout = graph_transformer_layout_of(st);
  // Zeroes every parameter from the start of layout tensor 12 to the end of tensor 13.
  for (std::size_t k = layout.begin(12); k < layout.end(13); ++k) st.parameters[k] = 0.0;
  const CsrAdjacency g = ring(3);
  // With empty targets there is no error term, so the whole loss is the routing term, which equal
  // expert probabilities make exactly 0.01.
  auto loss = supervised(st, Profile::heterogeneous_mo_e, rows_of(4, 3), g, {}, cpu_selection());
  ASSERT_TRUE(loss) << loss.error().display();
  EXPECT_NEAR(*loss, 0.01, 1e-15);
}

TEST(SupervisedTrainingStep, AcceleratorFailureLeavesTheStateUnchanged) {
  TrainableGraphTransformerState st = state_of(Sizes{});
  // A full copy, compared after the failing call to show that nothing in the state was written.
  const TrainableGraphTransformerState before = st;
  const CsrAdjacency g = ring(3);
  // Targets are present, so only the backend refusal stops the update.
  auto loss = supervised(st, Profile::gated_graph_temporal, rows_of(4, 3), g, rows_of(2, 3), metal_selection());
  ASSERT_FALSE(loss);
  EXPECT_EQ(loss.error().kind, GraphForecastError::Kind::InvalidBackend);
  EXPECT_EQ(st, before);
}

TEST(SupervisedTrainingStep, RefusesAWindowWhoseTapeExceedsMemory) {
  TrainableGraphTransformerState st = state_of(Sizes{});
  const TrainableGraphTransformerState before = st;
  const CsrAdjacency g = ring(3);
  // The heterogeneous layers grow with T^2: 200000 steps need petabytes.
  const Rows window(200000, std::vector<double>(3, 0.5));
  auto loss = supervised(st, Profile::heterogeneous_mo_e, window, g, {}, cpu_selection());
  ASSERT_FALSE(loss);
  EXPECT_EQ(loss.error().kind, GraphForecastError::Kind::InvalidFrame);
  // The message must name the node count as well as the memory shortfall.
  EXPECT_NE(loss.error().message.find("window of 3 nodes needs"), std::string::npos) << loss.error().message;
  EXPECT_NE(loss.error().message.find("memory"), std::string::npos);
  EXPECT_EQ(st, before);
}

// ---- LSTTN window loss -----------------------------------------------------

struct LsttnFixture {
  Sizes sizes;
  TrainableGraphTransformerState st;
  Rows history;
  Rows targets;
  CsrAdjacency graph;
  GraphTemporalFrame frame;
  // The window offsets the LSTTN tests walk. With lookback 6 and two horizons, offset 2 reads
  // history rows 2 to 7 and targets 8 and 9, the last of the 10 rows.
  std::vector<std::uint64_t> starts{0, 1, 2};

  LsttnFixture() {
    // context 6 matches the lookback of 6 that context() sets.
    sizes.context = 6;
    sizes.recent = 3;
    st = state_of(sizes);
    // expected_loss multiplies each error by target_scale, so a value other than 1 shows the scale
    // is applied.
    st.target_scale = 2.5;
    history = rows_of(10, 3, 5);
    targets = rows_of(10, 3, 6);
    graph = row_normalize_csr(ring(3));
    frame.target = ::ostrel::graph_st::time_node_table<double>(history);
    frame.node_ids = {"a", "b", "c"};
  }

  // The returned context points into this fixture, so the fixture must outlive it. With a null
  // cache the loss recomputes the frozen patches itself.
  LsttnWindowContext context(const std::vector<FrozenPatchCache>* cache = nullptr) const {
    LsttnWindowContext c;
    c.state = &st;
    c.lookback = 6;
    c.window_starts = starts;
    c.history = history;
    c.loss_targets = targets;
    c.graph = &graph;
    c.frame = &frame;
    c.frozen_cache = cache;
    return c;
  }

  // The formula over the step's predictions with the frame's weights.
  double expected_loss(std::uint64_t o) const {
    // The expected value is computed with the same frozen patch cache that lsttn_window_loss would
    // build for this offset.
    FrozenPatchCache cache = frozen_window_patches(context(), o);
    GraphTransformerStepInput in;
    in.profile = Profile::long_short_fusion;
    in.window = std::span<const std::vector<double>>(history).subspan(o, 6);
    in.steps = 6;
    in.graph = &graph;
    in.window_start = o;
    in.frozen_patch_cache = &cache;
    in.training = true;
    const auto out = graph_transformer_step(st, in);
    double total = 0.0, weights = 0.0;
    for (std::size_t n = 0; n < 3; ++n)
      for (std::size_t h = 0; h < 2; ++h) {
        // Row o + 6 + h is horizon h after the 6-row window. For example, o = 1 and h = 1 give row
        // 8.
        const double w = graph_target_weight(frame, o + 6 + h, n);
        weights += w;
        const double e = (out.tape.value(out.predictions[n][h]) - targets[o + 6 + h][n]) * st.target_scale;
        // sqrt(e*e + 1e-12) is a smoothed absolute error. It is close to |e| for any sizeable e
        // but stays differentiable at 0.
        total += w * std::sqrt(e * e + 1e-12);
      }
    // Because the divisor is floored at 1, total weights below one are not scaled up.
    return total / std::max(weights, 1.0);
  }
};

TEST(LsttnWindowLoss, WeightsMasksAndOwnershipDecideTheTerms) {
  struct Case {
    const char* name;
    void (*edit)(GraphTemporalFrame&);
  };
  const Case cases[] = {
      {"plain", [](GraphTemporalFrame&) {}},
      {"weights below one", [](GraphTemporalFrame& f) {
         // Two entries of 0.25: the normaliser is 1, not 0.5.
         f.target_weights = ::ostrel::graph_st::time_node_table<double>(Rows(10, std::vector<double>(3, 0.0)));
         (*f.target_weights)[7][0] = 0.25;
         (*f.target_weights)[8][2] = 0.25;
       }},
      {"imputed and unowned", [](GraphTemporalFrame& f) {
         // Weight 2 everywhere, so the dropped terms show up as missing multiples of 2.
         f.target_weights = ::ostrel::graph_st::time_node_table<double>(Rows(10, std::vector<double>(3, 2.0)));
         f.imputed_mask = ::ostrel::graph_st::time_node_table<std::uint8_t>(std::vector<std::vector<bool>>(10, std::vector<bool>(3, false)));
         (*f.imputed_mask)[7][0] = true;
         // Node 1 is not owned, so it contributes no term at any row.
         f.owner_mask = std::vector<bool>{true, false, true};
       }},
  };
  for (const Case& c : cases) {
    LsttnFixture f;
    c.edit(f.frame);
    // Window offset 1 scores target rows 7 and 8, where the cases place their edits.
    const LsttnWindowLoss got = lsttn_window_loss(f.context(), 1);
    EXPECT_NEAR(got.loss, f.expected_loss(1), 1e-12) << c.name;
    // The gradient has one entry per parameter, whatever the weights.
    EXPECT_EQ(got.gradient.size(), f.st.parameters.size());
  }
  // The weight sums behind the cases: imputed (7, 0) and node 1 add nothing.
  LsttnFixture f;
  cases[2].edit(f.frame);
  // Row 7 keeps only node 2, with weight 2, and row 8 keeps nodes 0 and 2, giving 4. Both expected
  // values equal the kept weights plus the last argument.
  EXPECT_DOUBLE_EQ(masked_target_weight_sum(f.frame, 7, 0, 3, 1.0), 3.0);
  EXPECT_DOUBLE_EQ(masked_target_weight_sum(f.frame, 8, 0, 3, -0.0), 4.0);
}

TEST(StepTapeMemory, TapesBeyondThe32BitNodeIndicesAreRefused) {
  // The limit itself is accepted and one more node is refused. The message shows the limit as
  // 4294967296 tape node indices.
  EXPECT_TRUE(check_tape_node_range(3, kTapeNodeLimit));
  const auto r = check_tape_node_range(3, kTapeNodeLimit + 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::InvalidFrame);
  EXPECT_EQ(r.error().display(),
            "invalid graph temporal frame: graph transformer window of 3 nodes needs 4294967297 tape nodes, more "
            "than a tape's 4294967296 node indices");
}

TEST(LsttnWindowLoss, AllMaskedGivesZeroLossAndGradient) {
  LsttnFixture f;
  // A target mask of all false removes every term. The weight sum is then 0 and the floor of 1
  // keeps the division finite.
  f.frame.target_mask = ::ostrel::graph_st::time_node_table<std::uint8_t>(std::vector<std::vector<bool>>(10, std::vector<bool>(3, false)));
  const LsttnWindowLoss got = lsttn_window_loss(f.context(), 2);
  EXPECT_EQ(got.loss, 0.0);
  for (double g : got.gradient) ASSERT_EQ(g, 0.0);
}

TEST(LsttnWindowLoss, CachedAndRecomputedRepresentationsAgree) {
  LsttnFixture f;
  std::vector<FrozenPatchCache> cache;
  // One cache per start, computed before any loss is taken.
  for (std::uint64_t o : f.starts) cache.push_back(frozen_window_patches(f.context(), o));
  // Windows that share scratch buffers (reused in turn, in both orders)
  // give the bits of windows on fresh ones.
  StepScratchPool pool;
  LsttnWindowContext shared = f.context(&cache);
  shared.scratch = &pool;
  std::vector<std::uint64_t> order(f.starts.begin(), f.starts.end());
  // The second pass runs the offsets in reverse. The pooled scratch buffers are then reused after
  // a different preceding window.
  for (int pass = 0; pass < 2; ++pass, std::reverse(order.begin(), order.end()))
    for (std::uint64_t o : order) {
      const LsttnWindowLoss cached = lsttn_window_loss(f.context(&cache), o);
      const LsttnWindowLoss fresh = lsttn_window_loss(f.context(), o);
      const LsttnWindowLoss reused = lsttn_window_loss(shared, o);
      // Exact equality: caching and buffer reuse must not change a single bit.
      EXPECT_EQ(cached.loss, fresh.loss);
      EXPECT_EQ(cached.gradient, fresh.gradient);
      EXPECT_EQ(reused.loss, fresh.loss);
      EXPECT_EQ(reused.gradient, fresh.gradient);
    }
  // The frozen encoder takes no gradient: its tensors (34) stay at 0.
  const auto layout = graph_transformer_layout_of(f.st);
  const LsttnWindowLoss got = lsttn_window_loss(f.context(), 0);
  for (std::size_t k = layout.begin(34); k < layout.end(34); ++k) EXPECT_EQ(got.gradient[k], 0.0);
}

}  // namespace
}  // namespace ostrel::graph_st
