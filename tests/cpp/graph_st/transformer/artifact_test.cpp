/*
 * Checks the JSON form of the paper graph transformer forecaster. It covers the exact text of an
 * unfitted model, byte-for-byte round trips of fitted models, and the compatibility check that
 * both writing and reading apply. It also covers refusal of non-finite numbers, reading from the
 * object and array forms, and the expansion of compact shard-local state into full vectors.
 * Fixtures come from paper_model and cpu_selection in the shared test utilities.
 * artifact_read_error turns each read outcome into one string, so every case compares a single
 * expected text.
 */
#include "graph_st/transformer/artifact.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "graph_st/io/records.hpp"
#include "graph_st/io/transformer_records.hpp"
#include "graph_st/transformer/shard.hpp"
#include "train_test_util.hpp"

namespace ostrel::graph_st {
namespace {

using namespace train_testing;

// Used through EXPECT_PRED2 so that a failure prints both the whole text and the missing part.
bool artifact_text_has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
using Profile = GraphTransformerProfile;

// Gives "<read>" when reading succeeds and the displayed error otherwise, so accepted and refused
// texts are compared the same way.
std::string artifact_read_error(std::string_view text) {
  auto m = paper_transformer_from_json(text);
  return m ? std::string("<read>") : m.error().display();
}

// The exact text pins the member order and the defaults. Absent optional members are written as
// null, whole doubles keep a ".0" as in target_mean, and weight_decay is written as 0.00001 rather
// than in exponent form.
TEST(PaperTransformerJson, UnfittedModelWritesEveryMemberAndReadsBack) {
  PaperGraphTransformerConfig config;
  config.backend = cpu_selection();
  auto made = new_paper_graph_transformer(config);
  ASSERT_TRUE(made);
  auto text = paper_transformer_to_json(*made);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text,
            "{\"config\":{\"profile\":\"heterogeneous_mo_e\",\"lookback\":12,\"hidden_size\":16,\"attention_heads\":4,"
            "\"graph_order\":2,\"experts\":4,\"periodicity\":24,\"recent_window\":12,\"epochs\":80,"
            "\"learning_rate\":0.01,\"weight_decay\":0.00001,\"batch_size\":32,"
            "\"backend\":{\"requested\":\"cpu\",\"selected\":\"cpu\",\"available\":[\"cpu\"]}},"
            "\"node_ids\":[],\"frequency\":\"\",\"horizon\":0,\"adjacency\":null,\"trainable_state\":null,"
            "\"history\":[],\"history_time_features\":null,\"covariate_roles\":null,\"owner_mask\":[],"
            "\"fit_activation_tape_bytes\":0,\"fit_frozen_patch_cache_bytes\":0,\"target_mean\":0.0,"
            "\"target_scale\":1.0}");
  auto back = paper_transformer_from_json(*text);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, *made);

  // Unfitted records are taken as they stand, mismatched members and all.
  PaperGraphTransformerForecaster odd = *made;
  // One history row of two values and a one-entry mask don't match a model with no nodes and
  // horizon 0. The model has no trainable state, so none of this is checked.
  odd.history = {{1.0, 2.0}};
  odd.owner_mask = {true};
  odd.horizon = 0;
  auto odd_text = paper_transformer_to_json(odd);
  ASSERT_TRUE(odd_text);
  auto odd_back = paper_transformer_from_json(*odd_text);
  ASSERT_TRUE(odd_back) << odd_back.error().display();
  EXPECT_EQ(*odd_back, odd);
}

TEST(PaperTransformerJson, FittedModelRoundTripsByteForByte) {
  // Both fixture variants, with and without phases, must survive the round trip unchanged.
  for (bool phases : {false, true}) {
    const PaperGraphTransformerForecaster f = paper_model(Profile::long_short_fusion, phases);
    auto text = paper_transformer_to_json(f);
    ASSERT_TRUE(text) << text.error().display();
    // The written form is compact, with no spaces or newlines anywhere.
    EXPECT_EQ(text->find_first_of(" \n"), std::string::npos);
    // Trailing whitespace after the object is accepted on read.
    auto back = paper_transformer_from_json(*text + " \n");
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, f);
    auto again = paper_transformer_to_json(*back);
    ASSERT_TRUE(again);
    // Writing the read-back model gives the same bytes, so the writer's output depends only on the
    // model's contents.
    EXPECT_EQ(*again, *text);
  }
}

