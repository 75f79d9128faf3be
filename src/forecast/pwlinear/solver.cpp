/*
 * Fits the coefficients of one piecewise-linear seasonal series by penalised least squares on its
 * normal equations. Weighted design rows are summed into the upper triangle of a square system,
 * which is then mirrored and given ridge penalties on every diagonal entry but the intercept's;
 * Gauss-Jordan elimination gives the ridge solution, and when a changepoint L1 penalty or a
 * regressor sign constraint applies, cyclic coordinate descent refines it starting from that
 * solution. The trend prefit solves the same way on the intercept, slope and changepoint hinge
 * columns alone, and its coefficients fix the component multiplier of the full fit. The Huber
 * refit repeats the weighted full fit with weights taken from the previous pass's residuals, and
 * the covariance is the inverse of the penalised normal matrix.
 */
#include "forecast/pwlinear/solver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "boosting/loss/regression_loss.hpp"
#include "common/dense_solve.hpp"
#include "forecast/pwlinear/fit.hpp"

namespace ostrel::forecast {

namespace {

using boosting::CoreResult;
using boosting::invalid_input;

// The smallest pivot magnitude Gauss-Jordan accepts, and also the smallest diagonal entry
// coordinate descent will divide by.
constexpr double kPivotTolerance = 1e-12;
constexpr double kDescentTolerance = 1e-10;
// Coordinate descent returns its last iterate after 100 sweeps even when the largest move is still
// above kDescentTolerance; running out of sweeps is not a failure.
constexpr std::size_t kMaxSweeps = 100;
// The Huber refit stops once no shared coefficient moves by 1e-8 or more between passes.
constexpr double kHuberTolerance = 1e-8;

// Gauss-Jordan elimination of `a` (n x n, row-major) carrying `cols` columns
// of right-hand sides in `b` (n x cols, row-major); b then holds A^-1 b.
// Pivots: the largest magnitude, the first on ties. False at a pivot below
// the tolerance.
bool gauss_jordan(std::vector<double>& a, std::vector<double>& b, std::size_t n, std::size_t cols) {
  // The pivot rules for this family; any status other than solved counts as failure, for the solve
  // and for the inverse alike.
  constexpr common::PivotPolicy kPiecewisePivots{.tie = common::PivotTie::first,
                                                 .threshold = kPivotTolerance,
                                                 .floor = common::PivotFloor::below,
                                                 .on_singular = common::OnSingular::fail,
                                                 .skip_zero_multipliers = true};
  return common::gauss_jordan(a, n, n, b, cols, kPiecewisePivots) == common::SolveStatus::solved;
}

// Cyclic coordinate descent from b on the system as given.
std::optional<std::vector<double>> coordinate_descent(const PiecewiseSystem& system, std::vector<double> b,
                                                      std::size_t changepoint_count, double lambda1,
                                                      std::span<const std::int8_t> constraints) {
  // n comes from the right-hand side, while the inner sum reads only the first `width` entries of
  // b.
  const std::size_t n = system.rhs.size();
  const std::size_t width = std::min(system.size, b.size());
  for (std::size_t sweep = 0; sweep < kMaxSweeps; ++sweep) {
    double largest = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double a = system.at(j, j);
      // Written as !(|a| > tol) so that a NaN diagonal fails as well; a zero or non-finite
      // diagonal would make rho / a meaningless.
      if (!(std::fabs(a) > kPivotTolerance) || !std::isfinite(a)) return std::nullopt;
      // rho is the right-hand side of coordinate j less the pull of every other coefficient at its
      // current value; b is updated in place, so coordinates before j already use this sweep's
      // values.
      double rho = system.rhs[j];
      for (std::size_t k = 0; k < width; ++k)
        if (k != j) rho -= system.at(j, k) * b[k];
      // Only the changepoint coefficients, columns 2 to 1 + changepoint_count, get the L1 soft
      // threshold. With lambda1 = 0.5, rho = 0.8 becomes 0.3, rho = -1 becomes -0.5 and rho = 0.2
      // becomes 0, which is how small changepoints are zeroed.
      if (j >= 2 && j < 2 + changepoint_count) {
        if (rho > lambda1)
          rho -= lambda1;
        else if (rho < -lambda1)
          rho += lambda1;
        else
          rho = 0.0;
      }
      double next = rho / a;
      // A sign of -1 clamps the coefficient to at most 0 and +1 to at least 0, so with +1 and next
      // = -0.3 it becomes 0; columns past the end of the constraint vector, or all columns when it
      // is empty, are free.
      if (j < constraints.size()) {
        if (constraints[j] == -1 && next >= 0.0) next = 0.0;
        if (constraints[j] == 1 && next <= 0.0) next = 0.0;
      }
      const double change = std::fabs(next - b[j]);
      if (change > largest) largest = change;  // a NaN change is ignored
      b[j] = next;
    }
    // Convergence is judged on the largest single move over a full sweep.
    if (largest < kDescentTolerance) break;
  }
  return b;
}

// Copies the upper triangle into the lower and adds penalties[i] to diagonal i from 1 on, so the
// intercept at 0 is never penalised whatever penalties[0] holds. It must run once, after all rows
// and before any solve, since elimination reads the full matrix.
void mirror_and_penalise(PiecewiseSystem& system, std::span<const double> penalties) {
  const std::size_t p = system.size;
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t k = j + 1; k < p; ++k) system.at(k, j) = system.at(j, k);
  for (std::size_t i = 1; i < p; ++i) system.at(i, i) += penalties[i];
}

