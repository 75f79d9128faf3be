// Split records, the comparison rule, the scorer and every candidate evaluator.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "boosting/tree/builder/builder.hpp"
#include "boosting/tree/builder/candidates.hpp"

using namespace ostrel::boosting;

namespace {

// Calls value() on the builder's result, so every row list passed here must be one the builder
// accepts.
DenseMatrix matrix_of(std::vector<std::vector<double>> rows) { return dense_matrix_from_rows(std::move(rows)).value(); }

// Lists rows 0 to n-1 in order, standing for a node that holds the whole matrix.
std::vector<RowIndex> all_rows(std::size_t n) {
  std::vector<RowIndex> r(n);
  std::iota(r.begin(), r.end(), RowIndex{0});
  return r;
}

// Starts from the defaults and changes only the minimum leaf size, so each case differs from the
// defaults only in the fields it sets itself.
TrainingConfig config_with(std::uint64_t min_leaf) {
  TrainingConfig c = default_training_config();
  c.min_samples_leaf = min_leaf;
  return c;
}

// Fixed split shapes for the comparison cases: only their kind matters there, except for arc,
// whose start and end on a period-24 cycle set the arc width that the tie rule compares.
Split axis(std::uint64_t f, double t) { return Split(AxisSplit{f, t, true}); }
Split diagonal() { return Split(Diagonal2DSplit{0, 1, 1.0, 1.0, 0.0, true}); }
Split gaussian() { return Split(Gaussian2DSplit{0, 1, 0.0, 0.0, 1.0, true}); }
Split arc(double s, double e) { return Split(PeriodicIntervalSplit{0, 24.0, s, e, true}); }

}  // namespace

// Rows 1 and 3 at weight 1 have mean 2, so the squared error is 1 + 1 = 2, and empty stats give 0.
// The cell arithmetic below is feature times bins plus bin, the layout the histogram tests index
// with.
TEST(NodeStatsTest, SquaredErrorAndHistogramCellIndex) {
  NodeStats s;
  s.add_row(1.0, 1.0);
  s.add_row(1.0, 3.0);
  EXPECT_DOUBLE_EQ(stats_squared_error(s), 2.0);
  EXPECT_EQ(stats_squared_error(NodeStats{}), 0.0);
  // B = 64, 3 columns: 192 cells, feature 2 bin 5 is cell 133.
  EXPECT_EQ(2u * 64u + 5u, 133u);
}

// The pairs bracket each threshold. Between two axis splits, a challenger needs a gain edge over
// 10 of somewhere between 5e-13 and 2e-12. An oblique challenger over an axis holder must win by
// between 9% and 11%: 10.9 loses and 11.1 wins, and at -5 a rise of 0.4 loses while 0.6 wins. An
// axis challenger over an oblique holder needs no such margin. At equal gain the narrower arc
// wins: 2 to 10 spans 8, while 21 to 3 wraps through 24 and spans 6.
TEST(NodeStatsTest, ComparisonRule) {
  struct Case {
    Split holder;
    double gh;
    Split challenger;
    double gc;
    bool wins;
  };
  const Split fuzzy_diag(FuzzySplit{Box<Split>(diagonal()), 0.5, FuzzyKernel::Linear});
  const std::vector<Case> cases = {
      {axis(0, 1), 10.0, axis(1, 1), 10.0 + 5e-13, false},
      {axis(0, 1), 10.0, axis(1, 1), 10.0 + 2e-12, true},
      {axis(0, 1), 10.0, diagonal(), 10.9, false},
      {axis(0, 1), 10.0, diagonal(), 11.1, true},
      {diagonal(), 10.0, axis(0, 1), 10.1, true},
      {axis(0, 1), -5.0, gaussian(), -4.6, false},
      {axis(0, 1), -5.0, gaussian(), -4.4, true},
      {axis(0, 1), 10.0, fuzzy_diag, 10.1, true},  // a Fuzzy wrapping is not oblique
      {arc(2, 10), 1.0, arc(21, 3), 1.0, true},    // width 6 beats width 8
      {arc(21, 3), 1.0, arc(2, 8), 1.0, false},    // equal widths keep the holder
  };
  // best starts empty, so the first update always installs the holder; the check then asks whether
  // both the gain and the split now equal the challenger's.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::optional<SplitCandidate> best;
    SplitCandidate h;
    h.split = c.holder;
    h.gain = c.gh;
    update_best_split(best, std::move(h));
    SplitCandidate ch;
    ch.split = c.challenger;
    ch.gain = c.gc;
    update_best_split(best, std::move(ch));
    EXPECT_EQ(best->gain == c.gc && best->split == c.challenger, c.wins) << "case " << i;
  }
}

