#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "accelerator/operations.hpp"
#include "graph_st/csr.hpp"
#include "graph_st_test_util.hpp"

namespace ostrel::graph_st {
namespace {

using testing::csr;

TEST(CsrAdjacency, RefusalsInOrder) {
  struct Case {
    std::vector<std::uint64_t> indptr, indices;
    std::vector<double> data;
    std::size_t n;
    const char* message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {{0, 1, 1}, {1}, {1.0}, 3, "CSR indptr length must equal node_count + 1"},
      // Same-length check first, even with a bad start and end.
      {{1, 1, 2, 9}, {0, 1}, {1.0, 2.0, 3.0}, 3, "CSR indices and weights must have the same length"},
      {{1, 1, 2, 2}, {0, 1}, {1.0, 2.0}, 3, "CSR indptr must start at 0 and end at the edge count"},
      {{0, 1, 1, 1}, {0, 1}, {1.0, 2.0}, 3, "CSR indptr must start at 0 and end at the edge count"},
      {{0, 2, 1, 2}, {0, 1}, {1.0, 2.0}, 3, "CSR indptr must be nondecreasing"},
      {{0, 1, 2, 2}, {0, 3}, {1.0, 2.0}, 3, "CSR edge index exceeds node count"},
      {{0, 1, 2, 2}, {0, 2}, {1.0, nan}, 3, "CSR weights must be finite"},
      {{0, 1, 2, 2}, {0, 2}, {1.0, INFINITY}, 3, "CSR weights must be finite"},
  };
  for (const auto& c : cases) {
    auto r = new_csr_adjacency(c.indptr, c.indices, c.data, c.n);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, GraphForecastError::Kind::InvalidFrame);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Self loops, repeats, zero and negative weights, unsorted rows: all kept.
  auto ok = new_csr_adjacency({0, 3, 3}, {1, 0, 1}, {0.0, -2.0, 1.5}, 2);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->indices, (std::vector<std::uint64_t>{1, 0, 1}));
}

TEST(CsrAdjacency, EdgelessGraphIsValidAndInert) {
  auto g = testing::empty_graph(3);
  EXPECT_EQ(row_normalize_csr(g), g);
  std::vector<double> y(3, 9.0);
  csr_matvec(g, std::vector<double>{1, 2, 3}, y);
  EXPECT_EQ(y, (std::vector<double>{0, 0, 0}));
}

TEST(CsrAdjacency, RowNormalisationByAbsoluteSums) {
  auto g = csr({0, 2, 4, 5}, {0, 1, 0, 2, 1}, {2.0, -2.0, 0.0, 0.0, 4.0});
  auto n = row_normalize_csr(g);
  EXPECT_EQ(n.data, (std::vector<double>{0.5, -0.5, 0.0, 0.0, 1.0}));
  EXPECT_EQ(n.indptr, g.indptr);
  EXPECT_EQ(n.indices, g.indices);
}

TEST(CsrAdjacency, ReverseGraphIsTheNormalisedTransposeInSourceOrder) {
  // 2 -> 1 (1) stored before 0 -> 1 (3): the transposed row still lists source 0 first.
  auto g = csr({0, 1, 1, 2}, {1, 1}, {3.0, 1.0});
  auto r = reverse_normalized_adjacency(g, 3);
  EXPECT_EQ(r.indptr, (std::vector<std::uint64_t>{0, 0, 2, 2}));
  EXPECT_EQ(r.indices, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(r.data, (std::vector<double>{0.75, 0.25}));
  // Ties (repeated edges of one source) keep their stored order.
  auto rep = reverse_normalized_adjacency(csr({0, 2, 2}, {1, 1}, {1.0, 3.0}), 2);
  EXPECT_EQ(rep.data, (std::vector<double>{0.25, 0.75}));
}

TEST(CsrAdjacency, MatvecGathersFromTargetsAndStopsAtTheOutputLength) {
  auto g = csr({0, 2, 3, 3}, {1, 2, 0}, {1.0, 2.0, 5.0});
  std::vector<double> y(3, -1.0);
  csr_matvec(g, std::vector<double>{1, 10, 100}, y);
  EXPECT_EQ(y, (std::vector<double>{210, 5, 0}));
  std::vector<double> short_y(1, -1.0);
  csr_matvec(g, std::vector<double>{1, 10, 100}, short_y);
  EXPECT_EQ(short_y, (std::vector<double>{210}));
}

TEST(SolveNormalEquations, PivotingSkipsAndSolutions) {
  EXPECT_EQ(solve_normal_equations({{0, 1}, {1, 0}}, {2, 3}), (std::vector<double>{3, 2}));
  EXPECT_EQ(solve_normal_equations({{0, 0}, {0, 0}}, {4, 5}), (std::vector<double>{4, 5}));
  // Pivots below 1e-12 are skipped: the second column keeps what b holds.
  EXPECT_EQ(solve_normal_equations({{2, 0}, {0, 1e-13}}, {4, 5}), (std::vector<double>{2, 5}));
  // An SPD system with a known solution.
  const std::vector<std::vector<double>> a = {{4, 1, 2}, {1, 5, 3}, {2, 3, 6}};
  const std::vector<double> x = {1, -2, 0.5};
  std::vector<double> b(3, 0.0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) b[i] += a[i][j] * x[j];
  auto got = solve_normal_equations(a, b);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], x[i], 1e-12);
  EXPECT_TRUE(solve_normal_equations({}, {}).empty());
}

