/*
 * Checks the per-series building blocks the local forecasters share: seasonal decomposition and
 * adjustment, exponential smoothing levels, the holdout window chooser, AR step-down and
 * stationarity, the parameter validators and constructors, and the tie-break rules and JSON
 * reports for candidate scores. Most tests pair accepted inputs with the exact refusal text for
 * bad ones. An empty expected message marks an accepted input. Where several inputs are bad at
 * once, the message that wins shows the order in which a validator runs its checks.
 */
#include <gtest/gtest.h>

#include <limits>

#include "forecast/kalman/kalman.hpp"
#include "forecast/local/arima.hpp"
#include "forecast/local/candidate_order.hpp"
#include "forecast/local/kalman_forecasters.hpp"
#include "forecast/local/parameters.hpp"
#include "forecast/local/series_steps.hpp"
#include "forecast/local/theta.hpp"
#include "local_test_util.hpp"

namespace ostrel::forecast {
namespace {

using testing::refusal_of;
using V = std::vector<double>;
// NaN fails every comparison, so it shows that range checks reject it rather than letting it
// through.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
// Used both for finiteness rules and to show that an infinite mse is written as null in reports.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// With y = 1, 3, 1, 3 and season 2, the phase means are 1 and 3 around an overall mean of 2.
// Additive indices are the differences -1 and 1, multiplicative ones the ratios 0.5 and 1.5, and
// removing either leaves a flat 2.
TEST(SeasonalIndices, AdditiveAndMultiplicativeDecompositions) {
  const V y{1, 3, 1, 3};
  auto add = compute_seasonal_indices("s", y, 2, SeasonalMode::Additive);
  ASSERT_TRUE(add);
  EXPECT_EQ(*add->indices, (V{-1, 1}));
  EXPECT_EQ(add->adjusted, (V{2, 2, 2, 2}));
  auto mul = compute_seasonal_indices("s", y, 2, SeasonalMode::Multiplicative);
  ASSERT_TRUE(mul);
  EXPECT_EQ(*mul->indices, (V{0.5, 1.5}));
  EXPECT_EQ(mul->adjusted, (V{2, 2, 2, 2}));
  // Mode None keeps the series as given and yields no indices.
  auto none = compute_seasonal_indices("s", y, 2, SeasonalMode::None);
  EXPECT_FALSE(none->indices.has_value());
  EXPECT_EQ(none->adjusted, y);

  // Three values are fewer than two full cycles of length 2, so decomposition is refused; a zero
  // is refused only in multiplicative mode.
  EXPECT_EQ(refusal_of(compute_seasonal_indices("s", V{1, 2, 3}, 2, SeasonalMode::Additive)),
            "series s requires at least two full seasonal cycles for theta seasonality");
  EXPECT_EQ(refusal_of(compute_seasonal_indices("s", V{1, 0, 3, 4}, 2, SeasonalMode::Multiplicative)),
            "series s uses multiplicative seasonality but contains non-positive values");
  // A single index is applied to every value: dividing 2, 4, 6 by 2 gives 1, 2, 3, and subtracting
  // 2 gives 0, 2, 4.
  EXPECT_EQ(seasonally_adjust(V{2, 4, 6}, V{2}, SeasonalMode::Multiplicative), (V{1, 2, 3}));
  EXPECT_EQ(seasonally_adjust(V{2, 4, 6}, V{2}, SeasonalMode::Additive), (V{0, 2, 4}));
}

TEST(SeriesSteps, SmoothingLevelsLagTheValues) {
  // Entry t is the level before y[t] is seen: 4 starts the run, the level before 8 is still 4, and
  // after 8 it moves halfway to 6; the final 2 never enters.
  EXPECT_EQ(simple_exponential_smoothing_levels(V{4, 8, 2}, 0.5), (V{4, 4, 6}));
}

TEST(SeriesSteps, ValidationWindowTable) {
  // Rows are default-constructed, so the cases differ only in how many rows each series has; ids
  // are "a", "b" and so on.
  auto histories = [](std::vector<std::size_t> lengths) {
    std::map<std::string, std::vector<ForecastRow>> h;
    for (std::size_t i = 0; i < lengths.size(); ++i)
      h[std::string(1, static_cast<char>('a' + i))].resize(lengths[i]);
    return h;
  };
  // Each case gives the history lengths, min_rows and the expected window. With min_rows 2,
  // lengths 2, 3, 12 and 60 give 0, 1, 2 and 8; with min_rows 8, lengths 8, 9 and 30 give 0, 1 and
  // 6. A history exactly at min_rows leaves no holdout.
  const struct {
    std::vector<std::size_t> lengths;
    std::uint64_t min_rows, window;
  } cases[] = {{{2}, 2, 0}, {{3, 40}, 2, 1}, {{12}, 2, 2}, {{60}, 2, 8}, {{8}, 8, 0}, {{9}, 8, 1}, {{30}, 8, 6}};
  for (const auto& c : cases) {
    auto w = select_validation_window(histories(c.lengths), c.min_rows, "optimized_theta");
    ASSERT_TRUE(w);
    // Streams the first length and min_rows so that a failing case can be found.
    EXPECT_EQ(*w, c.window) << c.lengths[0] << " " << c.min_rows;
  }
  // A shortest history of 1 is not above min_rows 2, so the whole panel is refused and the message
  // names that shortest length; an empty map is refused with the model name instead.
  EXPECT_EQ(refusal_of(select_validation_window(histories({5, 1}), 2, "optimized_theta")),
            "optimized_theta requires more than 2 rows per series for a real holdout; minimum history is 1");
  EXPECT_EQ(refusal_of(select_validation_window({}, 2, "auto_ets")), "auto_ets requires at least one series for validation");
}

TEST(SeriesSteps, ArStepDownAndStationarity) {
  // A single coefficient has no lower order to step down to, so the result is empty.
  EXPECT_TRUE(ar_step_down(V{0.5}).empty());
  // AR(2) 0.5, 0.3: k = 0.3, a' = (0.5 + 0.3 * 0.5) / (1 - 0.09).
  EXPECT_DOUBLE_EQ(ar_step_down(V{0.5, 0.3})[0], 0.65 / 0.91);
  // An empty polynomial counts as stationary.
  EXPECT_TRUE(ar_polynomial_is_stationary(V{}));
  EXPECT_TRUE(ar_polynomial_is_stationary(V{0.5, 0.3}));
  // 1.0 lies on the unit circle, and a value below 1 by about 1.4e-14 is refused too, so
  // coefficients this close to a unit root are treated as non-stationary.
  EXPECT_FALSE(ar_polynomial_is_stationary(V{1.0}));
  EXPECT_FALSE(ar_polynomial_is_stationary(V{0.9999999999999858}));
  EXPECT_FALSE(ar_polynomial_is_stationary(V{0.6, 0.5}));  // phi1 + phi2 > 1: a unit-circle root crossed
  // A NaN coefficient is refused, not passed.
  EXPECT_FALSE(ar_polynomial_is_stationary(V{kNan}));
}

// All-NaN reports alpha first; beta 1.5 with phi 0 reports beta; gamma 2 reports its range before
// the missing season_length. Alpha is open at 0, while beta accepts 0, -0.0 and 1.
TEST(ParameterChecks, EtsThetaArimaInOrder) {
  const std::optional<double> none;
  const std::optional<std::uint64_t> no_season;
  const struct {
    std::optional<double> gamma;
    std::optional<std::uint64_t> season;
    double alpha, beta, phi;
    const char* message;
  } ets[] = {
      {none, no_season, 0.0, 0.1, 1.0, "alpha must be finite and in (0, 1]"},
      {none, no_season, 1.0, 0.0, 1.0, ""},
      {none, no_season, 1.0, -0.0, 1.0, ""},
      {none, no_season, 0.5, 1.0, 1.0, ""},
      {none, no_season, kNan, kNan, kNan, "alpha must be finite and in (0, 1]"},
      {none, no_season, 0.5, 1.5, 0.0, "beta must be finite and in [0, 1]"},
      {none, no_season, 0.5, 0.5, 0.0, "damping_phi must be finite and in (0, 1]"},
      {2.0, no_season, 0.5, 0.5, 1.0, "gamma must be finite and in [0, 1]"},
      {0.1, no_season, 0.5, 0.5, 1.0, "ETS gamma requires season_length"},
      {0.1, 1, 0.5, 0.5, 1.0, "ETS season_length must be greater than 1"},
      {none, 12, 0.5, 0.5, 1.0, "ETS season_length requires gamma"},
      {0.1, 12, 0.5, 0.5, 1.0, ""},
  };
  for (const auto& c : ets)
    EXPECT_EQ(refusal_of(validate_ets_parameters(c.gamma, c.season, c.alpha, c.beta, c.phi)), c.message);

  EXPECT_TRUE(validate_theta_parameters(1.0, 0.2));
  // 1e-320 is subnormal: it is positive and finite, but 1/1e-320 overflows to infinity, so it
  // fails the reciprocal rule.
  for (double theta : {0.0, -1.0, kInfinity, 1e-320})
    EXPECT_EQ(refusal_of(validate_theta_parameters(theta, 0.2)),
              "theta must be a positive finite value with a finite reciprocal");
  // theta 2 passes, so the alpha check is the one that reports.
  EXPECT_EQ(refusal_of(validate_theta_parameters(2.0, 1.5)), "alpha must be finite and in (0, 1]");
  // p 9 is reported although d is also over its bound; with p at 8, d 3 is reported before q 9.
  EXPECT_EQ(refusal_of(validate_arima_orders(9, 3, 0)), "ARIMA p must be <= 8");
  EXPECT_EQ(refusal_of(validate_arima_orders(8, 3, 9)), "ARIMA d must be <= 2");
  EXPECT_EQ(refusal_of(validate_arima_orders(8, 2, 9)), "ARIMA q must be <= 8");
}

TEST(Constructors, ThetaArimaKalmanChecksAndDefaults) {
  EXPECT_EQ(refusal_of(new_theta_seasonality(1, ThetaSeasonalityMode::Additive)),
            "season_length must be greater than 1 for theta seasonality");
  EXPECT_TRUE(new_theta_forecaster(std::nullopt, 1.0, 0.2));
  // The theta grid is checked for emptiness first, then the alpha grid, then each theta value; the
  // 0.0 in the grid fails the same rule as a single theta would.
  EXPECT_EQ(refusal_of(new_optimized_theta_forecaster(V{}, V{}, std::nullopt)), "theta_grid must not be empty");
  EXPECT_EQ(refusal_of(new_optimized_theta_forecaster(V{1.0}, V{}, std::nullopt)), "alpha_grid must not be empty");
  EXPECT_EQ(refusal_of(new_optimized_theta_forecaster(V{1.0, 0.0}, V{2.0}, std::nullopt)),
            "theta must be a positive finite value with a finite reciprocal");
  EXPECT_TRUE(new_optimized_theta_forecaster(kDefaultThetaGrid, kDefaultThetaAlphaGrid, std::nullopt));

  EXPECT_EQ(refusal_of(new_arima_forecaster(9, 3, 0)), "ARIMA p must be <= 8");
  EXPECT_TRUE(new_auto_arima_forecaster(8, 2, 8));
  // auto_arima words its d bound as max_d.
  EXPECT_EQ(refusal_of(new_auto_arima_forecaster(8, 3, 9)), "max_d must be <= 2 for auto_arima");

  // Both variances are bad here, and the level one is reported first.
  EXPECT_EQ(refusal_of(new_local_level_kalman_forecaster(0.0, -1.0)),
            "level_process_variance must be positive and finite");
  EXPECT_EQ(refusal_of(new_local_level_kalman_forecaster(0.1, kNan)), "observation_variance must be positive and finite");
  const V good{0.1};
  // A zero in the trend grid is refused, because grid values must be strictly positive; the
  // nullopt window in this call is accepted.
  EXPECT_EQ(refusal_of(new_auto_kalman_forecaster(good, V{0.01, 0.0}, good, std::nullopt)),
            "auto_kalman trend_process_variance_grid values must be positive finite numbers");
  EXPECT_EQ(refusal_of(new_auto_kalman_forecaster(good, good, V{}, 0)),
            "auto_kalman observation_variance_grid must not be empty");
  // A window of 0 is refused, unlike the nullopt window above.
  EXPECT_EQ(refusal_of(new_auto_kalman_forecaster(good, good, good, 0)),
            "auto_kalman validation_window must be positive when provided");
  EXPECT_EQ(refusal_of(new_auto_local_level_kalman_forecaster(V{}, good, 3)),
            "auto_kalman level_process_variance_grid must not be empty");
  EXPECT_EQ(refusal_of(new_auto_local_level_kalman_forecaster(good, good, 0)),
            "auto_local_level_kalman validation_window must be positive when provided");
  // The default grids and window must pass the constructor's own checks, and the default trend
  // grid is pinned.
  const AutoKalmanForecaster k = default_auto_kalman_forecaster();
  EXPECT_TRUE(new_auto_kalman_forecaster(k.level_process_variance_grid(), k.trend_process_variance_grid(),
                                         k.observation_variance_grid(), k.validation_window()));
  EXPECT_EQ(k.trend_process_variance_grid(), (V{0.0001, 0.001, 0.005, 0.01}));
  EXPECT_TRUE(kalman::new_kalman_forecaster(0.05, 0.005, 1.0));
}

TEST(CandidateOrder, TieBreaksFollowTheKeys) {
  // Fields are theta, alpha and mse. All four tie on mse, so the smaller theta 1.5 wins, then the
  // smaller alpha 0.2, and between the identical entries 2 and 3 the earlier index is chosen.
  const std::vector<ThetaValidationScore> theta{{2.0, 0.2, 1.0}, {1.5, 0.4, 1.0}, {1.5, 0.2, 1.0}, {1.5, 0.2, 1.0}};
  EXPECT_EQ(*select_theta_score(theta), 2u);
  const std::vector<KalmanValidationScore> kalman{{0.01, 0.001, 0.1, 2.0, 5.0}, {0.1, 0.1, 1.0, 1.0, 5.0}};
  EXPECT_EQ(*select_kalman_score(kalman), 1u);  // equal likelihood: mse before any variance
  // Both scores tie, and the smaller level variance 0.01 wins.
  const std::vector<LocalLevelKalmanValidationScore> level{{0.1, 0.5, 1.0, 3.0}, {0.01, 0.5, 1.0, 3.0}};
  EXPECT_EQ(*select_local_level_kalman_score(level), 1u);
  // Fields are p, d, q, mse, ar_stable, ma_invertible and stable. The last entry has the lowest
  // mse but is flagged unstable and drops out. (1,1,0) and (2,0,1) tie at mse 1, and (1,1,0) comes
  // first, ahead of the mse 2 entry.
  const std::vector<ArimaValidationScore> arima{{1, 0, 0, 2.0, true, true, true},
                                                {2, 0, 1, 1.0, true, true, true},
                                                {1, 1, 0, 1.0, true, true, true},
                                                {0, 0, 0, 0.1, false, true, false}};
  EXPECT_EQ(*order_arima_candidates(arima), (std::vector<std::size_t>{2, 1, 0}));
  // Fields are gamma, alpha, beta, damping_phi and mse, all tied on mse. Alpha 0.2 beats 0.5, beta
  // 0.1 beats 0.4, then damping_phi 0.95 beats 0.98, so index 3 is selected.
  const std::vector<ETSValidationScore> ets{{std::nullopt, 0.5, 0.1, 0.9, 1.0},
                                            {std::nullopt, 0.2, 0.4, 0.9, 1.0},
                                            {std::nullopt, 0.2, 0.1, 0.98, 1.0},
                                            {std::nullopt, 0.2, 0.1, 0.95, 1.0}};
  EXPECT_EQ(*select_ets_score(ets), 3u);
  // With everything else equal, the candidate without gamma beats gamma 0.1.
  const std::vector<ETSValidationScore> gammas{{0.1, 0.2, 0.1, 0.9, 1.0}, {std::nullopt, 0.2, 0.1, 0.9, 1.0}};
  EXPECT_EQ(*select_ets_score(gammas), 1u);
}

// A NaN score is an internal error, reported and never an abort.
TEST(CandidateOrder, NanScoresAreRefused) {
  const std::vector<ThetaValidationScore> theta{{2.0, 0.2, 1.0}, {1.5, 0.2, kNan}};
  EXPECT_EQ(refusal_of(select_theta_score(theta)), "theta grid scores are finite");
  // A lone candidate is still checked, so its NaN is refused even with nothing to compare it
  // against.
  const std::vector<ThetaValidationScore> single{{2.0, 0.2, kNan}};
  EXPECT_EQ(refusal_of(select_theta_score(single)), "theta grid scores are finite");
  // ARIMA ordering reports the same message text.
  const std::vector<ArimaValidationScore> arima{{1, 0, 0, kNan, true, true, true}};
  EXPECT_EQ(refusal_of(order_arima_candidates(arima)), "theta grid scores are finite");
}

TEST(CandidateOrder, ReportsListCandidatesWithSortedKeys) {
  // An infinite mse is written as JSON null, and keys come out in alphabetical order whatever the
  // field order.
  const std::vector<ETSValidationScore> ets{{std::nullopt, 0.5, 0.1, 0.9, kInfinity}};
  EXPECT_EQ(validation_scores_json(std::span<const ETSValidationScore>(ets)).to_compact(),
            R"([{"alpha":0.5,"beta":0.1,"damping_phi":0.9,"gamma":null,"mse":null}])");
  const std::vector<ArimaValidationScore> arima{{1, 0, 2, 0.5, true, false, false}};
  EXPECT_EQ(validation_scores_json(std::span<const ArimaValidationScore>(arima)).to_compact(),
            R"([{"ar_stable":true,"d":0,"ma_invertible":false,"mse":0.5,"p":1,"q":2,"stable":false}])");
  // Candidates keep their input order in the report.
  const std::vector<ThetaValidationScore> theta{{2.0, 0.2, 1.5}, {1.0, 0.1, 2.5}};
  EXPECT_EQ(validation_scores_json(std::span<const ThetaValidationScore>(theta)).to_compact(),
            R"([{"alpha":0.2,"mse":1.5,"theta":2.0},{"alpha":0.1,"mse":2.5,"theta":1.0}])");
  const std::vector<KalmanValidationScore> kalman{{0.1, 0.01, 1.0, 2.0, 3.0}};
  EXPECT_EQ(validation_scores_json(std::span<const KalmanValidationScore>(kalman)).to_compact(),
            R"([{"level_process_variance":0.1,"mse":2.0,"negative_log_likelihood":3.0,)"
            R"("observation_variance":1.0,"trend_process_variance":0.01}])");
}

}  // namespace
}  // namespace ostrel::forecast
