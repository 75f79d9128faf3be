/*
 * Tests the docstring signature parser, the argument matcher and the error-text helpers.
 * parse_signature reads the first line of a "name(params)\n--\n\n" docstring into an
 * ArgumentDescription: parameter names with any `$self`/`$cls` receiver dropped, an optional
 * default per parameter, a count of required parameters and a display name. match_arguments takes
 * that description together with a call's positional count and keyword names, and either fills a
 * slot per parameter or returns CPython-style error text. The constexpr Signature type must list
 * the same names as the runtime parser.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "py/runtime/error_text.hpp"
#include "py/runtime/signature.hpp"

namespace ostrel::py {
namespace {

using Kind = DefaultValue::Kind;

TEST(Signature, ParsesNamesDefaultsAndRequiredCount) {
  auto d = parse_signature(
      "fit($self, x, y, sample_weight=None, n=100, rate=1e-8, tiny=1.0e-6, flag=True, off=False, "
      "name=\"a, b\", json=\"[]\", neg=-3, seed=11723646991005258292)\n--\n\nfree text",
      "OstrelRegressor");
  // display() shows the parse error if the parse fails, so a bad case reports why.
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->full_name, "OstrelRegressor.fit()");
  EXPECT_EQ(d->names, (std::vector<std::string>{"x", "y", "sample_weight", "n", "rate", "tiny", "flag", "off", "name",
                                                "json", "neg", "seed"}));
  // Two parameters are required: x and y are the only ones before the first default, and the
  // receiver is not counted.
  EXPECT_EQ(d->required, 2u);
  // defaults is indexed by parameter, and a required parameter has an empty optional instead of a
  // default.
  EXPECT_FALSE(d->defaults[0]);
  EXPECT_EQ(d->defaults[2]->kind, Kind::None);
  EXPECT_EQ(d->defaults[3]->kind, Kind::Int);
  EXPECT_EQ(d->defaults[3]->magnitude, 100u);
  EXPECT_EQ(d->defaults[4]->kind, Kind::Float);
  EXPECT_EQ(d->defaults[4]->number, 1e-8);
  EXPECT_EQ(d->defaults[5]->number, 1.0e-6);
  EXPECT_TRUE(d->defaults[6]->boolean);
  EXPECT_FALSE(d->defaults[7]->boolean);
  EXPECT_EQ(d->defaults[8]->text, "a, b");
  EXPECT_EQ(d->defaults[9]->text, "[]");
  // An integer default is a sign flag plus an unsigned magnitude, so -3 becomes negative=true with
  // magnitude 3.
  EXPECT_TRUE(d->defaults[10]->negative);
  EXPECT_EQ(d->defaults[10]->magnitude, 3u);
  // This value is above the largest int64, so a magnitude of it can only be checked because
  // magnitude holds the full unsigned 64-bit value.
  EXPECT_EQ(d->defaults[11]->magnitude, 11723646991005258292ull);
}

TEST(Signature, FullNames) {
  // With an empty class name, full_name has no "Class." prefix.
  EXPECT_EQ(parse_signature("categorical_transform(rows, encoder_json)\n--\n\n", "")->full_name,
            "categorical_transform()");
  // The third argument replaces the name in full_name, which gives
  // "QuantileRegressorSet.__new__()" instead of the docstring's name.
  auto ctor = parse_signature("QuantileRegressorSet(quantiles, n_estimators=100)\n--\n\n", "QuantileRegressorSet",
                              "__new__");
  EXPECT_EQ(ctor->full_name, "QuantileRegressorSet.__new__()");
  EXPECT_EQ(ctor->required, 1u);
  auto cls = parse_signature("load($cls, path)\n--\n\n", "NaiveForecaster");
  EXPECT_EQ(cls->names, std::vector<std::string>{"path"});
  auto none = parse_signature("to_json($self)\n--\n\n", "TimeIndex");
  // size() counts parameters, and it is zero once the receiver has been dropped.
  EXPECT_EQ(none->size(), 0u);
}

TEST(Signature, RefusesMalformedLines) {
  // In order these are refused for: no parentheses, a required parameter after a default, a
  // repeated name, an unterminated string, an unclosed bracket, no "--" marker line, a bare
  // identifier as default, and a name that starts with a digit.
  for (const char* doc : {"no signature", "f(a=1, b)\n--\n\n", "f(a, a)\n--\n\n", "f(a=\"x)\n--\n\n",
                          "f(a=[1)\n--\n\n", "f(a)\nmissing marker", "f(a=foo)\n--\n\n", "f(1a)\n--\n\n"})
    EXPECT_FALSE(parse_signature(doc, "")) << doc;
}

// One call shape: a count of positional arguments and the keyword names in call order.
struct MatchCase {
  std::size_t positional;
  std::vector<std::string_view> keywords;
  const char* message;  // nullptr: success
};

TEST(Signature, MatchingErrorTexts) {
  auto fit = *parse_signature("fit($self, x, y, a=None, b=None, c=None)\n--\n\n", "OstrelRegressor");
  auto load = *parse_signature("load(path)\n--\n\n", "OstrelRegressor");
  auto three = *parse_signature("f(a, b, c, d=1)\n--\n\n", "");
  const struct {
    const ArgumentDescription* desc;
    MatchCase c;
  } cases[] = {
      {&fit, {0, {}, "OstrelRegressor.fit() missing 2 required positional arguments: 'x' and 'y'"}},
      {&fit, {1, {}, "OstrelRegressor.fit() missing 1 required positional argument: 'y'"}},
      {&fit, {6, {}, "OstrelRegressor.fit() takes from 2 to 5 positional arguments but 6 were given"}},
      {&fit, {6, {"bogus"}, "OstrelRegressor.fit() takes from 2 to 5 positional arguments but 6 were given"}},
      {&fit, {2, {"x"}, "OstrelRegressor.fit() got multiple values for argument 'x'"}},
      {&fit, {2, {"self"}, "OstrelRegressor.fit() got an unexpected keyword argument 'self'"}},
      {&fit, {0, {"bogus"}, "OstrelRegressor.fit() got an unexpected keyword argument 'bogus'"}},
      {&fit, {0, {"a", "a"}, "OstrelRegressor.fit() got multiple values for argument 'a'"}},
      {&fit, {0, {"y", "x"}, nullptr}},
      {&load, {2, {}, "OstrelRegressor.load() takes 1 positional arguments but 2 were given"}},
      {&load, {0, {"path"}, nullptr}},
      {&three, {0, {}, "f() missing 3 required positional arguments: 'a', 'b', and 'c'"}},
      {&three, {0, {"b"}, "f() missing 2 required positional arguments: 'a' and 'c'"}},
      {&three, {5, {}, "f() takes from 3 to 4 positional arguments but 5 were given"}},
  };
  // slots is sized to the parameter count; match_arguments returns an error message, or an empty
  // optional on success.
  for (const auto& [desc, c] : cases) {
    std::vector<std::ptrdiff_t> slots(desc->size());
    auto message = match_arguments(*desc, c.positional, c.keywords, slots);
    if (c.message) {
      ASSERT_TRUE(message) << c.message;
      EXPECT_EQ(*message, c.message);
    } else {
      EXPECT_FALSE(message) << *message;
    }
  }
}

TEST(Signature, MatchingFillsSlots) {
  auto d = *parse_signature("f(a, b, c=None, d=None)\n--\n\n", "");
  std::vector<std::ptrdiff_t> slots(4);
  std::vector<std::string_view> kw{"d", "b"};
  ASSERT_FALSE(match_arguments(d, 1, kw, slots));
  // Each slot holds the index of the argument that filled it, counting positional arguments first
  // and then keywords in call order: a is positional 0, d is keyword 0 so argument 1, b is
  // argument 2, and c is unfilled, so -1.
  EXPECT_EQ(slots, (std::vector<std::ptrdiff_t>{0, 2, -1, 1}));
}

// The compile-time names agree with the parser's for the shapes the
// bindings use: receiver markers, quoted defaults with commas, required
// parameters, no parameters.
TEST(Signature, CompileTimeNamesMatchTheParser) {
  static constexpr const char* docs[] = {
      "fit($self, x, y, sample_weight=None, sparse_sets=None)\n--\n\n",
      "make($cls, a, sep=\", \", b=-1.5, c=True)\n--\n\n",
      "Thing(quantiles, backend=\"cpu\")\n--\n\n",
      "load(path)\n--\n\nA description (with, commas).",
      "ping()\n--\n\n",
  };
  for (const char* doc : docs) {
    // Signature parses the same text in a constant expression; each name must match the runtime
    // parser's list.
    Signature sig(doc);
    auto parsed = parse_signature(doc, "");
    ASSERT_TRUE(parsed) << doc;
    ASSERT_EQ(sig.size(), parsed->names.size()) << doc;
    for (std::size_t i = 0; i < sig.size(); ++i) EXPECT_EQ(sig.name(i), parsed->names[i]) << doc;
  }
  constexpr Signature kFit = "fit($self, x, y, sample_weight=None)\n--\n\n";
  // operator[] gives a parameter's index after the receiver is dropped, so x is 0 and
  // sample_weight is 2, and has("self") is false.
  static_assert(kFit["x"] == 0 && kFit["sample_weight"] == 2);
  static_assert(kFit.has("y") && !kFit.has("self"));
}

TEST(ErrorText, Texts) {
  // errno 2 is rendered as the system text followed by " (os error 2)".
  EXPECT_EQ(io_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(json_error_text("expected value", 1, 5), "expected value at line 1 column 5");
  // With line and column both zero, no " at line … column …" suffix is added.
  EXPECT_EQ(json_error_text("missing field `x`", 0, 0), "missing field `x`");
  EXPECT_EQ(invalid_argument_text(""), "invalid argument: ");
}

}  // namespace
}  // namespace ostrel::py
