// The timestamp value kind and the reading rules of the stored forecast
// records, through test-only records shaped like them, in the text reader and
// the value-tree reader.
#include <gtest/gtest.h>

#include "common/time/date_time.hpp"
#include "common/time/text.hpp"
#include "json_test_util.hpp"

namespace jt {
namespace {

using ostrel::common::DateTime;

// timestamp is the DateTime value kind under test. covariates is a string-keyed map, read from a
// JSON object such as the {} that row() supplies.
struct ForecastRow {
  std::string series_id;
  DateTime timestamp;
  double target = 0.0;
  std::map<std::string, double> covariates;
};
struct ForecastPrediction {
  std::string series_id;
  DateTime timestamp;
  std::uint64_t horizon = 0;
  std::string model;
  double mean = 0.0;
};
// Only predictions is required. intervals and metadata are defaulted, so the nesting test can send
// just predictions plus a deep metadata array, which json::Value accepts whatever its shape.
struct ForecastResult {
  std::vector<ForecastPrediction> predictions;
  std::vector<ForecastPrediction> intervals;
  json::Value metadata;  // any JSON value
};

// The member order fixes the array form: a ForecastRow array holds series_id, timestamp, target
// and covariates in that order, which the length tests below count as 4 elements.
const json::RecordDesc& json_record(const ForecastRow*) {
  static const auto d = json::record<ForecastRow>(
      "ForecastRow", {json::field(&ForecastRow::series_id, "series_id"), json::field(&ForecastRow::timestamp, "timestamp"),
                      json::field(&ForecastRow::target, "target"), json::field(&ForecastRow::covariates, "covariates")});
  return d;
}
const json::RecordDesc& json_record(const ForecastPrediction*) {
  static const auto d = json::record<ForecastPrediction>(
      "ForecastPrediction",
      {json::field(&ForecastPrediction::series_id, "series_id"),
       json::field(&ForecastPrediction::timestamp, "timestamp"),
       json::field(&ForecastPrediction::horizon, "horizon").word("usize"),
       json::field(&ForecastPrediction::model, "model"), json::field(&ForecastPrediction::mean, "mean")});
  return d;
}
const json::RecordDesc& json_record(const ForecastResult*) {
  static const auto d = json::record<ForecastResult>(
      "ForecastResult", {json::field(&ForecastResult::predictions, "predictions"),
                         json::field(&ForecastResult::intervals, "intervals").defaulted(),
                         json::field(&ForecastResult::metadata, "metadata").defaulted()});
  return d;
}

// Inserts timestamp verbatim, so the caller supplies any quotes. The 29 characters before it put
// the value's first character at column 30, which is where the refusal columns below are counted
// from.
std::string row(const std::string& timestamp) {
  return R"({"series_id":"a","timestamp":)" + timestamp + R"(,"target":1.5,"covariates":{}})";
}

TEST(JsonTimestamp, ReadsTheKeyTextAndWritesIt) {
  // The .250 fraction survives reading, key_text and to_text. The tree reader then gives back a
  // DateTime equal to the one the text reader produced.
  auto r = json::from_text<ForecastRow>(row(R"("2024-01-05T10:00:00.250")"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(ostrel::common::key_text(r->timestamp), "2024-01-05T10:00:00.250");
  EXPECT_EQ(json::to_text(*r), R"({"series_id":"a","timestamp":"2024-01-05T10:00:00.250","target":1.5,"covariates":{}})");
  auto v = json::from_value<ForecastRow>(*json::parse_text(json::to_text(*r)));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->timestamp, r->timestamp);
}

TEST(JsonTimestamp, RefusalsNameTheirReason) {
  struct Case {
    const char* value;
    const char* text_reader;
    const char* tree_reader;
  };
  // Column 44 is just past the string "...": the text reader points after the value it refuses.
  for (const Case& c : {
           // Each text-reader column is the last character of the refused value. A 21-character
           // quoted timestamp spans columns 30 to 50, "2024-01-05" ends at 41, the version with Z
           // at 51, null at 33 and 20240105 at 37. 2023 is not a leap year, so February 29 has no
           // matching date, while month 13 is out of range.
           Case{R"("2024-01-05T10:00:00")", "ok", "ok"},
           Case{R"("2024-01-05 10:00:00")", "input contains invalid characters at line 1 column 50",
                "input contains invalid characters"},
           Case{R"("2024-01-05")", "premature end of input at line 1 column 41", "premature end of input"},
           Case{R"("2024-01-05T10:00:00Z")", "trailing input at line 1 column 51", "trailing input"},
           Case{R"("2024-13-05T10:00:00")", "input is out of range at line 1 column 50", "input is out of range"},
           Case{R"("2023-02-29T10:00:00")", "no possible date and time matching input at line 1 column 50",
                "no possible date and time matching input"},
           Case{"null", "invalid type: null, expected a formatted date and time string at line 1 column 33",
                "invalid type: null, expected a formatted date and time string"},
           Case{"20240105", "invalid type: integer `20240105`, expected a formatted date and time string at line 1 column 37",
                "invalid type: integer `20240105`, expected a formatted date and time string"},
       }) {
    // Both readers get the same text. The case value is streamed on failure so the failing row can
    // be identified.
    EXPECT_EQ(text_error<ForecastRow>(row(c.value)), c.text_reader) << c.value;
    EXPECT_EQ(value_error<ForecastRow>(row(c.value)), c.tree_reader) << c.value;
  }
}

TEST(JsonTimestamp, ForecastRecordReadingRules) {
  const std::string ts = R"("2024-01-05T10:00:00")";
  // Unknown members are skipped whatever they hold, but must be well-formed.
  EXPECT_EQ(text_error<ForecastRow>(R"({"extra":[{"a":[1,{}]},[]],"series_id":"a","timestamp":)" + ts +
                                    R"(,"target":1,"covariates":{}})"),
            "ok");
  // A trailing comma inside a skipped member is still refused, so skipping still parses. Only the
  // start of the message is compared.
  EXPECT_EQ(text_error<ForecastRow>(R"({"extra":[1,],"series_id":"a"})").substr(0, 14), "expected value");
  // A repeated member: the text reader refuses it, the value tree keeps the last.
  EXPECT_EQ(text_error<ForecastRow>(R"({"series_id":"a","target":1,"target":2})"),
            "duplicate field `target` at line 1 column 36");
  const std::string pred = R"({"series_id":"a","timestamp":)" + ts + R"(,"horizon":1,"model":"m","mean":2.0})";
  // The first predictions array is empty and the second holds one row, so a size of 1 shows that
  // the later member won.
  auto twice = json::from_value<ForecastResult>(
      *json::parse_text(R"({"predictions":[],"predictions":[)" + pred + "]}"));
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->predictions.size(), 1u);
  // Missing members, in declaration order.
  EXPECT_EQ(value_error<ForecastRow>(R"({"target":1})"), "missing field `series_id`");
  // Arrays: too short, too long.
  EXPECT_EQ(text_error<ForecastRow>("[]"), "invalid length 0, expected struct ForecastRow with 4 elements at line 1 column 2");
  EXPECT_EQ(value_error<ForecastRow>(R"(["a",)" + ts + "]"), "invalid length 2, expected struct ForecastRow with 4 elements");
  // Five elements against four members: the text reader calls the extra one trailing characters,
  // while the tree reader reports the six-for-five case below as an invalid length.
  EXPECT_EQ(text_error<ForecastRow>(R"(["a",)" + ts + R"(,1,{},5])").substr(0, 19), "trailing characters");
  EXPECT_EQ(value_error<ForecastPrediction>(R"(["a",)" + ts + R"(,1,"m",2.0,7])"),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(value_error<ForecastRow>("null"), "invalid type: null, expected struct ForecastRow");
  // Floats: null and the string NaN are refused.
  EXPECT_EQ(value_error<ForecastRow>(R"(["a",)" + ts + ",null,{}]"), "invalid type: null, expected f64");
  EXPECT_EQ(value_error<ForecastRow>(R"(["a",)" + ts + R"(,"NaN",{}])"), "invalid type: string \"NaN\", expected f64");
  // A second value after the record; trailing blanks are fine.
  EXPECT_EQ(text_error<ForecastRow>(R"(["a",)" + ts + ",1,{}] \n"), "ok");
  EXPECT_EQ(text_error<ForecastRow>(R"(["a",)" + ts + ",1,{}]{}").substr(0, 19), "trailing characters");
  // Nesting: 127 open levels are fine, opening the 128th is refused, in both readers.
  const std::string ok127 = R"({"predictions":[],"metadata":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string deep = R"({"predictions":[],"metadata":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(value_error<ForecastResult>(ok127), "ok");
  EXPECT_EQ(text_error<ForecastResult>(ok127), "ok");
  EXPECT_EQ(text_error<ForecastResult>(deep), "recursion limit exceeded at line 1 column 156");
  // The "parse: " prefix comes from value_error, because parse_text fails before from_value runs.
  EXPECT_EQ(value_error<ForecastResult>(deep), "parse: recursion limit exceeded at line 1 column 156");
}

}  // namespace
}  // namespace jt
