// The reading rules of the piecewise-linear seasonal records against a
// committed table of inputs and the exact texts, with line and column, that
// reading them gives (fixtures/pwlinear_reader_failures.txt).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "forecast/pwlinear/artifact.hpp"
#include "forecast/pwlinear/records.hpp"
#include "pwlinear_test_util.hpp"

namespace ostrel::forecast {
namespace {

namespace json = common::json;

// One fixture case: the entry name picks a reader from run's table, the input is the case's lines
// after placeholder expansion, and the expected text is either "ok" or the reader's displayed
// error.
struct ReaderCase {
  std::string entry;
  std::string input;
  std::string expected;
  int line = 0;  // of the header, for messages
};

// The default configuration's members, each as `"key":value`.
std::vector<std::string> default_config_members() {
  // Walks the field descriptors of a default-constructed configuration. Each field's writer gets
  // the member's address, which is the object's address plus the field's offset counted in bytes
  // through the char pointer, so the list follows descriptor order.
  const PiecewiseLinearSeasonalConfig c;
  std::vector<std::string> out;
  for (const json::FieldDesc& f : json_record(&c).fields) {
    std::string text;
    json::Writer w(text, json::Layout::Compact);
    f.ops->write(w, reinterpret_cast<const char*>(&c) + f.offset);
    out.push_back("\"" + std::string(f.key) + "\":" + text);
  }
  return out;
}

// Replaces a placeholder line with generated text so the fixture need not spell out the whole
// configuration; any other line comes back unchanged.
std::string expand(const std::string& line) {
  static const std::vector<std::string> members = default_config_members();
  auto join = [](const std::vector<std::string>& parts) {
    std::string s;
    // Comma-joins without a leading comma: {"1","2"} gives "1,2", and an empty list gives "".
    for (const auto& p : parts) s += (s.empty() ? "" : ",") + p;
    return s;
  };
  if (line == "@CONFIG@") return serialize_piecewise_linear_seasonal_config(PiecewiseLinearSeasonalConfig{});
  if (line.starts_with("@CONFIG_ITEMS:")) {
    // The prefix "@CONFIG_ITEMS:" is 14 characters long, so "@CONFIG_ITEMS:3" asks for the first
    // three members.
    const std::size_t n = std::stoul(line.substr(14));
    std::vector<std::string> values;
    // Keeps only the text after the first quote and colon, so the result is the first n default
    // values without their keys.
    for (std::size_t i = 0; i < n; ++i) values.push_back(members[i].substr(members[i].find("\":") + 2));
    return join(values);
  }
  if (line.starts_with("@MEMBERS_WITHOUT:")) {
    // Drops the 17-character prefix and one closing character, so "@MEMBERS_WITHOUT:growth@" names
    // "growth". Quoting the key and adding its colon stops it from matching a longer key that only
    // starts with it.
    const std::string key = "\"" + line.substr(17, line.size() - 18) + "\":";
    std::vector<std::string> kept;
    for (const auto& m : members)
      if (!m.starts_with(key)) kept.push_back(m);
    // Exactly one member must be dropped, so a misspelt key shows up as a failure instead of
    // leaving every member in.
    EXPECT_EQ(kept.size(), members.size() - 1) << line;
    return join(kept);
  }
  return line;
}

// A line starting "=== " opens a case and names its entry, the lines after it form the input, and
// a "--- " line closes the case with the expected text. Lines outside an open case are skipped,
// and line numbers count from 1.
std::vector<ReaderCase> load_cases() {
  std::istringstream in(testing::read_piecewise_fixture("pwlinear_reader_failures.txt"));
  std::vector<ReaderCase> cases;
  std::string line;
  int number = 0;
  bool open = false;
  while (std::getline(in, line)) {
    ++number;
    if (line.starts_with("=== ")) {
      cases.push_back(ReaderCase{line.substr(4), "", "", number});
      open = true;
    } else if (open && line.starts_with("--- ")) {
      cases.back().expected = line.substr(4);
      // Without this the input would end in an extra line feed, which would shift the line and
      // column that readers report at end of input.
      if (!cases.back().input.empty()) cases.back().input.pop_back();  // the last line feed
      open = false;
    } else if (open) {
      cases.back().input += expand(line) + "\n";
    }
  }
  return cases;
}

// Turns a typed read into a string that can be compared: "ok" on success, otherwise the error's
// display text with its position.
template <class T>
std::string read_as(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? "ok" : r.error().display();
}

std::string run(const ReaderCase& c) {
  // Built once. The "loader" entry goes through the artifact loader instead of a direct typed
  // read.
  static const std::map<std::string, std::function<std::string(std::string_view)>> entries = {
      {"config", &read_as<PiecewiseLinearSeasonalConfig>},
      {"seasonality", &read_as<PiecewiseLinearSeasonality>},
      {"event", &read_as<PiecewiseLinearEvent>},
      {"series", &read_as<FittedPiecewiseLinearSeasonalSeries>},
      {"stats", &read_as<PiecewiseLinearRegressorStats>},
      {"state", &read_as<FittedPiecewiseLinearSeasonalState>},
      {"forecaster", &read_as<PiecewiseLinearSeasonalForecaster>},
      {"artifact_record", &read_as<PiecewiseLinearSeasonalArtifact>},
      {"loader",
       [](std::string_view text) {
         auto r = load_piecewise_linear_seasonal_artifact(text);
         return r ? std::string("ok") : r.error().display();
       }},
  };
  auto it = entries.find(c.entry);
  // An unknown entry gives text that matches no expected value, so the case fails and the message
  // names the entry.
  if (it == entries.end()) return "unknown entry " + c.entry;
  return it->second(c.input);
}

TEST(PiecewiseReaderCases, CommittedTableOfTextsAndPositions) {
  const std::vector<ReaderCase> cases = load_cases();
  // Guards against an empty or unreadable fixture, which would leave the loop with no cases and
  // let the test pass.
  ASSERT_GT(cases.size(), 50u);
  for (const ReaderCase& c : cases)
    EXPECT_EQ(run(c), c.expected) << "case at fixture line " << c.line << ": " << c.input;
}

TEST(PiecewiseReaderCases, WhatReadsBackFromTheTolerantForms) {
  // Keys in another order read the same configuration; map repeats keep the
  // last value; maps are held in key order; the largest seed is itself.
  auto c = json::from_text<PiecewiseLinearSeasonalConfig>(
      "{" + std::string(R"("trend_adjustments":{"3":0.5,"3":0.75},"future_regressors":{"b":[1.0],"a":[2.0]},)") +
      R"("uncertainty_seed":18446744073709551615,"event_mode":"Multiplicative","growth":{"Flat":null},)" +
      R"("extra_regressor_monotonic_constraints":{"price":-1},"changepoint_timestamps":["2024-03-01T06:30:00.25"],)" +
      [] {
        // Adds every default member not given explicitly above, so each top-level key appears
        // once.
        std::string rest;
        for (const std::string& m : default_config_members())
          if (!m.starts_with("\"trend_adjustments\"") && !m.starts_with("\"future_regressors\"") &&
              !m.starts_with("\"uncertainty_seed\"") && !m.starts_with("\"event_mode\"") &&
              !m.starts_with("\"growth\"") && !m.starts_with("\"extra_regressor_monotonic_constraints\"") &&
              !m.starts_with("\"changepoint_timestamps\""))
            rest += (rest.empty() ? "" : ",") + m;
        return rest;
      }() + "}");
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->trend_adjustments.size(), 1u);
  // The key "3" appears twice, and the second value, 0.75, is the one kept.
  EXPECT_EQ(c->trend_adjustments.at(3), 0.75);
  EXPECT_EQ(c->future_regressors.begin()->first, "a");
  EXPECT_EQ(c->uncertainty_seed, 18446744073709551615ULL);
  EXPECT_EQ(c->event_mode, ComponentMode::Multiplicative);
  EXPECT_EQ(c->growth, PiecewiseLinearGrowth::Flat);
  EXPECT_EQ(c->extra_regressor_monotonic_constraints.at("price"), -1);
  EXPECT_EQ(c->changepoint_timestamps.at(0), testing::at("2024-03-01T06:30:00.25"));
  // cap comes only from the default members and reads back without a value.
  EXPECT_FALSE(c->cap.has_value());

