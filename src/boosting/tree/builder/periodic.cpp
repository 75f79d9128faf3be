// Arc splits of a periodic feature (hour of day, angle, ...).
#include <algorithm>
#include <cmath>

#include "boosting/tree/builder/candidates.hpp"

namespace ostrel::boosting {
namespace {

// std::fmod keeps the sign of x, so a negative remainder is shifted up by |p|, giving a phase in
// [0, |p|) for finite input. With p = 24, x = -1 gives 23 and x = 25 gives 1.
double wrap(double x, double p) {
  const double r = std::fmod(x, p);
  return r < 0.0 ? r + std::fabs(p) : r;
}

// Both ends are closed. When s <= e it is a plain interval; otherwise the arc runs through zero.
// With s = 22 and e = 2, the phases 23 and 1 are inside and 12 is outside.
bool in_arc(double z, double s, double e) { return s <= e ? (s <= z && z <= e) : (z >= s || z <= e); }

// The column's period, or none when the column is not searched.
std::optional<double> column_period(const NodeInputs& in, double splitter_period, std::size_t feature) {
  // The interaction check comes first, so a forbidden feature is never scanned, whatever its
  // values.
  const std::uint64_t f64 = feature;
  if (!interaction_allowed(in.config, in.used_features, std::span<const std::uint64_t>(&f64, 1))) return std::nullopt;
  // With a schema, the period comes from the column's Periodic kind, and splitter_period is
  // ignored.
  if (in.matrix.schema()) {
    const auto kind = feature_kind(in.matrix, feature);
    if (!kind || !kind->is(FeatureKind::Tag::Periodic)) return std::nullopt;
    return static_cast<double>(kind->period);
  }
  // Without a schema, the column must look like it spans the splitter period. Every finite value
  // must lie in [0, p], there must be at least two of them, the minimum must fall in the lowest
  // quarter and the maximum in the top quarter. With p = 24, values 1..23 qualify; values 8..16 do
  // not.
  const double p = splitter_period;
  std::size_t finite = 0;
  double lo = 0.0, hi = 0.0;
  for (RowIndex r : in.rows) {
    const double v = in.matrix.value(r, feature);
    if (!std::isfinite(v)) continue;
    // A single out-of-range value rejects the whole column.
    if (v < 0.0 || v > p) return std::nullopt;
    lo = finite == 0 ? v : std::min(lo, v);
    hi = finite == 0 ? v : std::max(hi, v);
    ++finite;
  }
  // lo and hi are seeded by the first finite value, so a column with fewer than two finite values
  // never reaches this test with stale bounds.
  if (finite < 2 || lo > 0.25 * p || hi < 0.75 * p) return std::nullopt;
  return p;
}

// The c phases followed by their c circular midpoints.
std::vector<double> boundary_list(std::span<const double> u, double p) {
  // u must be sorted with at least two entries. The midpoint of the last phase wraps around to
  // u[0]. For u = {2, 10, 20} and p = 24 the result is {2, 10, 20, 6, 15, 23}; 23 is halfway along
  // the 6-unit gap from 20 to 2.
  std::vector<double> out(u.begin(), u.end());
  out.reserve(2 * u.size());
  for (std::size_t j = 0; j < u.size(); ++j) {
    const double next = j + 1 < u.size() ? u[j + 1] : u[0];
    const double d = wrap(next - u[j], p);
    out.push_back(wrap(u[j] + 0.5 * d, p));
  }
  return out;
}

}  // namespace

// Every ordered pair of distinct boundaries is scored as a closed arc [start, end]. Phases are
// used as inclusive endpoints and midpoints as cuts between phases. Each candidate goes to
// score_split_gain, and the fold keeps the winner.
ScoredFold periodic_candidates_scored(const NodeInputs& in, double parent_loss, double period, std::size_t feature) {
  ScoredFold fold(in.config);
  const auto p = column_period(in, period, feature);
  if (!p) return fold;
  std::vector<double> phases;
  for (RowIndex r : in.rows) {
    const double v = in.matrix.value(r, feature);
    // Non-finite values are dropped, so they never affect the boundaries.
    if (std::isfinite(v)) phases.push_back(wrap(v, *p));
  }
  std::sort(phases.begin(), phases.end(), total_less);
  std::vector<double> distinct;
  for (double z : phases) {
    // Phases within 1e-12 of the last kept one are merged, so near-equal floats do not create
    // empty arcs.
    if (distinct.empty() || !(std::fabs(z - distinct.back()) <= 1e-12)) distinct.push_back(z);
  }
  // With fewer than two distinct phases there is no arc that separates rows.
  if (distinct.size() < 2) return fold;
  const std::vector<double> bounds = boundary_list(distinct, *p);
  // 2c boundaries give 2c(2c-1) arcs; for c = 3 that is 30 scored splits. (s, e) and (e, s) are
  // both tried, which covers each arc and its wrap-around counterpart.
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    for (std::size_t j = 0; j < bounds.size(); ++j) {
      if (i == j) continue;
      Split split(PeriodicIntervalSplit{feature, *p, bounds[i], bounds[j], true});
      if (auto gain = score_split_gain(in.config, split, in.matrix, in.y, parent_loss, in.w, in.rows)) {
        fold.offer(std::move(split), *gain);
      }
    }
  }
  return fold;
}

