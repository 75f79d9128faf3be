// Market level, scale, seasonal, calendar, mix and coupling estimators on
// small panels whose results are known in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "graph_st/market/estimators.hpp"

namespace ostrel::graph_st {
namespace {

// NaN marks an absent primary value.
constexpr double kAbsent = std::numeric_limits<double>::quiet_NaN();

// Lanes: 0 observed log 1, 3 (no group); 1 observed log 1, 3 in "g" with lane
// 2 (log 5, 7); 3 never observed, groups ["empty", "g"].
MarketPanelFrame pooled_frame() {
  MarketPanelFrame f;
  f.lane_ids = {"a", "b", "c", "d"};
  f.hierarchy_groups = {{}, {"g"}, {"g"}, {"empty", "g"}};
  const double e = std::exp(1.0), e3 = std::exp(3.0), e5 = std::exp(5.0), e7 = std::exp(7.0);
  // Two steps and four lanes whose values are e^k, so their logs are the integers listed above;
  // lane d is NaN at both steps.
  f.primary = ::ostrel::graph_st::time_node_table<double>(LaneRows{{e, e, e5, kAbsent}, {e3, e3, e7, kAbsent}});
  return f;
}

TEST(MarketEstimators, PooledLevelsScalesAndRadii) {
  const auto f = pooled_frame();
  const auto observed = observed_mask(f.primary);
  auto history = log_primary(f.primary);
  // Exact logs so the closed forms below hold to the bit.
  history = {{1.0, 1.0, 5.0, 0.0}, {3.0, 3.0, 7.0, 0.0}};
  // Only "g" gets an entry: it collects lanes b and c's observed values in step order (1, 5, 3,
  // 7), while "empty" has only lane d, which is never observed.
  const auto pool = hierarchy_pool(history, observed, f.hierarchy_groups);
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.at("g"), (std::vector<double>{1.0, 5.0, 3.0, 7.0}));
  auto means = pooled_primary_means(history, observed, f, pool);
  ASSERT_TRUE(means.has_value());
  // Lane a has no group, so its mean is its own (1 + 3) / 2 = 2.
  EXPECT_EQ((*means)[0], 2.0);
  // Expected value: weight 8 on the group mean 4 and weight 2 on lane b's own mean 2, giving 3.6.
  EXPECT_EQ((*means)[1], (8.0 * 4.0 + 2.0 * 2.0) / 10.0);
  // Never observed, lane d takes the pool mean (1 + 5 + 3 + 7) / 4 = 4.
  EXPECT_EQ((*means)[3], 4.0);
  auto scales = pooled_primary_scales(history, observed, *means, f, pool);
  ASSERT_TRUE(scales.has_value());
  // Lane a's residuals of -1 and +1 around 2 give sqrt((1 + 1) / 2) = 1.
  EXPECT_EQ((*scales)[0], 1.0);
  // Lane d uses the pool's squared deviations from 4 (9, 1, 1, 9).
  EXPECT_EQ((*scales)[3], std::sqrt((9.0 + 1.0 + 1.0 + 9.0) / 4.0));
  const auto centred = centred_primary(history, observed, *means);
  // Unobserved cells centre to 0 rather than carrying a value.
  EXPECT_EQ(centred[0][3], 0.0);
  const auto radii = interval_radii(centred, observed, *scales);
  EXPECT_EQ(radii[0], 1.0);
  // Lane d has no residuals of its own, so its radius is its scale times the fixed factor.
  EXPECT_EQ(radii[3], (*scales)[3] * 1.28155);

  // A never-observed lane whose groups have no observations fails, named.
  auto lone = f;
  // With "empty" as its only group, lane d has no source of observations, and both estimators name
  // the lane in their error.
  lone.hierarchy_groups[3] = {"empty"};
  auto r = pooled_primary_means(history, observed, lone, pool);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "lane 'd' has no observed primary values in any supplied hierarchy group");
  auto s = pooled_primary_scales(history, observed, *means, lone, pool);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "lane 'd' has no hierarchy observations for uncertainty");
}

TEST(MarketEstimators, RadiusPercentileAndFloors) {
  LaneRows centred;
  LaneMasks observed;
  // Lane 0 gets residuals 0.9, -0.8, 0.7 and so on, with alternating signs; lane 1 is observed
  // only at i == 5, where its residual is 0.
  for (int i = 9; i >= 1; --i) {
    centred.push_back({i * 0.1 * (i % 2 ? 1 : -1), 0.0});
    observed.push_back({true, i == 5});
  }
  const auto radii = interval_radii(centred, observed, {1.0, 1.0});
  EXPECT_EQ(radii[0], 8 * 0.1);  // n = 9 picks index 7
  EXPECT_EQ(radii[1], 1e-6);     // one observation, residual 0
  // All-zero secondaries give a mean of 0 and a zero spread, which floors at 1e-6.
  const LaneRows zeros{{0.0}, {0.0}};
  const auto sh = log_secondary(::ostrel::graph_st::time_node_table<double>(zeros));
  const auto sm = lane_secondary_means(sh);
  EXPECT_EQ(sm[0], 0.0);
  EXPECT_EQ(lane_secondary_scales(centred_secondary(sh, sm))[0], 1e-6);
}

