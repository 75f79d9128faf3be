// The saved artifact: the writer's bytes against committed golden texts,
// member-for-member round trips (NaN for NaN), the loader's checks in their
// order, and the validation of a loaded fitted state against corrupted
// artifacts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "forecast/io/records.hpp"
#include "forecast/pwlinear/artifact.hpp"
#include "forecast/pwlinear/design.hpp"
#include "forecast/pwlinear/records.hpp"
#include "pwlinear_test_util.hpp"

namespace ostrel::forecast {
namespace {

namespace t = testing;

// Returns the loader's displayed error, or an empty string when the text loads. An expected ""
// below therefore means the text must be accepted.
std::string loader_refusal(std::string_view text) {
  auto r = load_piecewise_linear_seasonal_artifact(text);
  if (r) return "";
  return r.error().display();
}

// `text` with its one occurrence of `from` replaced.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Both checks fail the test if from is missing or occurs more than once, so an edit cannot land
  // on the wrong member. A missing pattern leaves the text unchanged.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  EXPECT_EQ(text.find(from, at + 1), std::string::npos) << "ambiguous: " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(PiecewiseArtifact, WriterBytesMatchTheGoldenTexts) {
  // A default-constructed forecaster has no fitted state and is written as the unfitted golden
  // text.
  auto unfitted = piecewise_linear_seasonal_artifact_to_json(PiecewiseLinearSeasonalForecaster{});
  ASSERT_TRUE(unfitted.has_value());
  EXPECT_EQ(*unfitted, t::read_piecewise_fixture("pwlinear_unfitted_artifact.json"));

  auto fitted = piecewise_linear_seasonal_artifact_to_json(t::piecewise_fixture_forecaster());
  ASSERT_TRUE(fitted.has_value());
  // The comparison is byte for byte, so any change in member order, number formatting or spacing
  // breaks it.
  EXPECT_EQ(*fitted, t::read_piecewise_fixture("pwlinear_fitted_artifact.json"));

