/*
 * Tests the CSR spatial-weights API: the checking constructor, building from edge lists, row
 * normalization, the symmetry check and the JSON round trip. Most cases compare exact error texts,
 * so the order in which the checks fire is part of what is pinned. csr_error turns a construction
 * result into its display text, with an empty string meaning accepted, so a single EXPECT_EQ
 * covers both outcomes. Weights built from edges feed the later tests, and a JSON record that
 * parses still goes through the same constructor checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "geo/weights/weights.hpp"

namespace geo = ostrel::geo;
using geo::GeoSpatialWeights;

namespace {

using U = std::vector<std::uint64_t>;
using D = std::vector<double>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Returns the empty string when construction succeeds, otherwise the error's display text.
std::string csr_error(std::uint64_t n, U indptr, U indices, D data,
                      std::optional<std::vector<std::string>> ids = std::nullopt) {
  auto w = geo::new_geo_spatial_weights(n, indptr, indices, data, ids, false);
  return w ? "" : w.error().display();
}

TEST(GeoWeights, CsrConstructorChecksInOrder) {
  const std::string indptr_msg = "invalid CSR indptr for n_nodes/nnz";
  const std::string shape = "invalid CSR shape";
  const std::string valid = "CSR indices and data must be valid";
  // Zero nodes are refused under the indptr message, even though the one-element indptr has length
  // n + 1.
  EXPECT_EQ(csr_error(0, {0}, {}, {}), indptr_msg);
  EXPECT_EQ(csr_error(1, {}, {}, {}), indptr_msg);
  EXPECT_EQ(csr_error(2, {0, 1}, {1}, {1.0}), indptr_msg);
  // The offsets must start at 0; here they start at 1.
  EXPECT_EQ(csr_error(2, {1, 1, 1}, {1}, {1.0}), indptr_msg);
  // The entry count is checked before the order of the offsets.
  EXPECT_EQ(csr_error(2, {0, 2, 1}, {0, 1, 1}, {1, 1, 1}), indptr_msg);
  // These offsets start at 0 and end at the entry count 3 but fall from 2 to 1. They pass the
  // indptr check and fail as a shape error instead.
  EXPECT_EQ(csr_error(3, {0, 2, 1, 3}, {0, 1, 2}, {1, 1, 1}), shape);
  // The indptr ends at the index count, so the empty data array surfaces as a shape error, not an
  // indptr error.
  EXPECT_EQ(csr_error(2, {0, 1, 1}, {1}, {}), shape);
  // Indices are all checked before any weight.
  EXPECT_EQ(csr_error(2, {0, 1, 2}, {1, 2}, {kNaN, 1.0}), valid);
  for (double bad : {kNaN, kInf, -1e-300}) EXPECT_EQ(csr_error(2, {0, 1, 1}, {1}, {bad}), valid);
  // Negative zero compares equal to zero, so it is not treated as a negative weight.
  EXPECT_EQ(csr_error(2, {0, 1, 1}, {1}, {-0.0}), "");
  // One id for two nodes; the check applies even when no edges exist.
  EXPECT_EQ(csr_error(2, {0, 0, 0}, {}, {}, std::vector<std::string>{"a"}), "node_ids length must match n_nodes");
  // Repeated and unsorted columns are accepted as given.
  EXPECT_EQ(csr_error(2, {0, 3, 3}, {1, 0, 1}, {1, 2, 3}), "");
}

TEST(GeoWeights, FromEdgesAccumulatesAndMirrors) {
  // With no edges, each row is empty, so every node is reported isolated.
  auto empty = geo::geo_spatial_weights_from_edges(2, {}, false);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->indptr, (U{0, 0, 0}));
  EXPECT_EQ(geo::geo_spatial_weights_isolated_nodes(*empty), (U{0, 1}));

  // The duplicate (0, 1) edges merge into a single entry: 1.0 + 2.0 = 3.0.
  auto summed = geo::geo_spatial_weights_from_edges(3, {{0, 1, 1.0}, {0, 1, 2.0}}, false);
  ASSERT_TRUE(summed);
  EXPECT_EQ(summed->indices, (U{1}));
  EXPECT_EQ(summed->data, (D{3.0}));

  auto both = geo::geo_spatial_weights_from_edges(2, {{0, 1, 1.0}, {1, 0, 2.0}}, true);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->data, (D{3.0, 3.0}));
  auto plain = geo::geo_spatial_weights_from_edges(2, {{0, 1, 1.0}, {1, 0, 2.0}}, false);
  EXPECT_EQ(plain->data, (D{1.0, 2.0}));

  // A self-loop is its own mirror and is counted once: 2.0, not 4.0.
  auto loop = geo::geo_spatial_weights_from_edges(2, {{1, 1, 2.0}}, true);
  EXPECT_EQ(loop->data, (D{2.0}));
  EXPECT_FALSE(loop->row_normalized);

  // Columns come out ascending whatever the edge order; zero weights stay entries.
  auto sorted = geo::geo_spatial_weights_from_edges(3, {{0, 2, 1.0}, {0, 1, 0.0}, {2, 0, -0.0}}, false);
  ASSERT_TRUE(sorted);
  // Node 1 is a target but has no row entries, so it is isolated. Node 2's only entry is the -0.0
  // weight, and it is not isolated.
  EXPECT_EQ(sorted->indptr, (U{0, 2, 2, 3}));
  EXPECT_EQ(sorted->indices, (U{1, 2, 0}));
  EXPECT_EQ(geo::geo_spatial_weights_isolated_nodes(*sorted), (U{1}));
}

TEST(GeoWeights, FromEdgesRefusals) {
  const std::string bad = "edges must reference valid nodes with non-negative finite weights";
  EXPECT_EQ(geo::geo_spatial_weights_from_edges(0, {}, false).error().display(), "n_nodes must be positive");
  for (double w : {-1e-300, kNaN, kInf})
    EXPECT_EQ(geo::geo_spatial_weights_from_edges(2, {{0, 1, w}}, false).error().display(), bad);
  EXPECT_EQ(geo::geo_spatial_weights_from_edges(2, {{0, 2, 1.0}}, false).error().display(), bad);
  EXPECT_EQ(geo::geo_spatial_weights_from_edges(2, {{2, 0, 1.0}}, true).error().display(), bad);
}

TEST(GeoWeights, RowNormalize) {
  auto w = geo::new_geo_spatial_weights(3, {0, 2, 4, 4}, {1, 2, 0, 2}, {1.0, 3.0, 0.0, 0.0}, std::nullopt, false);
  ASSERT_TRUE(w);
  auto n = geo::geo_spatial_weights_row_normalize(*w);
  // Row 0 sums to 4, giving 1/4 and 3/4. Row 1 sums to 0 and keeps its zeros rather than dividing.
  // Row 2 is empty.
  EXPECT_EQ(n.data, (D{0.25, 0.75, 0.0, 0.0}));
  EXPECT_TRUE(n.row_normalized);
  EXPECT_EQ(w->data, (D{1.0, 3.0, 0.0, 0.0}));  // input unchanged
}

TEST(GeoWeights, Symmetry) {
  auto sym = *geo::geo_spatial_weights_from_edges(3, {{0, 1, 0.5}, {1, 2, 0.25}}, true);
  EXPECT_TRUE(geo::geo_spatial_weights_is_symmetric(sym, 0.0));
  // Negative, NaN and infinite tolerances all answer false, even for a symmetric matrix.
  for (double tol : {-1.0, kNaN, kInf}) EXPECT_FALSE(geo::geo_spatial_weights_is_symmetric(sym, tol));
  EXPECT_TRUE(geo::geo_spatial_weights_is_symmetric(sym, -0.0));
  auto one_way = *geo::geo_spatial_weights_from_edges(2, {{0, 1, 0.5}}, false);
  EXPECT_FALSE(geo::geo_spatial_weights_is_symmetric(one_way, 0.0));  // missing counterpart is 0
  EXPECT_TRUE(geo::geo_spatial_weights_is_symmetric(one_way, 0.5));
  // A repeated column: the last value of (0, 1) is the one compared.
  auto repeated = *geo::new_geo_spatial_weights(2, {0, 2, 3}, {1, 1, 0}, {9.0, 2.0, 2.0}, std::nullopt, false);
  // The first stored 9.0 is ignored; the final 2.0 matches (1, 0) = 2.0.
  EXPECT_TRUE(geo::geo_spatial_weights_is_symmetric(repeated, 0.0));
  auto none = *geo::geo_spatial_weights_from_edges(2, {}, false);
  EXPECT_TRUE(geo::geo_spatial_weights_is_symmetric(none, 0.0));
}

TEST(GeoWeights, JsonRoundTripAndReaderRules) {
  auto w = *geo::geo_spatial_weights_from_edges(2, {{0, 1, 0.5}}, false);
  auto text = geo::geo_spatial_weights_to_json(w);
  ASSERT_TRUE(text);
  // The key order is fixed, and absent node ids are written as null.
  EXPECT_EQ(*text, R"({"n_nodes":2,"indptr":[0,1,1],"indices":[1],"data":[0.5],"node_ids":null,"row_normalized":false})");
  EXPECT_EQ(*geo::geo_spatial_weights_from_json(*text), w);

  auto without_ids = geo::geo_spatial_weights_from_json(
      R"({"n_nodes":1,"indptr":[0,0],"indices":[],"data":[],"row_normalized":true})");
  ASSERT_TRUE(without_ids);
  EXPECT_FALSE(without_ids->node_ids);

  auto missing = geo::geo_spatial_weights_from_json(R"({"n_nodes":1,"indptr":[0,0],"indices":[],"data":[]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, geo::GeoCoreError::Kind::Serialization);
  EXPECT_TRUE(missing.error().display().starts_with("serialization failed: missing field `row_normalized`"));

  // The positional array form is read by position and needs all 6 elements; 4 is refused.
  auto short_array = geo::geo_spatial_weights_from_json(R"([1,[0,0],[],[]])");
  EXPECT_TRUE(short_array.error().display().starts_with(
      "serialization failed: invalid length 4, expected struct SpatialWeights with 6 elements"));
  auto wrong_type = geo::geo_spatial_weights_from_json("3");
  EXPECT_NE(wrong_type.error().display().find("expected struct SpatialWeights"), std::string::npos);

  // A record that reads is still checked by the constructor (no prefix).
  auto bad = geo::geo_spatial_weights_from_json(R"([2,[0,1,1],[5],[1.0],null,false])");
  // Index 5 is out of range for 2 nodes. The message is the constructor's, without the
  // serialization prefix.
  EXPECT_EQ(bad.error().display(), "CSR indices and data must be valid");
}

}  // namespace
