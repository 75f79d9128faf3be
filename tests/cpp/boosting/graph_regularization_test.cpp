// CSR graph checks, roughness and penalty, and leaf smoothing against a
// direct solve of its linear system.
#include <gtest/gtest.h>

#include <cmath>

#include "boosting/graph_regularization/graph.hpp"
#include "boosting/tree/builder/builder.hpp"
#include "boosting/tree/evaluate.hpp"

using namespace ostrel;
using namespace ostrel::boosting;

// Each case breaks one more check than the one before while passing all earlier checks, so each
// message shows the order of validation. An empty expected string means construction succeeded.
TEST(GraphTest, CsrChecksInOrder) {
  struct Case {
    std::uint64_t n;
    std::vector<std::uint64_t> indptr, indices;
    std::vector<double> weights;
    std::string error;
  };
  const std::vector<Case> cases = {
      {0, {0}, {}, {}, "graph must contain at least one node"},
      {2, {0, 1}, {1}, {1.0}, "CSR indptr length must equal node_count + 1"},
      {2, {1, 1, 1}, {1}, {1.0}, "CSR indptr must start at 0 and end at edge count"},
      {2, {0, 1, 1}, {1}, {}, "CSR indices and weights must have the same length"},
      {2, {0, 2, 1}, {1}, {1.0}, "CSR indptr must be non-decreasing"},
      {2, {0, 1, 1}, {5}, {1.0}, "CSR edge index out of node range"},
      {2, {0, 1, 1}, {1}, {-1.0}, "CSR weights must be finite and non-negative"},
      {2, {0, 1, 1}, {1}, {-0.0}, ""},
  };
  for (const auto& c : cases) {
    auto g = csr_graph_from_parts(c.n, c.indptr, c.indices, c.weights);
    EXPECT_EQ(g ? std::string() : g.error().message, c.error);
  }
  // The zero-weight edge from 0 to 1 is dropped, as the expected arrays show. Only 1→0 with weight
  // 2 is stored, so row 0 is empty and indptr is {0, 0, 1}.
  const GraphEdge edges[] = {{0, 1, 0.0}, {1, 0, 2.0}};
  auto g = csr_graph_from_edges(2, edges);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->indptr, (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_EQ(g->indices, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(g->weights, (std::vector<double>{2.0}));
  const GraphEdge bad[] = {{0, 2, 1.0}};
  EXPECT_EQ(csr_graph_from_edges(2, bad).error().message, "graph edges must reference valid nodes with finite non-negative weights");
  // The node index must be below node_count, so 2 is out of range for a two-node graph.
  EXPECT_EQ(graph_neighbors(*g, 2).error().message, "node index out of graph range");
}

TEST(GraphTest, RoughnessPenaltyAndSmoothingStep) {
  const GraphEdge both[] = {{0, 1, 1.0}, {1, 0, 1.0}};
  const CsrGraph g = csr_graph_from_edges(2, both).value();
  const LaplacianGraph lg = laplacian_graph_from_csr(g);
  const std::vector<double> v = {0.0, 2.0};
  // One unit-weight pair and a gap of 2 give roughness 1·2² = 4. The penalty below is lambda 0.5 ×
  // 4 = 2.
  EXPECT_DOUBLE_EQ(graph_roughness(lg, v).value(), 4.0);
  EXPECT_DOUBLE_EQ(graph_split_penalty(GraphSplitRegularization{g, 0.5}, v, 2).value(), 2.0);
  EXPECT_EQ(graph_split_penalty(GraphSplitRegularization{g, 0.5}, v, 3).error().message,
            "graph split regularization node_count 2 must match training row count 3");
  // With lambda 1, one step moves both values to the midpoint of 0 and 2. Zero iterations return
  // the input unchanged.
  EXPECT_EQ(graph_smooth_values(1.0, 1, v, lg, "cpu").value(), (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(graph_smooth_values(1.0, 0, v, lg, "cpu").value(), v);
  EXPECT_EQ(graph_smooth_values(-1.0, 1, v, lg, "cpu").error().message, "graph smoothing lambda must be finite and non-negative");
  // A node without edges keeps its value.
  const GraphEdge one[] = {{0, 1, 1.0}, {1, 0, 1.0}};
  // Node 2 has no edges in the three-node graph, so smoothing has nothing to pull it toward.
  const LaplacianGraph lg3 = laplacian_graph_from_csr(csr_graph_from_edges(3, one).value());
  const std::vector<double> v3 = {0.0, 2.0, 7.0};
  EXPECT_EQ(graph_smooth_values(1.0, 5, v3, lg3, "cpu").value()[2], 7.0);
}

TEST(GraphTest, LeafSmoothingMatchesDirectSolve) {
  // 40 rows on a line; a depth-2 tree gives 4 leaves; rows are chained.
  std::vector<std::vector<double>> rows;
  std::vector<double> y, w;
  for (int i = 0; i < 40; ++i) {
    rows.push_back({static_cast<double>(i)});
    // Targets step 0, 10, 20, 30 over blocks of ten rows, so a depth-2 tree with min_samples_leaf
    // 5 can isolate each block.
    y.push_back(10.0 * static_cast<double>(i / 10));
    w.push_back(1.0);
  }
  const DenseMatrix m = dense_matrix_from_rows(rows).value();
  TrainingConfig c = default_training_config();
  c.max_depth = 2;
  c.min_samples_leaf = 5;
  const SplitContext ctx = prepare_split_context(m, c.splitters);
  Tree tree = grow_tree(c, m, y, w, ctx);
  std::vector<GraphEdge> edges;
  for (std::uint64_t i = 0; i + 1 < 40; ++i) {
    // Each of the 39 neighbouring row pairs gets a 0.5 edge in both directions.
    edges.push_back({i, i + 1, 0.5});
    edges.push_back({i + 1, i, 0.5});
  }
  const CsrGraph rg = csr_graph_from_edges(40, edges).value();
  const double lambda = 0.7;
  const std::uint64_t iterations = 400;

  // Leaf values left to right and the leaf graph: each leaf boundary carries one 0.5 edge each way.
  std::vector<double> values;
  // The walk visits the left subtree before the right, so leaves come out in ascending order of
  // the single feature's thresholds.
  std::function<void(const Node&)> collect = [&](const Node& n) {
    if (const auto* b = std::get_if<BranchNode>(&n.variant())) {
      collect(*b->left);
      collect(*b->right);
    } else {
      values.push_back(std::get<LeafNode>(n.variant()).value);
    }
  };
  collect(tree.root);
  ASSERT_EQ(values.size(), 4u);
  // Direct solve of (I + lambda (D - W)) x = v for the chain of 4 leaves.
  const std::size_t k = values.size();
  // The last column of this augmented matrix holds the right-hand side, the unsmoothed leaf
  // values.
  std::vector<std::vector<double>> a(k, std::vector<double>(k + 1, 0.0));
  for (std::size_t i = 0; i < k; ++i) {
    a[i][i] = 1.0;
    a[i][k] = values[i];
    // For i = 0, i − 1 wraps to the largest size_t and fails j < k, so the end leaves get one
    // neighbour. For 4 leaves the diagonals are 1.35, 1.7, 1.7, 1.35 and the off-diagonals are
    // −0.35.
    for (std::size_t j : {i - 1, i + 1}) {
      if (j < k) {
        a[i][i] += lambda * 0.5;
        a[i][j] -= lambda * 0.5;
      }
    }
  }
  // Elimination runs without row swaps. Each diagonal is at least 1.35 against off-diagonal sums
  // of at most 0.7, so no pivot reaches zero.
  for (std::size_t p = 0; p < k; ++p) {
    for (std::size_t r = p + 1; r < k; ++r) {
      const double f = a[r][p] / a[p][p];
      for (std::size_t q = p; q <= k; ++q) a[r][q] -= f * a[p][q];
    }
  }
  std::vector<double> x(k);
  // The unsigned countdown runs from k−1 to 0 and stops after index 0, doing back substitution
  // from the last row up.
  for (std::size_t i = k; i-- > 0;) {
    double s = a[i][k];
    for (std::size_t q = i + 1; q < k; ++q) s -= a[i][q] * x[q];
    x[i] = s / a[i][i];
  }
  // The 400 iterations are expected to reach the direct solution within 1e-9.
  auto ok = smooth_tree_leaf_values(tree.root, m, GraphLeafSmoothing{rg, lambda, iterations},
                                    accelerator::BackendSelection{"cpu", "cpu", {"cpu"}});
  ASSERT_TRUE(ok) << ok.error().message;
  std::vector<double> smoothed;
  // The swap leaves values empty so that collect, which appends to it through a reference, gathers
  // only the smoothed leaves.
  values.swap(smoothed);
  collect(tree.root);
  for (std::size_t i = 0; i < k; ++i) EXPECT_NEAR(values[i], x[i], 1e-9);
  // Row count mismatch.
  Tree again = grow_tree(c, m, y, w, ctx);
  const CsrGraph small = csr_graph_from_edges(39, {}).value();
  EXPECT_EQ(smooth_tree_leaf_values(again.root, m, GraphLeafSmoothing{small, 1.0, 1},
                                    accelerator::BackendSelection{"cpu", "cpu", {"cpu"}})
                .error().message,
            "graph leaf smoothing node_count 39 must match training row count 40");
}

TEST(GraphTest, SplitPenaltySteersSplits) {
  // Without the graph the best split cuts at 9.5; a heavy graph edge across
  // that cut moves the split elsewhere or removes its gain.
  std::vector<std::vector<double>> rows;
  std::vector<double> y, w;
  for (int i = 0; i < 20; ++i) {
    rows.push_back({static_cast<double>(i)});
    y.push_back(i < 10 ? 0.0 : 1.0);
    w.push_back(1.0);
  }
  const DenseMatrix m = dense_matrix_from_rows(rows).value();
  TrainingConfig c = default_training_config();
  c.max_depth = 1;
  c.min_samples_leaf = 2;
  const SplitContext ctx = prepare_split_context(m, c.splitters);
  // This lambda assumes the root is a branch holding an AxisSplit, and std::get throws otherwise.
  auto threshold = [&](const Tree& t) { return std::get<AxisSplit>(std::get<BranchNode>(t.root.variant()).split).threshold; };
  EXPECT_EQ(threshold(grow_tree(c, m, y, w, ctx)), 9.5);
  std::vector<GraphEdge> edges;
  // Ten weight-100 edges link rows 5 to 15 in one direction, so any threshold between 5 and 15
  // cuts at least one of them.
  for (std::uint64_t i = 5; i < 15; ++i) edges.push_back({i, i + 1, 100.0});
  c.graph_split_regularization = GraphSplitRegularization{csr_graph_from_edges(20, edges).value(), 1.0};
  Tree t = grow_tree(c, m, y, w, ctx);
  // The penalty may remove all gain and leave a leaf root, so the threshold is checked only when a
  // branch exists.
  if (const auto* b = std::get_if<BranchNode>(&t.root.variant())) {
    const double th = std::get<AxisSplit>(b->split).threshold;
    EXPECT_TRUE(th < 5.0 || th > 15.0);
  }
}

TEST(GraphTest, AcceleratedNeighbourSumsMatchTheCpuSums) {
  // The 32-bit path through the compute service's csr_diffusion.
  const GraphEdge edges[] = {{0, 1, 0.5}, {1, 0, 2.0}, {1, 2, 1.0}, {2, 2, 3.0}};
  const CsrGraph g = csr_graph_from_edges(3, edges).value();
  // Indices are narrowed to 32 bits and weights to float. The values 0.5, 2, 1 and 3 are exact in
  // float, so exact equality still holds.
  std::vector<std::uint32_t> indptr(g.indptr.begin(), g.indptr.end()), indices(g.indices.begin(), g.indices.end());
  std::vector<float> weights(g.weights.begin(), g.weights.end());
  const std::vector<double> x = {1.0, -2.0, 4.0};
  auto sums = graph_detail::accelerated_neighbor_sums(accelerator::BackendSelection{"cpu", "cpu", {"cpu"}}, indptr,
                                                      indices, weights, x);
  ASSERT_TRUE(sums) << sums.error().message;
  // Node 0: 0.5·(−2) = −1. Node 1: 2·1 + 1·4 = 6. Node 2 has a self-loop: 3·4 = 12.
  EXPECT_EQ(*sums, (std::vector<double>{-1.0, 6.0, 12.0}));
}
