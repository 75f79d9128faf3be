/*
 * Tests the response-curve model: a fit first takes a slope on the candidate value, covariance
 * over variance plus 1e-9, whose sign a monotone mode can force, then trains a tanh network on
 * centred features with that slope term as a per-row offset. A binary fit also stores the positive
 * rate and its predictions add a logistic probability. Covers the order of input checks,
 * rebuilding the stored network by hand, group ids passed through to the output, and the JSON
 * texts with object and positional rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "neural/deep/response.hpp"
#include "neural/deep/tanh_network.hpp"
#include "neural_test_util.hpp"

namespace {

using namespace ostrel::neural;
namespace json = ostrel::common::json;
using V = std::vector<double>;

DeepResponseRow row(V features, double candidate, std::optional<double> response) {
  DeepResponseRow r;
  r.features = std::move(features);
  r.candidate_value = candidate;
  r.response = response;
  return r;
}

// Twelve rows: x cycles over -1 .. 1 in steps of 0.5, y over -1, 0, 1, the candidate is i / 4, and
// the response is linear in the candidate with a sine term in x.
std::vector<DeepResponseRow> sample_rows() {
  std::vector<DeepResponseRow> rows;
  for (int i = 0; i < 12; ++i) {
    const double x = (i % 5) * 0.5 - 1.0, y = (i % 3) - 1.0, c = i * 0.25;
    rows.push_back(row({x, y}, c, 1.0 + 0.8 * c + std::sin(x) - 0.3 * y));
  }
  return rows;
}

TEST(ResponseCurve, SlopeAndMonotoneModes) {
  const auto rows = sample_rows();
  double rm = 0, cm = 0;
  for (const auto& r : rows) rm += *r.response, cm += r.candidate_value;
  rm /= 12, cm /= 12;
  double s = 0, q = 0;
  for (const auto& r : rows) s += (*r.response - rm) * (r.candidate_value - cm), q += std::pow(r.candidate_value - cm, 2);
  const auto plain = deep_response_curve_fit(rows, "continuous", std::nullopt, "cpu");
  ASSERT_TRUE(plain) << plain.error().display();
  // Without a monotone mode the slope is the covariance sum s over the variance sum q plus 1e-9.
  EXPECT_EQ(plain->candidate_slope, s / (q + 1e-9));
  EXPECT_EQ(plain->monotone, std::nullopt);
  // The slope fitted on these rows is positive; "decreasing" flips its sign and keeps its size.
  EXPECT_EQ(deep_response_curve_fit(rows, "continuous", "decreasing", "cpu")->candidate_slope, -s / (q + 1e-9));

  auto flat = rows;
  for (auto& r : flat) r.candidate_value = 2.0;
  // All candidates equal 2, so s and q are 0 and the slope is 0.
  EXPECT_EQ(deep_response_curve_fit(flat, "x", std::nullopt, "cpu")->candidate_slope, 0.0);
  // A forced mode turns a zero slope into 1e-9 with the mode's sign.
  EXPECT_EQ(deep_response_curve_fit(flat, "x", "increasing", "cpu")->candidate_slope, 1e-9);
  EXPECT_EQ(deep_response_curve_fit(flat, "x", "decreasing", "cpu")->candidate_slope, -1e-9);
  auto falling = rows;
  for (auto& r : falling) r.candidate_value = -r.candidate_value;
  const auto forced = deep_response_curve_fit(falling, "x", "increasing", "cpu");
  // Negating the candidates makes the fitted slope -s / (q + 1e-9); "increasing" flips it back to
  // the positive value and records the mode.
  EXPECT_EQ(forced->candidate_slope, s / (q + 1e-9));
  EXPECT_EQ(forced->monotone, std::optional<std::string>("increasing"));
}

TEST(ResponseCurve, ChecksInOrder) {
  const auto good = sample_rows();
  auto ragged = good;
  ragged[3].features.push_back(1);
  auto nan_candidate = good;
  nan_candidate[2].candidate_value = NAN;
  auto unlabelled = good;
  unlabelled[5].response.reset();
  auto nan_response = good;
  nan_response[5].response = INFINITY;
  struct Case {
    std::vector<DeepResponseRow> rows;
    std::optional<std::string_view> monotone;
    const char* backend;
    const char* message;
  };
  const Case cases[] = {
      {{}, "Increasing", "tpu",
       "unknown compute backend tpu; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"},
      {{}, std::nullopt, "cpu", "response rows cannot be empty"},
      {{row({}, 1, 1)}, std::nullopt, "cpu", "response rows must contain at least one feature"},
      {ragged, std::nullopt, "cpu", "all response feature rows must be finite and have the same width"},
      {nan_candidate, std::nullopt, "cpu", "candidate values must be finite"},
      {unlabelled, "Increasing", "cpu", "fit rows must include response values"},
      {nan_response, std::nullopt, "cpu", "response values must be finite"},
      {good, "Increasing", "cpu", "unknown monotone mode Increasing"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deep_response_curve_fit(c.rows, "continuous", c.monotone, c.backend).error().display(),
              std::string("invalid argument: ") + c.message);
  // Predict rows need no response.
  const auto a = *deep_response_curve_fit(good, "continuous", std::nullopt, "cpu");
  // Predict rows may lack a response.
  EXPECT_TRUE(deep_response_curve_predict(a, unlabelled));
}

TEST(ResponseCurve, StoredNetworkReproducesTheTrainedPredictions) {
  const auto rows = sample_rows();
  const auto a = deep_response_curve_fit(rows, "continuous", "increasing", "cpu");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->hidden_weights.size(), 2u);  // D = 2
  EXPECT_EQ(a->hidden_weights[0].size(), 2u);
  EXPECT_EQ(a->schema_hash, deep_schema_hash("continuous", 2));
  // A continuous fit stores no calibration values.
  EXPECT_TRUE(a->calibration.empty());
  // The fit's own network, trained with the candidate term as an offset.
  std::vector<V> x;
  V y, off;
  double cm = 0;
  for (const auto& r : rows) cm += r.candidate_value;
  cm /= static_cast<double>(rows.size());
  for (const auto& r : rows) {
    x.push_back(r.features);
    y.push_back(*r.response);
    // The offset is the fitted slope times the candidate's distance from the candidate mean.
    off.push_back(a->candidate_slope * (r.candidate_value - cm));
  }
  double rm = 0;
  for (double v : y) rm += v;
  rm /= static_cast<double>(y.size());
  // Training again with the fit's inputs must give the fit's network, so its hand-evaluated
  // outputs must match the stored model's predictions.
  const auto net = train_tanh_regressor(x, y, a->feature_means, rm, ostrel::neural::testing::cpu_selection(), off);
  const auto out = deep_response_curve_predict(*a, rows);
  ASSERT_TRUE(out);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Score = output bias + offset + sum over hidden units of output weight x tanh(hidden bias +
    // sum of weight x (feature - feature mean)).
    double trained = net->output_bias + off[i];
    for (std::size_t j = 0; j < 2; ++j) {
      double z = net->hidden_biases[j];
      for (std::size_t k = 0; k < 2; ++k) z += net->hidden_weights[j][k] * (x[i][k] - a->feature_means[k]);
      trained += net->output_weights[j] * std::tanh(z);
    }
    EXPECT_NEAR((*out)[i].response_score, trained, 1e-6);
    // Continuous fits give no probability.
    EXPECT_EQ((*out)[i].response_probability, std::nullopt);
  }
}

TEST(ResponseCurve, BinaryResponsesAndOneFeature) {
  std::vector<DeepResponseRow> rows;
  for (int i = 0; i < 10; ++i) rows.push_back(row({i * 0.1}, i, i % 3 == 0 ? 1.0 : 0.0));
  const auto a = deep_response_curve_fit(rows, "binary", std::nullopt, "cpu");
  ASSERT_TRUE(a);
  // Responses of 1 at i = 0, 3, 6 and 9 give a positive rate of 4 / 10.
  EXPECT_EQ(a->calibration.at("positive_rate"), 0.4);
  EXPECT_EQ(a->hidden_weights.size(), 2u);
  // With one feature there are still two hidden units, each with one weight.
  EXPECT_EQ(a->hidden_weights[1].size(), 1u);
  rows[0].group_id = "g";
  const auto out = deep_response_curve_predict(*a, rows);
  // Group ids are copied from each input row to its output.
  EXPECT_EQ((*out)[0].group_id, std::optional<std::string>("g"));
  EXPECT_EQ((*out)[1].group_id, std::nullopt);
  // The probability is the logistic of the score.
  EXPECT_EQ((*out)[0].response_probability, 1 / (1 + std::exp(-(*out)[0].response_score)));
  EXPECT_EQ((*out)[0].calibrated_probability, (*out)[0].response_probability);
  for (auto& r : rows) r.response = 1.5;
  // A response of 1.5 counts as positive, so every row is and the rate is 1.
  EXPECT_EQ(deep_response_curve_fit(rows, "binary", std::nullopt, "cpu")->calibration.at("positive_rate"), 1.0);
}

TEST(ResponseCurve, TextsRoundTrip) {
  const std::string rows_json =
      "[{\"features\":[1.0,2.0],\"candidate_value\":1,\"response\":2.5,\"candidate_id\":\"c1\"},"
      "{\"features\":[0.0,1.0],\"candidate_value\":3,\"response\":1.0,\"group_id\":null}]";
  const auto text = deep_response_curve_fit_value(rows_json, "continuous", std::nullopt, "cpu");
  ASSERT_TRUE(text) << text.error().display();
  const auto artifact = json::from_text<DeepResponseArtifact>(*text);
  ASSERT_TRUE(artifact);
  EXPECT_EQ(json::to_text(*artifact), *text);
  // An unset monotone mode is written as null.
  EXPECT_NE(text->find("\"monotone\":null"), std::string::npos);
  const auto out = deep_response_curve_predict_value(*text, rows_json);
  ASSERT_TRUE(out);
  // Output rows list group_id, candidate_id, candidate_value and response_score in that order.
  EXPECT_EQ(out->rfind("[{\"group_id\":null,\"candidate_id\":\"c1\",\"candidate_value\":1.0,\"response_score\":", 0), 0u);
  EXPECT_NE(out->find("\"response_probability\":null,\"calibrated_probability\":null}"), std::string::npos);
  // "monotone": null and a missing "monotone" read the same.
  std::string without = *text;
  without.erase(without.find("\"monotone\":null,"), std::string("\"monotone\":null,").size());
  EXPECT_EQ(*json::from_text<DeepResponseArtifact>(without), *artifact);
  // A positional row of two values is refused, since a row has five.
  const auto short_row = deep_response_curve_predict_value(*text, "[[[1.0, 2.0], 3.0]]");
  EXPECT_NE(short_row.error().display().find("invalid length 2, expected struct DeepResponseRow with 5 elements"),
            std::string::npos)
      << short_row.error().display();
}

}  // namespace
