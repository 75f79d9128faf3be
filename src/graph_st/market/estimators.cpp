/*
 * Computes the per-lane statistics that open a market fit: log targets and an observation mask,
 * level means partially pooled over hierarchy groups, spreads, interval radii, weekday profiles,
 * calendar slopes, mix coefficients and cross-target couplings. The outputs feed one another: the
 * primary log rows and mask build the hierarchy pool, the pool yields the means, the means give
 * the scales and centred rows, and the centred rows drive the radii, profiles and slopes. Most
 * functions take the lane count from the first row's width, while the pooled ones take it from the
 * frame's lane ids, so rows, masks and frame must agree in width.
 */
#include "graph_st/market/estimators.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "common/pool.hpp"

namespace ostrel::graph_st {

namespace {

// Lower bound on every spread and radius, so a lane with constant history still gets a nonzero
// scale.
constexpr double kSpreadFloor = 1e-6;
// The group mean counts as this many lane observations in the pooled lane mean.
constexpr double kGroupWeight = 8.0;
// A sum of squares at or below this counts as no variation, and the fit that would divide by it
// returns 0.
constexpr double kFlat = 1e-12;

// The lane count is the first row's width; every later row is assumed to be as wide, and an empty
// table has no lanes.
std::size_t lane_count(const LaneRows& rows) { return rows.empty() ? 0 : rows.front().size(); }

// A fixed left-to-right order keeps the rounding, and so the fitted values, reproducible.
double sum_in_order(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

// The first of the lane's groups that has observations, in listed order.
const std::vector<double>* first_pooled_group(const std::vector<std::string>& groups, const HierarchyPool& pool) {
  // Returns null when none of the lane's groups has entered the pool; callers then have no group
  // to fall back on.
  for (const auto& g : groups)
    if (auto it = pool.find(g); it != pool.end()) return &it->second;
  return nullptr;
}

// NaN fails both comparisons and is returned as is; with bound 0.25, 0.4 becomes 0.25 and -1
// becomes -0.25.
double clamp_keep_nan(double x, double bound) { return x < -bound ? -bound : (x > bound ? bound : x); }

// Slope of y on x over paired values (Sxy / Sxx), 0 for a flat x, clamped.
double clamped_slope(const std::vector<double>& x, const std::vector<double>& y) {
  const std::size_t n = x.size();
  // Fewer than two pairs carry no slope.
  if (n <= 1) return 0.0;
  const double mx = sum_in_order(x) / static_cast<double>(n);
  const double my = sum_in_order(y) / static_cast<double>(n);
  double sxx = 0.0, sxy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sxx += (x[i] - mx) * (x[i] - mx);
    sxy += (x[i] - mx) * (y[i] - my);
  }
  // A flat x is caught before dividing. For x {0, 1, 2} and y {0, 1, 4}, Sxx is 2 and Sxy is 4, so
  // the raw slope 2 is clamped to 0.25.
  if (sxx <= kFlat) return 0.0;
  return clamp_keep_nan(sxy / sxx, 0.25);
}

}  // namespace

LaneMasks observed_mask(const MarketTable& primary) {
  LaneMasks out;
  out.reserve(primary.rows());
  for (std::size_t t = 0; t < primary.rows(); ++t) {
    const std::span<const double> row = primary[t];
    std::vector<bool> m(row.size());
    // Only NaN marks a missing value; infinities count as observed.
    for (std::size_t k = 0; k < row.size(); ++k) m[k] = !std::isnan(row[k]);
    out.push_back(std::move(m));
  }
  return out;
}

LaneRows log_primary(const MarketTable& primary) {
  LaneRows out;
  out.reserve(primary.rows());
  for (std::size_t t = 0; t < primary.rows(); ++t) {
    const std::span<const double> row = primary[t];
    // Zero-filled, so missing entries read as 0 rather than NaN, and later steps must consult the
    // mask instead of the value.
    std::vector<double> r(row.size(), 0.0);
    for (std::size_t k = 0; k < row.size(); ++k)
      if (!std::isnan(row[k])) r[k] = std::log(row[k]);
    out.push_back(std::move(r));
  }
  return out;
}

LaneRows log_secondary(const MarketTable& secondary) {
  LaneRows out;
  out.reserve(secondary.rows());
  for (std::size_t t = 0; t < secondary.rows(); ++t) {
    const std::span<const double> row = secondary[t];
    std::vector<double> r(row.size());
    // No mask here: the +1 keeps a zero value at log 0, and a NaN input stays NaN.
    for (std::size_t k = 0; k < row.size(); ++k) r[k] = std::log(row[k] + 1.0);
    out.push_back(std::move(r));
  }
  return out;
}

HierarchyPool hierarchy_pool(const LaneRows& history, const LaneMasks& observed,
                             const std::vector<std::vector<std::string>>& groups) {
  HierarchyPool pool;
  // Each lane's groups are looked up once, at its first observation (a group
  // enters the pool only with a value); map entries do not move.
  std::vector<std::vector<std::vector<double>*>> lane_groups(groups.size());
  std::vector<bool> resolved(groups.size(), false);
  // Rows beyond the shorter of history and mask are ignored.
  const std::size_t steps = std::min(history.size(), observed.size());
  for (std::size_t t = 0; t < steps; ++t)
    for (std::size_t l = 0; l < history[t].size() && l < observed[t].size() && l < groups.size(); ++l)
      if (observed[t][l]) {
        if (!resolved[l]) {
          resolved[l] = true;
          for (const auto& g : groups[l]) {
            auto it = pool.find(g);
            // A group gets its list only when some lane observes a value, so every pooled list is
            // nonempty and group means never divide by zero.
            if (it == pool.end()) it = pool.emplace(g, std::vector<double>{}).first;
            lane_groups[l].push_back(&it->second);
          }
        }
        // An observed value is appended to each of the lane's groups, so it counts in every group
        // the lane belongs to.
        for (std::vector<double>* values : lane_groups[l]) values->push_back(history[t][l]);
      }
  return pool;
}

GraphResult<std::vector<double>> pooled_primary_means(const LaneRows& history, const LaneMasks& observed,
                                                      const MarketPanelFrame& frame, const HierarchyPool& pool) {
  const std::size_t lanes = frame.lane_ids.size();
  // Step by step across the lanes (each lane's sum still runs in step order).
  std::vector<double> sums(lanes, 0.0);
  std::vector<std::size_t> counts(lanes, 0);
  // The lane count comes from the frame, so every history and mask row must be at least that wide.
  for (std::size_t t = 0; t < history.size() && t < observed.size(); ++t) {
    const std::vector<double>& row = history[t];
    const std::vector<bool>& seen = observed[t];
    for (std::size_t l = 0; l < lanes; ++l)
      if (seen[l]) {
        sums[l] += row[l];
        ++counts[l];
      }
  }
  std::vector<double> means(lanes);
  for (std::size_t l = 0; l < lanes; ++l) {
    const double s = sums[l];
    const std::size_t n = counts[l];
    const double nd = static_cast<double>(n);
    if (const auto* g = first_pooled_group(frame.hierarchy_groups[l], pool)) {
      const double gm = sum_in_order(*g) / static_cast<double>(g->size());
      // Shrinks the lane mean toward the group mean as (8 gm + s) / (n + 8). With gm 2.0 and four
      // values summing to 12, this gives (16 + 12) / 12 = 2.333. With no values it is gm.
      means[l] = n > 0 ? (kGroupWeight * gm + (s / nd) * nd) / (nd + kGroupWeight) : gm;
    } else if (n > 0) {
      means[l] = s / nd;
    } else {
      // Returns at the first lane that has neither observations nor a pooled group; no partial
      // means are returned.
      return graph_invalid(fmt::format("lane '{}' has no observed primary values in any supplied hierarchy group",
                                       frame.lane_ids[l]));
    }
  }
  return means;
}

std::vector<double> lane_secondary_means(const LaneRows& history) {
  const std::size_t lanes = lane_count(history);
  std::vector<double> sums(lanes, 0.0);
  for (const auto& row : history)
    for (std::size_t l = 0; l < lanes; ++l) sums[l] += row[l];
  // Divides by the step count with no mask; an empty history has no lanes, so nothing is divided.
  for (auto& s : sums) s /= static_cast<double>(history.size());
  return sums;
}

LaneRows centred_primary(const LaneRows& history, const LaneMasks& observed, const std::vector<double>& means) {
  return masked_lane_deviation_rows(history, observed, means);
}

GraphResult<std::vector<double>> pooled_primary_scales(const LaneRows& history, const LaneMasks& observed,
                                                       const std::vector<double>& means,
                                                       const MarketPanelFrame& frame, const HierarchyPool& pool) {
  const std::size_t lanes = frame.lane_ids.size();
  std::vector<double> squares(lanes, 0.0);
  std::vector<std::size_t> counts(lanes, 0);
  for (std::size_t t = 0; t < history.size() && t < observed.size(); ++t) {
    const std::vector<double>& row = history[t];
    const std::vector<bool>& seen = observed[t];
    for (std::size_t l = 0; l < lanes; ++l)
      if (seen[l]) {
        // Deviations are taken around the pooled means, not the lane's own average, so shrinking
        // toward the group widens the spread.
        const double d = row[l] - means[l];
        squares[l] += d * d;
        ++counts[l];
      }
  }
  std::vector<double> scales(lanes);
  for (std::size_t l = 0; l < lanes; ++l) {
    const double ss = squares[l];
    const std::size_t n = counts[l];
    if (n > 0) {
      scales[l] = std::max(std::sqrt(ss / static_cast<double>(n)), kSpreadFloor);
      continue;
    }
    // A lane with no observations uses its first pooled group's population standard deviation
    // around that group's own mean: values {1, 3} give mean 2 and scale 1.
    const auto* g = first_pooled_group(frame.hierarchy_groups[l], pool);
    if (g == nullptr)
      return graph_invalid(fmt::format("lane '{}' has no hierarchy observations for uncertainty", frame.lane_ids[l]));
    const double size = static_cast<double>(g->size());
    const double m = sum_in_order(*g) / size;
    double gs = 0.0;
    for (double v : *g) gs += (v - m) * (v - m);
    scales[l] = std::max(std::sqrt(gs / size), kSpreadFloor);
  }
  return scales;
}

std::vector<double> interval_radii(const LaneRows& centred, const LaneMasks& observed,
                                   const std::vector<double>& scales) {
  const std::size_t lanes = lane_count(centred);
  std::vector<double> radii(lanes);
  std::vector<double> a;
  for (std::size_t l = 0; l < lanes; ++l) {
    a.clear();
    for (std::size_t t = 0; t < centred.size() && t < observed.size(); ++t)
      if (observed[t][l]) a.push_back(std::fabs(centred[t][l]));
    const std::size_t n = a.size();
    if (n == 0) {
      // With no observed residuals the radius is the scale times 1.28155, the standard normal 90%
      // quantile, which matches a central 80% band.
      radii[l] = scales[l] * 1.28155;
      continue;
    }
    // Compares by total_order_key rather than <; the stable sort keeps equal keys in input order.
    std::stable_sort(a.begin(), a.end(), [](double x, double y) { return total_order_key(x) < total_order_key(y); });
    // ceil(4 (n + 1) / 5) - 1 in integers: the 80th percentile of the |residuals|.
    const std::size_t k = std::min(n - 1, (4 * (n + 1) + 4) / 5 - 1);
    // For n = 10 the index is 48 / 5 - 1 = 8, the ninth smallest. For n = 1 the min clamps it to
    // 0, the only residual.
    radii[l] = std::max(a[k], kSpreadFloor);
  }
  return radii;
}

LaneRows centred_secondary(const LaneRows& history, const std::vector<double>& means) {
  return lane_deviation_rows(history, means);
}

std::vector<double> lane_secondary_scales(const LaneRows& centred) {
  const std::size_t lanes = lane_count(centred);
  std::vector<double> ss(lanes, 0.0);
  for (const auto& row : centred)
    for (std::size_t l = 0; l < lanes; ++l) ss[l] += row[l] * row[l];
  // Divides by the step count (the population form) and floors the result at kSpreadFloor.
  for (auto& s : ss) s = std::max(std::sqrt(s / static_cast<double>(centred.size())), kSpreadFloor);
  return ss;
}

// Lanes are independent: blocks of lanes run in parallel, each lane's sums
// in step order, so the table does not depend on the thread count.
namespace {
template <class Means>
LaneRows weekly_table(std::size_t lanes, Means means) {
  // Every weekday row is sized to the full lane count up front, so each block writes only its own
  // [begin, end) slice and no two blocks touch the same element.
  LaneRows out(7, std::vector<double>(lanes));
  common::for_blocks(lanes, 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t d = 0; d < 7; ++d) {
      // The means callback must return exactly end - begin values, one per lane of the block, for
      // the copy to stay inside the slice.
      const auto m = means(d, begin, end);
      std::copy(m.begin(), m.end(), out[d].begin() + static_cast<std::ptrdiff_t>(begin));
    }
  });
  return out;
}
}  // namespace

