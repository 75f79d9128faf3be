// Diagonal (line) and Gaussian (circle) splits over pairs of coordinate columns.
#include <algorithm>
#include <cmath>

#include "boosting/tree/builder/candidates.hpp"

namespace ostrel::boosting {
namespace {

// The interaction check is made on both features together. Each feature whose kind is known must
// be Numeric or Spatial; a feature without a recorded kind passes.
bool pair_gate(const NodeInputs& in, std::uint64_t x, std::uint64_t y) {
  const std::uint64_t pair[2] = {x, y};
  if (!interaction_allowed(in.config, in.used_features, pair)) return false;
  for (std::uint64_t f : pair) {
    const auto kind = feature_kind(in.matrix, f);
    if (kind && !kind->is(FeatureKind::Tag::Numeric) && !kind->is(FeatureKind::Tag::Spatial)) return false;
  }
  return true;
}

// Entries are ordered by total_order_key of the projection, with ties broken by row index, so
// equal projections always come out in a fixed order.
void sort_projection(ProjectionList& list) {
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    const auto ka = total_order_key(a.first), kb = total_order_key(b.first);
    return ka != kb ? ka < kb : a.second < b.second;
  });
}

// The direct scan over a sorted projection list; `make` builds the split of
// a boundary between two distinct keys.
template <class Make>
std::optional<ScoredSplit> scan_projection(const NodeInputs& in, double parent_loss, const ProjectionList& list,
                                           Make&& make) {
  const std::uint64_t m = in.config.min_samples_leaf;
  const std::size_t n = list.size();
  // Below 2m rows no boundary can leave m rows on both sides.
  if (n < 2 * m) return std::nullopt;
  NodeStats totals;
  for (const auto& [p, r] : list) totals.add_row(in.w[r], in.y[r]);
  // A parent_loss of exactly 0.0 is replaced by the squared error of the list's own totals.
  const double parent = parent_loss == 0.0 ? stats_squared_error(totals) : parent_loss;
  NodeStats left;
  std::optional<ScoredSplit> best;
  // After row i-1 is added, left holds the first i entries. A boundary is scored only between two
  // different keys, so equal projections never straddle the cut.
  for (std::size_t i = 1; i < n; ++i) {
    const RowIndex prev = list[i - 1].second;
    left.add_row(in.w[prev], in.y[prev]);
    const std::uint64_t c = left.count;
    if (list[i - 1].first != list[i].first && c >= m && n - c >= m) {
      const NodeStats right = totals - left;
      const double gain = parent - stats_squared_error(left) - stats_squared_error(right);
      if (!best || gain > best->gain + 1e-12) {
        // split_position is the index of the last left entry. For example, with n = 10 and m = 3,
        // a cut after the fourth entry gives c = 4, split_position 3, left_count 4 and right_count
        // 6.
        best = ScoredSplit{make(list[i - 1].first, list[i].first), gain, c - 1, c, n - c, left, right};
      }
    }
  }
  return best;
}

}  // namespace

// Without a schema, only columns 0 and 1 are offered, and only when there are at least two. With a
// schema, Spatial columns are preferred. If there are none, every column that is Numeric, or lies
// beyond the recorded kinds, is offered.
std::vector<std::uint64_t> oblique_feature_candidates(const DenseMatrix& matrix) {
  std::vector<std::uint64_t> out;
  const auto& schema = matrix.schema();
  if (!schema) {
    if (matrix.cols() >= 2) out = {0, 1};
    return out;
  }
  for (std::uint64_t f = 0; f < matrix.cols(); ++f) {
    if (f < schema->kinds.size() && schema->kinds[f].is(FeatureKind::Tag::Spatial)) out.push_back(f);
  }
  if (!out.empty()) return out;
  for (std::uint64_t f = 0; f < matrix.cols(); ++f) {
    if (f >= schema->kinds.size() || schema->kinds[f].is(FeatureKind::Tag::Numeric) ||
        schema->kinds[f].is(FeatureKind::Tag::Spatial)) {
      out.push_back(f);
    }
  }
  return out;
}