  // What the golden holds, spelled out: steps in numeric order, absent
  // optional members and non-finite numbers as null.
  EXPECT_NE(fitted->find(R"("trend_adjustments":{"2":0.9,"10":1.5})"), std::string::npos);
  EXPECT_NE(fitted->find(R"("cap":null,"floor":0.0,"cap_regressor":null,"floor_regressor":null})"), std::string::npos);
  EXPECT_NE(fitted->find(R"("residuals":[0.125,null,-0.25])"), std::string::npos);
  // The artifact opens with the kind string and schema_version 1, and the unfitted one ends with
  // fitted null.
  EXPECT_TRUE(unfitted->starts_with(R"({"kind":"ostrel_piecewise_linear_seasonal","schema_version":1,"model":{"config":{"growth":"Linear",)"));
  EXPECT_TRUE(unfitted->ends_with(R"(},"fitted":null}})"));
}

TEST(PiecewiseArtifact, RoundTripsMemberForMemberWithNaNForNaN) {
  // Unfitted, fitted, and a fitted state whose history frame holds NaN
  // targets and NaN covariates (a model fitted with missing values allowed
  // must load its own text).
  const std::vector<PiecewiseLinearSeasonalForecaster> cases = {PiecewiseLinearSeasonalForecaster{},
                                                                t::piecewise_fixture_forecaster()};
  for (const auto& f : cases) {
    auto text = piecewise_linear_seasonal_artifact_to_json(f);
    ASSERT_TRUE(text.has_value()) << text.error().display();
    auto back = load_piecewise_linear_seasonal_artifact(*text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    t::expect_same_forecaster(f, *back);
    // Writing the loaded copy must reproduce the first text exactly, which shows the load drops
    // nothing the writer emits.
    EXPECT_EQ(piecewise_linear_seasonal_artifact_to_json(*back).value(), *text);
  }
  // These lines confirm the fixture holds a NaN target and a NaN price covariate, so the loop
  // above really round-tripped NaN.
  const auto fixture = t::piecewise_fixture_forecaster();
  const auto& history = *fixture.fitted->history_frame;
  EXPECT_TRUE(std::isnan(history.rows.back().target));
  EXPECT_TRUE(std::isnan(history.rows[2].covariates.at("price")));
}

TEST(PiecewiseArtifact, OptionalPartsOfTheForecasterAndState) {
  const std::string config = serialize_piecewise_linear_seasonal_config(PiecewiseLinearSeasonalConfig{});
  const std::string head = R"({"kind":"ostrel_piecewise_linear_seasonal","schema_version":1,"model":)";

  // "fitted" absent from the object: unfitted; the array form needs both.
  auto obj = load_piecewise_linear_seasonal_artifact(head + R"({"config":)" + config + "}}");
  ASSERT_TRUE(obj.has_value()) << obj.error().display();
  EXPECT_FALSE(obj->fitted.has_value());
  EXPECT_TRUE(load_piecewise_linear_seasonal_artifact(head + "[" + config + ",null]}").has_value());
  // Only the text before " at line " is compared, so this check does not depend on the column the
  // parser reports.
  const std::string short_array = loader_refusal(head + "[" + config + "]}");
  EXPECT_EQ(short_array.substr(0, short_array.rfind(" at line ")),
            "invalid input: failed to parse piecewise linear seasonal artifact: invalid length 1, expected struct "
            "PiecewiseLinearSeasonalForecaster with 2 elements");

  // The state as [frame, series] and [frame, series, history]: no history
  // frame, no anchors.
  const auto f = t::piecewise_fixture_forecaster();
  // The frame and the series are serialized on their own so that state arrays can be built without
  // a history member.
  const std::string frame = json::to_text(f.fitted->frame);
  const std::string series = json::to_text(f.fitted->series);
  // A two-element state and one with a null third element both load with no history frame and no
  // anchors. Either way the fixture's two series are kept.
  for (const std::string& state : {"[" + frame + "," + series + "]", "[" + frame + "," + series + ",null]"}) {
    auto two = load_piecewise_linear_seasonal_artifact(head + "[" + serialize_piecewise_linear_seasonal_config(f.config) +
                                                       "," + state + "]}");
    ASSERT_TRUE(two.has_value()) << two.error().display();
    EXPECT_FALSE(two->fitted->history_frame.has_value());
    EXPECT_TRUE(two->fitted->anchor_timestamp_by_series.empty());
    EXPECT_EQ(two->fitted->series.size(), 2u);
  }
}

TEST(PiecewiseArtifact, LoaderChecksKindVersionConfigurationInThisOrder) {
  const std::string good = t::read_piecewise_fixture("pwlinear_unfitted_artifact.json");
  struct Case {
    std::string text;
    std::string expected;
  };
  // Each case edits the unfitted golden text. Cases with two edits carry two faults, so the one
  // reported shows which check runs first. The kind comparison is case sensitive, and a rejected
  // kind is echoed with JSON escapes. Trailing whitespace is accepted but any other trailing
  // character is not. The parse-error columns are positions in the golden text, so editing the
  // fixture changes them.
  const std::vector<Case> cases = {
      {replaced(good, R"("kind":"ostrel_piecewise_linear_seasonal")", R"("kind":"Ostrel_piecewise_linear_seasonal")"),
       R"(invalid input: unsupported piecewise linear seasonal artifact kind "Ostrel_piecewise_linear_seasonal")"},
      {replaced(good, R"("kind":"ostrel_piecewise_linear_seasonal")", R"("kind":"a\"b\n")"),
       R"(invalid input: unsupported piecewise linear seasonal artifact kind "a\"b\n")"},
      // the kind is checked before the version, the version before the configuration
      {replaced(replaced(good, R"("schema_version":1)", R"("schema_version":2)"), R"("kind":"ostrel_piecewise_linear_seasonal")",
                R"("kind":"x")"),
       R"(invalid input: unsupported piecewise linear seasonal artifact kind "x")"},
      {replaced(replaced(good, R"("schema_version":1)", R"("schema_version":2)"), R"("extra_regressors":[])",
                R"("extra_regressors":["a","a"])"),
       "invalid input: unsupported piecewise linear seasonal artifact schema_version 2"},
      {replaced(good, R"("extra_regressors":[])", R"("extra_regressors":["a","a"])"),
       "invalid input: extra regressor names must be unique"},
      {replaced(good, R"("changepoint_range":1.0)", R"("changepoint_range":0)"),
       "invalid input: changepoint_range must be finite and in (0, 1]"},
      // unknown members at any level are skipped; an absent cap is none
      {replaced(replaced(good, R"({"kind")", R"({"note":{"x":[1,{}]},"kind")"), R"("cap":null,)", R"("Cap":7,)"), ""},
      {replaced(good, R"("growth":"Linear",)", ""),
       "invalid input: failed to parse piecewise linear seasonal artifact: missing field `growth` at line 1 column 1400"},
      {good + " \n\t", ""},
      {good + "x", "invalid input: failed to parse piecewise linear seasonal artifact: trailing characters at line 1 column 1435"},
  };
  for (const Case& c : cases) EXPECT_EQ(loader_refusal(c.text), c.expected) << c.text;
}

TEST(PiecewiseArtifact, LoadedFittedStateIsValidatedAgainstItsConfiguration) {
  const std::string good = t::read_piecewise_fixture("pwlinear_fitted_artifact.json");
  // The unedited fitted fixture must load, so each refusal below comes from its own edit alone.
  ASSERT_EQ(loader_refusal(good), "");
  // p is the prefix shared by every series-level refusal. The failing series id follows it.
  const std::string p = "invalid input: fitted piecewise linear seasonal series ";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Moving start one nanosecond past last is refused. In the descending case feature_count is
  // raised to 9 so that only the ordering is wrong. A second changepoint on s1 raises its required
  // features from 8 to 9, one per changepoint, while the stored count stays 8. A covariance must
  // be empty or fully square, so a single 7-wide row on s2 is refused. Statistics stored under
  // another name do not cover price, and anchors may name only fitted series.
  const std::vector<Case> cases = {
      {"start after last", replaced(good, R"("start_timestamp":"2024-01-01T00:00:00","last_timestamp":"2024-01-02T00:00:00")",
                                    R"("start_timestamp":"2024-01-02T00:00:00.000000001","last_timestamp":"2024-01-02T00:00:00")"),
       p + "s2 start_timestamp must not be after last_timestamp"},
      {"changepoint NaN", replaced(good, R"("changepoints":[1.5])", R"("changepoints":[null])"),
       p + "s1 changepoints must be finite and ascending"},
      {"changepoints descending", replaced(replaced(good, R"("changepoints":[1.5])", R"("changepoints":[1.5,1.0])"),
                                           R"("feature_count":8)", R"("feature_count":9)"),
       p + "s1 changepoints must be finite and ascending"},
      {"feature count", replaced(good, R"("feature_count":7)", R"("feature_count":8)"),
       p + "s2 feature_count 8 does not match the 7 features of its configuration"},
      {"one changepoint more than the coefficients",
       replaced(good, R"("changepoints":[1.5])", R"("changepoints":[1.5,1.75])"),
       p + "s1 feature_count 8 does not match the 9 features of its configuration"},
      {"coefficient short", replaced(good, R"(0.0,0.0,0.0,0.0,1e-300])", R"(0.0,0.0,0.0,0.0])"),
       p + "s2 has 6 coefficients but its configuration has 7 features"},
      {"covariance not square", replaced(good, R"([null,0.0,0.0,0.0,0.0,0.0,0.0,7.5]])", R"([null,0.0,0.0,0.0,0.0,0.0,7.5]])"),
       p + "s1 coefficient_covariance must be empty or 8 by 8"},
      {"covariance one row", replaced(good, R"("coefficient_covariance":[],"feature_count":7)",
                                      R"("coefficient_covariance":[[1,2,3,4,5,6,7]],"feature_count":7)"),
       p + "s2 coefficient_covariance must be empty or 7 by 7"},
      {"regressor statistics missing", replaced(good, R"("regressor_stats":{"price":{"mean":null,"scale":1.0,"standardized":false}})",
                                                R"("regressor_stats":{"cost":{"mean":0.0,"scale":1.0,"standardized":false}})"),
       p + "s2 has no regressor statistics for extra regressor price"},
      {"anchor of an unfitted series", replaced(good, R"("s2":"2024-01-03T00:00:00"})", R"("s3":"2024-01-03T00:00:00"})"),
       "invalid input: piecewise linear seasonal anchor timestamp names unfitted series s3"},
  };
  for (const Case& c : cases) EXPECT_EQ(loader_refusal(c.text), c.expected) << c.name;

  // The writer runs the same checks: nothing is saved that would not load.
  auto f = t::piecewise_fixture_forecaster();
  // Dropping s1's last coefficient leaves 7 against the 8 features its configuration needs, and
  // the writer refuses with the loader's message.
  f.fitted->series.at("s1").coefficients.pop_back();
  auto refused = piecewise_linear_seasonal_artifact_to_json(f);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), p + "s1 has 7 coefficients but its configuration has 8 features");
}

