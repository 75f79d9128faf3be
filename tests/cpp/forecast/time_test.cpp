// Forecast frequencies, stepping and timestamp reading.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/time/text.hpp"
#include "forecast/time/frequency.hpp"
#include "forecast/time/timestamp.hpp"

namespace {

using ostrel::common::DateTime;
using ostrel::forecast::Frequency;
namespace fc = ostrel::forecast;
namespace ct = ostrel::common;

// Reads a key text. On failure it records a test failure and returns a default DateTime, so the
// test keeps running.
DateTime ts(const char* key) {
  auto t = ct::parse_key_text(key);
  EXPECT_TRUE(t) << key;
  return t.value_or(DateTime());
}

// The outcome as text: the key text, or the error's display.
template <class R>
std::string outcome(const R& r) {
  // Lets one EXPECT_EQ compare either a formatted timestamp or the error text.
  return r ? ct::key_text(*r) : r.error().display();
}

TEST(ForecastFrequency, ParsesTheTableExactly) {
  struct Case {
    const char* text;
    std::optional<Frequency> f;
  };
  // Accepted forms are the one-letter codes in either case and the lower-case words. Mixed or
  // upper-case words, blanks, an empty text and other letters are refused.
  for (const Case& c : {Case{"H", Frequency::Hourly}, Case{"h", Frequency::Hourly}, Case{"hour", Frequency::Hourly},
                        Case{"hourly", Frequency::Hourly}, Case{"D", Frequency::Daily}, Case{"d", Frequency::Daily},
                        Case{"day", Frequency::Daily}, Case{"daily", Frequency::Daily}, Case{"W", Frequency::Weekly},
                        Case{"w", Frequency::Weekly}, Case{"week", Frequency::Weekly},
                        Case{"weekly", Frequency::Weekly}, Case{"Hour", {}}, Case{"HOURLY", {}}, Case{"Hourly", {}},
                        Case{"DAY", {}}, Case{" d", {}}, Case{"daily ", {}}, Case{"", {}}, Case{"M", {}}}) {
    auto r = fc::parse_forecast_frequency(c.text);
    if (c.f) {
      EXPECT_EQ(r, *c.f) << c.text;
      // The expected name is taken from the first letter, which fits every accepted text in the
      // table.
      EXPECT_EQ(fc::frequency_name(*r), c.text[0] == 'H' || c.text[0] == 'h' ? "hourly"
                                        : c.text[0] == 'D' || c.text[0] == 'd' ? "daily"
                                                                               : "weekly");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().display(),
                std::string("invalid input: unsupported forecast frequency ") + c.text + "; expected H, D, or W");
    }
  }
  // The steps are fixed second counts: one hour, 24 hours and 7 days.
  EXPECT_EQ(fc::frequency_step_seconds(Frequency::Hourly), 3600);
  EXPECT_EQ(fc::frequency_step_seconds(Frequency::Daily), 86400);
  EXPECT_EQ(fc::frequency_step_seconds(Frequency::Weekly), 604800);
}

TEST(ForecastFrequency, AdvanceTimestampStepsFixedSeconds) {
  const DateTime t = ts("2024-01-01T00:00:00");
  // Fixed steps from 2024-01-01: 3 days gives the 4th, 1 week gives the 8th, and 25 hours gives
  // 01:00 on the 2nd.
  EXPECT_EQ(outcome(fc::advance_timestamp(Frequency::Daily, t, 3)), "2024-01-04T00:00:00");
  EXPECT_EQ(outcome(fc::advance_timestamp(Frequency::Weekly, t, 1)), "2024-01-08T00:00:00");
  EXPECT_EQ(outcome(fc::advance_timestamp(Frequency::Hourly, t, 25)), "2024-01-02T01:00:00");
  // Zero steps returns the same instant.
  EXPECT_EQ(fc::advance_timestamp(Frequency::Weekly, t, 0), t);
  const DateTime frac = ts("2024-02-28T12:30:00.250");
  // Fractional seconds are kept, and 2024 is a leap year, so one day after 28 February is the
  // 29th.
  EXPECT_EQ(outcome(fc::advance_timestamp(Frequency::Daily, frac, 1)), "2024-02-29T12:30:00.250");
  // Stepping by whole hours keeps a leap-second field: :60.5 stays :60 one hour later.
  EXPECT_EQ(outcome(fc::advance_timestamp(Frequency::Hourly, ts("2016-12-31T22:59:60.5"), 1)),
            "2016-12-31T23:59:60.500");
  // The step-count bound comes first, whatever the frequency.
  for (Frequency f : {Frequency::Hourly, Frequency::Daily, Frequency::Weekly}) {
    // 2^31 and larger counts are refused by the bound even from DateTime::max(), so the bound is
    // checked before the date range.
    EXPECT_EQ(outcome(fc::advance_timestamp(f, t, 2147483648u)), "invalid input: forecast horizon is too large");
    EXPECT_EQ(outcome(fc::advance_timestamp(f, t, UINT64_MAX)), "invalid input: forecast horizon is too large");
    EXPECT_EQ(outcome(fc::advance_timestamp(f, DateTime::max(), 2147483648u)),
              "invalid input: forecast horizon is too large");
  }
  // 2^31 - 1 steps are accepted; only the date range can refuse them.
  EXPECT_EQ(outcome(fc::advance_timestamp(Frequency::Hourly, t, 2147483647u)), "+247007-10-10T07:00:00");
  EXPECT_EQ(outcome(fc::advance_timestamp(Frequency::Hourly, DateTime::min(), 2147483647u)),
            "-17160-10-09T07:00:00");
  EXPECT_EQ(outcome(fc::advance_timestamp(Frequency::Weekly, t, 2147483647u)),
            "invalid input: forecast timestamp overflow");
  // The last representable instant is 23:59:59.999999999 on +262142-12-31. From 23:00 one hour
  // overflows, but from a nanosecond before 23:00 it does not.
  EXPECT_EQ(outcome(fc::advance_timestamp(Frequency::Hourly, ts("+262142-12-31T23:00:00"), 1)),
            "invalid input: forecast timestamp overflow");
  EXPECT_EQ(outcome(fc::advance_timestamp(Frequency::Hourly, ts("+262142-12-31T22:59:59.999999999"), 1)),
            "+262142-12-31T23:59:59.999999999");
}