// Each unordered pair of offered features gets one task per direction, three in all. Three
// features give 3 pairs and so 9 tasks.
std::vector<DiagonalTask> diagonal_tasks(std::span<const std::uint64_t> oblique) {
  static constexpr double kDirections[3][2] = {{1.0, 1.0}, {1.0, -1.0}, {-1.0, 1.0}};
  std::vector<DiagonalTask> tasks;
  for (std::size_t i = 0; i < oblique.size(); ++i) {
    for (std::size_t j = i + 1; j < oblique.size(); ++j) {
      for (std::uint64_t d = 0; d < 3; ++d) {
        tasks.push_back({oblique[i], oblique[j], d, kDirections[d][0], kDirections[d][1]});
      }
    }
  }
  return tasks;
}

// Returns nothing for no rows or for a total weight that is not positive (a NaN total included).
// Coordinates are not checked here; gaussian_centres drops non-finite results.
std::optional<std::pair<double, double>> weighted_centroid(std::span<const double> w, const DenseMatrix& matrix,
                                                           std::span<const RowIndex> rows, std::uint64_t x,
                                                           std::uint64_t y) {
  if (rows.empty()) return std::nullopt;
  double sw = 0.0, sx = 0.0, sy = 0.0;
  for (RowIndex r : rows) {
    sw += w[r];
    sx += w[r] * matrix.value(r, x);
    sy += w[r] * matrix.value(r, y);
  }
  if (!(sw > 0.0)) return std::nullopt;
  return std::pair{sx / sw, sy / sw};
}

// Yields up to three centres: the weighted centroid of all rows, and the centroids of rows whose
// target is at or above the weighted mean and of those below it. Each side needs at least m rows.
// A centre within 1e-12 of a kept one in both coordinates is dropped, as is a non-finite one.
std::vector<std::pair<double, double>> gaussian_centres(std::uint64_t m, const DenseMatrix& matrix,
                                                        std::span<const double> targets, std::span<const double> w,
                                                        std::span<const RowIndex> rows, std::uint64_t x,
                                                        std::uint64_t y) {
  std::vector<std::pair<double, double>> centres;
  auto add = [&](std::optional<std::pair<double, double>> c) {
    if (!c || !std::isfinite(c->first) || !std::isfinite(c->second)) return;
    for (const auto& k : centres) {
      if (std::fabs(k.first - c->first) <= 1e-12 && std::fabs(k.second - c->second) <= 1e-12) return;
    }
    centres.push_back(*c);
  };
  add(weighted_centroid(w, matrix, rows, x, y));
  double sw = 0.0, swy = 0.0;
  for (RowIndex r : rows) {
    sw += w[r];
    swy += w[r] * targets[r];
  }
  // With no rows or no positive weight the mean is taken as 0.
  const double mean = (!rows.empty() && sw > 0.0) ? swy / sw : 0.0;
  std::vector<RowIndex> high, low;
  for (RowIndex r : rows) (targets[r] >= mean ? high : low).push_back(r);
  if (high.size() >= m) add(weighted_centroid(w, matrix, high, x, y));
  if (low.size() >= m) add(weighted_centroid(w, matrix, low, x, y));
  return centres;
}

ProjectedResult diagonal_candidate_direct(const NodeInputs& in, double parent_loss, const DiagonalTask& t) {
  if (!pair_gate(in, t.x, t.y)) return std::nullopt;
  ProjectionList list;
  list.reserve(in.rows.size());
  for (RowIndex r : in.rows) list.emplace_back(t.nx * in.matrix.value(r, t.x) + t.ny * in.matrix.value(r, t.y), r);
  sort_projection(list);
  auto best = scan_projection(in, parent_loss, list, [&](double a, double b) {
    // The threshold is the midpoint of two neighbouring distinct projections. A row goes left when
    // its projection minus the threshold is at most 0, so every entry up to the cut lands left.
    return Split(Diagonal2DSplit{t.x, t.y, t.nx, t.ny, midpoint(a, b), true});
  });
  if (!best) return std::nullopt;
  // The sorted list is returned with the scored split so that materialize_projection_split can
  // partition the rows without projecting them again.
  return std::pair{std::move(list), std::move(*best)};
}