LaneRows weekly_primary_profile(const LaneRows& centred, const LaneMasks& observed,
                                const std::vector<std::int64_t>& timestamps) {
  return weekly_table(lane_count(centred), [&](std::size_t d, std::size_t b, std::size_t e) {
    // The mask is passed on to the weekday mean here; the secondary profile below passes none.
    return observed_weekday_lane_means(centred, observed, timestamps, d, b, e);
  });
}

LaneRows weekly_secondary_profile(const LaneRows& centred, const std::vector<std::int64_t>& timestamps) {
  return weekly_table(lane_count(centred), [&](std::size_t d, std::size_t b, std::size_t e) {
    return weekday_lane_means(centred, timestamps, d, b, e);
  });
}

std::vector<double> primary_calendar_slopes(const LaneRows& centred, const LaneMasks& observed,
                                            const MarketTable& calendar) {
  // An empty calendar gives an empty result, not a vector of zeros.
  if (calendar.rows() == 0 || calendar.columns() == 0) return {};
  const std::size_t steps = std::min({centred.size(), observed.size(), calendar.rows()});
  std::vector<std::size_t> with_mean;
  std::vector<double> y;
  for (std::size_t t = 0; t < steps; ++t) {
    double s = 0.0;
    std::size_t n = 0;
    for (std::size_t l = 0; l < centred[t].size(); ++l)
      if (observed[t][l]) {
        s += centred[t][l];
        ++n;
      }
    // Steps where no lane is observed are skipped; with_mean keeps the step indices so calendar
    // rows stay paired with y.
    if (n == 0) continue;
    with_mean.push_back(t);
    y.push_back(s / static_cast<double>(n));
  }
  const std::size_t width = calendar.columns();
  std::vector<double> out(width);
  std::vector<double> x(with_mean.size());
  for (std::size_t k = 0; k < width; ++k) {
    // Each calendar column is regressed on its own against the cross-lane mean y.
    for (std::size_t i = 0; i < with_mean.size(); ++i) x[i] = calendar[with_mean[i]][k];
    out[k] = clamped_slope(x, y);
  }
  return out;
}