TEST(ForecastTimestamp, ParsesTheInputFormsThenRfc3339) {
  struct Case {
    const char* text;
    const char* result;
  };
  for (const Case& c : {
           // Surrounding blanks are trimmed, and either a space or T may separate date and time.
           // Seconds and the whole time part are optional.
           Case{"  2024-03-05 07:08:09  ", "2024-03-05T07:08:09"},
           Case{"2024-03-05T07:08:09", "2024-03-05T07:08:09"},
           Case{"2024-03-05 07:08", "2024-03-05T07:08:00"},
           Case{"2024-03-05T07:08", "2024-03-05T07:08:00"},
           Case{"2024-03-05", "2024-03-05T00:00:00"},
           Case{"2024-03-05T07:08:09+02:00", "2024-03-05T05:08:09"},
           Case{"2024-03-05T07:08:09Z", "2024-03-05T07:08:09"},
           Case{"2024-03-05T07:08:09.25Z", "2024-03-05T07:08:09.250"},
           Case{"2024-03-05 07:08:09.25-00:30", "2024-03-05T07:38:09.250"},
           Case{"\xE3\x80\x80\t2024-03-05\xC2\xA0\n", "2024-03-05T00:00:00"},  // Unicode blanks trimmed
           Case{"2016-12-31 23:59:60", "2016-12-31T23:59:60"},
           Case{"-0001-03-05", "-0001-03-05T00:00:00"},
           Case{"+12345-03-05T01:02", "+12345-03-05T01:02:00"},
           Case{"2024-03-05 07:08:09.25", "invalid input: forecast timestamp 2024-03-05 07:08:09.25 is not parseable"},
           Case{" 2024-3-5 ", "invalid input: forecast timestamp  2024-3-5  is not parseable"},
           Case{"262142-12-31T23:00:00-02:00",
                "invalid input: forecast timestamp 262142-12-31T23:00:00-02:00 is not parseable"},
           Case{"+262142-12-31T23:00:00-02:00",
                "invalid input: forecast timestamp +262142-12-31T23:00:00-02:00 is not parseable"},
           Case{"yesterday", "invalid input: forecast timestamp yesterday is not parseable"},
           Case{"   ", "invalid input: forecast timestamp must not be empty"},
           Case{"", "invalid input: forecast timestamp must not be empty"},
           Case{"\xE2\x80\x83\xC2\x85", "invalid input: forecast timestamp must not be empty"},
       }) {
    EXPECT_EQ(outcome(fc::parse_forecast_timestamp(c.text)), c.result) << "[" << c.text << "]";
  }
}

// Whole-second texts of random instants over the range read back equal.
TEST(ForecastTimestamp, WholeSecondTextsReadBack) {
  // Fixed seed, so the same 20,000 instants are drawn on every run.
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<std::int64_t> secs(DateTime::min().unix_seconds(), DateTime::max().unix_seconds());
  for (int i = 0; i < 20000; ++i) {
    std::int64_t s = secs(rng);
    std::uint32_t n = 0;
    // On every fifth draw, s is moved to second 59 of its minute: with r = s mod 60, it subtracts
    // r - 59. It steps back a minute if that passes the maximum, and it sets the nanosecond field
    // to a full second.
    if (i % 5 == 0) {
      s -= ((s % 60) + 60) % 60 - 59;
      if (s > DateTime::max().unix_seconds()) s -= 60;
      n = 1'000'000'000;
    }
    const auto t = DateTime::from_unix(s, n);
    ASSERT_TRUE(t);
    std::string text = ct::seconds_text(*t);
    ASSERT_EQ(fc::parse_forecast_timestamp(text), *t) << text;
    // The same text with a space in place of T must read back to the same instant.
    text[text.find('T')] = ' ';
    ASSERT_EQ(fc::parse_forecast_timestamp(text), *t) << text;
  }
}

}  // namespace
