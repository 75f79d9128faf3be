/*
 * Builds ordinary and universal kriging systems, solves them and turns each solution into a
 * prediction. A system matrix holds semivariances plus drift rows and columns, filled either from
 * coordinates or from squared distances returned by an accelerator kernel. It is factored once
 * with lu_factorize and solved against one right-hand side per target, and kriging_prediction
 * checks that the weights meet the unbiasedness constraints before deriving a mean and a variance.
 * OrdinaryKrigingSystem::build must run before predict_many, which reuses the stored factors for
 * blocks of targets. The limited-neighbourhood path instead builds and factors one local system
 * per target.
 */
#include "spatial/kriging/ordinary.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/interrupt.hpp"
#include "common/json/number_format.hpp"
#include "common/pool.hpp"
#include "spatial/kriging/kriging_detail.hpp"

namespace ostrel::spatial::kriging {
namespace {

// Relative tolerance of the unbiasedness checks. Each check widens it by the sum of the absolute
// terms, so weights that are large and cancel get a proportionally wider margin.
constexpr double kUnbiasedTolerance = 1e-9;
// Targets solved together: the factors stream once per block.
constexpr std::size_t kTargetBlock = 64;

// Writes the constant 1, and then x and y only for the linear drift. The caller's buffer must hold
// as many values as the drift has terms, which is why local buffers here are three doubles long.
void fill_drift(KrigingDrift drift, double x, double y, double* out) {
  out[0] = 1.0;
  if (drift == KrigingDrift::Linear) {
    out[1] = x;
    out[2] = y;
  }
}

// Fills the drift columns and rows and the zero corner of an (m + p) matrix.
void fill_drift_block(std::span<const KrigingObservation> observations, KrigingDrift drift, KrigingMatrix& a) {
  const std::size_t m = observations.size();
  // p is derived from the matrix size, so the matrix must already be allocated as m plus the
  // drift's term count. Example: 3 observations with the linear drift give a 6 x 6 matrix whose
  // columns and rows 3, 4 and 5 hold 1, x and y.
  const std::size_t p = a.n - m;
  for (std::size_t i = 0; i < m; ++i) {
    double basis[3];
    fill_drift(drift, observations[i].x, observations[i].y, basis);
    for (std::size_t t = 0; t < p; ++t) {
      a.at(i, m + t) = basis[t];
      a.at(m + t, i) = basis[t];
    }
  }
  // The p x p corner is written explicitly, so the block is correct whatever the matrix held
  // before.
  for (std::size_t t = 0; t < p; ++t)
    for (std::size_t u = 0; u < p; ++u) a.at(m + t, m + u) = 0.0;
}

// First failure in input order, so the reported message does not depend on
// scheduling.
template <class T>
SpatialResult<std::vector<T>> collect_in_order(std::vector<std::optional<T>>& slots,
                                               std::vector<std::optional<SpatialError>>& errors) {
  // errors holds one slot per block, and each block stops at its first failure, so the first
  // filled slot belongs to the lowest failing target. The slots are dereferenced only when no
  // error exists, which relies on every block having filled all of its targets.
  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));
  std::vector<T> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace

// lu_factorize returns empty both for a singular system and for a pending Ctrl-C. Reading the
// interrupt flag straight after a failure tells the two apart.
SpatialError lu_failure() {
  if (common::interrupt_requested()) return SpatialError::interrupted();
  return SpatialError(std::string(kSingularSystemMessage));
}

std::string kriging_memory_message(std::size_t rows) {
  return fmt::format("kriging system of {} rows does not fit in memory", rows);
}

SpatialResult<KrigingMatrix> allocate_kriging_matrix(std::size_t size) {
  try {
    // Sizes above 2^31 rows are reported as out of memory before resizing, which keeps size * size
    // within 2^62 for a 64-bit size_t. A real allocation failure in resize lands in the same
    // message.
    if (size != 0 && size > (std::size_t{1} << 31)) throw std::bad_alloc();
    KrigingMatrix a;
    a.n = size;
    a.values.resize(size * size);
    return a;
  } catch (const std::bad_alloc&) {
    return std::unexpected(kriging_memory_message(size));
  }
}

bool use_kernel(const accelerator::BackendSelection& selection, std::size_t rows, std::size_t columns) {
  std::uint64_t pairs = 0;
  // When rows * columns overflows 64 bits, the count saturates instead of wrapping, so a huge
  // request is never judged as a small one.
  if (__builtin_mul_overflow(std::uint64_t{rows}, std::uint64_t{columns}, &pairs)) pairs = UINT64_MAX;
  return accelerator::is_accelerated(selection.selected, pairs);
}

SpatialResult<accelerator::BackendSelection> kriging_backend(std::string_view backend) {
  // Every kriging path selects the backend for the pairwise-distance kernel, the only kernel this
  // code calls.
  auto s = accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::PairwiseDistance);
  if (!s) return std::unexpected(s.error().display());
  return std::move(*s);
}