// r += (x w) z and the upper triangle A_jk += (x_j w) x_k, k >= j. Zero
// entries add nothing and are skipped (event, flat-growth and off-condition
// columns are mostly zero).
void accumulate_row(PiecewiseSystem& system, std::span<const double> x, double w, double z) {
  const std::size_t p = system.size;
  for (std::size_t j = 0; j < p; ++j) {
    const double xw = x[j] * w;
    // Skipping a zero x_j w leaves row j and rhs j as the full product would, and a zero weight
    // skips the whole row this way.
    if (xw == 0.0) continue;
    system.rhs[j] += xw * z;
    double* row = system.matrix.data() + j * p;
    for (std::size_t k = j; k < p; ++k) row[k] += xw * x[k];
  }
}

}  // namespace

// Ridge penalties per design column in the layout's order: 0 for the intercept, the changepoint
// penalty for the slope and each changepoint, two columns per Fourier order for yearly, weekly,
// daily and each custom seasonality in turn, then the event runs and the extra regressors; a
// column not reached keeps 0.
std::vector<double> piecewise_seasonal_penalties(const PiecewiseLinearSeasonalConfig& config,
                                                 const PiecewiseDesignLayout& layout) {
  std::vector<double> penalties(layout.feature_count, 0.0);
  const std::size_t k_count = layout.changepoint_count;
  // The slope at 1 and the changepoints at 2 to 1 + K share changepoint_l2_regularization; with K
  // = 3 that is columns 1 to 4.
  for (std::size_t i = 1; i < 2 + k_count; ++i) penalties[i] = config.changepoint_l2_regularization;
  std::size_t at = 2 + k_count;
  // The cursor `at` walks the seasonal blocks in order, so they must follow the changepoints
  // directly in the layout; a Fourier order of 10 fills 20 columns.
  auto block = [&](std::uint64_t order, double penalty) {
    for (std::uint64_t i = 0; i < 2 * order; ++i) penalties[at++] = penalty;
  };
  const double seasonal = config.seasonality_l2_regularization;
  // A per-seasonality penalty left unset falls back to seasonality_l2_regularization.
  block(config.yearly_fourier_order, config.yearly_l2_regularization.value_or(seasonal));
  block(config.weekly_fourier_order, config.weekly_l2_regularization.value_or(seasonal));
  block(config.daily_fourier_order, config.daily_l2_regularization.value_or(seasonal));
  for (const PiecewiseLinearSeasonality& s : config.custom_seasonalities)
    block(s.fourier_order, s.l2_regularization.value_or(seasonal));
  // Each event run covers hi - lo + 1 columns from run.column, so lo = -1 and hi = 2 fill four; a
  // penalty set for the event's name overrides event_l2_regularization.
  for (std::size_t r = 0; r < layout.event_runs.size(); ++r) {
    const auto it = config.event_l2_regularization_by_name.find(layout.event_run_names[r]);
    const double penalty =
        it == config.event_l2_regularization_by_name.end() ? config.event_l2_regularization : it->second;
    for (const auto& run : layout.event_runs[r])
      std::fill_n(penalties.begin() + static_cast<std::ptrdiff_t>(run.column), run.hi - run.lo + 1, penalty);
  }
  // Extra regressors take consecutive columns from regressor_begin in configuration order, each
  // with its named penalty when one is set.
  for (std::size_t j = 0; j < config.extra_regressors.size(); ++j) {
    const auto it = config.regressor_l2_regularization_by_name.find(config.extra_regressors[j]);
    penalties[layout.regressor_begin + j] =
        it == config.regressor_l2_regularization_by_name.end() ? config.regressor_l2_regularization : it->second;
  }
  return penalties;
}