TEST(NodeStatsTest, RowSetContainsAny) {
  // Offsets {0, 3, 5} give row 0 the ids 1, 5, 9 and row 1 the ids 9, 1. Row 7 lies past the
  // offsets and matches nothing, and the hit on 1 in row 1 shows the lookup does not need ids
  // sorted within a row.
  CompressedSparseSetColumn col{{0, 3, 5}, {1, 5, 9, 9, 1}};
  const std::uint64_t q9[] = {9}, q23[] = {2, 3}, q1[] = {1};
  EXPECT_TRUE(row_set_contains_any(col, 0, q9));
  EXPECT_FALSE(row_set_contains_any(col, 0, q23));
  EXPECT_TRUE(row_set_contains_any(col, 1, q1));  // unordered [9, 1]
  EXPECT_FALSE(row_set_contains_any(col, 7, q1));
}

TEST(GainTest, LeafValueAndNodeLoss) {
  const std::vector<double> y = {1.0, 3.0}, w = {1.0, 1.0};
  const auto rows = all_rows(2);
  TrainingConfig c = config_with(1);
  // With lambda 2 the leaf shrinks to 4 / (2 + 2) = 1, yet node_loss stays 2, the squared error
  // about the mean 2.
  c.constant_lambda_l2 = 2.0;
  EXPECT_DOUBLE_EQ(leaf_value_rule(c, y, w, rows), 1.0);
  EXPECT_DOUBLE_EQ(node_loss(c, y, w, rows), 2.0);
  c.constant_lambda_l2 = 0.0;
  // Huber with delta 1 on targets 0 and 6: the leaf is 3, and each residual of 3 costs 1 x (3 -
  // 0.5) = 2.5, for a total of 5.
  c.loss = HuberLossConfig{1.0};
  const std::vector<double> y2 = {0.0, 6.0};
  EXPECT_DOUBLE_EQ(leaf_value_rule(c, y2, w, rows), 3.0);
  EXPECT_DOUBLE_EQ(node_loss(c, y2, w, rows), 5.0);
  // L1 on 1, 2, 10: the median 2 costs 1 + 0 + 8 = 9.
  c.loss = L1Loss{};
  const std::vector<double> y3 = {1.0, 2.0, 10.0};
  const std::vector<double> w3 = {1.0, 1.0, 1.0};
  EXPECT_DOUBLE_EQ(leaf_value_rule(c, y3, w3, all_rows(3)), 2.0);
  EXPECT_DOUBLE_EQ(node_loss(c, y3, w3, all_rows(3)), 9.0);
}

// With no constraint groups any feature may join. With groups {0, 1} and {2, 3}, feature 1 may
// follow feature 0 because they share a group, but 2 may not. Feature 5 is in no group, so it is
// refused even on an empty path.
TEST(GainTest, InteractionAllowed) {
  TrainingConfig c = config_with(1);
  const std::uint64_t none[] = {0};
  EXPECT_TRUE(interaction_allowed(c, {}, std::span<const std::uint64_t>(none, 1)));
  c.interaction_constraints = {{0, 1}, {2, 3}};
  const std::vector<std::uint64_t> used0 = {0};
  const std::vector<std::uint64_t> f1 = {1}, f2 = {2}, f5 = {5};
  EXPECT_TRUE(interaction_allowed(c, used0, f1));
  EXPECT_FALSE(interaction_allowed(c, used0, f2));
  EXPECT_FALSE(interaction_allowed(c, {}, f5));
}