  // A series named twice keeps the second record.
  const std::string series =
      R"({"start_timestamp":"2024-01-01T00:00:00","last_timestamp":"2024-01-02T00:00:00","last_elapsed_days":1,)"
      R"("changepoints":[],"coefficients":[],"coefficient_covariance":[],"feature_count":FC,"residuals":[],)"
      R"("transformed_residual_scale":0,"trend_delta_scale":0,"regressor_stats":{}})";
  auto first = series, second = series;
  // The two records differ only in feature_count, 1 against 2, so the value that survives shows
  // which record was kept.
  first.replace(first.find("FC"), 2, "1");
  second.replace(second.find("FC"), 2, "2");
  auto s = json::from_text<FittedPiecewiseLinearSeasonalState>(
      R"({"frame":{"rows":[],"frequency":"daily","metadata":{"static_covariates":[],"known_future_covariates":[],)"
      R"("historical_covariates":[]}},"series":{"a":)" + first + R"(,"a":)" + second + "}}");
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->series.at("a").feature_count, 2u);

  // The key identification and the enumeration readers on their own.
  EXPECT_EQ(identify_piecewise_linear_seasonal_config_key("growth"), 0u);
  EXPECT_EQ(identify_piecewise_linear_seasonal_config_key("floor_regressor"), 48u);
  EXPECT_EQ(identify_piecewise_linear_seasonal_config_key("Growth"), std::nullopt);
  // One reader serves both calls in turn, skipping whitespace. The growth is read in its object
  // form with a null payload, then the loss in its bare string form.
  json::Reader r(R"( {"Logistic": null} "Huber")");
  EXPECT_EQ(deserialize_growth(r), PiecewiseLinearGrowth::Logistic);
  EXPECT_EQ(deserialize_fit_loss(r), PiecewiseLinearFitLoss::Huber);
}

}  // namespace
}  // namespace ostrel::forecast
