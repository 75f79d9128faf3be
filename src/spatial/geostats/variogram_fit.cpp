/*
 * Fits a variogram by scoring every (kernel, range, sill, nugget) candidate, numbered as one flat
 * index with the nugget varying fastest and the kernel slowest. fit_variogram_wls checks the bins
 * and grids, selects a backend for the dense operation and asks the workload gate which path to
 * take. score_variogram_grid then scores either on the CPU in parallel blocks, or through
 * dense_layer in chunks of (kernel, range) curves. Both paths reduce through GridBest in ascending
 * index order. The winning index is then decoded back into the four grid values.
 */
#include "spatial/geostats/variogram_fit.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/pool.hpp"
#include "common/size_math.hpp"
#include "spatial/geostats/order.hpp"

namespace ostrel::spatial::geostats {

namespace {

// The best candidate of a range of indices, or the first failure among them.
struct GridBest {
  // The max index is a sentinel for "nothing offered yet", so the first offer is taken whatever
  // its score.
  std::size_t index = std::numeric_limits<std::size_t>::max();
  double sse = 0.0;

  void offer(std::size_t c, double score) {
    // The strict less-than keeps the earlier candidate on equal keys, because callers offer
    // candidates in ascending index order.
    if (index == std::numeric_limits<std::size_t>::max() || total_order_key(score) < total_order_key(sse)) {
      index = c;
      sse = score;
    }
  }
};

struct GridShape {
  std::size_t k, r, s, n;
  std::size_t count() const { return k * r * s * n; }
};

// The score is the sum over bins of pair_count * (observed - model)^2. The first bin whose model
// value is non-finite or negative, or whose term or running total is not finite, turns the
// candidate into an error.
SpatialResult<double> candidate_sse(const VariogramGrid& g, GpKernel kernel, double range, double sill, double nugget) {
  double sse = 0.0;
  for (const VariogramBin& bin : g.bins) {
    const double gamma = model_semivariance(kernel, range, sill, nugget, bin.lag_center);
    if (!std::isfinite(gamma) || gamma < 0.0) return invalid_input("variogram candidate produced an invalid semivariance");
    const double w = static_cast<double>(bin.pair_count);
    const double e = bin.semivariance - gamma;
    // The grouping (w * e) * e is the same one score_on_service uses.
    const double term = (w * e) * e;
    if (!std::isfinite(term) || term < 0.0)
      return invalid_input("variogram candidate produced a non-finite weighted error");
    sse += term;
    if (!std::isfinite(sse)) return invalid_input("variogram weighted SSE is not finite");
  }
  return sse;
}

SpatialResult<GridBest> score_on_cpu(const VariogramGrid& g, std::span<const GpKernel> kernels, GridShape shape) {
  const std::size_t total = shape.count();
  // Each block of 256 candidates keeps its own best and its first failure. Folding the blocks in
  // order makes the result independent of thread timing.
  constexpr std::size_t kBlock = 256;
  const std::size_t blocks = common::block_count(total, kBlock);
  std::vector<GridBest> parts(blocks);
  std::vector<std::optional<SpatialError>> failures(blocks);
  // Each call writes only slot k of parts and failures, so blocks share no mutable state.
  common::parallel_blocks(total, kBlock, [&](std::size_t k, std::size_t b, std::size_t e) {
    for (std::size_t c = b; c < e; ++c) {
      // Index c = ((ki*r + ri)*s + si)*n + ni. With n=3, s=2, r=4, c=17 gives ni=2, si=1, ri=2,
      // ki=0.
      const std::size_t ni = c % shape.n, si = (c / shape.n) % shape.s, ri = (c / shape.n / shape.s) % shape.r,
                        ki = c / shape.n / shape.s / shape.r;
      auto sse = candidate_sse(g, kernels[ki], g.range_candidates[ri], g.sill_candidates[si], g.nugget_candidates[ni]);
      if (!sse) {
        failures[k] = std::move(sse).error();
        // The rest of the block is abandoned. Every block still runs, so the failure returned
        // below belongs to the lowest failing candidate index.
        return;
      }
      parts[k].offer(c, *sse);
    }
  });
  GridBest best;
  for (std::size_t k = 0; k < blocks; ++k) {
    // A failure in an earlier block wins over any success in a later one.
    if (failures[k]) return std::unexpected(std::move(*failures[k]));
    if (parts[k].index != std::numeric_limits<std::size_t>::max()) best.offer(parts[k].index, parts[k].sse);
  }
  return best;
}

// One dense layer per chunk of (kernel, range) input rows: each row holds
// (1 - rho(|h| / range), 1) for one bin and the outputs are the model
// semivariances (1 - rho) * sill + nugget of every (sill, nugget) pair.
SpatialResult<GridBest> score_on_service(const VariogramGrid& g, std::span<const GpKernel> kernels, GridShape shape,
                                         const accelerator::BackendSelection& selection) {
  // The weights form a 2 x pairs matrix: row 0 holds the sills, row 1 the nuggets, column si*n +
  // ni. An input row (1 - rho, 1) therefore yields (1 - rho)*sill + nugget. For example, rho 0.25,
  // sill 2 and nugget 0.1 give 1.6.
  const std::size_t pairs = shape.s * shape.n, bins = g.bins.size();
  std::vector<float> weights(2 * pairs), biases(pairs, 0.0f);
  for (std::size_t si = 0; si < shape.s; ++si)
    for (std::size_t ni = 0; ni < shape.n; ++ni) {
      weights[si * shape.n + ni] = static_cast<float>(g.sill_candidates[si]);
      weights[pairs + si * shape.n + ni] = static_cast<float>(g.nugget_candidates[ni]);
    }
  // (kernel, range) pairs per call, so one call holds about 4M outputs.
  const std::size_t per_call = std::max<std::size_t>(1, (std::size_t{1} << 22) / std::max<std::size_t>(1, bins * pairs));
  const std::size_t curves = shape.k * shape.r;
  GridBest best;
  for (std::size_t cb = 0; cb < curves; cb += per_call) {
    const std::size_t ce = std::min(curves, cb + per_call);
    std::vector<float> rows;  // (curves x bins) x 2
    rows.reserve((ce - cb) * bins * 2);
    for (std::size_t curve = cb; curve < ce; ++curve) {
      // Curve = ki*r + ri, so curve*pairs + p equals the CPU numbering. Ties and the final
      // decoding therefore agree on both paths.
      const GpKernel kernel = kernels[curve / shape.r];
      const double range = g.range_candidates[curve % shape.r];
      for (const VariogramBin& bin : g.bins)
        rows.insert(rows.end(),
                    {static_cast<float>(1.0 - kernel_correlation(kernel, std::fabs(bin.lag_center) / range)), 1.0f});
    }
    auto out = accelerator::dense_layer(
        selection, accelerator::MatrixView<const float>(rows.data(), rows.size() / 2, 2), weights, biases);
    if (!out) return std::unexpected(geostats_error_from_backend(out.error()));
    for (std::size_t curve = cb; curve < ce; ++curve)
      for (std::size_t p = 0; p < pairs; ++p) {
        double sse = 0.0;
        for (std::size_t b = 0; b < bins; ++b) {
          const double w = static_cast<double>(g.bins[b].pair_count);
          // Output row (curve - cb)*bins + b holds one bin of one curve, and column p holds one
          // (sill, nugget) pair. The float result is widened before the error is taken.
          const double e = g.bins[b].semivariance - static_cast<double>((*out)[(curve - cb) * bins + b][p]);
          sse += (w * e) * e;
        }
        // Only the summed score is checked here, after all bins.
        if (!std::isfinite(sse)) return invalid_input("variogram weighted SSE is not finite");
        best.offer(curve * pairs + p, sse);
      }
  }
  return best;
}

}  // namespace

// C / sill recovers rho, so with the positive sills that fit_variogram_wls enforces this is (1 -
// rho)*sill + nugget. For example, rho 0.25, sill 2 and nugget 0.1 give 1.6.
double model_semivariance(GpKernel kernel, double range, double sill, double nugget, double lag) {
  const double c = kernel_correlation(kernel, std::fabs(lag) / range) * sill;
  return (1.0 - c / sill) * sill + nugget;
}

SpatialResult<VariogramFit> fit_variogram_wls(const VariogramGrid& g, std::optional<std::string_view> backend) {
  if (g.sill_candidates.empty() || g.range_candidates.empty() || g.bins.empty() || g.nugget_candidates.empty())
    return invalid_input("variogram fitting requires bins and nonempty candidate grids");
  // Checks run bin by bin, and only the first failing check's message comes back.
  for (std::size_t i = 0; i < g.bins.size(); ++i) {
    const VariogramBin& b = g.bins[i];
    const std::string at = "variogram bin " + std::to_string(i);
    if (!std::isfinite(b.lag_start) || b.lag_start < 0.0) return invalid_input(at + " lag_start must be finite and nonnegative");
    if (!std::isfinite(b.lag_end) || !(b.lag_end > b.lag_start))
      return invalid_input(at + " lag_end must be finite and greater than lag_start");
    // The centre may sit on either bound but not outside [lag_start, lag_end].
    if (!std::isfinite(b.lag_center) || !(b.lag_start <= b.lag_center && b.lag_center <= b.lag_end))
      return invalid_input(at + " lag_center must be finite and within its lag bounds");
    if (!std::isfinite(b.semivariance) || b.semivariance < 0.0)
      return invalid_input(at + " semivariance must be finite and nonnegative");
    if (b.pair_count == 0) return invalid_input(at + " pair_count must be positive");
  }
  const auto positive = [](std::span<const double> v) {
    for (double x : v)
      if (!std::isfinite(x) || !(x > 0.0)) return false;
    return true;
  };
  if (!positive(g.range_candidates)) return invalid_input("range candidates must contain only finite positive values");
  if (!positive(g.sill_candidates)) return invalid_input("sill candidates must contain only finite positive values");
  for (double x : g.nugget_candidates)
    if (!std::isfinite(x) || x < 0.0) return invalid_input("nugget candidates must contain only finite nonnegative values");

  auto selection = accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
  if (!selection) return std::unexpected(geostats_error_from_backend(selection.error()));
  // An empty kernel list counts as one kernel, matching the exponential-only default in
  // score_variogram_grid.
  const std::size_t k = g.kernels.empty() ? 1 : g.kernels.size();
  // The factor 2 is the two input columns per row. For example, 12 bins, 10 sills, 10 nuggets, 10
  // ranges and 1 kernel give 24000. The product saturates instead of overflowing.
  const std::size_t work = common::saturating_product<std::size_t>(
      {2, g.bins.size(), g.sill_candidates.size(), g.nugget_candidates.size(), g.range_candidates.size(), k});
  const auto decision = accelerator::workload_decision(*selection, accelerator::AcceleratorOperation::Dense, work,
                                                     accelerator::kMinimumAcceleratedWorkload);
  // Every executed backend other than "cpu" takes the dense-layer path.
  return score_variogram_grid(g, *selection, decision.executed != "cpu");
}

SpatialResult<VariogramFit> score_variogram_grid(const VariogramGrid& g, const accelerator::BackendSelection& selection,
                                                 bool accelerated) {
  // The array is static so the span can outlive the call.
  static constexpr GpKernel kExponentialOnly[] = {GpKernel::Exponential};
  const std::span<const GpKernel> kernels = g.kernels.empty() ? std::span<const GpKernel>(kExponentialOnly) : g.kernels;
  const GridShape shape{kernels.size(), g.range_candidates.size(), g.sill_candidates.size(), g.nugget_candidates.size()};
  OSTREL_TRY(const GridBest best,
             accelerated ? score_on_service(g, kernels, shape, selection) : score_on_cpu(g, kernels, shape));
  // This needs all four grids and the bins to be non-empty, as fit_variogram_wls checks, so that
  // some candidate was offered.
  const std::size_t c = best.index;
  VariogramFit fit;
  fit.nugget = g.nugget_candidates[c % shape.n];
  fit.sill = g.sill_candidates[(c / shape.n) % shape.s];
  fit.range = g.range_candidates[(c / shape.n / shape.s) % shape.r];
  fit.kernel = kernels[c / shape.n / shape.s / shape.r];
  fit.weighted_sse = best.sse;
  return fit;
}

}  // namespace ostrel::spatial::geostats
