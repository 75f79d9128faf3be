// Membership splits on one id: sparse-set columns and whole-number id columns.
#include <algorithm>
#include <cmath>
#include <map>

#include "boosting/tree/builder/candidates.hpp"

namespace ostrel::boosting {
namespace {

// A sparse-set column j is addressed as feature index cols() + j, past every dense column, both
// for the interaction check and for the kind lookup. Without a schema every such column qualifies;
// with one, its kind must be known and be SparseSet.
bool list_column_eligible(const NodeInputs& in, std::size_t j) {
  const std::uint64_t f = in.matrix.cols() + j;
  if (!interaction_allowed(in.config, in.used_features, std::span<const std::uint64_t>(&f, 1))) return false;
  if (!in.matrix.schema()) return true;
  const auto kind = feature_kind(in.matrix, f);
  return kind && kind->is(FeatureKind::Tag::SparseSet);
}

// Dense column f qualifies for id-membership splits when the interaction check passes. With a
// schema, any sparse-set column in the matrix rules out every dense column here. Otherwise a
// column with no recorded kind or a Numeric kind qualifies.
bool set_column_eligible(const NodeInputs& in, std::size_t f) {
  const std::uint64_t f64 = f;
  if (!interaction_allowed(in.config, in.used_features, std::span<const std::uint64_t>(&f64, 1))) return false;
  if (!in.matrix.schema()) return true;
  if (in.matrix.sparse_set_count() > 0) return false;
  const auto kind = feature_kind(in.matrix, f);
  return !kind || kind->is(FeatureKind::Tag::Numeric);
}

// Folds per-id candidates (ascending ids) by the comparison rule and
// partitions the winner's rows.
template <class MakeSplit, class GoesLeft>
std::optional<SplitCandidate> direct_from_map(const NodeInputs& in, const NodeStats& totals,
                                              const std::map<std::uint64_t, NodeStats>& per_id, MakeSplit&& make,
                                              GoesLeft&& goes_left) {
  // Gains first (one split kind, so the comparison rule is the 1e-12 margin);
  // only the winner becomes a candidate.
  const std::uint64_t m = in.config.min_samples_leaf;
  // The parent error is computed once, and each id's gain is parent minus the error of the rows
  // holding that id minus the error of the rest.
  const double parent = stats_squared_error(totals);
  std::optional<std::pair<std::uint64_t, double>> win;
  for (const auto& [id, left] : per_id) {
    const NodeStats right = totals - left;
    // Both children must reach min_samples_leaf rows; with m = 0 every id is scored.
    if (left.count < m || right.count < m) continue;
    const double gain = parent - stats_squared_error(left) - stats_squared_error(right);
    // A later id replaces the holder only when it is more than 1e-12 better. The map runs in
    // ascending id order, so on a tie the smallest id stays: if ids 3 and 7 both gain 0.5, id 3
    // wins.
    if (!win || gain > win->second + 1e-12) win = std::pair{id, gain};
  }
  if (!win) return std::nullopt;
  const std::uint64_t best_id = win->first;
  // candidate_from_child_stats checks the counts again and recomputes the gain from the same
  // stats, so it can still decline.
  auto best = candidate_from_child_stats(m, make(best_id), per_id.at(best_id), totals);
  if (!best) return std::nullopt;
  // Rows are partitioned by the caller's membership test and keep their order from in.rows; the
  // vectors were reserved from the child counts.
  for (RowIndex r : in.rows) (goes_left(r, best_id) ? best->left_rows : best->right_rows).push_back(r);
  return best;
}

}  // namespace

std::optional<std::uint64_t> dense_value_id(double x) {
  if (!(x == 0.0 || (x > 0.0 && std::isfinite(x)))) return std::nullopt;
  if (x == 0.0) return 0;
  // This range test must come before the cast, because converting an out-of-range double to an
  // integer is undefined behaviour.
  if (x >= 18446744073709551616.0) return std::nullopt;  // 2^64 and above
  const auto id = static_cast<std::uint64_t>(x);
  if (static_cast<double>(id) != x) return std::nullopt;
  return id;
}

// The right child is totals minus left, and a split leaving either side below m rows yields
// nothing. The gain is the parent's squared error minus both children's. Row vectors are only
// reserved here and are filled by the caller.
std::optional<SplitCandidate> candidate_from_child_stats(std::uint64_t m, Split split, const NodeStats& left,
                                                         const NodeStats& totals) {
  const NodeStats right = totals - left;
  if (left.count < m || right.count < m) return std::nullopt;
  SplitCandidate out;
  out.left_stats = left;
  out.right_stats = right;
  out.left_rows.reserve(left.count);
  out.right_rows.reserve(right.count);
  out.gain = stats_squared_error(totals) - stats_squared_error(left) - stats_squared_error(right);
  out.split = std::move(split);
  return out;
}

ScoredFold sparse_list_candidates_scored(const NodeInputs& in, double parent_loss, std::size_t j) {
  ScoredFold fold(in.config);
  if (!list_column_eligible(in, j)) return fold;
  const auto& column = in.matrix.sparse_set_columns()[j];
  std::vector<std::uint64_t> ids;
  for (RowIndex r : in.rows) {
    // A row past the column's stored rows lists no ids.
    if (r >= column.rows()) continue;
    const auto list = column.row(r);
    ids.insert(ids.end(), list.begin(), list.end());
  }
  // Sorting and then removing duplicates gives each distinct id exactly one candidate, offered in
  // ascending order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (std::uint64_t v : ids) {
    Split split(SparseListContainsAnySplit{j, {v}, false});
    // score_split_gain may return no gain; what it returns goes to the fold, whose comparison rule
    // decides what is kept.
    if (auto gain = score_split_gain(in.config, split, in.matrix, in.y, parent_loss, in.w, in.rows)) {
      fold.offer(std::move(split), *gain);
    }
  }
  return fold;
}