TEST(PaperTransformerJson, CompatibilityRules) {
  // Refusals are displayed with the frame-error prefix in front of the shared message constant.
  const std::string incompatible = std::string("invalid graph temporal frame: ") + kPaperArtifactIncompatible;
  const std::string role = std::string("invalid graph temporal frame: ") + kTimeOfDayRoleMissing;
  using Model = PaperGraphTransformerForecaster;
  struct Case {
    const char* name;
    void (*edit)(Model&);
    bool phases;
    // Each case edits a fresh fitted model. "experts changed" is accepted, which shows the expert
    // count is not among the members the check compares.
    std::string expected;  // "" when accepted
  };
  // "role refusal first" breaks both the roles and the parameter count but expects the role
  // message, so the role check runs before the size checks. "history of lookback rows" accepts 4
  // rows while 3 are refused, so four rows is the shortest history this fixture allows.
  const Case cases[] = {
      {"as fitted", [](Model&) {}, true, ""},
      {"parameters one short", [](Model& m) { m.trainable_state->parameters.pop_back(); }, false, incompatible},
      {"second moment one long", [](Model& m) { m.trainable_state->second_moment.push_back(0.0); }, false,
       incompatible},
      {"owner mask one long", [](Model& m) { m.owner_mask.push_back(true); }, false, incompatible},
      {"experts changed", [](Model& m) { m.config.experts = 7; }, false, ""},
      {"lookback changed", [](Model& m) { m.config.lookback = 5; }, false, incompatible},
      {"hidden changed", [](Model& m) { m.config.hidden_size = 8; }, false, incompatible},
      {"horizon changed", [](Model& m) { m.horizon = 2; }, false, incompatible},
      {"history row short", [](Model& m) { m.history[3].pop_back(); }, false, incompatible},
      {"empty history", [](Model& m) { m.history.clear(); }, false, incompatible},
      {"time feature rows", [](Model& m) { m.history_time_features->pop_back(); }, true, incompatible},
      {"roles without time of day", [](Model& m) { m.covariate_roles = std::vector<std::string>{"x"}; }, true, role},
      {"no roles", [](Model& m) { m.covariate_roles.reset(); }, true, role},
      {"role refusal first", [](Model& m) {
         m.covariate_roles.reset();
         m.trainable_state->parameters.pop_back();
       }, true, role},
      // A stored model must also be one prediction can run on.
      {"horizon 0", [](Model& m) {
         m.horizon = 0;
         m.trainable_state->horizons = 0;
       }, false, incompatible},
      {"history shorter than lookback", [](Model& m) { m.history.resize(3); }, false, incompatible},
      {"history of lookback rows", [](Model& m) { m.history.resize(4); }, false, ""},
      {"configuration rule", [](Model& m) { m.config.batch_size = 0; }, false, incompatible},
      {"adjacency beyond the nodes", [](Model& m) { m.adjacency->indices[0] = 3; }, false, incompatible},
      {"adjacency row starts short", [](Model& m) { m.adjacency->indptr.pop_back(); }, false, incompatible},
      {"unfitted, anything goes", [](Model& m) {
         m.trainable_state.reset();
         m.owner_mask.clear();
         m.horizon = 0;
       }, true, ""},
  };
  for (const Case& c : cases) {
    Model m = paper_model(Profile::gated_graph_temporal, c.phases);
    c.edit(m);
    auto checked = check_paper_artifact_compatibility(m);
    EXPECT_EQ(checked ? std::string() : checked.error().display(), c.expected) << c.name;
    // The same verdict on the way out and on the way in.
    auto text = paper_transformer_to_json(m);
    // The writer applies the same check and must fail with the same text.
    EXPECT_EQ(text ? std::string() : text.error().display(), c.expected) << c.name;
    if (c.expected.empty()) {
      ASSERT_TRUE(text);
      EXPECT_EQ(artifact_read_error(*text), "<read>") << c.name;
    } else {
      // Refused models go through the generic JSON writer, which skips the check, so the reader's
      // own check is what gets tested.
      Model unchecked = m;
      std::string raw = common::json::to_text(unchecked, common::json::Layout::Compact);
      EXPECT_EQ(artifact_read_error(raw), c.expected) << c.name;
    }
  }
}

