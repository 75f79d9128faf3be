// Judging one free-form candidate (a JSON object) of a decision: numeric and
// text members, the objective score under a risk-aversion weight, the soft
// constraint penalty, the hard constraint test and the ranking order. Pure
// functions; members are found by exact, case-sensitive name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/value.hpp"
#include "neural/error.hpp"

namespace ostrel::neural {

using Candidate = common::json::Value;
// Constraint name -> bound, visited in ascending byte order of the names.
using ConstraintMap = std::map<std::string, double>;

// The member's value when it is a JSON number (integers converted to the
// nearest f64); missing, null, booleans, texts, arrays and objects are absent.
std::optional<double> numeric_member(const Candidate& candidate, std::string_view name);

// The member's text, or "{name} must be a string".
NeuralResult<std::string> required_string_field(const Candidate& candidate, std::string_view name);

// The first present member of each list, else 0: risk ("risk_score",
// "tail_risk"), utility ("expected_utility", "utility"), probability
// ("response_probability", "calibrated_probability"), value
// ("expected_value", "candidate_value").
double candidate_risk(const Candidate& candidate);
double candidate_utility_member(const Candidate& candidate);
double candidate_probability(const Candidate& candidate);
double candidate_value_member(const Candidate& candidate);

// The score of a named objective; an unknown objective scores
// utility + probability * value - risk * risk_aversion.
double objective_score(const Candidate& candidate, std::string_view objective, double risk_aversion);

// 1000 x the summed violations of the soft constraints. Both tail-risk
// names read "risk_score" only, as stored constraint maps expect.
double soft_constraint_penalty(const Candidate& candidate, const ConstraintMap& constraints);

// Every recognised hard constraint holds; an absent member fails its test.
bool satisfies_hard_constraints(const Candidate& candidate, const ConstraintMap& constraints);

// Ranking of two totals (objective score minus penalty) with their
// candidate ids: the greater total first under the IEEE total order of
// numbers (+0 above -0), a NaN total after every number; equal totals (the
// same bits, or both NaN) by the smaller id in byte order.
bool total_ranks_before(double total_a, std::string_view id_a, double total_b, std::string_view id_b);

// The same order over two candidates; a candidate whose "candidate_id" is not
// a text ranks with the empty id. Usable as the order of a stable sort.
bool candidate_ranks_before(const Candidate& a, const Candidate& b, std::string_view objective,
                            double risk_aversion, const ConstraintMap& constraints);

// The candidate's "candidate_id" text, or the empty text.
std::string_view candidate_id_or_empty(const Candidate& candidate);

}  // namespace ostrel::neural
