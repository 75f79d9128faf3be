/*
 * Computes the binned empirical semivariogram of observations and fits a variogram model to it by
 * grid search. empirical_variogram checks its arguments, then gathers every pair i < j either on
 * the CPU, rows in parallel, or through the pairwise kernel for both coordinates and values. The
 * pair distances and half squared value differences are averaged into equal-width lag bins.
 * fit_ordinary_kriging_variogram fills any empty candidate list from those bins and scores every
 * model, range, nugget and sill combination in parallel by pair-weighted squared error. It keeps
 * the lowest score.
 */
#include "spatial/kriging/variogram.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "common/pool.hpp"
#include "spatial/kriging/kriging_detail.hpp"
#include "spatial/kriging/ordinary.hpp"

namespace ostrel::spatial::kriging {
namespace {

constexpr double kVariogramEpsilon = 2.220446049250313e-16;  // 2^-52

struct VariogramPair {
  // semivariance is half the squared difference of the two observation values.
  double distance;
  double semivariance;
};

std::unexpected<SpatialError> variogram_fail(std::string message) {
  return std::unexpected(SpatialError(std::move(message)));
}

// Pairs (i < j) in row-major order, rows computed in parallel; every block
// of rows first looks for a pending Ctrl-C.
SpatialResult<std::vector<VariogramPair>> cpu_variogram_pairs(std::span<const KrigingObservation> obs,
                                                              const KrigingConfig& config,
                                                              std::optional<double> max_distance) {
  const std::size_t n = obs.size();
  // The flag is shared by all blocks: once one block sees Ctrl-C, later blocks return empty at
  // once, and the whole result becomes an interrupt error.
  std::atomic<bool> interrupted{false};
  auto rows = common::map_blocks<std::vector<VariogramPair>>(n, 32, [&](std::size_t, std::size_t begin, std::size_t end) {
    std::vector<VariogramPair> out;
    if (interrupted.load(std::memory_order_relaxed) || common::interrupt_requested()) {
      interrupted.store(true, std::memory_order_relaxed);
      return out;
    }
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        const double d = anisotropic_distance(config, {obs[i].x, obs[i].y}, {obs[j].x, obs[j].y});
        // A NaN distance passes this filter, because the comparison with it is false.
        if (max_distance && d > *max_distance) continue;
        const double diff = obs[i].value - obs[j].value;
        out.push_back({d, 0.5 * (diff * diff)});
      }
    return out;
  });
  if (interrupted.load()) return std::unexpected(SpatialError::interrupted());
  std::size_t total = 0;
  for (const auto& r : rows) total += r.size();
  std::vector<VariogramPair> pairs;
  pairs.reserve(total);
  for (const auto& r : rows) pairs.insert(pairs.end(), r.begin(), r.end());
  return pairs;
}

SpatialResult<std::vector<VariogramPair>> kernel_variogram_pairs(const accelerator::BackendSelection& selection,
                                                                 std::span<const KrigingObservation> obs,
                                                                 const KrigingConfig& config,
                                                                 std::optional<double> max_distance) {
  OSTREL_TRY(const auto squared, kernel_squared_distances(selection, obs, std::nullopt, config));
  // Values are centred like the coordinates before they are narrowed, so
  // large offsets do not cancel in the kernel's |a|^2 - 2ab + |b|^2.
  double lo = obs[0].value, hi = obs[0].value;
  for (const auto& o : obs) {
    lo = std::min(lo, o.value);
    hi = std::max(hi, o.value);
  }
  // Halving each bound before adding avoids overflowing lo + hi.
  const double mid = lo / 2.0 + hi / 2.0;
  std::vector<float> values;
  values.reserve(obs.size());
  for (const auto& o : obs) values.push_back(static_cast<float>(o.value - mid));
  // With the values as one-column points, the kernel's squared distance between two rows is their
  // squared value difference.
  const accelerator::MatrixView<const float> column(values.data(), values.size(), 1);
  auto diffs = accelerator::pairwise_squared_distances(selection, column, column);
  if (!diffs) return variogram_fail(diffs.error().display());
  std::vector<VariogramPair> pairs;
  for (std::size_t i = 0; i < obs.size(); ++i)
    for (std::size_t j = i + 1; j < obs.size(); ++j) {
      const float d2 = squared[i][j];
      // A slightly negative squared distance from float rounding is clamped to 0 before the square
      // root. Both distance and semivariance keep only float precision.
      const float d = std::sqrt(d2 > 0.0f ? d2 : 0.0f);
      if (max_distance && static_cast<double>(d) > *max_distance) continue;
      pairs.push_back({d, static_cast<double>(0.5f * (*diffs)[i][j])});
    }
  return pairs;
}

// The pairs and their bins once the arguments are checked.
SpatialResult<std::vector<EmpiricalVariogramBin>> empirical_variogram_bins(
    std::span<const KrigingObservation> observations, std::uint64_t bin_count, std::optional<double> max_distance,
    const KrigingConfig& config, const accelerator::BackendSelection& selection);

}  // namespace

