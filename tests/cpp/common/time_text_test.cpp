// The text forms of DateTime: writers, the strict key-text reader with its
// reasons, the lenient input forms and RFC 3339 (their leniency pinned in
// tables), and the round trip of everything written.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/text/white_space.hpp"
#include "common/time/text.hpp"

namespace {

using ostrel::common::CivilDateTime;
using ostrel::common::DateTime;
using ostrel::common::InputForm;
using ostrel::common::TimeTextError;
namespace ct = ostrel::common;

// On a failed conversion the EXPECT records the failure, and the default DateTime keeps the
// caller's test running.
DateTime civil(CivilDateTime c) {
  auto t = DateTime::from_civil(c);
  EXPECT_TRUE(t);
  return t.value_or(DateTime());
}

TEST(TimeText, WritersShareOneLayout) {
  struct Case {
    CivilDateTime c;
    const char* key;
  };
  // The cases pin the fraction width to 3, 6 or 9 digits, whichever is shortest without loss
  // (2'000 ns gives .000002, 1'500 ns gives .000001500), none when zero. Years are padded to four
  // digits, a leading + is added above 9999, and - is written for negative years. A nanosecond
  // count of a billion or more shows as second 60.
  for (const Case& k : {
           Case{{2024, 3, 1, 0, 0, 0, 0}, "2024-03-01T00:00:00"},
           Case{{2024, 3, 1, 8, 5, 9, 750'000'000}, "2024-03-01T08:05:09.750"},
           Case{{2024, 3, 1, 0, 0, 0, 2'000}, "2024-03-01T00:00:00.000002"},
           Case{{2024, 3, 1, 0, 0, 0, 1'500}, "2024-03-01T00:00:00.000001500"},
           Case{{2024, 3, 1, 23, 59, 59, 123'456'789}, "2024-03-01T23:59:59.123456789"},
           Case{{12345, 1, 2, 0, 0, 0, 0}, "+12345-01-02T00:00:00"},
           Case{{10000, 1, 2, 0, 0, 0, 0}, "+10000-01-02T00:00:00"},
           Case{{-1, 1, 2, 0, 0, 0, 0}, "-0001-01-02T00:00:00"},
           Case{{0, 1, 2, 0, 0, 0, 0}, "0000-01-02T00:00:00"},
           Case{{7, 1, 2, 0, 0, 0, 0}, "0007-01-02T00:00:00"},
           Case{{-262143, 1, 1, 0, 0, 0, 0}, "-262143-01-01T00:00:00"},
           Case{{2016, 12, 31, 23, 59, 59, 1'250'000'000}, "2016-12-31T23:59:60.250"},
       }) {
    const DateTime t = civil(k.c);
    const std::string key = k.key;
    EXPECT_EQ(ct::key_text(t), key);
    std::string display = key;
    // The display form is the key text with a space in place of the T.
    display[display.find('T')] = ' ';
    EXPECT_EQ(ct::display_text(t), display);
    EXPECT_EQ(ct::rfc3339_text(t), key + "Z");
    // When there is no '.', find returns npos and substr keeps the whole key, so whole seconds
    // come back unchanged.
    EXPECT_EQ(ct::seconds_text(t), key.substr(0, key.find('.')));
    std::string appended = "x";
    // The text is appended after the existing "x", which stays in front.
    ct::append_key_text(appended, t);
    EXPECT_EQ(appended, "x" + key);
  }
}

// The strict reader of stored texts and the reason for each refusal.
TEST(TimeText, KeyTextReaderAcceptsOnlyTheStoredForm) {
  struct Case {
    const char* text;
    const char* result;  // key text, or the refusal's message
  };
  // Tab and newline count as blanks before separators, and a trailing newline is accepted. A plus
  // sign on a four-digit year is accepted and dropped on writing, but a five-digit year needs its
  // sign. Each refusal maps to one reason: text ended early, bad character, text left over, field
  // out of range, or a date that does not exist.
  for (const Case& c : {
           Case{"2024-01-05T10:00:00", "2024-01-05T10:00:00"},
           Case{"2024-01-05T10:00:00.250", "2024-01-05T10:00:00.250"},
           Case{"2024-01-05T10:00:00.1234567891", "2024-01-05T10:00:00.123456789"},  // tenth digit dropped
           Case{"2024-01-05 T10 :00 :00 .5 ", "2024-01-05T10:00:00.500"},  // blanks before separators
           Case{"2024-01-05T 10:00:00", "input contains invalid characters"},  // but not after
           Case{"2024 -01\t-05T10:00:00\n", "2024-01-05T10:00:00"},
           Case{"2016-12-31T23:59:60.5", "2016-12-31T23:59:60.500"},
           Case{"-0001-01-01T00:00:00", "-0001-01-01T00:00:00"},
           Case{"+2024-01-05T10:00:00", "2024-01-05T10:00:00"},
           Case{"+262142-12-31T23:59:59", "+262142-12-31T23:59:59"},
           // refusals
           Case{"2024-01-05", "premature end of input"},
           Case{"", "premature end of input"},
           Case{"2024-01-05T10:00", "premature end of input"},
           Case{"2024-01-05T10:00:00.", "premature end of input"},
           Case{"2024-01-05T1", "premature end of input"},
           Case{"2024-01-05 10:00:00", "input contains invalid characters"},
           Case{"2024-01-05t10:00:00", "input contains invalid characters"},
           Case{" 2024-01-05T10:00:00", "input contains invalid characters"},
           Case{"2024-1-05T10:00:00", "input contains invalid characters"},
           Case{"24-01-05T10:00:00", "input contains invalid characters"},
           Case{"12345-01-05T10:00:00", "input contains invalid characters"},
           Case{"2024-01-05T10:00:00.x", "input contains invalid characters"},
           Case{"2024-01-05T10:00:00Z", "trailing input"},
           Case{"2024-01-05T10:00:00+02:00", "trailing input"},
           Case{"2024-01-05T10:00:00 2024", "trailing input"},
           Case{"2024-13-05T10:00:00", "input is out of range"},
           Case{"2024-00-05T10:00:00", "input is out of range"},
           Case{"2024-01-32T10:00:00", "input is out of range"},
           Case{"2024-01-05T24:00:00", "input is out of range"},
           Case{"2024-01-05T10:60:00", "input is out of range"},
           Case{"2024-01-05T10:00:61", "input is out of range"},
           Case{"+262143-01-01T00:00:00", "input is out of range"},
           Case{"-99999999999999999999-01-01T00:00:00", "input is out of range"},
           Case{"2023-02-29T10:00:00", "no possible date and time matching input"},
           Case{"2024-04-31T10:00:00", "no possible date and time matching input"},
       }) {
    auto r = ct::parse_key_text(c.text);
    // Success is compared through the key text it writes back, failure through its message, so one
    // table holds both.
    const std::string got = r ? ct::key_text(*r) : std::string(ct::time_text_error_message(r.error()));
    EXPECT_EQ(got, c.result) << "text: [" << c.text << "]";
  }
  // No case above yields NotEnough, so its message is checked on its own.
  EXPECT_EQ(ct::time_text_error_message(TimeTextError::NotEnough), "input is not enough for unique date and time");
}

TEST(TimeText, InputFormsPinTheirLeniency) {
  using F = InputForm;
  struct Case {
    const char* text;
    F form;
    const char* result;  // key text or "-" for no match
  };
  for (const Case& c : {
           Case{"2024-03-05 07:08:09", F::SpaceSeconds, "2024-03-05T07:08:09"},
           Case{"2024-03-05T07:08:09", F::TSeconds, "2024-03-05T07:08:09"},
           Case{"2024-03-05 07:08", F::SpaceMinutes, "2024-03-05T07:08:00"},
           Case{"2024-03-05T07:08", F::TMinutes, "2024-03-05T07:08:00"},
           Case{"2024-03-05", F::Date, "2024-03-05T00:00:00"},
           Case{"2016-12-31 23:59:60", F::SpaceSeconds, "2016-12-31T23:59:60"},   // leap second
           Case{"-0044-03-15", F::Date, "-0044-03-15T00:00:00"},                  // signed year
           Case{"+12345-01-01", F::Date, "+12345-01-01T00:00:00"},                // long signed year
           Case{"+0044-03-15", F::Date, "0044-03-15T00:00:00"},
           Case{"12345-01-01", F::Date, "-"},                                     // long years need a sign
           Case{"202-01-01", F::Date, "-"},
           Case{"2024-3-5", F::Date, "-"},                                        // unpadded fields
           Case{"2024-03-05 7:08:09", F::SpaceSeconds, "-"},
           Case{"2024-03-05  07:08:09", F::SpaceSeconds, "-"},                    // one blank only
           Case{"2024-03-05t07:08:09", F::TSeconds, "-"},
           Case{"2024-03-05 07:08:09.25", F::SpaceSeconds, "-"},                  // no fraction
           Case{"2024-03-05 07:08:09 ", F::SpaceSeconds, "-"},
           Case{"2024-03-05T07:08:09", F::TMinutes, "-"},
           Case{"2024-02-30", F::Date, "-"},
           Case{"2024-03-05 24:00", F::SpaceMinutes, "-"},
           Case{"2024-03-05 23:59:61", F::SpaceSeconds, "-"},
           Case{"262143-01-01", F::Date, "-"},
           Case{"", F::Date, "-"},
       }) {
    // Each input form matches only its own layout: one blank exactly, zero-padded fields, no
    // fraction, nothing trailing.
    auto r = ct::parse_input_form(c.text, c.form);
    EXPECT_EQ(r ? ct::key_text(*r) : std::string("-"), c.result) << "text: [" << c.text << "]";
  }
}

TEST(TimeText, Rfc3339ReadsOffsetsIntoUtc) {
  struct Case {
    const char* text;
    const char* result;
  };
  for (const Case& c : {
           // The offset is subtracted to reach UTC: +02:00 moves 07:08:09 back to 05:08:09, and
           // -01:45 moves 23:30 forward past midnight to 01:15 the next day. Lower-case t and z
           // and a space separator are read as well.
           Case{"2024-03-05T07:08:09+02:00", "2024-03-05T05:08:09"},
           Case{"2024-03-05T07:08:09Z", "2024-03-05T07:08:09"},
           Case{"2024-03-05t07:08:09z", "2024-03-05T07:08:09"},
           Case{"2024-03-05 07:08:09.25Z", "2024-03-05T07:08:09.250"},
           Case{"2024-03-05T23:30:00-01:45", "2024-03-06T01:15:00"},
           Case{"2016-12-31T23:59:60.5+01:00", "2016-12-31T22:59:60.500"},  // a leap second stays one
           Case{"262142-12-31T23:00:00-02:00", "-"},                        // an offset leaving the range
           Case{"+262142-12-31T23:00:00-02:00", "-"},
           Case{"-262143-01-01T00:30:00+01:00", "-"},
           Case{"2024-03-05T07:08:09", "-"},
           Case{"2024-03-05T07:08:09+2:00", "-"},
           Case{"2024-03-05T07:08:09+24:00", "-"},
           Case{"2024-03-05T07:08:09+02:60", "-"},
           Case{"2024-03-05T07:08:09+0200", "-"},
           Case{"2024-03-05T07:08:09.Z", "-"},
           Case{"2024-03-05T07:08Z", "-"},
           Case{"2024-03-05_07:08:09Z", "-"},
           Case{"2024-03-05T07:08:09Z ", "-"},
       }) {
    auto r = ct::parse_rfc3339(c.text);
    EXPECT_EQ(r ? ct::key_text(*r) : std::string("-"), c.result) << "text: [" << c.text << "]";
  }
}

TEST(TimeText, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(ct::trim_white_space("  \t2024\r\n "), "2024");
  // U+00A0, U+3000, U+2003, U+0085, U+1680, U+2028, U+202F, U+205F around the text.
  EXPECT_EQ(ct::trim_white_space("\xC2\xA0\xE3\x80\x80x y\xE2\x80\x83\xC2\x85"), "x y");
  EXPECT_EQ(ct::trim_white_space("\xE1\x9A\x80\xE2\x80\xA8x\xE2\x80\xAF\xE2\x81\x9F"), "x");
  // Not white space: U+200B (zero width space), U+00E9, U+2005 inside a word, a lone continuation byte.
  EXPECT_EQ(ct::trim_white_space("\xE2\x80\x8Bx\xC3\xA9"), "\xE2\x80\x8Bx\xC3\xA9");
  // Lone bytes that are not valid UTF-8 sequences are not treated as white space and stay.
  EXPECT_EQ(ct::trim_white_space("\x85x\xA0"), "\x85x\xA0");
  // A text that is all white space trims to an empty view.
  EXPECT_EQ(ct::trim_white_space(" \xC2\xA0 "), "");
  EXPECT_EQ(ct::trim_white_space(""), "");
}

// Random instants over the whole range, leap seconds and signed years
// included: every written text reads back equal.
TEST(TimeText, EverythingWrittenReadsBack) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::int64_t> secs(DateTime::min().unix_seconds(), DateTime::max().unix_seconds());
  std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
  for (int i = 0; i < 50000; ++i) {
    std::int64_t s = secs(rng);
    // The remainder keeps the sign of s, so these instants fall within about 400 years either side
    // of the Unix epoch.
    if (i % 4 == 0) s %= 400LL * 366 * 86400;  // years near 0..9999 too
    // One draw in five has no fraction, one has whole milliseconds and the rest any nanosecond
    // count, covering every fraction width the writers use.
    std::uint32_t n = i % 5 == 0 ? 0 : i % 5 == 1 ? nanos(rng) / 1'000'000 * 1'000'000 : nanos(rng);
    if (i % 9 == 0) {
      // ((s % 60) + 60) % 60 is the non-negative second of the minute, so this moves s to second
      // 59 of its minute: for s = 125, the second is 5 and s becomes 125 + 54 = 179.
      s -= ((s % 60) + 60) % 60 - 59;
      // Moving to second 59 can pass the maximum, so the instant steps back one minute.
      if (s > DateTime::max().unix_seconds()) s -= 60;
      // A nanosecond count of a billion or more marks the instant as a leap second.
      n += 1'000'000'000;
    }
    const auto t = DateTime::from_unix(s, n);
    ASSERT_TRUE(t);
    ASSERT_EQ(ct::parse_key_text(ct::key_text(*t)), *t) << ct::key_text(*t);
    ASSERT_EQ(ct::parse_rfc3339(ct::rfc3339_text(*t)), *t) << ct::rfc3339_text(*t);
    // The seconds text drops the fraction, so the expected instant keeps only a leap second's
    // billion or zero.
    const auto whole = DateTime::from_unix(s, n >= 1'000'000'000 ? 1'000'000'000 : 0);
    ASSERT_EQ(ct::parse_input_form(ct::seconds_text(*t), InputForm::TSeconds), whole) << ct::seconds_text(*t);
  }
}

// No input makes a reader fail other than by refusing: mutated and
// truncated texts, every byte value.
TEST(TimeText, ReadersRefuseGarbageWithoutFault) {
  std::mt19937_64 rng(5);
  const std::string seeds[] = {"2024-01-05T10:00:00.250", "+262142-12-31T23:59:60.999999999+23:59",
                               "-0001-02-29 00:00:00", "\xE2\x80\x83 2024-01-05 \xC2\xA0"};
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[i % 4];
    // One to four edits each overwrite a byte with any value, delete a byte or cut the text short.
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Edits stop once the text is empty, since rng() % 0 would be undefined.
    for (int k = 0; k < edits && !s.empty(); ++k) {
      const std::size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0: s[at] = static_cast<char>(rng() % 256); break;
        case 1: s.erase(at, 1); break;
        default: s.resize(at); break;
      }
    }
    (void)ct::parse_key_text(s);
    (void)ct::parse_rfc3339(s);
    for (auto f : {InputForm::SpaceSeconds, InputForm::TSeconds, InputForm::SpaceMinutes, InputForm::TMinutes,
                   InputForm::Date})
      (void)ct::parse_input_form(s, f);
    const std::string_view trimmed = ct::trim_white_space(s);
    // Readers only have to return; trimming must give a view no longer than its input.
    ASSERT_LE(trimmed.size(), s.size());
  }
}

}  // namespace
