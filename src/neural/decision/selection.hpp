// Constrained decision selection: one chosen candidate per decision, the
// best-ranked among those meeting the hard constraints, or by the fallback
// rule when none does.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "neural/decision/candidates.hpp"
#include "neural/deep/records.hpp"

namespace ostrel::neural {

// Rows in ascending decision_id order. Failures, in check order:
// "risk_aversion must be a nonnegative finite value", "decision_id must be a
// string", "no feasible candidates for decision {}" (fallback "raise"),
// "candidate_id must be a string" (the chosen candidate only).
NeuralResult<std::vector<ConstrainedDecisionRow>> deep_constrained_decision_select(
    std::span<const Candidate> candidates, std::string_view objective, const ConstraintMap& constraints,
    double risk_aversion, std::string_view fallback);

// Text in and out: `candidates_json` a JSON array of objects,
// `constraints_json` an object of numbers; the rows as compact text.
NeuralResult<std::string> deep_constrained_decision_select_value(std::string_view candidates_json,
                                                                 std::string_view objective,
                                                                 std::string_view constraints_json,
                                                                 std::string_view fallback, double risk_aversion);

// Readers whose every refusal is the JSON reader's own error with its
// position (a Json error): candidates a JSON array of objects (members in
// ascending key order, a repeated key keeping the later value),
// constraints one JSON object of numbers.
NeuralResult<std::vector<Candidate>> read_candidate_objects(std::string_view candidates_json);
NeuralResult<ConstraintMap> read_constraints(std::string_view constraints_json);

// The candidates of a JSON text that must be an array of objects.
NeuralResult<std::vector<Candidate>> parse_candidates(std::string_view candidates_json);

}  // namespace ostrel::neural