SpatialResult<std::vector<EmpiricalVariogramBin>> empirical_variogram(std::span<const KrigingObservation> observations,
                                                                      std::uint64_t bin_count,
                                                                      std::optional<double> max_distance, double angle,
                                                                      double scaling, std::string_view backend) {
  OSTREL_TRY_VOID(check_kriging_observations(observations));
  const std::size_t n = observations.size();
  if (n < 2) return variogram_fail("empirical variogram requires at least two observations");
  if (bin_count == 0) return variogram_fail("variogram bin_count must be positive");
  // This configuration carries the validated angle and scaling to the distance calls.
  OSTREL_TRY(const KrigingConfig defaults, kriging_config_with_defaults(1.0, 0.0));
  OSTREL_TRY(const KrigingConfig config, with_anisotropy(defaults, angle, scaling));
  OSTREL_TRY(const accelerator::BackendSelection selection, kriging_backend(backend));
  // The negated form also rejects NaN.
  if (max_distance && !(std::isfinite(*max_distance) && *max_distance > 0.0))
    return variogram_fail("max_distance must be positive and finite");
  // A count, a distance sum and a semivariance sum per bin, within half the
  // machine's memory (the pairs need the rest), as the geostatistics bins.
  if (!common::fits_in_memory(bin_count, 2 * (sizeof(std::uint64_t) + 2 * sizeof(double))))
    return variogram_fail(fmt::format("variogram bin_count {} is too large: its bin tables cannot be held", bin_count));

  // The pairs are the large allocation here (n (n - 1) / 2 of them).
  try {
    // A failed pair allocation on either path surfaces here as a memory error naming n.
    return empirical_variogram_bins(observations, bin_count, max_distance, config, selection);
  } catch (const std::bad_alloc&) {
    return variogram_fail(fmt::format("empirical variogram of {} observations does not fit in memory", n));
  }
}

