/*
 * Tests reduce_shard_rounds, which takes round texts and a base hash, refuses sets that break its
 * rules, and otherwise returns one shared state. That state is a weighted mean of the segment
 * vectors, with every other member taken from the round with the smallest shard id. round_of
 * builds a minimal round with a single input_time segment whose three vectors hold value, value/2
 * and value/4, so the means can be worked by hand. reduce_rounds serialises rounds before reducing
 * them. reduced_shared_state reads the result back through the round parser. The last test covers
 * prepare_shard_warm_start: the optimiser is reset when the identity's policy matches, and the
 * model is left untouched on any refusal.
 */
#include "graph_st/transformer/shard_rounds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph_st/io/transformer_records.hpp"
#include "graph_st/transformer/fingerprint.hpp"
#include "train_test_util.hpp"

namespace ostrel::graph_st {
namespace {

// Every round_of round carries this base, and reduce_rounds defaults to it, so the base matches
// unless a case changes one side.
constexpr std::uint64_t kBase = 0xfeedULL;

LsttnSharedRound round_of(std::string id, double weight, double value) {
  LsttnSharedRound r;
  r.version = 1;
  r.shard_id = std::move(id);
  r.objective_weight = weight;
  r.base_shared_hash = kBase;
  r.shared.version = 2;
  r.shared.architecture_fingerprint = 11;
  r.shared.backbone_fingerprint = 12;
  r.shared.steps = 100;
  // Only the first element of each vector is used, so a mean of two rounds is easy to work out.
  // The tests read the first two vectors as parameters and first moment.
  r.shared.segments = {{"input_time", {value}, {value / 2}, {value / 4}}};
  return r;
}

std::string text_of_round(const LsttnSharedRound& r) {
  auto t = lsttn_round_to_text(r);
  // EXPECT rather than ASSERT lets the helper return; the dereference below then relies on
  // serialisation having succeeded.
  EXPECT_TRUE(t);
  return *t;
}

GraphResult<std::string> reduce_rounds(const std::vector<LsttnSharedRound>& rounds, std::uint64_t base = kBase) {
  std::vector<std::string> texts;
  for (const auto& r : rounds) texts.push_back(text_of_round(r));
  // The views are built only after texts has stopped growing, because a reallocation could move
  // the strings they point into.
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return reduce_shard_rounds(views, base);
}

LsttnSharedState reduced_shared_state(const GraphResult<std::string>& text) {
  EXPECT_TRUE(text) << text.error().display();
  // The reduced text reads back as the shared member of a round.
  auto back = parse_lsttn_round_text(R"({"version":1,"shard_id":"","objective_weight":1.0,"base_shared_hash":0,)"
                                     R"("shared":)" + *text + "}");
  EXPECT_TRUE(back) << back.error().display();
  return back->shared;
}

TEST(ShardRoundReduction, WeightedMeanInShardIdOrder) {
  // b: weight 1, value 10; a: weight 3, value 2 -> 2 x 3 / 4 + 10 x 1 / 4.
  LsttnSharedRound b = round_of("b", 1.0, 10.0);
  // b's step count differs so the test can show which round non-averaged members come from. Ids
  // sort as a before b, so steps comes out as a's 100.
  b.shared.steps = 999;
  const LsttnSharedRound a = round_of("a", 3.0, 2.0);
  auto text = reduce_rounds({b, a});
  const LsttnSharedState s = reduced_shared_state(text);
  // Parameters: (2 x 3 + 10 x 1) / 4 = 16 / 4 = 4. First moment: (1 x 3 + 5 x 1) / 4 = 8 / 4 = 2.
  EXPECT_EQ(s.segments[0].parameters, std::vector<double>{4.0});
  EXPECT_EQ(s.segments[0].first_moment, std::vector<double>{2.0});
  EXPECT_EQ(s.steps, 100u);  // every other member from a, the first id
  // Any input order gives the same bytes.
  EXPECT_EQ(*reduce_rounds({a, b}), *text);

  // One round reduces to itself: x x 2.5 / 2.5.
  const LsttnSharedRound one = round_of("s", 2.5, 0.1);
  // A single round reduces to exactly the JSON of its own shared state, so a reduced file and a
  // shared file have the same form.
  EXPECT_EQ(*reduce_rounds({one}), *shared_state_to_json(one.shared));

  // x sorts before x1, and is the reference.
  LsttnSharedRound x1 = round_of("x1", 1.0, 1.0);
  x1.shared.target_mean = 7.0;
  // A mean of the two target means would give 3.5. The result is 0.0, x's default, because x sorts
  // first and its non-averaged members are copied.
  EXPECT_EQ(reduced_shared_state(reduce_rounds({x1, round_of("x", 1.0, 3.0)})).target_mean, 0.0);
}

TEST(ShardRoundReduction, Refusals) {
  const std::string base = "invalid graph temporal frame: LSTTN shared rounds do not share a valid frozen base";
  const std::string incompatible =
      "invalid graph temporal frame: LSTTN shared rounds are architecturally incompatible";
  const std::string duplicate =
      "invalid graph temporal frame: LSTTN shared round contains duplicate shard identities";
  using Edit = void (*)(LsttnSharedRound&);
  // Each case edits only the second round, "b", while the first round, "a", stays valid, so every
  // failure comes from one named edit.
  struct Case {
    const char* name;
    Edit edit_second;
    std::string expected;
  };
  const Case cases[] = {
      {"weight 0", [](LsttnSharedRound& r) { r.objective_weight = 0.0; }, base},
      {"weight negative", [](LsttnSharedRound& r) { r.objective_weight = -1.0; }, base},
      {"version 2", [](LsttnSharedRound& r) { r.version = 2; }, base},
      {"other base", [](LsttnSharedRound& r) { r.base_shared_hash = 1; }, base},
      {"duplicate id", [](LsttnSharedRound& r) { r.shard_id = "a"; }, duplicate},
      {"duplicate id and other base", [](LsttnSharedRound& r) {
         // A duplicate id together with a foreign base reports the base error, so the base is
         // checked before duplicate ids.
         r.shard_id = "a";
         r.base_shared_hash = 1;
       }, base},
      {"shared version", [](LsttnSharedRound& r) { r.shared.version = 3; }, incompatible},
      {"backbone", [](LsttnSharedRound& r) { r.shared.backbone_fingerprint = 0; }, incompatible},
      {"segment count", [](LsttnSharedRound& r) { r.shared.segments.push_back(r.shared.segments[0]); },
       incompatible},
      // Segments are read at the reference's positions: never past a shorter one.
      {"segment shorter", [](LsttnSharedRound& r) { r.shared.segments[0].parameters.clear(); }, incompatible},
      {"segment moment longer", [](LsttnSharedRound& r) { r.shared.segments[0].second_moment.push_back(1.0); },
       incompatible},
      {"segment name", [](LsttnSharedRound& r) { r.shared.segments[0].name = "decoder"; }, incompatible},
  };
  for (const Case& c : cases) {
    LsttnSharedRound second = round_of("b", 1.0, 1.0);
    c.edit_second(second);
    auto r = reduce_rounds({round_of("a", 1.0, 2.0), second});
    // A success maps to an empty string, so an unexpected acceptance still fails and prints the
    // case name.
    EXPECT_EQ(r ? std::string() : r.error().display(), c.expected) << c.name;
  }
  // An empty list is refused outright rather than giving an empty shared state.
  EXPECT_EQ(reduce_shard_rounds({}, kBase).error().display(),
            "invalid graph temporal frame: LSTTN shared round reduction requires at least one round");
  const std::string_view not_a_round[] = {"{\"version\":1}"};
  auto bad = reduce_shard_rounds(not_a_round, kBase);
  EXPECT_EQ(bad.error().kind, GraphForecastError::Kind::Serialization);
  // Parser errors keep their Serialization kind and the parser's line and column in the message.
  EXPECT_EQ(bad.error().message, "missing field `shard_id` at line 1 column 13");
  // Many texts parsed at once: the failure reported is the first in list order.
  const std::string good = text_of_round(round_of("a", 1.0, 1.0));
  std::vector<std::string_view> many(64, good);
  // Index 40 holds the earliest bad text. Its two-element array message is the one expected, not
  // the errors of 41 or 63.
  many[40] = "[1,\"x\"]";
  many[41] = "{\"version\":1}";
  many[63] = "?";
  auto first = reduce_shard_rounds(many, kBase);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "invalid length 2, expected struct LsttnSharedRound with 5 elements at line 1 column 7");
  // Weights whose sum overflows still average: they are scaled before the sum.
  auto huge = reduce_rounds({round_of("a", 1e308, 1e308), round_of("b", 1e308, 1e308)});
  ASSERT_TRUE(huge) << huge.error().display();
  EXPECT_DOUBLE_EQ(reduced_shared_state(huge).segments[0].parameters.at(0), 1e308);
  // A subnormal weight alone keeps its round's values rather than zeroing them.
  EXPECT_EQ(reduced_shared_state(reduce_rounds({round_of("a", 5e-324, 3.0)})).segments[0].parameters,
            std::vector<double>{3.0});
}

TEST(ShardWarmStart, ResetsTheOptimiserForAMatchingPolicy) {
  // The struct and the text below describe the same identity. Storing the struct's policy
  // fingerprint in the state is what lets the text match.
  const LsttnShardIdentity identity{"backbone", "pump", "kW", "registry-1", "2024-01-01", "policy-a", 4};
  const std::string text = R"({"backbone_id":"backbone","equipment_category":"pump","target_unit":"kW",)"
                           R"("node_registry_fingerprint":"registry-1","graph_cutoff":"2024-01-01",)"
                           R"("shard_policy_fingerprint":"policy-a","epoch":4})";
  PaperGraphTransformerForecaster f =
      train_testing::paper_model(GraphTransformerProfile::gated_graph_temporal, false);
  TrainableGraphTransformerState& s = *f.trainable_state;
  s.warm_start_policy_fingerprint = compute_warm_start_policy_fingerprint(identity);
  // Nonzero moments, counters and normalisation values make any reset visible.
  s.first_moment.assign(s.first_moment.size(), 0.5);
  s.second_moment.assign(s.second_moment.size(), 0.25);
  s.steps = 300;
  s.shared_steps = 200;
  s.local_steps = 100;
  s.shard_data_fingerprint = 77;
  s.backbone_fingerprint = 88;
  s.target_scale = 3.0;
  s.normalized_zero = -1.5;
  const PaperGraphTransformerForecaster before = f;

  // The epoch and cutoff are not part of the policy: another episode starts warm.
  std::string next_epoch = text;
  // "\"epoch\":4" is 9 characters. Only the epoch changes, and the warm start is still accepted.
  next_epoch.replace(next_epoch.find("\"epoch\":4"), 9, "\"epoch\":5");
  ASSERT_TRUE(prepare_shard_warm_start(f, next_epoch));
  const TrainableGraphTransformerState& w = *f.trainable_state;
  EXPECT_EQ(w.parameters, before.trainable_state->parameters);
  EXPECT_EQ(w.first_moment, std::vector<double>(s.parameters.size(), 0.0));
  EXPECT_EQ(w.second_moment, std::vector<double>(s.parameters.size(), 0.0));
  // Checks the four counters in one expression.
  EXPECT_EQ(w.steps + w.shared_steps + w.local_steps + w.shard_data_fingerprint, 0u);
  EXPECT_EQ(w.target_scale, 1.0);
  EXPECT_EQ(w.normalized_zero, 0.0);
  EXPECT_EQ(w.backbone_fingerprint, 88u);
  // The warm start keeps the parameters and both fingerprints. It zeroes the optimiser moments and
  // counters and resets the state's target scale and normalised zero, while the model-level
  // target_scale stays as it was.
  EXPECT_EQ(w.warm_start_policy_fingerprint, before.trainable_state->warm_start_policy_fingerprint);
  EXPECT_EQ(f.target_scale, before.target_scale);

  // Refusals leave the model as it was.
  const std::string mismatch = "invalid graph temporal frame: LSTTN warm start rejects an objective or node-policy mismatch";
  std::string other_unit = text;
  // "\"kW\"" is 4 characters. The target unit is part of the policy, so changing it to MW is a
  // mismatch.
  other_unit.replace(other_unit.find("\"kW\""), 4, "\"MW\"");
  PaperGraphTransformerForecaster g = before;
  auto r = prepare_shard_warm_start(g, other_unit);
  EXPECT_EQ(r ? std::string() : r.error().display(), mismatch);
  EXPECT_EQ(g, before);
  // A stored fingerprint of 0 is also refused with the mismatch error when the identity is valid.
  g.trainable_state->warm_start_policy_fingerprint = 0;
  r = prepare_shard_warm_start(g, text);
  EXPECT_EQ(r ? std::string() : r.error().display(), mismatch);
  auto bad = prepare_shard_warm_start(g, R"({"backbone_id":"b"})");
  ASSERT_FALSE(bad);
  // Identity parse errors are wrapped as invalid-frame errors and keep the parser's location.
  EXPECT_EQ(bad.error().display(),
            "invalid graph temporal frame: invalid LSTTN shard identity: missing field `equipment_category` at line 1 "
            "column 19");
  g.trainable_state.reset();
  // A model without trainable state is refused with NotFit once the identity has parsed.
  EXPECT_EQ(prepare_shard_warm_start(g, text).error().kind, GraphForecastError::Kind::NotFit);
  // An unreadable identity is reported before the missing state.
  EXPECT_EQ(prepare_shard_warm_start(g, "[]").error().kind, GraphForecastError::Kind::InvalidFrame);
}

}  // namespace
}  // namespace ostrel::graph_st
