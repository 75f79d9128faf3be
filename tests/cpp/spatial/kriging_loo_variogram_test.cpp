/*
 * Tests leave-one-out kriging, its diagnostic summary, empirical variogram binning and the grid
 * search that fits a variogram to those bins. Each entry point is checked against a result the
 * test derives on its own: a hand-worked two-point case, kriging the held-out point from the
 * remaining observations, a brute-force pair count, and a loop that scores the default candidate
 * grid with variogram_weighted_sse. Runs on one and four threads of a common::ThreadPool must
 * agree bit for bit. Each refusal is matched by its exact message text.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "common/pool.hpp"
#include "kriging_test_util.hpp"
#include "spatial/kriging/leave_one_out.hpp"
#include "spatial/kriging/variogram.hpp"

namespace ostrel::spatial::kriging {
namespace {

// Each held-out point has one neighbour, whose weight must be 1, so each prediction is the other
// observation's value. The errors are 4 - 1 = 3 and 1 - 4 = -3, which gives a mean error of 0 and
// an MAE and RMSE of 3.
TEST(KrigingLeaveOneOut, TwoObservationsPredictEachOther) {
  const std::vector<KrigingObservation> obs{{0, 0, 1.0}, {1, 0, 4.0}};
  // Empty braces give a default KrigingConfig. The result holds both the per-observation
  // predictions and the aggregate diagnostics.
  auto r = ordinary_kriging_leave_one_out_diagnostics(obs, {}, "cpu");
  ASSERT_TRUE(r) << r.error().message;
  const auto& [preds, d] = *r;
  EXPECT_EQ(preds[0].mean, 4.0);
  EXPECT_EQ(preds[1].mean, 1.0);
  EXPECT_EQ(preds[0].neighbor_indices, std::vector<std::size_t>{1});
  EXPECT_EQ(preds[1].neighbor_indices, std::vector<std::size_t>{0});
  EXPECT_EQ(preds[0].weights, std::vector<double>{1.0});
  EXPECT_EQ(d.observation_count, 2u);
  EXPECT_EQ(d.mean_error, 0.0);  // e0 = -e1
  EXPECT_EQ(d.mae, 3.0);
  EXPECT_EQ(d.rmse, 3.0);
  // A prediction carries the coordinates of the observation that was held out.
  EXPECT_EQ(preds[0].x, 0.0);
}

// A 40-point random field is used with range 4 and nugget 0.01. It is run once with every
// observation as a neighbour and once limited to 8 neighbours.
TEST(KrigingLeaveOneOut, AgreesWithPredictingFromTheOthersAndAcrossThreads) {
  const auto obs = testing::random_field(40, 9);
  KrigingConfig cfg;
  cfg.range = 4.0;
  cfg.nugget = 0.01;
  for (const bool local : {false, true}) {
    KrigingConfig c = cfg;
    if (local) c.max_neighbors = 8;
    // Each run builds its own pool, so the thread count is the only difference between runs. The
    // exact comparisons below require that splitting the work over four threads leaves every
    // floating-point result unchanged.
    auto run = [&](std::size_t threads) {
      common::ThreadPool pool(threads);
      return pool.run([&] { return ordinary_kriging_leave_one_out(obs, c, "cpu"); });
    };
    const auto one = run(1), four = run(4);
    ASSERT_TRUE(one && four) << (one ? four.error().message : one.error().message);
    for (std::size_t i = 0; i < obs.size(); ++i) {
      ASSERT_EQ((*one)[i].mean, (*four)[i].mean);
      ASSERT_EQ((*one)[i].variance, (*four)[i].variance);
      ASSERT_EQ((*one)[i].neighbor_indices, (*four)[i].neighbor_indices);
    }
    // Observation 7 held out: the same as kriging it from the other 39.
    std::vector<KrigingObservation> others = obs;
    // Erasing index 7 shifts every later observation down by one place in `others`.
    others.erase(others.begin() + 7);
    auto direct = ordinary_kriging_predict_many(others, std::vector<KrigingPoint>{{obs[7].x, obs[7].y}}, c, "cpu");
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_NEAR((*one)[7].mean, (*direct)[0].mean, 1e-10);
    EXPECT_NEAR((*one)[7].variance, (*direct)[0].variance, 1e-10);
    // An index p in the reduced set maps back to p when p < 7 and to p + 1 otherwise. For example,
    // p = 7 in `others` is original observation 8.
    for (std::size_t k = 0; k < (*one)[7].neighbor_indices.size(); ++k) {
      const std::size_t p = (*direct)[0].neighbor_indices[k];
      EXPECT_EQ((*one)[7].neighbor_indices[k], p < 7 ? p : p + 1);
    }
  }
}

// With linear drift, holding out one of three observations yields the singular-system message
// rather than a neighbour-count message.
TEST(KrigingLeaveOneOut, Failures) {
  KrigingConfig linear;
  linear.drift = KrigingDrift::Linear;
  const std::vector<KrigingObservation> three{{0, 0, 1}, {1, 0, 2}, {0, 1, 3}};
  EXPECT_EQ(ordinary_kriging_leave_one_out(three, linear, "cpu").error().message,
            "kriging system is singular or numerically ill-conditioned; adjust coordinates, variogram scale, or nugget");
  // A single observation is refused for its count, while an empty list gets its own emptiness
  // message.
  EXPECT_EQ(ordinary_kriging_leave_one_out(std::vector<KrigingObservation>{{0, 0, 1}}, {}, "cpu").error().message,
            "kriging leave-one-out requires at least two observations");
  EXPECT_EQ(ordinary_kriging_leave_one_out({}, {}, "cpu").error().message, "kriging observations must not be empty");
}

// All three observations share one location. Only leave_one_out_diagnostics runs here, fed
// hand-built predictions, so the floor and the coverage rule are tested apart from any solve.
TEST(KrigingLeaveOneOut, DiagnosticsFloorAndCoverageBoundary) {
  // The two-sided 95% standard normal quantile; observation 1 sits exactly on it.
  const double z95 = 1.959963984540054;
  const std::vector<KrigingObservation> obs{{0, 0, 1.0}, {0, 0, z95}, {0, 0, 3.0}};
  std::vector<KrigingPrediction> preds(3);
  preds[0].mean = 1.0;  // variance 0, no error
  preds[1].mean = 0.0;
  preds[1].variance = 1.0;  // |z| exactly 1.959963984540054: covered
  preds[2].mean = 3.0 - 1e-7;
  preds[2].variance = 0.0;  // standardised with 2^-52, not divided by 0
  const auto d = leave_one_out_diagnostics(obs, preds);
  EXPECT_EQ(d.observation_count, 3u);
  // Observation 0 contributes 0 and observation 1 about 1.96. For observation 2, the zero variance
  // is floored to 2^-52, whose square root is 2^-26, so the error 1e-7 standardises to about 6.7,
  // which is the maximum.
  EXPECT_DOUBLE_EQ(d.max_abs_standardized_error, (3.0 - (3.0 - 1e-7)) / std::sqrt(2.220446049250313e-16));
  // Observations 0 and 1 are covered but observation 2 at about 6.7 is not, giving 2/3. Counting
  // observation 1 shows that the boundary is inclusive.
  EXPECT_DOUBLE_EQ(d.interval_coverage_95, 2.0 / 3.0);
  // The variances 0, 1 and 0 average to 1/3, so the 2^-52 floor affects only standardising and not
  // this average.
  EXPECT_DOUBLE_EQ(d.average_variance, 1.0 / 3.0);
}

// The two points are 2 apart and no max_distance is given, so the lag range is 0 to the largest
// pair distance, 2, split into 10 bins of width 0.2.
TEST(EmpiricalVariogram, BinsAndFailures) {
  const std::vector<KrigingObservation> two{{0, 0, 1}, {2, 0, 3}};
  // The arguments are bin count, optional max distance, anisotropy angle in degrees and anisotropy
  // scaling, as the refusal messages below confirm.
  auto bins = empirical_variogram(two, 10, std::nullopt, 0.0, 1.0, "cpu");
  ASSERT_TRUE(bins) << bins.error().message;
  ASSERT_EQ(bins->size(), 1u);  // at exactly the maximum lag: the last bin
  const auto& b = (*bins)[0];
  // The single pair falls in bin 9, which spans 1.8 to 2.0. Only non-empty bins come back, so the
  // result holds one entry.
  EXPECT_DOUBLE_EQ(b.lag_min, 1.8);
  EXPECT_DOUBLE_EQ(b.lag_max, 2.0);
  EXPECT_DOUBLE_EQ(b.lag_center, 1.9);
  EXPECT_EQ(b.mean_distance, 2.0);
  // Semivariance is half the squared difference: 0.5 * (3 - 1)^2 = 2.
  EXPECT_EQ(b.semivariance, 2.0);
  EXPECT_EQ(b.pair_count, 1u);

  // Three points at one location make every pair distance 0, so the derived max lag is 0 and is
  // refused.
  const std::vector<KrigingObservation> stacked{{1, 1, 1}, {1, 1, 2}, {1, 1, 5}};
  struct Case {
    SpatialResult<std::vector<EmpiricalVariogramBin>> got;
    const char* message;
  };
  // Each call runs when the array is built, and the loop only inspects the stored results. Every
  // case changes one argument of an otherwise valid call.
  const Case cases[] = {
      {empirical_variogram(stacked, 10, std::nullopt, 0.0, 1.0, "cpu"), "empirical variogram max lag must be positive"},
      {empirical_variogram(two, 10, 1.0, 0.0, 1.0, "cpu"), "empirical variogram has no coordinate pairs within max_distance"},
      {empirical_variogram(two, 10, -1.0, 0.0, 1.0, "cpu"), "max_distance must be positive and finite"},
      {empirical_variogram(two, 0, std::nullopt, 0.0, 1.0, "cpu"), "variogram bin_count must be positive"},
      {empirical_variogram(std::vector<KrigingObservation>{{0, 0, 1}}, 10, std::nullopt, 0.0, 1.0, "cpu"),
       "empirical variogram requires at least two observations"},
      {empirical_variogram(two, 10, std::nullopt, 0.0, 0.0, "cpu"), "anisotropy_scaling must be positive and finite"},
      {empirical_variogram(two, 10, std::nullopt, NAN, 1.0, "cpu"), "anisotropy_angle_degrees must be finite"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.message;
    EXPECT_EQ(c.got.error().message, c.message);
  }
}

// 120 points go into 7 bins up to a max distance of 6, so each bin is 6/7 wide.
TEST(EmpiricalVariogram, BinsMatchABruteForceCountAndThreads) {
  const auto obs = testing::random_field(120, 21);
  auto run = [&](std::size_t threads) {
    common::ThreadPool pool(threads);
    return pool.run([&] { return empirical_variogram(obs, 7, 6.0, 0.0, 1.0, "cpu"); });
  };
  const auto one = run(1), four = run(4);
  ASSERT_TRUE(one && four);
  std::vector<std::uint64_t> counts(7, 0);
  std::vector<double> sv(7, 0.0);
  for (std::size_t i = 0; i < obs.size(); ++i)
    for (std::size_t j = i + 1; j < obs.size(); ++j) {
      // With angle 0 and scaling 1 the anisotropic distance reduces to plain Euclidean distance,
      // which the brute force uses.
      const double d = std::hypot(obs[i].x - obs[j].x, obs[i].y - obs[j].y);
      // Pairs beyond 6 are dropped, while a pair at exactly 6 is kept.
      if (d > 6.0) continue;
      // The bin index is floor(d / width), clamped to 6, so d = 6 lands in the last bin instead of
      // an eighth one. For example, d = 3.0 gives 3.0 / 0.857 = 3.5, which is bin 3.
      const std::size_t k = std::min<std::size_t>(6, static_cast<std::size_t>(d / (6.0 / 7)));
      ++counts[k];
      sv[k] += 0.5 * (obs[i].value - obs[j].value) * (obs[i].value - obs[j].value);
    }
  // Seven returned bins means no bin is empty for this field and seed.
  ASSERT_EQ(one->size(), 7u);
  for (std::size_t k = 0; k < 7; ++k) {
    EXPECT_EQ((*one)[k].pair_count, counts[k]);
    // The brute force may sum in a different order, hence the tolerance. The one-thread and
    // four-thread results must still match exactly.
    EXPECT_NEAR((*one)[k].semivariance, sv[k] / counts[k], 1e-12);
    EXPECT_EQ((*one)[k].semivariance, (*four)[k].semivariance);
    EXPECT_EQ((*one)[k].mean_distance, (*four)[k].mean_distance);
  }
}

// Empty candidate lists select a default grid built from the bins. Ranges are multiples of the
// largest mean distance, nuggets are fractions of the first bin's semivariance, and sills are
// multiples of the largest semivariance.
TEST(VariogramFit, DefaultGridWinnerAndCandidateChecks) {
  const auto obs = testing::random_field(60, 5);
  auto fit = fit_ordinary_kriging_variogram(obs, {}, {}, {}, {}, 10, 0.0, 1.0, "cpu");
  ASSERT_TRUE(fit) << fit.error().message;
  // The winner is the smallest objective of the 240 default candidates.
  const auto& bins = fit->bins;
  double largest_d = 0, largest_s = 0;
  for (const auto& b : bins) {
    largest_d = std::max(largest_d, b.mean_distance);
    largest_s = std::max(largest_s, b.semivariance);
  }
  // The first bin's semivariance is clamped at 0 so that no nugget candidate is negative.
  const double l = largest_d, m = largest_s, s0 = std::max(bins[0].semivariance, 0.0);
  const std::vector<VariogramModel> models{VariogramModel::Exponential, VariogramModel::Gaussian,
                                           VariogramModel::Spherical, VariogramModel::Linear};
  // 4 models x 5 ranges x 3 nuggets x 4 sills = 240 candidates.
  const auto grid = variogram_candidate_grid(models, std::vector<double>{0.25 * l, 0.5 * l, l, 1.5 * l, 2 * l},
                                             std::vector<double>{0, 0.25 * s0, 0.5 * s0},
                                             std::vector<double>{0.5 * m, m, 1.5 * m, 2 * m});
  ASSERT_EQ(grid.size(), 240u);
  // Starting at infinity ensures the first finite score replaces it.
  double best = INFINITY;
  for (const auto& c : grid) {
    KrigingConfig k;
    k.range = c.range;
    k.nugget = c.nugget;
    k.sill = c.sill;
    k.variogram_model = c.variogram_model;
    best = std::min(best, variogram_weighted_sse(k, bins));
  }
  // Exact equality holds only if the fit scores candidates with the same function on the same
  // bins.
  EXPECT_EQ(fit->weighted_sse, best);

  // Equal objectives: the earlier candidate wins (two identical ranges).
  auto tie = fit_ordinary_kriging_variogram(obs, std::vector<VariogramModel>{VariogramModel::Linear, VariogramModel::Linear},
                                            std::vector<double>{3.0}, std::vector<double>{0.1}, std::vector<double>{1.0, 1.0},
                                            10, 0.0, 1.0, "cpu");
  // Both candidates are Linear with identical parameters, so their objectives tie, and the result
  // must still be a valid fit of that model.
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->config.variogram_model, VariogramModel::Linear);
  auto ordered = fit_ordinary_kriging_variogram(obs, std::vector<VariogramModel>{VariogramModel::Spherical},
                                                std::vector<double>{2.0, 2.0}, std::vector<double>{0.0},
                                                std::vector<double>{1.0}, 10, 0.0, 1.0, "cpu");
  ASSERT_TRUE(ordered);
  // Duplicate ranges of 2.0 tie as well, and the chosen range is 2.0.
  EXPECT_EQ(ordered->config.range, 2.0);
  // The fitted config keeps Ordinary drift and no neighbour limit, whatever the candidates were.
  EXPECT_EQ(ordered->config.drift, KrigingDrift::Ordinary);
  EXPECT_FALSE(ordered->config.max_neighbors);

  // A single bad entry refuses the whole list, even after a valid 1.0. Nuggets may be 0 but not
  // negative, while ranges and sills must be strictly positive.
  EXPECT_EQ(fit_ordinary_kriging_variogram(obs, {}, std::vector<double>{1.0, 0.0}, {}, {}, 10, 0.0, 1.0, "cpu").error().message,
            "range_candidates must be positive and finite");
  EXPECT_EQ(fit_ordinary_kriging_variogram(obs, {}, {}, std::vector<double>{-1.0}, {}, 10, 0.0, 1.0, "cpu").error().message,
            "nugget_candidates must contain finite non-negative values");
  EXPECT_EQ(fit_ordinary_kriging_variogram(obs, {}, {}, {}, std::vector<double>{NAN}, 10, 0.0, 1.0, "cpu").error().message,
            "sill_candidates must be positive and finite");
}

}  // namespace
}  // namespace ostrel::spatial::kriging
