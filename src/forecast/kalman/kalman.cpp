// The filters start from the first observation with the observation
// variance as its uncertainty (not a diffuse prior), update covariances in
// Joseph form, and clean every 2x2 covariance through check_covariance_2x2,
// so round-off can never hand the smoother a covariance that is not one.
#include "forecast/kalman/kalman.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/json/number_format.hpp"

namespace ostrel::forecast::kalman {
namespace {

// Natural logarithm of 2π, the constant term of the Gaussian log density that is summed into the
// log-likelihood.
constexpr double kLn2Pi = 1.8378770664093453;
// Relative tolerances of the covariance checks: 2^-45 and 2^-44.
constexpr double kTol45 = 2.842170943040401e-14;
constexpr double kTol44 = 5.684341886080802e-14;
// Smallest positive normal double. It is the floor of the tolerance scales, so a matrix or
// variance of zeros still gets a positive scale instead of zero.
constexpr double kMinScale = 2.2250738585072014e-308;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every failure in this file goes through here, so each one surfaces as an InvalidInput error with
// the given text.
std::unexpected<boosting::CoreError> kalman_fail(std::string message) {
  return boosting::invalid_input(std::move(message));
}

// Shared text for a diagonal or variance that falls below the negative tolerance, with the value
// printed through display_float.
std::string negative_message(std::string_view name, double value) {
  return fmt::format("{} is negative ({}); covariance inputs are invalid or numerically unstable", name,
                     common::json::display_float(value));
}

// NaN fails both tests, so NaN, zero, negatives and infinities are all rejected.
bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

boosting::CoreResult<void> check_positive(double v, std::string_view name) {
  if (!positive_finite(v)) return kalman_fail(fmt::format("{} must be positive and finite", name));
  return {};
}

// Reports only the first non-finite observation, by its index in values.
boosting::CoreResult<void> check_observations(std::span<const double> values) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i])) return kalman_fail(fmt::format("kalman observation at index {} must be finite", i));
  return {};
}

// Gaussian log density of innovation e under variance s. For example, e = 0 and s = 1 give about
// -0.919. Both callers check that s is positive and finite before calling.
double step_log_likelihood(double e, double s) { return -0.5 * (e * e / s + std::log(s) + kLn2Pi); }

// Fit statistics over the innovations e and their variances S of every step.
template <class Step>
KalmanDiagnostics kalman_diagnostics(const std::vector<Step>& steps, std::size_t n, double log_likelihood,
                                     double parameters) {
  // observation_count is n, while fitted_count is the number of steps (n - 1 from both filters),
  // since the first observation only seeds the state.
  KalmanDiagnostics d;
  d.observation_count = n;
  d.fitted_count = steps.size();
  d.log_likelihood = log_likelihood;
  // AIC needs no sample size, so it stays finite even with no steps. parameters is 2 for the local
  // level model and 3 for the local linear one.
  d.aic = 2.0 * parameters - 2.0 * log_likelihood;
  const double m = static_cast<double>(steps.size());
  // A single-observation local level run has no steps. In that case BIC and every innovation
  // statistic become NaN instead of dividing by zero.
  if (steps.empty()) {
    d.bic = d.mse = d.rmse = d.mae = kNaN;
    d.mean_standardized_innovation = d.max_abs_standardized_innovation = kNaN;
    return d;
  }
  // BIC takes the log of the step count m, not of n.
  d.bic = parameters * std::log(m) - 2.0 * log_likelihood;
  double sq = 0.0, abs_sum = 0.0, z_sum = 0.0, z_max = 0.0;
  for (const auto& s : steps) {
    const double e = s.innovation;
    sq += e * e;
    abs_sum += std::fabs(e);
    // Standardized innovation e / sqrt(S). S is positive for every stored step, because the
    // filters stop before storing a step whose S is not.
    const double z = e / std::sqrt(s.innovation_variance);
    z_sum += z;
    if (std::fabs(z) > z_max) z_max = std::fabs(z);  // NaN never wins
  }
  d.mse = sq / m;
  d.rmse = std::sqrt(d.mse);
  d.mae = abs_sum / m;
  d.mean_standardized_innovation = z_sum / m;
  d.max_abs_standardized_innovation = z_max;
  return d;
}