ScoredFold diagonal_candidates_scored(const NodeInputs& in, double parent_loss, const DiagonalTask& t) {
  ScoredFold fold(in.config);
  if (!pair_gate(in, t.x, t.y)) return fold;
  ProjectionList list;
  for (RowIndex r : in.rows) list.emplace_back(t.nx * in.matrix.value(r, t.x) + t.ny * in.matrix.value(r, t.y), r);
  sort_projection(list);
  // Unlike the direct path, no leaf-size check is made here: every distinct boundary goes to
  // score_split_gain over the node's rows.
  if (list.size() < 2) return fold;
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (list[i - 1].first == list[i].first) continue;
    Split split(Diagonal2DSplit{t.x, t.y, t.nx, t.ny, midpoint(list[i - 1].first, list[i].first), true});
    if (auto gain = score_split_gain(in.config, split, in.matrix, in.y, parent_loss, in.w, in.rows)) {
      fold.offer(std::move(split), *gain);
    }
  }
  return fold;
}

ProjectedResult gaussian_candidate_direct(const NodeInputs& in, double parent_loss, std::uint64_t x,
                                          std::uint64_t y) {
  if (!pair_gate(in, x, y)) return std::nullopt;
  ProjectedResult best;
  for (const auto& [cx, cy] : gaussian_centres(in.config.min_samples_leaf, in.matrix, in.y, in.w, in.rows, x, y)) {
    ProjectionList list;
    list.reserve(in.rows.size());
    for (RowIndex r : in.rows) {
      const double dx = in.matrix.value(r, x) - cx;
      const double dy = in.matrix.value(r, y) - cy;
      const double d2 = dx * dx + dy * dy;
      // Rows whose squared distance is not finite are left out, so the list can be shorter than
      // in.rows.
      if (std::isfinite(d2)) list.emplace_back(d2, r);
    }
    sort_projection(list);
    // A centre with fewer than 2m finite distances is skipped.
    if (list.size() < 2 * in.config.min_samples_leaf) continue;
    auto scored = scan_projection(in, parent_loss, list, [&](double a, double b) {
      // The keys are squared distances, so the radius is the square root of their midpoint. For
      // squared distances 4 and 9, the midpoint 6.5 gives a radius of about 2.55, not 2.5. The max
      // keeps the argument of the root from going negative.
      return Split(Gaussian2DSplit{x, y, cx, cy, std::sqrt(std::max(0.0, midpoint(a, b))), true});
    });
    // Centres compete through challenger_wins. All of them are Gaussian, so the plain 1e-12 margin
    // decides.
    if (scored) update_best_scored_split(best, std::pair{std::move(list), std::move(*scored)});
  }
  return best;
}

ScoredFold gaussian_candidates_scored(const NodeInputs& in, double parent_loss, std::uint64_t x, std::uint64_t y) {
  ScoredFold fold(in.config);
  if (!pair_gate(in, x, y)) return fold;
  for (const auto& [cx, cy] : gaussian_centres(in.config.min_samples_leaf, in.matrix, in.y, in.w, in.rows, x, y)) {
    ProjectionList list;
    for (RowIndex r : in.rows) {
      const double dx = in.matrix.value(r, x) - cx;
      const double dy = in.matrix.value(r, y) - cy;
      // This path sorts by plain distance, so the midpoint is already the radius.
      const double d = std::sqrt(dx * dx + dy * dy);
      if (std::isfinite(d)) list.emplace_back(d, r);
    }
    sort_projection(list);
    if (list.size() < 2) continue;
    for (std::size_t i = 1; i < list.size(); ++i) {
      if (list[i - 1].first == list[i].first) continue;
      Split split(Gaussian2DSplit{x, y, cx, cy, midpoint(list[i - 1].first, list[i].first), true});
      if (auto gain = score_split_gain(in.config, split, in.matrix, in.y, parent_loss, in.w, in.rows)) {
        fold.offer(std::move(split), *gain);
      }
    }
  }
  return fold;
}

// The first split_position + 1 entries of the list become left rows and the rest right rows;
// split_position 3 sends entries 0 to 3 left. Stats, split and gain are copied from the scored
// record.
SplitCandidate materialize_projection_split(const ProjectionList& list, const ScoredSplit& scored) {
  SplitCandidate out;
  const std::size_t cut = static_cast<std::size_t>(scored.split_position) + 1;
  out.left_rows.reserve(cut);
  out.right_rows.reserve(list.size() - cut);
  for (std::size_t i = 0; i < list.size(); ++i) (i < cut ? out.left_rows : out.right_rows).push_back(list[i].second);
  out.left_stats = scored.left_stats;
  out.right_stats = scored.right_stats;
  out.split = scored.split;
  out.gain = scored.gain;
  return out;
}

}  // namespace ostrel::boosting
