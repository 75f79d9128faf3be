/*
 * Tests the fit profiler. It keeps per-phase nanosecond totals that last until reset_fit_profile,
 * and it records and reports only while the OSTREL_PROFILE_FIT environment variable exists. Each
 * test resets the totals and unsets the variable before it ends, so later tests start with
 * profiling off.
 */
#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "boosting/profile/fit_profile.hpp"

namespace ostrel::boosting {
namespace {

TEST(FitProfile, SwitchAndTiming) {
  unsetenv("OSTREL_PROFILE_FIT");
  EXPECT_FALSE(profile_enabled());
  reset_fit_profile();
  // While profiling is off, time_phase still runs the callable and returns its value, but it adds
  // no time.
  EXPECT_EQ(time_phase(FitProfilePhase::Residual, [] { return 7; }), 7);
  EXPECT_EQ(phase_nanos(FitProfilePhase::Residual), 0u);

  setenv("OSTREL_PROFILE_FIT", "", 1);  // present with an empty value counts
  EXPECT_TRUE(profile_enabled());
  time_phase(FitProfilePhase::Residual, [] {
    // volatile keeps the loop from being optimized away, so the phase records nonzero time.
    volatile double s = 0;
    for (int i = 0; i < 100000; ++i) s = s + i;
  });
  EXPECT_GT(phase_nanos(FitProfilePhase::Residual), 0u);
  // The argument is a start time, and the time elapsed since then, at least 2 ms here, is added to
  // the phase.
  add_phase_time(FitProfilePhase::Leaf, ProfileClock::now() - std::chrono::milliseconds(2));
  EXPECT_GE(phase_nanos(FitProfilePhase::Leaf), 2000000u);
  reset_fit_profile();
  EXPECT_EQ(phase_nanos(FitProfilePhase::Leaf), 0u);
  unsetenv("OSTREL_PROFILE_FIT");
}

TEST(FitProfile, LineShape) {
  reset_fit_profile();
  add_phase_nanos(FitProfilePhase::Histogram, 1234567);
  add_phase_nanos(FitProfilePhase::SparseSet, 5);
  // 1234567 ns prints as 1.235 ms and 5 ns rounds to 0.000. The total of 2 s plus 0.5 ms prints as
  // 2000.500, and every phase appears, in a fixed order.
  const std::string line =
      format_fit_profile_line("booster_fit", std::chrono::seconds(2) + std::chrono::nanoseconds(500000));
  EXPECT_EQ(line,
            "ostrel_fit_profile label=booster_fit total_ms=2000.500 context_ms=0.000 residual_ms=0.000 "
            "tree_fit_ms=0.000 histogram_ms=1.235 materialize_ms=0.000 leaf_ms=0.000 pred_update_ms=0.000 "
            "hist_accumulate_ms=0.000 hist_score_ms=0.000 parent_sse_ms=0.000 hist_prepare_ms=0.000 "
            "materialize_partition_ms=0.000 materialize_child_hist_ms=0.000 axis_ms=0.000 diagonal_ms=0.000 "
            "gaussian_ms=0.000 periodic_ms=0.000 sparse_set_ms=0.000\n");
  reset_fit_profile();

  // Written to standard error only when the switch is on.
  unsetenv("OSTREL_PROFILE_FIT");
  ::testing::internal::CaptureStderr();
  report_fit_profile("booster_fit", std::chrono::milliseconds(1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  setenv("OSTREL_PROFILE_FIT", "1", 1);
  ::testing::internal::CaptureStderr();
  report_fit_profile("booster_fit", std::chrono::milliseconds(1));
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("OSTREL_PROFILE_FIT");
  // After the total, the line holds 18 phase fields, each with three decimals.
  EXPECT_TRUE(std::regex_match(err, std::regex("ostrel_fit_profile label=booster_fit total_ms=1\\.000( [a-z_]+_ms=[0-9]+\\.[0-9]{3}){18}\n")));
}

}  // namespace
}  // namespace ostrel::boosting
