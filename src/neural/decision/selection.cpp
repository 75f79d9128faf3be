/*
 * Picks one candidate per decision. Candidates are grouped by decision_id in ascending order and
 * filtered by the hard constraints. Each remaining candidate is scored as objective_score minus
 * soft_constraint_penalty, and the best-ranked one becomes a row with a reason code. When none of
 * a decision's candidates passes, fallback "raise" fails the call, while any other value ranks all
 * of them and records "fallback:<fallback>". The text helpers parse candidate arrays and
 * constraint objects and write the rows.
 */
#include "neural/decision/selection.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "common/json/json.hpp"

namespace ostrel::neural {

namespace json = common::json;

NeuralResult<std::vector<ConstrainedDecisionRow>> deep_constrained_decision_select(
    std::span<const Candidate> candidates, std::string_view objective, const ConstraintMap& constraints,
    double risk_aversion, std::string_view fallback) {
  // Checked before grouping, so a bad risk_aversion fails even on an empty list; an empty list
  // otherwise yields no rows.
  if (!std::isfinite(risk_aversion) || risk_aversion < 0.0)
    return neural_invalid("risk_aversion must be a nonnegative finite value");
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    OSTREL_TRY(auto id, required_string_field(candidates[i], "decision_id"));
    groups[std::move(id)].push_back(i);
  }
  const std::string fallback_reason = fmt::format("fallback:{}", fallback);
  std::vector<ConstrainedDecisionRow> rows;
  rows.reserve(groups.size());
  struct Ranked {
    std::size_t index;
    double total;
    std::string_view id;
  };
  std::vector<Ranked> pool;
  for (const auto& [decision, members] : groups) {
    pool.clear();
    for (std::size_t i : members)
      if (satisfies_hard_constraints(candidates[i], constraints)) pool.push_back({i, 0.0, {}});
    const bool feasible = !pool.empty();
    if (!feasible) {
      if (fallback == "raise") return neural_invalid(fmt::format("no feasible candidates for decision {}", decision));
      // Any fallback other than "raise", including an empty one, ranks every candidate of the
      // decision with no hard-constraint filter.
      for (std::size_t i : members) pool.push_back({i, 0.0, {}});
    }
    // Totals once per candidate; the first of a stable order is the
    // minimum, so one pass finds it.
    for (auto& r : pool) {
      r.total = objective_score(candidates[r.index], objective, risk_aversion) -
                soft_constraint_penalty(candidates[r.index], constraints);
      r.id = candidate_id_or_empty(candidates[r.index]);
    }
    // best points into pool, which stays unchanged until the next decision clears it.
    const Ranked* best = &pool.front();
    for (const auto& r : pool)
      if (total_ranks_before(r.total, r.id, best->total, best->id)) best = &r;
    const Candidate& chosen = candidates[best->index];
    // Only the chosen candidate must have a string candidate_id; the others were ranked through
    // candidate_id_or_empty.
    OSTREL_TRY(auto candidate_id, required_string_field(chosen, "candidate_id"));
    // The score is the chosen total, and the fallback reason appears only for decisions that had
    // no feasible candidate.
    rows.push_back({decision, std::move(candidate_id), numeric_member(chosen, "candidate_value").value_or(0.0),
                    best->total, feasible ? std::string("constraints_satisfied") : fallback_reason});
  }
  return rows;
}

NeuralResult<std::vector<Candidate>> parse_candidates(std::string_view candidates_json) {
  OSTREL_TRY(auto value, json::parse_text(candidates_json));
  if (!value.is_array()) return neural_invalid("candidates_json must be a JSON array of objects");
  for (const auto& c : value.as_array())
    if (!c.is_object()) return neural_invalid("candidates_json must be a JSON array of objects");
  // An empty array yields an empty list.
  return std::move(value.as_array());
}

NeuralResult<std::vector<Candidate>> read_candidate_objects(std::string_view candidates_json) {
  // Read as maps, so that a member that is not an object is refused by the
  // reader at its position.
  using ObjectList = std::vector<std::map<std::string, json::Value>>;
  OSTREL_TRY(auto maps, json::from_text<ObjectList>(candidates_json));
  std::vector<Candidate> out;
  out.reserve(maps.size());
  for (auto& m : maps) {
    std::vector<json::Value::Member> members;
    members.reserve(m.size());
    // std::map has already sorted the keys, so the rebuilt object lists its members in ascending
    // key order.
    for (auto& [key, value] : m) members.emplace_back(key, std::move(value));
    out.push_back(json::Value::object(std::move(members)));
  }
  return out;
}

NeuralResult<ConstraintMap> read_constraints(std::string_view constraints_json) {
  OSTREL_TRY(auto constraints, json::from_text<ConstraintMap>(constraints_json));
  return constraints;
}

NeuralResult<std::string> deep_constrained_decision_select_value(std::string_view candidates_json,
                                                                 std::string_view objective,
                                                                 std::string_view constraints_json,
                                                                 std::string_view fallback, double risk_aversion) {
  // fallback comes before risk_aversion in this signature but after it in
  // deep_constrained_decision_select, so the call swaps them.
  OSTREL_TRY(const auto candidates, parse_candidates(candidates_json));
  OSTREL_TRY(const auto constraints, json::from_text<ConstraintMap>(constraints_json));
  OSTREL_TRY(const auto rows,
             deep_constrained_decision_select(candidates, objective, constraints, risk_aversion, fallback));
  return json::to_text(rows);
}

}  // namespace ostrel::neural
