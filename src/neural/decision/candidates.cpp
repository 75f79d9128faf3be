/*
 * Reads named numeric and text members of a JSON candidate and combines them into an objective
 * score, a soft penalty, a hard-constraint verdict and a ranking order. Missing or non-numeric
 * members fall back differently in each function: to 0 in the score helpers, to no violation or 0
 * in the soft penalty, and to an infinite value that fails in the hard test.
 * candidate_ranks_before subtracts the penalty from the objective score and orders the two totals
 * with total_ranks_before, which breaks ties by candidate id.
 */
#include "neural/decision/candidates.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace ostrel::neural {

namespace {

// The first name wins only when it holds a JSON number; a text or null under a falls through to b.
double first_present(const Candidate& c, std::string_view a, std::string_view b) {
  if (auto v = numeric_member(c, a)) return *v;
  if (auto v = numeric_member(c, b)) return *v;
  return 0.0;
}

// A key whose signed order is the IEEE total order of doubles.
std::int64_t total_order_key(double v) {
  // Negative doubles have the sign bit set, and XOR with the signed maximum flips the other 63
  // bits, so larger magnitudes get smaller keys. -0.0 maps to -1 and +0.0 to 0, putting +0 above
  // -0.
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

}  // namespace

std::optional<double> numeric_member(const Candidate& candidate, std::string_view name) {
  const auto* v = candidate.find(name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->as_f64();
}

NeuralResult<std::string> required_string_field(const Candidate& candidate, std::string_view name) {
  const auto* v = candidate.find(name);
  if (v == nullptr || !v->is_string()) return neural_invalid(fmt::format("{} must be a string", name));
  return v->as_string();
}

std::string_view candidate_id_or_empty(const Candidate& candidate) {
  const auto* v = candidate.find("candidate_id");
  if (v == nullptr || !v->is_string()) return {};
  return v->as_string();
}

double candidate_risk(const Candidate& c) { return first_present(c, "risk_score", "tail_risk"); }
double candidate_utility_member(const Candidate& c) { return first_present(c, "expected_utility", "utility"); }
double candidate_probability(const Candidate& c) {
  return first_present(c, "response_probability", "calibrated_probability");
}
double candidate_value_member(const Candidate& c) { return first_present(c, "expected_value", "candidate_value"); }

double objective_score(const Candidate& c, std::string_view objective, double risk_aversion) {
  const double risk = candidate_risk(c);
  const double a = risk_aversion;
  // max_score prefers a numeric "score" member and falls back to utility only when that member is
  // absent.
  if (objective == "max_score") {
    const auto score = numeric_member(c, "score");
    return (score ? *score : candidate_utility_member(c)) - risk * a;
  }
  if (objective == "expected_value" || objective == "max_expected_value") return candidate_value_member(c) - risk * a;
  if (objective == "min_expected_value") return -candidate_value_member(c) - risk * a;
  // This objective subtracts one extra unit of risk: utility 2, risk 0.5 and aversion 1 give 2 -
  // 0.5 * 2 = 1.
  if (objective == "risk_adjusted_utility") return candidate_utility_member(c) - risk * (a + 1.0);
  if (objective == "max_response_probability") return candidate_probability(c) - risk * a;
  if (objective == "probability_weighted_value") return candidate_probability(c) * candidate_value_member(c) - risk * a;
  return candidate_utility_member(c) + candidate_probability(c) * candidate_value_member(c) - risk * a;
}

double soft_constraint_penalty(const Candidate& c, const ConstraintMap& constraints) {
  double violations = 0.0;
  // Unrecognised names add 0.
  for (const auto& [name, bound] : constraints) {
    double v = 0.0;
    if (name == "soft_max_tail_risk" || name == "soft_max_risk_score") {
      // For the max bounds a missing member adds no violation, while the min bounds below count a
      // missing member as 0.
      if (auto m = numeric_member(c, "risk_score")) v = std::max(*m - bound, 0.0);
    } else if (name == "soft_max_candidate_value") {
      if (auto m = numeric_member(c, "candidate_value")) v = std::max(*m - bound, 0.0);
    } else if (name == "soft_min_candidate_value") {
      v = std::max(bound - numeric_member(c, "candidate_value").value_or(0.0), 0.0);
    } else if (name == "soft_min_response_probability") {
      // A bound of 0.3 with a probability of 0.25 adds 0.05, which becomes a penalty of 50.
      v = std::max(bound - numeric_member(c, "response_probability").value_or(0.0), 0.0);
    }
    violations += v;
  }
  return 1000.0 * violations;
}

bool satisfies_hard_constraints(const Candidate& c, const ConstraintMap& constraints) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Unrecognised names pass; the first failing constraint ends the scan.
  for (const auto& [name, bound] : constraints) {
    bool ok = true;
    // A missing member takes +inf for max tests and -inf for min tests, failing any finite bound.
    // A NaN member also fails, because its comparison is false.
    if (name == "max_tail_risk" || name == "max_risk_score")
      ok = numeric_member(c, "risk_score").value_or(inf) <= bound;
    else if (name == "max_candidate_value")
      ok = numeric_member(c, "candidate_value").value_or(inf) <= bound;
    else if (name == "min_candidate_value")
      ok = numeric_member(c, "candidate_value").value_or(-inf) >= bound;
    else if (name == "min_response_probability")
      ok = numeric_member(c, "response_probability").value_or(-inf) >= bound;
    if (!ok) return false;
  }
  return true;
}

bool total_ranks_before(double total_a, std::string_view id_a, double total_b, std::string_view id_b) {
  const bool nan_a = std::isnan(total_a), nan_b = std::isnan(total_b);
  // When exactly one total is NaN, the other ranks first.
  if (nan_a != nan_b) return nan_b;
  if (!nan_a) {
    const auto ka = total_order_key(total_a), kb = total_order_key(total_b);
    // The greater key ranks first, so a total of 3 ranks before 2, and +0 before -0.
    if (ka != kb) return ka > kb;
  }
  // Reached for identical bits or two NaNs; the smaller id ranks first, so "a" precedes "b".
  return id_a < id_b;
}

bool candidate_ranks_before(const Candidate& a, const Candidate& b, std::string_view objective,
                            double risk_aversion, const ConstraintMap& constraints) {
  // Each total is the objective score minus the soft penalty, computed afresh on every comparison.
  const double ta = objective_score(a, objective, risk_aversion) - soft_constraint_penalty(a, constraints);
  const double tb = objective_score(b, objective, risk_aversion) - soft_constraint_penalty(b, constraints);
  return total_ranks_before(ta, candidate_id_or_empty(a), tb, candidate_id_or_empty(b));
}

}  // namespace ostrel::neural
