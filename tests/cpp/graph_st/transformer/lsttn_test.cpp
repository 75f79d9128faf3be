/*
 * Tests the frozen patch encoder and masked-subseries pretraining, using state and row builders
 * from train_test_util. Row helpers and patch encodings are checked against hand values and
 * repeated inputs. The cache layout is checked, along with its independence from the thread count.
 * Mask counts, chunk sizes and single optimiser updates are tested, and so are failure paths,
 * which must leave the state equal to the copy taken before the call.
 */
#include "graph_st/transformer/lsttn.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "common/pool.hpp"
#include "train_test_util.hpp"

namespace ostrel::graph_st {
namespace {

using namespace train_testing;
using Rows = std::vector<std::vector<double>>;

TEST(FrozenPatchEncoder, RowHelpers) {
  // Equal inputs normalise to the biases.
  const std::vector<double> values{9.0, 1.0, 2.0, 3.0, 0.5, -0.5, 7.0};
  // Base 1 reads gains from values[1..3] and biases from values[4..6]. For {1, 2, 3}: the mean is
  // 2 and the population variance is 2/3.
  auto y = layer_norm_rows(values, 1, Rows{{4.0, 4.0, 4.0}, {1.0, 2.0, 3.0}}, nullptr);
  ASSERT_TRUE(y);
  EXPECT_EQ((*y)[0], (std::vector<double>{0.5, -0.5, 7.0}));
  const double sd = std::sqrt(2.0 / 3.0 + 1e-5);
  EXPECT_NEAR((*y)[1][0], -1.0 / sd * 1.0 + 0.5, 1e-15);
  EXPECT_NEAR((*y)[1][2], 1.0 / sd * 3.0 + 7.0, 1e-15);
  // Rows add pairwise up to the shorter length at both levels: {1,2,3} + {1,1} gives {2,3}, and
  // the unmatched {9} is dropped.
  EXPECT_EQ(add_value_rows(Rows{{1, 2, 3}, {4}}, Rows{{1, 1}, {1, 1}, {9}}), (Rows{{2, 3}, {5}}));
}

TEST(FrozenPatchEncoder, PatchCountsPositionsAndShortHistories) {
  Sizes sizes;
  sizes.periodicity = 48;  // patch width 2
  sizes.context = 4;       // two position rows
  const TrainableGraphTransformerState st = state_of(sizes);
  const auto layout = graph_transformer_layout_of(st);
  // Rows repeat every 4 steps = two patches = the position count, so patch p
  // and p + 2 see the same token and give the same representation.
  Rows rows = rows_of(4, 3);
  // rows[4] is the copy of rows[0] pushed first, so the 9 rows repeat with period 4. Width 2 gives
  // 4 whole patches and leaves one row over.
  for (int k = 0; k < 5; ++k) rows.push_back(rows[k]);  // 9 rows: 4 patches, one trailing row
  auto enc = encode_node_patches(st, layout, rows, 9, 2, 4, 2, 1, nullptr);
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->size(), 4u);
  EXPECT_EQ((*enc)[0], (*enc)[2]);
  EXPECT_EQ((*enc)[1], (*enc)[3]);
  EXPECT_NE((*enc)[0], (*enc)[1]);
  for (double v : (*enc)[0]) EXPECT_TRUE(std::isfinite(v));

  auto cache = frozen_long_history_cache(st, rows, 9, nullptr);
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->size(), 4u);
  ASSERT_EQ(cache->nodes, 3u);
  ASSERT_EQ(cache->hidden, 4u);
  ASSERT_EQ(cache->values.size(), 4u * 3 * 4);
  // The cache stores floats, so it is compared with the cast encodings. Its values hold patches ×
  // nodes × hidden entries.
  for (std::size_t u = 0; u < 4; ++u) EXPECT_EQ(cache->row(3, 1)[u], static_cast<float>((*enc)[3][u]));

