// Declarations own their tables; family defaults, null_as_nan and aliases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/json/json.hpp"

namespace {

namespace json = ostrel::common::json;

// Reads `text` through the text reader with descriptor `d` into `out`.
template <class D, class T>
std::string read_with(const D& d, std::string_view text, T& out) {
  // Picks the record or enum reader at compile time from the descriptor type. It calls finish so
  // that trailing text fails, and turns a ReadFailure into its display text with a position;
  // success returns "ok".
  try {
    json::Reader r(text);
    if constexpr (std::is_same_v<D, json::RecordDesc>) {
      json::read_record(r, d, &out);
    } else {
      json::read_enum(r, d, &out);
    }
    r.finish();
    return "ok";
  } catch (json::ReadFailure& f) {
    return f.error.display();
  }
}

template <class T>
std::string write_with(const json::EnumDesc& d, const T& x) {
  std::string out;
  json::Writer w(out, json::Layout::Compact);
  json::write_enum(w, d, &x);
  return out;
}

// The underlying values are 3 and 7 rather than 0 and 1, so descriptors must map by value, not by
// position.
enum class Color : std::uint8_t { Red = 3, Green = 7 };

TEST(JsonDeclarations, TwoEnumDeclarationsOverOneTypeKeepTheirNames) {
  const json::EnumDesc lower = json::unit_enum<Color>("Lower", {{Color::Red, "red"}, {Color::Green, "green"}});
  // Declared second, in the other order: it must not rewrite the first one's values.
  const json::EnumDesc upper = json::unit_enum<Color>("Upper", {{Color::Green, "GREEN"}, {Color::Red, "RED"}});
  EXPECT_EQ(write_with(lower, Color::Red), "\"red\"");
  EXPECT_EQ(write_with(lower, Color::Green), "\"green\"");
  EXPECT_EQ(write_with(upper, Color::Red), "\"RED\"");
  EXPECT_EQ(write_with(upper, Color::Green), "\"GREEN\"");
  Color c = Color::Red;
  EXPECT_EQ(read_with(lower, "\"green\"", c), "ok");
  EXPECT_EQ(c, Color::Green);
  EXPECT_EQ(read_with(upper, "\"RED\"", c), "ok");
  EXPECT_EQ(c, Color::Red);
  // A name from the other descriptor is unknown here; column 5 is the closing quote of "RED".
  EXPECT_EQ(read_with(lower, "\"RED\"", c), "unknown variant `RED`, expected `red` or `green` at line 1 column 5");
}

struct Off {};
struct On {};
using Switch = std::variant<Off, On>;
// Two members share one variant type, so each descriptor below is bound to a single member
// pointer.
struct Switches {
  Switch first;
  Switch second;
};

TEST(JsonDeclarations, TwoVariantDeclarationsOverOneTypeKeepTheirMembers) {
  const json::EnumDesc first =
      json::variant_enum("First", &Switches::first, {json::unit_variant("Off"), json::unit_variant("On")});
  const json::EnumDesc second =
      json::variant_enum("Second", &Switches::second, {json::unit_variant("off"), json::unit_variant("on")});
  // first holds On (index 1) and second holds Off (index 0).
  Switches s{On{}, Off{}};
  EXPECT_EQ(write_with(first, s), "\"On\"");
  EXPECT_EQ(write_with(second, s), "\"off\"");
  EXPECT_EQ(read_with(second, "\"on\"", s), "ok");
  EXPECT_EQ(s.second.index(), 1u);
  EXPECT_EQ(read_with(first, "\"Off\"", s), "ok");
  // Reading through first changed only first; second keeps the On read just before.
  EXPECT_EQ(s.first.index(), 0u);
  EXPECT_EQ(s.second.index(), 1u);
}

TEST(JsonDeclarations, AliasesReadAndWriteTheName) {
  const json::EnumDesc d =
      json::unit_enum<Color>("Color", {{Color::Red, "Red", {"crimson", "scarlet"}}, {Color::Green, "Green"}});
  Color c = Color::Green;
  // An alias reads as its variant, and writing gives the primary name. The error lists names and
  // aliases in declaration order and uses the one-of form once there are more than two. It points
  // at the closing quote, column 6.
  EXPECT_EQ(read_with(d, "\"scarlet\"", c), "ok");
  EXPECT_EQ(c, Color::Red);
  EXPECT_EQ(write_with(d, c), "\"Red\"");
  EXPECT_EQ(read_with(d, "\"Blue\"", c),
            "unknown variant `Blue`, expected one of `Red`, `crimson`, `scarlet`, `Green` at line 1 column 6");
}

struct Sample {
  double a = 0.0;
  std::vector<double> b;
  std::uint64_t count = 0;
  std::vector<std::int8_t> signs;
  std::uint64_t id = 0;
  std::uint32_t small = 0;
};

TEST(JsonDeclarations, FamilyDefaultsApplyWhereMembersSayNothing) {
  // Family defaults: doubles and vectors of doubles accept null as NaN, and u64 members are called
  // usize in messages.
  constexpr json::Family kFamily{.f64 = json::NullAsNaN, .u64_word = "usize"};
  const json::RecordDesc d = json::record<Sample>("Sample",
                                                  {
                                                      json::field(&Sample::a, "a"),
                                                      json::field(&Sample::b, "b"),
                                                      json::field(&Sample::count, "count"),
                                                      json::field(&Sample::signs, "signs"),
                                                      json::field(&Sample::id, "id").word("u64"),
                                                      json::field(&Sample::small, "small"),
                                                  },
                                                  kFamily);
  const std::string tail = R"(,"signs":[-1],"id":1,"small":2})";
  Sample s;
  EXPECT_EQ(read_with(d, R"({"a":null,"b":[1.5,null],"count":3)" + tail, s), "ok");
  EXPECT_TRUE(std::isnan(s.a));
  ASSERT_EQ(s.b.size(), 2u);
  EXPECT_EQ(s.b[0], 1.5);
  EXPECT_TRUE(std::isnan(s.b[1]));
  // Column 24 is the last digit of -3, where the integer ends.
  EXPECT_EQ(read_with(d, R"({"a":1,"b":[],"count":-3)" + tail, s),
            "invalid value: integer `-3`, expected usize at line 1 column 24");
  // Only members whose integers are all u64 take the family word; an explicit word wins.
  EXPECT_EQ(read_with(d, R"({"a":1,"b":[],"count":3,"signs":[300],"id":1,"small":2})", s),
            "invalid value: integer `300`, expected i8 at line 1 column 36");
  // id carries its own word, u64, so the family word does not replace it; signs (i8) and small
  // (u32) keep their own names as well.
  EXPECT_EQ(read_with(d, R"({"a":1,"b":[],"count":3,"signs":[],"id":-1,"small":2})", s),
            "invalid value: integer `-1`, expected u64 at line 1 column 42");
  EXPECT_EQ(read_with(d, R"({"a":1,"b":[],"count":3,"signs":[],"id":1,"small":-2})", s),
            "invalid value: integer `-2`, expected u32 at line 1 column 52");

  const json::RecordDesc plain = json::record<Sample>("Sample", {json::field(&Sample::a, "a")});
  // Without the family, a null double is a type error, reported at column 9, the end of null.
  EXPECT_EQ(read_with(plain, R"({"a":null})", s), "invalid type: null, expected f64 at line 1 column 9");
  const json::RecordDesc own = json::record<Sample>(
      "Sample", {json::field(&Sample::a, "a").null_as_nan(), json::field(&Sample::b, "b").null_as_nan().defaulted()});
  s.a = 0.0;
  EXPECT_EQ(read_with(own, R"({"a":null})", s), "ok");
  EXPECT_TRUE(std::isnan(s.a));
}

TEST(JsonDeclarations, SmallValueDefaults) {
  const json::RecordDesc d = json::record<Sample>(
      "Sample", {json::field(&Sample::a, "a").defaulted(2.5), json::field(&Sample::small, "small").defaulted(7u)});
  Sample s;
  // An empty object leaves both members at their given defaults.
  EXPECT_EQ(read_with(d, "{}", s), "ok");
  EXPECT_EQ(s.a, 2.5);
  EXPECT_EQ(s.small, 7u);
  // The array form fills a from its one element; small is not given.
  EXPECT_EQ(read_with(d, "[1.0]", s), "ok");
  EXPECT_EQ(s.a, 1.0);
}

}  // namespace
