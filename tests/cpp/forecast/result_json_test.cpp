/*
 * Tests the two JSON forms of a forecast result. The records form is written by
 * forecast_result_to_json and must match the value tree from forecast_result_records printed with
 * to_pretty. It holds a column list plus one object per prediction, with interval bounds and
 * detail fields spread into its members. Reading records back restores predictions and intervals
 * but drops details. The struct form, written by common::json::to_text, keeps details.
 * forecast_result_from_json picks the form from the parsed text and reports serde-style messages
 * for struct-form errors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "data_test_util.hpp"
#include "forecast/io/records.hpp"
#include "forecast/io/result_json.hpp"

namespace ostrel::forecast {
namespace {

using boosting::CoreError;
using testing::at;
using testing::day;
using testing::pred;
using testing::refusal_of;

// Builds an interval row whose model is always "m", so it only matches predictions made with model
// "m".
ForecastIntervalPrediction band(std::string series, common::DateTime t, std::uint64_t h, double level, double lower,
                                double upper) {
  return ForecastIntervalPrediction{std::move(series), t, h, "m", level, lower, upper};
}

// Sets only the four key fields, leaving every optional detail value unset so it is omitted from
// records output.
ForecastPredictionDetail detail_of(std::string series, common::DateTime t, std::uint64_t h) {
  ForecastPredictionDetail d;
  d.series_id = std::move(series);
  d.timestamp = t;
  d.horizon = h;
  d.model = "m";
  return d;
}

// Columns every result has, in order, before any interval or detail columns are appended.
std::vector<std::string> base_columns() { return {"series_id", "timestamp", "horizon", "model", "prediction"}; }

// Exact whole percentages become "p" plus two digits (0.05 gives p05). Other levels are rounded to
// six decimals, lose trailing zeros and use "_" for the point. So 0.1234567 gives 0_123457, and
// 0.8000000001 gives 0_8 rather than p80.
TEST(ResultJson, LevelLabels) {
  const std::pair<double, const char*> cases[] = {{0.8, "p80"},         {0.95, "p95"},   {0.05, "p05"},
                                                   {0.5, "p50"},         {0.975, "0_975"}, {0.1234567, "0_123457"},
                                                   {0.8000000001, "0_8"}};
  for (const auto& [level, label] : cases) EXPECT_EQ(interval_level_label(level), label) << level;
}

// A result without intervals or details has only the base columns.
TEST(ResultJson, Columns) {
  auto plain = forecast_result_from_predictions({pred("a", day(0), 1, "m", 1.0)});
  ASSERT_TRUE(plain);
  EXPECT_EQ(forecast_result_columns(*plain), base_columns());

  // Bands are given as 0.95 then 0.8 on different series, yet columns come out by ascending level.
  // One detail with only key fields still adds every detail column.
  auto r = forecast_result_with_details(
      {pred("a", day(0), 1, "m", 1.0), pred("b", day(0), 1, "m", 2.0)},
      {band("b", day(0), 1, 0.95, 0, 4), band("a", day(0), 1, 0.8, 0, 2)},
      {detail_of("b", day(0), 1)});
  ASSERT_TRUE(r) << r.error().message;
  auto expected = base_columns();
  for (const char* c : {"prediction_lower_p80", "prediction_upper_p80", "prediction_lower_p95", "prediction_upper_p95",
                        "base_mean", "spatial_correction", "kriging_variance", "selected_neighbors",
                        "component_decomposition", "metadata"})
    expected.emplace_back(c);
  EXPECT_EQ(forecast_result_columns(*r), expected);
}

// A result with two levels on one series, a detail on another, and a
// sub-second timestamp.
ForecastResult rich_result() {
  // The .125 seconds check that sub-second timestamps survive both the text and the key matching
  // between detail and prediction.
  ForecastPredictionDetail d = detail_of("b", at("2024-01-01T00:00:00.125"), 2);
  d.base_mean = 1.5;
  d.selected_neighbors = {"n1", "n2"};
  // Metadata members are given as z before a, so its output order shows whether nested objects are
  // written sorted.
  d.metadata = common::json::parse_text(R"({"z":[1,null,"x"],"a":{}})").value();
  auto r = forecast_result_with_details(
      {pred("a", day(0), 1, "m", 1.0), pred("b", at("2024-01-01T00:00:00.125"), 2, "m", -2.25)},
      {band("a", day(0), 1, 0.975, -1, 3), band("a", day(0), 1, 0.8, 0, 2)}, {d});
  // EXPECT rather than ASSERT, because gtest ASSERT macros cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(r) << r.error().message;
  return *r;
}

TEST(ResultJson, RecordsTextLayout) {
  const ForecastResult r = rich_result();
  auto text = forecast_result_to_json(r);
  ASSERT_TRUE(text) << text.error().message;
  // The direct writer and the value tree agree (members in ascending order).
  EXPECT_EQ(*text, forecast_result_records(r).to_pretty());
  // The first 18 characters show the two-space pretty layout with "columns" as the first member.
  EXPECT_EQ(text->substr(0, 18), "{\n  \"columns\": [\n ");
  // Record members are in byte order, so prediction_lower_0_975 precedes prediction_lower_p80
  // because '0' sorts before 'p'. Numbers are always written with a decimal part.
  EXPECT_NE(text->find("      \"horizon\": 1,\n      \"model\": \"m\",\n      \"prediction\": 1.0,\n"
                       "      \"prediction_lower_0_975\": -1.0,\n      \"prediction_lower_p80\": 0.0,\n"),
            std::string::npos)
      << *text;
  // Detail members only where the detail fills them.
  EXPECT_NE(text->find("\"base_mean\": 1.5"), std::string::npos);
  // kriging_variance is unset in the detail, so the member is absent rather than null.
  EXPECT_EQ(text->find("\"kriging_variance\": "), std::string::npos);
  EXPECT_NE(text->find("\"timestamp\": \"2024-01-01T00:00:00.125\""), std::string::npos);

  // Predictions and intervals come back; details do not.
  auto back = forecast_result_from_json(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->predictions, r.predictions);
  EXPECT_EQ(back->intervals, r.intervals);
  EXPECT_TRUE(back->details.empty());
}

// 9000 rows give a long text, and the direct writer must still equal the value tree byte for byte.
// Keys stay unique: i=10 gives series s3, day 1, horizon 2, mean 5.0. Even rows get a 0.9 band,
// where i=10 has bounds -10 to 10 and i=0 has equal bounds 0 and 0.
TEST(ResultJson, RecordsWrittenInBlocksJoinInOrder) {
  std::vector<ForecastPrediction> preds;
  std::vector<ForecastIntervalPrediction> bands;
  for (int i = 0; i < 9000; ++i) {
    preds.push_back(pred("s" + std::to_string(i % 7), day(i / 7), 1 + i % 3, "m", 0.5 * i));
    if (i % 2 == 0) bands.push_back(band("s" + std::to_string(i % 7), day(i / 7), 1 + i % 3, 0.9, -i, i));
  }
  auto r = forecast_result_with_intervals(std::move(preds), std::move(bands));
  ASSERT_TRUE(r) << r.error().message;
  auto text = forecast_result_to_json(*r);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, forecast_result_records(*r).to_pretty());
  auto back = forecast_result_from_json(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->predictions, r->predictions);
  EXPECT_EQ(back->intervals, r->intervals);
}

TEST(ResultJson, StructFormRoundTripKeepsDetails) {
  const ForecastResult r = rich_result();
  // The struct form, unlike records, keeps details, including which optional values were unset.
  auto back = forecast_result_from_json(common::json::to_text(r));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->predictions, r.predictions);
  EXPECT_EQ(back->intervals, r.intervals);
  ASSERT_EQ(back->details.size(), 1u);
  EXPECT_EQ(back->details[0].base_mean, 1.5);
  EXPECT_EQ(back->details[0].selected_neighbors, r.details[0].selected_neighbors);
  EXPECT_EQ(*back->details[0].metadata, *r.details[0].metadata);
  EXPECT_FALSE(back->details[0].kriging_variance);
}

// Refusals come from the writer, not from building the result. Either two levels round to the same
// six-decimal label, or two labels differ but parse back to the same level.
TEST(ResultJson, ToJsonRefusesLevelsThatReadBackAsOne) {
  const struct {
    double a, b;
    std::string message;
  } cases[] = {
      {0.1234561, 0.1234564, "forecast interval levels 0.1234561 and 0.1234564 share the column label 0_123456"},
      {0.8, 0.8000000001, "forecast interval levels 0.8 and 0.8000000001 read back as one level from the labels p80 and 0_8"},
  };
  for (const auto& c : cases) {
    auto r = forecast_result_with_intervals({pred("a", day(0), 1, "m", 1.0)},
                                            {band("a", day(0), 1, c.a, 0, 1), band("a", day(0), 1, c.b, 0, 1)});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(refusal_of(forecast_result_to_json(*r)), c.message);
  }
  // Levels apart on different series still count as one column set each.
  auto apart = forecast_result_with_intervals({pred("a", day(0), 1, "m", 1.0), pred("b", day(0), 1, "m", 1.0)},
                                              {band("a", day(0), 1, 0.8, 0, 1), band("b", day(0), 1, 0.8000000001, 0, 1)});
  ASSERT_TRUE(apart);
  EXPECT_FALSE(forecast_result_to_json(*apart));
}

// Keys are joined with the 0x1f separator. The model "m"+tail and the series "a"+tail both give
// a␟ts␟1␟m␟ts␟1␟m, so the interval matches.
TEST(ResultJson, KeysWithTheSeparatorMatchByText) {
  // Different fields, one key text: the interval belongs to the prediction.
  const std::string tail = "\x1f" "2024-01-01T00:00:00\x1f" "1\x1f" "m";
  auto r = forecast_result_with_intervals({pred("a", day(0), 1, "m" + tail, 1.0)},
                                          {ForecastIntervalPrediction{"a" + tail, day(0), 1, "m", 0.8, 0, 2}});
  ASSERT_TRUE(r) << r.error().message;
  auto text = forecast_result_to_json(*r);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"prediction_upper_p80\": 2.0"), std::string::npos);
  // The no-match message prints the timestamp with a space, not the T used in JSON.
  EXPECT_EQ(refusal_of(forecast_result_with_intervals({pred("a", day(0), 1, "m" + tail, 1.0)},
                                                      {ForecastIntervalPrediction{"b", day(0), 1, "m", 0.8, 0, 2}})),
            "forecast interval has no matching prediction for series b, timestamp 2024-01-01 00:00:00, horizon 1, model m");
}

// Wraps extra members into a one-record document whose key members are fixed. Members must come
// without a leading comma.
std::string one_record(const std::string& members) {
  return R"({"records":[{"series_id":"s","timestamp":"2024-01-05T00:00:00","horizon":1,"model":"m",)" + members + "}]}";
}

TEST(ResultJson, RecordsReaderCases) {
  // Returns -1 unless exactly one interval was read, so a wrong interval count fails the equality.
  auto level_of = [](const std::string& text) {
    auto r = forecast_result_from_json(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().display());
    return r && r->intervals.size() == 1 ? r->intervals[0].level : -1.0;
  };
  EXPECT_EQ(level_of(one_record(R"("prediction":1,"prediction_lower_p80":0,"prediction_upper_p80":2)")), 0.8);
  EXPECT_EQ(level_of(one_record(R"("prediction":1,"prediction_lower_0_975":0,"prediction_upper_0_975":2)")), 0.975);

  // A date without a time reads as midnight. day(0) prints as 2024-01-01, so day(4) is 2024-01-05.
  auto midnight = forecast_result_from_json(
      R"({"records":[{"series_id":"s","timestamp":"2024-01-05","horizon":1,"model":"m","prediction":1}]})");
  ASSERT_TRUE(midnight) << midnight.error().display();
  EXPECT_EQ(midnight->predictions[0].timestamp, day(4));

  // A suffix without p parses as a bare number (80 is out of range). A non-number bound, a null
  // prediction and a float horizon all read as missing. Zero horizon and empty records pass the
  // reader and are refused by the result checks.
  const struct {
    std::string text;
    std::string message;
  } refusals[] = {
      {one_record(R"("prediction":1,"prediction_lower_80":0,"prediction_upper_80":2)"),
       "forecast JSON interval suffix 80 must encode a level in (0, 1)"},
      {one_record(R"("prediction":1,"prediction_lower_p80":0)"),
       "forecast JSON interval p80 must include both lower and upper bounds"},
      {one_record(R"("prediction":1,"prediction_lower_x":0,"prediction_upper_x":1)"),
       "forecast JSON interval suffix x is invalid"},
      {one_record(R"("prediction":1,"prediction_lower_nan":0,"prediction_upper_nan":1)"),
       "forecast JSON interval suffix nan must encode a level in (0, 1)"},
      {one_record(R"("prediction":1,"prediction_lower_p80":"0","prediction_upper_p80":1)"),
       "forecast JSON missing prediction_lower_p80"},
      {one_record(R"("prediction":null)"), "forecast JSON missing prediction"},
      {R"({"records":[{"series_id":"s","timestamp":"2024-01-05T00:00:00","horizon":1.0,"model":"m","prediction":1}]})",
       "forecast JSON missing horizon"},
      {R"({"records":[{"series_id":"s","timestamp":"2024-01-05T00:00:00","horizon":0,"model":"m","prediction":1}]})",
       "forecast horizon values must be positive"},
      {R"({"records":[{"series_id":"s","timestamp":"soon","horizon":1,"model":"m","prediction":1}]})",
       "forecast timestamp soon is not parseable"},
      {R"({"records":[{"series_id":"s","timestamp":" ","horizon":1,"model":"m","prediction":1}]})",
       "forecast timestamp must not be empty"},
      {R"({"records":[[1,2]]})", "forecast JSON missing series_id"},
      {R"({"records":[]})", "forecast result must contain at least one prediction"},
  };
  for (const auto& c : refusals) EXPECT_EQ(refusal_of(forecast_result_from_json(c.text)), c.message) << c.text;
}

// A "records" array selects the records form, and other members beside it are ignored. When keys
// repeat the later value wins, so a trailing non-array "records" means the struct form.
TEST(ResultJson, FormChoiceAndStructErrors) {
  const std::string prediction = R"({"series_id":"s","timestamp":"2024-01-05T00:00:00","horizon":1,"model":"m","mean":1})";
  // A "records" member that is no array, a top-level array, or a later
  // "records" that replaces an earlier array: the struct form.
  const struct {
    std::string text;
    std::string message;  // "" when it reads
  } cases[] = {
      {R"({"records":5})", "missing field `predictions`"},
      {R"({"records":[1],"records":5})", "missing field `predictions`"},
      {R"({"predictions":[)" + prediction + "]}", ""},
      {R"([[)" + prediction + "]]", ""},
      {R"([[["s","2024-01-05T00:00:00",1,"m",1]],[],[["s","2024-01-05T00:00:00",1,"m"]]])", ""},
      {R"({"records":[{"series_id":"s","timestamp":"2024-01-05T00:00:00","horizon":1,"model":"m","prediction":1}],)"
       R"("predictions":5})",
       ""},
      {R"({"predictions":[],"predictions":[)" + prediction + "]}", ""},
      {R"({"details":7})", "invalid type: integer `7`, expected a sequence"},
      {R"({"predictions":[{"series_id":"s","timestamp":"2024-01-05T00:00:00","horizon":-1,"model":"m","mean":1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"predictions":[{"series_id":"s","timestamp":"2024-01-05T00:00:00","horizon":2.5,"model":"m","mean":1}]})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"predictions":[{"series_id":"s","timestamp":"2024-01-05T00:00:00","horizon":1,"model":"m","mean":null}]})",
       "invalid type: null, expected f64"},
      {R"({"predictions":[)" + prediction + R"(],"details":[{"series_id":"s","timestamp":"2024-01-05T00:00:00",)"
       R"("horizon":1,"model":"m","selected_neighbors":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"predictions":[)" + prediction + R"(],"intervals":[["s","2024-01-05T00:00:00",1,"m",0.5,0]]})",
       "invalid length 6, expected struct ForecastIntervalPrediction with 7 elements"},
      {"[[[\"s\",\"2024-01-05T00:00:00\",1,\"m\",1,2]]]", "invalid length 6, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct ForecastResult with 3 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct ForecastResult"},
      {R"({"records":[1]} {})", "trailing characters at line 1 column 17"},
      {R"({"records":[{"series_id":1}, {]})", "key must be a string at line 1 column 31"},
  };
  for (const auto& c : cases) {
    auto r = forecast_result_from_json(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error().display());
    } else {
      ASSERT_FALSE(r) << c.text;
      // Every refusal here, including a JSON syntax error, is reported as a Serialization error.
      EXPECT_EQ(r.error().kind, CoreError::Kind::Serialization) << c.text;
      EXPECT_EQ(r.error().message, c.message) << c.text;
    }
  }
}

// A string holding a number does not count, so "b" reports the same missing message as the absent
// "d".
TEST(ResultJson, ReadNumberMember) {
  auto rec = common::json::parse_text(R"({"a":1,"b":"1","c":2.5})").value();
  EXPECT_EQ(read_record_number(rec, "a").value(), 1.0);
  EXPECT_EQ(read_record_number(rec, "c").value(), 2.5);
  EXPECT_EQ(refusal_of(read_record_number(rec, "b")), "forecast JSON missing b");
  EXPECT_EQ(refusal_of(read_record_number(rec, "d")), "forecast JSON missing d");
}

}  // namespace
}  // namespace ostrel::forecast
