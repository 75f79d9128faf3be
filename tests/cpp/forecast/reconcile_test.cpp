/*
 * Checks how a forecast hierarchy is built from parent links and how base forecasts are reconciled
 * over it. build_hierarchy produces leaf columns and summing rows, and it refuses bad input with
 * fixed messages. create_hierarchy_reconciler pairs a hierarchy with a method and a backend.
 * reconcile_hierarchy_forecasts takes one row per node, in input order, with one value per horizon
 * step. The tests cover coherence under each method, MinT at full shrinkage against WLS, the exact
 * text of each refusal, middle-out with shallow leaves, the normal-equation solver, dense against
 * CPU aggregation, and proportional total reconciliation.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "forecast/reconcile/aggregate_dense.hpp"
#include "forecast/reconcile/hierarchy.hpp"

namespace ostrel::forecast {
namespace {

namespace rm = reconciliation;

// Turns any result into text so success and failure compare the same way. "<ok>" cannot clash with
// the "invalid input: " messages.
template <class T>
std::string error_of(const boosting::CoreResult<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

// A null parent makes the node a root.
std::vector<HierarchyNode> nodes_of(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<HierarchyNode> nodes;
  for (const auto& [id, parent] : list) {
    nodes.push_back({id, parent ? std::optional<std::string>(parent) : std::nullopt});
  }
  return nodes;
}

// total -> {a -> {a1, a2}, b}: leaves a1, a2, b (columns 0, 1, 2).
std::vector<HierarchyNode> small_tree() {
  // Node indices run total 0, a 1, b 2, a1 3, a2 4.
  return nodes_of({{"total", nullptr}, {"a", "total"}, {"b", "total"}, {"a1", "a"}, {"a2", "a"}});
}

HierarchyReconciler reconciler(std::vector<HierarchyNode> nodes, ReconciliationMethod method) {
  // Both results are dereferenced without a check, so this is only for inputs expected to be
  // accepted. Every reconciler here uses the "cpu" backend.
  return *create_hierarchy_reconciler(*build_hierarchy(std::move(nodes)), std::move(method), "cpu");
}

void expect_coherent(const Hierarchy& h, const NodeRows& rows) {
  for (const SummingRow& row : h.summing_rows) {
    for (std::size_t s = 0; s < rows.front().size(); ++s) {
      // -0.0 is the exact identity for addition, so the sum starts neutral.
      double sum = -0.0;
      // Entry c is a leaf column, mapped to its node through h.leaves. The weight is not applied,
      // so each entry counts once.
      for (const auto& [c, w] : row.entries) sum += rows[h.leaves[c]][s];
      // Exact equality: a node must equal the plain sum of its leaves, with no rounding slack.
      EXPECT_EQ(rows[row.node][s], sum) << "node " << row.node;
    }
  }
}

TEST(Hierarchy, BuildChecksInOrder) {
  // Some cases break more than one rule, which shows which check comes first. A mutual cycle with
  // no root reports the missing root, while a cycle next to a root reports the cycle itself.
  const std::pair<std::vector<HierarchyNode>, const char*> cases[] = {
      {{}, "hierarchy must contain at least one node"},
      {nodes_of({{"a", nullptr}, {"a", nullptr}, {" ", nullptr}}), "duplicate hierarchy node id 'a'"},
      {nodes_of({{"a", nullptr}, {"\xE3\x80\x80", nullptr}}), "hierarchy node ids must be non-empty"},
      {nodes_of({{"a", "zz"}, {"b", nullptr}}), "hierarchy parent 'zz' for node 'a' is missing"},
      {nodes_of({{"r", nullptr}, {"a", "a"}}), "hierarchy node 'a' cannot be its own parent"},
      {nodes_of({{"a", "b"}, {"b", "a"}}), "hierarchy must contain at least one root"},
      {nodes_of({{"r", nullptr}, {"a", "b"}, {"b", "a"}}), "hierarchy must be acyclic"},
  };
  for (const auto& [nodes, message] : cases) {
    // Every refusal carries the "invalid input: " prefix.
    EXPECT_EQ(error_of(build_hierarchy(nodes)), std::string("invalid input: ") + message);
  }
  // Ids are not trimmed: " a" and "a" are two separate roots, and each is its own leaf.
  const auto spaced = build_hierarchy(nodes_of({{"a", nullptr}, {" a", nullptr}}));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->leaves.size(), 2u);
}

TEST(Hierarchy, SummingRowsAndDeepChain) {
  const auto h = *build_hierarchy(small_tree());
  // Leaves are listed by node index, so leaf column 0 is b (node 2) and columns 1 and 2 are a1 and
  // a2. The row holding a's leaves has columns 1 and 2, each with weight 1.
  EXPECT_EQ(h.leaves, (std::vector<std::size_t>{2, 3, 4}));
  ASSERT_EQ(h.summing_rows[0].entries.size(), 3u);
  EXPECT_EQ(h.summing_rows[1].entries, (std::vector<std::pair<std::size_t, double>>{{1, 1.0}, {2, 1.0}}));
  // A chain as deep as the node count: no recursion.
  std::vector<HierarchyNode> chain;
  chain.push_back({"n0", std::nullopt});
  // Each node's parent is the node before it, so only the last node is a leaf.
  for (int i = 1; i < 200000; ++i) chain.push_back({"n" + std::to_string(i), "n" + std::to_string(i - 1)});
  const auto deep = build_hierarchy(std::move(chain));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->leaves.size(), 1u);
}

TEST(Reconcile, EveryMethodIsCoherent) {
  // Incoherent on purpose: the total's 10 and 11 against leaf sums of 3+2+3 = 8 and 5+2+4 = 11,
  // and a's 6 against 2+3 = 5.
  const NodeRows base{{10, 11}, {6, 7}, {3, 5}, {2, 2}, {3, 4}};
  NodeRows residuals{{1, -1, 0.5, 0.2}, {0.3, -0.2, 0.1, 0.4}, {0.7, -0.8, 0.4, -0.2},
                     {0.1, -0.5, 0.2, 0.1}, {0.2, 0.3, -0.1, 0.3}};
  const ReconciliationMethod methods[] = {rm::BottomUp{}, rm::TopDown{}, rm::MiddleOut{1}, rm::Ols{},
                                          rm::Wls{{4, 2, 1, 1, 1}}, rm::MinTrace{residuals, 0.5},
                                          rm::MinTrace{residuals, 0.2}};
  for (const auto& method : methods) {
    const auto r = reconciler(small_tree(), method);
    const auto out = reconcile_hierarchy_forecasts(r, base);
    ASSERT_TRUE(out) << error_of(out);
    expect_coherent(r.hierarchy, *out);
  }
  const auto bottom_up = *reconcile_hierarchy_forecasts(reconciler(small_tree(), rm::BottomUp{}), base);
  // Bottom-up rebuilds the total from the leaves: 3+2+3 = 8 and 5+2+4 = 11.
  EXPECT_EQ(bottom_up[0], (std::vector<double>{8, 11}));
  const auto top_down = *reconcile_hierarchy_forecasts(reconciler(small_tree(), rm::TopDown{}), base);
  // Top-down splits the total by the leaves' shares of their base sum: b gets 10 × 3 / 8 = 3.75.
  EXPECT_DOUBLE_EQ(top_down[2][0], 10.0 * 3.0 / 8.0);
  // Coherent base forecasts come back unchanged from ols.
  const NodeRows coherent{{8, 11}, {5, 6}, {3, 5}, {2, 2}, {3, 4}};
  // Coherent: 8 = 3+2+3 and 11 = 5+2+4, and a's 5 and 6 equal 2+3 and 2+4.
  const auto ols = *reconcile_hierarchy_forecasts(reconciler(small_tree(), rm::Ols{}), coherent);
  for (std::size_t n = 0; n < 5; ++n) {
    for (std::size_t s = 0; s < 2; ++s) EXPECT_NEAR(ols[n][s], coherent[n][s], 1e-12);
  }
}

TEST(Reconcile, MinTraceAtFullShrinkageIsWlsWithSampleVariances) {
  const NodeRows base{{10, 11}, {6, 7}, {3, 5}, {2, 2}, {3, 4}};
  const NodeRows residuals{{1, -1, 0.5}, {0.3, -0.2, 0.1}, {0.7, -0.8, 0.4}, {0.1, -0.5, 0.2}, {0.2, 0.3, -0.1}};
  std::vector<double> variances;
  for (const auto& row : residuals) {
    const double mean = (row[0] + row[1] + row[2]) / 3.0;
    double ss = 0.0;
    for (double e : row) ss += (e - mean) * (e - mean);
    // Sample variance with divisor n - 1 = 2 for three observations. These are the weights MinT at
    // shrinkage 1 should match.
    variances.push_back(ss / 2.0);
  }
  const auto mint = *reconcile_hierarchy_forecasts(reconciler(small_tree(), rm::MinTrace{residuals, 1.0}), base);
  const auto wls = *reconcile_hierarchy_forecasts(reconciler(small_tree(), rm::Wls{variances}), base);
  for (std::size_t n = 0; n < 5; ++n) {
    for (std::size_t s = 0; s < 2; ++s) EXPECT_NEAR(mint[n][s], wls[n][s], 1e-12);
  }
}

TEST(Reconcile, Refusals) {
  const NodeRows base{{10}, {6}, {3}, {2}, {3}};
  const auto run = [&](std::vector<HierarchyNode> nodes, ReconciliationMethod m, const NodeRows& rows) {
    return error_of(reconcile_hierarchy_forecasts(reconciler(std::move(nodes), std::move(m)), rows));
  };
  // Constant residuals give every node zero sample variance.
  const NodeRows constant{{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
  EXPECT_EQ(run(small_tree(), rm::BottomUp{}, NodeRows{{1}}), "invalid input: expected 5 forecast rows, got 1");
  // Five empty rows: the right count, but no horizon.
  EXPECT_EQ(run(small_tree(), rm::BottomUp{}, NodeRows(5)), "invalid input: forecasts must contain at least one horizon");
  EXPECT_EQ(run(small_tree(), rm::BottomUp{}, NodeRows{{1}, {1}, {1, 2}, {1}, {1}}),
            "invalid input: all forecast rows must have the same horizon length");
  EXPECT_EQ(run(small_tree(), rm::BottomUp{}, NodeRows{{1}, {1}, {NAN}, {1}, {1}}),
            "invalid input: forecasts must contain only finite values");
  // The negative base here is at node 2, the leaf b. For middle-out below, the negative is at node
  // 3, the leaf a1.
  EXPECT_EQ(run(small_tree(), rm::TopDown{}, NodeRows{{10}, {6}, {-3}, {2}, {3}}),
            "invalid input: top-down and middle-out allocation bases must be finite and nonnegative");
  EXPECT_EQ(run(small_tree(), rm::MiddleOut{1}, NodeRows{{10}, {6}, {3}, {-2}, {3}}),
            "invalid input: top-down and middle-out allocation bases must be finite and nonnegative");
  EXPECT_EQ(run(small_tree(), rm::MiddleOut{5}, base), "invalid input: hierarchy has no nodes at middle-out level 5");
  EXPECT_EQ(run(nodes_of({{"a", nullptr}, {"b", nullptr}}), rm::TopDown{}, NodeRows{{1}, {2}}),
            "invalid input: top-down reconciliation requires exactly one hierarchy root");
  // A lone root is its own leaf, and a zero base leaves nothing to divide the total by.
  EXPECT_EQ(run(nodes_of({{"a", nullptr}}), rm::TopDown{}, NodeRows{{0.0}}),
            "invalid input: top-down and middle-out allocation bases must have a positive finite sum");
  EXPECT_EQ(run(small_tree(), rm::Wls{{1, 1, 1, 1}}, base), "invalid input: expected 5 reconciliation variances, got 4");
  EXPECT_EQ(run(small_tree(), rm::Wls{{1, 1, 0, 1, 1}}, base),
            "invalid input: reconciliation variances must be finite and positive");
  for (double bad : {1.5, -0.1, std::numeric_limits<double>::quiet_NaN()}) {
    // 1.5, -0.1 and NaN all fall outside the closed range from 0 to 1.
    EXPECT_EQ(run(small_tree(), rm::MinTrace{constant, bad}, base),
              "invalid input: MinT shrinkage must be finite and between 0 and 1");
  }
  // -0.0 passes the shrinkage range check, so the refusal comes from having one observation per
  // node instead.
  EXPECT_EQ(run(small_tree(), rm::MinTrace{NodeRows(5, std::vector<double>{1.0}), -0.0}, base),
            "invalid input: MinT residuals require at least two observations");
  // With zero variance on every node, the system stays singular even at shrinkage 0.5.
  EXPECT_EQ(run(small_tree(), rm::MinTrace{constant, 0.5}, base),
            "invalid input: reconciliation normal equations are singular");
  // A root with one leaf and identical residual rows: singular at 0, fine at 0.5.
  const auto pair = nodes_of({{"r", nullptr}, {"l", "r"}});
  const NodeRows same{{0.1, -0.3, 0.5}, {0.1, -0.3, 0.5}};
  EXPECT_EQ(run(pair, rm::MinTrace{same, 0.0}, NodeRows{{1}, {1}}),
            "invalid input: reconciliation normal equations are singular");
  EXPECT_EQ(run(pair, rm::MinTrace{same, 0.5}, NodeRows{{1}, {1}}), "<ok>");
  // Two roots work with every method but top-down.
  const auto roots = nodes_of({{"a", nullptr}, {"b", nullptr}});
  // Middle-out at level 0 is accepted with two roots.
  for (ReconciliationMethod m : {ReconciliationMethod{rm::BottomUp{}}, ReconciliationMethod{rm::MiddleOut{0}},
                                 ReconciliationMethod{rm::Ols{}}}) {
    EXPECT_EQ(run(roots, m, NodeRows{{1}, {2}}), "<ok>");
  }
}

TEST(Reconcile, MiddleOutLeavesShallowLeavesAtZero) {
  // root -> {a -> {a1}, b}: at level 2 only a1 is a middle node, b stays 0.
  auto r = reconciler(nodes_of({{"root", nullptr}, {"a", "root"}, {"b", "root"}, {"a1", "a"}}), rm::MiddleOut{2});
  const auto out = *reconcile_hierarchy_forecasts(r, NodeRows{{9}, {5}, {4}, {3}});
  // b, node 2, gets 0, and the root is rebuilt as a1's 3 plus b's 0.
  EXPECT_EQ(out[2][0], 0.0);
  EXPECT_EQ(out[0][0], 3.0);
}

TEST(Solver, PivotThresholdAndManyRightHandSides) {
  // Unlike the piecewise Gauss-Jordan solve, this solver refuses a pivot of exactly 1e-12 and
  // accepts the next double above it.
  EXPECT_EQ(error_of(solve_normal_equations({1, {1e-12}}, {1.0})),
            "invalid input: reconciliation normal equations are singular");
  EXPECT_TRUE(solve_normal_equations({1, {std::nextafter(1e-12, 1.0)}}, {1.0}));
  // One elimination with K right-hand sides equals K separate solves, bit for bit.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  const std::size_t k = 40;
  std::vector<double> g(k * k);
  for (double& v : g) v = normal(rng);
  SquareMatrix w{k, std::vector<double>(k * k, 0.0)};
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      for (std::size_t s = 0; s < k; ++s) w.at(i, j) += g[i * k + s] * g[j * k + s];
    }
    // G times its transpose, plus 0.1 on the diagonal, is symmetric positive definite, so each
    // solve succeeds.
    w.at(i, i) += 0.1;
  }
  std::vector<double> identity(k * k, 0.0);
  for (std::size_t i = 0; i < k; ++i) identity[i * k + i] = 1.0;
  // The identity serves as 40 right-hand sides stored row-major, so column c is the c-th unit
  // vector. The answer uses the same layout.
  const auto together = *solve_normal_equations_many(w, identity, k);
  for (std::size_t c = 0; c < k; ++c) {
    std::vector<double> unit(k, 0.0);
    unit[c] = 1.0;
    const auto alone = *solve_normal_equations(w, unit);
    // Bit-for-bit equality, stopping at the first mismatch.
    for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(together[i * k + c], alone[i]) << i << "," << c;
  }
}

TEST(Reconcile, DenseAggregationMatchesCpuInSinglePrecision) {
  // The accelerated assembly run through the CPU dense kernel.
  std::vector<HierarchyNode> nodes{{"t", std::nullopt}};
  // One root with 8 groups and 16 leaves under each group: 137 nodes and 128 leaf columns.
  for (int g = 0; g < 8; ++g) {
    nodes.push_back({"g" + std::to_string(g), "t"});
    for (int l = 0; l < 16; ++l) nodes.push_back({"l" + std::to_string(g * 16 + l), "g" + std::to_string(g)});
  }
  const auto r = reconciler(nodes, rm::BottomUp{});
  const std::size_t m = r.hierarchy.leaves.size(), k = r.hierarchy.nodes.size(), horizon = 12;
  ASSERT_TRUE(reaches_dense_threshold("webgpu", horizon, m, k));
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 10.0);
  // Leaf values laid out one row per horizon step, drawn from 0 to 10.
  std::vector<std::vector<double>> bottom(horizon, std::vector<double>(m));
  for (auto& row : bottom) {
    for (double& v : row) v = u(rng);
  }
  const auto cpu = *aggregate_bottom_values(r, bottom);
  const auto dense = aggregate_bottom_values_dense(r, bottom);
  ASSERT_TRUE(dense) << error_of(dense);
  for (std::size_t n = 0; n < k; ++n) {
    // The tolerance is relative to each CPU value, since the dense path works in single precision.
    for (std::size_t s = 0; s < horizon; ++s) EXPECT_NEAR((*dense)[n][s], cpu[n][s], 1e-5 * std::fabs(cpu[n][s]));
  }
  // The largest possible horizon still reaches the threshold on this backend.
  EXPECT_TRUE(reaches_dense_threshold("webgpu", ~std::size_t{0}, 2, 1));
  // With the arguments backend, horizon, leaves and nodes, 16383 × 1 × 1 stays below the threshold
  // and 128 × 2 × 64 = 16384 reaches it.
  EXPECT_FALSE(reaches_dense_threshold("webgpu", 16383, 1, 1));
  EXPECT_TRUE(reaches_dense_threshold("webgpu", 128, 2, 64));  // exactly 16384 goes to the device
  // The "cpu" backend does not take the dense path, even at the largest horizon.
  EXPECT_FALSE(reaches_dense_threshold("cpu", ~std::size_t{0}, 2, 1));
}

TEST(Proportional, Cases) {
  using V = std::vector<double>;
  // With gamma 1, the base values 3 and -1 come out as 4 and 0, which sum to the target 4.
  EXPECT_EQ(*proportional_total_reconciliation(V{3, -1}, 4, 1), (V{4, 0}));
  // The base already sums to the target -4 and comes back unchanged.
  EXPECT_EQ(*proportional_total_reconciliation(V{-2, -2}, -4, 1), (V{-2, -2}));
  // With gamma 0, the base 1, 3 comes back unchanged even though it sums to 4, not 8.
  EXPECT_EQ(*proportional_total_reconciliation(V{1, 3}, 8, 0), (V{1, 3}));
  const struct {
    V base;
    double total, gamma;
    const char* message;
  } refusals[] = {
      {{}, 1, 1, "proportional reconciliation requires at least one base value"},
      {{1}, NAN, 2, "proportional reconciliation target total must be finite"},
      {{1}, 1, 1.5, "proportional reconciliation gamma must be finite and between 0 and 1"},
      {{NAN}, 1, 1, "proportional reconciliation base values must be finite"},
      {{-2, -2}, 4, 0, "proportional reconciliation cannot allocate a target total when the allocation basis sums to zero"},
      {{1e-12}, 4, 1, "proportional reconciliation cannot allocate a target total when the allocation basis sums to zero"},
  };
  // The case with a NaN target also has gamma 2 and expects the target message, so the target is
  // checked before gamma. A base of 1e-12 counts as summing to zero, while 2e-12 below is
  // accepted.
  for (const auto& c : refusals) {
    EXPECT_EQ(error_of(proportional_total_reconciliation(c.base, c.total, c.gamma)),
              std::string("invalid input: ") + c.message);
  }
  EXPECT_TRUE(proportional_total_reconciliation(V{2e-12}, 4, 1));
  // A gamma of -0.0 lies inside the range.
  EXPECT_TRUE(proportional_total_reconciliation(V{1}, 1, -0.0));
}

}  // namespace
}  // namespace ostrel::forecast
