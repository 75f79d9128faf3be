// Classical experts: kinds, tables, JSON form and build_local_candidate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data_test_util.hpp"
#include "forecast/bank/classical_expert.hpp"
#include "forecast/local/arima.hpp"
#include "forecast/local/theta.hpp"
#include "local_test_util.hpp"

namespace ostrel::forecast {
namespace {

using testing::refusal_of;

// One spec of every kind, in the kind enum's order, so index i matches kind value i in the table
// test.
std::vector<ClassicalExpertSpec> one_of_each() {
  return {NaiveExpert{},
          SeasonalNaiveExpert{7},
          WindowAverageExpert{3},
          SeasonalWindowAverageExpert{7, 3},
          ThetaExpert{2.0, 0.3},
          OptimizedThetaExpert{std::nullopt},
          EtsExpert{0.3, 0.1},
          SeasonalEtsExpert{0.3, 0.1, 0.1, 7},
          AutoEtsExpert{7},
          AutoArimaExpert{2, 1},
          LocalLevelKalmanExpert{},
          KalmanExpert{},
          AutoLocalLevelKalmanExpert{},
          AutoKalmanExpert{}};
}

TEST(ClassicalExpertSpec, TablesAndBuiltNames) {
  const std::vector<std::string> texts{"naive", "seasonal_naive", "window_average", "seasonal_window_average",
                                       "theta", "optimized_theta", "ets", "seasonal_ets", "auto_ets", "auto_arima",
                                       "local_level_kalman", "kalman", "auto_local_level_kalman", "auto_kalman"};
  const std::vector<std::string> built_names{"naive", "seasonal_naive", "window_average", "seasonal_window_average",
                                             "theta", "optimized_theta", "ets", "ets", "auto_ets", "auto_arima",
                                             "local_level_kalman", "kalman", "auto_local_level_kalman",
                                             "auto_kalman"};
  // Complexity ranks do not follow declaration order: auto_ets ranks 5, between theta (4) and
  // optimized_theta (6).
  const std::vector<std::uint32_t> ranks{0, 1, 2, 3, 4, 6, 7, 8, 5, 9, 10, 11, 12, 13};
  // Minimum rows follow the parameters: seasonal_window_average needs 7 × 3 = 21, seasonal_ets
  // needs 2 × 7 = 14 and auto_ets 2 × 7 + 1 = 15.
  const std::vector<std::uint64_t> history{1, 7, 3, 21, 2, 3, 2, 14, 15, 1, 1, 2, 2, 3};
  const auto all = one_of_each();
  ASSERT_EQ(all.size(), kClassicalExpertKindCount);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(classical_expert_kind_text(all[i]), texts[i]);
    EXPECT_EQ(static_cast<std::size_t>(classical_expert_kind(all[i])), i);
    EXPECT_EQ(classical_expert_complexity_rank(all[i]), ranks[i]) << texts[i];
    EXPECT_EQ(classical_expert_min_training_rows(all[i]), history[i]) << texts[i];
    auto built = build_local_candidate(all[i]);
    ASSERT_TRUE(built) << texts[i] << ": " << built.error().message;
    // seasonal_ets builds a forecaster that reports the name "ets".
    EXPECT_EQ((*built)->name(), built_names[i]);
  }
  // Seasonal optimized theta with season 12 needs 2 × 12 + 1 = 25 rows.
  EXPECT_EQ(classical_expert_min_training_rows(OptimizedThetaExpert{12}), 25u);
  // big is 2^63, so doubling it wraps and the row count is refused instead of overflowing.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
  EXPECT_FALSE(classical_expert_min_training_rows(SeasonalEtsExpert{0.3, 0.1, 0.1, big}));
  EXPECT_FALSE(classical_expert_min_training_rows(AutoEtsExpert{big}));
  // 2 × (2^63 − 1) + 1 equals 2^64 − 1, the largest value, and is still accepted.
  EXPECT_EQ(classical_expert_min_training_rows(AutoEtsExpert{big - 1}), std::numeric_limits<std::uint64_t>::max());
  // 2^63 seasons times a window count of 2 also overflows and is refused.
  EXPECT_FALSE(classical_expert_min_training_rows(SeasonalWindowAverageExpert{big, 2}));
}

TEST(ClassicalExpertSpec, Equality) {
  EXPECT_EQ(ClassicalExpertSpec(SeasonalNaiveExpert{7}), ClassicalExpertSpec(SeasonalNaiveExpert{7}));
  EXPECT_NE(ClassicalExpertSpec(SeasonalNaiveExpert{7}), ClassicalExpertSpec(SeasonalNaiveExpert{12}));
  // Specs of different kinds differ even when their field values match.
  EXPECT_NE(ClassicalExpertSpec(SeasonalNaiveExpert{1}), ClassicalExpertSpec(WindowAverageExpert{1}));
  EXPECT_EQ(ClassicalExpertSpec(OptimizedThetaExpert{}), ClassicalExpertSpec(OptimizedThetaExpert{}));
  // A missing season length differs from a present one.
  EXPECT_NE(ClassicalExpertSpec(OptimizedThetaExpert{}), ClassicalExpertSpec(OptimizedThetaExpert{7}));
  const ClassicalExpertSpec nan_theta = ThetaExpert{testing::kNaN, 0.3};
  // A NaN field makes a spec unequal to itself, following floating-point comparison.
  EXPECT_NE(nan_theta, nan_theta);
  // Zero and negative zero compare equal, so these specs match.
  EXPECT_EQ(ClassicalExpertSpec(EtsExpert{0.0, 0.1}), ClassicalExpertSpec(EtsExpert{-0.0, 0.1}));
}

TEST(ClassicalExpertSpec, BuilderRefusals) {
  struct Case {
    ClassicalExpertSpec spec;
    const char* message;
  };
  // Where several fields are bad, only the first check's message appears: SeasonalWindowAverage{0,
  // 0} reports the season, and AutoEts{0} shares the message for 1.
  const std::vector<Case> cases{
      {SeasonalNaiveExpert{0}, "season_length must be positive"},
      {WindowAverageExpert{0}, "window_size must be positive"},
      {SeasonalWindowAverageExpert{0, 0}, "season_length must be positive"},
      {SeasonalWindowAverageExpert{7, 0}, "seasonal window_count must be positive"},
      {ThetaExpert{0.0, 0.3}, "theta must be a positive finite value with a finite reciprocal"},
      {ThetaExpert{2.0, 1.5}, "alpha must be finite and in (0, 1]"},
      {OptimizedThetaExpert{1}, "season_length must be greater than 1 for theta seasonality"},
      {SeasonalEtsExpert{0.3, 0.1, 0.1, 1}, "ETS season_length must be greater than 1"},
      {SeasonalEtsExpert{0.3, 0.1, 2.0, 7}, "gamma must be finite and in [0, 1]"},
      {AutoEtsExpert{1}, "ETS season_length must be greater than 1"},
      {AutoEtsExpert{0}, "ETS season_length must be greater than 1"},
      {AutoArimaExpert{9, 1}, "max_p must be <= 8 for auto_arima"},
      {AutoArimaExpert{2, 3}, "max_d must be <= 2 for auto_arima"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal_of(build_local_candidate(c.spec)), c.message) << classical_expert_kind_text(c.spec);
}

TEST(ClassicalExpertSpec, BuiltForecasters) {
  auto theta = build_local_candidate(OptimizedThetaExpert{2});
  ASSERT_TRUE(theta);
  // The cast checks that seasonal optimized theta builds that concrete forecaster, with additive
  // seasonality and a 25-point theta × alpha search.
  const auto& opt = dynamic_cast<const OptimizedThetaForecaster&>(**theta);
  ASSERT_TRUE(opt.seasonality());
  EXPECT_EQ(opt.seasonality()->season_length, 2u);
  EXPECT_EQ(opt.seasonality()->mode, ThetaSeasonalityMode::Additive);
  EXPECT_EQ(opt.theta_grid().size() * opt.alpha_grid().size(), 25u);
  auto plain = build_local_candidate(OptimizedThetaExpert{});
  // Without a season length, no seasonality is configured.
  EXPECT_FALSE(dynamic_cast<const OptimizedThetaForecaster&>(**plain).seasonality());
  auto arima = build_local_candidate(AutoArimaExpert{2, 1});
  ASSERT_TRUE(arima);
  // max_q is 2 both on the built ARIMA forecaster and in its metadata JSON.
  EXPECT_EQ(dynamic_cast<const AutoARIMAForecaster&>(**arima).max_q(), 2u);
  EXPECT_EQ((*arima)->metadata_json().find("max_q")->as_u64(), 2u);
  // Two builds are independent: fitting one leaves the other unfitted.
  auto a = build_local_candidate(NaiveExpert{});
  auto b = build_local_candidate(NaiveExpert{});
  ASSERT_TRUE((*a)->fit(testing::daily_frame({{"s", {1, 2, 3}}})));
  EXPECT_TRUE((*a)->predict(1));
  // The second build refuses to predict, so the builds share no fitted state.
  EXPECT_EQ(refusal_of((*b)->predict(1)), "forecaster must be fitted before predict");
}

TEST(ClassicalExpertSpec, JsonForm) {
  // Keys come out in sorted order (alpha before model), a missing season length is written as
  // null, and theta 2 is written as 2.0.
  const std::vector<std::string> expected{
      R"({"model":"naive"})",
      R"({"model":"seasonal_naive","season_length":7})",
      R"({"model":"window_average","window_size":3})",
      R"({"model":"seasonal_window_average","season_length":7,"window_count":3})",
      R"({"alpha":0.3,"model":"theta","theta":2.0})",
      R"({"model":"optimized_theta","season_length":null})",
      R"({"alpha":0.3,"beta":0.1,"model":"ets"})",
      R"({"alpha":0.3,"beta":0.1,"gamma":0.1,"model":"seasonal_ets","season_length":7})",
      R"({"model":"auto_ets","season_length":7})",
      R"({"max_d":1,"max_p":2,"model":"auto_arima"})",
      R"({"model":"local_level_kalman"})",
      R"({"model":"kalman"})",
      R"({"model":"auto_local_level_kalman"})",
      R"({"model":"auto_kalman"})"};
  const auto all = one_of_each();
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(classical_expert_json(all[i]).to_compact(), expected[i]);
  // An infinite theta is written as null.
  EXPECT_EQ(classical_expert_description(ThetaExpert{testing::kInf, 0.5}).to_compact(),
            R"({"alpha":0.5,"model":"theta","theta":null})");
}

}  // namespace
}  // namespace ostrel::forecast
