/*
 * Tests the deep event-outcome model. deep_event_outcome_fit checks the backend, features and
 * labels, then fills a DeepEventArtifact from a tanh classifier trained on mean-centred features.
 * deep_event_outcome_predict turns rows into logits, probabilities and temperature-scaled
 * probabilities. The artifact round-trips through JSON text, and edited artifacts are checked at
 * prediction time. The four-row, three-feature kRows matrix is shared by every test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/rng.hpp"
#include "neural/deep/event.hpp"
#include "neural/deep/records.hpp"
#include "neural/deep/tanh_network.hpp"

namespace {

using namespace ostrel::neural;
namespace json = ostrel::common::json;
using V = std::vector<double>;
using Rows = std::vector<V>;

const Rows kRows{{0.0, 1.0, 2.0}, {1.0, 0.5, -1.0}, {2.0, -1.0, 0.0}, {-1.0, 2.0, 1.0}};

TEST(EventOutcome, FitFillsTheArtifact) {
  const auto a = deep_event_outcome_fit(kRows, V{0, 1, 1, 0}, "cpu");
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->model_class, "EventOutcomeModel");
  EXPECT_EQ(a->model_version, "1");
  // positive_rate is the mean label, 2 of 4 = 0.5; all-zero labels give 0.
  EXPECT_EQ(a->calibration, (std::map<std::string, double>{{"positive_rate", 0.5}}));
  EXPECT_EQ(a->temperature, 1.0);
  EXPECT_EQ(a->schema_hash, "event:3:11052181705626751701");
  EXPECT_EQ(a->feature_means, (V{0.5, 0.625, 0.5}));
  EXPECT_EQ(a->hidden_weights.size(), 3u);
  EXPECT_EQ(a->backend.selected, "cpu");
  // The artifact is the trained network, and its intercept the output bias.
  const auto net = train_tanh_classifier(kRows, V{0, 1, 1, 0}, a->feature_means, 0.5, a->backend);
  EXPECT_EQ(a->hidden_weights, net->hidden_weights);
  EXPECT_EQ(a->intercept, net->output_bias);
  EXPECT_EQ(a->feature_weights, network_feature_weights(*net, 3));
  const auto none = deep_event_outcome_fit(kRows, V{0, 0, 0, 0}, "cpu");
  EXPECT_EQ(none->calibration.at("positive_rate"), 0.0);
}

TEST(EventOutcome, FitChecksInOrder) {
  struct Case {
    Rows rows;
    V labels;
    const char* backend;
    const char* message;
  };
  // The backend name is checked before any data, then empty features, then label count, then the
  // label range, which rejects values above 1, below 0 and NaN.
  const Case cases[] = {
      {{}, {}, "tpu", "unknown compute backend tpu; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"},
      {{}, {1}, "cpu", "feature matrix must be non-empty"},
      {kRows, {0, 1, 1}, "cpu", "labels must have the same nonzero row count as features"},
      {kRows, {0, 1, 1.5, 0}, "cpu", "event labels must be finite values in [0, 1]"},
      {kRows, {0, -0.1, 1, 0}, "cpu", "event labels must be finite values in [0, 1]"},
      {kRows, {0, NAN, 1, 0}, "cpu", "event labels must be finite values in [0, 1]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(deep_event_outcome_fit(c.rows, c.labels, c.backend).error().display(),
              std::string("invalid argument: ") + c.message);
  // -0.0 compares equal to 0 and so lies in [0, 1].
  EXPECT_TRUE(deep_event_outcome_fit(kRows, V{-0.0, 1, 1, 0}, "cpu"));
}

TEST(EventOutcome, PredictsLogitsAndTemperedProbabilities) {
  auto a = *deep_event_outcome_fit(kRows, V{0, 1, 1, 0}, "cpu");
  const auto out = deep_event_outcome_predict(a, kRows);
  ASSERT_TRUE(out);
  for (std::size_t r = 0; r < kRows.size(); ++r) {
    const auto& o = (*out)[r];
    // The expected logit recomputes the network by hand: intercept plus, over hidden units, output
    // weight times tanh of bias plus weights dotted with the centred row.
    double expected = a.intercept;
    for (std::size_t j = 0; j < a.hidden_weights.size(); ++j) {
      double z = a.hidden_biases[j];
      for (std::size_t k = 0; k < 3; ++k) z += a.hidden_weights[j][k] * (kRows[r][k] - a.feature_means[k]);
      expected += a.output_weights[j] * std::tanh(z);
    }
    EXPECT_NEAR(o.logit, expected, 1e-6);
    EXPECT_EQ(o.probability, 1 / (1 + std::exp(-o.logit)));
    // With temperature 1 the calibrated probability equals the plain sigmoid of the logit.
    EXPECT_EQ(o.calibrated_probability, o.probability);
  }
  // A stored temperature below 1e-6 acts as 1e-6.
  a.temperature = 0.0;
  const auto cold = deep_event_outcome_predict(a, kRows);
  // The logit is divided by the clamped temperature before the sigmoid, which avoids dividing by
  // zero and pushes the result toward 0 or 1.
  EXPECT_EQ((*cold)[0].calibrated_probability, 1 / (1 + std::exp(-(*cold)[0].logit / 1e-6)));
}

TEST(EventOutcome, ArtifactTextRoundTripsAndEditedArtifactsAreRefused) {
  const auto a = *deep_event_outcome_fit(kRows, V{0, 1, 1, 0}, "cpu");
  const std::string text = json::to_text(a);
  // rfind at position 0 checks that the text starts with these members in this order, so the
  // writer's member order is pinned.
  EXPECT_EQ(text.rfind("{\"model_class\":\"EventOutcomeModel\",\"model_version\":\"1\",\"feature_means\":", 0), 0u);
  const auto back = json::from_text<DeepEventArtifact>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(json::to_text(*back), text);
  // The text entry point parses both the artifact and the rows and must produce the same JSON as
  // predicting directly.
  EXPECT_EQ(*deep_event_outcome_predict_value(text, "[[0.0, 1.0, 2.0]]"),
            json::to_text(*deep_event_outcome_predict(a, Rows{kRows[0]})));

  // Without the network the linear part scores: base + (x - mean) . weights.
  const auto lin = json::from_text<DeepEventArtifact>(
      "{\"model_class\":\"m\",\"model_version\":\"1\",\"feature_means\":[1,2],\"feature_weights\":[0.5,-1],"
      "\"intercept\":0.25,\"temperature\":1,\"calibration\":{},\"schema_hash\":\"s\"}");
  ASSERT_TRUE(lin) << lin.error().display();
  // Members absent from the text take defaults; backend becomes the automatic selection.
  EXPECT_EQ(lin->backend, ostrel::accelerator::auto_backend_selection());
  // Worked: (3 - 1) * 0.5 + (1 - 2) * (-1) = 1 + 1, plus intercept 0.25.
  EXPECT_EQ((*deep_event_outcome_predict(*lin, Rows{{3, 1}}))[0].logit, 0.25 + 1.0 + 1.0);

  // A non-finite member is written null, which no reader accepts.
  DeepEventArtifact broken = a;
  broken.intercept = NAN;
  const std::string broken_text = json::to_text(broken);
  EXPECT_NE(broken_text.find("\"intercept\":null"), std::string::npos);
  EXPECT_FALSE(json::from_text<DeepEventArtifact>(broken_text));
  const auto missing = json::from_text<DeepEventArtifact>("{\"model_class\":\"m\"}");
  EXPECT_EQ(missing.error().message, "missing field `model_version`");
  // The text 7 is valid JSON but not an object, so the error kind is Json and the message names
  // the expected struct.
  const auto wrong = deep_event_outcome_predict_value("7", "[[1.0]]");
  EXPECT_EQ(wrong.error().kind, NeuralError::Kind::Json);
  EXPECT_NE(wrong.error().display().find("struct DeepEventArtifact"), std::string::npos) << wrong.error().display();

  struct Edit {
    void (*apply)(DeepEventArtifact&);
    const char* message;
  };
  // Dropping a hidden bias breaks the network shape; dropping a feature mean makes the model two
  // wide, so three-value rows are refused; longer weight rows and empty output weights still
  // predict.
  const Edit edits[] = {
      {[](DeepEventArtifact& e) { e.hidden_biases.pop_back(); }, "invalid batched tanh-network shape"},
      {[](DeepEventArtifact& e) { e.feature_means.pop_back(); },
       "feature rows must have 2 values, the width the model was fitted on"},
      {[](DeepEventArtifact& e) { e.hidden_weights[1].resize(7, 1.0); }, nullptr},  // extra entries ignored
      {[](DeepEventArtifact& e) { e.output_weights.clear(); }, nullptr},             // no unit contributes
  };
  for (const auto& e : edits) {
    DeepEventArtifact edited = a;
    e.apply(edited);
    const auto r = deep_event_outcome_predict(edited, kRows);
    if (e.message) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), std::string("invalid argument: ") + e.message);
    } else {
      EXPECT_TRUE(r) << r.error().display();
    }
  }
}

}  // namespace