  // A history shorter than one patch yields an empty cache, not an error.
  auto empty = frozen_long_history_cache(st, rows, 1, nullptr);  // fewer rows than the patch width
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(FrozenPatchEncoder, CacheDoesNotDependOnTheThreadCount) {
  Sizes sizes;
  sizes.nodes = 12;
  const TrainableGraphTransformerState st = state_of(sizes);
  const Rows rows = rows_of(7, 12);
  common::ThreadPool one(1), four(4);
  // The same cache must come out on one thread and on four.
  auto a = one.run([&] { return frozen_long_history_cache(st, rows, 7, nullptr); });
  auto b = four.run([&] { return frozen_long_history_cache(st, rows, 7, nullptr); });
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(MaskedSubseriesPretraining, MaskCounts) {
  // The pairs (2, 1), (8, 6) and (12, 9) fit floor(3g/4) masked patches. Each mask must be
  // strictly ascending and below g, and the step count must change which patches are masked.
  for (auto [g, m] : {std::pair<std::uint64_t, std::size_t>{2, 1}, {8, 6}, {12, 9}}) {
    for (std::uint64_t steps : {0u, 1u, 77u}) {
      const auto masked = pretraining_masked_patches(steps, g);
      ASSERT_EQ(masked.size(), m);
      for (std::size_t k = 0; k < masked.size(); ++k) {
        EXPECT_LT(masked[k], g);
        if (k > 0) {
          EXPECT_LT(masked[k - 1], masked[k]);
        }
      }
    }
  }
  EXPECT_NE(pretraining_masked_patches(0, 12), pretraining_masked_patches(1, 12));
}

TEST(MaskedSubseriesPretraining, ChunksAndOneUpdatePerStep) {
  // CPU chunks hold at most 16 nodes and Metal chunks 32. Smaller counts stay whole, and zero
  // nodes still give a chunk size of 1.
  EXPECT_EQ(pretraining_chunk_nodes(cpu_selection(), 40), 16u);  // 16, 16, 8
  EXPECT_EQ(pretraining_chunk_nodes(metal_selection(), 40), 32u);  // 32, 8
  EXPECT_EQ(pretraining_chunk_nodes(cpu_selection(), 5), 5u);
  EXPECT_EQ(pretraining_chunk_nodes(cpu_selection(), 0), 1u);
  // 40 nodes on the CPU: three tapes, one optimiser update.
  Sizes sizes;
  sizes.nodes = 40;
  sizes.hidden = 2;
  sizes.heads = 1;
  TrainableGraphTransformerState st = state_of(sizes);
  // Forty nodes run in three CPU chunks, yet steps must advance exactly once.
  auto loss = masked_subseries_pretraining_step(st, rows_of(4, 40), cpu_selection(), 0.01, 0.0);
  ASSERT_TRUE(loss) << loss.error().display();
  EXPECT_GT(*loss, 0.0);
  EXPECT_EQ(st.steps, 1u);
}

TEST(MaskedSubseriesPretraining, RefusesShortOrRaggedWindows) {
  Sizes sizes;
  sizes.periodicity = 48;  // patch width 2
  TrainableGraphTransformerState st = state_of(sizes);
  const TrainableGraphTransformerState before = st;
  // Two rows at width 2 form a single patch, which is refused. Three rows don't divide into
  // patches of 2. Neither refusal may touch the state.
  auto two = masked_subseries_pretraining_step(st, rows_of(2, 3), cpu_selection(), 0.01, 0.0);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "LSTTN masked-subseries pretraining requires at least two patches");
  auto ragged = masked_subseries_pretraining_step(st, rows_of(3, 3), cpu_selection(), 0.01, 0.0);
  ASSERT_FALSE(ragged);
  EXPECT_EQ(ragged.error().message, "LSTTN long-history window length 3 must be divisible by patch width 2");
  EXPECT_EQ(st, before);
}

TEST(MaskedSubseriesPretraining, StepIsDeterministicAndUpdatesOnce) {
  TrainableGraphTransformerState a = state_of(Sizes{});
  // Starting at step 4 draws a mask from a nonzero step. Both copies must give equal losses and
  // equal resulting states.
  a.steps = 4;
  TrainableGraphTransformerState b = a;
  const Rows rows = rows_of(12, 3);
  auto la = masked_subseries_pretraining_step(a, rows, cpu_selection(), 0.01, 0.0);
  auto lb = masked_subseries_pretraining_step(b, rows, cpu_selection(), 0.01, 0.0);
  ASSERT_TRUE(la && lb);
  EXPECT_GT(*la, 0.0);
  EXPECT_EQ(*la, *lb);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.steps, 5u);
}

TEST(MaskedSubseriesPretraining, TargetsAtTheNormalisedZeroGiveZeroLoss) {
  TrainableGraphTransformerState st = state_of(Sizes{});
  st.normalized_zero = -0.25;
  const TrainableGraphTransformerState before = st;
  // Every target equals normalized_zero, so the loss and gradient are zero.
  const Rows rows(12, std::vector<double>(3, -0.25));
  auto loss = masked_subseries_pretraining_step(st, rows, cpu_selection(), 0.01, 0.0);
  ASSERT_TRUE(loss);
  EXPECT_EQ(*loss, 0.0);
  // A zero gradient without decay moves nothing but the counter.
  EXPECT_EQ(st.parameters, before.parameters);
  EXPECT_EQ(st.steps, 1u);
}

TEST(MaskedSubseriesPretraining, AcceleratorFailureLeavesTheStateUnchanged) {
  TrainableGraphTransformerState st = state_of(Sizes{});
  const TrainableGraphTransformerState before = st;
  // Metal selection fails here with InvalidBackend, and the state must stay equal to the earlier
  // copy.
  auto loss = masked_subseries_pretraining_step(st, rows_of(12, 3), metal_selection(), 0.01, 0.0);
  ASSERT_FALSE(loss);
  EXPECT_EQ(loss.error().kind, GraphForecastError::Kind::InvalidBackend);
  EXPECT_EQ(st, before);
}

}  // namespace
}  // namespace ostrel::graph_st
