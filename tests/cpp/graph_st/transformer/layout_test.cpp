/*
 * Tests the graph transformer's parameter layout: the total size, the five shared segments and the
 * node-local gaps between them, tensor sizes that depend on periodicity and context, and the
 * seeded initial training state. Expected offsets are literal numbers for the smallest
 * configuration, so any change to tensor order or size fails here.
 */
#include "graph_st/transformer/layout.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace ostrel::graph_st {
namespace {

using Range = std::pair<std::uint64_t, std::uint64_t>;

// Turns each segment into its half-open [start, end) pair.
std::vector<Range> segment_ranges(const std::array<SharedSegment, 5>& s) {
  std::vector<Range> out;
  for (const SharedSegment& seg : s) out.emplace_back(seg.start, seg.end);
  return out;
}

// The gaps between the shared segments, ascending.
std::vector<Range> local_gaps(const std::array<SharedSegment, 5>& s, std::uint64_t total) {
  // Assumes the segments are ascending and don't overlap: at walks from one segment's end to the
  // next segment's start.
  std::vector<Range> out;
  std::uint64_t at = 0;
  for (const SharedSegment& seg : s) {
    if (seg.start > at) out.emplace_back(at, seg.start);
    at = seg.end;
  }
  // Passing total 0, as the node-count test does, drops the trailing gap, so only the gaps between
  // segments are counted.
  if (total > at) out.emplace_back(at, total);
  return out;
}

TEST(GraphTransformerLayout, SmallestExampleHas446ParametersWithItsSegmentsAndGaps) {
  const auto o = graph_transformer_parameter_layout(1, 1, 1, 1, 1, 24, 1);
  EXPECT_EQ(o.total(), 446u);
  const auto seg = graph_transformer_shared_segments(o);
  EXPECT_EQ(seg[0].name, "input_time");
  EXPECT_EQ(seg[1].name, "attention");
  EXPECT_EQ(seg[2].name, "routing_temporal");
  EXPECT_EQ(seg[3].name, "periodic_fusion");
  EXPECT_EQ(seg[4].name, "decoder");
  EXPECT_EQ(segment_ranges(seg), (std::vector<Range>{{0, 10}, {14, 62}, {64, 248}, {308, 333}, {334, 446}}));
  // The segments and gaps together tile [0, 446) with no overlap, e.g. [0, 10) shared, then [10,
  // 14) local.
  EXPECT_EQ(local_gaps(seg, o.total()), (std::vector<Range>{{10, 14}, {62, 64}, {248, 308}, {333, 334}}));
}

TEST(GraphTransformerLayout, PatchWidthPositionsAndEmptyNodeTables) {
  struct Case {
    std::uint64_t periodicity, context, patch_width, positions;
  };
  // The cases give patch width 1 below periodicity 48, 2 at 48 and 7 at 168. They also fit
  // positions = max(1, ceil(context / width)): 5/2 gives 3, 15/7 gives 3, and context 0 gives 1.
  for (const Case c : {Case{23, 5, 1, 5}, Case{24, 5, 1, 5}, Case{47, 5, 1, 5}, Case{48, 5, 2, 3}, Case{168, 15, 7, 3},
                       Case{24, 0, 1, 1}}) {
    const std::uint64_t H = 3;
    const auto o = graph_transformer_parameter_layout(2, H, 1, 1, 1, c.periodicity, c.context);
    EXPECT_EQ(graph_transformer_patch_width(c.periodicity), c.patch_width);
    EXPECT_EQ(o.size(32), c.positions * H) << c.periodicity << " " << c.context;
    // Tensors 33 and 34 are sized as dense maps with a bias row: (H+1)·width and (width+1)·H.
    EXPECT_EQ(o.size(33), (H + 1) * c.patch_width);
    EXPECT_EQ(o.size(34), (c.patch_width + 1) * H);
  }
  // With zero nodes, tensors 20–25 and 28 are empty, while tensors 3, 4 and 11 keep their sizes.
  const auto empty = graph_transformer_parameter_layout(0, 4, 2, 3, 2, 24, 8);
  EXPECT_EQ(empty.size(3), 4u);
  EXPECT_EQ(empty.size(4), 4u);
  EXPECT_EQ(empty.size(11), 1u);
  for (std::size_t k = 20; k <= 25; ++k) EXPECT_EQ(empty.size(k), 0u);
  EXPECT_EQ(empty.size(28), 0u);
}

TEST(GraphTransformerLayout, SharedSegmentsDoNotDependOnTheNodeCount) {
  const auto a = graph_transformer_shared_segments(graph_transformer_parameter_layout(5, 4, 3, 2, 2, 48, 12));
  const auto b = graph_transformer_shared_segments(graph_transformer_parameter_layout(6, 4, 3, 2, 2, 48, 12));
  std::uint64_t local_a = 0, local_b = 0;
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(a[k].end - a[k].start, b[k].end - b[k].start) << k;
  for (const Range& r : local_gaps(a, 0)) local_a += r.second - r.first;
  for (const Range& r : local_gaps(b, 0)) local_b += r.second - r.first;
  // Only the local gaps grow with the node count: 6 nodes give more local parameters than 5.
  EXPECT_LT(local_a, local_b);
}

TEST(GraphTransformerLayout, InitialStateIsTheSeededDrawWithUnitGains) {
  const auto s = new_trainable_graph_transformer_state(1, 1, 1, 24, 3, 1, 1, 1, 1);
  ASSERT_EQ(s.parameters.size(), 446u);
  // xorshift64 (13, 7, 17) from 0x5354474D4F45, (x 2^-64 - 0.5) 0.08.
  EXPECT_EQ(s.parameters[0], -0x1.0e49dec2eabbdp-5);
  EXPECT_EQ(s.parameters[1], -0x1.f826c0e0e6decp-6);
  EXPECT_EQ(s.parameters[2], 0x1.5ae3ac81cc52cp-6);
  // The 18 gain positions are 442 and 444 plus eight each from tensors 36 and 18. Every other
  // parameter must lie in [−0.04, 0.04).
  std::set<std::size_t> gains{442, 444};
  for (std::size_t j = 0; j < 8; ++j) {
    gains.insert(395 + 2 * j);  // tensor 36: every other block
    gains.insert(114 + 18 * j);  // tensor 18: o18 + H(12H + 7) + j H(12H + 6)
  }
  std::size_t ones = 0;
  for (std::size_t i = 0; i < s.parameters.size(); ++i) {
    if (gains.count(i)) {
      EXPECT_EQ(s.parameters[i], 1.0) << i;
      ++ones;
    } else {
      EXPECT_GE(s.parameters[i], -0.04);
      EXPECT_LT(s.parameters[i], 0.04);
    }
  }
  EXPECT_EQ(ones, 18u);
  EXPECT_EQ(s.first_moment, std::vector<double>(446, 0.0));
  EXPECT_EQ(s.second_moment, std::vector<double>(446, 0.0));
  EXPECT_EQ(s.steps + s.shared_steps + s.local_steps + s.architecture_fingerprint, 0u);
  EXPECT_EQ(s.target_scale, 1.0);
  EXPECT_EQ(s.recent_window, 3u);
  EXPECT_FALSE(s.local_parameter_ranges.has_value());
  EXPECT_FALSE(s.segment_masked_updates || s.shared_segments_frozen);

  const auto t = new_trainable_graph_transformer_state(1, 1, 1, 24, 3, 1, 1, 1, 1);
  // The same arguments give an equal state, so initialisation is deterministic.
  EXPECT_EQ(t, s);
  // A larger state draws the same sequence from the start.
  const auto big = new_trainable_graph_transformer_state(7, 4, 2, 48, 3, 10, 2, 3, 2);
  // The draw starts from a fixed seed regardless of size, so the first parameters match across
  // configurations.
  EXPECT_EQ(big.parameters[0], s.parameters[0]);
  EXPECT_EQ(big.parameters[2], s.parameters[2]);
}

}  // namespace
}  // namespace ostrel::graph_st