SpatialResult<void> check_kriging_observations(std::span<const KrigingObservation> observations) {
  if (observations.empty()) return std::unexpected(std::string("kriging observations must not be empty"));
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const auto& o = observations[i];
    // The first bad observation is reported by its index. Coordinates are checked before the
    // value, so an observation bad in both reports its coordinates.
    if (!std::isfinite(o.x) || !std::isfinite(o.y))
      return std::unexpected(fmt::format("kriging observation {} coordinates must be finite", i));
    if (!std::isfinite(o.value)) return std::unexpected(fmt::format("kriging observation {} value must be finite", i));
  }
  return {};
}

SpatialResult<KrigingMatrix> kriging_system_matrix(std::span<const KrigingObservation> observations,
                                                   const KrigingConfig& config) {
  const std::size_t m = observations.size();
  OSTREL_TRY(KrigingMatrix a, allocate_kriging_matrix(m + drift_term_count(config.drift)));
  // The diagonal is 0, not the semivariance at distance 0. Each block writes only its own rows,
  // and the drift block is filled after the parallel part.
  common::for_blocks(m, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double* row = a.row(i);
      const KrigingPoint pi{observations[i].x, observations[i].y};
      for (std::size_t j = 0; j < m; ++j)
        row[j] = i == j ? 0.0 : variogram_semivariance(config, pi, {observations[j].x, observations[j].y}).total;
    }
  });
  fill_drift_block(observations, config.drift, a);
  return a;
}

SpatialResult<KrigingMatrix> kriging_system_matrix_from_squared(std::span<const KrigingObservation> observations,
                                                                const KrigingConfig& config,
                                                                const common::Matrix<float>& squared) {
  const std::size_t m = observations.size();
  OSTREL_TRY(KrigingMatrix a, allocate_kriging_matrix(m + drift_term_count(config.drift)));
  common::for_blocks(m, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = 0; j < m; ++j)
        a.at(i, j) = i == j ? 0.0 : config.nugget + variogram_partial(config, kernel_distance(squared[i][j]));
  });
  fill_drift_block(observations, config.drift, a);
  return a;
}

void kriging_right_hand_side(std::span<const KrigingObservation> observations, const KrigingConfig& config,
                             KrigingPoint target, std::span<double> out) {
  const std::size_t m = observations.size();
  for (std::size_t j = 0; j < m; ++j) {
    const auto& o = observations[j];
    const double d =
        anisotropic_distance(o.x, o.y, target.x, target.y, config.anisotropy_angle_degrees, config.anisotropy_scaling);
    out[j] = config.nugget + variogram_partial(config, d);
  }
  // out must hold m plus the drift's term count. Unlike the matrix diagonal, a target lying on an
  // observation gets the nugget, not 0.
  fill_drift(config.drift, target.x, target.y, out.data() + m);
}

