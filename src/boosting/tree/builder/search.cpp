// Best split of one node across the configured splitter kinds, in order,
// with early stop; the histogram search with its pending split.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "boosting/profile/fit_profile.hpp"
#include "boosting/tree/builder/builder.hpp"
#include "boosting/tree/builder/candidates.hpp"
#include "common/pool.hpp"

namespace ostrel::boosting {
namespace {

// True only when there is at least one splitter and all of them are axis histogram splitters. This
// gates the fast leaf output and skipping the parent loss in find_best_split.
bool all_histogram(const TrainingConfig& c) {
  return !c.splitters.empty() && std::all_of(c.splitters.begin(), c.splitters.end(), [](const SplitterKind& s) {
    return std::holds_alternative<AxisHistogramSplitter>(s);
  });
}

// A scored scan's winner not yet built, holding the node's best so far.
struct PendingScored {
  // This is the winning split and gain of a scored column, not yet turned into a candidate; only
  // the last holder is ever built.
  Split split;
  double gain = 0.0;
  bool wrapped = false;
};

// Sequential fold of scored results (in key order) into best, as
// update_best_split would do on built candidates: a result that takes over
// is kept as pending and only the final one is built.
class ScoredBestFold {
 public:
  // best is held by reference and written only by finish. Every caller passes fuzzy_active as
  // wrapped, which switches to a pure gain comparison.
  ScoredBestFold(std::optional<SplitCandidate>& best, bool wrapped) : best_(best), wrapped_(wrapped) {}
  // Columns must be offered in key order, because ties go to the holder.
  void offer(const ScoredFold& column) {
    if (column.empty()) return;
    const Split& c = *column.split();
    const double gc = column.gain();
    bool take;
    if (pending_) {
      // A pending split is compared with the scored rule. Only when nothing is pending is the
      // built best used as the holder.
      take = scored_challenger_wins(wrapped_, c, gc, pending_->split, pending_->gain);
    } else if (best_) {
      // The holder is a built candidate (its split is the one actually used).
      take = wrapped_ ? gc > best_->gain + 1e-12 : challenger_wins(c, gc, best_->split, best_->gain);
    } else {
      take = true;
    }
    if (take) pending_ = PendingScored{c, gc, wrapped_};
  }
  // Call once after all offers. If score_split_candidate fails to build the pending split, best is
  // left as it was. Clearing pending_ lets the same fold start again.
  void finish(const NodeInputs& in, double parent_loss) {
    if (!pending_) return;
    auto built = score_split_candidate(in.config, pending_->split, in.matrix, in.y, parent_loss, in.w, in.rows);
    if (built) best_ = std::move(built);
    pending_.reset();
  }

