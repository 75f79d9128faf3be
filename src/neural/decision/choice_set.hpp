// The choice-set report: a fixed, hand-weighted utility per candidate,
// softmax choice probabilities per decision on the compute service, nested
// probabilities within nests, the best candidate of each decision, and
// calibration and log loss where the chosen candidate is marked. No
// parameters are learned.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/fwd.hpp"
#include "neural/decision/candidates.hpp"

namespace ostrel::neural {

struct ChoiceSetPrediction {
  std::string decision_id;
  std::string candidate_id;
  double candidate_value = 0.0;
  double utility = 0.0;  // the adjusted utility
  double choice_probability = 0.0;
  std::optional<double> nested_probability;
};

struct ChoiceSetCounterfactual {
  std::string decision_id;
  std::string candidate_id;
  double candidate_value = 0.0;
  double utility = 0.0;
  double choice_probability = 0.0;
};

struct ChoiceSetReport {
  std::vector<ChoiceSetPrediction> predictions;
  std::vector<ChoiceSetCounterfactual> counterfactual_best;
  std::map<std::string, double> calibration;
  std::map<std::string, double> benchmark;
  std::map<std::string, std::string> metadata;
};

const common::json::RecordDesc& json_record(const ChoiceSetPrediction*);
const common::json::RecordDesc& json_record(const ChoiceSetCounterfactual*);
const common::json::RecordDesc& json_record(const ChoiceSetReport*);

// base + response_probability * value + the weighted feature, context and
// embedding sums (weights 0.07, 0.03, 0.02 divided by k + 1) + the monotone
// term (+/- 0.05 * value for "increasing" / "decreasing").
NeuralResult<double> candidate_utility(const Candidate& candidate, std::optional<std::string_view> monotone);

// Five equal-width bins over [0, 1] (the last closed); a prediction outside
// [0, 1] or NaN joins no bin but counts in the total. 0 without pairs.
double expected_calibration_error(std::span<const double> predictions, std::span<const double> labels);

NeuralResult<ChoiceSetReport> choice_set_report(std::span<const Candidate> candidates, double temperature,
                                                std::optional<std::string_view> monotone,
                                                std::optional<std::string_view> backend);

// The report as compact JSON text.
NeuralResult<std::string> deep_choice_set_transformer_report(std::span<const Candidate> candidates,
                                                             double temperature,
                                                             std::optional<std::string_view> monotone,
                                                             std::optional<std::string_view> backend);

// From a JSON array of candidate objects.
NeuralResult<std::string> deep_choice_set_transformer_report_value(std::string_view candidates_json,
                                                                   double temperature,
                                                                   std::optional<std::string_view> monotone,
                                                                   std::optional<std::string_view> backend);

}  // namespace ostrel::neural