SpatialResult<common::Matrix<float>> kernel_squared_distances(const accelerator::BackendSelection& selection,
                                                              std::span<const KrigingObservation> observations,
                                                              std::optional<std::span<const KrigingPoint>> targets,
                                                              const KrigingConfig& config) {
  const double angle = config.anisotropy_angle_degrees, scaling = config.anisotropy_scaling;
  // One origin is used for both point sets, so shifting them leaves the distances between them
  // unchanged. Each flat float buffer is viewed as rows of (x, y). With targets, the result is
  // indexed [target][observation]; without, it is the n x n observation matrix.
  const KrigingPoint origin =
      joint_bounding_box_centre(observations, targets ? *targets : std::span<const KrigingPoint>());
  const auto points = [](const std::vector<float>& block) {
    return accelerator::MatrixView<const float>(block.data(), block.size() / 2, 2);
  };
  const auto right = centred_kernel_rows(observations, origin, angle, scaling);
  auto out = targets ? accelerator::pairwise_squared_distances(
                           selection, points(centred_kernel_rows(*targets, origin, angle, scaling)), points(right))
                     : accelerator::pairwise_squared_distances(selection, points(right), points(right));
  if (!out) return std::unexpected(out.error().display());
  return std::move(*out);
}

SpatialResult<KrigingPrediction> kriging_prediction(std::span<const KrigingObservation> neighbors,
                                                    const KrigingConfig& config, std::span<const double> rhs,
                                                    KrigingPoint target, std::span<const double> solution,
                                                    std::vector<std::size_t> neighbor_indices) {
  const std::size_t m = neighbors.size();
  // The first m solution entries are the observation weights. The remaining entries pair with the
  // drift entries of rhs in the variance sum.
  const auto w = solution.first(m);
  for (const double v : w)
    if (!std::isfinite(v)) return std::unexpected(std::string("kriging weights are not finite"));

  constexpr const char* kUnbiased =
      "kriging solution does not satisfy its unbiasedness constraints; system is numerically unstable";
  double sum = 0.0, sum_abs = 0.0;
  for (const double v : w) {
    sum += v;
    sum_abs += std::fabs(v);
  }
  // Example: weights 0.6, 0.5 and -0.1 sum to 1.0 with sum_abs 1.2, so the allowed gap is 2.2e-9.
  // The negated form also rejects a NaN sum.
  if (!(std::fabs(sum - 1.0) <= kUnbiasedTolerance * (1.0 + sum_abs))) return std::unexpected(std::string(kUnbiased));
  // With the linear drift, the weights must also reproduce the target's coordinates. The margin
  // uses at least 1 in place of a small |target|.
  if (config.drift == KrigingDrift::Linear) {
    double sx = 0.0, sx_abs = 0.0, sy = 0.0, sy_abs = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
      const double px = w[k] * neighbors[k].x, py = w[k] * neighbors[k].y;
      sx += px;
      sx_abs += std::fabs(px);
      sy += py;
      sy_abs += std::fabs(py);
    }
    if (!(std::fabs(sx - target.x) <= kUnbiasedTolerance * (std::max(std::fabs(target.x), 1.0) + sx_abs)) ||
        !(std::fabs(sy - target.y) <= kUnbiasedTolerance * (std::max(std::fabs(target.y), 1.0) + sy_abs)))
      return std::unexpected(std::string(kUnbiased));
  }

  double mean = 0.0;
  for (std::size_t k = 0; k < m; ++k) mean += w[k] * neighbors[k].value;
  if (!std::isfinite(mean)) return std::unexpected(std::string("kriging estimate is not finite"));

  // The variance is the dot product of the whole solution, drift entries included, with the
  // right-hand side.
  double v = 0.0, v_abs = 0.0;
  for (std::size_t k = 0; k < solution.size(); ++k) {
    const double term = solution[k] * rhs[k];
    v += term;
    v_abs += std::fabs(term);
  }
  if (!std::isfinite(v)) return std::unexpected(std::string("kriging prediction variance must be finite"));
  // The threshold is relative to the largest of the absolute term sum and nugget plus sill, and
  // the third operand keeps the scale above zero. A negative within it is treated as rounding and
  // clamped to 0 below; a larger negative is an error.
  const double scale = std::max({v_abs, config.nugget + config.sill, 2.2250738585072014e-308});
  if (v < -2.842170943040401e-14 * scale)
    return std::unexpected(fmt::format(
        "kriging prediction variance is negative ({}); covariance inputs are invalid or numerically unstable",
        common::json::display_float(v)));

  KrigingPrediction out;
  out.x = target.x;
  out.y = target.y;
  out.mean = mean;
  out.variance = std::max(v, 0.0);
  out.weights.assign(w.begin(), w.end());
  out.neighbor_indices = std::move(neighbor_indices);
  return out;
}

