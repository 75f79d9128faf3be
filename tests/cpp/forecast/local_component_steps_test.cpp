/*
 * Unit tests for the local component helpers: reference-path forward and backward score terms,
 * clamping and ordering of per-series weights, last-timestamp and longest-history lookups over
 * series histories, and the ordering used to sort member predictions. Each helper is called
 * directly with small hand-built inputs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "forecast/local/component_steps.hpp"
#include "local_test_util.hpp"

namespace ostrel::forecast {
namespace {

using V = std::vector<double>;

TEST(ComponentSteps, ReferencePathTerms) {
  const V axis{0.0, 1.0, 3.0};
  const V table{-1.0, -2.0, -3.0};
  EXPECT_EQ(reference_path_forward_terms(table, axis, 1, 0.0), table);
  // The expected values equal table[i] - 0.5 * (axis[i] - axis[1])^2: -1 - 0.5*1, -2 - 0, -3 -
  // 0.5*4.
  EXPECT_EQ(reference_path_forward_terms(table, axis, 1, 0.5), (V{-1.5, -2.0, -5.0}));
  const V signal{0.0, 2.0, 4.0};
  // A missing next observation adds no emission penalty.
  EXPECT_EQ(reference_path_backward_terms(table, axis, signal, 0, 0.0, std::nullopt, 1.0, 4.0), table);
  // With an observed value of 2.0, entry 0 takes a log-shaped penalty while entry 1 keeps its
  // table value.
  const V with_y = reference_path_backward_terms(table, axis, signal, 0, 0.0, 2.0, 2.0, 4.0);
  EXPECT_DOUBLE_EQ(with_y[0], -1.0 - 2.5 * std::log(1.0 + 1.0 / 4.0));
  EXPECT_EQ(with_y[1], -2.0);
}

TEST(ComponentSteps, WeightsHistoriesAndOrdering) {
  const std::vector<std::string> ids{"a", "b", "c", "d"};
  const std::map<std::string, double> weights{{"a", -2.0}, {"b", 3.0}, {"d", testing::kNaN}};
  // Negative and NaN weights become 0, the id missing from the map ("c") gets 0, and output
  // follows the ids order.
  const auto pairs = ordered_nonnegative_weight_pairs(ids, weights);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, double>>{{"a", 0.0}, {"b", 3.0}, {"c", 0.0}, {"d", 0.0}}));

  std::map<std::string, std::vector<ForecastRow>> history{
      {"a", {testing::row("a", testing::day(0), 1), testing::row("a", testing::day(4), 1)}}, {"b", {}}};
  EXPECT_EQ(testing::refusal_of(last_history_timestamps(history)), "series b has no history");
  history.erase("b");
  EXPECT_EQ(last_history_timestamps(history)->at(0).second, testing::day(4));
  // The result is the larger of the first argument and the longest vector: max(2, 5) = 5 here,
  // max(9, 5) = 9 below.
  EXPECT_EQ(longest_history(2, {{"a", V(5)}, {"b", V(1)}}), 5u);
  EXPECT_EQ(longest_history(9, {{"a", V(5)}}), 9u);

  std::vector<ForecastPrediction> p{testing::pred("ab", testing::day(1), 1, "x", 1),
                                    testing::pred("a", testing::day(1), 2, "x", 2),
                                    testing::pred("a", testing::day(1), 1, "y", 3),
                                    testing::pred("a", testing::day(1), 1, "x", 4)};
  // The expected means put id "a" ahead of "ab", the two entries with 1 as third argument ahead of
  // the one with 2, and the "y" entry ahead of the otherwise equal "x" entry.
  sort_member_predictions(p);
  EXPECT_EQ((V{p[0].mean, p[1].mean, p[2].mean, p[3].mean}), (V{3, 4, 2, 1}));
}

}  // namespace
}  // namespace ostrel::forecast
