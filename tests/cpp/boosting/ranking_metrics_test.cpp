/*
 * Tests the per-group ranking metrics (NDCG, MAP and MRR) and the rank-portfolio helpers. The
 * helpers cover bucketing values by rank, hit rates between bucket pairs, calibrating bucket
 * probabilities with shrinkage toward uniform, rank probability scores, choosing long and short
 * extremes, summaries, a decision loss and the JSON records of scored assets. Hand-computed tables
 * pin the numbers, and the error cases pin both the message and which check fires first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "boosting/metrics/rank_portfolio.hpp"
#include "boosting/metrics/rank_portfolio_json.hpp"
#include "boosting/metrics/ranking_metrics.hpp"

using namespace ostrel::boosting;

namespace {

// One table row holds the inputs with their group sizes and the expected mean NDCG, MAP and MRR
// over the groups.
struct MetricCase {
  const char* name;
  std::vector<double> labels;
  std::vector<double> scores;
  std::vector<std::uint64_t> groups;
  double ndcg, map, mrr;
};

}  // namespace

TEST(RankingMetrics, HandComputedTable) {
  const double l3 = std::log2(3.0);
  const std::vector<MetricCase> cases = {
      // Ties keep row order: the relevant row is second.
      {"tie", {0, 1}, {1, 1}, {2}, 1.0 / l3, 0.5, 0.5},
      {"perfect", {2, 1, 0}, {3, 2, 1}, {3}, 1.0, 1.0, 1.0},
      // Scores reversed: order rows 2,1,0 -> labels 0,1,2; gains 0,1,3.
      {"reversed", {2, 1, 0}, {1, 2, 3}, {3}, (1.0 / l3 + 3.0 / 2.0) / (3.0 + 1.0 / l3),
       (1.0 / 2.0 + 2.0 / 3.0) / 2.0, 0.5},
      // A group without relevant rows scores 0 and still counts.
      {"empty group counts", {0, 0, 0, 1, 0}, {1, 2, 3, 5, 4}, {3, 2}, 0.5, 0.5, 0.5},
      // Negative labels have gain 0 and are not relevant; +0.0 ranks ahead of -0.0.
      {"negative and signed zero", {-1, 1}, {0.0, -0.0}, {2}, 1.0 / l3, 0.5, 0.5},
  };
  // Each metric is an average over groups and is compared within 1e-12.
  for (const auto& c : cases) {
    auto m = ranking_metrics_from_scores(c.labels, c.scores, c.groups);
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().message;
    EXPECT_NEAR(m->ndcg, c.ndcg, 1e-12) << c.name;
    EXPECT_NEAR(m->map, c.map, 1e-12) << c.name;
    EXPECT_NEAR(m->mrr, c.mrr, 1e-12) << c.name;
  }
}

TEST(RankingMetrics, ChecksInOrder) {
  struct Case {
    std::vector<double> labels, scores;
    std::vector<std::uint64_t> groups;
    const char* message;
  };
  const double nan = std::nan("");
  // Each case breaks the first check that fires. The NaN-target case also has a length mismatch,
  // yet the finiteness message wins, and the empty groups in the first case are never reached.
  const std::vector<Case> cases = {
      {{}, {}, {}, "ranking targets must not be empty"},
      {{nan}, {1.0, 2.0}, {1}, "ranking targets must be finite"},
      {{1, 0}, {1.0}, {}, "ranking scores length must match target length"},
      {{1, 0}, {1.0, nan}, {}, "ranking scores must be finite"},
      {{1, 0}, {1.0, 0.0}, {}, "ranking groups must not be empty"},
      {{1, 0, 1}, {1, 0, 1}, {1, 0, 2}, "ranking group sizes must be positive"},
      {{1, 0, 1, 1, 0, 0}, {1, 0, 1, 1, 0, 0}, {2, 3}, "ranking group sizes sum to 5, but there are 6 rows"},
  };
  for (const auto& c : cases) {
    auto m = ranking_metrics_from_scores(c.labels, c.scores, c.groups);
    ASSERT_FALSE(m.has_value()) << c.message;
    EXPECT_EQ(m.error().message, c.message);
  }
  // The single metrics skip the score check.
  const std::vector<double> labels{1, 0}, scores{1.0, nan};
  const std::vector<std::uint64_t> groups{2};
  // A NaN score passes through ranking_mrr without an error.
  EXPECT_TRUE(ranking_mrr(labels, scores, groups).has_value());
}

TEST(RankPortfolio, Buckets) {
  // Buckets follow ascending rank, so 3.0 is the largest value and lands in bucket 2. Ties go by
  // row order, and -0.0 ranks below +0.0.
  EXPECT_EQ(*rank_buckets(std::vector<double>{3.0, 1.0, 2.0}, 3), (std::vector<std::uint64_t>{2, 0, 1}));
  EXPECT_EQ(*rank_buckets(std::vector<double>{1.0, 1.0}, 2), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(*rank_buckets(std::vector<double>{0.0, -0.0}, 2), (std::vector<std::uint64_t>{1, 0}));
  std::vector<double> ten{9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  // Ten values in 5 buckets put two values in each bucket: here rank r lands in bucket floor(r /
  // 2).
  EXPECT_EQ(*rank_buckets(ten, 5), (std::vector<std::uint64_t>{4, 4, 3, 3, 2, 2, 1, 1, 0, 0}));
  // A zero bucket count fails even with no values, while an empty input with 5 buckets gives an
  // empty result.
  EXPECT_EQ(rank_buckets({}, 0).error().message, "bucket_count must be positive");
  EXPECT_TRUE(rank_buckets({}, 5)->empty());
  EXPECT_EQ(rank_buckets(std::vector<double>{INFINITY}, 2).error().message, "rank bucket values must be finite");
}

TEST(RankPortfolio, HitRates) {
  using P = std::pair<std::uint64_t, std::uint64_t>;
  // Exact matches are (0,0) and (4,4), and (1,2) is within one as well, giving 3/5. Three pairs
  // have an extreme bucket, 0 or 4, second, and two of those have the same bucket first, giving
  // 2/3.
  const std::vector<P> pairs{{0, 0}, {1, 2}, {3, 1}, {4, 4}, {2, 0}};
  auto h = compute_rank_hit_rates(pairs, 5);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->asset_count, 5u);
  EXPECT_DOUBLE_EQ(h->exact_bucket_rate, 2.0 / 5.0);
  EXPECT_DOUBLE_EQ(h->within_one_bucket_rate, 3.0 / 5.0);
  EXPECT_EQ(h->directional_extreme_count, 3u);
  EXPECT_DOUBLE_EQ(h->directional_extreme_rate, 2.0 / 3.0);
  auto one = compute_rank_hit_rates(std::vector<P>{{0, 0}, {0, 0}}, 1);
  // With one bucket every pair matches exactly, and bucket 0 counts as extreme.
  EXPECT_EQ(*one, (RankHitRates{2, 1.0, 1.0, 2, 1.0}));
  EXPECT_EQ(*compute_rank_hit_rates({}, 3), RankHitRates{});
  EXPECT_EQ(compute_rank_hit_rates(std::vector<P>{{0, 3}}, 3).error().message,
            "observed and predicted buckets must be inside bucket_count");
}

TEST(RankPortfolio, CalibrationAndScore) {
  // With no observations and prior 0, every row is uniform at 1/4 and the shrinkage is 0.
  auto uniform = rank_probability_calibration({}, {}, 4, 0);
  ASSERT_TRUE(uniform.has_value());
  for (const auto& row : uniform->probabilities)
    for (double p : row) EXPECT_DOUBLE_EQ(p, 0.25);
  EXPECT_EQ(uniform->shrinkage, 0.0);
  EXPECT_EQ(uniform->metadata.fallback, "uniform_when_no_validation_support");
  EXPECT_EQ(uniform->metadata.method, "dirichlet_confusion_with_uniform_shrinkage");

  // B = 2: predicted 0 -> actual {0, 1, 1}; counts row 0 = [2, 3] / 5, row 1 = [1, 1] / 2.
  auto c = rank_probability_calibration(std::vector<std::uint64_t>{0, 1, 1}, std::vector<std::uint64_t>{0, 0, 0}, 2,
                                        100);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->probabilities, (std::vector<std::vector<double>>{{0.4, 0.6}, {0.5, 0.5}}));
  EXPECT_DOUBLE_EQ(c->shrinkage, 100.0 / 140.0);
  EXPECT_EQ(c->metadata.fallback, "none");
  EXPECT_DOUBLE_EQ(rank_probability_calibration({}, {}, 5, 100)->shrinkage, 0.5);
  EXPECT_EQ(rank_probability_calibration(std::vector<std::uint64_t>{0}, {}, 2, 0).error().message,
            "actual and predicted bucket lists must have the same length");
  // A matrix the machine could never hold is refused before allocating; the
  // squared count may overflow 64 bits, and the range check still comes first.
  EXPECT_EQ(rank_probability_calibration({}, {}, 1ull << 32, 0).error().message,
            "bucket_count 4294967296 needs more memory than this machine has");
  EXPECT_EQ(rank_probability_calibration({}, {}, UINT64_MAX, 0).error().message,
            "bucket_count 18446744073709551615 needs more memory than this machine has");
  EXPECT_EQ(rank_probability_calibration(std::vector<std::uint64_t>{0, UINT64_MAX}, std::vector<std::uint64_t>{0, 0},
                                         1ull << 40, 0)
                .error()
                .message,
            "actual and predicted buckets must be inside bucket_count");

  const std::vector<std::vector<double>> rows{{0.4, 0.6}, {0.5, 0.5}};
  // Shrinkage 0.5 blends row 0 halfway with uniform: 0.5 x 0.4 + 0.5 x 0.5 = 0.45, and 0.5 x 0.6 +
  // 0.25 = 0.55.
  auto q = calibrated_rank_bucket_probabilities(0, 2, rows, 0.5);
  EXPECT_NEAR((*q)[0], 0.45, 1e-15);
  EXPECT_NEAR((*q)[1], 0.55, 1e-15);
  // A row sum off by 2e-9 is rejected while one off by 5e-10 is accepted, so the sum tolerance
  // lies between the two.
  const std::vector<std::vector<double>> off{{0.5, 0.5 + 2e-9}, {0.5, 0.5}}, near{{0.5, 0.5 + 5e-10}, {0.5, 0.5}};
  EXPECT_EQ(calibrated_rank_bucket_probabilities(0, 2, off, 1.0).error().message, "calibration probability rows must sum to 1");
  EXPECT_TRUE(calibrated_rank_bucket_probabilities(0, 2, near, 1.0).has_value());
  EXPECT_EQ(calibrated_rank_bucket_probabilities(2, 2, rows, 1.0).error().message,
            "predicted_bucket must be inside bucket_count");
  EXPECT_EQ(calibrated_rank_bucket_probabilities(0, 2, rows, 1.5).error().message,
            "shrinkage must be finite and between 0 and 1");

  // RPS sums the squared gaps between the cumulative forecast and the outcome and divides by B -
  // 1. Cumulatives 0.2, 0.5, 1 against 1, 1, 1 give (0.64 + 0.25) / 2 = 0.445. A single bucket
  // scores 0.
  EXPECT_NEAR(*rank_probability_score(std::vector<double>{0.2, 0.3, 0.5}, 0), 0.445, 1e-15);
  EXPECT_EQ(*rank_probability_score(std::vector<double>{0, 1, 0}, 1), 0.0);
  EXPECT_EQ(*rank_probability_score(std::vector<double>{1.0}, 0), 0.0);
  EXPECT_EQ(rank_probability_score(std::vector<double>{0.5, 0.5}, 2).error().message,
            "observed_rank must be inside probabilities");
  EXPECT_EQ(rank_probability_score({}, 0).error().message, "probabilities must not be empty");
}

TEST(RankPortfolio, ExtremeDecisions) {
  // Each row is an id, an actual return and a predicted score. The highest prediction, b, goes
  // long at +0.5, and the lowest, a, goes short at -0.5, each keeping its return and prediction.
  // Four assets yield one of each side.
  std::vector<RankAssetRow> four{{"a", 0.1, 1.0}, {"b", 0.2, 4.0}, {"c", -0.1, 2.0}, {"d", 0.0, 3.0}};
  auto d = extreme_portfolio_decisions(four);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0], (PortfolioDecision{"b", 0.5, 0.2, 4.0, PortfolioSide::Long}));
  EXPECT_EQ((*d)[1], (PortfolioDecision{"a", -0.5, 0.1, 1.0, PortfolioSide::Short}));

  std::vector<RankAssetRow> tied{{"b", 1.0, 0.5}, {"a", 2.0, 0.5}};
  // Equal predictions are broken by row order, so the first row, b, goes long and a goes short.
  auto t = extreme_portfolio_decisions(tied);
  EXPECT_EQ((*t)[0].series_id, "b");
  EXPECT_EQ((*t)[0].side, PortfolioSide::Long);
  EXPECT_EQ((*t)[1].series_id, "a");

  std::vector<RankAssetRow> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({std::string(1, char('a' + i)), 0.01 * i, double(i)});
  // Ten assets give two longs and two shorts at 0.25 each. The longs are the predictions 8 and 9,
  // with returns 0.08 and 0.09, and the shorts are 0 and 1.
  auto s = portfolio_summary(*extreme_portfolio_decisions(ten));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->long_count, 2u);
  EXPECT_EQ(s->short_count, 2u);
  EXPECT_DOUBLE_EQ(s->gross_exposure, 1.0);
  EXPECT_DOUBLE_EQ(s->net_exposure, 0.0);
  EXPECT_NEAR(s->long_return, 0.25 * (0.08 + 0.09), 1e-15);
  EXPECT_NEAR(s->short_return, -0.25 * (0.0 + 0.01), 1e-15);

  // An id made only of whitespace, including an ideographic space and a tab, counts as empty. The
  // message names the calling step.
  std::vector<RankAssetRow> blank{{" \u3000\t", 0.0, 0.0}};
  EXPECT_EQ(extreme_portfolio_decisions(blank).error().message, "rank portfolio portfolio asset ids must be non-empty");
  EXPECT_EQ(rank_scored_assets(blank, 2, {}, 0.0).error().message, "rank portfolio rank-scored asset ids must be non-empty");
}

TEST(RankPortfolio, SummaryAndLoss) {
  const std::vector<std::vector<double>> uniform{{0.5, 0.5}, {0.5, 0.5}};
  std::vector<RankAssetRow> rows{{"x", 0.02, 0.3}, {"y", -0.01, 0.1}};
  // x has the higher actual return, so its observed bucket is 1, and y has the lower prediction,
  // so its predicted bucket is 0. The net return is 0.5 x 0.02 - 0.5 x -0.01 = 0.015.
  auto s = rank_portfolio_summary(rows, 2, uniform, 1.0);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->asset_count, 2u);
  // Uniform [0.5, 0.5] has RPS 0.25 against either bucket.
  EXPECT_DOUBLE_EQ(s->mean_rps, 0.25);
  EXPECT_EQ(s->assets[0].observed_rank_bucket, 1u);
  EXPECT_EQ(s->assets[1].predicted_rank_bucket, 0u);
  EXPECT_DOUBLE_EQ(s->portfolio.net_return, 0.5 * 0.02 + -0.5 * -0.01);
  EXPECT_DOUBLE_EQ(s->rank_hit_rates.exact_bucket_rate, 1.0);
  // The loss weights the mean RPS by 2.0 and subtracts the net return: 2 x 0.25 - 0.015.
  auto loss = rank_portfolio_decision_loss(rows, 2, uniform, 1.0, 2.0);
  EXPECT_DOUBLE_EQ(*loss, 2.0 * 0.25 - 0.015);

  // With no rows the mean RPS is not finite, but a zero bucket count is reported before that.
  EXPECT_EQ(rank_portfolio_decision_loss({}, 2, uniform, 1.0, 0.0).error().message,
            "rank portfolio rank probability score must be finite");
  EXPECT_EQ(rank_portfolio_decision_loss({}, 0, uniform, 1.0, 0.0).error().message, "bucket_count must be positive");
  EXPECT_EQ(rank_portfolio_decision_loss(rows, 2, uniform, 1.0, -1.0).error().message,
            "rank portfolio RPS tie-break weight must be finite and non-negative");
  // Unlike rank_buckets, rank_scored_assets accepts zero buckets when there are no rows.
  EXPECT_TRUE(rank_scored_assets({}, 0, {}, 0.0)->empty());
}

TEST(ScoredAssetRecord, ObjectsInOrderWithIntegerBucketsAndNulls) {
  const std::vector<RankScoredAsset> assets{
      {"b", {0.5, NAN}, 0.1, -0.2, 0, 1, NAN},
      {"a", {}, 1.0, 2.0, 1, 0, 0.25},
  };
  std::vector<ostrel::common::json::Value> out;
  // An empty list leaves out empty.
  scored_asset_record({}, out);
  EXPECT_TRUE(out.empty());
  scored_asset_record(assets, out);
  // Keys come out in alphabetical order, NaN values become null, buckets print as integers, and
  // whole doubles keep a trailing .0.
  EXPECT_EQ(ostrel::common::json::Value::array(out).to_compact(),
            R"([{"actual_return":0.1,"observed_rank_bucket":0,"predicted_rank_bucket":1,"predicted_return":-0.2,)"
            R"("rank_probabilities":[0.5,null],"rps":null,"series_id":"b"},)"
            R"({"actual_return":1.0,"observed_rank_bucket":1,"predicted_rank_bucket":0,"predicted_return":2.0,)"
            R"("rank_probabilities":[],"rps":0.25,"series_id":"a"}])");
}