// Matrices are row-major [m00, m01, m10, m11]. The a entries form A = c x, and each result entry
// is a row of A dotted with a row of c, which gives A c'.
Covariance2 transpose_product_sum(const Covariance2& c, const Covariance2& x) {
  // c * x * c'
  const double a00 = c[0] * x[0] + c[1] * x[2];
  const double a01 = c[0] * x[1] + c[1] * x[3];
  const double a10 = c[2] * x[0] + c[3] * x[2];
  const double a11 = c[2] * x[1] + c[3] * x[3];
  return {a00 * c[0] + a01 * c[1], a00 * c[2] + a01 * c[3], a10 * c[0] + a11 * c[1], a10 * c[2] + a11 * c[3]};
}

}  // namespace

// Checks the three variances in field order and returns the first failure. On success the input
// comes back unchanged.
boosting::CoreResult<KalmanVariances> validate_kalman_variances(const KalmanVariances& v) {
  OSTREL_TRY_VOID(check_positive(v.level_process_variance, "level_process_variance"));
  OSTREL_TRY_VOID(check_positive(v.trend_process_variance, "trend_process_variance"));
  OSTREL_TRY_VOID(check_positive(v.observation_variance, "observation_variance"));
  return v;
}

boosting::CoreResult<KalmanVariances> validate_kalman_variances(double level_process_variance,
                                                                double trend_process_variance,
                                                                double observation_variance) {
  return validate_kalman_variances(
      KalmanVariances{level_process_variance, trend_process_variance, observation_variance});
}

// Local level variant that checks only the level and observation variances and returns them as {q,
// r}.
boosting::CoreResult<std::array<double, 2>> validate_local_level_variances(double level_process_variance,
                                                                           double observation_variance) {
  OSTREL_TRY_VOID(check_positive(level_process_variance, "level_process_variance"));
  OSTREL_TRY_VOID(check_positive(observation_variance, "observation_variance"));
  return std::array<double, 2>{level_process_variance, observation_variance};
}

// Turns a near-covariance into a cleaned one. Every tolerance is relative to the largest absolute
// entry, floored at kMinScale. Asymmetry beyond 2^-45 of that scale fails, as do negative
// diagonals or determinants beyond tolerance. Smaller round-off is absorbed.
boosting::CoreResult<Covariance2> check_covariance_2x2(const Covariance2& p, const std::string& name) {
  double a = p[0], b = p[1], c = p[2], d = p[3];
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(d))
    return kalman_fail(fmt::format("{} must be finite", name));
  const double scale = std::max({std::fabs(a), std::fabs(b), std::fabs(c), std::fabs(d), kMinScale});
  if (std::fabs(b - c) > kTol45 * scale) return kalman_fail(fmt::format("{} must be symmetric", name));
  if (a < -kTol45 * scale) return kalman_fail(negative_message(name, a));
  // A diagonal that is inside the tolerance but below zero is clamped to 0 before the determinant
  // is formed.
  a = std::max(a, 0.0);
  if (d < -kTol45 * scale) return kalman_fail(negative_message(name, d));
  d = std::max(d, 0.0);
  // The off-diagonal pair is replaced by its mean, so the returned matrix is exactly symmetric.
  double o = (b + c) / 2.0;
  const double det = a * d - o * o;
  // The determinant tolerance scales with scale squared, because det is quadratic in the entries.
  if (det < -kTol44 * scale * scale) return kalman_fail(fmt::format("{} must be positive semidefinite", name));
  // A slightly negative determinant is absorbed by clamping the off-diagonal into [-sqrt(ad),
  // sqrt(ad)], which makes det at least 0. For example, a = d = 1 and o = 1 + 1e-15 give det of
  // about -2e-15, which is within tolerance, and o becomes 1.
  if (det < 0.0) {
    const double bound = std::sqrt(a * d);
    o = std::clamp(o, -bound, bound);
  }
  return Covariance2{a, o, o, d};
}