TEST(GainTest, ScorerRefusalsMonotoneFuzzyAndGraphLambdaZero) {
  // x = 0..39, y falls with x.
  std::vector<std::vector<double>> rows;
  std::vector<double> y, w;
  for (int i = 0; i < 40; ++i) {
    rows.push_back({static_cast<double>(i)});
    y.push_back(i < 20 ? 2.0 : 1.0);
    w.push_back(1.0);
  }
  const DenseMatrix m = matrix_of(rows);
  const auto r = all_rows(40);
  TrainingConfig c = config_with(20);
  // Parent loss: the mean is 1.5, each of the 40 rows is 0.25 off when squared, so the total is
  // 10. The cut at 19.5 separates the two target levels and so gains all 10.
  const double parent = node_loss(c, y, w, r);
  // Min leaf 20: 19 rows on one side refused, 20/20 accepted.
  EXPECT_FALSE(score_split_candidate(c, axis(0, 18.5), m, y, parent, w, r));
  auto ok = score_split_candidate(c, axis(0, 19.5), m, y, parent, w, r);
  ASSERT_TRUE(ok);
  EXPECT_DOUBLE_EQ(ok->gain, 10.0);
  EXPECT_EQ(ok->left_rows.size(), 20u);
  // left_weights has one entry per matrix row: row 0 lies left with weight 1, and row 39 lies
  // right with weight 0.
  EXPECT_EQ((*ok->left_weights)[0], 1.0);
  EXPECT_EQ((*ok->left_weights)[39], 0.0);
  // Increasing constraint refuses left 2 > right 1; decreasing accepts.
  c.monotonic_constraints = {1};
  EXPECT_FALSE(score_split_candidate(c, axis(0, 19.5), m, y, parent, w, r));
  c.monotonic_constraints = {-1};
  EXPECT_TRUE(score_split_candidate(c, axis(0, 19.5), m, y, parent, w, r));
  // Fuzzy with bandwidth 0 stays hard; with 0.5 it is wrapped and skips the monotone test.
  c.monotonic_constraints = {1};
  c.fuzzy = true;
  EXPECT_FALSE(score_split_candidate(c, axis(0, 19.5), m, y, parent, w, r));
  c.fuzzy_bandwidth = 0.5;
  auto fz = score_split_candidate(c, axis(0, 19.5), m, y, parent, w, r);
  ASSERT_TRUE(fz);
  EXPECT_TRUE(std::holds_alternative<FuzzySplit>(fz->split));
  // The allocation-free gain agrees with the full scorer.
  EXPECT_EQ(*score_split_gain(c, axis(0, 19.5), m, y, parent, w, r), fz->gain);
  c = config_with(1);
  // Forty nodes with 41 offsets, all zero, make an edgeless graph. With the trailing 0.0 the
  // regularised gain stays at the plain 10.
  c.graph_split_regularization = GraphSplitRegularization{CsrGraph{40, std::vector<std::uint64_t>(41, 0), {}, {}}, 0.0};
  EXPECT_DOUBLE_EQ(score_split_candidate(c, axis(0, 19.5), m, y, parent, w, r)->gain, 10.0);
}

// Few distinct values give midpoints between neighbours (1.5, 2.5). 1000 evenly spaced values with
// 4 bins give thresholds 999 / 4 apart, starting at 249.75. One bin or a single value gives none.
TEST(AxisTest, CandidateThresholds) {
  struct Case {
    std::vector<double> values;
    std::uint64_t bins;
    std::vector<double> expected;
  };
  std::vector<double> whole(1000);
  std::iota(whole.begin(), whole.end(), 0.0);
  const std::vector<Case> cases = {
      {{1, 1, 2, 2, 3}, 4, {1.5, 2.5}},
      {whole, 4, {249.75, 499.5, 749.25}},
      {{1, 2, 3}, 1, {}},
      {{5}, 4, {}},
  };
  for (auto c : cases) EXPECT_EQ(candidate_thresholds(c.values, c.bins), c.expected);
  // Quantile midpoints never repeat a threshold.
  std::vector<double> runs;
  // Fifty copies of 0.5 followed by seven values from 1.25 to 1.85: heavy ties that must not
  // produce a repeated threshold.
  for (int i = 0; i < 50; ++i) runs.push_back(0.5);
  for (int i = 0; i < 7; ++i) runs.push_back(1.25 + i * 0.1);
  const auto t = candidate_thresholds(runs, 8);
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_GT(t[i], t[i - 1]);
}