std::vector<KrigingNeighborCandidate> ordered_neighbor_candidates(std::span<const KrigingObservation> observations,
                                                                  const KrigingConfig& config, KrigingPoint target) {
  auto candidates = kriging_neighbor_candidates(observations, target, config.anisotropy_angle_degrees,
                                                config.anisotropy_scaling, config.max_distance);
  // Nearest first, equal distances by index. A NaN distance (only from
  // coordinates whose differences overflow) sorts last, which keeps the
  // order a strict weak one.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const KrigingNeighborCandidate& a, const KrigingNeighborCandidate& b) {
                     // When exactly one distance is NaN, the other sorts first. Example: (distance
                     // 2, index 5), (1, 7), (2, 3), (NaN, 0) order as indices 7, 3, 5, 0.
                     const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
                     if (an != bn) return bn;
                     if (!an && a.distance != b.distance) return a.distance < b.distance;
                     return a.index < b.index;
                   });
  return candidates;
}

SpatialResult<void> check_neighbor_count(std::size_t k, const KrigingConfig& config) {
  // Every path reports a shortfall with the TooFewNeighbors kind, so callers can tell it from
  // numerical failures.
  if (k < config.min_neighbors)
    return std::unexpected(
        SpatialError(fmt::format("kriging found {} neighbors, but min_neighbors is {}", k, config.min_neighbors),
                     SpatialError::Kind::TooFewNeighbors));
  return {};
}

SpatialResult<KrigingPrediction> predict_with_neighborhood(std::span<const KrigingObservation> observations,
                                                           const KrigingConfig& config, KrigingPoint target) {
  if (!std::isfinite(target.x) || !std::isfinite(target.y))
    return std::unexpected(std::string("kriging target coordinates must be finite"));
  const auto candidates = ordered_neighbor_candidates(observations, config, target);
  // Without max_neighbors, every candidate is used. With it, the nearest max_neighbors are used,
  // or fewer when fewer candidates exist.
  const std::size_t k =
      config.max_neighbors ? std::min<std::size_t>(*config.max_neighbors, candidates.size()) : candidates.size();
  OSTREL_TRY_VOID(check_neighbor_count(k, config));
  const std::size_t p = drift_term_count(config.drift);
  // Fewer neighbours than drift terms would leave the drift columns of the system rank-deficient,
  // so this case is rejected before any matrix is built.
  if (k < p)
    return std::unexpected(SpatialError(
        fmt::format("kriging drift {} requires at least {} neighbors; got {}", drift_name(config.drift), p, k),
        SpatialError::Kind::TooFewNeighbors));

  std::vector<KrigingObservation> neighbors;
  std::vector<std::size_t> indices;
  neighbors.reserve(k);
  indices.reserve(k);
  // The neighbours are copied into a compact list so the local system indexes them 0 to k-1.
  // indices maps each one back to its position in observations.
  for (std::size_t i = 0; i < k; ++i) {
    neighbors.push_back(*candidates[i].observation);
    indices.push_back(candidates[i].index);
  }
  OSTREL_TRY(KrigingMatrix a, kriging_system_matrix(neighbors, config));
  std::vector<double> rhs(k + p);
  kriging_right_hand_side(neighbors, config, target, rhs);
  // The matrix is moved into the factorisation and is not usable afterwards.
  auto factors = lu_factorize(std::move(a));
  if (!factors) return std::unexpected(lu_failure());
  std::vector<double> solution;
  if (!lu_solve(*factors, rhs, solution)) return std::unexpected(std::string(kNonFiniteSolveMessage));
  return kriging_prediction(neighbors, config, rhs, target, solution, std::move(indices));
}

