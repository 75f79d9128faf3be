/*
 * Tests the JSON readers and writers for sequence records. Readers accept a record either as a
 * fixed-length array in member order or as an object keyed by member name. The tests pin the exact
 * refusal texts, the prefix each named read_* function adds, the required members and defaults of
 * the configs, and how repeated map keys resolve. Writers are compared against whole expected
 * strings, which fixes key order, doubles spelled with a trailing .0, and null for absent or
 * non-finite values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/json/json.hpp"
#include "forecast/sequence/records.hpp"

namespace ostrel::forecast {
namespace {

// The reader's message without its " at line L column C" suffix.
template <class T>
std::string record_read_error(std::string_view text) {
  // Returns "<ok>" on success. Otherwise it checks that the error carries a position and returns
  // the bare message, so expectations need not depend on where the reader stopped.
  auto r = json::from_text<T>(text);
  if (r) return "<ok>";
  EXPECT_TRUE(r.error().has_position);
  return r.error().message;
}

TEST(SequenceRecords, RowArrayAndObjectForms) {
  // In the array form the six members are positional; null in the four optional slots leaves each
  // of them empty.
  auto row = json::from_text<SequenceRow>(R"(["r1", 0.5, null, null, null, null])");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->row_id, "r1");
  EXPECT_EQ(row->position, 0.5);
  EXPECT_FALSE(row->target || row->reference_axis || row->reference_signal || row->auxiliary_rate);

  // In the object form an unknown member is skipped even when nested, an integer position reads as
  // a double, and a negative auxiliary_rate is accepted.
  auto obj = json::from_text<SequenceRow>(
      R"({"row_id":"r1","extra":{"a":[1,{"b":[]}]},"position":3,"target":null,"auxiliary_rate":-2})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->position, 3.0);
  EXPECT_FALSE(obj->target);
  ASSERT_TRUE(obj->auxiliary_rate);
  EXPECT_EQ(*obj->auxiliary_rate, -2.0);

  // Optional members may be left out entirely as well as given as null.
  auto absent = json::from_text<SequenceRow>(R"({"row_id":"r1","position":3})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->target);
}

TEST(SequenceRecords, RowReaderMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A five-element array lacks one of the six members. Member names are case-sensitive, so Row_Id
  // does not supply row_id. A repeated key is refused, unlike the repeated keys of the weight and
  // prediction maps further down.
  const Case cases[] = {
      {R"(["r1", 0.5, null, null, null])", "invalid length 5, expected struct SequenceRow with 6 elements"},
      {R"({"row_id":"r1"})", "missing field `position`"},
      {R"({"target":1})", "missing field `row_id`"},
      {R"({"Row_Id":"r1","position":1})", "missing field `row_id`"},
      {R"({"row_id":"r1","position":1,"target":2,"target":2})", "duplicate field `target`"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_read_error<SequenceRow>(c.text), c.message) << c.text;

  // Too many elements, a string position, a null position and a non-record
  // are the JSON reader's own refusals.
  for (const char* text : {R"(["r1", 0.5, null, null, null, null, 7])", R"({"row_id":"r1","position":"3"})",
                           R"({"row_id":"r1","position":null})", "3"}) {
    // Only the refusal itself is checked here, because these messages come from the JSON reader.
    EXPECT_NE(record_read_error<SequenceRow>(text), "<ok>") << text;
  }
  // A bare number is refused with a message that names the expected record type.
  EXPECT_NE(record_read_error<SequenceRow>("3").find("struct SequenceRow"), std::string::npos);
}

template <class T>
std::optional<boosting::CoreError> reader_error(const boosting::CoreResult<T>& r) {
  // Reduces a result to just its error, so readers of different record types fit one table of
  // function pointers.
  if (r) return std::nullopt;
  return r.error();
}

TEST(SequenceRecords, NamedReadersPrefixTheArgument) {
  struct Case {
    std::optional<boosting::CoreError> (*read)(std::string_view);
    const char* prefix;
  };
  const Case cases[] = {
      {[](std::string_view t) { return reader_error(read_sequence_frame(t)); }, "invalid sequence frame: "},
      {[](std::string_view t) { return reader_error(read_sequence_series(t)); }, "invalid sequence series: "},
      {[](std::string_view t) { return reader_error(read_reference_signal(t)); }, "invalid reference signal: "},
      {[](std::string_view t) { return reader_error(read_state_space_config(t)); }, "invalid state-space config: "},
      {[](std::string_view t) { return reader_error(read_reference_path_config(t)); },
       "invalid reference path config: "},
      {[](std::string_view t) { return reader_error(read_sequence_candidates(t)); }, "invalid sequence candidates: "},
      {[](std::string_view t) { return reader_error(read_blend_weights(t)); }, "invalid blend weights: "},
      {[](std::string_view t) { return reader_error(read_sequence_actuals(t)); }, "invalid sequence actuals: "},
      {[](std::string_view t) { return reader_error(read_group_prediction_rows(t)); },
       "invalid group prediction rows: "},
      {[](std::string_view t) { return reader_error(read_oof_rows(t)); }, "invalid OOF rows: "},
      {[](std::string_view t) { return reader_error(read_oof_fold(t)); }, "invalid OOF fold: "},
  };
  for (const auto& c : cases) {
    // "true" is valid JSON of the wrong shape for every reader, so each one fails with
    // InvalidArgument, its own prefix and a line/column suffix.
    auto r = c.read("true");
    ASSERT_TRUE(r) << c.prefix;
    EXPECT_EQ(r->kind, boosting::CoreError::Kind::InvalidArgument);
    const std::string text = r->display();
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;
  }
  // The prefix and the position also wrap a missing-member error raised inside a nested row.
  auto series = read_sequence_series(R"({"series_id":"s","rows":[{"row_id":"a"}]})");
  ASSERT_FALSE(series);
  EXPECT_EQ(series.error().display().rfind("invalid sequence series: missing field `position` at line 1 column ", 0),
            0u);
}

TEST(SequenceRecords, ConfigurationsNeedEveryRequiredMember) {
  // In the object form, initial_axis_variance alone is not enough: the message names
  // initial_rate_variance as missing.
  EXPECT_EQ(record_read_error<SequenceStateSpaceConfig>(R"({"initial_axis_variance":2})"),
            "missing field `initial_rate_variance`");
  // In the nine-member array form the sixth slot, rate_observation_variance, may be null, and the
  // fourth is rate_process_variance.
  auto full = read_state_space_config(R"([1,2,0.5,0.25,0.01,null,0.1,2,0])");
  ASSERT_TRUE(full);
  EXPECT_FALSE(full->rate_observation_variance);
  EXPECT_EQ(full->rate_process_variance, 0.25);
  // Array forms must have the exact member count even though these configs have defaults: eight of
  // nine is refused.
  EXPECT_EQ(record_read_error<SequenceStateSpaceConfig>("[1,2,0.5,0.25,0.01,null,0.1,2]"),
            "invalid length 8, expected struct SequenceStateSpaceConfig with 9 elements");
  EXPECT_EQ(record_read_error<ReferencePathConfig>("[1,4,0.01,0]"),
            "invalid length 4, expected struct ReferencePathConfig with 6 elements");
  // SequenceFrame's single member makes an empty array too short, and the message uses the
  // singular "element".
  EXPECT_EQ(record_read_error<SequenceFrame>("[]"), "invalid length 0, expected struct SequenceFrame with 1 element");
  // The defaults of a missing text.
  const SequenceStateSpaceConfig d;
  EXPECT_EQ(d.initial_axis_variance, 1.0);
  EXPECT_EQ(d.axis_process_variance, 0.001);
  EXPECT_EQ(d.signal_observation_variance, 0.01);
  EXPECT_FALSE(d.rate_observation_variance);
  EXPECT_EQ(d.sigma_point_alpha, 0.001);
  EXPECT_EQ(d.sigma_point_beta, 2.0);
  const ReferencePathConfig p;
  EXPECT_EQ(p.student_t_df, 4.0);
  EXPECT_EQ(p.transition_penalty, 0.01);
  EXPECT_FALSE(p.start_axis);
}

TEST(SequenceRecords, StateSpaceAndPathWriters) {
  SequenceStateSpaceResult r;
  // The known row has an observation and an innovation; its infinite covariance entry is written
  // as null.
  SequenceStateRow known{"a", 0.0, 1.5, 0.25, 1.0, 1.5, {{{1.0, 0.5}, {0.5, std::numeric_limits<double>::infinity()}}},
                         0.1, 0.02};
  // The suffix row has no observation, so observed, innovation and innovation_variance are written
  // as null.
  SequenceStateRow suffix{"b",          1.0,         std::nullopt, 1.0, 1.0, 2.0, {{{1.0, 0.0}, {0.0, 1.0}}},
                          std::nullopt, std::nullopt};
  r.points = {known, suffix};
  r.log_likelihood = -1.25;
  EXPECT_EQ(
      write_state_space_result(r),
      R"({"points":[{"row_id":"a","position":0.0,"observed":1.5,"predicted_axis":0.25,"predicted_rate":1.0,)"
      R"("predicted_signal":1.5,"covariance":[[1.0,0.5],[0.5,null]],"innovation":0.1,"innovation_variance":0.02},)"
      R"({"row_id":"b","position":1.0,"observed":null,"predicted_axis":1.0,"predicted_rate":1.0,)"
      R"("predicted_signal":2.0,"covariance":[[1.0,0.0],[0.0,1.0]],"innovation":null,)"
      R"("innovation_variance":null}],"log_likelihood":-1.25})");

  // The path writer spells integral doubles with .0, as in score 0.0.
  ReferencePathResult p{{{"a", 0.5, 2.0, 3.0}}, 0.0};
  EXPECT_EQ(write_reference_path_result(p),
            R"({"points":[{"row_id":"a","position":0.5,"axis":2.0,"signal":3.0}],"score":0.0})");
}

TEST(SequenceRecords, CandidateRecordsRead) {
  auto a = read_sequence_actuals(R"([["s","r",2], {"series_id":"s","row_id":"q","value":1}])");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].series_id, "s");
  EXPECT_EQ((*a)[0].row_id, "r");
  EXPECT_EQ((*a)[0].value, 2.0);

  // Weights: later repeats replace earlier ones; unknown names read fine.
  auto w = read_blend_weights(R"({"b":1,"a":2,"b":3,"nobody":0})");
  ASSERT_TRUE(w);
  // The result is ordered by key: a, b, nobody.
  EXPECT_EQ(*w, (SequenceBlendWeights{{"a", 2.0}, {"b", 3.0}, {"nobody", 0.0}}));
  // An array instead of an object, or a null weight, is refused.
  EXPECT_FALSE(read_blend_weights("[1,2]"));
  EXPECT_FALSE(read_blend_weights(R"({"a":null})"));

  // Array-form length checks name each record type and its member count.
  EXPECT_EQ(record_read_error<SequenceCandidate>(R"(["a"])"),
            "invalid length 1, expected struct SequenceCandidate with 2 elements");
  EXPECT_EQ(record_read_error<SequenceGroupPrediction>(R"(["g","r",1])"),
            "invalid length 3, expected struct SequenceGroupPrediction with 4 elements");
  // The object form of a fold must also include candidates.
  EXPECT_EQ(record_read_error<SequenceOofFold>(R"({"validation_group_id":"v","train_group_ids":[],"actuals":[]})"),
            "missing field `candidates`");
  EXPECT_EQ(record_read_error<SequenceOofCandidateRow>(R"(["g","r",1,{}])"),
            "invalid length 4, expected struct SequenceOofCandidateRow with 5 elements");
  auto rows = read_oof_rows(R"([{"group_id":"g","row_id":"r","actual":1,"candidate_predictions":{"b":1,"a":2,"b":5},)"
                            R"("train_group_ids":["t"]}])");
  ASSERT_TRUE(rows);
  // Inside candidate_predictions a repeated key is not refused: the last value, 5, wins.
  EXPECT_EQ((*rows)[0].candidate_predictions, (std::map<std::string, double>{{"a", 2.0}, {"b", 5.0}}));
}

TEST(SequenceRecords, CandidateRepliesKeyOrder) {
  SequenceBlendResult blend{{{"a", 1.0}}, {{"s", "r1", 2.0}}};
  // Blend output keys come out alphabetically at both levels: predictions before weights, and
  // row_id before series_id and value.
  EXPECT_EQ(write_blend_result(blend),
            R"({"predictions":[{"row_id":"r1","series_id":"s","value":2.0}],"weights":{"a":1.0}})");

  SequenceGroupErrorSummaries groups{{"b", {2, 1.0, 0.5}}, {"a", {1, 2.0, 2.0}}};
  // Groups are written in id order, a before b, while each summary keeps count, rmse, mae, which
  // is not alphabetical.
  EXPECT_EQ(write_group_error_summaries(groups),
            R"({"a":{"count":1,"rmse":2.0,"mae":2.0},"b":{"count":2,"rmse":1.0,"mae":0.5}})");

  std::vector<SequenceOofCandidateRow> rows{{"g", "r1", 1.0, {{"z", 1.0}, {"a", std::nan("")}}, {"t2", "t1"}}};
  // The NaN prediction is written as null and the map is sorted, a before z, but train_group_ids
  // keeps its given order t2, t1.
  EXPECT_EQ(write_oof_rows(rows),
            R"([{"group_id":"g","row_id":"r1","actual":1.0,"candidate_predictions":{"a":null,"z":1.0},)"
            R"("train_group_ids":["t2","t1"]}])");

  SequenceValidationSummary summary{{{2, {"c"}, "s"}}};
  // Summary keys come out alphabetically: known_prefix_rows, prediction_row_ids, series_id.
  EXPECT_EQ(write_validation_summary(summary),
            R"({"series":[{"known_prefix_rows":2,"prediction_row_ids":["c"],"series_id":"s"}]})");
}

}  // namespace
}  // namespace ostrel::forecast
