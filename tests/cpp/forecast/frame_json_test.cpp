/*
 * Tests the JSON form of ForecastFrame: write_forecast_frame_json writes rows, frequency and
 * metadata in compact or pretty layout, and read_forecast_frame_json reads them back. The reader
 * takes each struct either as an object or as a positional array, accepts rows as given without
 * sorting or validation, and refuses malformed text with a message and, from the text reader, a
 * line position. frame_metadata_json and frame_metadata_value give a separate sorted-key summary
 * of a frame, including derived fields such as n_rows and is_panel.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "data_test_util.hpp"
#include "forecast/io/frame_json.hpp"
#include "forecast/io/records.hpp"

namespace ostrel::forecast {
namespace {

using testing::at;

using testing::row;

// Rows equal with NaN equal to NaN.
bool same_value(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }
// Compares field by field because NaN never equals NaN under ==; a covariate name missing from b
// throws from at(), which fails the test.
void expect_same_rows(const std::vector<ForecastRow>& a, const std::vector<ForecastRow>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].series_id, b[i].series_id);
    EXPECT_EQ(a[i].timestamp, b[i].timestamp);
    EXPECT_TRUE(same_value(a[i].target, b[i].target)) << i;
    ASSERT_EQ(a[i].covariates.size(), b[i].covariates.size());
    for (const auto& [name, value] : a[i].covariates) EXPECT_TRUE(same_value(value, b[i].covariates.at(name))) << name;
  }
}

TEST(FrameJson, MissingValuesAndFractionsRoundTrip) {
  ForecastFrameMetadata m;
  m.timestamp_col = "ds";
  m.known_future_covariates = {"promo"};
  m.allow_missing_targets = true;
  m.allow_missing_covariates = true;
  m.allow_irregular = true;
  // Rows with an empty series id are stored under __single__, which the written text is checked
  // for below.
  auto f = new_forecast_frame({row("", at("2024-01-01T00:00:00.5"), testing::kNaN, {{"promo", testing::kNaN}, {"temp", 3.5}}),
                               row("", at("2024-01-01T01:00:00.000001"), 2.0, {{"promo", 1.0}}),
                               row("b", at("2024-01-02T00:00:00"), 7.0, {})},
                              Frequency::Hourly, m);
  ASSERT_TRUE(f) << f.error().message;
  // Both layouts must read back to the same rows, frequency and metadata.
  for (auto layout : {common::json::Layout::Compact, common::json::Layout::Pretty}) {
    const std::string text = write_forecast_frame_json(*f, layout);
    // Fractional seconds are written to millisecond precision, or to microseconds when needed: .5
    // becomes .500 while .000001 is kept.
    EXPECT_NE(text.find("\"2024-01-01T00:00:00.500\""), std::string::npos);
    EXPECT_NE(text.find("\"2024-01-01T01:00:00.000001\""), std::string::npos);
    EXPECT_NE(text.find("__single__"), std::string::npos);
    auto back = read_forecast_frame_json(text);
    ASSERT_TRUE(back) << back.error().display();
    expect_same_rows(back->rows, f->rows);
    EXPECT_EQ(back->frequency, Frequency::Hourly);
    EXPECT_EQ(back->metadata, m);
  }
  // The target and the covariate that were missing are written null.
  EXPECT_NE(write_forecast_frame_json(*f).find(R"("target":null,"covariates":{"promo":null,"temp":3.5})"),
            std::string::npos);
}

// Names only the three covariate lists; the other metadata fields are left out and read as their
// defaults.
constexpr const char* kEmptyMetadata =
    R"({"static_covariates":[],"known_future_covariates":[],"historical_covariates":[]})";

// Pastes raw JSON fragments together without escaping, so each argument must already be valid
// JSON.
std::string frame_text(const std::string& rows, const std::string& frequency, const std::string& metadata) {
  return R"({"rows":)" + rows + R"(,"frequency":)" + frequency + R"(,"metadata":)" + metadata + "}";
}

TEST(FrameJson, ReaderAcceptsStoredFormsAsTheyStand) {
  auto empty = read_forecast_frame_json(frame_text("[]", "\"daily\"", kEmptyMetadata));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(empty->frequency, Frequency::Daily);
  EXPECT_EQ(empty->metadata, ForecastFrameMetadata{});

  // Array forms, mixed with objects; flags may be left off; an extra member
  // holding nested values is skipped; rows are neither sorted nor checked.
  auto mixed = read_forecast_frame_json(frame_text(
      R"([["s","2024-03-01T00:00:00",2.5],{"series_id":"a","timestamp":"2024-03-01T00:00:00","target":null,)"
      R"("extra":{"x":[1,{"y":null}]},"covariates":{"c":1,"c":null}},["","2024-03-01T00:00:00.25",1e300,{}]])",
      R"({"weekly":null})", R"(["ds",null,null,["a"],[],[],true])"));
  ASSERT_TRUE(mixed) << mixed.error().display();
  ASSERT_EQ(mixed->rows.size(), 3u);
  EXPECT_EQ(mixed->rows[0].series_id, "s");
  EXPECT_TRUE(mixed->rows[0].covariates.empty());
  // A null target reads as NaN.
  EXPECT_TRUE(std::isnan(mixed->rows[1].target));
  EXPECT_TRUE(std::isnan(mixed->rows[1].covariates.at("c")));  // the last of a repeated name
  EXPECT_EQ(mixed->rows[2].series_id, "");
  EXPECT_EQ(mixed->frequency, Frequency::Weekly);
  EXPECT_EQ(mixed->metadata.timestamp_col, "ds");
  EXPECT_TRUE(mixed->metadata.allow_irregular);
  EXPECT_FALSE(mixed->metadata.allow_missing_targets);
}

TEST(FrameJson, ReaderRefusals) {
  const std::string good_row = R"([{"series_id":"s","timestamp":"2024-03-01T00:00:00","target":1}])";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"rows":[],"frequency":"daily","metadata":{"static_covariates":[],"known_future_covariates":[]}})",
       "missing field `historical_covariates`"},
      {R"({"rows":[],"frequency":"daily"})", "missing field `metadata`"},
      {R"({"frequency":"daily"})", "missing field `rows`"},
      {frame_text("[]", "\"daily\"", R"([null,null,null,[],[]])"),
       "invalid length 5, expected struct ForecastFrameMetadata with 9 elements"},
      {frame_text(R"([["s","2024-03-01T00:00:00"]])", "\"daily\"", kEmptyMetadata),
       "invalid length 2, expected struct ForecastRow with 4 elements"},
      {frame_text(R"([["s","2024-03-01T00:00:00",1,{},5]])", "\"daily\"", kEmptyMetadata), "trailing characters"},
      {frame_text("[[]]", "\"daily\"", kEmptyMetadata), "invalid length 0, expected struct ForecastRow with 4 elements"},
      {frame_text(R"([["s","2024-03-01",1]])", "\"daily\"", kEmptyMetadata), "premature end of input"},
      {frame_text(R"([["s","2024-03-01 00:00:00",1]])", "\"daily\"", kEmptyMetadata), "input contains invalid characters"},
      {frame_text(R"([["s","2024-03-01T00:00:00Z",1]])", "\"daily\"", kEmptyMetadata), "trailing input"},
      {frame_text(R"([[1,"2024-03-01T00:00:00",1]])", "\"daily\"", kEmptyMetadata),
       "invalid type: integer `1`, expected a string"},
      {frame_text(good_row, "\"Daily\"", kEmptyMetadata), "unknown variant `Daily`, expected one of `hourly`, `daily`, `weekly`"},
      {frame_text(good_row, "\"W\"", kEmptyMetadata), "unknown variant `W`, expected one of `hourly`, `daily`, `weekly`"},
      {frame_text(good_row, "null", kEmptyMetadata), "expected value"},
      {frame_text(good_row, R"({"daily":1})", kEmptyMetadata), "invalid type: integer `1`, expected unit"},
      {R"({"rows":[{"series_id":"s","timestamp":"2024-03-01T00:00:00","target":1,"target":2}]})",
       "duplicate field `target`"},
      {"null", "invalid type: null, expected struct ForecastFrame"},
      {frame_text("[]", "\"daily\"", kEmptyMetadata) + " {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = read_forecast_frame_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  // Errors of the text reader carry their position.
  auto dup = read_forecast_frame_json("{\"rows\":[\n{\"series_id\":\"s\",\"target\":1,\"target\":2}]}");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().has_position);
  EXPECT_EQ(dup.error().line, 2u);
}

TEST(FrameJson, MetadataDescription) {
  ForecastFrameMetadata m;
  m.target_col = "y";
  m.historical_covariates = {"x"};
  auto f = new_forecast_frame({row("b", testing::day(0), 1.0), row("a", testing::day(0), 2.0)}, Frequency::Daily, m);
  ASSERT_TRUE(f);
  // Pretty output uses sorted keys and two-space indent; series ids are sorted, a frame with named
  // ids is a panel, and unset column names are null.
  EXPECT_EQ(frame_metadata_json(*f),
            "{\n"
            "  \"allow_irregular\": false,\n"
            "  \"allow_missing_covariates\": false,\n"
            "  \"allow_missing_targets\": false,\n"
            "  \"frequency\": \"daily\",\n"
            "  \"historical_covariates\": [\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"is_panel\": true,\n"
            "  \"known_future_covariates\": [],\n"
            "  \"n_rows\": 2,\n"
            "  \"series_id_col\": null,\n"
            "  \"series_ids\": [\n"
            "    \"a\",\n"
            "    \"b\"\n"
            "  ],\n"
            "  \"static_covariates\": [],\n"
            "  \"target_col\": \"y\",\n"
            "  \"timestamp_col\": null\n"
            "}");
  auto single = forecast_frame_with_default_metadata({row("", testing::day(0), 1.0)}, Frequency::Weekly);
  ASSERT_TRUE(single);
  // A frame whose only series has the empty id is not a panel.
  EXPECT_FALSE(frame_metadata_value(*single).find("is_panel")->as_bool());
}

}  // namespace
}  // namespace ostrel::forecast