std::vector<double> secondary_calendar_slopes(const LaneRows& centred, const MarketTable& calendar) {
  if (calendar.rows() == 0 || calendar.columns() == 0) return {};
  const std::size_t steps = std::min(centred.size(), calendar.rows());
  std::vector<double> y(steps);
  for (std::size_t t = 0; t < steps; ++t)
    y[t] = sum_in_order(centred[t]) / static_cast<double>(centred[t].size());
  const std::size_t width = calendar.columns();
  std::vector<double> out(width);
  std::vector<double> x(steps);
  for (std::size_t k = 0; k < width; ++k) {
    for (std::size_t t = 0; t < steps; ++t) x[t] = calendar[t][k];
    out[k] = clamped_slope(x, y);
  }
  return out;
}

std::vector<double> lane_mix_coefficients(const LaneRows& centred, const std::optional<MixRows>& mix) {
  const std::size_t lanes = lane_count(centred);
  std::vector<double> out(lanes, 0.0);
  // Without a mix block every coefficient is 0.
  if (!mix) return out;
  const std::size_t steps = std::min(centred.size(), mix->time_count);
  for (std::size_t l = 0; l < lanes; ++l) {
    double num = 0.0, den = 0.0;
    for (std::size_t t = 0; t < steps; ++t) {
      const double m = mix->at(t, l, 0);
      num += centred[t][l] * m;
      den += m * m;
    }
    // Least squares through the origin on the first mix feature: centred {1, 2} against mix {1, 1}
    // gives 3 / 2 = 1.5. The result is not clamped.
    out[l] = den <= kFlat ? 0.0 : num / den;
  }
  return out;
}

