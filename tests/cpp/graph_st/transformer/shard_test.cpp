// Shared state, local ranges and the shard file primitives.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/siphash.hpp"
#include "fit_test_util.hpp"
#include "graph_st/transformer/shard.hpp"

namespace ostrel::graph_st {
namespace {

namespace fs = std::filesystem;

// Every moment index holds a distinct value, and the three step counters differ, so any copy, loss
// or swap shows in a comparison.
TrainableGraphTransformerState varied_state() {
  TrainableGraphTransformerState s = new_trainable_graph_transformer_state(3, 4, 2, 4, 2, 3, 1, 2, 1);
  for (std::size_t k = 0; k < s.parameters.size(); ++k) {
    s.first_moment[k] = 0.001 * static_cast<double>(k);
    s.second_moment[k] = 0.5 + static_cast<double>(k);
  }
  s.architecture_fingerprint = 11;
  s.backbone_fingerprint = 22;
  s.steps = 300;
  s.shared_steps = 40;
  s.local_steps = 650;
  return s;
}

TEST(GraphTransformerShard, BuildThenApplyRoundTrips) {
  TrainableGraphTransformerState s = varied_state();
  // The shared state takes its steps from shared_steps (40), not from steps (300), and records the
  // given target mean, 1.5.
  const LsttnSharedState shared = build_shared_state(s, 1.5, 2.5);
  EXPECT_EQ(shared.version, 2u);
  EXPECT_EQ(shared.steps, 40u);
  EXPECT_EQ(shared.target_mean, 1.5);
  ASSERT_EQ(shared.segments.size(), 5u);
  EXPECT_EQ(shared.segments[1].name, "attention");
  const auto before = s;
  // Applying a state's own shared view changes none of its vectors.
  ASSERT_TRUE(apply_shared_state(s, shared));
  EXPECT_EQ(s.parameters, before.parameters);
  EXPECT_EQ(s.first_moment, before.first_moment);
  EXPECT_EQ(s.second_moment, before.second_moment);
  EXPECT_EQ(s.shared_steps, 40u);

  LsttnSharedState later = shared;
  later.steps = 500;
  ASSERT_TRUE(apply_shared_state(s, later));
  // shared_steps takes the incoming 500, while steps becomes the largest of the three counts.
  EXPECT_EQ(s.shared_steps, 500u);
  EXPECT_EQ(s.steps, 650u);  // max(300, 500, local 650)
}

TEST(GraphTransformerShard, ApplyRefusalsLeaveTheStateUnchanged) {
  const TrainableGraphTransformerState s = varied_state();
  LsttnSharedState good = build_shared_state(s, 0.0, 1.0);
  for (auto& seg : good.segments)
    for (double& p : seg.parameters) p += 1.0;  // different values, so a partial copy shows
  const std::string arch = "invalid graph temporal frame: shared LSTTN state is incompatible with the shard architecture";
  // Six copies of the valid state, each given one defect below, paired with the error it must
  // produce.
  std::vector<std::pair<LsttnSharedState, std::string>> cases(6, {good, ""});
  cases[0].first.version = 1;
  cases[0].second = arch;
  // A different expert count is refused as an architecture mismatch, as are a different version
  // and a different backbone fingerprint.
  cases[1].first.experts += 1;
  cases[1].second = arch;
  cases[2].first.backbone_fingerprint = 23;
  cases[2].second = arch;
  // One segment fewer gives a count error rather than an architecture error.
  cases[3].first.segments.pop_back();
  cases[3].second = "invalid graph temporal frame: shared LSTTN state has an invalid segment count";
  cases[4].first.segments[1].parameters.push_back(0.0);
  cases[4].second = "invalid graph temporal frame: shared LSTTN segment attention is incompatible";
  cases[5].first.segments[4].name = "head";
  // Renaming the fifth segment names decoder in the error, so segments are checked by position as
  // well as by name.
  cases[5].second = "invalid graph temporal frame: shared LSTTN segment decoder is incompatible";
  for (const auto& [shared, text] : cases) {
    TrainableGraphTransformerState t = s;
    auto r = apply_shared_state(t, shared);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), text);
    EXPECT_EQ(t, s);  // input_time before the bad segment is not copied either
  }
}

TEST(GraphTransformerShard, LocalRangesOfTheSmallestLayout) {
  // The smallest layout, whose local ranges are listed explicitly below.
  const TrainableGraphTransformerState s = new_trainable_graph_transformer_state(1, 1, 1, 24, 1, 1, 1, 1, 1);
  // The ranges are half-open. Their lengths are 4 + 2 + 60 + 1 = 67, the size the stripped vector
  // must have.
  const std::vector<ParameterRange> expected = {{10, 14}, {62, 64}, {248, 308}, {333, 334}};
  EXPECT_EQ(compute_local_parameter_ranges(s), expected);
  TrainableGraphTransformerState local = s;
  strip_to_local_parameters(local);
  EXPECT_EQ(local.parameters.size(), 67u);
  EXPECT_EQ(local.local_parameter_ranges, expected);
  // The first range fills local indices 0 to 3, so local index 4 is the start of the second range,
  // full index 62.
  EXPECT_EQ(local.parameters[4], s.parameters[62]);
}

