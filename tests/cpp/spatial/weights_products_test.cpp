/*
 * Tests how spatial weights are built from triplets, how hand-edited CSR weights are revalidated,
 * the size at which products are routed to the compute service, and the feature-row checks with
 * the W v and W X products. Refusals are compared by their full display text, so each message and
 * any "geo core error" prefix are part of what is checked.
 */
#include <gtest/gtest.h>

#include <limits>

#include "regression_test_util.hpp"

namespace sp = ostrel::spatial;

namespace {

using U = std::vector<std::uint64_t>;
using D = std::vector<double>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SpatialWeightsBuild, RefusalsInOrder) {
  struct Case {
    std::uint64_t n, m;
    U rows, cols;
    D vals;
    std::string message;
  };
  const std::string geo_bad = "geo core error: edges must reference valid nodes with non-negative finite weights";
  // Read together, the cases require a per-triplet scan in order: finiteness before the diagonal
  // within a triplet, an earlier nonzero diagonal before a later NaN, and a NaN before an
  // out-of-range column, whose check reaches the geo core message.
  const Case cases[] = {
      {3, 4, {0}, {1, 2}, {1.0}, "spatial weights must be square"},
      {2, 2, {0, 1}, {1, 0, 1}, {1, 1}, "weights rows, cols, and values must have the same length"},
      {0, 0, {}, {}, {}, "geo core error: n_nodes must be positive"},
      {2, 2, {0}, {0}, {kNaN}, "spatial weights must contain only finite values"},
      {2, 2, {0}, {0}, {0.5}, "spatial econometric weights must have a zero diagonal"},
      {3, 3, {0, 1, 1, 1, 1, 2}, {0, 2, 2, 2, 2, 0}, {0.5, 1, 1, 1, 1, kNaN}, "spatial econometric weights must have a zero diagonal"},
      {2, 2, {0, 1}, {5, 0}, {1.0, kNaN}, "spatial weights must contain only finite values"},
      {2, 2, {0}, {1}, {-1.0}, geo_bad},
      {2, 2, {2}, {0}, {1.0}, geo_bad},
  };
  for (const auto& c : cases) {
    auto w = sp::new_spatial_weights(c.n, c.m, c.rows, c.cols, c.vals, true);
    ASSERT_FALSE(w) << c.message;
    EXPECT_EQ(w.error().display(), c.message);
  }
}

TEST(SpatialWeightsBuild, SumsDropsAndStandardises) {
  auto w = *sp::new_spatial_weights(3, 3, {0, 0, 0, 1, 2}, {1, 1, 2, 1, 0}, {0.25, 0.5, 2.25, 0.0, 0.0}, false);
  // The duplicates at (0, 1) are summed to 0.25 + 0.5 = 0.75. Zero-valued triplets are dropped.
  EXPECT_EQ(w.csr.data, (D{0.75, 2.25}));
  EXPECT_EQ(w.isolated_rows(), (U{1, 2}));  // zero triplets (diagonal ones too) are dropped
  EXPECT_FALSE(w.csr.row_normalized);
  auto s = *sp::new_spatial_weights(3, 3, {0, 0}, {1, 2}, {1.0, 3.0}, true);
  // Row 0 holds 1 and 3, and standardising divides both by 4.
  EXPECT_EQ(s.csr.data, (D{0.25, 0.75}));
  EXPECT_TRUE(s.csr.row_normalized);
  EXPECT_EQ(s.n_rows(), 3u);
  auto none = *sp::new_spatial_weights(5, 5, {0, 1}, {1, 0}, {0.0, 0.0}, true);
  EXPECT_EQ(none.isolated_rows(), (U{0, 1, 2, 3, 4}));
  // Weights with no stored entries still pass validation, with every row isolated.
  EXPECT_TRUE(sp::validate_spatial_weights(none).has_value());
}