// Per-column signs: the extra regressors sit in the last columns of the feature count, each named
// in extra_regressor_monotonic_constraints gets its stored sign there, and all other columns are
// 0; with 30 features and 2 regressors the signs sit at 28 and 29.
std::vector<std::int8_t> piecewise_seasonal_constraints(const PiecewiseLinearSeasonalConfig& config,
                                                        std::size_t changepoint_count) {
  const std::uint64_t p = piecewise_seasonal_feature_count(config, changepoint_count);
  const std::size_t regressors = config.extra_regressors.size();
  bool any = false;
  for (const auto& [name, sign] : config.extra_regressor_monotonic_constraints) any = any || sign != 0;
  // Without a constraint only the length matters to callers; don't
  // materialise a long vector of zeros.
  if (!any) return {};
  std::vector<std::int8_t> s(static_cast<std::size_t>(p), 0);
  const std::size_t begin = static_cast<std::size_t>(p) - regressors;
  for (std::size_t j = 0; j < regressors; ++j) {
    const auto it = config.extra_regressor_monotonic_constraints.find(config.extra_regressors[j]);
    if (it != config.extra_regressor_monotonic_constraints.end()) s[begin + j] = it->second;
  }
  return s;
}

// Works on copies, leaving `system` unchanged for a later gauss_jordan_inverse of the same matrix.
std::optional<std::vector<double>> gauss_jordan_solve(const PiecewiseSystem& system) {
  std::vector<double> a = system.matrix;
  std::vector<double> b = system.rhs;
  if (!gauss_jordan(a, b, system.size, 1)) return std::nullopt;
  return b;
}

// Eliminates against the identity so that it ends as the inverse, then splits it into n rows; a
// pivot below the tolerance fails the whole inverse.
std::optional<std::vector<std::vector<double>>> gauss_jordan_inverse(const PiecewiseSystem& system) {
  const std::size_t n = system.size;
  std::vector<double> a = system.matrix;
  std::vector<double> id(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) id[i * n + i] = 1.0;
  if (!gauss_jordan(a, id, n, n)) return std::nullopt;
  std::vector<std::vector<double>> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i].assign(id.begin() + static_cast<std::ptrdiff_t>(i * n), id.begin() + static_cast<std::ptrdiff_t>(i * n + n));
  return out;
}

// The ridge solution is returned as it is unless a sign constraint is set or there are
// changepoints with a positive L1 penalty; otherwise coordinate descent starts from it and can
// still give none on a tiny or non-finite diagonal.
std::optional<std::vector<double>> solve_penalised_system(const PiecewiseSystem& system,
                                                          std::size_t changepoint_count,
                                                          const PiecewiseLinearSeasonalConfig& config) {
  auto b = gauss_jordan_solve(system);
  if (!b) return std::nullopt;
  const std::vector<std::int8_t> s = piecewise_seasonal_constraints(config, changepoint_count);
  const bool constrained = std::any_of(s.begin(), s.end(), [](std::int8_t v) { return v != 0; });
  const double lambda1 = config.changepoint_l1_regularization;
  if (!constrained && !(changepoint_count > 0 && lambda1 > 0.0)) return b;
  return coordinate_descent(system, std::move(*b), changepoint_count, lambda1, s);
}

