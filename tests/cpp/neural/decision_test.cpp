/*
 * Tests candidate scoring and per-decision selection. objective_score takes a base number chosen
 * by the objective and subtracts a risk term, soft constraints cost 1000 per unit of shortfall or
 * excess, and hard constraints filter candidates out. deep_constrained_decision_select groups
 * candidates by decision_id, ranks them by total score and then candidate_id, and returns one row
 * per decision. When nothing is feasible, the fallback mode decides between an error and a
 * labelled best-effort row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "neural/decision/candidates.hpp"
#include "neural/decision/selection.hpp"

namespace {

using namespace ostrel::neural;
namespace json = ostrel::common::json;

// The candidate is dereferenced after a non-fatal check, so a parse failure is reported with the
// text that caused it.
Candidate cand(std::string_view text) {
  auto v = json::parse_text(text);
  EXPECT_TRUE(v) << text;
  return *v;
}

TEST(CandidateScoring, ObjectivesReadTheFirstPresentNumber) {
  struct Case {
    const char* candidate;
    const char* objective;
    double risk_aversion;
    double score;
  };
  // The risk term is risk_aversion times the first numeric one of risk_score and tail_risk; a text
  // risk_score is skipped, giving 1 − 2·0.2. A present score (7) takes precedence over utility.
  // risk_adjusted_utility subtracts risk_score even at zero aversion (3 − 1 = 2). expected_value
  // takes precedence over candidate_value. probability_weighted_value gives 0.5·8 − 1·1 = 3. A
  // null member is skipped like a missing one.
  const Case cases[] = {
      {R"({"risk_score":"high","tail_risk":0.2,"utility":1})", "other", 2, 1 - 0.4},
      {R"({"utility":3,"risk_score":1})", "max_score", 0.5, 2.5},
      {R"({"score":7,"utility":3,"risk_score":1})", "max_score", 0.5, 6.5},
      {R"({"utility":3,"risk_score":1})", "risk_adjusted_utility", 0, 2},
      {R"({"candidate_value":4})", "min_expected_value", 0, -4},
      {R"({"candidate_value":4,"expected_value":1})", "min_expected_value", 0, -1},
      {R"({"candidate_value":4,"expected_value":1})", "expected_value", 0, 1},
      {R"({"candidate_value":4,"risk_score":2})", "max_expected_value", 1, 2},
      {R"({"utility":1,"calibrated_probability":0.5,"candidate_value":10})", "", 0, 6},
      {R"({"response_probability":0.25,"calibrated_probability":0.5})", "max_response_probability", 0, 0.25},
      {R"({"calibrated_probability":0.5,"candidate_value":8,"tail_risk":1})", "probability_weighted_value", 1, 3},
      {R"({"utility":2,"expected_utility":null})", "Max_Score", 0, 2},
      {R"({"utility":2})", "risk_adjusted_utility", 1, 2},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(objective_score(cand(c.candidate), c.objective, c.risk_aversion), c.score) << c.candidate;
  // An integer and a float JSON number score the same.
  EXPECT_EQ(objective_score(cand(R"({"utility":2})"), "", 0), objective_score(cand(R"({"utility":2.0})"), "", 0));
}

TEST(CandidateScoring, SoftAndHardConstraints) {
  // A missing candidate_value counts as 0, so a soft minimum of 5 costs 5·1000.
  EXPECT_EQ(soft_constraint_penalty(cand("{}"), {{"soft_min_candidate_value", 5}}), 5000);
  EXPECT_EQ(soft_constraint_penalty(cand(R"({"candidate_value":7})"), {{"soft_min_candidate_value", 5}}), 0);
  EXPECT_EQ(soft_constraint_penalty(cand(R"({"tail_risk":0.9})"), {{"soft_max_tail_risk", 0.1}}), 0);
  // The penalties add up: 0.25 over the risk cap, 2 over the value cap and 0.3 under the
  // probability floor, each times 1000. The unknown key adds nothing.
  EXPECT_DOUBLE_EQ(soft_constraint_penalty(cand(R"({"risk_score":0.5,"candidate_value":12,"response_probability":0.2})"),
                                           {{"soft_max_risk_score", 0.25},
                                            {"soft_max_candidate_value", 10},
                                            {"soft_min_response_probability", 0.5},
                                            {"unknown", 1}}),
                   1000 * (0.25 + 2 + 0.3));
  EXPECT_FALSE(satisfies_hard_constraints(cand(R"({"tail_risk":0})"), {{"max_tail_risk", 1}}));
  EXPECT_TRUE(satisfies_hard_constraints(cand(R"({"response_probability":0.5})"),
                                         {{"min_response_probability", 0.5}, {"zzz_unknown", 3}}));
  // Hard bounds are inclusive: 3 fails a minimum of 4 but meets a maximum of 3. A missing value
  // fails a maximum.
  EXPECT_FALSE(satisfies_hard_constraints(cand(R"({"candidate_value":3})"), {{"min_candidate_value", 4}}));
  EXPECT_TRUE(satisfies_hard_constraints(cand(R"({"candidate_value":3})"), {{"max_candidate_value", 3}}));
  EXPECT_FALSE(satisfies_hard_constraints(cand("{}"), {{"max_candidate_value", 3}}));
}

TEST(CandidateScoring, RankingOrder) {
  const ConstraintMap none;
  EXPECT_TRUE(candidate_ranks_before(cand(R"({"utility":1,"candidate_id":"a"})"),
                                     cand(R"({"utility":1,"candidate_id":"b"})"), "", 0, none));
  // The ordering is strict, so a candidate never ranks before an equal one.
  EXPECT_FALSE(candidate_ranks_before(cand(R"({"utility":1,"candidate_id":"a"})"),
                                      cand(R"({"utility":1,"candidate_id":"a"})"), "", 0, none));
  EXPECT_TRUE(candidate_ranks_before(cand(R"({"utility":2,"candidate_id":"z"})"),
                                     cand(R"({"utility":1,"candidate_id":"a"})"), "", 0, none));
  // A missing id ranks as the empty text; a prefix is smaller.
  EXPECT_TRUE(candidate_ranks_before(cand(R"({"utility":1})"), cand(R"({"utility":1,"candidate_id":"a"})"), "", 0, none));
  EXPECT_TRUE(total_ranks_before(1, "ab", 1, "abc"));
  // +0 above -0; a NaN total after every number, even -infinity.
  EXPECT_TRUE(total_ranks_before(0.0, "z", -0.0, "a"));
  EXPECT_TRUE(total_ranks_before(-INFINITY, "z", NAN, "a"));
  EXPECT_FALSE(total_ranks_before(NAN, "a", -INFINITY, "z"));
  EXPECT_TRUE(total_ranks_before(NAN, "a", -NAN, "b"));
}

TEST(DecisionSelection, OneRowPerDecisionInIdOrder) {
  const std::vector<Candidate> cs{
      cand(R"({"decision_id":"b","candidate_id":"x","utility":1,"candidate_value":3})"),
      cand(R"({"decision_id":"a","candidate_id":"y","utility":0.5})"),
      cand(R"({"decision_id":"b","candidate_id":"w","utility":1,"candidate_value":4})"),
  };
  // The output rows are sorted by decision_id, not by input order. A missing candidate_value is
  // reported as 0.0.
  const auto rows = deep_constrained_decision_select(cs, "max_score", {}, 0, "raise");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].decision_id, "a");
  EXPECT_EQ((*rows)[0].candidate_value, 0.0);
  EXPECT_EQ((*rows)[1].candidate_id, "w");  // equal totals: the smaller id
  EXPECT_EQ((*rows)[1].reason_code, "constraints_satisfied");
  // The reported score here equals the utility, because risk aversion and penalties are zero.
  EXPECT_EQ(json::to_text(*rows),
            R"([{"decision_id":"a","candidate_id":"y","candidate_value":0.0,"score":0.5,"reason_code":"constraints_satisfied"},)"
            R"({"decision_id":"b","candidate_id":"w","candidate_value":4.0,"score":1.0,"reason_code":"constraints_satisfied"}])");
  // Equal totals and equal ids keep the input order.
  const std::vector<Candidate> twins{cand(R"({"decision_id":"d","candidate_id":"c","utility":1,"candidate_value":1})"),
                                     cand(R"({"decision_id":"d","candidate_id":"c","utility":1,"candidate_value":2})")};
  // With the same total and the same id, the first candidate in the input wins.
  EXPECT_EQ((*deep_constrained_decision_select(twins, "", {}, 0, "raise"))[0].candidate_value, 1.0);
}

TEST(DecisionSelection, ConstraintsAndFallbacks) {
  const std::vector<Candidate> cs{
      cand(R"({"decision_id":"d","candidate_id":"hi","utility":5,"risk_score":0.5})"),
      cand(R"({"decision_id":"d","candidate_id":"lo","utility":1,"risk_score":0.2})"),
  };
  const ConstraintMap cap{{"max_risk_score", 0.3}};
  // "hi" exceeds the 0.3 risk cap, so the lower-scoring "lo" is picked.
  const auto feasible = deep_constrained_decision_select(cs, "", cap, 0, "raise");
  EXPECT_EQ((*feasible)[0].candidate_id, "lo");
  EXPECT_EQ((*feasible)[0].reason_code, "constraints_satisfied");
  const ConstraintMap tight{{"max_risk_score", 0.1}};
  // When no candidate is feasible, the fallback picks the best candidate overall. The reason code
  // is "fallback:" followed by the mode text as given.
  const auto best_effort = deep_constrained_decision_select(cs, "", tight, 0, "best_effort");
  EXPECT_EQ((*best_effort)[0].candidate_id, "hi");
  EXPECT_EQ((*best_effort)[0].reason_code, "fallback:best_effort");
  // Only the exact text "raise" turns infeasibility into an error. "Raise" and "" fall back.
  EXPECT_EQ((*deep_constrained_decision_select(cs, "", tight, 0, "Raise"))[0].reason_code, "fallback:Raise");
  EXPECT_EQ((*deep_constrained_decision_select(cs, "", tight, 0, ""))[0].reason_code, "fallback:");
  EXPECT_EQ(deep_constrained_decision_select(cs, "", tight, 0, "raise").error().display(),
            "invalid argument: no feasible candidates for decision d");
  // A soft penalty lowers the reported score.
  const auto soft = deep_constrained_decision_select(cs, "", {{"soft_max_risk_score", 0.4}}, 0, "raise");
  EXPECT_EQ((*soft)[0].candidate_id, "lo");
  EXPECT_DOUBLE_EQ((*soft)[0].score, 1.0 - 0.2 * 0.0);
  const auto penalised = deep_constrained_decision_select({cs.data(), 1}, "", {{"soft_max_risk_score", 0.4}}, 0, "raise");
  // Alone, "hi" exceeds the soft cap by 0.1, so it is reported as 5 − 100 = −95.
  EXPECT_DOUBLE_EQ((*penalised)[0].score, 5.0 - 1000 * 0.1);
}

TEST(DecisionSelection, FailuresInCheckOrder) {
  const std::vector<Candidate> none;
  // −0.0 is accepted as a nonnegative risk aversion. With no candidates, the result is an empty
  // list.
  EXPECT_TRUE(deep_constrained_decision_select(none, "", {}, -0.0, "raise")->empty());
  // risk_aversion is checked before any candidate, so the empty list still reports it.
  for (double bad : {double(NAN), double(INFINITY), -1e-300})
    EXPECT_EQ(deep_constrained_decision_select(none, "", {}, bad, "raise").error().display(),
              "invalid argument: risk_aversion must be a nonnegative finite value");
  EXPECT_EQ(deep_constrained_decision_select(std::vector<Candidate>{cand(R"({"decision_id":1})")}, "", {}, 0, "raise")
                .error()
                .display(),
            "invalid argument: decision_id must be a string");
  // Only the chosen candidate needs a text id.
  const std::vector<Candidate> unnamed{cand(R"({"decision_id":"d","utility":2})"),
                                       cand(R"({"decision_id":"d","candidate_id":"c","utility":1})")};
  // The higher-utility candidate has no id and becomes the choice, so selection fails. Without it,
  // the candidate "c" alone succeeds.
  EXPECT_EQ(deep_constrained_decision_select(unnamed, "", {}, 0, "raise").error().display(),
            "invalid argument: candidate_id must be a string");
  EXPECT_EQ((*deep_constrained_decision_select({unnamed.data() + 1, 1}, "", {}, 0, "raise"))[0].candidate_id, "c");
  // The text entry point.
  const auto text = deep_constrained_decision_select_value(
      R"([{"decision_id":"d","candidate_id":"c","candidate_value":1e400}])", "", R"({"max_candidate_value":5})",
      "keep", 0);
  EXPECT_EQ(text.error().kind, NeuralError::Kind::Json);
  EXPECT_EQ(deep_constrained_decision_select_value("[1]", "", "{}", "raise", 0).error().display(),
            "invalid argument: candidates_json must be a JSON array of objects");
}

}  // namespace