TEST(PiecewiseArtifact, FeatureCountFollowsTheDesignLayout) {
  PiecewiseLinearSeasonalConfig c;  // weekly order 3
  // With the defaults there are 2 columns plus a sine and cosine for each weekly order: 2 + 2·3 =
  // 8 with no changepoints.
  EXPECT_EQ(piecewise_seasonal_feature_count(c, 0), 8u);
  c.yearly_fourier_order = 10;
  c.daily_fourier_order = 4;
  c.custom_seasonalities = {{"m", 30.0, 2, std::nullopt, std::nullopt, std::nullopt}};
  c.extra_regressors = {"a", "b"};
  // A window -1..1 gives three columns; the same name with 0..3 adds 2 and 3 only.
  c.events = {{"x", t::day(0), -1, 1}, {"x", t::day(5), 0, 3}, {"y", t::day(1), 0, 0}};
  // x contributes offsets -1 through 3 (five columns) and y one column at offset 0. Columns are
  // counted as distinct offsets per event name.
  EXPECT_EQ(piecewise_seasonal_event_column_count(c.events), 6u);
  // The count is 2 base columns, then 25 changepoints, then a sine and cosine per Fourier order of
  // yearly 10, weekly 3, daily 4 and custom 2, then 6 event and 2 regressor columns: 73 in all.
  EXPECT_EQ(piecewise_seasonal_feature_count(c, 25), 2u + 25 + 2 * (10 + 3 + 4 + 2) + 6 + 2);
  // Windows spanning the whole 32-bit range are counted, not enumerated.
  c.events = {{"x", t::day(0), INT32_MIN, INT32_MAX}, {"x", t::day(0), 0, 5}};
  // The full range holds 2^32 offsets, and the 0..5 window lies inside it, so it adds none.
  EXPECT_EQ(piecewise_seasonal_event_column_count(c.events), 4294967296u);
  c.yearly_fourier_order = UINT64_MAX;
  // The sum would overflow 64 bits, and the count saturates at UINT64_MAX instead of wrapping
  // around to a small value.
  EXPECT_EQ(piecewise_seasonal_feature_count(c, 0), UINT64_MAX);
}

}  // namespace
}  // namespace ostrel::forecast