 private:
  std::optional<SplitCandidate>& best_;
  bool wrapped_;
  std::optional<PendingScored> pending_;
};

// The mask is sized to all matrix rows, so every node row index must be below n.
std::vector<std::uint8_t> membership_mask(std::size_t n, std::span<const RowIndex> rows) {
  std::vector<std::uint8_t> mask(n, 0);
  for (RowIndex r : rows) mask[r] = 1;
  return mask;
}

// ---- axis ---------------------------------------------------------------

void search_axis_splits(const NodeInputs& in, double parent_loss, const SplitContext& ctx, NodeRows rows,
                        const SplitSearchState& state, std::optional<SplitCandidate>& best) {
  const TrainingConfig& c = in.config;
  const std::size_t cols = in.matrix.cols();
  // Any interaction constraint, non-squared loss, monotonic constraint or graph regularization
  // routes every column through the scored, generic path.
  const bool general = !c.interaction_constraints.empty() || !loss_is_squared(c) || !c.monotonic_constraints.empty() ||
                       c.graph_split_regularization.has_value();
  // Per-node sorted lists when the growth keeps them, else the whole
  // presorted columns (all of them node rows at the root, masked otherwise).
  std::vector<std::uint8_t> mask;
  // A mask is needed only when scanning whole presorted columns at a node that does not hold all
  // rows.
  if (state.sorted_lists == nullptr && !state.all_rows) mask = membership_mask(in.matrix.rows(), in.rows);
  // The quantile scans of all columns share one ranking of the node's targets.
  std::optional<TargetRanks> ranks;
  // Targets are ranked once per node and shared by every column's scan. This happens only when
  // there are target terms, the loss is alternative 1 or 4, and fuzzy splitting is off.
  if (!state.target_terms.empty() && (c.loss.index() == 1 || c.loss.index() == 4) && !fuzzy_active(c)) {
    ranks.emplace();
    rank_node_targets(in, state.target_terms, *ranks, state.all_rows);
  }
  const TargetRanks* ranked = ranks ? &*ranks : nullptr;
  // Columns without a presorted order give no order and are skipped. The values pointer is null
  // when there is no sorted value copy.
  auto order_of = [&](std::size_t f) -> std::optional<ColumnOrder> {
    if (f >= ctx.sorted_orders.size() || !ctx.sorted_orders[f]) return std::nullopt;
    const double* values = f < ctx.sorted_values.size() ? ctx.sorted_values[f].data() : nullptr;
    if (state.sorted_lists != nullptr) {
      return ColumnOrder{*ctx.sorted_orders[f], values, std::span<const RowIndex>((*state.sorted_lists)[f]), {},
                         state.weight_target, ranked};
    }
    return ColumnOrder{*ctx.sorted_orders[f], values, std::nullopt, mask, state.weight_target, ranked};
  };
  if (general || fuzzy_active(c)) {
    // Columns are scored independently, then folded strictly in column order, so the winner does
    // not depend on how the work was scheduled.
    auto columns = common::map_indices<std::optional<ScoredFold>>(cols, [&](std::size_t f) {
      const auto order = order_of(f);
      return std::optional<ScoredFold>(order ? axis_scan_scored(in, parent_loss, *order, f) : ScoredFold(c));
    });
    ScoredBestFold fold(best, fuzzy_active(c));
    for (const auto& col : columns) fold.offer(*col);
    fold.finish(in, parent_loss);
    return;
  }
  // This is the squared-error direct scan. Disallowed and sparse-set columns yield nothing.
  auto results = common::map_indices<std::optional<AxisScanResult>>(cols, [&](std::size_t f) {
    const std::uint64_t f64 = f;
    const auto order = order_of(f);
    if (!order || !interaction_allowed(c, in.used_features, std::span<const std::uint64_t>(&f64, 1)) ||
        is_sparse_set_column(in.matrix, f)) {
      return std::optional<AxisScanResult>();
    }
    return axis_scan_direct(c, in.matrix, in.y, in.w, parent_loss, f, *order);
  });
  std::optional<AxisScanResult> pending;
  for (auto& r : results) {
    if (!r) continue;
    // Results that cannot beat the already built best are dropped before the column-order fold
    // picks the pending winner.
    if (best && !challenger_wins(r->split, r->gain, best->split, best->gain)) continue;
    if (!pending || challenger_wins(r->split, r->gain, pending->split, pending->gain)) pending = std::move(r);
  }
  if (!pending) return;
  if (best && !challenger_wins(pending->split, pending->gain, best->split, best->gain)) return;
  const auto order = order_of(pending->feature);
  if (!order) return;
  const auto start = ProfileClock::now();
  // Node rows in the column's order: the first left_count go left.
  std::size_t k = 0;
  // Node rows are written to scratch in the winner's column order. The first left_count are the
  // left child, so scratch must hold at least the node's row count.
  order->for_each(in.matrix, pending->feature, [&](RowIndex r, double) { rows.scratch[k++] = r; });
  SplitCandidate out;
  // in_place marks the candidate as partitioned inside scratch rather than carrying row lists.
  out.in_place = std::pair{static_cast<std::size_t>(pending->left_count), static_cast<std::size_t>(pending->right_count)};
  out.split = std::move(pending->split);
  out.gain = pending->gain;
  best = std::move(out);
  add_phase_time(FitProfilePhase::Materialize, start);
}

// ---- histogram ----------------------------------------------------------

void pending_fold(std::optional<SplitCandidate>& best, std::optional<ScoredSplit>& pending, std::optional<ScoredSplit> r) {
  // This uses the same two-stage test as the axis path. Callers must fold in feature order for
  // results to be reproducible.
  if (!r) return;
  if (best && !challenger_wins(r->split, r->gain, best->split, best->gain)) return;
  if (!pending || challenger_wins(r->split, r->gain, pending->split, pending->gain)) pending = std::move(r);
}

void materialize_pending_split(std::optional<ScoredSplit>& pending_slot, const NodeInputs& in, const SplitContext& ctx,
                               NodeRows rows, std::optional<NodeHistogram>& histogram, bool can_split_children,
                               bool unit_weights,
                               std::span<double> fast_leaf, std::optional<SplitCandidate>& best) {
  // The slot is emptied on every path, so repeated calls (as in the on-the-fly loop) never build
  // the same split twice.
  std::optional<ScoredSplit> pending = std::move(pending_slot);
  pending_slot.reset();
  if (!pending) return;
  const auto* axis = std::get_if<AxisSplit>(&pending->split);
  // Only an axis split on a binned column can be built here. Any other pending result is
  // discarded.
  if (axis == nullptr || axis->feature >= ctx.feature_bins.size() || !ctx.feature_bins[axis->feature]) return;
  if (best && !(pending->gain > best->gain + 1e-12)) return;
  const auto start = ProfileClock::now();
  const std::size_t f = axis->feature;
  const std::uint64_t m = in.config.min_samples_leaf;
  SplitCandidate out;
  out.left_stats = pending->left_stats;
  out.right_stats = pending->right_stats;
  out.gain = pending->gain;
  // When the children are final leaves, each row's leaf value is written straight into fast_leaf,
  // and no partition or child histogram is made.
  if (!fast_leaf.empty() && ctx.histogram_all_features) {
    const double lambda = in.config.constant_lambda_l2 > 0.0 ? in.config.constant_lambda_l2 : 0.0;
    // This is a weighted mean shrunk by a non-negative lambda: a weighted target sum of 6, weight
    // 3 and lambda 1 give 1.5. Zero weight gives 0.
    auto value = [&](const NodeStats& s) { return s.weight_sum > 0.0 ? s.weighted_target_sum / (s.weight_sum + lambda) : 0.0; };
    const double lv = value(pending->left_stats);
    const double rv = value(pending->right_stats);
    // Straight from the column copy of the bin ids (the column has bins, so a slot).
    const std::size_t stride = ctx.bin_stride();
    const auto slot = static_cast<std::size_t>(ctx.bin_slot[f]);
    const std::uint64_t split_bin = pending->split_position;
    // A row goes left when its bin id is at most split_bin. Column layouts use a base offset of
    // slot*rows and step 1; row-major matrices use step stride and offset slot.
    auto write = [&](const auto* bm, std::size_t step, std::size_t at) {
      const std::size_t n = in.rows.size();
      constexpr std::size_t kAhead = 32;  // rows of deep nodes sit far apart
      for (std::size_t i = 0; i < n; ++i) {
        // The row 32 positions ahead is prefetched, because deep nodes read scattered rows.
        if (i + kAhead < n) __builtin_prefetch(bm + static_cast<std::size_t>(in.rows[i + kAhead]) * step + at);
        const RowIndex r = in.rows[i];
        fast_leaf[r] = bm[static_cast<std::size_t>(r) * step + at] <= split_bin ? lv : rv;
      }
    };
    // The first non-empty bin layout is used: 8-bit columns, 16-bit columns, 8-bit matrix, then
    // 16-bit matrix.
    if (!ctx.bin_columns8.empty()) {
      write(ctx.bin_columns8.data() + slot * ctx.rows, std::size_t{1}, std::size_t{0});
    } else if (!ctx.bin_columns16.empty()) {
      write(ctx.bin_columns16.data() + slot * ctx.rows, std::size_t{1}, std::size_t{0});
    } else if (!ctx.bin_matrix8.empty()) {
      write(ctx.bin_matrix8.data(), stride, slot);
    } else {
      write(ctx.bin_matrix16.data(), stride, slot);
    }
    out.left_leaf = Node(LeafNode{lv, pending->left_stats.weight_sum, stats_squared_error(pending->left_stats)});
    out.right_leaf = Node(LeafNode{rv, pending->right_stats.weight_sum, stats_squared_error(pending->right_stats)});
  } else {
    // Child histograms are built only when each side has at least 2m rows (so either child could
    // split again), a parent histogram exists, children may split and all features are
    // histogrammed.
    const bool want_child_histograms = pending->left_count >= 2 * m && pending->right_count >= 2 * m &&
                                       histogram.has_value() && can_split_children && ctx.histogram_all_features;
    const auto part_start = ProfileClock::now();
    // Rows are partitioned into scratch, left first, with spill as an extra buffer when present.
    // nl is the left count.
    const std::size_t nl =
        partition_rows_by_bin(ctx, f, pending->split_position, in.rows, std::span<RowIndex>(rows.scratch, rows.size),
                              rows.spill != nullptr ? std::span<RowIndex>(rows.spill, rows.size) : std::span<RowIndex>());
    add_phase_time(FitProfilePhase::MaterializePartition, part_start);
    out.in_place = std::pair{nl, rows.size - nl};
    if (want_child_histograms) {
      const auto child_start = ProfileClock::now();
      // The parent histogram is moved in, so the state slot is cleared right after and must not be
      // reused.
      auto [lh, rh] = build_child_histograms(ctx, std::move(*histogram), std::span<const RowIndex>(rows.scratch, nl),
                                             std::span<const RowIndex>(rows.scratch + nl, rows.size - nl), in.y, in.w,
                                             unit_weights);
      add_phase_time(FitProfilePhase::MaterializeChildHist, child_start);
      histogram.reset();
      out.left_histogram = std::move(lh);
      out.right_histogram = std::move(rh);
    }
  }
  out.split = std::move(pending->split);
  best = std::move(out);
  add_phase_time(FitProfilePhase::Materialize, start);
}

void search_histogram_entry(const NodeInputs& in, double parent_loss, std::uint64_t entry_bins, const SplitContext& ctx,
                            NodeRows rows, SplitSearchState& state, std::span<double> fast_leaf,
                            std::optional<SplitCandidate>& best) {
  const TrainingConfig& c = in.config;
  const std::size_t cols = in.matrix.cols();
  // entry_bins is clamped before either path uses it.
  const std::uint64_t bins = clamp_histogram_bins(entry_bins);
  // Non-squared loss, monotonic constraints or graph regularization take the scored per-column
  // threshold search.
  if (!loss_is_squared(c) || !c.monotonic_constraints.empty() || c.graph_split_regularization) {
    auto columns = common::map_indices<std::optional<ScoredFold>>(cols, [&](std::size_t f) {
      return std::optional<ScoredFold>(axis_threshold_candidates_scored(in, parent_loss, bins, ctx, f));
    });
    ScoredBestFold fold(best, fuzzy_active(c));
    for (const auto& col : columns) fold.offer(*col);
    fold.finish(in, parent_loss);
    return;
  }
  const auto start = ProfileClock::now();
  std::optional<ScoredSplit> pending;
  if (ctx.has_bin_matrix()) {
    // Every histogram is laid out, filled and scanned with the context's bin
    // count, whatever the entry asks for: the bin ids were made with it.
    const std::uint64_t B = ctx.bins;
    std::optional<NodeHistogram>& hist = state.histogram;
    // The histogram is built once per node and cached in the state, so a second histogram entry at
    // the same node reuses it.
    if (!hist) {
      const auto prepare_start = ProfileClock::now();
      // There is one block of B cells per column, and feature f starts at f*B.
      hist = ctx.new_histogram(B * cols);
      add_phase_time(FitProfilePhase::HistPrepare, prepare_start);
      const auto accumulate_start = ProfileClock::now();
      accumulate_histogram(ctx, in.rows, in.y, in.w, *hist, state.unit_weights);
      add_phase_time(FitProfilePhase::HistAccumulate, accumulate_start);
    }
    std::optional<NodeStats> totals;
    const auto& features = ctx.histogram_feature_indices;
    // The first histogrammed feature's bins are summed and handed to scoring as the node totals.
    // Totals stay unset when not every feature has a histogram.
    if (ctx.histogram_all_features && !features.empty()) {
      NodeStats t;
      const HistogramBin* cells = hist->data() + features[0] * B;
      for (std::uint64_t b = 0; b < B; ++b) t += cells[b];
      totals = t;
    }
    auto score = [&](std::size_t k) {
      const std::uint64_t f = features[k];
      if (!interaction_allowed(c, in.used_features, std::span<const std::uint64_t>(&f, 1))) {
        return std::optional<ScoredSplit>();
      }
      return score_node_histogram_feature(c, f, B, hist->cells(), *ctx.feature_bins[f], parent_loss, totals);
    };
    const auto score_start = ProfileClock::now();
    // The upper nodes (a large share of the rows, few siblings running
    // beside them) score their features in parallel: their scans are on the
    // tree's critical path. Folded in feature order either way.
    const bool upper = in.rows.size() * 4 >= ctx.rows || features.size() >= 64;
    // Scoring runs serially unless the node is upper, has at least 8 features, has at least 4096
    // cells in total, and more than one worker is available.
    if (!upper || features.size() < 8 || features.size() * B < 4096 || common::current_concurrency() == 1) {
      for (std::size_t k = 0; k < features.size(); ++k) pending_fold(best, pending, score(k));
    } else {
      auto results = common::map_indices<std::optional<ScoredSplit>>(features.size(), score);
      for (auto& r : results) pending_fold(best, pending, std::move(r));
    }
    add_phase_time(FitProfilePhase::HistScore, score_start);
    add_phase_time(FitProfilePhase::Histogram, start);
    materialize_pending_split(pending, in, ctx, rows, state.histogram, state.can_split_children, state.unit_weights,
                              fast_leaf, best);
    return;
  }
  // No bin matrix: bin each feature over the node's rows on the fly.
  const std::uint64_t m = c.min_samples_leaf;
  std::vector<NodeStats> cells(bins);
  for (std::size_t f = 0; f < cols; ++f) {
    const std::uint64_t f64 = f;
    if (!interaction_allowed(c, in.used_features, std::span<const std::uint64_t>(&f64, 1))) continue;
    if (is_sparse_set_column(in.matrix, f)) continue;
    // Precomputed bin ids are reused only when the entry's bin count equals the context's, since
    // the ids were made with that count.
    if (bins == ctx.bins && ctx.has_histogram && f < ctx.feature_bins.size() && ctx.feature_bins[f] &&
        !ctx.feature_bins[f]->bin_ids.empty()) {
      std::fill(cells.begin(), cells.end(), NodeStats{});
      const auto& ids = ctx.feature_bins[f]->bin_ids;
      for (RowIndex r : in.rows) {
        // Rows with no bin, or a bin past the clamped count, are left out of the cells.
        if (ids[r] != kNoBin && ids[r] < bins) cells[ids[r]].add_row(in.w[r], in.y[r]);
      }
      pending_fold(best, pending, score_histogram_feature(cells, ctx.feature_bins[f]->edges, f, m, parent_loss));
      continue;
    }
    // Any pending binned winner is built before the on-the-fly scan, because that scan compares
    // directly against best.
    materialize_pending_split(pending, in, ctx, rows, state.histogram, state.can_split_children, state.unit_weights,
                              fast_leaf, best);
    bool any = false;
    double lo = 0.0, hi = 0.0;
    for (RowIndex r : in.rows) {
      const double v = in.matrix.value(r, f);
      if (!std::isfinite(v)) continue;
      lo = any ? std::min(lo, v) : v;
      hi = any ? std::max(hi, v) : v;
      any = true;
    }
    // Columns with no finite value, or a single value, cannot be cut.
    if (!any || lo >= hi) continue;
    // The bins are equal-width. With lo = 0, hi = 10 and 4 bins the scale is 0.4; v = 10 floors to
    // 4 and is clamped to bin 3.
    const double scale = static_cast<double>(bins) / (hi - lo);
    std::fill(cells.begin(), cells.end(), NodeStats{});
    NodeStats totals;
    for (RowIndex r : in.rows) {
      const double v = in.matrix.value(r, f);
      if (!std::isfinite(v)) continue;
      const double p = std::floor((v - lo) * scale);
      const std::uint64_t b = p < 0.0 ? 0 : std::min<std::uint64_t>(bins - 1, static_cast<std::uint64_t>(p));
      cells[b].add_row(in.w[r], in.y[r]);
    }
    for (const NodeStats& s : cells) totals += s;
    if (totals.count < 2 * m) continue;
    const double parent = parent_loss == 0.0 ? stats_squared_error(totals) : parent_loss;
    NodeStats left;
    // Boundary k sits at lo + k/scale, which is 2.5 for k = 1 in the example above.
    for (std::uint64_t k = 1; k < bins; ++k) {
      left += cells[k - 1];
      const NodeStats right = totals - left;
      if (left.count < m || right.count < m) continue;
      const double threshold = lo + static_cast<double>(k) / scale;
      // Rounding can put a boundary at or past hi, which would leave the right side empty.
      if (threshold >= hi) continue;
      const double gain = parent - stats_squared_error(left) - stats_squared_error(right);
      // Row lists are rebuilt on each improvement. A NaN value fails the <= test, so it goes
      // right.
      if (!best || gain > best->gain + 1e-12) {
        SplitCandidate cand;
        for (RowIndex r : in.rows) {
          (in.matrix.value(r, f) <= threshold ? cand.left_rows : cand.right_rows).push_back(r);
        }
        cand.split = Split(AxisSplit{f, threshold, true});
        cand.gain = gain;
        best = std::move(cand);
      }
    }
  }
  add_phase_time(FitProfilePhase::Histogram, start);
  // This final flush builds a pending winner left by the last precomputed-bin columns.
  materialize_pending_split(pending, in, ctx, rows, state.histogram, state.can_split_children, state.unit_weights,
                              fast_leaf, best);
}

// ---- spatial, periodic, sparse sets -------------------------------------

bool projected_fast(const TrainingConfig& c) {
  // This rule differs from member_fast only in also requiring no monotonic constraints.
  return loss_is_squared(c) && !fuzzy_active(c) && c.monotonic_constraints.empty() && !c.graph_split_regularization;
}
bool member_fast(const TrainingConfig& c) {
  return loss_is_squared(c) && !fuzzy_active(c) && !c.graph_split_regularization;
}

void search_diagonal_splits(const NodeInputs& in, double parent_loss, std::optional<SplitCandidate>& best) {
  const auto oblique = oblique_feature_candidates(in.matrix);
  // An oblique split needs at least two oblique candidate columns.
  if (in.matrix.cols() < 2 || oblique.size() < 2) return;
  const auto tasks = diagonal_tasks(oblique);
  if (projected_fast(in.config)) {
    auto results = common::map_indices<ProjectedResult>(
        tasks.size(), [&](std::size_t i) { return diagonal_candidate_direct(in, parent_loss, tasks[i]); });
    ProjectedResult winner;
    // Task results are folded in task order, and only the final winner is materialized.
    for (auto& r : results) update_best_scored_split(winner, std::move(r));
    if (winner) update_best_split(best, materialize_projection_split(winner->first, winner->second));
    return;
  }
  auto results = common::map_indices<std::optional<ScoredFold>>(tasks.size(), [&](std::size_t i) {
    return std::optional<ScoredFold>(diagonal_candidates_scored(in, parent_loss, tasks[i]));
  });
  ScoredBestFold fold(best, fuzzy_active(in.config));
  for (const auto& r : results) fold.offer(*r);
  fold.finish(in, parent_loss);
}

void search_gaussian_splits(const NodeInputs& in, double parent_loss, std::optional<SplitCandidate>& best) {
  const auto oblique = oblique_feature_candidates(in.matrix);
  if (in.matrix.cols() < 2 || oblique.size() < 2 || in.rows.empty()) return;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  for (std::size_t i = 0; i < oblique.size(); ++i) {
    // Every unordered pair i < j is used; four candidates give 6 pairs.
    for (std::size_t j = i + 1; j < oblique.size(); ++j) pairs.emplace_back(oblique[i], oblique[j]);
  }
  if (projected_fast(in.config)) {
    auto results = common::map_indices<ProjectedResult>(pairs.size(), [&](std::size_t i) {
      return gaussian_candidate_direct(in, parent_loss, pairs[i].first, pairs[i].second);
    });
    ProjectedResult winner;
    for (auto& r : results) update_best_scored_split(winner, std::move(r));
    if (winner) update_best_split(best, materialize_projection_split(winner->first, winner->second));
    return;
  }
  auto results = common::map_indices<std::optional<ScoredFold>>(pairs.size(), [&](std::size_t i) {
    return std::optional<ScoredFold>(gaussian_candidates_scored(in, parent_loss, pairs[i].first, pairs[i].second));
  });
  ScoredBestFold fold(best, fuzzy_active(in.config));
  for (const auto& r : results) fold.offer(*r);
  fold.finish(in, parent_loss);
}

void search_periodic_splits(const NodeInputs& in, double parent_loss, double period,
                            std::optional<SplitCandidate>& best) {
  // A non-finite or non-positive period disables periodic splits for this entry.
  if (!(std::isfinite(period) && period > 0.0)) return;
  const std::size_t cols = in.matrix.cols();
  if (member_fast(in.config)) {
    auto results = common::map_indices<std::optional<SplitCandidate>>(
        cols, [&](std::size_t f) { return periodic_candidate_direct(in, parent_loss, period, f); });
    // Built candidates are merged in column order through update_best_split.
    for (auto& r : results) update_best_split(best, std::move(r));
    return;
  }
  auto results = common::map_indices<std::optional<ScoredFold>>(cols, [&](std::size_t f) {
    return std::optional<ScoredFold>(periodic_candidates_scored(in, parent_loss, period, f));
  });
  ScoredBestFold fold(best, fuzzy_active(in.config));
  for (const auto& r : results) fold.offer(*r);
  fold.finish(in, parent_loss);
}

void search_sparse_set_splits(const NodeInputs& in, double parent_loss, std::optional<SplitCandidate>& best) {
  const std::size_t lists = in.matrix.sparse_set_count();
  const std::size_t cols = in.matrix.cols();
  if (member_fast(in.config)) {
    NodeStats totals;
    // The totals cover every node row and are shared by the list and column scans.
    for (RowIndex r : in.rows) totals.add_row(in.w[r], in.y[r]);
    auto a = common::map_indices<std::optional<SplitCandidate>>(
        lists, [&](std::size_t j) { return sparse_list_candidate_direct(in, totals, j); });
    for (auto& r : a) update_best_split(best, std::move(r));
    auto b = common::map_indices<std::optional<SplitCandidate>>(
        cols, [&](std::size_t f) { return sparse_set_candidate_direct(in, totals, f); });
    for (auto& r : b) update_best_split(best, std::move(r));
    return;
  }
  auto a = common::map_indices<std::optional<ScoredFold>>(lists, [&](std::size_t j) {
    return std::optional<ScoredFold>(sparse_list_candidates_scored(in, parent_loss, j));
  });
  auto b = common::map_indices<std::optional<ScoredFold>>(cols, [&](std::size_t f) {
    return std::optional<ScoredFold>(sparse_set_candidates_scored(in, parent_loss, f));
  });
  {
    // Lists are folded and built first. The column fold then treats that built result as the
    // holder it must beat.
    ScoredBestFold fold(best, fuzzy_active(in.config));
    for (const auto& r : a) fold.offer(*r);
    fold.finish(in, parent_loss);
  }
  ScoredBestFold fold(best, fuzzy_active(in.config));
  for (const auto& r : b) fold.offer(*r);
  fold.finish(in, parent_loss);
}

}  // namespace

std::optional<SplitCandidate> find_best_split(const TrainingConfig& c, const DenseMatrix& matrix,
                                              std::span<const double> y, std::span<const double> w, NodeRows rows,
                                              const SplitContext& ctx, SplitSearchState& state) {
  const NodeInputs in{c, matrix, y, w, rows.view(), state.used_features};
  const bool histogram_only = all_histogram(c);
  std::span<double> fast_leaf;
  // Leaf outputs are written directly into state.outputs only for final constant leaves under
  // squared loss with pure histogram splitters and no graph or monotonic constraints.
  if (histogram_only && !state.can_split_children && c.leaf_predictor == LeafPredictorKind::Constant &&
      loss_is_squared(c) && !c.graph_split_regularization && c.monotonic_constraints.empty()) {
    fast_leaf = state.outputs;
  }
  double parent_loss = 0.0;
  // For pure histogram squared-loss search, parent_loss stays 0, and the scans then derive it from
  // node totals.
  if (!(histogram_only && loss_is_squared(c))) {
    parent_loss = time_phase(FitProfilePhase::ParentSse, [&] { return node_loss(c, y, w, in.rows); });
  }
  std::optional<SplitCandidate> best;
  // With no configured splitters the node falls back to the axis search alone.
  if (c.splitters.empty()) {
    search_axis_splits(in, parent_loss, ctx, rows, state, best);
    return best;
  }
  for (const SplitterKind& entry : c.splitters) {
    // The case numbers follow the alternative order of SplitterKind. Alternatives 0 and 1 both run
    // the axis search, and any index past 5 runs the sparse-set search.
    switch (entry.index()) {
      case 0:
      case 1:
        time_phase(FitProfilePhase::Axis, [&] { search_axis_splits(in, parent_loss, ctx, rows, state, best); });
        break;
      case 2:
        search_histogram_entry(in, parent_loss, std::get<AxisHistogramSplitter>(entry).bins, ctx, rows, state,
                               fast_leaf, best);
        break;
      case 3:
        time_phase(FitProfilePhase::Diagonal, [&] { search_diagonal_splits(in, parent_loss, best); });
        break;
      case 4:
        time_phase(FitProfilePhase::Gaussian, [&] { search_gaussian_splits(in, parent_loss, best); });
        break;
      case 5:
        time_phase(FitProfilePhase::Periodic, [&] {
          search_periodic_splits(in, parent_loss, std::get<PeriodicSplitter>(entry).period, best);
        });
        break;
      default:
        time_phase(FitProfilePhase::SparseSet, [&] { search_sparse_set_splits(in, parent_loss, best); });
        break;
    }
    // Splitters are tried in configuration order. The loop stops once a gain reaches the parent
    // loss within 1e-12. When parent_loss was left at 0, any non-negative gain stops it.
    if (best && best->gain >= std::max(parent_loss, 0.0) - 1e-12) break;
  }
  return best;
}

}  // namespace ostrel::boosting