TEST(SpatialWeightsBuild, RevalidationOfHandMadeCsr) {
  auto base = *sp::new_spatial_weights(2, 2, {0, 1}, {1, 0}, {1.0, 1.0}, false);
  struct Case {
    void (*edit)(ostrel::geo::GeoSpatialWeights&);
    std::string message;
  };
  const std::string csr = "spatial weights must be a valid square CSR matrix";
  const std::string entries = "spatial weights must have valid columns and non-negative finite values";
  const Case cases[] = {
      {[](auto& g) { g.indptr = {0, 2, 1}; }, csr},
      {[](auto& g) { g.indptr.pop_back(); }, csr},
      {[](auto& g) { g.data.pop_back(); }, csr},
      {[](auto& g) { g.n_nodes = 0; }, csr},
      {[](auto& g) { g.indices[0] = 2; }, entries},
      {[](auto& g) { g.data[1] = -1.0; }, entries},
      {[](auto& g) { g.indices[0] = 0; }, "spatial econometric weights must have a zero diagonal"},
      {[](auto& g) { g.data[0] = -0.0; }, ""},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy of the valid 2 x 2 base.
    auto w = base;
    c.edit(w.csr);
    auto r = sp::validate_spatial_weights(w);
    EXPECT_EQ(r ? std::string() : r.error().display(), c.message);
  }
}

TEST(SpatialProducts, RoutingThresholds) {
  sp::BackendSelection cpu{"cpu", "cpu", {"cpu"}};
  sp::BackendSelection metal{"metal", "metal", {"cpu", "metal"}};
  // A cpu selection never routes, even at 2^30 entries.
  EXPECT_FALSE(sp::routes_to_compute_service(cpu, 1u << 30));
  EXPECT_FALSE(sp::routes_to_compute_service(metal, 16383));
  EXPECT_TRUE(sp::routes_to_compute_service(metal, 16384));
  // A routed product on a backend this build cannot serve fails, never falls back.
  auto w = sreg_test::rook_lattice(70);  // 19320 stored weights
  std::vector<double> v(w.n_rows(), 1.0);
  auto routed = sp::spatial_lag_vector(w, v, metal);
  ASSERT_FALSE(routed);
  EXPECT_EQ(routed.error().kind, sp::SpatialError::Kind::AcceleratorBackend);
  auto on_cpu = sp::spatial_lag_vector(w, v, cpu);
  ASSERT_TRUE(on_cpu);
  // A row-standardised W times a vector of ones gives ones.
  for (double x : *on_cpu) EXPECT_DOUBLE_EQ(x, 1.0);
}

TEST(SpatialProducts, FeatureRowChecks) {
  auto check = [](const sp::Rows& x, std::size_t expected) {
    // The number of rows passed in is x.size() itself, so only the expected count can disagree
    // with it.
    auto r = sp::validate_feature_rows(x, x.size(), expected);
    return r ? std::string() : r.error().display();
  };
  // An empty X fails the row-count check before the emptiness check.
  EXPECT_EQ(check({}, 5), "X row count must match spatial weights");
  EXPECT_EQ(check({}, 0), "X must contain at least one row");
  EXPECT_EQ(check({{}, {}}, 2), "X must contain at least one feature");
  // The NaN is reported even though row 1 is also short, so values are checked before shape.
  EXPECT_EQ(check({{kNaN, 1}, {1}}, 2), "X must contain only finite values");
  EXPECT_EQ(check({{1, 1}, {1}}, 2), "X must be rectangular");
  auto w = sreg_test::rook_lattice(2);
  sp::BackendSelection cpu{"cpu", "cpu", {"cpu"}};
  EXPECT_EQ(sp::spatial_lag_vector(w, D{1, 2, 3}, cpu).error().display(),
            "vector length must match spatial weights columns");
  // W X for a 2x2 lattice: each node averages its two neighbours.
  auto wx = *sp::spatial_lag_rows(w, {{1, 10}, {2, 20}, {3, 30}, {4, 40}}, cpu);
  EXPECT_EQ(wx[0], (D{2.5, 25}));
  EXPECT_EQ(wx[3], (D{2.5, 25}));
}

}  // namespace