// Under logistic growth with a cap, maps y to the logit of its position between floor and cap;
// otherwise y passes through unchanged. Floor 0, cap 10 and y = 2.5 give u = 0.25 and log(0.25 /
// 0.75) = -1.0986; a y at or beyond a bound, or NaN, fails the check.
CoreResult<double> piecewise_transformed_target(double y, const PiecewiseBounds& bounds,
                                                const PiecewiseLinearSeasonalConfig& config) {
  if (config.growth != PiecewiseLinearGrowth::Logistic || !bounds.cap) return y;
  const double cap = *bounds.cap;
  if (!(y > bounds.floor && y < cap))
    return invalid_input("logistic piecewise seasonal targets must be strictly between floor and cap");
  const double u = (y - bounds.floor) / (cap - bounds.floor);
  return std::log(u / (1.0 - u));
}

// Builds the full penalised system of one series, optionally weighted, and solves it. A singular
// system gives an empty optional rather than an error, so each caller words its own failure;
// failing to invert for the covariance is an error.
PiecewiseSolveResult<PiecewiseSolution> solve_piecewise_seasonal_normal_equations(
    const PiecewiseSeriesInputs& in, std::span<const double> trend_coefficients,
    std::optional<std::span<const double>> weights, bool with_covariance) {
  const PiecewiseLinearSeasonalConfig& config = *in.config;
  const std::size_t n = in.rows.size();
  if (weights && weights->size() != n) return invalid_input("piecewise robust fit received mismatched weight count");
  const std::size_t p = in.layout->feature_count;
  PiecewiseSystem system{p, std::vector<double>(p * p, 0.0), std::vector<double>(p, 0.0)};
  std::vector<double> x(p);  // the one design-row buffer of this pass
  PiecewiseDesignContext context{{}, 0, 1.0, in.changepoints, &config, in.regressor_stats, in.layout};
  for (std::size_t i = 0; i < n; ++i) {
    double w = 1.0;
    if (weights) {
      w = (*weights)[i];
      if (!std::isfinite(w) || w < 0.0)
        return invalid_input("piecewise robust fit weights must be finite nonnegative values");
      // A zero-weight row is skipped before its bounds or target are checked.
      if (w <= 0.0) continue;
    }
    const ForecastRow& row = in.rows[i];
    // The design context is reused across rows: its covariate source, multiplier and calendar day
    // are reset here before each design row, which overwrites `x`.
    context.source = PiecewiseCovariateSource::training_row(row.covariates);
    OSTREL_TRY(const PiecewiseBounds bounds, resolve_piecewise_seasonal_bounds(context.source, config));
    OSTREL_TRY(const double z, piecewise_transformed_target(row.target, bounds, config));
    const double t = in.elapsed_days[i];
    // The multiplier comes from the prefit trend coefficients at this row's time and bounds, not
    // from the coefficients being solved, so every row stays linear in the unknowns.
    context.multiplier = piecewise_seasonal_multiplier(
        piecewise_seasonal_trend_value(trend_coefficients, t, in.changepoints, bounds, config), config);
    context.calendar_day = piecewise_calendar_day(row.timestamp);
    OSTREL_TRY_VOID(piecewise_seasonal_design_row(t, context, x));
    accumulate_row(system, x, w, z);
  }
  // Mirroring and penalising follow the last row; that same penalised matrix is then solved and,
  // when asked, inverted for the covariance.
  mirror_and_penalise(system, piecewise_seasonal_penalties(config, *in.layout));
  auto b = solve_penalised_system(system, in.changepoints.size(), config);
  if (!b) return std::optional<PiecewiseSolution>();
  PiecewiseSolution solution{std::move(*b), {}};
  if (with_covariance) {
    auto inverse = gauss_jordan_inverse(system);
    if (!inverse) return invalid_input("could not invert piecewise linear covariance normal matrix");
    solution.covariance = std::move(*inverse);
  }
  return std::optional<PiecewiseSolution>(std::move(solution));
}

