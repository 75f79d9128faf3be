/*
 * Tests the choice-set report, which turns candidates parsed from JSON text into per-decision
 * softmax probabilities over adjusted utilities, a best candidate per decision, calibration
 * figures (Brier, ECE), log-loss benchmarks and optional nested probabilities. The helpers parse
 * and report turn a refused input into a failed expectation but still return a value, so later
 * assertions run and show what differs. One test pins the order in which argument checks fire, so
 * reordering those checks shows up as a changed message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "neural/decision/choice_set.hpp"
#include "neural/decision/selection.hpp"

namespace {

using namespace ostrel::neural;
namespace json = ostrel::common::json;
using V = std::vector<double>;

// EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions that return
// void.
std::vector<Candidate> parse(std::string_view text) {
  auto c = parse_candidates(text);
  EXPECT_TRUE(c) << text;
  return *c;
}

ChoiceSetReport report(std::string_view text, double temperature = 1.0,
                       std::optional<std::string_view> monotone = std::nullopt) {
  auto r = choice_set_report(parse(text), temperature, monotone, std::nullopt);
  EXPECT_TRUE(r) << r.error().display();
  // On refusal the report comes back default-constructed, so the caller's checks fail on empty
  // fields.
  return r ? *r : ChoiceSetReport{};
}

TEST(ChoiceSet, OneChosenCandidateAlone) {
  // With a single candidate the softmax gives probability 1, and the utility stays at 1.5 since it
  // is the decision's own mean. A chosen candidate at p = 1 gives Brier and ECE of 0.
  const auto r = report(R"([{"decision_id":"d","candidate_id":"c","candidate_value":2,"utility":1.5,"chosen":true}])");
  ASSERT_EQ(r.predictions.size(), 1u);
  EXPECT_EQ(r.predictions[0].choice_probability, 1.0);
  EXPECT_EQ(r.predictions[0].utility, 1.5);
  EXPECT_EQ(r.counterfactual_best[0].candidate_id, "c");
  EXPECT_TRUE(r.benchmark.empty());
  EXPECT_EQ(r.calibration, (std::map<std::string, double>{{"brier", 0.0}, {"ece", 0.0}}));
  // The JSON text is pinned byte for byte. The integer candidate_value 2 is written as 2.0, a
  // candidate without nest_id gets a null nested_probability, and the temperature goes into
  // metadata as the text "1".
  EXPECT_EQ(json::to_text(r),
            R"({"predictions":[{"decision_id":"d","candidate_id":"c","candidate_value":2.0,"utility":1.5,)"
            R"("choice_probability":1.0,"nested_probability":null}],"counterfactual_best":[{"decision_id":"d",)"
            R"("candidate_id":"c","candidate_value":2.0,"utility":1.5,"choice_probability":1.0}],)"
            R"("calibration":{"brier":0.0,"ece":0.0},"benchmark":{},"metadata":{"architecture":)"
            R"("choice_set_utility_softmax","backend_requested":"auto","backend_selected":"cpu",)"
            R"("candidate_candidate_attention":"false","counterfactual_scorer":"CounterfactualCandidateScorer",)"
            R"("model_class":"ChoiceSetTransformer","nested_head":"NestedChoiceHead","temperature":"1",)"
            R"("utility_head":"UtilityNet"}})");
}

TEST(ChoiceSet, AdjustedUtilitiesProbabilitiesAndLogLoss) {
  const std::string two = R"([{"decision_id":"d","candidate_id":"a","candidate_value":0,"utility":1},)"
                          R"({"decision_id":"d","candidate_id":"b","candidate_value":0,"utility":3,"chosen":true}])";
  // The adjusted utilities are the same at both temperatures. Only the probabilities depend on t.
  for (double t : {1.0, 2.0}) {
    const auto r = report(two, t);
    EXPECT_DOUBLE_EQ(r.predictions[0].utility, 0.85);
    EXPECT_DOUBLE_EQ(r.predictions[1].utility, 3.15);
    // The reference rebuilds the logits in single precision, as the report does, so a 1e-6
    // tolerance is enough.
    const float la = static_cast<float>(r.predictions[0].utility / t), lb = static_cast<float>(r.predictions[1].utility / t);
    const double pb = 1.0 / (1.0 + std::exp(static_cast<double>(la) - lb));
    EXPECT_NEAR(r.predictions[1].choice_probability, pb, 1e-6);
    EXPECT_EQ(r.counterfactual_best[0].candidate_id, "b");
    EXPECT_NEAR(r.benchmark.at("choice_set_log_loss"), -std::log(r.predictions[1].choice_probability), 1e-12);
    // With two candidates this is log 2. The four-candidate decision in the test below gives log
    // 4.
    EXPECT_DOUBLE_EQ(r.benchmark.at("independent_response_log_loss"), std::log(2.0));
    const double p0 = r.predictions[0].choice_probability, p1 = r.predictions[1].choice_probability;
    // Brier is the mean squared gap between each probability and its 0/1 chosen mark.
    EXPECT_DOUBLE_EQ(r.calibration.at("brier"), (p0 * p0 + (p1 - 1) * (p1 - 1)) / 2);
  }
  // The temperature is written without trailing zeros or an exponent, so 1e-7 becomes "0.0000001".
  EXPECT_EQ(report(two, 2.0).metadata.at("temperature"), "2");
  EXPECT_EQ(report(two, 1e-7).metadata.at("temperature"), "0.0000001");
}

// The two monotone modes move a score of 2 by ±0.5 when candidate_value is 10. The feature-only
// candidates get small fixed terms.
TEST(ChoiceSet, UtilityTerms) {
  struct Case {
    const char* candidate;
    std::optional<std::string_view> monotone;
    double utility;
  };
  const Case cases[] = {
      {R"({"candidate_value":10,"expected_utility":1,"utility":5,"response_probability":0.5})", std::nullopt, 6},
      {R"({"candidate_value":10,"score":2})", "increasing", 2.5},
      {R"({"candidate_value":10,"score":2})", "decreasing", 1.5},
      {R"({"candidate_value":0,"candidate_features":[1,1]})", std::nullopt, 0.07 + 0.035},
      {R"({"candidate_value":0,"context_features":[3],"entity_or_pair_embeddings":[],"candidate_features":[]})",
       std::nullopt, 0.09},
  };
  for (const auto& c : cases) {
    // candidate_utility takes one parsed JSON object and the monotone mode, without the other
    // report arguments.
    const auto u = candidate_utility(json::parse_text(c.candidate).value(), c.monotone);
    ASSERT_TRUE(u) << c.candidate;
    EXPECT_DOUBLE_EQ(*u, c.utility) << c.candidate;
  }
}

// Each case carries several faults, and only the first check's message may appear. The resulting
// order is: empty list, temperature, decision_id, candidate_id, candidate_value, backend, feature
// arrays, monotone mode.
TEST(ChoiceSet, FailuresInCheckOrder) {
  const char* ok = R"({"decision_id":"d","candidate_id":"c","candidate_value":1})";
  struct Case {
    std::string candidates;
    double temperature;
    std::optional<std::string_view> monotone;
    std::optional<std::string_view> backend;
    const char* message;
  };
  // The first case also has a NaN temperature, a bad monotone mode and a bad backend, yet
  // emptiness is reported. The "Up" cases show feature errors coming before the monotone check,
  // and a quoted "5" counts as a missing candidate_value.
  const Case cases[] = {
      {"[]", NAN, "x", "tpu", "choice-set candidates cannot be empty"},
      {"[{}]", 0.0, std::nullopt, std::nullopt, "temperature must be finite and positive"},
      {"[{}]", -1.0, std::nullopt, std::nullopt, "temperature must be finite and positive"},
      {R"([{"candidate_id":"c"}])", 1, std::nullopt, std::nullopt, "decision_id must be a string"},
      {R"([{"decision_id":"d"}])", 1, std::nullopt, std::nullopt, "candidate_id must be a string"},
      {R"([{"decision_id":"d","candidate_id":"c","candidate_value":"5"}])", 1, std::nullopt, std::nullopt,
       "candidate_value is required"},
      {std::string("[") + ok + "]", 1, std::nullopt, "tpu",
       "unknown compute backend tpu; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"},
      {R"([{"decision_id":"d","candidate_id":"c","candidate_value":1,"candidate_features":null}])", 1, "Up",
       std::nullopt, "candidate_features must be an array"},
      {R"([{"decision_id":"d","candidate_id":"c","candidate_value":1,"context_features":[1,"x"]}])", 1, "Up",
       std::nullopt, "context_features must contain finite numbers"},
      {std::string("[") + ok + "]", 1, "Increasing", std::nullopt, "unsupported monotone mode Increasing"},
  };
  for (const auto& c : cases) {
    const auto r = choice_set_report(parse(c.candidates), c.temperature, c.monotone, c.backend);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().display(), std::string("invalid argument: ") + c.message);
  }
}

TEST(ChoiceSet, ChosenMarksBestCandidatesAndNests) {
  // Decision "a": equal utilities, the smaller id is best whatever the order;
  // a number 1 does not mark the chosen one; the first of two true does.
  const auto r = report(
      R"([{"decision_id":"b","candidate_id":"z","candidate_value":1,"utility":2,"chosen":1,"nest_id":"n"},)"
      R"({"decision_id":"b","candidate_id":"y","candidate_value":1,"utility":2,"nest_id":"n"},)"
      R"({"decision_id":"a","candidate_id":"q","candidate_value":1,"utility":1,"chosen":true,"nest_id":"m"},)"
      R"({"decision_id":"a","candidate_id":"p","candidate_value":1,"utility":3,"chosen":true,"nest_id":"m"},)"
      R"({"decision_id":"a","candidate_id":"o","candidate_value":1,"utility":0,"nest_id":"solo"},)"
      R"({"decision_id":"a","candidate_id":"x","candidate_value":1,"utility":0}])");
  // Six predictions: decision "a" (q, p, o, x) at indices 0–3, then decision "b" (z, y) at indices
  // 4–5.
  ASSERT_EQ(r.predictions.size(), 6u);
  EXPECT_EQ(r.predictions[0].candidate_id, "q");  // decision "a" first, input order within
  EXPECT_EQ(r.counterfactual_best[0].candidate_id, "p");
  EXPECT_EQ(r.counterfactual_best[1].candidate_id, "y");
  // Only decision "a" has a chosen candidate (q): four calibration pairs.
  EXPECT_DOUBLE_EQ(r.benchmark.at("independent_response_log_loss"), std::log(4.0));
  // The log loss uses q's probability, because q is the first candidate marked true.
  EXPECT_NEAR(r.benchmark.at("choice_set_log_loss"), -std::log(r.predictions[0].choice_probability), 1e-12);
  // Each nest sums to 1; a nest of one gives 1; no nest gives none.
  EXPECT_NEAR(*r.predictions[0].nested_probability + *r.predictions[1].nested_probability, 1.0, 1e-15);
  // The adjusted utilities in decision "a" (mean 1) are q = 1.0 and p = 3.3. Their two-member nest
  // gives q the probability 1/(1+e^2.3).
  EXPECT_NEAR(*r.predictions[0].nested_probability, 1.0 / (1.0 + std::exp(3.3 - 1.0)), 1e-12);
  EXPECT_EQ(*r.predictions[2].nested_probability, 1.0);
  EXPECT_EQ(r.predictions[3].nested_probability, std::nullopt);
  // z and y have equal utilities in nest "n", so each gets 0.5.
  EXPECT_DOUBLE_EQ(*r.predictions[4].nested_probability, 0.5);
  // Without any chosen candidate both maps are empty.
  const auto quiet = report(R"([{"decision_id":"d","candidate_id":"c","candidate_value":1}])");
  EXPECT_TRUE(quiet.calibration.empty());
  EXPECT_TRUE(quiet.benchmark.empty());
}

TEST(ChoiceSet, ExpectedCalibrationError) {
  // An empty input and a length mismatch (one probability, no labels) both give 0.
  EXPECT_EQ(expected_calibration_error(V{}, V{}), 0.0);
  EXPECT_EQ(expected_calibration_error(V{0.5}, V{}), 0.0);
  // Bins [0,0.2): {0.1 | 0}; [0.8,1]: {1.0, 0.9 | 1, 0}; 1.5 and NaN count
  // in N only.
  const double ece = expected_calibration_error(V{0.1, 1.0, 0.9, 1.5, NAN}, V{0, 1, 0, 1, 1});
  // Each bin's |mean probability − mean label| is weighted by its share of N = 5. That is |0.1 −
  // 0|·1/5 for the low bin plus |0.95 − 0.5|·2/5 for the top bin.
  EXPECT_DOUBLE_EQ(ece, 0.1 * (1.0 / 5) + std::abs(1.9 / 2 - 0.5) * (2.0 / 5));
}

}  // namespace