// ---- all-neighbour system -------------------------------------------------------

SpatialResult<OrdinaryKrigingSystem> OrdinaryKrigingSystem::build(std::span<const KrigingObservation> observations,
                                                                  const KrigingConfig& config,
                                                                  std::string_view backend) {
  // Only the validated configuration is used from here on, and it is stored in the system.
  OSTREL_TRY(const KrigingConfig checked, validate_kriging_config(config));
  OSTREL_TRY_VOID(check_kriging_observations(observations));
  if (!checked.all_neighbors())
    return std::unexpected(std::string(
        "OrdinaryKrigingSystem requires all-neighbor config; use ordinary_kriging_predict_many for max_neighbors or "
        "max_distance"));
  const std::size_t n = observations.size();
  OSTREL_TRY_VOID(check_neighbor_count(n, checked));
  const std::size_t p = drift_term_count(checked.drift);
  // Unlike the neighbourhood path, this shortfall carries no TooFewNeighbors kind.
  if (n < p)
    return std::unexpected(
        fmt::format("kriging drift {} requires at least {} observations; got {}", drift_name(checked.drift), p, n));
  OSTREL_TRY(accelerator::BackendSelection selection, kriging_backend(backend));

  return guard_allocation(n + p, [&]() -> SpatialResult<OrdinaryKrigingSystem> {
    KrigingMatrix a;
    // The kernel is used only when the selected backend accepts n * n pairs. Otherwise the matrix
    // is filled from the semivariance function on the CPU.
    if (use_kernel(selection, n, n)) {
      OSTREL_TRY(const auto squared, kernel_squared_distances(selection, observations, std::nullopt, checked));
      OSTREL_TRY(a, kriging_system_matrix_from_squared(observations, checked, squared));
    } else {
      OSTREL_TRY(a, kriging_system_matrix(observations, checked));
    }
    auto factors = lu_factorize(std::move(a));
    if (!factors) return std::unexpected(lu_failure());
    OrdinaryKrigingSystem s;
    s.config_ = checked;
    // The system keeps its own copy of the observations, so it does not depend on the caller's
    // span after build.
    s.observations_.assign(observations.begin(), observations.end());
    s.factors_ = std::move(*factors);
    s.backend_ = std::move(selection);
    s.drift_terms_ = p;
    return s;
  });
}