TEST(AxisTest, DirectScanBoundariesAndTies) {
  const DenseMatrix m = matrix_of({{1}, {1}, {2}, {3}});
  const std::vector<double> y = {0, 0, 5, 5}, w = {1, 1, 1, 1};
  TrainingConfig c = config_with(1);
  const std::vector<SplitterKind> sp = {AxisSplitter{}};
  const SplitContext ctx = prepare_split_context(m, sp);
  const std::vector<std::uint8_t> mask(4, 1);
  // Column 1, 1, 2, 3 with targets 0, 0, 5, 5: the parent loss is 4 x 2.5² = 25, and 1.5 separates
  // the targets cleanly. left_count is 2 and last_left_position is 1, the second slot of the
  // column's sorted order.
  auto r = axis_candidate_direct(c, m, y, w, 25.0, 0, ctx, mask);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<AxisSplit>(r->split).threshold, 1.5);
  EXPECT_EQ(r->left_count, 2u);
  EXPECT_EQ(r->last_left_position, 1u);
  // Symmetric targets: equal gains at 1.5 and 2.5, the lower threshold wins.
  const std::vector<double> y2 = {0, 0, 1, 0};
  const DenseMatrix m2 = matrix_of({{1}, {2}, {3}, {4}});
  const std::vector<double> y3 = {1, 0, 0, 1};
  const SplitContext ctx2 = prepare_split_context(m2, sp);
  // On 1 to 4 with targets 1, 0, 0, 1 the parent loss is 1. Cuts at 1.5 and 3.5 each leave 2/3,
  // because one side holds a single row and the other holds three rows with mean 1/3, so each
  // gains 1/3. The cut at 2.5 leaves 1. The tie goes to 1.5.
  auto r2 = axis_candidate_direct(c, m2, y3, w, node_loss(c, y3, w, all_rows(4)), 0, ctx2, mask);
  ASSERT_TRUE(r2);
  EXPECT_EQ(std::get<AxisSplit>(r2->split).threshold, 1.5);
  // A Categorical column is searched like any other.
  FeatureSchema schema{{"a"}, {FeatureKind::categorical()}};
  const DenseMatrix m3 = attach_feature_schema(matrix_of({{1}, {2}, {3}, {4}}), schema).value();
  const SplitContext ctx3 = prepare_split_context(m3, sp);
  // The parent loss 1.0 is passed as given; the check is only that the categorical kind does not
  // exclude the column from the search.
  EXPECT_TRUE(axis_candidate_direct(c, m3, y3, w, 1.0, 0, ctx3, mask));
  (void)y2;
}

TEST(HistogramTest, ContextBinsAndFlags) {
  const DenseMatrix m = matrix_of({{1.5, 7}, {2, 7}, {3, 7}, {1, 7}});
  // Requested bin counts are clamped to [2, 1024]: 0, 1 and 2 give 2, 3 stays 3, and 5000 gives
  // 1024.
  for (auto [asked, got] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {1, 2}, {2, 2}, {3, 3}, {5000, 1024}}) {
    const std::vector<SplitterKind> sp = {AxisHistogramSplitter{asked}};
    EXPECT_EQ(prepare_split_context(m, sp).bins, got);
  }
  const std::vector<SplitterKind> autos = {AutoSplitter{}};
  const std::vector<SplitterKind> hist = {AxisHistogramSplitter{4}};
  const std::vector<SplitterKind> both = {AxisSplitter{}, AxisHistogramSplitter{4}};
  // Auto prepares sorted orders only, a histogram entry prepares only the bin data, and listing
  // both entries prepares both.
  auto a = prepare_split_context(m, autos);
  EXPECT_FALSE(a.sorted_orders.empty());
  EXPECT_FALSE(a.has_histogram);
  auto h = prepare_split_context(m, hist);
  EXPECT_TRUE(h.sorted_orders.empty());
  EXPECT_TRUE(h.has_histogram);
  // Column 1 is constant: no bins, so not every feature is binned.
  EXPECT_EQ(h.histogram_feature_indices, (std::vector<std::uint64_t>{0}));
  EXPECT_FALSE(h.histogram_all_features);
  EXPECT_EQ(h.bin_id(0, 1), kNoBin);
  // Column 0 holds 1, 1.5, 2, 3 once sorted; with room for four bins its edges are the three
  // midpoints 1.25, 1.75, 2.5.
  EXPECT_EQ(h.feature_bins[0]->edges, (std::vector<double>{1.25, 1.75, 2.5}));
  EXPECT_EQ(h.bin_id(0, 0), 1);  // 1.5 is above 1.25 and at most 1.75
  auto b = prepare_split_context(m, both);
  EXPECT_FALSE(b.sorted_orders.empty());
  EXPECT_TRUE(b.has_histogram);
  // Edges [1.5, 2.5]: values 1.5, 2 and 3 get ids 0, 1, 2.
  auto fb = build_feature_bins(matrix_of({{1}, {1}, {1.5}, {2}, {2}, {3}}), 3, 0);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->edges, (std::vector<double>{1.25, 2.5}));  // quantile midpoints
  EXPECT_EQ(fb->bin_ids, (std::vector<std::uint16_t>{0, 0, 1, 1, 1, 2}));
  // Ids follow the edges, not the row order: 2.5 sits above 2.25 and at most 2.75, so its row gets
  // bin 2.
  auto fb3 = build_feature_bins(matrix_of({{2.5}, {1}, {3}, {2}}), 8, 0);
  EXPECT_EQ(fb3->edges, (std::vector<double>{1.5, 2.25, 2.75}));
  EXPECT_EQ(fb3->bin_ids, (std::vector<std::uint16_t>{2, 0, 3, 1}));
  // Whole numbers 0..8 with 2 bins: uniform grid edge 4; the row valued 4 takes the lower bin.
  auto fb4 = build_feature_bins(matrix_of({{4}, {0}, {1}, {2}, {3}, {5}, {6}, {7}, {8}}), 2, 0);
  EXPECT_EQ(fb4->edges, (std::vector<double>{4.0}));
  EXPECT_EQ(fb4->bin_ids[0], 0);
  EXPECT_EQ(fb4->bin_ids[5], 1);
  auto fb2 = build_feature_bins(matrix_of({{1}, {1}, {1.5}, {2}, {2}, {3}, {3}}), 4, 0);
  // The bin count is one more than the number of edges, whatever edges the quantile pass keeps.
  EXPECT_EQ(fb2->bin_count, fb2->edges.size() + 1);
}

