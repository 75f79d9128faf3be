// DateTime: the calendar, the enforced year range, leap seconds, ordering
// and the checked arithmetic. Reference day numbers are NumPy's
// datetime64[D] values of the same dates.
#include <gtest/gtest.h>

#include <random>

#include "common/time/date_time.hpp"

namespace {

using ostrel::common::CivilDateTime;
using ostrel::common::DateTime;
using ostrel::common::Duration;
namespace ct = ostrel::common;

// Builds a DateTime from civil fields. It records a test failure when from_civil refuses them and
// returns a default DateTime, so the test can go on. Second 60 is accepted here.
DateTime at(std::int32_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h = 0, std::uint32_t mi = 0,
            std::uint32_t s = 0, std::uint32_t ns = 0) {
  auto t = DateTime::from_civil({y, mo, d, h, mi, s, ns});
  EXPECT_TRUE(t) << y << "-" << mo << "-" << d;
  return t.value_or(DateTime());
}

TEST(DateTime, DayNumbersMatchTheProlepticGregorianCalendar) {
  struct Case {
    std::int64_t y;
    std::uint32_t m, d;
    std::int64_t days;
  };
  // The cases are the epoch (day 0), both ends of the year range, the day before and after year
  // 0's March, and leap days in 1600 and 2024.
  for (const Case& c : {Case{1970, 1, 1, 0}, Case{-262143, 1, 1, -96465292}, Case{262142, 12, 31, 95026236},
                        Case{0, 3, 1, -719468}, Case{-1, 12, 31, -719529}, Case{1600, 2, 29, -135081},
                        Case{2024, 2, 29, 19782}}) {
    EXPECT_EQ(ct::days_from_civil(c.y, c.m, c.d), c.days) << c.y;
    const auto back = ct::civil_from_days(c.days);
    EXPECT_EQ(back.year, c.y);
    EXPECT_EQ(back.month, c.m);
    EXPECT_EQ(back.day, c.d);
  }
  // Day after day over more than one 400-year era, negative years included.
  auto prev = ct::civil_from_days(ct::days_from_civil(-401, 1, 1));
  // The walk runs from -401-01-01 up to 0001-01-01, which is 401 years. Each day must follow from
  // the one before, and day numbers must map back to themselves.
  for (std::int64_t d = ct::days_from_civil(-401, 1, 1) + 1; d < ct::days_from_civil(1, 1, 1); ++d) {
    const auto cur = ct::civil_from_days(d);
    // A new month starts only after the last day of the previous month. A new year starts only
    // when that month was December.
    const bool new_month = prev.day == ct::days_in_month(prev.year, prev.month);
    const bool new_year = new_month && prev.month == 12;
    ASSERT_EQ(cur.day, new_month ? 1u : prev.day + 1) << d;
    ASSERT_EQ(cur.month, new_year ? 1u : new_month ? prev.month + 1 : prev.month) << d;
    ASSERT_EQ(cur.year, new_year ? prev.year + 1 : prev.year) << d;
    ASSERT_EQ(ct::days_from_civil(cur.year, cur.month, cur.day), d);
    prev = cur;
  }
}

TEST(DateTime, FromCivilRefusesWhatNoDateTimeHolds) {
  const CivilDateTime ok{2024, 2, 29, 23, 59, 59, 999'999'999};
  EXPECT_TRUE(DateTime::from_civil(ok));
  auto with = [&](auto edit) {
    CivilDateTime c = ok;
    edit(c);
    return DateTime::from_civil(c).has_value();
  };
  EXPECT_FALSE(with([](CivilDateTime& c) { c.year = 2023; }));  // no February 29th
  EXPECT_FALSE(with([](CivilDateTime& c) { c.month = 13; }));
  EXPECT_FALSE(with([](CivilDateTime& c) { c.day = 0; }));
  EXPECT_FALSE(with([](CivilDateTime& c) { c.hour = 24; }));
  EXPECT_FALSE(with([](CivilDateTime& c) { c.minute = 60; }));
  EXPECT_FALSE(with([](CivilDateTime& c) { c.second = 61; }));
  // Years 262143 and -262144 lie just past the two ends of the range asserted in
  // RangeEndsAreTheExtremeYears.
  EXPECT_FALSE(with([](CivilDateTime& c) { c.year = 262143; }));
  EXPECT_FALSE(with([](CivilDateTime& c) { c.year = -262144; }));
  // Leap seconds: nanos >= 1e9 only in second 59; second 60 is the same instant.
  EXPECT_TRUE(with([](CivilDateTime& c) { c.nanosecond = 1'999'999'999; }));
  EXPECT_FALSE(with([](CivilDateTime& c) { c.nanosecond = 2'000'000'000; }));
  // A nanosecond count of at least 1e9 is allowed only in second 59. With second 58 or 60 it would
  // name a different second.
  EXPECT_FALSE(with([](CivilDateTime& c) { c.second = 58, c.nanosecond = 1'000'000'000; }));
  EXPECT_FALSE(with([](CivilDateTime& c) { c.second = 60, c.nanosecond = 1'000'000'000; }));
  // Second 60 plus n nanoseconds is the same instant as second 59 plus 1e9 + n. civil() reports it
  // in the second-59 form.
  EXPECT_EQ(DateTime::from_civil({2016, 12, 31, 23, 59, 60, 250}), DateTime::from_civil({2016, 12, 31, 23, 59, 59, 1'000'000'250}));
  EXPECT_EQ(DateTime::from_civil({2016, 12, 31, 23, 59, 60, 0})->civil(),
            (CivilDateTime{2016, 12, 31, 23, 59, 59, 1'000'000'000}));
}

TEST(DateTime, RangeEndsAreTheExtremeYears) {
  EXPECT_EQ(DateTime::min().civil(), (CivilDateTime{-262143, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(DateTime::max().civil(), (CivilDateTime{262142, 12, 31, 23, 59, 59, 999'999'999}));
  // One second beyond either of these counts is refused by from_unix.
  EXPECT_EQ(DateTime::min().unix_seconds(), -8334601228800);
  EXPECT_EQ(DateTime::max().unix_seconds(), 8210266876799);
  EXPECT_FALSE(DateTime::from_unix(DateTime::min().unix_seconds() - 1));
  EXPECT_FALSE(DateTime::from_unix(DateTime::max().unix_seconds() + 1));
  EXPECT_FALSE(DateTime::max().checked_add({0, 1}));
  // Durations hold whole seconds plus non-negative nanoseconds, so {-1, 999'999'999} is negative.
  EXPECT_FALSE(DateTime::min().checked_add({-1, 999'999'999}));  // -1 ns
  EXPECT_FALSE(DateTime::min().checked_add_seconds(INT64_MIN));
  EXPECT_FALSE(DateTime::max().checked_add_seconds(INT64_MAX));
  // max() ends at 23:59:59.999999999, so going back one second lands in second 58.
  EXPECT_EQ(DateTime::max().checked_add({-1, 0})->civil().second, 58u);
}

TEST(DateTime, RandomInstantsSurviveTheCivilRoundTrip) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> secs(DateTime::min().unix_seconds(), DateTime::max().unix_seconds());
  std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
  for (int i = 0; i < 20000; ++i) {
    std::int64_t s = secs(rng);
    std::uint32_t n = i % 3 == 0 ? 0 : nanos(rng);
    if (i % 7 == 0) {  // a leap second
      // This moves s to second 59 of its minute. The double modulo handles negative s: for s = -1,
      // C++ gives -1 % 60 = -1, which becomes 59, so s stays unchanged. For s % 60 = 13, s gains
      // 46.
      s -= ((s % 60) + 60) % 60 - 59;
      // Moving up to second 59 can pass max(), so the value steps back a whole minute.
      if (s > DateTime::max().unix_seconds()) s -= 60;
      // Adding 1e9 nanoseconds turns second 59 into the leap second.
      n += 1'000'000'000;
    }
    const auto t = DateTime::from_unix(s, n);
    ASSERT_TRUE(t) << s << " " << n;
    ASSERT_EQ(DateTime::from_civil(t->civil()), t);
  }
}

TEST(DateTime, OrderingPutsALeapSecondBetweenSecond59AndTheNextMinute) {
  const DateTime s59 = at(2016, 12, 31, 23, 59, 59, 999'999'999);
  const DateTime leap = at(2016, 12, 31, 23, 59, 60, 0);
  const DateTime next = at(2017, 1, 1);
  EXPECT_LT(s59, leap);
  EXPECT_LT(leap, next);
  // Negative years order correctly across year 0.
  EXPECT_LT(at(-1, 12, 31), at(0, 1, 1));
}

TEST(DateTime, CheckedAdditionAndExactDifferences) {
  const DateTime t = at(2024, 1, 1);
  EXPECT_EQ(t.checked_add_seconds(3 * 86400), at(2024, 1, 4));
  // {-1, 750'000'000} is -0.25 s.
  EXPECT_EQ(t.checked_add({-1, 750'000'000}), at(2023, 12, 31, 23, 59, 59, 750'000'000));
  // The nanoseconds carry: 0.6 s + 0.6 s = 1.2 s.
  EXPECT_EQ(at(2024, 1, 1, 0, 0, 0, 600'000'000).checked_add({0, 600'000'000}), at(2024, 1, 1, 0, 0, 1, 200'000'000));
  EXPECT_EQ(ct::difference(at(2024, 3, 1), at(2024, 2, 28)), Duration::of_seconds(2 * 86400));
  // difference(a, b) is a - b: 0 - 0.25 s = {-1, 750'000'000}.
  EXPECT_EQ(ct::difference(at(2024, 1, 1), at(2024, 1, 1, 0, 0, 0, 250'000'000)), (Duration{-1, 750'000'000}));
  // The full range, exactly.
  EXPECT_EQ(ct::difference(DateTime::max(), DateTime::min()), (Duration{8210266876799 + 8334601228800, 999'999'999}));

  // A leap second shifted by whole minutes stays one; other shifts count it
  // as the start of the next second.
  const DateTime leap = at(2016, 12, 31, 23, 59, 60, 250'000'000);
  EXPECT_EQ(leap.checked_add({0, 0}), leap);
  // 86400 and -7200 are whole minutes, so the result is still a leap second.
  EXPECT_EQ(leap.checked_add_seconds(86400), at(2017, 1, 1, 23, 59, 60, 250'000'000));
  EXPECT_EQ(leap.checked_add_seconds(-7200), at(2016, 12, 31, 21, 59, 60, 250'000'000));
  // Otherwise the leap second counts as 00:00:00.25 of the next day, so adding 1 s gives
  // 00:00:01.25.
  EXPECT_EQ(leap.checked_add_seconds(1), at(2017, 1, 1, 0, 0, 1, 250'000'000));
  // 0.25 s + 0.8 s = 1.05 s past midnight.
  EXPECT_EQ(leap.checked_add({0, 800'000'000}), at(2017, 1, 1, 0, 0, 1, 50'000'000));
  EXPECT_EQ(ct::difference(leap, at(2016, 12, 31, 23, 59, 59)), (Duration{1, 250'000'000}));
  // 00:00:01 minus 00:00:00.25 is 0.75 s.
  EXPECT_EQ(ct::difference(at(2017, 1, 1, 0, 0, 1), leap), (Duration{0, 750'000'000}));
}

}  // namespace