// This squared-error path sums per-phase group statistics for each arc instead of rescanning rows.
// Only the winning arc is turned into row lists.
std::optional<SplitCandidate> periodic_candidate_direct(const NodeInputs& in, double parent_loss, double period,
                                                        std::size_t feature) {
  const auto p = column_period(in, period, feature);
  if (!p) return std::nullopt;
  std::vector<std::pair<double, RowIndex>> pairs;
  for (RowIndex r : in.rows) {
    const double v = in.matrix.value(r, feature);
    if (std::isfinite(v)) pairs.emplace_back(wrap(v, *p), r);
  }
  const std::uint64_t m = in.config.min_samples_leaf;
  // Fewer than 2*m finite rows cannot fill both sides to min_samples_leaf.
  if (pairs.size() < 2 * m) return std::nullopt;
  // The row index breaks ties between equal keys, so group order and the accumulated sums are
  // deterministic.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    const auto ka = total_order_key(a.first), kb = total_order_key(b.first);
    return ka != kb ? ka < kb : a.second < b.second;
  });
  std::vector<double> phase;
  std::vector<NodeStats> groups;
  for (const auto& [z, r] : pairs) {
    // A new group opens when a phase is more than 1e-12 from the group's first phase.
    if (phase.empty() || !(std::fabs(z - phase.back()) <= 1e-12)) {
      phase.push_back(z);
      groups.emplace_back();
    }
    groups.back().add_row(in.w[r], in.y[r]);
  }
  if (groups.size() < 2) return std::nullopt;
  const std::vector<double> bounds = boundary_list(phase, *p);
  NodeStats totals;
  for (const NodeStats& g : groups) totals += g;
  // A parent_loss of 0 means the caller did not compute it. The squared error of the finite rows
  // is used instead.
  const double parent = parent_loss == 0.0 ? stats_squared_error(totals) : parent_loss;
  // With an invalid period no group is counted inside, so every arc puts all rows outside and
  // fails the size test below.
  const bool valid_period = std::isfinite(*p) && *p > 0.0;
  std::optional<PeriodicIntervalSplit> best;
  double best_gain = 0.0, best_width = 0.0;
  NodeStats best_inside;
  for (double s : bounds) {
    for (double e : bounds) {
      // Boundaries that coincide within 1e-12 would make a degenerate arc.
      if (std::fabs(s - e) < 1e-12) continue;
      NodeStats inside;
      if (valid_period) {
        for (std::size_t g = 0; g < groups.size(); ++g) {
          if (in_arc(phase[g], s, e)) inside += groups[g];
        }
      }
      const NodeStats outside = totals - inside;
      // Both sides must hold at least min_samples_leaf finite rows.
      if (inside.count < m || outside.count < m) continue;
      const double gain = parent - stats_squared_error(inside) - stats_squared_error(outside);
      PeriodicIntervalSplit split{feature, *p, s, e, true};
      const double width = periodic_interval_width(split);
      // A gain must beat the holder by more than 1e-12. Within that tolerance the narrower arc
      // wins; otherwise the earlier arc in boundary order is kept. The !best test lets the first
      // valid arc in even with a negative gain.
      if (!best || gain > best_gain + 1e-12 || (std::fabs(gain - best_gain) <= 1e-12 && width < best_width - 1e-12)) {
        best = split;
        best_gain = gain;
        best_width = width;
        best_inside = inside;
      }
    }
  }
  if (!best) return std::nullopt;
  SplitCandidate out;
  out.left_rows.reserve(best_inside.count);
  out.right_rows.reserve(totals.count - best_inside.count);
  const double s = wrap(best->start, *p), e = wrap(best->end, *p);
  // Rows are reassigned from the matrix with the same arc test, so rows with non-finite values go
  // right.
  for (RowIndex r : in.rows) {
    const double v = in.matrix.value(r, feature);
    const bool left = std::isfinite(v) && in_arc(wrap(v, *p), s, e);
    (left ? out.left_rows : out.right_rows).push_back(r);
  }
  out.left_stats = best_inside;
  out.right_stats = totals - best_inside;
  out.split = Split(*best);
  out.gain = best_gain;
  return out;
}

}  // namespace ostrel::boosting