// A NaN is a Serialization error that names the exact member path, here
// trainable_state.first_moment[5].
TEST(PaperTransformerJson, NonFiniteValuesAreRefused) {
  PaperGraphTransformerForecaster m = paper_model(Profile::gated_graph_temporal, false);
  m.trainable_state->first_moment[5] = std::nan("");
  auto text = paper_transformer_to_json(m);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, GraphForecastError::Kind::Serialization);
  EXPECT_PRED2(artifact_text_has, text.error().message, ("trainable_state.first_moment[5]"));
  // A model holding one is also not a model prediction may run on.
  auto checked = check_paper_artifact_compatibility(m);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, kPaperArtifactIncompatible);
  // Text cannot carry one back: null is not a number.
  m = paper_model(Profile::gated_graph_temporal, false);
  // Infinity is refused like NaN, and the error names target_scale.
  m.target_scale = std::numeric_limits<double>::infinity();
  auto scale = paper_transformer_to_json(m);
  ASSERT_FALSE(scale);
  EXPECT_PRED2(artifact_text_has, scale.error().message, ("target_scale"));
}

TEST(PaperTransformerJson, ReadingForms) {
  const PaperGraphTransformerForecaster f = paper_model(Profile::gated_graph_temporal, true);
  // The full value tree of the fitted model supplies the elements for the array form below.
  const common::json::Value full = common::json::to_value(f);
  auto text_of = [](const PaperGraphTransformerForecaster& m) {
    return common::json::to_text(m, common::json::Layout::Compact);
  };
  // The four optional members may be missing; owner_mask may not.
  PaperGraphTransformerForecaster bare;
  bare.config.backend = cpu_selection();
  bare.node_ids = {"a"};
  std::string t = text_of(bare);
  // Each removal includes the leading comma, so the remaining object stays valid JSON.
  for (const char* member : {",\"adjacency\":null", ",\"trainable_state\":null", ",\"history_time_features\":null",
                             ",\"covariate_roles\":null"}) {
    const auto at = t.find(member);
    ASSERT_NE(at, std::string::npos) << member;
    t.erase(at, std::string(member).size());
  }
  auto read = paper_transformer_from_json(t);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, bare);
  // owner_mask is the one member that may not be left out of the object form.
  const auto mask_at = t.find(",\"owner_mask\":[]");
  std::string no_mask = t;
  no_mask.erase(mask_at, std::string(",\"owner_mask\":[]").size());
  EXPECT_PRED2(artifact_text_has, artifact_read_error(no_mask), ("serialization error: missing field `owner_mask`"));
  EXPECT_PRED2(artifact_text_has, artifact_read_error(text_of(f) + "x"), ("serialization error: trailing characters"));
  // A bare number is reported as the wrong type, with its position.
  EXPECT_PRED2(artifact_text_has, artifact_read_error("7"), ("expected struct PaperGraphTransformerForecaster at line 1"));

  // Array form: the ended array names the first required member it lacks.
  std::vector<std::string> elements;
  // These 14 names must follow the forecaster's member order, because the array form is read by
  // position.
  const std::vector<std::string> keys = {"config", "node_ids", "frequency", "horizon", "adjacency",
                                         "trainable_state", "history", "history_time_features", "covariate_roles",
                                         "owner_mask", "fit_activation_tape_bytes", "fit_frozen_patch_cache_bytes",
                                         "target_mean", "target_scale"};
  for (const std::string& k : keys) {
    std::string e;
    common::json::Writer w(e, common::json::Layout::Compact);
    w.set_signed_exponent(true);
    // Each member is written as its own compact value, to be spliced into an array.
    w.value(*full.find(k));
    elements.push_back(e);
  }
  auto array_of = [&](std::size_t n) {
    std::string a = "[";
    for (std::size_t i = 0; i < n; ++i) a += (i ? "," : "") + elements[i];
    return a + "]";
  };
  auto whole = paper_transformer_from_json(array_of(14));
  ASSERT_TRUE(whole) << whole.error().display();
  EXPECT_EQ(*whole, f);
  // Each pair is the number of elements given and the length the error reports. The reported
  // length is the position of the first missing member that the array form requires.
  // trainable_state, history_time_features and covariate_roles are skipped, but adjacency is not.
  // For example, 7 elements stop before history_time_features and covariate_roles, both skippable,
  // so the error names 9, the position of owner_mask.
  const std::pair<std::size_t, std::size_t> counts[] = {{3, 3}, {4, 4}, {5, 6}, {6, 6}, {7, 9},
                                                        {8, 9}, {9, 9},  {10, 10}, {13, 13}};
  for (auto [n, count] : counts)
    EXPECT_PRED2(artifact_text_has, artifact_read_error(array_of(n)),
                ("invalid length " + std::to_string(count) +
                          ", expected struct PaperGraphTransformerForecaster with 14 elements"))
        << n;
  // Adding ",1" before the closing bracket makes 15 elements, which the reader reports as trailing
  // characters.
  EXPECT_PRED2(artifact_text_has, artifact_read_error(array_of(14).insert(array_of(14).size() - 1, ",1")), ("trailing characters"));
}

