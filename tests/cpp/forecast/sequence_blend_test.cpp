/*
 * Exercises the sequence-candidate blending and out-of-fold tools: the sorted prediction map,
 * blend-weight checks and normalising, fixed and validation-derived blends, the JSON-text entry
 * points, OOF candidate rows, meta-training row checks and per-group error summaries. Most tests
 * feed a table of broken inputs to one function and match the exact message, so each table also
 * fixes which check wins when several fail. blend_candidate and oof_fold build small fixtures, and
 * scaled_blend builds data whose best convex blend is known in closed form.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/json/json.hpp"
#include "forecast/sequence/sequence_tools.hpp"
#include "forecast/sequence/sequence_values.hpp"
#include "sequence_test_util.hpp"

namespace ostrel::forecast {
namespace {

using namespace sequence_test;

// A candidate over series "s" with rows named by `rows`.
SequenceCandidate blend_candidate(std::string name, const std::vector<std::string>& rows,
                                  const std::vector<double>& values, std::string series = "s") {
  // The name is moved in and the prediction list starts empty; values is indexed by each row's
  // position, so it must be at least as long as rows.
  SequenceCandidate c{std::move(name), {}};
  for (std::size_t i = 0; i < rows.size(); ++i) c.predictions.push_back({series, rows[i], values[i]});
  return c;
}

TEST(SequenceBlend, PredictionMapOrderAndMessages) {
  // The map views its input's ids, so the input must outlive it.
  const std::vector<SequenceCandidatePrediction> input = {{"b", "r1", 1.0}, {"a", "r2", 2.0}, {"a", "r10", 3.0}};
  // The map sorts by series_id, then row_id as plain strings, so "a"/"r10" comes before "a"/"r2"
  // ('1' < '2') and series "b" lands last.
  auto m = candidate_prediction_map(input);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].row_id, "r10");
  EXPECT_EQ((*m)[1].row_id, "r2");
  EXPECT_EQ((*m)[2].series_id, "b");

  struct Case {
    std::vector<SequenceCandidatePrediction> list;
    const char* message;
  };
  // A single-space id is rejected like an empty one, so ids are checked after trimming whitespace.
  const Case cases[] = {
      {{}, "candidate predictions must be nonempty"},
      {{{"s", " ", 1.0}}, "candidate prediction ids must be non-empty"},
      {{{"s", "a", kNaN}}, "candidate prediction values must be finite"},
      {{{"s", "a", 1.0}, {"s", "a", 1.0}}, "duplicate candidate prediction row"},
      // The first failure in list order decides.
      {{{"s", "a", 1.0}, {"s", "a", 2.0}, {"s", "b", kInf}}, "duplicate candidate prediction row"},
      {{{"s", "a", 1.0}, {"s", "b", kInf}, {"s", "a", 2.0}}, "candidate prediction values must be finite"},
  };
  // error_text shows each failure with the "invalid input: " prefix.
  for (const auto& c : cases)
    EXPECT_EQ(error_text(candidate_prediction_map(c.list)), "invalid input: " + std::string(c.message));
}

TEST(SequenceBlend, WeightValidation) {
  struct Case {
    SequenceBlendWeights w;
    const char* message;
  };
  // The em-space name fails like an empty one, so trimming covers Unicode whitespace; the last
  // case shows -0.0 passes as non-negative but does not count as positive.
  const Case cases[] = {
      {{}, "sequence blend weights must be nonempty"},
      {{{"\u2003", 1.0}}, "sequence blend candidate names must be non-empty"},
      {{{"a", -1.0}, {"b", kNaN}}, "sequence blend weights must be finite and non-negative"},
      {{{"a", 0.0}, {"b", -0.0}}, "sequence blend requires at least one positive weight"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(validate_blend_weights(c.w)), "invalid input: " + std::string(c.message));
  // The weights are divided by their sum 1 + 3 + (-0.0) = 4, giving 0.25 and 0.75; EXPECT_EQ
  // treats -0.0 and 0.0 as equal, so the zero's sign is not checked.
  auto n = normalize_blend_weights({{"a", 1.0}, {"b", 3.0}, {"c", -0.0}});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (SequenceBlendWeights{{"a", 0.25}, {"b", 0.75}, {"c", -0.0}}));
}

TEST(SequenceBlend, FixedBlendAndItsChecks) {
  const auto a = blend_candidate("a", {"r1", "r2"}, {1.5, -2.0});
  const auto b_reordered = blend_candidate("b", {"r2", "r1"}, {-2.0, 1.5});
  // Weights are not normalised: {2, 2} on equal predictions gives 4p.
  auto out = blend_sequence_candidates({{"a", 2.0}, {"b", 2.0}}, {a, b_reordered});
  ASSERT_TRUE(out) << error_text(out);
  ASSERT_EQ(out->size(), 2u);
  // Rows are matched by id, not list position, and the output follows row order, r1 before r2,
  // whatever order a candidate lists them in.
  EXPECT_EQ((*out)[0].row_id, "r1");
  EXPECT_EQ((*out)[0].value, 6.0);
  EXPECT_EQ((*out)[1].value, -8.0);

  const auto extra = blend_candidate("b", {"r1", "r2", "r3"}, {1, 1, 1});
  struct Case {
    SequenceBlendWeights w;
    std::vector<SequenceCandidate> c;
    const char* message;
  };
  // Alignment is checked even for a candidate with weight zero. With candidates a and b against
  // weights a and zz, the missing weight for b is reported rather than the unknown zz, which only
  // surfaces once every candidate has a weight. An empty candidate list has no message of its own
  // and fails on the first weight name.
  const Case cases[] = {
      {{{"a", 1.0}, {"b", 0.0}}, {a, extra}, "candidate 'b' is not aligned to ensemble rows"},
      {{{"a", 1.0}, {"zz", 1.0}}, {a, b_reordered}, "missing blend weight for candidate 'b'"},
      {{{"a", 1.0}, {"zz", 1.0}}, {a}, "blend weight references unknown candidate 'zz'"},
      {{{"a", 1.0}, {"b", 1.0}}, {}, "blend weight references unknown candidate 'a'"},
      {{{"a", 1.0}}, {a, a}, "duplicate sequence candidate name 'a'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(blend_sequence_candidates(c.w, c.c)), "invalid input: " + std::string(c.message));
}

TEST(SequenceBlend, ValidationDerivedWeights) {
  const std::vector<SequenceCandidatePrediction> actuals{{"s", "r1", 1.0}, {"s", "r2", 2.0}};
  const auto exact = blend_candidate("exact", {"r2", "r1"}, {2.0, 1.0});
  const auto off = blend_candidate("off", {"r1", "r2"}, {2.0, 3.0});  // mse 1
  // off's error is ((2-1)^2 + (3-2)^2)/2 = 1 and exact's is 0; the expected numbers are those of
  // weights proportional to 1/mse with the zero error counted as 1e-12, i.e. 1e12 and 1 before
  // normalising.
  auto w = validation_derived_blend_weights({off, exact}, actuals);
  ASSERT_TRUE(w);
  EXPECT_DOUBLE_EQ(w->at("exact"), 1e12 / (1e12 + 1.0));
  EXPECT_DOUBLE_EQ(w->at("off"), 1.0 / (1e12 + 1.0));
  // A single candidate gets the whole weight exactly.
  EXPECT_EQ(validation_derived_blend_weights({off}, actuals)->at("off"), 1.0);

  struct Case {
    std::vector<SequenceCandidate> c;
    const char* message;
  };
  // An empty list surfaces as the weight-emptiness message, and "x", which lacks row r2, fails
  // alignment against the actuals.
  const Case cases[] = {
      {{}, "sequence blend weights must be nonempty"},
      {{blend_candidate("x", {"r1"}, {1.0})}, "candidate 'x' is not aligned to validation actual rows"},
      {{exact, exact}, "duplicate sequence candidate name 'exact'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(validation_derived_blend_weights(c.c, actuals)), "invalid input: " + std::string(c.message));
  }
  EXPECT_EQ(error_text(constrained_nonnegative_blend_weights({exact, exact}, actuals)),
            "invalid input: duplicate sequence candidate name 'exact'");
  // Empty actuals go through the same prediction-map checks as candidates, hence the
  // candidate-predictions message.
  EXPECT_EQ(error_text(validation_derived_blend_weights({exact}, {})),
            "invalid input: candidate predictions must be nonempty");
}

// Actuals y; a = 2y, b = y/2: the best blend with weights summing to 1 is 1/3, 2/3.
struct ScaledBlend {
  std::vector<SequenceCandidate> candidates;
  std::vector<SequenceCandidatePrediction> actuals;
};
// Worked optimum: w*2y + (1 - w)*y/2 = y gives 1.5w = 0.5, so w_a = 1/3 and w_b = 2/3, an exact
// fit at any scale because candidates and actuals scale together.
ScaledBlend scaled_blend(double scale) {
  const std::vector<double> y{1.0, -1.0, 2.0, -2.0, 0.5};
  const std::vector<std::string> rows{"r1", "r2", "r3", "r4", "r5"};
  ScaledBlend out;
  std::vector<double> a, b;
  for (std::size_t i = 0; i < y.size(); ++i) {
    out.actuals.push_back({"s", rows[i], y[i] * scale});
    a.push_back(2.0 * y[i] * scale);
    b.push_back(0.5 * y[i] * scale);
  }
  out.candidates = {blend_candidate("a", rows, a), blend_candidate("b", rows, b)};
  return out;
}

TEST(SequenceBlend, ConstrainedWeightsMoveToTheOptimumAtAnyScale) {
  const auto unit = scaled_blend(1.0);
  auto w1 = constrained_nonnegative_blend_weights(unit.candidates, unit.actuals);
  ASSERT_TRUE(w1) << error_text(w1);
  EXPECT_NEAR(w1->at("a"), 1.0 / 3.0, 1e-6);
  // The weights stay on the simplex, summing to one to within rounding.
  EXPECT_NEAR(w1->at("a") + w1->at("b"), 1.0, 1e-15);

  // The fixed step would push every weight to zero on data of this size
  // without rescaling; the weights are those of the unit-scale data.
  const auto large = scaled_blend(1000.0);
  auto w1000 = constrained_nonnegative_blend_weights(large.candidates, large.actuals);
  ASSERT_TRUE(w1000) << error_text(w1000);
  // Scaling every value by 1000 multiplies squared errors by 1e6, yet the weights match the
  // unit-scale result to 1e-9.
  EXPECT_NEAR(w1000->at("a"), w1->at("a"), 1e-9);
  EXPECT_NEAR(w1000->at("b"), w1->at("b"), 1e-9);

  // A lone candidate keeps weight 1.
  auto lone = constrained_nonnegative_blend_weights({large.candidates[0]}, large.actuals);
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->at("a"), 1.0);
}

TEST(SequenceBlend, BlendValueModes) {
  const std::string cands = R"([{"name":"a","predictions":[["t","r2",2],["s","r9",1]]}])";
  // Mode names match without case ("FIXED"), and fixed mode never parses the actuals, so "not
  // json" does no harm. Predictions come back sorted by series then row, s/r9 before t/r2, with
  // whole numbers written as 1.0.
  EXPECT_EQ(
      *sequence_blend_value(cands, R"({"a":1.0})", "not json", "FIXED"),
      R"({"predictions":[{"row_id":"r9","series_id":"s","value":1.0},{"row_id":"r2","series_id":"t","value":2.0}],)"
      R"("weights":{"a":1.0}})");
  // In validation mode a lone candidate gets weight 1 whatever the actuals; t/r2 is off by 2 here
  // and still keeps it.
  EXPECT_EQ(
      *sequence_blend_value(cands, std::nullopt, R"([["s","r9",1],["t","r2",4]])", "Validation"),
      R"({"predictions":[{"row_id":"r9","series_id":"s","value":1.0},{"row_id":"r2","series_id":"t","value":2.0}],)"
      R"("weights":{"a":1.0}})");

  struct Case {
    const char* candidates;
    std::optional<std::string_view> weights, actuals;
    const char* mode;
    const char* message;
  };
  // " fixed" is unknown, so mode names are not trimmed, and the message quotes the name as given.
  // The two modes that need actuals ask for them before parsing weights, so the malformed "{" is
  // never reported.
  const Case cases[] = {
      {cands.c_str(), R"({"a":1})", std::nullopt, " fixed", "unknown sequence blend mode \" fixed\""},
      {"{}", R"({"a":1})", std::nullopt, "nope", nullptr},  // candidates are read first
      {cands.c_str(), std::nullopt, "[]", "fixed", "fixed sequence blending requires weights_json"},
      {cands.c_str(), "{", std::nullopt, "constrained", "validation-derived sequence blending requires actuals_json"},
      {cands.c_str(), "{", std::nullopt, "nonnegative", "validation-derived sequence blending requires actuals_json"},
      {cands.c_str(), R"({"a":1,"b":2})", std::nullopt, "fixed",
       "invalid input: blend weight references unknown candidate 'b'"},
  };
  for (const auto& c : cases) {
    auto r = sequence_blend_value(c.candidates, c.weights, c.actuals, c.mode);
    ASSERT_FALSE(r) << c.mode;
    if (c.message) {
      EXPECT_EQ(r.error().display(), c.message);
    } else {
      // Parse failures carry a context prefix followed by parser detail, so only the prefix is
      // compared.
      EXPECT_EQ(r.error().display().rfind("invalid sequence candidates: ", 0), 0u);
    }
  }
  // Weights must be a JSON object; an array fails under its own prefix.
  auto bad_weights = sequence_blend_value(cands, "[1]", std::nullopt, "fixed");
  EXPECT_EQ(bad_weights.error().display().rfind("invalid blend weights: ", 0), 0u);
  // The long mode name is accepted; the one-element actual row fails to parse.
  auto bad_actuals = sequence_blend_value(cands, std::nullopt, R"([["s"]])", "constrained_nonnegative_linear_blend");
  EXPECT_EQ(bad_actuals.error().display().rfind("invalid sequence actuals: ", 0), 0u);
}

// ---- out-of-fold rows and group errors ----

SequenceOofFold oof_fold() {
  // Actuals and candidate rows are out of row order and candidate names out of alphabetical order,
  // so any sorting shows in the output; every series id equals the validation group g.
  SequenceOofFold f;
  f.validation_group_id = "g";
  f.train_group_ids = {"t2", "t1"};
  f.actuals = {{"g", "r2", 2.0}, {"g", "r1", 1.0}};
  f.candidates = {blend_candidate("z", {"r1", "r2"}, {1.5, 2.5}, "g"),
                  blend_candidate("a", {"r2", "r1"}, {3.0, 0.5}, "g")};
  return f;
}

TEST(SequenceOof, RowsInKeyOrderWithEveryCandidate) {
  // The fold goes out through json::to_text and back in through the text entry point, so the round
  // trip is covered too.
  auto text = sequence_generate_group_oof_candidate_rows_value(json::to_text(oof_fold()));
  ASSERT_TRUE(text) << error_text(text);
  // Rows come out sorted by row_id, each candidate_predictions map is keyed by name (a before z),
  // and train_group_ids keep their given order t2, t1.
  EXPECT_EQ(
      *text,
      R"([{"group_id":"g","row_id":"r1","actual":1.0,"candidate_predictions":{"a":0.5,"z":1.5},"train_group_ids":["t2","t1"]},)"
      R"({"group_id":"g","row_id":"r2","actual":2.0,"candidate_predictions":{"a":3.0,"z":2.5},"train_group_ids":["t2","t1"]}])");
}

TEST(SequenceOof, FoldMessagesInOrder) {
  struct Case {
    void (*edit)(SequenceOofFold&);
    const char* message;
  };
  // The table follows the order in which the checks run. The "\t" id fails after trimming although
  // the list is nonempty. With candidates and actuals both cleared, the candidate count is
  // reported, so it is checked first; empty actuals alone go through the prediction-map check.
  // Both a missing row and an extra row fail alignment.
  const Case cases[] = {
      {[](auto& f) { f.validation_group_id = " "; }, "OOF validation_group_id must be non-empty"},
      {[](auto& f) { f.train_group_ids.clear(); }, "OOF train_group_ids must be nonempty"},
      {[](auto& f) { f.train_group_ids.push_back("\t"); }, "OOF train_group_ids must be non-empty"},
      // Leakage is found before any actual or candidate is looked at.
      {[](auto& f) {
         f.train_group_ids.push_back("g");
         f.actuals.clear();
         f.candidates.clear();
       },
       "leakage check failed: validation group 'g' appears in its training groups"},
      {[](auto& f) {
         f.candidates.clear();
         f.actuals.clear();
       },
       "OOF candidate generation requires at least one candidate"},
      {[](auto& f) { f.actuals.clear(); }, "candidate predictions must be nonempty"},
      {[](auto& f) { f.actuals[0].series_id = "h"; }, "OOF actual series_id 'h' does not match validation group 'g'"},
      {[](auto& f) { f.candidates[1].name = ""; }, "OOF candidate names must be non-empty"},
      {[](auto& f) { f.candidates[1] = f.candidates[0]; }, "duplicate OOF candidate name 'z'"},
      {[](auto& f) { f.candidates[1].predictions.pop_back(); },
       "OOF candidate 'a' is not aligned to validation actual rows"},
      {[](auto& f) {
         f.candidates[0].predictions.push_back({"g", "r3", 1.0});
       },
       "OOF candidate 'z' is not aligned to validation actual rows"},
      {[](auto& f) { f.candidates[0].predictions[0].value = kNaN; }, "candidate prediction values must be finite"},
  };
  for (const auto& c : cases) {
    // Each case starts again from the valid fold.
    auto f = oof_fold();
    c.edit(f);
    EXPECT_EQ(error_text(generate_group_oof_candidate_rows(f)), "invalid input: " + std::string(c.message))
        << c.message;
  }
}

TEST(SequenceOof, MetaTrainingRowChecks) {
  const SequenceOofCandidateRow ok{"g", "r", 1.0, {}, {}};
  // Duplicate rows pass, and a blank training group id " " is not rejected by this check.
  EXPECT_TRUE(validate_oof_meta_training_rows({ok, ok, {"g", "r", 1.0, {{"a", 1.0}}, {" "}}}));
  struct Case {
    std::vector<SequenceOofCandidateRow> rows;
    const char* message;
  };
  // Leakage compares ids untrimmed: "g " is not "g", so the first row of the last case passes and
  // row h fails. A non-finite actual is reported before a leak in the same row.
  const Case cases[] = {
      {{}, "OOF meta-training rows must be nonempty"},
      {{ok, {"g", "", 1.0, {}, {}}}, "OOF group_id and row_id must be non-empty"},
      {{{"g", "r", kInf, {}, {"g"}}}, "OOF actuals and candidate predictions must be finite"},
      {{{"g", "r", 1.0, {{"a", 1.0}, {"b", kNaN}}, {}}}, "OOF actuals and candidate predictions must be finite"},
      {{{"g", "r", 1.0, {}, {"x", "g"}}}, "leakage check failed: validation group 'g' appears in its training groups"},
      {{{"g", "r", 1.0, {}, {"g "}}, {"h", "r", 1.0, {}, {"h"}}},
       "leakage check failed: validation group 'h' appears in its training groups"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(validate_oof_meta_training_rows(c.rows)), "invalid input: " + std::string(c.message));
  // Rows are read as five-element arrays in field order: group, row, actual, candidate map,
  // training groups.
  EXPECT_TRUE(sequence_validate_oof_meta_training_value(R"([["g","r",1,{},[]]])"));
  EXPECT_EQ(sequence_validate_oof_meta_training_value("{}").error().display().rfind("invalid OOF rows: ", 0), 0u);
}

TEST(SequenceOof, GroupErrorSummaries) {
  // Group a has absolute errors 1 and 3, giving mae 2 and rmse sqrt((1 + 9)/2) = sqrt 5; group b
  // has 2 and 0, giving mae 1 and rmse sqrt 2. Both a/r1 rows are counted, and groups come out in
  // key order.
  auto text = sequence_group_error_summary_value(R"([["b","r1",3,1],["a","r1",1,2],["a","r1",1,4],["b","r2",0,0]])");
  ASSERT_TRUE(text) << error_text(text);
  EXPECT_EQ(
      *text,
      R"({"a":{"count":2,"rmse":2.23606797749979,"mae":2.0},"b":{"count":2,"rmse":1.4142135623730951,"mae":1.0}})");
  auto single = summarize_group_errors({{"g", "r", 3.0, 1.0}});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->at("g").count, 1u);
  // One row with error 2 gives rmse and mae both exactly 2.
  EXPECT_EQ(single->at("g").rmse, 2.0);
  EXPECT_EQ(single->at("g").mae, 2.0);

  EXPECT_EQ(error_text(summarize_group_errors({})), "invalid input: group predictions must be nonempty");
  // A whitespace-only row id fails like an empty one.
  EXPECT_EQ(error_text(summarize_group_errors({{"g", " ", 1.0, 1.0}})),
            "invalid input: group prediction ids must be non-empty");
  EXPECT_EQ(error_text(summarize_group_errors({{"g", "r", 1.0, kNaN}})),
            "invalid input: group prediction actuals and predictions must be finite");
  EXPECT_EQ(sequence_group_error_summary_value("[1]").error().display().rfind("invalid group prediction rows: ", 0),
            0u);
}

}  // namespace
}  // namespace ostrel::forecast