TEST(GraphTransformerShard, StripThenExpandKeepsLocalValuesAndZeroesShared) {
  const TrainableGraphTransformerState s = varied_state();
  TrainableGraphTransformerState t = s;
  strip_to_local_parameters(t);
  // Expansion puts each local value back at its full index and zeroes every shared segment,
  // including its parameters.
  ASSERT_TRUE(expand_local_parameters(t));
  // The ranges are cleared after expansion, which marks the state as full again.
  EXPECT_FALSE(t.local_parameter_ranges);
  for (const auto& [b, e] : compute_local_parameter_ranges(s))
    for (std::uint64_t k = b; k < e; ++k) ASSERT_EQ(t.second_moment[k], s.second_moment[k]);
  for (const SharedSegment& seg : graph_transformer_shared_segments(s))
    for (std::uint64_t k = seg.start; k < seg.end; ++k) ASSERT_EQ(t.parameters[k], 0.0);
  TrainableGraphTransformerState full = s;
  // A state that was never stripped has no ranges, and expanding it succeeds without changing it.
  ASSERT_TRUE(expand_local_parameters(full));  // no ranges: unchanged
  EXPECT_EQ(full, s);

  const std::string bad = "invalid graph temporal frame: compact shard-local LSTTN state is incompatible";
  TrainableGraphTransformerState empty_range = s;
  strip_to_local_parameters(empty_range);
  // An extra empty range is refused, even though it adds no values.
  empty_range.local_parameter_ranges->push_back({0, 0});
  auto e = expand_local_parameters(empty_range);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), bad);
  TrainableGraphTransformerState short_by_one = s;
  strip_to_local_parameters(short_by_one);
  // Shortening the last range by one leaves the ranges one short of the stored values, which is
  // refused.
  short_by_one.local_parameter_ranges->back().second -= 1;
  auto sh = expand_local_parameters(short_by_one);
  ASSERT_FALSE(sh);
  EXPECT_EQ(sh.error().display(), bad);
  TrainableGraphTransformerState past_end = s;
  strip_to_local_parameters(past_end);
  const std::uint64_t total = graph_transformer_layout_of(s).total();
  auto& last = past_end.local_parameter_ranges->back();
  // Moves the last range so it ends at total + 1 with its length unchanged. Only its end, past the
  // layout, breaks the rule.
  last = {total + 1 - (last.second - last.first), total + 1};
  auto r = expand_local_parameters(past_end);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), bad);
}

TEST(GraphTransformerShard, PhaseNamesHashAndAtomicWrite) {
  // Phase names are matched exactly in lower case, as the capitalised case below shows.
  EXPECT_EQ(*parse_shard_phase("both"), ShardTrainingPhase::Both);
  EXPECT_EQ(*parse_shard_phase("pretrain"), ShardTrainingPhase::Pretrain);
  EXPECT_EQ(*parse_shard_phase("supervised"), ShardTrainingPhase::Supervised);
  EXPECT_EQ(*parse_shard_phase("local_adaptation"), ShardTrainingPhase::LocalAdaptation);
  EXPECT_EQ(parse_shard_phase("Supervised").error().display(),
            "invalid graph temporal frame: unknown LSTTN shard training phase \"Supervised\"");
  // Quotes and newlines in the rejected name are escaped in the message.
  EXPECT_EQ(parse_shard_phase("a\"b\n").error().display(),
            "invalid graph temporal frame: unknown LSTTN shard training phase \"a\\\"b\\n\"");

  // The empty input hashes its 8-byte zero length (CPython's reference value).
  EXPECT_EQ(shard_content_hash(""), 13646096770106105413ULL);
  EXPECT_EQ(shard_content_hash(""), common::siphash13(std::string(8, '\0')));

  const std::string dir = fit_testing::scratch_dir("atomic");
  // The missing parent directories out/a are created by the write.
  ASSERT_TRUE(write_file_atomically(dir + "/out/a/b.json", "{}"));
  EXPECT_EQ(fit_testing::read_all(dir + "/out/a/b.json"), "{}");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir + "/out/a")) names.push_back(e.path().filename().string());
  // Only the target remains in the directory after the write.
  EXPECT_EQ(names, std::vector<std::string>{"b.json"});
  // A path below the regular file b.json cannot be created, which gives an Io error.
  auto r = write_file_atomically(dir + "/out/a/b.json/c", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, GraphForecastError::Kind::Io);
}

}  // namespace
}  // namespace ostrel::graph_st