// The compact shard-local form keeps only the stretches outside the shared
// segments; reading it gives full vectors, zero in the shared segments.
TEST(PaperTransformerJson, ShardLocalStateIsExpandedOnRead) {
  const PaperGraphTransformerForecaster f = paper_model(Profile::gated_graph_temporal, false);
  // The ranges mark the stretches of the state that lie outside the shared segments.
  const auto ranges = compute_local_parameter_ranges(*f.trainable_state);
  PaperGraphTransformerForecaster local = f;
  TrainableGraphTransformerState& s = *local.trainable_state;
  // The parameters and both moments are cut down to the local stretches, joined in range order.
  for (std::vector<double>* v : {&s.parameters, &s.first_moment, &s.second_moment}) {
    std::vector<double> kept;
    for (auto [b, e] : ranges) kept.insert(kept.end(), v->begin() + b, v->begin() + e);
    *v = kept;
  }
  s.local_parameter_ranges = ranges;
  // The generic writer emits local_parameter_ranges while it is set.
  const std::string text = common::json::to_text(local, common::json::Layout::Compact);
  EXPECT_NE(text.find("\"local_parameter_ranges\":[["), std::string::npos);
  auto read = paper_transformer_from_json(text);
  ASSERT_TRUE(read) << read.error().display();
  const TrainableGraphTransformerState& full = *read->trainable_state;
  // After reading, the state holds full-length vectors and no ranges.
  EXPECT_FALSE(full.local_parameter_ranges);
  ASSERT_EQ(full.parameters.size(), f.trainable_state->parameters.size());
  std::vector<bool> is_local(full.parameters.size(), false);
  for (auto [b, e] : ranges)
    for (auto i = b; i < e; ++i) is_local[i] = true;
  for (std::size_t i = 0; i < full.parameters.size(); ++i) {
    // Local positions keep their fitted values, and shared positions read back as zero.
    EXPECT_EQ(full.parameters[i], is_local[i] ? f.trainable_state->parameters[i] : 0.0) << i;
    EXPECT_EQ(full.first_moment[i], is_local[i] ? f.trainable_state->first_moment[i] : 0.0) << i;
  }
  auto again = paper_transformer_to_json(*read);
  ASSERT_TRUE(again);
  // Writing the expanded model drops the ranges member.
  EXPECT_EQ(again->find("local_parameter_ranges"), std::string::npos);

  // Ranges that do not describe the vectors.
  const std::string compact = "invalid graph temporal frame: compact shard-local LSTTN state is incompatible";
  using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  const std::uint64_t total = f.trainable_state->parameters.size();
  struct Case {
    const char* name;
    Ranges ranges;
    std::size_t values;
    const std::string expected;
  };
  // Each range must be non-empty, ascending and within total, and the value count must equal the
  // summed range lengths. For example, {0,10} needs 10 values but gets 9. No ranges with no values
  // is accepted and gives all-zero vectors of the full length.
  const Case cases[] = {
      {"empty range", {{0, 0}}, 0, compact},
      {"reversed", {{5, 3}}, 2, compact},
      {"one value short", {{0, 10}}, 9, compact},
      {"past the end", {{total - 2, total + 1}}, 3, compact},
      {"no ranges: all zero", {}, 0, ""},
  };
  for (const Case& c : cases) {
    PaperGraphTransformerForecaster m = f;
    // All three vectors are replaced by c.values ones, so only the ranges decide whether the state
    // is accepted.
    m.trainable_state->parameters.assign(c.values, 1.0);
    m.trainable_state->first_moment.assign(c.values, 1.0);
    m.trainable_state->second_moment.assign(c.values, 1.0);
    m.trainable_state->local_parameter_ranges = c.ranges;
    auto r = paper_transformer_from_json(common::json::to_text(m, common::json::Layout::Compact));
    EXPECT_EQ(r ? std::string() : r.error().display(), c.expected) << c.name;
    if (r) { EXPECT_EQ(r->trainable_state->second_moment, std::vector<double>(total, 0.0)) << c.name; }
  }
}

}  // namespace
}  // namespace ostrel::graph_st