// Fitted weights are stored and compared across versions, so the solver's
// exact bits are pinned: ties go to the first row, a pivot below 1e-12 leaves
// its column uneliminated, and exactly 1e-12 is still used.
TEST(SolveNormalEquations, ExactBitsWithTiesAndNearSingularPivots) {
  struct Case {
    std::vector<std::vector<double>> a;
    std::vector<double> b, expected;
  };
  const std::vector<Case> cases = {
      // Column 0 ties 3 against -3; the last column's pivot falls below the floor.
      {{{3, 1, 2, 0.5}, {1, 4, 1.0 / 3, 2}, {-3, 2, 5, 1}, {4.0 / 3 - 3 + 1e-13, 5, 7.0 / 3 + 2, 2.5}},
       {1, 2, 3, 4},
       {-0x1.1a7b9611a7b9ep-4, 0x1.cb08d3dcb08fap-2, 0x1.8469ee58469dep-2, 0x1.3205e293204cp-3}},
      // A three-way tie in column 0 and two rows equal but for 1e-13.
      {{{0.1, 0.7, 0.2}, {-0.1, 0.3, 0.9}, {0.1, 0.7 + 1e-13, 0.2}},
       {1.0 / 3, 0.25, 0.7},
       {-0x1.7fffffffffff8p-1, 0x1.2aaaaaaaaaaaap-1, 0x1.777777777735cp-2}},
      {{{1e-12}}, {1}, {0x1.d1a94a2p+39}},
      // A near-zero middle column is skipped and the last one still solved.
      {{{1, 1e-13, 2}, {3, 2e-13, 1}, {2, -1e-13, 5}},
       {0.1, 0.2, 0.3},
       {0x1.eb851eb851eb8p-5, 0x1.47ae147ae1479p-4, 0x1.47ae147ae147cp-6}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const auto got = solve_normal_equations(cases[k].a, cases[k].b);
    ASSERT_EQ(got.size(), cases[k].expected.size()) << "case " << k;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[k].expected[i]) << "case " << k << " row " << i;
  }
}

TEST(DenseRows, InputMajorWeights) {
  // 2 inputs, 3 outputs: w[k * 3 + i].
  const std::vector<double> w = {1, 2, 3, 10, 20, 30};
  const std::vector<double> bias = {0.5, 0, -1};
  auto flat = dense_rows_flat(std::vector<double>{1, 1, 2, 0, 0, 0}, 3, w, bias, 2, 3, nullptr);
  ASSERT_TRUE(flat);
  EXPECT_EQ(*flat, (std::vector<double>{11.5, 22, 32, 2.5, 4, 5, 0.5, 0, -1}));
  auto bad = dense_rows_flat(std::vector<double>{1, 1}, 1, std::vector<double>{1, 2}, bias, 2, 3, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, GraphForecastError::Kind::InvalidBackend);
}

TEST(DenseRows, WorkloadGateDecidesWhereItRuns) {
  // No Metal device here: any call that reaches the service fails with its text.
  const ComputeBackendSelection metal{"metal", "metal", {"cpu", "metal"}};
  const ComputeBackendSelection cpu{"cpu", "cpu", {"cpu"}};
  const std::vector<double> row(64, 0.25);
  for (const std::size_t out_width : {std::size_t{255}, std::size_t{256}}) {
    const std::vector<double> w(64 * out_width, 0.5), bias(out_width, 1.0);
    auto on_cpu = dense_rows_flat(row, 1, w, bias, 64, out_width, &cpu);
    ASSERT_TRUE(on_cpu);
    EXPECT_EQ((*on_cpu)[0], 9.0);
    auto on_metal = dense_rows_flat(row, 1, w, bias, 64, out_width, &metal);
    if (out_width == 255) {
      ASSERT_TRUE(on_metal);  // 16320 multiply-adds: the CPU in 64-bit floats
      EXPECT_EQ(*on_metal, *on_cpu);
    } else {
      const std::vector<float> narrow(64, 0.25f);
      auto service = accelerator::dense_layer(metal, accelerator::MatrixView<const float>(narrow.data(), 1, 64),
                                              std::vector<float>(w.begin(), w.end()),
                                              std::vector<float>(bias.begin(), bias.end()));
      ASSERT_FALSE(service);
      ASSERT_FALSE(on_metal);
      EXPECT_EQ(on_metal.error(), GraphForecastError::invalid_backend(service.error().display()));
    }
  }
}

TEST(HopDistances, BreadthFirstAlongEdgeDirection) {
  // 0 -> 1 -> 2, 0 -> 3 -> 2 (weights ignored), 4 isolated.
  auto g = csr({0, 2, 3, 3, 4, 4}, {1, 3, 2, 2}, {0.0, -5.0, 1.0, 1.0});
  auto h = hop_distances(g, 5);
  const std::uint64_t u = kUnreachableHops;
  EXPECT_EQ(u, 0x3fffffffffffffffULL);
  EXPECT_EQ(h[0], (std::vector<std::uint64_t>{0, 1, 2, 1, u}));
  EXPECT_EQ(h[1], (std::vector<std::uint64_t>{u, 0, 1, u, u}));
  EXPECT_EQ(h[2], (std::vector<std::uint64_t>{u, u, 0, u, u}));
  EXPECT_EQ(h[4], (std::vector<std::uint64_t>{u, u, u, u, 0}));
  std::vector<std::uint64_t> row(5);
  std::vector<std::size_t> queue;
  hop_distance_row(g, 3, row, queue);
  EXPECT_EQ(row, (std::vector<std::uint64_t>{u, u, 1, 0, u}));
  EXPECT_EQ(out_degrees(g, 0, 5), (std::vector<double>{2, 1, 0, 1, 0}));
  EXPECT_EQ(out_degrees(g, 1, 3), (std::vector<double>{1, 0}));
}

}  // namespace
}  // namespace ostrel::graph_st
