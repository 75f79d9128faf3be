/*
 * Checks that building a graph temporal frame from nested rows and validating an already built
 * frame refuse the same inputs with the same message, and that the checks run in a fixed order so
 * the first failure is the one reported. Each table case copies the valid two-node, four-step
 * frame into Members, edits it, and passes it to new_graph_temporal_frame. When no table is ragged
 * and no covariates are given, it also converts the members back to a block frame and runs
 * validate_graph_temporal_frame on it. Further tests cover row-major flattening of nested
 * covariates, the block-covariate constructor, the smallest valid frame with its display text, and
 * a successful construction.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph_st/frame.hpp"
#include "graph_st_test_util.hpp"

namespace ostrel::graph_st {
namespace {

using testing::csr;
using testing::empty_graph;
using testing::plain_frame;

// Quiet NaN used to plant non-finite values in targets, weights and covariates.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two nodes (0 -> 1), four steps, horizon 1.
GraphTemporalFrame good() { return plain_frame({{1, 2}, {3, 4}, {5, 6}, {7, 8}}, csr({0, 1, 1}, {1}, {1.0}), 1); }

// Returns "" when validation passes; otherwise it checks that the error kind is InvalidFrame and
// returns the message, so a case compares one string whether it expects success or a refusal.
std::string refusal(const GraphTemporalFrame& f) {
  auto r = validate_graph_temporal_frame(f);
  if (r) return "";
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::InvalidFrame);
  return r.error().message;
}

using CovariateRows = std::vector<std::vector<std::vector<double>>>;
using Rows = std::vector<std::vector<double>>;
using MaskRows = std::vector<std::vector<bool>>;

// A frame's members as the nested-row constructor takes them; the tables may
// be ragged here, as they can be in a caller's rows.
struct Members {
  std::vector<std::string> node_ids;
  std::vector<std::int64_t> timestamps;
  Rows target;
  CsrAdjacency adjacency;
  // Defaults to 0, which the frame checks refuse, so members_of must always copy the real horizon.
  std::uint64_t horizon = 0;
  std::string frequency;
  std::optional<std::vector<bool>> owner_mask;
  // Masks and weights stay as nested rows so a case can make them ragged, which frame_of then
  // declines to convert.
  std::optional<MaskRows> target_mask;
  std::optional<MaskRows> imputed_mask;
  std::optional<Rows> target_weights;
  std::optional<std::vector<std::string>> covariate_roles;
};

// The target, imputed and weight tables are left empty (nullopt) and covariates have no member
// here, so every case starts with none of them and adds only what it edits.
Members members_of(const GraphTemporalFrame& f) {
  return {f.node_ids, f.timestamps, testing::nested_rows<double>(f.target), f.adjacency, f.horizon, f.frequency,
          f.owner_mask, std::nullopt, std::nullopt, std::nullopt, f.covariate_roles};
}

// True when every row has the first row's length; an empty table counts as rectangular because the
// loop never reaches rows[0].
template <class Table>
bool rectangular(const Table& rows) {
  for (const auto& row : rows)
    if (row.size() != rows[0].size()) return false;
  return true;
}

// The same members as a frame (tables as blocks), when no table is ragged.
std::optional<GraphTemporalFrame> frame_of(const Members& m) {
  // Only the target and the optional tables that are present are checked; one ragged table means
  // no block frame exists, and the caller then tests the constructor alone.
  const bool ok = rectangular(m.target) && (!m.target_mask || rectangular(*m.target_mask)) &&
                  (!m.imputed_mask || rectangular(*m.imputed_mask)) &&
                  (!m.target_weights || rectangular(*m.target_weights));
  if (!ok) return std::nullopt;
  GraphTemporalFrame f;
  f.node_ids = m.node_ids;
  f.timestamps = m.timestamps;
  // time_node_table packs the nested rows into the frame's [time, node] block form.
  f.target = ::ostrel::graph_st::time_node_table<double>(m.target);
  f.adjacency = m.adjacency;
  f.horizon = m.horizon;
  f.frequency = m.frequency;
  f.owner_mask = m.owner_mask;
  // Masks become uint8 blocks, matching the element type nested_rows later reads back as bool.
  if (m.target_mask) f.target_mask = ::ostrel::graph_st::time_node_table<std::uint8_t>(*m.target_mask);
  if (m.imputed_mask) f.imputed_mask = ::ostrel::graph_st::time_node_table<std::uint8_t>(*m.imputed_mask);
  if (m.target_weights) f.target_weights = ::ostrel::graph_st::time_node_table<double>(*m.target_weights);
  f.covariate_roles = m.covariate_roles;
  return f;
}

// Builds the frame through the constructor, with nested rows.
std::string constructor_refusal(const Members& f, std::optional<CovariateRows> rows) {
  // Every member, including possibly ragged nested tables, goes to the constructor, so it must
  // detect shape errors itself rather than relying on a block that already has a fixed row width.
  auto r = new_graph_temporal_frame(f.node_ids, f.timestamps, f.target, std::move(rows), f.adjacency, f.horizon,
                                    f.frequency, f.owner_mask, f.target_mask, f.imputed_mask, f.target_weights,
                                    f.covariate_roles);
  // Mirrors refusal: "" on success, otherwise the InvalidFrame message.
  if (r) return "";
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::InvalidFrame);
  return r.error().message;
}

// Several cases make two members bad at once; the expected message then pins which check runs
// first.
TEST(GraphTemporalFrame, ChecksRunInOrderAndTheFirstFailureWins) {
  struct Case {
    const char* name;
    std::function<void(Members&)> edit;
    const char* message;  // "" = valid
    std::optional<CovariateRows> covariates = std::nullopt;  // given as nested rows to the constructor
  };
  // Four rows of two true cells, matching good()'s four steps and two nodes, so a case can copy it
  // and break a single cell or row.
  const std::vector<std::vector<bool>> mask_ok(4, std::vector<bool>(2, true));
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"no nodes", [](auto& f) { f.node_ids.clear(); }, "node ids cannot be empty"},
      {"owner all false", [](auto& f) { f.owner_mask = std::vector<bool>{false, false}; },
       "owner mask must match node ids and select at least one owner"},
      {"owner short", [](auto& f) { f.owner_mask = std::vector<bool>{true}; },
       "owner mask must match node ids and select at least one owner"},
      {"owner ok", [](auto& f) { f.owner_mask = std::vector<bool>{false, true}; }, ""},
      // The length check comes before the horizon check.
      {"timestamps vs target",
       [](auto& f) {
         // One timestamp too many while the horizon is also 0: only the length message may come
         // out.
         f.timestamps.push_back(9);
         f.horizon = 0;
       },
       "timestamps and target must have the same length"},
      {"horizon 0", [](auto& f) { f.horizon = 0; }, "target length must exceed a positive horizon"},
      {"horizon = T", [](auto& f) { f.horizon = 4; }, "target length must exceed a positive horizon"},
      {"target mask rows", [](auto& f) { f.target_mask = std::vector<std::vector<bool>>(3, {true, true}); },
       "target mask must have shape [time, node]"},
      {"imputed mask cols",
       [&](auto& f) {
         // Copies the full-shape mask, then drops node 1 from step 2, leaving a single short row
         // in the middle.
         f.imputed_mask = mask_ok;
         (*f.imputed_mask)[2].pop_back();
       },
       "imputed mask must have shape [time, node]"},
      {"weight -0.0", [](auto& f) { f.target_weights = std::vector<std::vector<double>>(4, {-0.0, 1.0}); }, ""},
      // Bad weights and a bad target: the weights message wins.
      {"weight tiny negative",
       [](auto& f) {
         // -1e-300 is still below zero, so it is refused even though it is far smaller in
         // magnitude than any ordinary weight.
         f.target_weights = std::vector<std::vector<double>>(4, {-1e-300, 1.0});
         f.target[0][0] = kNaN;
       },
       "target weights must be finite, non-negative, and have shape [time, node]"},
      {"weight NaN", [](auto& f) { f.target_weights = std::vector<std::vector<double>>(4, {kNaN, 1.0}); },
       "target weights must be finite, non-negative, and have shape [time, node]"},
      {"NaN target", [](auto& f) { f.target[1][1] = kNaN; },
       "active target values must be finite with shape [time, node]"},
      {"NaN target masked off",
       [&](auto& f) {
         // An infinite value under a false mask cell is inactive, so the frame stays valid; only
         // active target values must be finite.
         f.target[1][1] = INFINITY;
         f.target_mask = mask_ok;
         (*f.target_mask)[1][1] = false;
       },
       ""},
      {"NaN target masked on",
       [&](auto& f) {
         // An all-true mask keeps the NaN cell active, so it is refused as if there were no mask.
         f.target[1][1] = kNaN;
         f.target_mask = mask_ok;
       },
       "active target values must be finite with shape [time, node]"},
      {"short target row", [](auto& f) { f.target[3].pop_back(); },
       "active target values must be finite with shape [time, node]"},
      // A bad mask shape and a bad adjacency: the mask message wins.
      {"mask before adjacency",
       [](auto& f) {
         // A one-row mask for a four-step frame, plus an edge to node 7 in a two-node graph.
         f.target_mask = std::vector<std::vector<bool>>(1, {true, true});
         f.adjacency.indices[0] = 7;
       },
       "target mask must have shape [time, node]"},
      {"adjacency for other N", [](auto& f) { f.adjacency = empty_graph(3); },
       "CSR indptr length must equal node_count + 1"},
      {"roles without covariates", [](auto& f) { f.covariate_roles = std::vector<std::string>{"a"}; },
       "covariate roles require covariates"},
      {"covariates wrong T", [](auto&) {}, "covariates must have shape [time, node, feature]",
       CovariateRows(3, {{1.0}, {1.0}})},
      {"covariates wrong N", [](auto&) {}, "covariates must have shape [time, node, feature]",
       CovariateRows(4, {{1.0}})},
      // A bad adjacency and bad covariates: the adjacency message wins.
      {"adjacency before covariates", [](auto& f) { f.adjacency = empty_graph(3); },
       "CSR indptr length must equal node_count + 1", CovariateRows(3, {{1.0}, {1.0}})},
      {"covariates empty first vector", [](auto&) {},
       "covariates must have a non-empty, finite, consistent feature axis", CovariateRows(4, {{}, {}})},
      {"covariate width deep inside", [](auto&) {},
       "covariates must have a non-empty, finite, consistent feature axis",
       [] {
         // Two features in every cell, then a third on node 1 at the last step, so the width
         // mismatch shows up only at the final cell.
         CovariateRows rows(4, {{1.0, 2.0}, {1.0, 2.0}});
         rows[3][1].push_back(3.0);
         return rows;
       }()},
      {"covariate NaN", [](auto&) {}, "covariates must have a non-empty, finite, consistent feature axis",
       [] {
         CovariateRows rows(4, {{1.0}, {1.0}});
         rows[2][0][0] = kNaN;
         return rows;
       }()},
      {"blank role", [](auto& f) { f.covariate_roles = std::vector<std::string>{"price", "  "}; },
       "covariate roles must name every covariate channel", CovariateRows(4, {{1.0, 2.0}, {1.0, 2.0}})},
      {"unicode blank role", [](auto& f) { f.covariate_roles = std::vector<std::string>{"\u3000\t"}; },
       "covariate roles must name every covariate channel", CovariateRows(4, {{1.0}, {1.0}})},
      {"role count", [](auto& f) { f.covariate_roles = std::vector<std::string>{"price"}; },
       "covariate roles must name every covariate channel", CovariateRows(4, {{1.0, 2.0}, {1.0, 2.0}})},
      {"roles ok", [](auto& f) { f.covariate_roles = std::vector<std::string>{"price", "x"}; }, "",
       CovariateRows(4, {{1.0, 2.0}, {1.0, 2.0}})},
  };
  // Each case edits a fresh copy of good(), so no edit leaks into the next case.
  for (const auto& c : cases) {
    auto m = members_of(good());
    c.edit(m);
    // The constructor and the check of a built frame refuse alike.
    EXPECT_EQ(constructor_refusal(m, c.covariates), c.message) << c.name;
    // nullopt when any table is ragged; that case then checks only the constructor.
    const auto f = frame_of(m);
    // The validate path runs only without covariates, since Members cannot carry them, and only
    // when a block frame could be built.
    if (!c.covariates && f) { EXPECT_EQ(refusal(*f), c.message) << c.name; }
  }
}

TEST(GraphTemporalFrame, NestedCovariatesAreFlattenedRowMajor) {
  // Values 1 to 16 laid out [time][node][feature], so any transposition in flattening would move a
  // value to the wrong index.
  const CovariateRows rows = {{{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}, {{9, 10}, {11, 12}}, {{13, 14}, {15, 16}}};
  const auto g = good();
  auto f = new_graph_temporal_frame(g.node_ids, g.timestamps, testing::nested_rows<double>(g.target), rows,
                                    g.adjacency, g.horizon, g.frequency,
                                    std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(f) << f.error().display();
  const GraphCovariates& c = *f->covariates;
  EXPECT_EQ(c.time_count, 4u);
  EXPECT_EQ(c.node_count, 2u);
  EXPECT_EQ(c.feature_count, 2u);
  for (std::size_t t = 0; t < 4; ++t)
    for (std::size_t i = 0; i < 2; ++i) {
      // row(t, i) must expose the feature slice of one cell, and at(t, i, k) one value, both equal
      // to the nested input.
      EXPECT_EQ(std::vector<double>(c.row(t, i).begin(), c.row(t, i).end()), rows[t][i]);
      for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(c.at(t, i, k), rows[t][i][k]);
    }
}

TEST(GraphTemporalFrame, CovariateBlockChecks) {
  // Builds a block with the declared dimensions and `count` values of 1.0, so the value count can
  // disagree with t * n * k.
  auto block = [](std::size_t t, std::size_t n, std::size_t k, std::size_t count) {
    return GraphCovariates{t, n, k, std::vector<double>(count, 1.0)};
  };
  const std::string shape = "covariates must have shape [time, node, feature]";
  const std::string axis = "covariates must have a non-empty, finite, consistent feature axis";
  GraphCovariates nan = block(4, 2, 1, 8);
  nan.values[7] = kNaN;
  // For example, 4x2x2 needs 16 values; 15 gives the feature-axis message, not the shape message,
  // because the time and node counts still match. Zero nodes is a shape error, while zero features
  // is a feature-axis error.
  const std::vector<std::pair<GraphCovariates, std::string>> cases = {
      {block(4, 2, 3, 24), ""},      {block(3, 2, 1, 6), shape}, {block(4, 0, 1, 0), shape},
      {block(4, 2, 0, 0), axis},     {block(4, 2, 2, 15), axis}, {nan, axis},
  };
  for (const auto& [cov, message] : cases) {
    const auto g = good();
    auto f = new_graph_temporal_frame_from_block(g.node_ids, g.timestamps, g.target, cov, g.adjacency, g.horizon,
                                                 g.frequency, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt);
    // Prints the block dimensions so a failing case can be identified.
    EXPECT_EQ(f ? "" : f.error().message, message) << cov.time_count << "x" << cov.node_count << "x"
                                                   << cov.feature_count;
  }
}

TEST(GraphTemporalFrame, SmallestFrameAndDisplayText) {
  // One node, two steps and horizon 1 is valid because the length 2 exceeds the horizon.
  auto one = plain_frame({{1.0}, {2.0}}, empty_graph(1), 1);
  EXPECT_TRUE(validate_graph_temporal_frame(one));
  // A horizon equal to the length is refused, and display() prefixes the message with the error
  // kind's text.
  one.horizon = 2;
  auto r = validate_graph_temporal_frame(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid graph temporal frame: target length must exceed a positive horizon");
}

TEST(GraphTemporalFrame, ConstructorMovesMembersInAndRefusesBadFrames) {
  // Three steps with horizon 2 is valid (3 > 2); the edge weights 0.5 and 2.0 must reach the frame
  // unchanged.
  auto f = new_graph_temporal_frame({"a", "b"}, {10, 20, 30}, {{1, 2}, {3, 4}, {5, 6}}, std::nullopt,
                                    csr({0, 1, 2}, {1, 0}, {0.5, 2.0}), 2, "D", std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(f) << f.error().display();
  EXPECT_EQ(f->node_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f->adjacency.data, (std::vector<double>{0.5, 2.0}));
  // Empty node ids are reported first even though the target rows and the graph are empty too.
  auto bad = new_graph_temporal_frame({}, {1, 2}, {{}, {}}, std::nullopt, empty_graph(0), 1, "D", std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "node ids cannot be empty");
}

}  // namespace
}  // namespace ostrel::graph_st