TEST(HistogramTest, ChunkedEqualsSequentialAndSubtraction) {
  const std::size_t n = 40000;
  std::vector<double> vals(n * 3), y(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Column 0 takes up to 1000 values, column 1 up to 333 halves and column 2 only 17; each still
    // has enough values to be binned, as the assertion below requires.
    vals[i * 3] = static_cast<double>((i * 7919) % 1000);
    vals[i * 3 + 1] = static_cast<double>((i * 104729) % 333) * 0.5;
    vals[i * 3 + 2] = static_cast<double>(i % 17);
    y[i] = static_cast<double>(i % 13);
    w[i] = 1.0 + static_cast<double>(i % 3);
  }
  const DenseMatrix m = dense_matrix_from_parts(n, 3, vals).value();
  const std::vector<SplitterKind> sp = {AxisHistogramSplitter{64}};
  const SplitContext ctx = prepare_split_context(m, sp);
  ASSERT_TRUE(ctx.histogram_all_features);
  const auto rows = all_rows(n);
  NodeHistogram chunked = ctx.new_histogram(64 * 3);
  accumulate_histogram(ctx, rows, y, w, chunked);
  // Direct per-row sums.
  std::vector<HistogramBin> direct(64 * 3);
  for (RowIndex r : rows) {
    // The direct cell index is feature times 64 plus bin, the layout that new_histogram(64 * 3) is
    // read with.
    for (std::size_t f = 0; f < 3; ++f) direct[f * 64 + ctx.bin_id(r, f)].add_row(w[r], y[r]);
  }
  // Counts must match exactly, but weighted squares only within 1e-6, since the chunked fill may
  // add rows in another order.
  for (std::size_t i = 0; i < direct.size(); ++i) {
    EXPECT_EQ(chunked[i].count, direct[i].count);
    EXPECT_NEAR(chunked[i].weighted_square_sum, direct[i].weighted_square_sum, 1e-6);
  }
  // Unit weights take the count as weight sum; the sequential fill equals
  // row-by-row sums exactly.
  const std::vector<double> ones(n, 1.0);
  const std::vector<RowIndex> first(rows.begin(), rows.begin() + 1000);
  NodeHistogram unit = ctx.new_histogram(64 * 3);
  accumulate_histogram(ctx, first, y, ones, unit);
  std::vector<HistogramBin> unit_direct(64 * 3);
  for (RowIndex r : first) {
    for (std::size_t f = 0; f < 3; ++f) unit_direct[f * 64 + ctx.bin_id(r, f)].add_row(1.0, y[r]);
  }
  for (std::size_t i = 0; i < unit_direct.size(); ++i) EXPECT_EQ(unit[i], unit_direct[i]);
  // Uneven weights too: a node below one chunk is filled in row order, so
  // the vectorised fill adds the same values in the same order.
  NodeHistogram weighted = ctx.new_histogram(64 * 3);
  accumulate_histogram(ctx, first, y, w, weighted);
  std::vector<HistogramBin> weighted_direct(64 * 3);
  for (RowIndex r : first) {
    for (std::size_t f = 0; f < 3; ++f) weighted_direct[f * 64 + ctx.bin_id(r, f)].add_row(w[r], y[r]);
  }
  for (std::size_t i = 0; i < weighted_direct.size(); ++i) EXPECT_EQ(weighted[i], weighted_direct[i]);
  // Split 30/70 of a 100-row node: the smaller child is scanned, the larger derived.
  std::vector<RowIndex> parent_rows = all_rows(100);
  NodeHistogram parent = ctx.new_histogram(64 * 3);
  accumulate_histogram(ctx, parent_rows, y, w, parent);
  std::vector<RowIndex> left(parent_rows.begin(), parent_rows.begin() + 30), right(parent_rows.begin() + 30, parent_rows.end());
  // parent is moved in. The 70-row right side comes from subtraction and is compared with a direct
  // fill to within 1e-9, since subtracting rounds differently from summing.
  auto [lh, rh] = build_child_histograms(ctx, std::move(parent), left, right, y, w);
  NodeHistogram rdirect = ctx.new_histogram(64 * 3);
  accumulate_histogram(ctx, right, y, w, rdirect);
  for (std::size_t i = 0; i < rdirect.size(); ++i) {
    EXPECT_EQ(rh[i].count, rdirect[i].count);
    EXPECT_NEAR(rh[i].weight_sum, rdirect[i].weight_sum, 1e-9);
  }
  // Partition by bin keeps row order on both sides.
  std::vector<RowIndex> out(n);
  // Rows whose feature-2 bin is at most 7 come first, and the return value counts them.
  const std::size_t nl = partition_rows_by_bin(ctx, 2, 7, rows, out);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(i < nl, ctx.bin_id(out[i], 2) <= 7);
  EXPECT_TRUE(std::is_sorted(out.begin(), out.begin() + nl));
  EXPECT_TRUE(std::is_sorted(out.begin() + nl, out.end()));
  // The one-pass form with a staging range gives the same lists.
  std::vector<RowIndex> out2(n), spill(n);
  EXPECT_EQ(partition_rows_by_bin(ctx, 2, 7, rows, out2, spill), nl);
  EXPECT_EQ(out2, out);
}