// Solves the trend alone on q = 2 + K columns: intercept, slope t and hinges max(t - c_j, 0), so t
// = 10 with changepoints at 4 and 12 gives the row [1, 10, 6, 0]. Under flat growth only the
// intercept is nonzero, and a singular system here is an error.
CoreResult<std::vector<double>> piecewise_seasonal_trend_prefit(const PiecewiseSeriesInputs& in) {
  const PiecewiseLinearSeasonalConfig& config = *in.config;
  const std::size_t k_count = in.changepoints.size();
  const std::size_t q = 2 + k_count;
  PiecewiseSystem system{q, std::vector<double>(q * q, 0.0), std::vector<double>(q, 0.0)};
  std::vector<double> x(q);
  const bool flat = config.growth == PiecewiseLinearGrowth::Flat;
  for (std::size_t i = 0; i < in.rows.size(); ++i) {
    const ForecastRow& row = in.rows[i];
    OSTREL_TRY(const PiecewiseBounds bounds,
               resolve_piecewise_seasonal_bounds(PiecewiseCovariateSource::training_row(row.covariates), config));
    OSTREL_TRY(const double z, piecewise_transformed_target(row.target, bounds, config));
    const double t = in.elapsed_days[i];
    // x is reused from the previous row, so it is zeroed first; under flat growth the other
    // columns stay 0.
    std::fill(x.begin(), x.end(), 0.0);
    x[0] = 1.0;
    if (!flat) {
      x[1] = t;
      for (std::size_t j = 0; j < k_count; ++j) x[2 + j] = std::max(t - in.changepoints[j], 0.0);
    }
    accumulate_row(system, x, 1.0, z);
  }
  // Every column is given changepoint_l2_regularization, but mirror_and_penalise leaves the
  // intercept unpenalised.
  std::vector<double> penalties(q, config.changepoint_l2_regularization);
  mirror_and_penalise(system, penalties);
  auto b = solve_penalised_system(system, k_count, config);
  if (!b) return invalid_input("could not solve piecewise linear seasonal trend prefit normal equations");
  return std::move(*b);
}

std::vector<double> huber_irls_weights(std::span<const double> residuals, double delta) {
  return boosting::huber_weights(residuals, delta);
}

// IRLS for the Huber loss: each pass takes the residuals of the current coefficients on the
// transformed scale, turns them into weights with huber_delta, and solves again. The covariance is
// asked for only on the last planned pass, and with irls_iterations = 0 the starting coefficients
// come back with no covariance.
CoreResult<PiecewiseSolution> piecewise_seasonal_huber_refit(const PiecewiseSeriesInputs& in,
                                                             std::span<const double> trend_coefficients,
                                                             std::vector<double> coefficients, bool need_covariance) {
  const PiecewiseLinearSeasonalConfig& config = *in.config;
  PiecewiseSolution current{std::move(coefficients), {}};
  const std::uint64_t iterations = config.irls_iterations;
  auto robust_singular = [&] {
    return invalid_input(
        fmt::format("could not solve robust piecewise linear seasonal normal equations for series {}", in.series_id));
  };
  for (std::uint64_t i = 1; i <= iterations; ++i) {
    OSTREL_TRY(const std::vector<double> residuals,
               piecewise_seasonal_transformed_residuals(in, trend_coefficients, current.coefficients));
    const std::vector<double> w = huber_irls_weights(residuals, config.huber_delta);
    const bool with_covariance = need_covariance && i == iterations;
    OSTREL_TRY(auto solved, solve_piecewise_seasonal_normal_equations(in, trend_coefficients, w, with_covariance));
    // A singular system at any pass fails the refit, naming the series.
    if (!solved) return robust_singular();
    const std::size_t shared = std::min(current.coefficients.size(), solved->coefficients.size());
    double change = 0.0;
    for (std::size_t k = 0; k < shared; ++k) {
      const double d = std::fabs(current.coefficients[k] - solved->coefficients[k]);
      if (d > change) change = d;  // a NaN difference is ignored
    }
    current.coefficients = std::move(solved->coefficients);
    if (with_covariance) current.covariance = std::move(solved->covariance);
    // On early convergence the covariance is still owed, so the system is solved once more with
    // this pass's weights and that result replaces both the coefficients and the covariance.
    if (change < kHuberTolerance) {
      if (need_covariance && !with_covariance) {
        OSTREL_TRY(auto again, solve_piecewise_seasonal_normal_equations(in, trend_coefficients, w, true));
        if (!again)
          return invalid_input(
              fmt::format("could not solve robust piecewise linear covariance for series {}", in.series_id));
        current = std::move(*again);
      }
      break;
    }
  }
  return current;
}

}  // namespace ostrel::forecast
