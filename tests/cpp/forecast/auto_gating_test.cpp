// Configuration checks, score rows, the score table, the gating configuration
// and the gating runs of the automatic forecaster.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json/json.hpp"
#include "data_test_util.hpp"
#include "forecast/auto/auto_forecast.hpp"
#include "forecast/auto/gating.hpp"
#include "forecast/auto/score_rows.hpp"

namespace ostrel::forecast {
namespace {

using testing::refusal_of;

std::string gating_text(const common::json::Value& v) { return common::json::to_text(v, common::json::Layout::Compact); }

// Each case edits a fresh default config and expects the validator's first refusal, or an empty
// message when it accepts. The first case zeroes both season_length and validation_origin_count
// but expects only the season_length message, so season_length is checked before the origin count.
TEST(AutoConfigTest, ChecksRunInOrder) {
  struct Case {
    const char* label;
    void (*edit)(AutoForecastConfig&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"season and origins zero",
       [](AutoForecastConfig& c) {
         c.season_length = 0;
         c.validation_origin_count = 0;
       },
       "auto forecast season_length must be positive"},
      {"window zero", [](AutoForecastConfig& c) { c.validation_window = 0; },
       "auto forecast validation_window must be positive"},
      {"origins zero", [](AutoForecastConfig& c) { c.validation_origin_count = 0; },
       "auto forecast validation_origin_count must be positive"},
      {"direct horizon zero", [](AutoForecastConfig& c) { c.max_direct_horizon = 0; },
       "auto forecast max_direct_horizon must be positive"},
      {"baseline gain NaN", [](AutoForecastConfig& c) { c.baseline_displacement_gain = testing::kNaN; },
       "auto forecast baseline_displacement_gain must be between 0 and 1"},
      {"hard winner above 1", [](AutoForecastConfig& c) { c.hard_winner_relative_gain = 1.5; },
       "auto forecast hard_winner_relative_gain must be between 0 and 1"},
      {"min above max",
       [](AutoForecastConfig& c) {
         c.min_blend_weight = 0.9;
         c.max_blend_weight = 0.8;
       },
       "auto forecast blend weights must satisfy 0 <= min <= max <= 1"},
      {"max infinite", [](AutoForecastConfig& c) { c.max_blend_weight = testing::kInf; },
       "auto forecast blend weights must satisfy 0 <= min <= max <= 1"},
      {"candidate count zero", [](AutoForecastConfig& c) { c.max_candidate_count = 0; },
       "auto forecast max_candidate_count must be positive"},
      {"bounds 0 and 1, gains 0 and 1",
       [](AutoForecastConfig& c) {
         // The boundary values 0 and 1 are accepted, so every range in these checks includes both
         // of its ends.
         c.min_blend_weight = 0.0;
         c.max_blend_weight = 1.0;
         c.baseline_displacement_gain = 0.0;
         c.hard_winner_relative_gain = 1.0;
       },
       ""},
  };
  // A new default config per case keeps one case's edits from carrying into the next.
  for (const auto& k : cases) {
    AutoForecastConfig c;
    k.edit(c);
    EXPECT_EQ(refusal_of(validate_auto_forecast_config(c)), k.message) << k.label;
  }
}

// Keys come out in ascending order, and a series or horizon the row lacks is written as null
// rather than left out.
TEST(ExpertScoreRowTest, JsonKeysAscendingWithNulls) {
  EXPECT_EQ(gating_text(expert_score_row_to_json(expert_score_for_horizon("ostrel_lag", 3, "rmse", 0.5))),
            R"({"expert":"ostrel_lag","horizon":3,"metric":"rmse","series_id":null,"value":0.5})");
  // An infinite value is written as null, because JSON has no form for it.
  EXPECT_EQ(gating_text(expert_score_row_to_json(expert_score_for_series("x", "a", "wape", testing::kInf))),
            R"({"expert":"x","horizon":null,"metric":"wape","series_id":"a","value":null})");
  const auto overall = expert_score_overall("x", "rmse_wape", 1.0);
  EXPECT_FALSE(overall.series_id.has_value());
  EXPECT_FALSE(overall.horizon.has_value());
}

// Names that are only whitespace are refused, so experts and metrics are checked after trimming.
// Values must be finite and at least zero: even -1e-300 is refused, while -0.0 compares equal to
// zero and passes.
TEST(ValidationScoreTableTest, RefusesBadRows) {
  auto row = [](std::string expert, std::string metric, double value) {
    return expert_score_overall(expert, metric, value);
  };
  EXPECT_EQ(refusal_of(new_validation_score_table({})), "validation score table requires at least one score");
  EXPECT_EQ(refusal_of(new_validation_score_table({row(" ", "rmse", 1.0)})),
            "validation score experts must be non-empty");
  EXPECT_EQ(refusal_of(new_validation_score_table({row("a", "\t", 1.0)})),
            "validation score metrics must be non-empty");
  EXPECT_EQ(refusal_of(new_validation_score_table({row("a", "rmse", -1e-300)})),
            "validation scores must be finite and non-negative");
  EXPECT_EQ(refusal_of(new_validation_score_table({row("a", "rmse", testing::kNaN)})),
            "validation scores must be finite and non-negative");
  EXPECT_EQ(refusal_of(new_validation_score_table({expert_score_for_horizon("a", 0, "rmse", 1.0)})),
            "validation score horizons must be positive");
  // Two rows with the same expert, metric and scope are duplicates even when their values differ.
  EXPECT_EQ(refusal_of(new_validation_score_table({row("a", "rmse", 1.0), row("a", "rmse", 2.0)})),
            "duplicate validation score entry");
  // Untrimmed metrics are different keys; a series-less and a series row differ; -0.0 passes.
  EXPECT_EQ(refusal_of(new_validation_score_table({row("a", "rmse", 1.0), row("a", "rmse ", 1.0),
                                                   expert_score_for_series("a", "s", "rmse", 1.0),
                                                   row("b", "rmse", -0.0)})),
            "");
}

// Dereferences the result without checking it, so only rows that the table accepts may be passed
// here.
ValidationScoreTable table_of(std::vector<ExpertScoreRow> rows) { return *new_validation_score_table(std::move(rows)); }

// The options are checked in a fixed order. Each step repairs the option that the previous step
// broke, so every message shows the next check in that order.
TEST(GatingConfigTest, RefusesBadOptionsInOrder) {
  auto table = table_of({expert_score_overall("a", "rmse", 1.0)});
  auto check = [&](std::string_view metric, GatingOptions o) { return refusal_of(new_gating_config(metric, table, o)); };
  GatingOptions o;
  EXPECT_EQ(check(" ", o), "gating metric must be non-empty");
  // The floor must be above zero; 1e-9 is accepted a few steps on.
  o.error_floor = 0.0;
  EXPECT_EQ(check("rmse", o), "gating error_floor must be finite and positive");
  o.error_floor = 1e-9;
  EXPECT_EQ(check("rmse", o), "");
  o.top_k = 0;
  EXPECT_EQ(check("rmse", o), "gating top_k must be positive when provided");
  o.top_k = 2;
  o.hard_winner_relative_gain = -0.1;
  EXPECT_EQ(check("rmse", o), "gating hard_winner_relative_gain must be finite and between 0 and 1");
  o.hard_winner_relative_gain = 0.05;
  o.weight_bounds = std::make_pair(0.6, 0.5);
  EXPECT_EQ(check("rmse", o), "gating weight bounds must satisfy 0 <= min <= max <= 1");
  o.weight_bounds = std::make_pair(0.1, 0.9);
  o.baseline = "  ";
  EXPECT_EQ(check("rmse", o), "gating baseline must be non-empty");
  // Clearing the baseline shows that a displacement gain needs a baseline: the gain's range is
  // checked first, then whether a baseline is set.
  o.baseline.reset();
  o.baseline_displacement_gain = 1.5;
  EXPECT_EQ(check("rmse", o), "gating baseline_displacement_gain must be finite and between 0 and 1");
  o.baseline_displacement_gain = 0.5;
  EXPECT_EQ(check("rmse", o), "baseline_displacement_gain requires a baseline");
  o.baseline = "a";
  EXPECT_EQ(check("rmse", o), "");
}

// Every config made here gates on metric "rmse", so rows of any other metric never match.
GatingConfig gating_of(std::vector<ExpertScoreRow> rows, GatingOptions o = {}) {
  return *new_gating_config("rmse", table_of(std::move(rows)), std::move(o));
}

// On a refusal this records a failure with the message and returns an empty map, so the caller's
// comparison fails as well.
WeightMap weights_of(const GatingConfig& g, std::optional<std::string> series = std::nullopt,
                     std::optional<std::uint64_t> horizon = std::nullopt) {
  auto r = compute_gating_weights(g, series, horizon);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r.value_or(WeightMap{});
}

TEST(GatingTest, ScopeFallsBackStepByStep) {
  // Only overall rows: any scope falls back to them.
  auto overall_only = gating_of({expert_score_overall("a", "rmse", 1.0), expert_score_overall("b", "rmse", 3.0)});
  EXPECT_EQ(weights_of(overall_only, "s", 3), weights_of(overall_only));
  // Weights are normalised inverse scores: 1/1 and 1/3 sum to 4/3, so a gets 1 / (4/3) = 0.75 and
  // b gets 0.25.
  EXPECT_NEAR(weights_of(overall_only).at("a"), 0.75, 1e-15);

  // (absent, 3) is tried before (s, absent).
  auto scoped = gating_of({expert_score_overall("a", "rmse", 1.0), expert_score_for_horizon("b", 3, "rmse", 1.0),
                           expert_score_for_series("c", "s", "rmse", 1.0)});
  // No row matches (s, 3) exactly, so the horizon-only scope (absent, 3) is tried next and finds
  // b. The result holds only b and not the overall a, so the first scope with rows is used alone.
  EXPECT_EQ(weights_of(scoped, "s", 3), (WeightMap{{"b", 1.0}}));
  // No row has horizon 4, so the series-only scope (s, absent) supplies c.
  EXPECT_EQ(weights_of(scoped, "s", 4), (WeightMap{{"c", 1.0}}));
  // Neither t nor horizon 4 has rows, so only the overall row a is left.
  EXPECT_EQ(weights_of(scoped, "t", 4), (WeightMap{{"a", 1.0}}));

  // Rows of another metric never match.
  auto other = gating_of({expert_score_overall("a", "wape", 1.0)});
  EXPECT_EQ(refusal_of(compute_gating_weights(other, std::nullopt, std::nullopt)),
            "no validation scores found for gating metric 'rmse'");
}

// Equal scores give equal weights, and their order is settled by name.
TEST(GatingTest, TiesFollowNamesThroughTopK) {
  auto g = gating_of({expert_score_overall("b", "rmse", 1.0), expert_score_overall("a", "rmse", 1.0)});
  EXPECT_EQ(weights_of(g), (WeightMap{{"a", 0.5}, {"b", 0.5}}));
  GatingOptions top1;
  top1.top_k = 1;
  auto cut = gating_of({expert_score_overall("c", "rmse", 1.0), expert_score_overall("b", "rmse", 1.0),
                        expert_score_overall("a", "rmse", 2.0)},
                       top1);
  // With top_k 1, b and c tie on 1.0 and b comes first by name; a scores 2.0 and ranks last.
  EXPECT_EQ(weights_of(cut), (WeightMap{{"b", 1.0}}));
}

TEST(GatingTest, HardWinnerRule) {
  GatingOptions o;
  o.hard_winner_relative_gain = 0.05;
  // With best 0.90 and the next 1.0, the gap of 0.10 clears the relative gain of 0.05, so the best
  // expert takes all the weight.
  EXPECT_EQ(weights_of(gating_of({expert_score_overall("best", "rmse", 0.90), expert_score_overall("z", "rmse", 1.0)}, o)),
            (WeightMap{{"best", 1.0}}));
  const auto blend =
      weights_of(gating_of({expert_score_overall("best", "rmse", 0.90), expert_score_overall("z", "rmse", 0.93)}, o));
  ASSERT_EQ(blend.size(), 2u);
  // A gap of 0.03 (about 3%) is below 0.05, so both experts are blended by inverse score: 1.111 /
  // (1.111 + 1.075) is about 0.508 for best.
  EXPECT_NEAR(blend.at("best"), (1 / 0.90) / (1 / 0.90 + 1 / 0.93), 1e-12);
  // A single row wins whatever its score, and is not held inside the bounds.
  o.weight_bounds = std::make_pair(0.0, 0.85);
  // One expert wins through the hard-winner rule even with max bound 0.85, because the bounds are
  // not applied to that result.
  EXPECT_EQ(weights_of(gating_of({expert_score_overall("only", "rmse", 7.0)}, o)), (WeightMap{{"only", 1.0}}));
  // Without the rule one expert goes through normalisation, and then fails max 0.85.
  GatingOptions bounded;
  bounded.weight_bounds = std::make_pair(0.0, 0.85);
  // Without the rule, a lone expert normalises to 1.0, and no clamping can bring one weight under
  // 0.85 while the weights still sum to 1.
  EXPECT_EQ(refusal_of(compute_gating_weights(gating_of({expert_score_overall("only", "rmse", 7.0)}, bounded),
                                              std::nullopt, std::nullopt)),
            "gating weight bounds cannot satisfy the number of selected experts");
  // The default bounds let a lone expert keep weight 1.0.
  EXPECT_EQ(weights_of(gating_of({expert_score_overall("only", "rmse", 7.0)})), (WeightMap{{"only", 1.0}}));
}

TEST(GatingTest, BaselineRule) {
  GatingOptions o;
  o.baseline = "ostrel_lag";
  o.baseline_displacement_gain = 0.03;
  auto with_best = [&](double best) {
    return weights_of(gating_of({expert_score_overall("ostrel_lag", "rmse", 1.0),
                                 expert_score_overall("other", "rmse", best)},
                                o));
  };
  // other at 0.98 improves on the baseline's 1.0 by only 2%, below the 0.03 gain, so the baseline
  // keeps all the weight. At 0.95 the 5% gain is enough, and both experts are blended.
  EXPECT_EQ(with_best(0.98), (WeightMap{{"ostrel_lag", 1.0}}));
  EXPECT_EQ(with_best(0.95).size(), 2u);

  // A baseline score of 0 shared by an expert sorting before it.
  auto zero_tie = [&](std::string other, double gain) {
    GatingOptions z;
    z.baseline = "ostrel_lag";
    z.baseline_displacement_gain = gain;
    return weights_of(gating_of({expert_score_overall("ostrel_lag", "rmse", 0.0),
                                 expert_score_overall(other, "rmse", 0.0)},
                                z));
  };
  // With gain 0.01 an improvement of nothing never displaces the baseline. With gain 0.0, an
  // expert that sorts before the baseline ranks first and both are blended at 0.5. One that sorts
  // after leaves the baseline ranked first, and it stays alone.
  EXPECT_EQ(zero_tie("a_first", 0.01), (WeightMap{{"ostrel_lag", 1.0}}));
  EXPECT_EQ(zero_tie("a_first", 0.0), (WeightMap{{"a_first", 0.5}, {"ostrel_lag", 0.5}}));
  EXPECT_EQ(zero_tie("z_last", 0.0), (WeightMap{{"ostrel_lag", 1.0}}));

  // Naming a baseline that has no row for the metric is refused when weights are computed, not
  // when the config is built.
  EXPECT_EQ(refusal_of(compute_gating_weights(gating_of({expert_score_overall("other", "rmse", 1.0)}, o),
                                              std::nullopt, std::nullopt)),
            "gating baseline 'ostrel_lag' has no validation score for metric 'rmse'");
}

TEST(GatingTest, ErrorFloorAndBounds) {
  // A score of 0 does not divide by zero: the floor keeps its inverse finite and very large, so a
  // takes almost all the weight.
  const auto floor = weights_of(gating_of({expert_score_overall("a", "rmse", 0.0), expert_score_overall("b", "rmse", 1.0)}));
  EXPECT_GT(floor.at("a"), 0.999999);

  GatingOptions o;
  o.weight_bounds = std::make_pair(0.15, 0.85);
  // Raw 0.9 / 0.1 (scores 1 and 9) become 0.85 / 0.15.
  const auto bounded =
      weights_of(gating_of({expert_score_overall("a", "rmse", 1.0), expert_score_overall("b", "rmse", 9.0)}, o));
  EXPECT_NEAR(bounded.at("a"), 0.85, 1e-12);
  EXPECT_NEAR(bounded.at("b"), 0.15, 1e-12);
  EXPECT_NEAR(bounded.at("a") + bounded.at("b"), 1.0, 1e-12);

  GatingOptions three;
  // Three experts each needing at least 0.4 need 1.2 in total, more than 1, so the weights cannot
  // be placed inside the bounds.
  three.weight_bounds = std::make_pair(0.4, 1.0);
  EXPECT_EQ(refusal_of(compute_gating_weights(gating_of({expert_score_overall("a", "rmse", 1.0),
                                                         expert_score_overall("b", "rmse", 2.0),
                                                         expert_score_overall("c", "rmse", 3.0)},
                                                        three),
                                              std::nullopt, std::nullopt)),
            "gating weight bounds cannot satisfy the number of selected experts");

  // Weights already inside the bounds stay as they were.
  GatingOptions loose;
  loose.weight_bounds = std::make_pair(0.1, 0.9);
  const auto inside =
      weights_of(gating_of({expert_score_overall("a", "rmse", 1.0), expert_score_overall("b", "rmse", 2.0)}, loose));
  // Inverses 1 and 0.5 normalise to 2/3 and 1/3, both already within 0.1 to 0.9.
  EXPECT_NEAR(inside.at("a"), 2.0 / 3.0, 1e-12);
}

// Three daily rows per id, all with target 1.0, enough to give each series a place in the frame.
ForecastFrame gating_frame(std::vector<std::string> ids) {
  std::vector<ForecastRow> rows;
  for (const auto& id : ids)
    for (int d = 0; d < 3; ++d) rows.push_back(testing::row(id, testing::day(d), 1.0));
  return *forecast_frame_with_default_metadata(std::move(rows), Frequency::Daily);
}

TEST(GatingRunsTest, HorizonAndSeriesMaps) {
  auto g = gating_of({expert_score_overall("a", "rmse", 1.0), expert_score_for_horizon("b", 2, "rmse", 1.0),
                      expert_score_for_series("c", "y", "rmse", 1.0)});
  // One map per horizon from 1 to 3. Horizon 2 uses the horizon row b, and horizons 1 and 3 fall
  // back to the overall row a.
  const auto horizons = *horizon_gating_weights(g, 3);
  ASSERT_EQ(horizons.size(), 3u);
  EXPECT_EQ(horizons.at(1), (WeightMap{{"a", 1.0}}));
  EXPECT_EQ(horizons.at(2), (WeightMap{{"b", 1.0}}));
  EXPECT_EQ(horizons.at(3), (WeightMap{{"a", 1.0}}));

  const auto named = gating_frame({"x", "y"});
  // The expected results show that the per-series map depends on these two counts: (1, 3) gives
  // nothing, while (2, 2) and (max, 2) give an entry for both series. A frame whose only series is
  // __single__ gets no per-series map.
  EXPECT_TRUE(series_gating_weights(g, named, 1, 3)->empty());  // 3 < 4
  const auto series = *series_gating_weights(g, named, 2, 2);
  // x has no series row and falls back to a, while y uses its own series row c.
  EXPECT_EQ(series.at("x"), (WeightMap{{"a", 1.0}}));
  EXPECT_EQ(series.at("y"), (WeightMap{{"c", 1.0}}));
  EXPECT_TRUE(series_gating_weights(g, gating_frame({"__single__"}), 8, 8)->empty());
  EXPECT_EQ(series_gating_weights(g, named, std::numeric_limits<std::uint64_t>::max(), 2)->size(), 2u);

  // The names are the sorted union of every map's keys without repeats, and they include b even
  // though its weight is 0.0.
  EXPECT_EQ(gated_member_names(WeightMap{{"b", 0.0}, {"a", 1.0}}, horizons, series),
            (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace ostrel::forecast