// Random-walk level: each step keeps the level and grows its variance by q, then updates with gain
// prior / (prior + r), and a backward pass smooths. Example with values [10, 12] and q = r = 1:
// prior variance 2, S = 3, gain 2/3, innovation 2, level 11.333, variance (1/3)² · 2 + (2/3)² · 1
// = 0.667.
boosting::CoreResult<LocalLevelKalmanResult> local_level_kalman_filter_smooth(std::span<const double> values, double q,
                                                                              double r) {
  OSTREL_TRY_VOID(validate_local_level_variances(q, r));
  if (values.empty()) return kalman_fail("local level kalman filter requires at least one observation");
  OSTREL_TRY_VOID(check_observations(values));

  const std::size_t n = values.size();
  LocalLevelKalmanResult out;
  // One step per observation after the first. The empty check above keeps n - 1 from wrapping.
  out.estimates.reserve(n - 1);
  double level = values[0];
  double variance = r;
  double log_likelihood = 0.0;
  for (std::size_t t = 1; t < n; ++t) {
    LocalLevelKalmanStep s;
    s.step = t;
    s.observed = values[t];
    s.prior_level = level;
    s.prior_variance = variance + q;
    s.innovation_variance = s.prior_variance + r;
    // A non-finite or non-positive S stops the run before that step is stored.
    if (!positive_finite(s.innovation_variance))
      return kalman_fail("local level kalman innovation variance is not positive");
    s.gain = s.prior_variance / s.innovation_variance;
    s.innovation = s.observed - s.prior_level;
    s.level = s.prior_level + s.gain * s.innovation;
    const double keep = 1.0 - s.gain;
    s.variance = keep * keep * s.prior_variance + s.gain * s.gain * r;  // Joseph form
    s.log_likelihood = step_log_likelihood(s.innovation, s.innovation_variance);
    log_likelihood += s.log_likelihood;
    level = s.level;
    variance = s.variance;
    out.estimates.push_back(s);
  }

  // Filtered level and variance of observation t.
  auto filtered = [&](std::size_t t) {
    // Observation 0 has no step, so its filtered state is the seed (values[0], r). Observation t ≥
    // 1 is read from estimates[t - 1].
    return t == 0 ? LocalLevelFinalState{values[0], r}
                  : LocalLevelFinalState{out.estimates[t - 1].level, out.estimates[t - 1].variance};
  };
  out.smoothed_states.resize(n);
  // The last smoothed state equals the last filtered one, and the backward pass starts from it.
  out.smoothed_states[n - 1] = {n - 1, level, variance};
  // t-- > 0 visits n - 2 down to 0 without unsigned wrap-around. With n = 1 the body never runs.
  for (std::size_t t = n - 1; t-- > 0;) {
    const auto f = filtered(t);
    const auto& next_step = out.estimates[t];  // the step of t + 1
    const auto& next = out.smoothed_states[t + 1];
    const double m = next_step.prior_variance;
    if (!positive_finite(m)) return kalman_fail("local level kalman smoother prior variance must be positive and finite");
    // Rauch–Tung–Striebel gain: filtered variance over the next prior variance. Continuing the
    // example at t = 0: j = 1/2, v = 1 + 0.25 · (0.667 - 2) = 0.667, and level = 10 + 0.5 ·
    // (11.333 - 10) = 10.667.
    const double j = f.variance / m;
    double v = f.variance + j * j * (next.variance - m);
    if (!std::isfinite(v)) return kalman_fail("local level kalman smoothed variance must be finite");
    // Negative round-off within 2^-45 of the largest input magnitude is clamped to 0, and anything
    // lower fails.
    const double scale = std::max({std::fabs(f.variance), m, std::fabs(next.variance), kMinScale});
    if (v < -kTol45 * scale) return kalman_fail(negative_message("local level kalman smoothed variance", v));
    v = std::max(v, 0.0);
    out.smoothed_states[t] = {t, f.level + j * (next.level - next_step.prior_level), v};
  }

  out.final_state = {level, variance};
  out.log_likelihood = log_likelihood;
  // Two free parameters, q and r, for AIC and BIC.
  out.diagnostics = kalman_diagnostics(out.estimates, n, log_likelihood, 2.0);
  return out;
}