TEST(MarketEstimators, WeeklyCalendarMixAndCouplings) {
  // Timestamp -1 lands in the same weekly slot (6) as timestamp 6, which shows that negative
  // timestamps wrap into slots 0 to 6.
  const std::vector<std::int64_t> ts{-1, 0, 1, 6};
  const LaneRows r{{1.0, 2.0}, {2.0, -1.0}, {3.0, 4.0}, {5.0, 0.0}};
  const LaneMasks obs{{true, true}, {true, true}, {true, true}, {true, false}};
  const auto weekly = weekly_primary_profile(r, obs, ts);
  ASSERT_EQ(weekly.size(), 7u);
  // Slot 6: lane 0 averages 1 and 5 to get 3; lane 1 has only 2, because its step at timestamp 6
  // is unobserved.
  EXPECT_EQ(weekly[6], (std::vector<double>{3.0, 2.0}));
  // No timestamp falls in slot 3, so it stays 0.
  EXPECT_EQ(weekly[3], (std::vector<double>{0.0, 0.0}));
  // The secondary profile ignores the mask: lane 1 averages 2 and 0 to get 1.
  EXPECT_EQ(weekly_secondary_profile(r, ts)[6], (std::vector<double>{3.0, 1.0}));

  // Market means 1.5, 0.5, 3.5, 5.0: a feature of 10 x them has slope 0.1; the
  // means themselves slope 1 (clamped to 0.25); a constant feature slope 0.
  LaneRows calendar_rows;
  for (double y : {1.5, 0.5, 3.5, 5.0}) calendar_rows.push_back({10.0 * y, y, 2.0});
  const MarketTable calendar = ::ostrel::graph_st::time_node_table<double>(calendar_rows);
  const auto slopes = primary_calendar_slopes(r, obs, calendar);
  ASSERT_EQ(slopes.size(), 3u);
  EXPECT_NEAR(slopes[0], 0.1, 1e-15);
  EXPECT_EQ(slopes[1], 0.25);
  EXPECT_EQ(slopes[2], 0.0);
  // A calendar with no columns yields no slopes.
  EXPECT_TRUE(primary_calendar_slopes(r, obs, ::ostrel::graph_st::time_node_table<double>(LaneRows{{}, {}, {}, {}})).empty());
  const LaneMasks one_step{{true, false}, {false, false}, {false, false}, {false, false}};
  // With only one observed step, every slope is 0.
  EXPECT_EQ(primary_calendar_slopes(r, one_step, calendar), (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(secondary_calendar_slopes(r, calendar)[2], 0.0);

  // Without mix data, each lane's coefficient is 0.
  EXPECT_EQ(lane_mix_coefficients(r, std::nullopt), (std::vector<double>{0.0, 0.0}));
  EXPECT_FALSE(last_mix_row(std::nullopt).has_value());
  // [time][lane][feature]: the first feature is read, the second (9) never.
  const MixRows mix{4, 2, 2, {1.0, 9.0, 0.0, 9.0, 0.0, 9.0, 0.0, 9.0, 1.0, 9.0, 0.0, 9.0, 0.0, 9.0, 0.0, 9.0}};
  // Lane 0's first mix feature is 1 at steps 0 and 2, where its values are 1 and 3; lane 1's is
  // never 1.
  EXPECT_EQ(lane_mix_coefficients(r, mix), (std::vector<double>{(1.0 + 3.0) / 2.0, 0.0}));
  // Reads the first feature of the last step for each lane: 0 and 0.
  EXPECT_EQ(*last_mix_row(mix), (std::vector<double>{0.0, 0.0}));

  const LaneRows c{{2.0, 7.0}, {4.0, 7.0}, {6.0, 7.0}, {10.0, 7.0}};
  const LaneRows anti{{-1.0, 0.0}, {-2.0, 0.0}, {-3.0, 0.0}, {-5.0, 0.0}};
  // Lane 1's counterpart is the constant 7, which gives no coupling; scaling lane 0's counterpart
  // by -1/2 flips only the sign.
  EXPECT_EQ(lane_cross_target_couplings(r, c), (std::vector<double>{0.02, 0.0}));
  EXPECT_EQ(lane_cross_target_couplings(r, anti)[0], -0.02);
}

}  // namespace
}  // namespace ostrel::graph_st