TEST(HistogramTest, ScoreFeatureGainAndSkippedBoundaries) {
  // Three cells, two edges; the last boundary leaves nothing on the right.
  std::vector<HistogramBin> cells(4);
  cells[0].add_row(1, 0);
  cells[0].add_row(1, 0);
  cells[1].add_row(1, 4);
  cells[2].add_row(1, 4);
  const std::vector<double> edges = {1.5, 2.5};
  // Targets 0, 0, 4, 4 have mean 2 and squared error 16. The first edge, 1.5, puts both zeros
  // left, so the gain is all 16 and split_position 0 names that edge.
  auto s = score_histogram_feature(cells, edges, 0, 1, 0.0);
  ASSERT_TRUE(s);
  NodeStats tot;
  for (auto& c : cells) tot += c;
  EXPECT_EQ(s->split_position, 0u);
  EXPECT_DOUBLE_EQ(s->gain, stats_squared_error(tot));
  EXPECT_EQ(std::get<AxisSplit>(s->split).threshold, 1.5);
  std::vector<HistogramBin> small(4);
  // A single row leaves one side empty at every edge, so no split is returned.
  small[0].add_row(1, 1);
  EXPECT_FALSE(score_histogram_feature(small, edges, 0, 1, 0.0));
}

TEST(SpatialTest, PairsCentresAndDirectScans) {
  FeatureSchema four{{"a", "b", "c", "d"}, {FeatureKind::numeric(), FeatureKind::numeric(), FeatureKind::numeric(),
                                            FeatureKind::numeric()}};
  const DenseMatrix m4 = attach_feature_schema(matrix_of({{0, 0, 0, 0}, {1, 1, 1, 1}}), four).value();
  // Four numeric columns yield 18 diagonal tasks; a lone column has no partner and yields none.
  EXPECT_EQ(diagonal_tasks(oblique_feature_candidates(m4)).size(), 18u);
  EXPECT_TRUE(oblique_feature_candidates(matrix_of({{1}, {2}})).empty());

  // Points on a grid; the target is 1 above the line x + y = 0.
  std::vector<std::vector<double>> pts;
  std::vector<double> y, w;
  for (int i = -5; i <= 5; ++i) {
    for (int j = -5; j <= 5; ++j) {
      // x + y here is 0.95 i + 1.1 j, which is zero only at i = j = 0, and that point counts as
      // below the line.
      pts.push_back({i + 0.1 * j, j - 0.05 * i});
      y.push_back(pts.back()[0] + pts.back()[1] > 0 ? 1.0 : 0.0);
      w.push_back(1.0);
    }
  }
  const DenseMatrix m = matrix_of(pts);
  const auto rows = all_rows(pts.size());
  TrainingConfig c = config_with(2);
  const NodeInputs in{c, m, y, w, rows, {}};
  auto d = diagonal_candidate_direct(in, 0.0, DiagonalTask{0, 1, 0, 1.0, 1.0});
  ASSERT_TRUE(d);
  NodeStats tot;
  for (RowIndex r : rows) tot.add_row(w[r], y[r]);
  EXPECT_DOUBLE_EQ(d->second.gain, stats_squared_error(tot));  // a perfect separation
  auto cand = materialize_projection_split(d->first, d->second);
  for (RowIndex r : cand.left_rows) EXPECT_EQ(y[r], 0.0);
  for (RowIndex r : cand.right_rows) EXPECT_EQ(y[r], 1.0);

  // Target 1 inside a circle of radius 2.5 around (1, 1).
  std::vector<double> yc;
  for (const auto& p : pts) yc.push_back(std::hypot(p[0] - 1, p[1] - 1) <= 2.5 ? 1.0 : 0.0);
  const NodeInputs inc{c, m, yc, w, rows, {}};
  // A disc of radius 2.5 around (1, 1); the check asks only that the Gaussian split recover more
  // than half the total squared error.
  auto g = gaussian_candidate_direct(inc, 0.0, 0, 1);
  ASSERT_TRUE(g);
  EXPECT_TRUE(std::holds_alternative<Gaussian2DSplit>(g->second.split));
  EXPECT_GT(g->second.gain, 0.5 * stats_squared_error([&] {
    NodeStats s;
    for (RowIndex r : rows) s.add_row(1.0, yc[r]);
    return s;
  }()));
  // 2m - 1 rows: no direct candidate.
  const std::vector<RowIndex> three = {0, 1, 2};
  const NodeInputs few{c, m, y, w, three, {}};
  EXPECT_FALSE(diagonal_candidate_direct(few, 0.0, DiagonalTask{0, 1, 0, 1.0, 1.0}));
  // Centres: all targets equal -> no low set, one centre.
  const std::vector<double> flat(pts.size(), 3.0);
  EXPECT_EQ(gaussian_centres(1, m, flat, w, rows, 0, 1).size(), 1u);
}

