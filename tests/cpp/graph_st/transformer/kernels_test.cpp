/*
 * Tests the step kernels that build scalar-tape nodes. Each kernel is fed tape constants, from
 * `kernel_constants` or `push_constant_row`, or parameter leaves from `tape_parameter_leaves`. The
 * tests then read node values back with `values_of` and compare them with sums worked out by hand.
 * Some tests also check how many nodes a kernel appends, through the change in `tape.size()`, or
 * look at a node's kind and its `left` child. Misuse of a kernel, such as an empty window, zero
 * heads or no steps, must throw `std::logic_error`.
 */
#include "graph_st/transformer/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "graph_st/transformer/layer.hpp"

namespace ostrel::graph_st {
namespace {

// The node count comes from `indptr.size() - 1`, so `indptr` must hold at least one entry. A
// rejected adjacency is reported through `EXPECT_TRUE` and is still dereferenced.
CsrAdjacency kernel_csr(std::vector<std::uint64_t> indptr, std::vector<std::uint64_t> indices, std::vector<double> data) {
  const std::size_t n = indptr.size() - 1;
  auto a = new_csr_adjacency(std::move(indptr), std::move(indices), std::move(data), n);
  EXPECT_TRUE(a);
  return std::move(*a);
}

// Reads the current value of each tape index in order, so kernel outputs compare as plain double
// vectors.
std::vector<double> values_of(const ScalarTape& tape, const NodeVector& v) {
  std::vector<double> out;
  for (const TapeIndex i : v) out.push_back(tape.value(i));
  return out;
}

NodeVector kernel_constants(ScalarTape& tape, std::vector<double> v) { return push_constant_row(tape, v); }

// Relative positions are (i + 1) / n, so four steps give quarters ending at 1.0. A count of zero
// appends nothing.
TEST(StepKernelConstants, PositionsPhasesAndDegrees) {
  ScalarTape tape;
  EXPECT_EQ(values_of(tape, push_relative_positions(tape, 4)), (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
  EXPECT_TRUE(push_relative_positions(tape, 0).empty());

  const auto phases = push_periodic_phase_pair(tape, 3, 0, 0, 4);
  ASSERT_EQ(phases.size(), 3u);
  for (std::size_t t = 0; t < 3; ++t) {
    EXPECT_NEAR(tape.value(phases[t].first), 0.0, 1e-15);  // period 0 floors to 1
    // The two nodes of a pair are pushed back to back, so the second index is always the first
    // plus one.
    EXPECT_EQ(phases[t].second, phases[t].first + 1);       // a, then b
  }
  EXPECT_NEAR(tape.value(phases[0].second), 1.0, 1e-15);   // sin(2 pi 1 / 4)
  EXPECT_NEAR(tape.value(phases[2].second), -1.0, 1e-15);  // the counter starts at 1
  const auto shifted = push_periodic_phase_pair(tape, 1, 2, 4, 4);
  EXPECT_NEAR(tape.value(shifted[0].first), -1.0, 1e-15);  // t + o = 3

  // With no edges and all-zero degrees, each pair of fractions sums to zero rather than dividing
  // by zero.
  const auto none = push_degree_fractions(tape, 3, {}, std::vector<double>{0, 0, 0});
  ASSERT_EQ(none.size(), 3u);
  for (const auto& [a, b] : none) EXPECT_EQ(tape.value(a) + tape.value(b), 0.0);
  EXPECT_TRUE(push_degree_fractions(tape, 0, {}, {}).empty());
  // Edges 0→1, 0→2 and 1→1 make three in all. Node 1 receives two of them, so its first fraction
  // is 2/3. Node 0 sends two, so its second fraction is 2/3. Nothing enters node 0, so its first
  // fraction is 0.
  const auto g = kernel_csr({0, 2, 3, 3}, {1, 2, 1}, {1, 1, 1});
  const auto deg = push_degree_fractions(tape, 3, g.indices, out_degrees(g, 0, 3));
  EXPECT_EQ(tape.value(deg[1].first), 2.0 / 3.0);
  EXPECT_EQ(tape.value(deg[0].second), 2.0 / 3.0);
  EXPECT_EQ(tape.value(deg[0].first), 0.0);

  const std::vector<float> f{0.1f, -2.5f};
  const auto row = push_constant_row_f32(tape, f);
  // The f32 row is widened after rounding to float, so the value is `double(0.1f)` rather than
  // 0.1.
  EXPECT_EQ(tape.value(row[0]), static_cast<double>(0.1f));
}

TEST(StepKernelHeads, RangesScoresAndBiases) {
  struct Case {
    std::uint64_t hidden, heads;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  };
  // `head_range` splits the hidden columns into contiguous blocks, and the last head takes the
  // remainder. Ten columns over three heads give 3, 3 and 4.
  for (const Case& c : {Case{10, 3, {{0, 3}, {3, 6}, {6, 10}}}, Case{4, 2, {{0, 2}, {2, 4}}}, Case{3, 3, {{0, 1}, {1, 2}, {2, 3}}}})
    for (std::uint64_t a = 0; a < c.heads; ++a) EXPECT_EQ(head_range(a, c.hidden, c.heads), c.ranges[a]);

  ScalarTape tape;
  const NodeVector q = kernel_constants(tape, {1, 2, 3});
  const NodeList keys{kernel_constants(tape, {1, 1, 1}), kernel_constants(tape, {0, 2, -1})};
  const std::size_t before = tape.size();
  // With no keys the scores are empty and the tape gains no nodes.
  EXPECT_TRUE(head_dot_scores(tape, q, {}, 1, 3).empty());
  EXPECT_EQ(tape.size(), before);
  // Head 1 spans columns [1, 3), so q gives (2, 3). The first key gives 2 + 3 = 5, and the second
  // gives 4 − 3 = 1.
  EXPECT_EQ(values_of(tape, head_dot_scores(tape, q, keys, 1, 3)), (std::vector<double>{5.0, 1.0}));
  const std::vector<KeyedScoreInput> keyed{{keys[0], tape_constant(tape, 0.5)}, {keys[1], tape_constant(tape, -1.0)}};
  // Over columns [0, 2) the dot products are 3 and 4. Each key's own bias node is then added: 3 +
  // 0.5 and 4 − 1.
  EXPECT_EQ(values_of(tape, head_dot_scores_with_key_bias(tape, q, keyed, 0, 2)), (std::vector<double>{3.5, 3.0}));
  EXPECT_EQ(slice_head_columns(keys, 1, 2), (NodeList{{keys[0][1]}, {keys[1][1]}}));

  // Tensor 11 holds N + 1 biases: distance d uses bias min(N, d).
  const std::vector<double> params{0, 10, 20, 30, 40};  // biases at offset 1 for N = 3
  const NodeVector leaves = tape_parameter_leaves(tape, params);
  const NodeList three{keys[0], keys[0], keys[0]};
  const std::vector<std::uint64_t> hops{1, 7, kUnreachableHops};
  // With N = 3 and the biases starting at offset 1, the dot on column 0 is 1. Hop 1 reads 20,
  // giving 21. Hop 7 and the unreachable marker both clamp to bias 3, which is 40, giving 41.
  EXPECT_EQ(values_of(tape, head_dot_scores_with_hop_bias(tape, leaves, q, three, hops, 3, 1, 0, 1)),
            (std::vector<double>{21.0, 41.0, 41.0}));
}

// Each output row takes two weights followed by its bias. Row 0 uses (1, 2, 3) and row 1 uses (4,
// 5, 6).
TEST(StepKernelProjections, BiasLastRowsAndSharedWeights) {
  ScalarTape tape;
  const std::vector<double> p{1, 2, 3, 4, 5, 6};
  const NodeVector leaves = tape_parameter_leaves(tape, p);
  const NodeVector x = kernel_constants(tape, {10, 100});
  const NodeVector y = dense_rows_bias_last(tape, leaves, x, 2, 0, 0, 2);
  EXPECT_EQ(values_of(tape, y), (std::vector<double>{3 + 10 + 200, 6 + 40 + 500}));
  // Following `left` three times from the output reaches tape index 2. That is the leaf for p[2],
  // the bias of row 0, so the sum is built starting from the bias.
  EXPECT_EQ(tape.node(tape.node(tape.node(y[0]).left).left).left, 2u);  // starts from the bias leaf
  // Asking for rows [1, 2) returns only the second row: 6 + 4·10 + 5·100 = 546.
  EXPECT_EQ(values_of(tape, dense_rows_bias_last(tape, leaves, x, 2, 0, 1, 2)), (std::vector<double>{546}));

  // H = 1 dense layers (weight, bias) at offset 0: y = 1 + 2x.
  const NestedNodeList steps{{kernel_constants(tape, {1}), kernel_constants(tape, {2})},
                             {kernel_constants(tape, {3}), kernel_constants(tape, {4})}};
  const NodeList through = project_steps_through(tape, leaves, steps, 1, 0, 1, 0, 1);
  EXPECT_EQ(tape.value(through[0][0]), 2 + 1 * 2);
  EXPECT_EQ(tape.value(through[1][0]), 2 + 1 * 4);
  const NodeList at = project_nodes_at_step(tape, leaves, steps, 1, 0, 2, 0, 1);
  EXPECT_EQ(tape.value(at[1][0]), 2 + 4);
  EXPECT_EQ(tape.value(project_each_row(tape, leaves, steps[0], 0, 1)[0][0]), 3.0);
}

// Only columns [0, 2) are added, so the third entry of b's first row is ignored.
TEST(StepKernelReductions, SumsReadoutsAndCopies) {
  ScalarTape tape;
  const NodeList a{kernel_constants(tape, {1, 2}), kernel_constants(tape, {3, 4})};
  const NodeList b{kernel_constants(tape, {10, 20, 30}), kernel_constants(tape, {40, 50})};
  const NodeList sums = add_rows(tape, a, b, 0, 2);
  EXPECT_EQ(values_of(tape, sums[0]), (std::vector<double>{11, 22}));
  // `add_rows_at` picks row 1 of the single step in each list: 3 + 40 and 4 + 50.
  EXPECT_EQ(values_of(tape, add_rows_at(tape, NestedNodeList{a}, NestedNodeList{b}, 0, 1, 2)[0]),
            (std::vector<double>{43, 54}));
  EXPECT_EQ(values_of(tape, sum_rows(tape, a, 0, 2)), (std::vector<double>{4, 6}));
  // The weights are column 1 of a, which is (2, 4). They scale the rows of b, and the results are
  // summed per column.
  EXPECT_EQ(values_of(tape, weighted_column_sum(tape, a, b, 1, 0, 2)), (std::vector<double>{2 * 10 + 4 * 40, 2 * 20 + 4 * 50}));
  const NodeVector two = kernel_constants(tape, {2, 4});
  const TapeIndex shift = tape_constant(tape, -1.0);
  // Each output is exp(value + shift), so 2 and 4 with a shift of −1 give e¹ and e³.
  EXPECT_EQ(values_of(tape, shifted_exp_nodes(tape, two, shift)), (std::vector<double>{std::exp(1.0), std::exp(3.0)}));
  const NodeVector copies = copy_nodes(tape, two);
  // A copy is a Detach node whose `left` is the source index. The value is carried over, but the
  // node stays a separate entry on the tape.
  EXPECT_EQ(tape.node(copies[1]).kind, static_cast<std::uint64_t>(TapeNodeKind::Detach));
  EXPECT_EQ(tape.node(copies[1]).left, two[1]);
}

// With one key, the readout is (s + c·v) / (1 + c), where c is the cosine between query and key. A
// zero query gives c = 0, so the output is exactly s.
TEST(StepKernelLinearAttention, OneKeyZeroQueryAndHeads) {
  ScalarTape tape;
  const NodeVector q = kernel_constants(tape, {1, 0});
  const NodeVector k = kernel_constants(tape, {1, 1});
  const NodeVector v = kernel_constants(tape, {2, -4});
  const NodeVector s = kernel_constants(tape, {1, 3});
  const LinearAttentionSummary summary = linear_attention_summary(tape, NodeList{k}, NodeList{v});
  EXPECT_EQ(summary.key_count, 1u);
  ASSERT_EQ(summary.key_value.size(), 2u);
  const NodeVector out = linear_attention_readout(tape, q, summary, s);
  const double c = 1.0 / std::sqrt(2.0);  // cosine of q and k
  EXPECT_NEAR(tape.value(out[0]), (1 + c * 2) / (1 + c), 1e-10);
  EXPECT_NEAR(tape.value(out[1]), (3 + c * -4) / (1 + c), 1e-10);
  const NodeVector zero = linear_attention_readout(tape, kernel_constants(tape, {0, 0}), summary, s);
  EXPECT_EQ(values_of(tape, zero), (std::vector<double>{1, 3}));

  const NodeList keys{kernel_constants(tape, {1, 2, 3}), kernel_constants(tape, {0, 1, 0})};
  // Three hidden columns over two heads give ranges [0, 1) and [1, 3), so the key sums have sizes
  // 1 and 2. Asking for zero heads throws.
  const auto heads = heads_efficient_attention(tape, keys, keys, 3, 2);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].key_sum.size(), 1u);
  EXPECT_EQ(heads[1].key_sum.size(), 2u);
  EXPECT_EQ(heads[1].key_value[0].size(), 2u);
  EXPECT_NEAR(tape.value(heads[0].key_sum[0]), 1.0, 1e-12);  // 1/|1| + 0/|0| floor
  EXPECT_THROW(heads_efficient_attention(tape, keys, keys, 3, 0), std::logic_error);
}

// `adaptive_edge_scores` appends 23 nodes per edge, and row 0 has two edges. Edge 0→0 gives
// 0.1·1.0 summed ten times, which is 1.0. Edge 0→1 gives 0.1·0.5·(0 + … + 9) = 2.25.
TEST(StepKernelGraph, AdaptiveWeightsAndWeightedSums) {
  // Row table at 0, column table at 20 (N = 2, 10 numbers per node).
  std::vector<double> p(40, 0.0);
  for (int k = 0; k < 10; ++k) {
    p[k] = 0.1;          // row of node 0
    p[10 + k] = -0.2;    // row of node 1
    p[20 + k] = 1.0;     // column of node 0
    p[30 + k] = 0.5 * k; // column of node 1
  }
  ScalarTape tape;
  const NodeVector leaves = tape_parameter_leaves(tape, p);
  const auto g = kernel_csr({0, 2, 3}, {0, 1, 1}, {1, 1, 1});
  std::size_t before = tape.size();
  const NodeVector scores = adaptive_edge_scores(tape, leaves, g, 0, 0, 20);
  EXPECT_EQ(tape.size() - before, 2u * 23);
  EXPECT_NEAR(tape.value(scores[0]), 1.0, 1e-12);
  EXPECT_NEAR(tape.value(scores[1]), 0.1 * 0.5 * 45, 1e-12);
  EXPECT_EQ(tape.value(adaptive_edge_scores(tape, leaves, g, 1, 0, 20)[0]), 0.0);  // ReLU of a negative sum

  before = tape.size();
  // The neighbour weights cost the scores of all three edges plus softmax nodes. The softmax count
  // grows by five per edge plus three per row: 5·2 + 3 for row 0 and 5·1 + 3 for row 1.
  const NodeVector w = adaptive_neighbour_weights(tape, leaves, g, 0, 20, 2);
  EXPECT_EQ(tape.size() - before, 3u * 23 + (5 * 2 + 3) + (5 * 1 + 3));
  ASSERT_EQ(w.size(), 3u);
  EXPECT_NEAR(tape.value(w[0]) + tape.value(w[1]), 1.0, 1e-15);
  EXPECT_EQ(tape.value(w[2]), 1.0);  // a row whose only edge is its self loop

  // The weights come from `wn`, not from the CSR's own zero data. Row 0 lists node 1, then node 0,
  // so the result is 0.5·(10, 20) + 2·(1, 2) = (7, 14).
  const NodeList x{kernel_constants(tape, {1, 2}), kernel_constants(tape, {10, 20})};
  const auto h = kernel_csr({0, 2, 2}, {1, 0}, {0, 0});
  const NodeVector wn = kernel_constants(tape, {0.5, 2.0});
  EXPECT_EQ(values_of(tape, csr_weighted_sum(tape, h, wn, 0, x, 0, 2)), (std::vector<double>{7, 14}));
  before = tape.size();
  // Row 1 has no edges, so it yields two fresh zero constants, one per column, of node kind 0.
  const NodeVector empty = csr_weighted_sum(tape, h, wn, 1, x, 0, 2);
  EXPECT_EQ(tape.size() - before, 2u);
  EXPECT_EQ(tape.node(empty[0]).kind, 0u);
  EXPECT_EQ(values_of(tape, empty), (std::vector<double>{0, 0}));
}

// With R = 2, each mixing block is a dense layer of 7R = 14 inputs to R outputs plus biases. That
// is R·(7R + 1) = 30 numbers, and two blocks fill p. Each node's input is its seven lists
// concatenated in order.
TEST(StepKernelGraph, MixingLayersWithAndWithoutDropout) {
  const std::uint64_t R = 2;
  std::vector<double> p(2 * R * (7 * R + 1));
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = 0.01 * static_cast<double>(i % 17) - 0.05;
  ScalarTape tape;
  const NodeVector leaves = tape_parameter_leaves(tape, p);
  NodeList lists[7];
  for (int l = 0; l < 7; ++l)
    for (int n = 0; n < 40; ++n) lists[l].push_back(kernel_constants(tape, {0.1 * l + n, 1.0 - 0.2 * l}));
  const std::array<const NodeList*, 7> ptr{&lists[0], &lists[1], &lists[2], &lists[3], &lists[4], &lists[5], &lists[6]};
  auto dense_of = [&](std::size_t n, std::uint64_t block) {
    NodeVector in;
    for (const NodeList* l : ptr) in.insert(in.end(), (*l)[n].begin(), (*l)[n].end());
    return values_of(tape, tape_dense(tape, leaves, block * R * (7 * R + 1), 7 * R, R, in));
  };
  // Without dropout, block 1 of the mix must equal `tape_dense` at offset 30 for every node.
  const NodeList plain = diffusion_mix_with_dropout(tape, leaves, ptr, 0, 40, R, 1, 0, false, 9);
  for (std::size_t n = 0; n < 40; ++n) EXPECT_EQ(values_of(tape, plain[n]), dense_of(n, 1));
  // With dropout and seed 9, `diffusion_mix_drops` reproduces the same mask. Dropped outputs are
  // exactly zero, and kept ones are the dense value times a fixed factor.
  const NodeList train = diffusion_mix_with_dropout(tape, leaves, ptr, 0, 40, R, 1, 0, true, 9);
  int zeros = 0;
  for (std::size_t n = 0; n < 40; ++n) {
    const auto d = dense_of(n, 1);
    for (std::uint64_t i = 0; i < R; ++i) {
      const bool drop = diffusion_mix_drops(1, 9, R, n, i);
      zeros += drop;
      EXPECT_EQ(tape.value(train[n][i]), drop ? 0.0 : d[i] * 1.4285714285714286);
    }
  }
  // The bounds only check that some, but not all, of the 80 outputs were dropped.
  EXPECT_GT(zeros, 10);
  EXPECT_LT(zeros, 40);

  // With the residual: out = dropout(y) + Z, Z from row t + shift.
  const NestedNodeList first{lists[0], lists[0]};
  const DiffusionResidualInputs inputs{&first, {&lists[1], &lists[2], &lists[3], &lists[4], &lists[5], &lists[6]}};
  const NestedNodeList residual{lists[6], lists[5], lists[4]};
  const NodeList mixed = diffusion_mix_with_residual(tape, leaves, inputs, 0, R, residual, 1, 2, 1, 40, 3, 5, false, 4);
  ASSERT_EQ(mixed.size(), 2u);
  const auto d3 = dense_of(3, 0);
  // The expected value is the block-0 dense output for node 3 plus the matching residual entry,
  // which comes from `lists[4]` at node 3.
  EXPECT_NEAR(tape.value(mixed[0][1]), d3[1] + tape.value(lists[4][3][1]), 1e-15);
}

TEST(StepKernelPooling, WindowsMeansPatchesAndFaults) {
  ScalarTape tape;
  NodeList tokens;
  for (double v : {5.0, 1.0, 7.0, 3.0, 2.0}) tokens.push_back(kernel_constants(tape, {v}));
  EXPECT_EQ(tape.value(max_pool_steps(tape, tokens, 0, 0, 1)[0]), 5.0);  // {0, 1}
  EXPECT_EQ(tape.value(max_pool_steps(tape, tokens, 1, 0, 1)[0]), 7.0);  // {1, 2, 3}
  EXPECT_EQ(tape.value(max_pool_steps(tape, tokens, 2, 0, 1)[0]), 3.0);  // {3, 4}
  const std::size_t before = tape.size();
  max_pool_steps(tape, tokens, 1, 0, 1);
  // Pooling a three-token window on one column appends two nodes.
  EXPECT_EQ(tape.size() - before, 2u);
  // Window 3 would start past the last token. The kernel refuses it with this exact message rather
  // than returning an empty result.
  try {
    max_pool_steps(tape, tokens, 3, 0, 1);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "nonempty LSTTN max-pool window");
  }