// Local linear trend: the state is (level, trend) with transition T = [[1, 1], [0, 1]], and only
// the level is observed. It runs a filter and then an RTS smoother as in the local level case, but
// with 2x2 covariances.
boosting::CoreResult<KalmanResult> kalman_filter_smooth(std::span<const double> values,
                                                        const KalmanVariances& variances) {
  OSTREL_TRY_VOID(validate_kalman_variances(variances));
  // Two observations guarantee at least one update step.
  if (values.size() < 2) return kalman_fail("local linear kalman filter requires at least two observations");
  OSTREL_TRY_VOID(check_observations(values));

  const double ql = variances.level_process_variance;
  const double qt = variances.trend_process_variance;
  const double r = variances.observation_variance;
  const std::size_t n = values.size();
  KalmanResult out;
  out.estimates.reserve(n - 1);
  // The seed has trend 0 and covariance diag(r, r), so the trend variance also starts at r.
  double level = values[0], trend = 0.0;
  Covariance2 p{r, 0.0, 0.0, r};
  double log_likelihood = 0.0;
  // This name appears in the failure messages of check_covariance_2x2.
  const std::string posterior_name = "kalman posterior covariance";
  for (std::size_t t = 1; t < n; ++t) {
    KalmanStep s;
    s.step = t;
    s.observed = values[t];
    s.prior_level = level + trend;
    s.prior_trend = trend;
    // M = T P T' + diag(ql, qt) expanded for T = [[1, 1], [0, 1]], so the prior level variance
    // gathers all four P entries.
    const Covariance2 m{p[0] + p[1] + p[2] + p[3] + ql, p[1] + p[3], p[2] + p[3], p[3] + qt};
    s.prior_covariance = m;
    s.prior_level_variance = m[0];
    s.prior_trend_variance = m[3];
    s.innovation_variance = m[0] + r;
    if (!positive_finite(s.innovation_variance)) return kalman_fail("kalman innovation variance is not positive");
    // The gain is M H' / S with H = [1, 0], so it is column 0 of M (m[0] and m[2]) divided by S.
    const double kl = m[0] / s.innovation_variance;
    const double kt = m[2] / s.innovation_variance;
    s.level_gain = kl;
    s.trend_gain = kt;
    s.innovation = s.observed - s.prior_level;
    s.level = s.prior_level + kl * s.innovation;
    s.trend = s.prior_trend + kt * s.innovation;
    // Joseph form: A M A' + r k k' with A = [[1 - kl, 0], [-kt, 1]].
    const double a00 = 1.0 - kl;
    const double am00 = a00 * m[0], am01 = a00 * m[1];
    const double am10 = -kt * m[0] + m[2], am11 = -kt * m[1] + m[3];
    const Covariance2 joseph{am00 * a00 + r * kl * kl, am00 * -kt + am01 + r * kl * kt,
                             am10 * a00 + r * kt * kl, am10 * -kt + am11 + r * kt * kt};
    // Round-off in the Joseph product is cleaned here. A matrix beyond tolerance ends the whole
    // run with an error.
    OSTREL_TRY(s.covariance, check_covariance_2x2(joseph, posterior_name));
    s.level_variance = s.covariance[0];
    s.trend_variance = s.covariance[3];
    s.log_likelihood = step_log_likelihood(s.innovation, s.innovation_variance);
    log_likelihood += s.log_likelihood;
    level = s.level;
    trend = s.trend;
    p = s.covariance;
    out.estimates.push_back(s);
  }

  auto filtered = [&](std::size_t t) {
    return t == 0 ? KalmanFinalState{values[0], 0.0, Covariance2{r, 0.0, 0.0, r}}
                  : KalmanFinalState{out.estimates[t - 1].level, out.estimates[t - 1].trend,
                                     out.estimates[t - 1].covariance};
  };
  const std::string smoothed_name = "kalman smoothed covariance";
  out.smoothed_states.resize(n);
  out.smoothed_states[n - 1] = {n - 1, level, trend, p};
  // Backward pass with C = P T' M⁻¹. The smoothed state is the filtered state plus C times (next
  // smoothed - next prior), and the smoothed covariance is P + C (next smoothed covariance - M)
  // C'.
  for (std::size_t t = n - 1; t-- > 0;) {
    const auto f = filtered(t);
    const auto& next_step = out.estimates[t];
    const auto& next = out.smoothed_states[t + 1];
    const Covariance2& m = next_step.prior_covariance;
    constexpr const char* kSingular = "kalman smoother prior covariance is singular or numerically ill-conditioned";
    if (!std::isfinite(m[0]) || !std::isfinite(m[1]) || !std::isfinite(m[2]) || !std::isfinite(m[3]))
      return kalman_fail(kSingular);
    const double big = std::max({std::fabs(m[0]), std::fabs(m[1]), std::fabs(m[2]), std::fabs(m[3])});
    // A zero or non-finite M, or a determinant no larger than 2^-45 of the largest entry squared,
    // counts as singular.
    if (big == 0.0) return kalman_fail(kSingular);
    const double det = m[0] * m[3] - m[2] * m[1];
    if (!std::isfinite(det) || !(std::fabs(det) > big * big * kTol45)) return kalman_fail(kSingular);
    // Inverse by the adjugate over det, in row-major order.
    const Covariance2 inv{m[3] / det, -m[1] / det, -m[2] / det, m[0] / det};
    const auto& pt = f.covariance;
    const Covariance2 ptt{pt[0] + pt[1], pt[1], pt[2] + pt[3], pt[3]};  // P T'
    const Covariance2 c{ptt[0] * inv[0] + ptt[1] * inv[2], ptt[0] * inv[1] + ptt[1] * inv[3],
                        ptt[2] * inv[0] + ptt[3] * inv[2], ptt[2] * inv[1] + ptt[3] * inv[3]};
    const double dl = next.level - next_step.prior_level;
    const double dt = next.trend - next_step.prior_trend;
    const Covariance2 diff{next.covariance[0] - m[0], next.covariance[1] - m[1], next.covariance[2] - m[2],
                           next.covariance[3] - m[3]};
    const Covariance2 spread = transpose_product_sum(c, diff);
    const Covariance2 smoothed{pt[0] + spread[0], pt[1] + spread[1], pt[2] + spread[2], pt[3] + spread[3]};
    KalmanSmoothedState s;
    s.step = t;
    s.level = f.level + (c[0] * dl + c[1] * dt);
    s.trend = f.trend + (c[2] * dl + c[3] * dt);
    // The smoothed covariance goes through the same cleaning as the filtered one, under its own
    // name in messages.
    OSTREL_TRY(s.covariance, check_covariance_2x2(smoothed, smoothed_name));
    out.smoothed_states[t] = s;
  }

  out.final_state = {level, trend, p};
  out.log_likelihood = log_likelihood;
  // Three free parameters: ql, qt and r.
  out.diagnostics = kalman_diagnostics(out.estimates, n, log_likelihood, 3.0);
  return out;
}