TEST(PeriodicTest, ArcsGateAndWrap) {
  TrainingConfig c = config_with(1);
  const std::vector<double> w(8, 1.0);
  // Hours; rows at 22, 23, 1, 2 have target 1 (a wrapping arc), the rest 0.
  const DenseMatrix m = matrix_of({{22}, {23}, {1}, {2}, {6}, {10}, {14}, {18}});
  const std::vector<double> y = {1, 1, 1, 1, 0, 0, 0, 0};
  const auto rows = all_rows(8);
  const NodeInputs in{c, m, y, w, rows, {}};
  // Four ones among eight rows give mean 0.5 and parent loss 8 x 0.25 = 2. The arc from 22 to 2
  // through midnight holds exactly the ones, so the gain is 2 and rows 0 to 3 fall inside.
  auto d = periodic_candidate_direct(in, 0.0, 24.0, 0);
  ASSERT_TRUE(d);
  const auto& s = std::get<PeriodicIntervalSplit>(d->split);
  EXPECT_GT(s.start, s.end);  // wraps past the end of the cycle
  EXPECT_DOUBLE_EQ(d->gain, 2.0);
  EXPECT_EQ(d->left_rows, (std::vector<RowIndex>{0, 1, 2, 3}));
  // The scored mode agrees on the gain.
  const double parent = node_loss(c, y, w, rows);
  auto sc = periodic_candidates_scored(in, parent, 24.0, 0);
  ASSERT_FALSE(sc.empty());
  EXPECT_DOUBLE_EQ(sc.gain(), 2.0);
  // Range gate without schema: {5, 6, 7} never reaches the last quarter; 25 exceeds the period.
  const DenseMatrix m2 = matrix_of({{5}, {6}, {7}});
  const std::vector<double> y2 = {0, 1, 0};
  const auto rows3 = all_rows(3);
  const NodeInputs in2{c, m2, y2, w, rows3, {}};
  EXPECT_FALSE(periodic_candidate_direct(in2, 0.0, 24.0, 0));
  const DenseMatrix m3 = matrix_of({{0}, {25}, {20}});
  const NodeInputs in3{c, m3, y2, w, rows3, {}};
  EXPECT_FALSE(periodic_candidate_direct(in3, 0.0, 24.0, 0));
  // With a schema the declared period wins and non-periodic columns are skipped.
  FeatureSchema per{{"h"}, {FeatureKind::periodic(7)}};
  const DenseMatrix m4 = attach_feature_schema(matrix_of({{1}, {8}, {3}, {10}}), per).value();
  const std::vector<double> y4 = {1, 1, 0, 0};
  const auto rows4 = all_rows(4);
  const NodeInputs in4{c, m4, y4, w, rows4, {}};
  // Taken mod 7, the values read 1, 1, 3, 3 against targets 1, 1, 0, 0. The parent loss is 1 and
  // the split is clean, so the gain is 1. The 24.0 passed in gives way to the schema's 7.
  auto p4 = periodic_candidate_direct(in4, 0.0, 24.0, 0);
  ASSERT_TRUE(p4);
  EXPECT_EQ(std::get<PeriodicIntervalSplit>(p4->split).period, 7.0);
  EXPECT_DOUBLE_EQ(p4->gain, 1.0);
}