  // Steps [step][node] of H = 2.
  NestedNodeList steps;
  for (int t = 0; t < 5; ++t) steps.push_back({kernel_constants(tape, {double(t), 10.0 * t})});
  // Steps 1 to 3 average to (1 + 2 + 3) / 3 = 2 and 20. An empty span returns zeros instead of
  // dividing by zero.
  const NodeVector mean = mean_over_steps(tape, std::span(steps).subspan(1, 3), 0, 0, 2);
  EXPECT_EQ(values_of(tape, mean), (std::vector<double>{2.0, 20.0}));
  EXPECT_EQ(values_of(tape, mean_over_steps(tape, {}, 0, 0, 2)), (std::vector<double>{0.0, 0.0}));

  // Without a cache: 5 steps, width 2, 3 patches; period 2 gives patch 1 (steps 2, 3).
  const auto lag = seasonal_lag_patch(tape, 2, 2, nullptr, steps, 1, 2);
  ASSERT_TRUE(lag);
  EXPECT_EQ(values_of(tape, (*lag)[0]), (std::vector<double>{2.5, 25.0}));
  // A distance of 6 patches reaches before the first step, so no lag patch exists.
  EXPECT_FALSE(seasonal_lag_patch(tape, 6, 2, nullptr, steps, 1, 2));
  // With a frozen cache of 3 patches: d = 3 gives none, d = 1 gives patch 1.
  FrozenPatchCache cache(3, 1, 2);
  // The cache holds three patches of one node with H = 2, one row per patch. A distance of 1
  // selects the middle row, (1.5, −2).
  cache.values = {0.f, 0.f, 1.5f, -2.f, 9.f, 9.f};
  EXPECT_FALSE(seasonal_lag_patch(tape, 3, 1, &cache, steps, 1, 2));
  const auto cached = seasonal_lag_patch(tape, 1, 1, &cache, steps, 1, 2);
  ASSERT_TRUE(cached);
  EXPECT_EQ(values_of(tape, (*cached)[0]), (std::vector<double>{1.5, -2.0}));

