// The naive forecaster files: written forms, what the readers accept, and
// hand-edited files refused before they can reach prediction.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "forecast/io/local_artifacts.hpp"
#include "local_test_util.hpp"

namespace ostrel::forecast {
namespace {

using testing::daily_frame;
using testing::means_of;
using V = std::vector<double>;

// Gives "<accepted>" for a successful read, otherwise the error message, so success and refusal
// compare as one string.
template <class R>
std::string artifact_refusal(const R& r) {
  return r ? std::string("<accepted>") : r.error().message;
}

TEST(LocalArtifacts, UnfittedForms) {
  // An unfitted forecaster writes fitted as null; the seasonal form puts season_length first.
  EXPECT_EQ(serialize_naive_forecaster(NaiveForecaster()), R"({"fitted":null})");
  EXPECT_EQ(serialize_seasonal_naive_forecaster(*new_seasonal_naive_forecaster(7)),
            R"({"season_length":7,"fitted":null})");
  // The readers accept an empty object, the positional array form, unknown extra fields and
  // surrounding whitespace, and each gives an unfitted forecaster.
  for (const char* text : {"{}", "[null]", R"({"fitted":null,"extra":[1,2]})", " {\"fitted\":null} \n"}) {
    auto r = deserialize_naive_forecaster(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_FALSE(r->fitted());
  }
  // The positional form lists season_length, then fitted.
  auto s = deserialize_seasonal_naive_forecaster("[4,null]");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->season_length(), 4u);
}

TEST(LocalArtifacts, ReaderRefusals) {
  struct Case {
    bool seasonal;
    const char* text;
    const char* starts_with;
  };
  for (const Case& c : {
           Case{false, "", "EOF while parsing a value"},
           Case{false, "{\"fitted\":null} x", "trailing characters"},
           Case{false, "[]", "invalid length 0, expected struct NaiveForecaster with 1 element"},
           Case{false, "{\"fitted\":null,\"fitted\":null}", "duplicate field `fitted`"},
           Case{false, "7", "invalid type: integer `7`, expected struct NaiveForecaster"},
           Case{true, "{\"fitted\":null}", "missing field `season_length`"},
           Case{true, "[7]", "invalid length 1, expected struct SeasonalNaiveForecaster with 2 elements"},
           Case{true, "{\"season_length\":-1,\"fitted\":null}", "invalid value: integer `-1`"},
           Case{true, "{\"season_length\":1.5,\"fitted\":null}", "invalid type: floating point `1.5`"},
           Case{false, "{\"fitted\":{\"frame\":{\"rows\":[],\"frequency\":\"daily\",\"metadata\":{\"timestamp_col\":null,"
                       "\"target_col\":null,\"series_id_col\":null,\"static_covariates\":[],\"known_future_covariates\":[],"
                       "\"historical_covariates\":[]}}}}",
                "missing field `history_by_series`"},
       }) {
    const std::string got = c.seasonal ? artifact_refusal(deserialize_seasonal_naive_forecaster(c.text))
                                       : artifact_refusal(deserialize_naive_forecaster(c.text));
    // rfind at position 0 checks that the message starts with the expected text, and every reader
    // refusal also carries a location.
    EXPECT_EQ(got.rfind(c.starts_with, 0), 0u) << c.text << " gave " << got;
    EXPECT_NE(got.find(" at line "), std::string::npos) << got;
  }
}

TEST(LocalArtifacts, RefusalKinds) {
  // Reader failures and failed checks keep their own kinds; the load binding
  // shows the message alone either way.
  EXPECT_EQ(deserialize_naive_forecaster("7").error().kind, boosting::CoreError::Kind::Serialization);
  // season_length 0 parses but fails the later check, so the error is an invalid-input one,
  // compared by kind and message together.
  EXPECT_EQ(deserialize_seasonal_naive_forecaster(R"({"season_length":0,"fitted":null})").error(),
            boosting::CoreError::invalid_input("season_length must be positive"));
}

TEST(LocalArtifacts, FittedRoundTripKeepsEverything) {
  ForecastFrameMetadata m;
  m.allow_missing_covariates = true;
  std::vector<ForecastRow> rows;
  for (int d = 0; d < 4; ++d) {
    // Each day adds b before a, and b's covariate x is NaN on day 1; allow_missing_covariates lets
    // that NaN into the frame.
    rows.push_back(testing::row("b", testing::day(d), 10.0 + d, {{"x", d == 1 ? testing::kNaN : 1.0}}));
    rows.push_back(testing::row("a", testing::day(d), 1.0 + d));
  }
  auto frame = new_forecast_frame(std::move(rows), Frequency::Daily, m);
  ASSERT_TRUE(frame);
  auto model = *new_seasonal_naive_forecaster(2);
  ASSERT_TRUE(model.fit(*frame));
  const std::string text = serialize_seasonal_naive_forecaster(model);
  EXPECT_LT(text.find("\"a\":["), text.find("\"b\":["));  // maps in ascending id order
  // The NaN covariate is written as null.
  EXPECT_NE(text.find("\"x\":null"), std::string::npos);
  auto back = deserialize_seasonal_naive_forecaster(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->season_length(), 2u);
  // The rows come back with a's four rows first, so row 5 is b's day-1 row.
  EXPECT_TRUE(std::isnan(back->fitted()->frame.rows[5].covariates.at("x")));  // null read back as NaN
  // Writing the read-back model gives the same text, so the round trip drops nothing the writer
  // emits.
  EXPECT_EQ(serialize_seasonal_naive_forecaster(*back), text);
  // The read-back model must also predict the same rows as the original.
  EXPECT_EQ(back->predict(3)->predictions, model.predict(3)->predictions);
}

// Files a fit could never have left: refused at load with the fit's own
// messages, so prediction never divides by the season or reads before a
// history's start.
TEST(LocalArtifacts, HandEditedFilesAreRefused) {
  NaiveForecaster naive;
  ASSERT_TRUE(naive.fit(daily_frame({{"a", V{1, 2, 3}}})));
  const std::string naive_text = serialize_naive_forecaster(naive);
  // Replaces the first occurrence of `from`, and flags a failure when it is absent.
  const auto edit = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // An empty history list.
  const std::string emptied = edit(naive_text, "\"history_by_series\":{\"a\":[", "\"history_by_series\":{\"z\":[],\"a\":[");
  EXPECT_EQ(artifact_refusal(deserialize_naive_forecaster(emptied)), "empty series history");
  // Anchors without history stay legal.
  const std::string anchored = edit(naive_text, "\"anchor_timestamp_by_series\":{",
                                    "\"anchor_timestamp_by_series\":{\"q\":\"2024-03-01T00:00:00\",");
  auto ok = deserialize_naive_forecaster(anchored);
  ASSERT_TRUE(ok) << ok.error().message;
  // Series a still forecasts its last value, 3.
  EXPECT_EQ(means_of(*ok->predict(2), "a"), (V{3, 3}));

  auto seasonal = *new_seasonal_naive_forecaster(3);
  ASSERT_TRUE(seasonal.fit(daily_frame({{"a", V{1, 2, 3}}})));
  const std::string text = serialize_seasonal_naive_forecaster(seasonal);
  EXPECT_EQ(artifact_refusal(deserialize_seasonal_naive_forecaster(edit(text, "\"season_length\":3", "\"season_length\":0"))),
            "season_length must be positive");
  // Three rows cannot hold one season of four.
  EXPECT_EQ(artifact_refusal(deserialize_seasonal_naive_forecaster(edit(text, "\"season_length\":3", "\"season_length\":4"))),
            "series a has 3 rows; seasonal_naive requires at least 4 rows for one complete requested season");
  EXPECT_EQ(artifact_refusal(deserialize_seasonal_naive_forecaster(
                edit(text, "\"history_by_series\":{\"a\":[", "\"history_by_series\":{\"0\":[],\"a\":["))),
            "empty series history");
  // The largest 64-bit value is printed in full in the refusal, with no wraparound in the row
  // check.
  EXPECT_EQ(artifact_refusal(deserialize_seasonal_naive_forecaster(
                edit(text, "\"season_length\":3", "\"season_length\":18446744073709551615"))),
            "series a has 3 rows; seasonal_naive requires at least 18446744073709551615 rows for one complete "
            "requested season");
}

}  // namespace
}  // namespace ostrel::forecast