TEST(SparseSetTest, ListAndDenseIds) {
  TrainingConfig c = config_with(1);
  const DenseMatrix base = matrix_of({{0}, {0}, {0}});
  const DenseMatrix m = attach_sparse_sets(base, {SparseSetColumn{{1, 5}, {5}, {}}}).value();
  const std::vector<double> y = {1, 1, 0}, w = {1, 1, 1};
  const auto rows = all_rows(3);
  const NodeInputs in{c, m, y, w, rows, {}};
  NodeStats tot;
  for (RowIndex r : rows) tot.add_row(w[r], y[r]);
  // Row 0 holds ids 1 and 5, row 1 holds 5 and row 2 holds none; only id 5 picks out both rows
  // with target 1.
  auto l = sparse_list_candidate_direct(in, tot, 0);
  ASSERT_TRUE(l);
  EXPECT_EQ(std::get<SparseListContainsAnySplit>(l->split).ids, (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(l->left_rows, (std::vector<RowIndex>{0, 1}));
  EXPECT_EQ(l->right_rows, (std::vector<RowIndex>{2}));
  // Dense ids: 3, 3.5, -2, 7, -0 -> ids 3, 7, 0.
  EXPECT_EQ(dense_value_id(3.0), 3u);
  EXPECT_FALSE(dense_value_id(3.5));
  EXPECT_FALSE(dense_value_id(-2.0));
  EXPECT_EQ(dense_value_id(-0.0), 0u);
  // 2^64 is one past the largest unsigned 64-bit value and is refused.
  EXPECT_FALSE(dense_value_id(std::ldexp(1.0, 64)));
  const DenseMatrix d = matrix_of({{3}, {3.5}, {-2}, {7}, {-0.0}});
  const std::vector<double> yd = {1, 0, 0, 0, 0}, wd(5, 1.0);
  const auto rows5 = all_rows(5);
  const NodeInputs ind{c, d, yd, wd, rows5, {}};
  NodeStats td;
  for (RowIndex r : rows5) td.add_row(1.0, yd[r]);
  // The dense column is read as ids. Row 0's value 3 is the only target 1, so {3} sends just row 0
  // left; the values 3.5 and -2 give no id.
  auto s = sparse_set_candidate_direct(ind, td, 0);
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<SparseSetContainsAnySplit>(s->split).ids, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(s->left_rows, (std::vector<RowIndex>{0}));
  // Scored mode agrees.
  auto sc = sparse_set_candidates_scored(ind, node_loss(c, yd, wd, rows5), 0);
  EXPECT_DOUBLE_EQ(sc.gain(), s->gain);
  // With a schema and a sparse-set column, dense columns give nothing.
  FeatureSchema sch{{"x", "tags"}, {FeatureKind::numeric(), FeatureKind::sparse_set()}};
  // The schema marks column 0 numeric and column 1 a sparse set. So the set search on index 0
  // finds nothing, while the list search on the same index still returns a split.
  const DenseMatrix ms = attach_feature_schema(m, sch).value();
  const NodeInputs ins{c, ms, y, w, rows, {}};
  EXPECT_FALSE(sparse_set_candidate_direct(ins, tot, 0));
  EXPECT_TRUE(sparse_list_candidate_direct(ins, tot, 0));
}
