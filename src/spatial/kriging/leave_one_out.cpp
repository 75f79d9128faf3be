/*
 * Cross-validates a kriging configuration by predicting each observation from all the others.
 * Without neighbourhood limits, one full system matrix of n observation rows plus p drift rows is
 * built once, either through the compute kernel or directly. Each held-out index then copies that
 * matrix minus its own row and column. With limits, each index runs a fresh neighbourhood
 * prediction on the other observations. Held-out indices run in parallel, each writing only its
 * own result or error slot. leave_one_out_diagnostics then summarises the residuals.
 */
#include "spatial/kriging/leave_one_out.hpp"

#include <cmath>

#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "common/vector_reductions.hpp"
#include "spatial/kriging/kriging_detail.hpp"

namespace ostrel::spatial::kriging {
namespace {

constexpr double kLooVarianceFloor = 2.220446049250313e-16;  // 2^-52
// Two-sided 95% standard normal quantile: a standardised residual with |z| at or below it counts
// as covered.
constexpr double kLooZ95 = 1.959963984540054;

// Predicts observation i from the full matrix without row and column i.
SpatialResult<KrigingPrediction> loo_all_neighbor(std::span<const KrigingObservation> observations,
                                                  const KrigingConfig& config, const KrigingMatrix& full,
                                                  std::size_t i) {
  const std::size_t n = observations.size();
  // The full matrix has n + p rows, and dropping i leaves n - 1 + p. For n = 3, p = 1, i = 1, rows
  // and columns 0, 2 and 3 of the 4 x 4 form the 3 x 3 system.
  const std::size_t size = full.n - 1;
  OSTREL_TRY(KrigingMatrix a, allocate_kriging_matrix(size));
  std::vector<double> rhs(size);
  for (std::size_t r = 0, out = 0; r < full.n; ++r) {
    if (r == i) continue;
    const double* from = full.row(r);
    double* to = a.row(out);
    // The two copies skip column i, so the remaining columns close up to the left.
    std::copy(from, from + i, to);
    std::copy(from + i + 1, from + full.n, to + i);
    rhs[out] = full.at(i, r);  // semivariance with i, then i's drift basis
    ++out;
  }
  auto factors = lu_factorize(std::move(a));
  // lu_failure reports a pending interrupt ahead of the singular-system message.
  if (!factors) return std::unexpected(lu_failure());
  std::vector<double> solution;
  if (!lu_solve(*factors, rhs, solution)) return std::unexpected(std::string(kNonFiniteSolveMessage));
  std::vector<KrigingObservation> others;
  others.reserve(n - 1);
  for (std::size_t j = 0; j < n; ++j)
    if (j != i) others.push_back(observations[j]);
  // indices_except keeps the neighbour indices in terms of the full observation list.
  return kriging_prediction(others, config, rhs, {observations[i].x, observations[i].y}, solution,
                            common::indices_except(n, i));
}

SpatialResult<KrigingPrediction> loo_neighborhood(std::span<const KrigingObservation> observations,
                                                  const KrigingConfig& config, std::size_t i) {
  std::vector<KrigingObservation> others;
  others.reserve(observations.size() - 1);
  for (std::size_t j = 0; j < observations.size(); ++j)
    if (j != i) others.push_back(observations[j]);
  OSTREL_TRY(KrigingPrediction p, predict_with_neighborhood(others, config, {observations[i].x, observations[i].y}));
  // Maps indices in others back to the full list: an index at or past i skipped observation i, so
  // with i = 2, index 2 in others is observation 3.
  for (auto& index : p.neighbor_indices)
    if (index >= i) ++index;
  return p;
}

}  // namespace

SpatialResult<std::vector<KrigingPrediction>> ordinary_kriging_leave_one_out(
    std::span<const KrigingObservation> observations, const KrigingConfig& config, std::string_view backend) {
  OSTREL_TRY(const KrigingConfig checked, validate_kriging_config(config));
  OSTREL_TRY_VOID(check_kriging_observations(observations));
  const std::size_t n = observations.size();
  if (n < 2) return std::unexpected(std::string("kriging leave-one-out requires at least two observations"));
  OSTREL_TRY(const accelerator::BackendSelection selection, kriging_backend(backend));
  const std::size_t p = drift_term_count(checked.drift);
  // Every held-out observation has the n - 1 others as its neighbourhood
  // when no limit is set (the limited path checks each neighbourhood).
  if (checked.all_neighbors()) OSTREL_TRY_VOID(check_neighbor_count(n - 1, checked));

  // n + p is the full system's row count, named in the out-of-memory message.
  return guard_allocation(n + p, [&]() -> SpatialResult<std::vector<KrigingPrediction>> {
    // Stays empty on the limited path, which sends each task to loo_neighborhood.
    std::optional<KrigingMatrix> full;
    if (checked.all_neighbors()) {
      if (use_kernel(selection, n, n)) {
        OSTREL_TRY(const auto squared, kernel_squared_distances(selection, observations, std::nullopt, checked));
        OSTREL_TRY(full, kriging_system_matrix_from_squared(observations, checked, squared));
      } else {
        OSTREL_TRY(full, kriging_system_matrix(observations, checked));
      }
    }
    std::vector<std::optional<KrigingPrediction>> slots(n);
    std::vector<std::optional<SpatialError>> errors(n);
    // Each task writes exactly one of slot i or error i, so tasks need no locking, and every slot
    // is filled whenever no error is recorded.
    common::parallel_blocks(n, 1, [&](std::size_t, std::size_t i, std::size_t) {
      // Each held-out observation solves its own system (seconds apiece
      // for thousands of observations), so each looks for a pending Ctrl-C.
      if (common::interrupt_requested()) {
        errors[i] = SpatialError::interrupted();
        return;
      }
      auto pred = full ? loo_all_neighbor(observations, checked, *full, i) : loo_neighborhood(observations, checked, i);
      if (pred)
        slots[i] = std::move(*pred);
      else
        errors[i] = std::move(pred.error());
    });
    // Returns the error of the lowest failing index, even when other tasks succeeded.
    for (auto& e : errors)
      if (e) return std::unexpected(std::move(*e));
    std::vector<KrigingPrediction> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
  });
}

KrigingLeaveOneOutDiagnostics leave_one_out_diagnostics(std::span<const KrigingObservation> observations,
                                                        std::span<const KrigingPrediction> predictions) {
  // Walks predictions by index and reads the observation at the same index, so both spans must
  // share one order.
  const std::size_t n = predictions.size();
  const double count = static_cast<double>(n);
  double e_sum = 0.0, e_abs = 0.0, e_sq = 0.0, z_sum = 0.0, z_sq = 0.0, z_max = 0.0, var_sum = 0.0;
  std::size_t covered = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double e = observations[i].value - predictions[i].mean;
    // The 2^-52 floor keeps a zero or negative variance from dividing by zero. For example, e =
    // 0.5 with variance 0.25 gives z = 1, inside the 95% band.
    const double z = e / std::sqrt(std::max(predictions[i].variance, kLooVarianceFloor));
    e_sum += e;
    e_abs += std::fabs(e);
    e_sq += e * e;
    z_sum += z;
    z_sq += z * z;
    if (std::fabs(z) > z_max) z_max = std::fabs(z);
    if (std::fabs(z) <= kLooZ95) ++covered;
    var_sum += predictions[i].variance;
  }
  KrigingLeaveOneOutDiagnostics d;
  d.observation_count = n;
  d.mean_error = e_sum / count;
  d.mae = e_abs / count;
  d.rmse = std::sqrt(e_sq / count);
  d.mean_standardized_error = z_sum / count;
  d.rmse_standardized_error = std::sqrt(z_sq / count);
  d.max_abs_standardized_error = z_max;
  d.interval_coverage_95 = static_cast<double>(covered) / count;
  d.average_variance = var_sum / count;
  return d;
}

SpatialResult<std::pair<std::vector<KrigingPrediction>, KrigingLeaveOneOutDiagnostics>>
ordinary_kriging_leave_one_out_diagnostics(std::span<const KrigingObservation> observations,
                                           const KrigingConfig& config, std::string_view backend) {
  OSTREL_TRY(auto predictions, ordinary_kriging_leave_one_out(observations, config, backend));
  // Computed before predictions is moved into the pair.
  const auto diagnostics = leave_one_out_diagnostics(observations, predictions);
  return std::pair{std::move(predictions), diagnostics};
}

}  // namespace ostrel::spatial::kriging