  // Patch tokens: tanh(mean + position row p mod rows).
  const std::vector<double> p{0.0, 0.1, 0.2, 0.3, 0.4};  // two rows of H = 2 at offset 1
  const NodeVector leaves = tape_parameter_leaves(tape, p);
  // The mean of steps 0 and 1 is (0.5, 5). The position index 3 mod 2 rows selects row 1, which
  // starts at offset 1 + 2 and reads (0.3, 0.4).
  const NodeVector token = patch_token(tape, leaves, std::span(steps).subspan(0, 2), 0, 3, 1, 2, 2);
  EXPECT_NEAR(tape.value(token[0]), std::tanh(0.5 + 0.3), 1e-15);
  EXPECT_NEAR(tape.value(token[1]), std::tanh(5.0 + 0.4), 1e-15);
  // A patch with no steps is refused by throwing.
  EXPECT_THROW(patch_token(tape, leaves, steps, 0, 0, 1, 0, 2), std::logic_error);

  // Last-state feed-forward: two H = 1 layers (w, b) at 0 and 2.
  const std::vector<double> ff{2.0, -1.0, 3.0, 0.5};
  const NodeVector ffl = tape_parameter_leaves(tape, ff);
  // Only the last state (4) feeds the layers; −9 is ignored. The first layer gives 2·4 − 1 = 7,
  // and the second gives 3·7 + 0.5.
  const NodeList out = last_state_feed_forward(tape, ffl, {{kernel_constants(tape, {-9})}, {kernel_constants(tape, {4})}}, 0, 1, 0, 2, 1);
  EXPECT_EQ(tape.value(out[0][0]), 0.5 + 3.0 * (2.0 * 4 - 1.0));
  EXPECT_THROW(last_state_feed_forward(tape, ffl, {}, 0, 1, 0, 2, 1), std::logic_error);
}

TEST(StepKernelSeasonal, OnePatchUsesTheFirstTablesAndBlock) {
  // N = 2, H = 1; tables at 0 (row) / 20 (column) for patch 0 and 40 / 60
  // for patch 1, mixing blocks from 80 (8 numbers each).
  const std::uint64_t N = 2, H = 1;
  std::vector<double> p(96);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::sin(0.7 * static_cast<double>(i));
  ScalarTape tape;
  const NodeVector leaves = tape_parameter_leaves(tape, p);
  const auto graph = kernel_csr({0, 1, 2}, {1, 0}, {0.5, 2.0});
  // Reversing and normalising the two-edge graph leaves one edge of weight 1 per row, as `a2`
  // below assumes.
  const auto reverse = reverse_normalized_adjacency(graph, N);
  const auto self_loop = kernel_csr({0, 2, 3}, {0, 1, 1}, {1, 1, 1});
  SeasonalGraphs graphs{&graph, push_constant_row(tape, graph.data), &reverse, push_constant_row(tape, reverse.data),
                        &self_loop};
  // The row tables sit at 0 and 40 and the column tables at 20 and 60, one pair per patch. Mixing
  // blocks start at 80.
  const SeasonalTables tables{{0, 40}, {20, 60}, 80};
  const NodeList patch{kernel_constants(tape, {1.0}), kernel_constants(tape, {-2.0})};
  // With a single patch, only the first row/column tables and the first mixing block at 80 are
  // read.
  const auto mixed = seasonal_graph_block(tape, leaves, {patch}, graphs, tables, H, N, false, 0);
  ASSERT_EQ(mixed.size(), 1u);

  // Direct computation.
  auto relu_dot = [&](std::size_t a, std::size_t j, std::size_t r, std::size_t c) {
    double s = 0;
    for (int k = 0; k < 10; ++k) s += p[r + 10 * a + k] * p[c + 10 * j + k];
    return std::max(s, 0.0);
  };
  const double s00 = relu_dot(0, 0, 0, 20), s01 = relu_dot(0, 1, 0, 20);
  const double mx = std::max(s00, s01);
  const double w00 = std::exp(s00 - mx) / (std::exp(s00 - mx) + std::exp(s01 - mx));
  const double x[2] = {1.0, -2.0};
  const double a1[2] = {0.5 * x[1], 2.0 * x[0]};
  const double a1a1[2] = {0.5 * a1[1], 2.0 * a1[0]};
  const double a2[2] = {x[1], x[0]};  // each reversed row has one edge of weight 1
  const double a2a2[2] = {a2[1], a2[0]};
  // Row 0 mixes its two edges with softmax weights w00 and 1 − w00. Row 1's only edge is its self
  // loop, so it keeps x[1].
  const double aa[2] = {w00 * x[0] + (1 - w00) * x[1], x[1]};
  const double aaaa[2] = {w00 * aa[0] + (1 - w00) * aa[1], aa[1]};
  for (std::size_t n = 0; n < N; ++n) {
    const double in[7] = {x[n], a1[n], a1a1[n], a2[n], a2a2[n], aa[n], aaaa[n]};
    // Each block holds seven input weights followed by the bias at offset 7. The seven diffusion
    // inputs above are dotted with them.
    double y = p[80 + 7];
    for (int k = 0; k < 7; ++k) y += p[80 + k] * in[k];
    EXPECT_NEAR(tape.value(mixed[0][n][0]), y, 1e-12) << n;
  }
}

}  // namespace
}  // namespace ostrel::graph_st