ScoredFold sparse_set_candidates_scored(const NodeInputs& in, double parent_loss, std::size_t f) {
  ScoredFold fold(in.config);
  if (!set_column_eligible(in, f)) return fold;
  std::vector<std::uint64_t> ids;
  for (RowIndex r : in.rows) {
    // Values that are not whole-number ids (negative, fractional, NaN, 2^64 or more) offer no
    // candidate.
    if (auto id = dense_value_id(in.matrix.value(r, f))) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (std::uint64_t v : ids) {
    Split split(SparseSetContainsAnySplit{f, {v}, false});
    if (auto gain = score_split_gain(in.config, split, in.matrix, in.y, parent_loss, in.w, in.rows)) {
      fold.offer(std::move(split), *gain);
    }
  }
  return fold;
}

std::optional<SplitCandidate> sparse_list_candidate_direct(const NodeInputs& in, const NodeStats& totals,
                                                           std::size_t j) {
  if (!list_column_eligible(in, j)) return std::nullopt;
  const auto& column = in.matrix.sparse_set_columns()[j];
  std::map<std::uint64_t, NodeStats> per_id;
  for (RowIndex r : in.rows) {
    if (r >= column.rows()) continue;
    // Each row adds its weight and target to the stats of every id in its list; per_id[id] starts
    // an id at empty stats.
    for (std::uint64_t id : column.row(r)) per_id[id].add_row(in.w[r], in.y[r]);
  }
  // The winner's rows are routed by the same membership test that evaluation uses,
  // row_set_contains_any with the single chosen id.
  return direct_from_map(
      in, totals, per_id, [&](std::uint64_t v) { return Split(SparseListContainsAnySplit{j, {v}, false}); },
      [&](RowIndex r, std::uint64_t v) { return row_set_contains_any(column, r, std::span<const std::uint64_t>(&v, 1)); });
}

std::optional<SplitCandidate> sparse_set_candidate_direct(const NodeInputs& in, const NodeStats& totals,
                                                          std::size_t f) {
  if (!set_column_eligible(in, f)) return std::nullopt;
  std::map<std::uint64_t, NodeStats> per_id;
  for (RowIndex r : in.rows) {
    if (auto id = dense_value_id(in.matrix.value(r, f))) per_id[*id].add_row(in.w[r], in.y[r]);
  }
  return direct_from_map(
      in, totals, per_id, [&](std::uint64_t v) { return Split(SparseSetContainsAnySplit{f, {v}, false}); },
      [&](RowIndex r, std::uint64_t v) {
        // The id is recomputed from the stored value, so a row whose value is no id goes right.
        const auto id = dense_value_id(in.matrix.value(r, f));
        return id && *id == v;
      });
}

// A row past the column's stored rows holds nothing. A list sorted in ascending order is searched
// by binary search, with a one-element list compared directly. An unsorted list is scanned
// linearly. An empty ids span or an empty list returns false on either path.
bool row_set_contains_any(const CompressedSparseSetColumn& column, std::size_t row,
                          std::span<const std::uint64_t> ids) {
  if (row >= column.rows()) return false;
  const std::span<const std::uint64_t> list = column.row(row);
  const bool ascending = std::is_sorted(list.begin(), list.end());
  if (ascending) {
    if (ids.empty() || list.empty()) return false;
    for (std::uint64_t id : ids) {
      if (list.size() == 1 ? list[0] == id : std::binary_search(list.begin(), list.end(), id)) return true;
    }
    return false;
  }
  for (std::uint64_t id : ids) {
    if (std::find(list.begin(), list.end(), id) != list.end()) return true;
  }
  return false;
}

}  // namespace ostrel::boosting