SpatialResult<std::vector<KrigingPrediction>> OrdinaryKrigingSystem::predict_many(
    std::span<const KrigingPoint> targets) const {
  if (targets.empty()) return std::unexpected(std::string("kriging targets must not be empty"));
  const std::size_t n = observations_.size();
  const std::size_t size = n + drift_terms_;

  std::optional<common::Matrix<float>> squared;
  // The kernel receives all targets at once, so non-finite targets must be rejected up front. On
  // the CPU path they are flagged per column inside each block instead.
  if (use_kernel(backend_, targets.size(), n)) {
    for (const auto& t : targets)
      if (!std::isfinite(t.x) || !std::isfinite(t.y))
        return std::unexpected(std::string("kriging target coordinates must be finite"));
    OSTREL_TRY(squared, kernel_squared_distances(backend_, observations_, targets, config_));
  }

  return guard_allocation(size, [&]() -> SpatialResult<std::vector<KrigingPrediction>> {
    std::vector<std::optional<KrigingPrediction>> slots(targets.size());
    std::vector<std::optional<SpatialError>> errors(common::block_count(targets.size(), kTargetBlock));
    // Every observation is a neighbour here, so each prediction gets the indices 0 to n-1.
    const std::vector<std::size_t> indices = common::index_range(0, n);
    common::parallel_blocks(targets.size(), kTargetBlock, [&](std::size_t block, std::size_t begin, std::size_t end) {
      // Ctrl-C is checked only when a block starts. A block already running finishes its block
      // solve.
      if (common::interrupt_requested()) {
        errors[block] = SpatialError::interrupted();
        return;
      }
      const std::size_t count = end - begin;
      std::vector<double> rhs(size * count), solutions(size * count), column(size), solution(size);
      std::vector<char> ok(count);
      std::vector<char> finite(count, 1);
      for (std::size_t c = 0; c < count; ++c) {
        const KrigingPoint t = targets[begin + c];
        // A non-finite target gets an all-zero column so the block solve still runs on finite
        // numbers. The target is reported as an error afterwards.
        if (!squared && (!std::isfinite(t.x) || !std::isfinite(t.y))) {
          finite[c] = 0;
          std::fill(column.begin(), column.end(), 0.0);
        } else if (squared) {
          const auto& row = (*squared)[begin + c];
          for (std::size_t j = 0; j < n; ++j) column[j] = config_.nugget + variogram_partial(config_, kernel_distance(row[j]));
          double basis[3];
          fill_drift(config_.drift, t.x, t.y, basis);
          std::copy(basis, basis + drift_terms_, column.begin() + n);
        } else {
          kriging_right_hand_side(observations_, config_, t, column);
        }
        // Transposes the column into the [row][count] layout that lu_solve_block expects.
        for (std::size_t i = 0; i < size; ++i) rhs[i * count + c] = column[i];
      }
      lu_solve_block(factors_, rhs, count, solutions, ok);
      for (std::size_t c = 0; c < count; ++c) {
        const std::size_t t = begin + c;
        // Within a column, the non-finite-target error takes precedence over a failed solve. The
        // first failing column ends the block, leaving later slots empty; collect_in_order then
        // returns the error.
        if (!finite[c]) {
          errors[block].emplace("kriging target coordinates must be finite");
          return;
        }
        if (!ok[c]) {
          errors[block].emplace(kNonFiniteSolveMessage);
          return;
        }
        // The target's own right-hand side is gathered again for the variance sum in
        // kriging_prediction.
        for (std::size_t i = 0; i < size; ++i) {
          column[i] = rhs[i * count + c];
          solution[i] = solutions[i * count + c];
        }
        auto pred = kriging_prediction(observations_, config_, column, targets[t], solution, indices);
        if (!pred) {
          errors[block] = std::move(pred.error());
          return;
        }
        slots[t] = std::move(*pred);
      }
    });
    return collect_in_order(slots, errors);
  });
}

SpatialResult<std::vector<KrigingPrediction>> ordinary_kriging_predict_many(
    std::span<const KrigingObservation> observations, std::span<const KrigingPoint> targets,
    const KrigingConfig& config, std::string_view backend) {
  OSTREL_TRY(const KrigingConfig checked, validate_kriging_config(config));
  OSTREL_TRY_VOID(check_kriging_observations(observations));
  if (targets.empty()) return std::unexpected(std::string("kriging targets must not be empty"));
  // An all-neighbour configuration factors one shared system. Any limit on neighbours or distance
  // needs a local system per target.
  if (checked.all_neighbors()) {
    OSTREL_TRY(const OrdinaryKrigingSystem system, OrdinaryKrigingSystem::build(observations, checked, backend));
    return system.predict_many(targets);
  }
  // The backend is checked only so an invalid name fails early. The neighbourhood path below never
  // calls the kernel.
  OSTREL_TRY_VOID(kriging_backend(backend));
  return guard_allocation(observations.size(), [&]() -> SpatialResult<std::vector<KrigingPrediction>> {
    constexpr std::size_t kBlock = 16;
    std::vector<std::optional<KrigingPrediction>> slots(targets.size());
    std::vector<std::optional<SpatialError>> errors(common::block_count(targets.size(), kBlock));
    common::parallel_blocks(targets.size(), kBlock, [&](std::size_t block, std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) {
        // Ctrl-C is checked before every target here, because each target factors a system of its
        // own.
        if (common::interrupt_requested()) {
          errors[block] = SpatialError::interrupted();
          return;
        }
        auto pred = predict_with_neighborhood(observations, checked, targets[t]);
        if (!pred) {
          errors[block] = std::move(pred.error());
          return;
        }
        slots[t] = std::move(*pred);
      }
    });
    return collect_in_order(slots, errors);
  });
}

}  // namespace ostrel::spatial::kriging