// ---- forecasts ----------------------------------------------------------------

namespace {
// Shared by the forecast checks below. local_level_forecast_means uses its own wording.
constexpr const char* kHorizonMessage = "kalman forecast horizon must be positive";
bool valid_interval_z(double z) { return std::isfinite(z) && z >= 0.0; }  // -0.0 passes
}  // namespace

// Flat forecast: the local level model has no trend, so every horizon gets final_level.
boosting::CoreResult<std::vector<double>> local_level_forecast_means(std::uint64_t horizon, double final_level) {
  if (horizon == 0) return kalman_fail("local level kalman forecast horizon must be positive");
  if (!std::isfinite(final_level)) return kalman_fail("local level kalman final level must be finite");
  return std::vector<double>(horizon, final_level);
}

boosting::CoreResult<std::vector<double>> kalman_forecast_means(std::uint64_t horizon, double final_level,
                                                                double final_trend) {
  if (horizon == 0) return kalman_fail(kHorizonMessage);
  if (!std::isfinite(final_level) || !std::isfinite(final_trend))
    return kalman_fail("kalman forecast state must be finite");
  std::vector<double> out;
  out.reserve(horizon);
  // The mean at horizon k is level + k · trend. For example, level 5, trend 2 and horizon 3 give
  // 7, 9, 11.
  for (std::uint64_t k = 1; k <= horizon; ++k) out.push_back(final_level + static_cast<double>(k) * final_trend);
  return out;
}