namespace {

SpatialResult<std::vector<EmpiricalVariogramBin>> empirical_variogram_bins(
    std::span<const KrigingObservation> observations, std::uint64_t bin_count, std::optional<double> max_distance,
    const KrigingConfig& config, const accelerator::BackendSelection& selection) {
  const std::size_t n = observations.size();
  std::vector<VariogramPair> pairs;
  // The backend decides on the n * n pair count, as in the kriging system.
  if (use_kernel(selection, n, n)) {
    OSTREL_TRY(pairs, kernel_variogram_pairs(selection, observations, config, max_distance));
  } else {
    OSTREL_TRY(pairs, cpu_variogram_pairs(observations, config, max_distance));
  }
  // Empty when max_distance excludes every pair.
  if (pairs.empty()) return variogram_fail("empirical variogram has no coordinate pairs within max_distance");
  double max_lag = 0.0;
  // Without max_distance, the largest non-NaN pair distance sets the lag range. If every distance
  // is NaN, the range is NaN and is rejected below; all-coincident points give 0, also rejected.
  if (max_distance) {
    max_lag = *max_distance;
  } else {
    bool any = false;
    for (const auto& p : pairs)
      if (!std::isnan(p.distance) && (!any || p.distance > max_lag)) {
        max_lag = p.distance;
        any = true;
      }
    if (!any) max_lag = std::nan("");
  }
  if (!(std::isfinite(max_lag) && max_lag > 0.0)) return variogram_fail("empirical variogram max lag must be positive");
  const double width = max_lag / static_cast<double>(bin_count);

  std::vector<std::uint64_t> counts(bin_count, 0);
  std::vector<double> distance_sums(bin_count, 0.0), semivariance_sums(bin_count, 0.0);
  for (const auto& p : pairs) {
    const double q = std::floor(p.distance / width);
    std::size_t k = 0;
    // Example: max_lag 10 and 4 bins give a width of 2.5. Distance 6 gives q = 2, so bin 2;
    // distance 10 gives q = 4, which is clamped to bin 3.
    if (q >= static_cast<double>(bin_count))
      k = bin_count - 1;
    else if (q >= 0.0)
      k = static_cast<std::size_t>(q);  // negative and NaN quotients stay in bin 0
    ++counts[k];
    distance_sums[k] += p.distance;
    semivariance_sums[k] += p.semivariance;
  }
  std::vector<EmpiricalVariogramBin> bins;
  for (std::size_t k = 0; k < bin_count; ++k) {
    // Empty bins are omitted, so fewer than bin_count bins can come back. Lag bounds follow from
    // the bin index, not from the pairs.
    if (counts[k] == 0) continue;
    EmpiricalVariogramBin b;
    b.lag_min = width * static_cast<double>(k);
    b.lag_max = width * static_cast<double>(k + 1);
    b.lag_center = (b.lag_min + b.lag_max) / 2.0;
    b.mean_distance = distance_sums[k] / static_cast<double>(counts[k]);
    b.semivariance = semivariance_sums[k] / static_cast<double>(counts[k]);
    b.pair_count = counts[k];
    bins.push_back(b);
  }
  return bins;
}

}  // namespace

std::vector<VariogramCandidate> variogram_candidate_grid(std::span<const VariogramModel> models,
                                                         std::span<const double> ranges,
                                                         std::span<const double> nuggets,
                                                         std::span<const double> sills) {
  std::vector<VariogramCandidate> grid;
  grid.reserve(models.size() * ranges.size() * nuggets.size() * sills.size());
  // Models vary slowest and sills fastest, which fixes each candidate's index and so the tie-break
  // in the fit. The defaults give 4 x 5 x 3 x 4 = 240 candidates.
  for (const auto model : models)
    for (const double range : ranges)
      for (const double nugget : nuggets)
        for (const double sill : sills) grid.push_back({range, nugget, model, sill});
  return grid;
}

double variogram_weighted_sse(const KrigingConfig& config, std::span<const EmpiricalVariogramBin> bins) {
  double sse = 0.0;
  for (const auto& b : bins) {
    // Each bin's residual is taken at its mean distance and weighted by its pair count. Example:
    // 10 pairs, observed 2.0 and model 1.5 add 10 x 0.25 = 2.5.
    const double r = b.semivariance - (config.nugget + variogram_partial(config, b.mean_distance));
    sse += static_cast<double>(b.pair_count) * (r * r);
  }
  return sse;
}

