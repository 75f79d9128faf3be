#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "graph_st/frame.hpp"
#include "graph_st_test_util.hpp"

namespace ostrel::graph_st {
namespace {

using testing::csr;
using testing::empty_graph;
using testing::plain_frame;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two nodes (0 -> 1), four steps, horizon 1.
GraphTemporalFrame good() { return plain_frame({{1, 2}, {3, 4}, {5, 6}, {7, 8}}, csr({0, 1, 1}, {1}, {1.0}), 1); }

std::string refusal(const GraphTemporalFrame& f) {
  auto r = validate_graph_temporal_frame(f);
  if (r) return "";
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::InvalidFrame);
  return r.error().message;
}

TEST(GraphTemporalFrame, ChecksRunInOrderAndTheFirstFailureWins) {
  struct Case {
    const char* name;
    std::function<void(GraphTemporalFrame&)> edit;
    const char* message;  // "" = valid
  };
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
         f.imputed_mask = mask_ok;
         (*f.imputed_mask)[2].pop_back();
       },
       "imputed mask must have shape [time, node]"},
      {"weight -0.0", [](auto& f) { f.target_weights = std::vector<std::vector<double>>(4, {-0.0, 1.0}); }, ""},
      // Bad weights and a bad target: the weights message wins.
      {"weight tiny negative",
       [](auto& f) {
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
         f.target[1][1] = INFINITY;
         f.target_mask = mask_ok;
         (*f.target_mask)[1][1] = false;
       },
       ""},
      {"NaN target masked on",
       [&](auto& f) {
         f.target[1][1] = kNaN;
         f.target_mask = mask_ok;
       },
       "active target values must be finite with shape [time, node]"},
      {"short target row", [](auto& f) { f.target[3].pop_back(); },
       "active target values must be finite with shape [time, node]"},
      // A bad mask shape and a bad adjacency: the mask message wins.
      {"mask before adjacency",
       [](auto& f) {
         f.target_mask = std::vector<std::vector<bool>>(1, {true, true});
         f.adjacency.indices[0] = 7;
       },
       "target mask must have shape [time, node]"},
      {"adjacency for other N", [](auto& f) { f.adjacency = empty_graph(3); },
       "CSR indptr length must equal node_count + 1"},
      {"roles without covariates", [](auto& f) { f.covariate_roles = std::vector<std::string>{"a"}; },
       "covariate roles require covariates"},
      {"covariates wrong T",
       [](auto& f) { f.covariates = std::vector<std::vector<std::vector<double>>>(3, {{1.0}, {1.0}}); },
       "covariates must have shape [time, node, feature]"},
      {"covariates empty first vector",
       [](auto& f) { f.covariates = std::vector<std::vector<std::vector<double>>>(4, {{}, {}}); },
       "covariates must have a non-empty, finite, consistent feature axis"},
      {"covariate width deep inside",
       [](auto& f) {
         f.covariates = std::vector<std::vector<std::vector<double>>>(4, {{1.0, 2.0}, {1.0, 2.0}});
         (*f.covariates)[3][1].push_back(3.0);
       },
       "covariates must have a non-empty, finite, consistent feature axis"},
      {"covariate NaN",
       [](auto& f) {
         f.covariates = std::vector<std::vector<std::vector<double>>>(4, {{1.0}, {1.0}});
         (*f.covariates)[2][0][0] = kNaN;
       },
       "covariates must have a non-empty, finite, consistent feature axis"},
      {"blank role",
       [](auto& f) {
         f.covariates = std::vector<std::vector<std::vector<double>>>(4, {{1.0, 2.0}, {1.0, 2.0}});
         f.covariate_roles = std::vector<std::string>{"price", "  "};
       },
       "covariate roles must name every covariate channel"},
      {"unicode blank role",
       [](auto& f) {
         f.covariates = std::vector<std::vector<std::vector<double>>>(4, {{1.0}, {1.0}});
         f.covariate_roles = std::vector<std::string>{"\u3000\t"};
       },
       "covariate roles must name every covariate channel"},
      {"role count",
       [](auto& f) {
         f.covariates = std::vector<std::vector<std::vector<double>>>(4, {{1.0, 2.0}, {1.0, 2.0}});
         f.covariate_roles = std::vector<std::string>{"price"};
       },
       "covariate roles must name every covariate channel"},
      {"roles ok",
       [](auto& f) {
         f.covariates = std::vector<std::vector<std::vector<double>>>(4, {{1.0, 2.0}, {1.0, 2.0}});
         f.covariate_roles = std::vector<std::string>{"price", "x"};
       },
       ""},
  };
  for (const auto& c : cases) {
    auto f = good();
    c.edit(f);
    EXPECT_EQ(refusal(f), c.message) << c.name;
  }
}

TEST(GraphTemporalFrame, SmallestFrameAndDisplayText) {
  auto one = plain_frame({{1.0}, {2.0}}, empty_graph(1), 1);
  EXPECT_TRUE(validate_graph_temporal_frame(one));
  one.horizon = 2;
  auto r = validate_graph_temporal_frame(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid graph temporal frame: target length must exceed a positive horizon");
}

TEST(GraphTemporalFrame, ConstructorMovesMembersInAndRefusesBadFrames) {
  auto f = new_graph_temporal_frame({"a", "b"}, {10, 20, 30}, {{1, 2}, {3, 4}, {5, 6}}, std::nullopt,
                                    csr({0, 1, 2}, {1, 0}, {0.5, 2.0}), 2, "D", std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(f) << f.error().display();
  EXPECT_EQ(f->node_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f->adjacency.data, (std::vector<double>{0.5, 2.0}));
  auto bad = new_graph_temporal_frame({}, {1, 2}, {{}, {}}, std::nullopt, empty_graph(0), 1, "D", std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "node ids cannot be empty");
}

}  // namespace
}  // namespace ostrel::graph_st