boosting::CoreResult<std::vector<KalmanForecastStep>> local_level_kalman_forecast(std::uint64_t horizon,
                                                                                  double final_level,
                                                                                  double final_variance, double q,
                                                                                  double r, double interval_z) {
  OSTREL_TRY_VOID(validate_local_level_variances(q, r));
  if (horizon == 0) return kalman_fail(kHorizonMessage);
  if (!valid_interval_z(interval_z)) return kalman_fail("kalman forecast interval_z must be finite and non-negative");
  if (!std::isfinite(final_level) || !std::isfinite(final_variance) || final_variance < 0.0)
    return kalman_fail("local level kalman final state must be finite with non-negative variance");
  std::vector<KalmanForecastStep> out;
  out.reserve(horizon);
  for (std::uint64_t k = 1; k <= horizon; ++k) {
    // Variance of an observation k steps ahead: the filtered variance, plus k level noises, plus
    // one observation noise. With final variance 0.667, q = r = 1 and k = 2 this is 3.667, so z =
    // 1.96 gives a half-width of about 3.75.
    const double variance = final_variance + static_cast<double>(k) * q + r;
    const double half = interval_z * std::sqrt(variance);
    out.push_back({k, final_level, variance, final_level - half, final_level + half});
  }
  return out;
}

boosting::CoreResult<std::vector<KalmanForecastStep>> kalman_forecast(const Covariance2& final_covariance,
                                                                      const KalmanVariances& variances,
                                                                      std::uint64_t horizon, double final_level,
                                                                      double final_trend, double interval_z) {
  OSTREL_TRY_VOID(validate_kalman_variances(variances));
  if (horizon == 0) return kalman_fail(kHorizonMessage);
  if (!valid_interval_z(interval_z)) return kalman_fail("kalman forecast interval_z must be finite and non-negative");
  if (!std::isfinite(final_level) || !std::isfinite(final_trend)) return kalman_fail("kalman final state must be finite");
  // The supplied covariance is cleaned first, so one that is slightly asymmetric within tolerance
  // is accepted and symmetrized.
  OSTREL_TRY(const Covariance2 p, check_covariance_2x2(final_covariance, "kalman final covariance"));
  const double ql = variances.level_process_variance;
  const double qt = variances.trend_process_variance;
  const double p_scale = std::max({std::fabs(p[0]), std::fabs(p[1]), std::fabs(p[2]), std::fabs(p[3])});
  std::vector<KalmanForecastStep> out;
  out.reserve(horizon);
  for (std::uint64_t step = 1; step <= horizon; ++step) {
    const double k = static_cast<double>(step);
    // Accumulated trend noise of the level: q_t * sum_{i<k} i^2.
    const double trend_term = qt * (((k - 1.0) * k * (2.0 * k - 1.0)) / 6.0);
    // Top-left entry of T^k P T^k' with T^k = [[1, k], [0, 1]], plus the level noise, plus the
    // trend noise carried into the level. For k = 3 the trend term is qt · 2 · 3 · 5 / 6 = 5 qt,
    // that is qt · (1 + 4).
    double v = p[0] + k * (p[1] + p[2]) + k * k * p[3] + k * ql + trend_term;
    if (!std::isfinite(v)) return kalman_fail("kalman forecast state variance must be finite");
    // The negative tolerance is relative to the largest P entry plus the added noise terms,
    // floored at kMinScale. A v inside it is clamped to 0.
    const double scale = std::max(p_scale + k * ql + trend_term, kMinScale);
    if (v < -kTol45 * scale) return kalman_fail(negative_message("kalman forecast state variance", v));
    v = std::max(v, 0.0);
    const double mean = final_level + k * final_trend;
    // The observation variance is added after the clamp, so the interval is for a new observation
    // and not just the state.
    const double variance = v + variances.observation_variance;
    const double half = interval_z * std::sqrt(variance);
    out.push_back({step, mean, variance, mean - half, mean + half});
  }
  return out;
}

// The forecaster only stores the validated variances. Invalid ones return the validation error
// instead.
boosting::CoreResult<KalmanForecaster> new_kalman_forecaster(double level_process_variance,
                                                             double trend_process_variance,
                                                             double observation_variance) {
  OSTREL_TRY(const KalmanVariances v,
             validate_kalman_variances(level_process_variance, trend_process_variance, observation_variance));
  return KalmanForecaster{v};
}

}  // namespace ostrel::forecast::kalman