std::vector<double> lane_cross_target_couplings(const LaneRows& r, const LaneRows& c) {
  const std::size_t lanes = lane_count(r);
  const std::size_t steps = std::min(r.size(), c.size());
  std::vector<double> out(lanes, 0.0);
  for (std::size_t l = 0; l < lanes; ++l) {
    double sx = 0.0, sy = 0.0;
    for (std::size_t t = 0; t < steps; ++t) {
      sx += r[t][l];
      sy += c[t][l];
    }
    const double mx = sx / static_cast<double>(steps), my = sy / static_cast<double>(steps);
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (std::size_t t = 0; t < steps; ++t) {
      const double dx = r[t][l] - mx, dy = c[t][l] - my;
      sxx += dx * dx;
      syy += dy * dy;
      sxy += dx * dy;
    }
    // A flat lane in either target keeps 0. This also covers zero steps, where the sums stay 0.
    if (sxx <= kFlat || syy <= kFlat) continue;
    // The clamp keeps the value within ±0.02 even if rounding pushes the correlation past 1; a
    // correlation of 0.5 gives 0.01.
    out[l] = clamp_keep_nan(0.02 * (sxy / std::sqrt(sxx * syy)), 0.02);  // 0.02 x the correlation
  }
  return out;
}

std::optional<std::vector<double>> last_mix_row(const std::optional<MixRows>& mix) {
  // No mix or no steps gives nullopt. A block with no features gives a zero row of node_count
  // entries; otherwise each node gets its first feature at the last step.
  if (!mix || mix->time_count == 0) return std::nullopt;
  const std::size_t last = mix->time_count - 1;
  std::vector<double> out(mix->node_count, 0.0);
  if (mix->feature_count > 0)
    for (std::size_t l = 0; l < mix->node_count; ++l) out[l] = mix->at(last, l, 0);
  return out;
}

}  // namespace ostrel::graph_st
