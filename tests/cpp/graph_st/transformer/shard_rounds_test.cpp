#include "graph_st/transformer/shard_rounds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph_st/io/transformer_records.hpp"

namespace ostrel::graph_st {
namespace {

constexpr std::uint64_t kBase = 0xfeedULL;

LsttnSharedRound shard_round(std::string id, double weight, double value) {
  LsttnSharedRound r;
  r.version = 1;
  r.shard_id = std::move(id);
  r.objective_weight = weight;
  r.base_shared_hash = kBase;
  r.shared.version = 2;
  r.shared.architecture_fingerprint = 11;
  r.shared.backbone_fingerprint = 12;
  r.shared.steps = 100;
  r.shared.segments = {{"input_time", {value}, {value / 2}, {value / 4}}};
  return r;
}

std::string round_text(const LsttnSharedRound& r) {
  auto t = lsttn_round_to_text(r);
  EXPECT_TRUE(t);
  return *t;
}

GraphResult<std::string> reduce(const std::vector<LsttnSharedRound>& rounds, std::uint64_t base = kBase) {
  std::vector<std::string> texts;
  for (const auto& r : rounds) texts.push_back(round_text(r));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  return reduce_shard_rounds(views, base);
}

LsttnSharedState reduced_state(const GraphResult<std::string>& text) {
  EXPECT_TRUE(text) << text.error().display();
  // The reduced text reads back as the shared member of a round.
  auto back = parse_lsttn_round_text(R"({"version":1,"shard_id":"","objective_weight":1.0,"base_shared_hash":0,)"
                                     R"("shared":)" + *text + "}");
  EXPECT_TRUE(back) << back.error().display();
  return back->shared;
}

TEST(ShardRoundReduction, WeightedMeanInShardIdOrder) {
  // b: weight 1, value 10; a: weight 3, value 2 -> 2 x 3 / 4 + 10 x 1 / 4.
  LsttnSharedRound b = shard_round("b", 1.0, 10.0);
  b.shared.steps = 999;
  const LsttnSharedRound a = shard_round("a", 3.0, 2.0);
  auto text = reduce({b, a});
  const LsttnSharedState s = reduced_state(text);
  EXPECT_EQ(s.segments[0].parameters, std::vector<double>{4.0});
  EXPECT_EQ(s.segments[0].first_moment, std::vector<double>{2.0});
  EXPECT_EQ(s.steps, 100u);  // every other member from a, the first id
  // Any input order gives the same bytes.
  EXPECT_EQ(*reduce({a, b}), *text);

  // One round reduces to itself: x x 2.5 / 2.5.
  const LsttnSharedRound one = shard_round("s", 2.5, 0.1);
  EXPECT_EQ(*reduce({one}), *shared_state_to_json(one.shared));

  // x sorts before x1, and is the reference.
  LsttnSharedRound x1 = shard_round("x1", 1.0, 1.0);
  x1.shared.target_mean = 7.0;
  EXPECT_EQ(reduced_state(reduce({x1, shard_round("x", 1.0, 3.0)})).target_mean, 0.0);
}

TEST(ShardRoundReduction, Refusals) {
  const std::string base = "invalid graph temporal frame: LSTTN shared rounds do not share a valid frozen base";
  const std::string incompatible =
      "invalid graph temporal frame: LSTTN shared rounds are architecturally incompatible";
  const std::string duplicate =
      "invalid graph temporal frame: LSTTN shared round contains duplicate shard identities";
  using Edit = void (*)(LsttnSharedRound&);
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
    LsttnSharedRound second = shard_round("b", 1.0, 1.0);
    c.edit_second(second);
    auto r = reduce({shard_round("a", 1.0, 2.0), second});
    EXPECT_EQ(r ? std::string() : r.error().display(), c.expected) << c.name;
  }
  EXPECT_EQ(reduce_shard_rounds({}, kBase).error().display(),
            "invalid graph temporal frame: LSTTN shared round reduction requires at least one round");
  const std::string_view not_a_round[] = {"{\"version\":1}"};
  auto bad = reduce_shard_rounds(not_a_round, kBase);
  EXPECT_EQ(bad.error().kind, GraphForecastError::Kind::Serialization);
  EXPECT_EQ(bad.error().message, "missing field `shard_id` at line 1 column 13");
  // Weights that are finite and positive but overflow the mean: refused, not written as null.
  auto huge = reduce({shard_round("a", 1e308, 1e308), shard_round("b", 1e308, 1e308)});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, GraphForecastError::Kind::Serialization);
}

}  // namespace
}  // namespace ostrel::graph_st