SpatialResult<VariogramFit> fit_ordinary_kriging_variogram(std::span<const KrigingObservation> observations,
                                                           std::span<const VariogramModel> models,
                                                           std::span<const double> range_candidates,
                                                           std::span<const double> nugget_candidates,
                                                           std::span<const double> sill_candidates,
                                                           std::uint64_t bin_count, double angle, double scaling,
                                                           std::string_view backend) {
  // The bins are built over all pairs, with no distance cap.
  OSTREL_TRY(auto bins, empirical_variogram(observations, bin_count, std::nullopt, angle, scaling, backend));

  static constexpr VariogramModel kDefaultModels[] = {VariogramModel::Exponential, VariogramModel::Gaussian,
                                                      VariogramModel::Spherical, VariogramModel::Linear};
  const std::span<const VariogramModel> model_list = models.empty() ? std::span(kDefaultModels) : models;

  std::vector<double> ranges(range_candidates.begin(), range_candidates.end());
  for (const double r : ranges)
    if (!(std::isfinite(r) && r > 0.0)) return variogram_fail("range_candidates must be positive and finite");
  // Explicit candidates are validated first; defaults apply only to an empty list. Example:
  // largest mean distance 8 gives ranges 2, 4, 8, 12 and 16.
  if (ranges.empty()) {
    double largest = 0.0;
    for (const auto& b : bins) largest = std::max(largest, b.mean_distance);
    const double l = std::max(largest, kVariogramEpsilon);
    ranges = {0.25 * l, 0.5 * l, l, 1.5 * l, 2.0 * l};
  }
  std::vector<double> nuggets(nugget_candidates.begin(), nugget_candidates.end());
  for (const double v : nuggets)
    if (!(std::isfinite(v) && v >= 0.0)) return variogram_fail("nugget_candidates must contain finite non-negative values");
  if (nuggets.empty()) {
    // The first bin is the shortest lag present. Example: its semivariance 0.4 gives nuggets 0,
    // 0.1 and 0.2.
    const double s0 = bins.empty() ? 0.0 : std::max(bins.front().semivariance, 0.0);
    nuggets = {0.0, 0.25 * s0, 0.5 * s0};
  }
  std::vector<double> sills(sill_candidates.begin(), sill_candidates.end());
  for (const double v : sills)
    if (!(std::isfinite(v) && v > 0.0)) return variogram_fail("sill_candidates must be positive and finite");
  if (sills.empty()) {
    double largest = 0.0;
    for (const auto& b : bins) largest = std::max(largest, b.semivariance);
    // Example: largest bin semivariance 3 gives sills 1.5, 3, 4.5 and 6.
    const double m = std::max(largest, kVariogramEpsilon);
    sills = {0.5 * m, m, 1.5 * m, 2.0 * m};
  }

  const auto grid = variogram_candidate_grid(model_list, ranges, nuggets, sills);
  struct Scored {
    std::optional<KrigingConfig> config;
    double sse = 0.0;
  };
  std::vector<Scored> scored(grid.size());
  // Each candidate index is written by one block only. Configurations rejected by validation, and
  // candidates with a non-finite score, leave their slot empty.
  common::for_blocks(grid.size(), 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      const auto& cand = grid[c];
      // Each step validated; an invalid candidate is skipped.
      auto config = kriging_config_with_defaults(cand.range, cand.nugget);
      if (config) config = with_sill(*config, cand.sill);
      if (config) config = with_anisotropy(*config, angle, scaling);
      if (!config) continue;
      config->variogram_model = cand.variogram_model;
      config->drift = KrigingDrift::Ordinary;
      const double sse = variogram_weighted_sse(*config, bins);
      if (!std::isfinite(sse)) continue;
      scored[c].config = std::move(*config);
      scored[c].sse = sse;
    }
  });
  std::optional<std::size_t> best;
  // Selection runs serially in grid order, and the strict comparison keeps the lower index on
  // ties, so the result does not depend on the thread count.
  for (std::size_t c = 0; c < scored.size(); ++c)
    if (scored[c].config && (!best || scored[c].sse < scored[*best].sse)) best = c;  // ties: lower index
  if (!best) return variogram_fail("variogram fit found no valid candidate");
  return VariogramFit{*scored[*best].config, scored[*best].sse, std::move(bins)};
}

}  // namespace ostrel::spatial::kriging
