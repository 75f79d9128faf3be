// Kalman tracking of where a sequence stands on its reference signal. The
// state is (axis, rate), the rate being axis change per unit of position;
// a target observes the reference signal at the axis, an auxiliary rate
// observes the rate. The EKF linearises the signal at the predicted axis
// (the slope of the segment there); the UKF pushes five sigma points through
// the curve. Every covariance update is followed by the same tidy step
// (off-diagonals set to their average, diagonals floored at 1e-12) so that
// P stays symmetric and positive; axes are held inside the grid's range.
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "boosting/params/booster_params.hpp"
#include "forecast/sequence/reference_curve.hpp"
#include "forecast/sequence/sequence_tools.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;
using boosting::invalid_input;
using sequence_detail::ReferenceCurve;

namespace {

// Lower bound applied to both diagonal variances after every update. It keeps the axis variance
// usable as a divisor and as a square-root argument in the sigma-point factorisation.
constexpr double kVarianceFloor = 1e-12;

// A 2x2 matrix stored by rows: aa and ar form the axis row, ra and rr the rate row.
struct Mat2 {
  double aa = 0.0, ar = 0.0, ra = 0.0, rr = 0.0;
};
struct State2 {
  double axis = 0.0, rate = 0.0;
};

Mat2 mul(const Mat2& x, const Mat2& y) {
  return {x.aa * y.aa + x.ar * y.ra, x.aa * y.ar + x.ar * y.rr, x.ra * y.aa + x.rr * y.ra, x.ra * y.ar + x.rr * y.rr};
}
Mat2 transpose(const Mat2& x) { return {x.aa, x.ra, x.ar, x.rr}; }

// Averaging the off-diagonals removes the asymmetry that rounding builds up in the matrix
// products, and the floor keeps each variance positive. For example, ar 0.3 and ra 0.5 both become
// 0.4.
void tidy_filter_covariance(Mat2& p) {
  const double off = 0.5 * (p.ar + p.ra);
  p.ar = off;
  p.ra = off;
  p.aa = std::max(p.aa, kVarianceFloor);
  p.rr = std::max(p.rr, kVarianceFloor);
}

// Joseph form (I - K H) P (I - K H)^T + R K K^T for the observation row H.
Mat2 joseph_update(const Mat2& p, double k0, double k1, double h0, double h1, double r) {
  // a is I - K H, with K = (k0, k1) as a column and H = (h0, h1) as a row; the added terms are r K
  // K^T.
  const Mat2 a{1.0 - k0 * h0, -k0 * h1, -k1 * h0, 1.0 - k1 * h1};
  Mat2 out = mul(mul(a, p), transpose(a));
  out.aa += r * k0 * k0;
  out.ar += r * k0 * k1;
  out.ra += r * k1 * k0;
  out.rr += r * k1 * k1;
  return out;
}

Covariance2 as_rows(const Mat2& p) { return {{{p.aa, p.ar}, {p.ra, p.rr}}}; }

CoreResult<void> positive(double v, const char* name) {
  if (!std::isfinite(v) || !(v > 0.0)) return invalid_input(fmt::format("{} must be finite and positive", name));
  return {};
}
CoreResult<void> non_negative(double v, const char* name) {
  if (!std::isfinite(v) || !(v >= 0.0)) return invalid_input(fmt::format("{} must be finite and non-negative", name));
  return {};
}

// alpha^2 (n + kappa) with state dimension n = 2; for example, alpha 1 and kappa 1 give 3.
double sigma_scale(const SequenceStateSpaceConfig& c) {
  return c.sigma_point_alpha * c.sigma_point_alpha * (2.0 + c.sigma_point_kappa);
}

// The innovation of one signal update: nu, S, and the change of state and
// covariance it brings.
struct SignalUpdate {
  // The innovation nu = y - predicted signal.
  double innovation = 0.0;
  // The innovation variance S, which also scales the log-likelihood term.
  double variance = 0.0;
};

enum class Filter { Extended, Unscented };

// Result of one forward sweep: the output rows and the summed Gaussian log-likelihood of the
// signal innovations.
struct ForwardPass {
  std::vector<SequenceStateRow> rows;
  double log_likelihood = 0.0;
  // Kept for the smoother: the one-step prediction and the filtered estimate of every row.
  std::vector<State2> predicted_x, filtered_x;
  std::vector<Mat2> predicted_p, filtered_p;
};

// Keeps references to the reference signal and config, so both must outlive the filter. The curve
// is built once, and the sigma-point weights are fixed at construction.
class SequenceFilter {
 public:
  SequenceFilter(const ReferenceSignal& reference, const SequenceStateSpaceConfig& config)
      : reference_(reference), curve_(reference), config_(config) {
    // With c = alpha^2 (2 + kappa), the centre mean weight is (c - 2)/c and each of the four outer
    // points gets 1/(2c), so the mean weights sum to one. For example, alpha 1 and kappa 1 give c
    // 3, wm0 1/3 and wi 1/6. The centre covariance weight adds 1 - alpha^2 + beta.
    const double alpha2 = config.sigma_point_alpha * config.sigma_point_alpha;
    c_ = sigma_scale(config);
    wm0_ = (c_ - 2.0) / c_;
    wc0_ = wm0_ + 1.0 - alpha2 + config.sigma_point_beta;
    wi_ = 1.0 / (2.0 * c_);
  }

  // EKF measurement step with H = (h, 0), where h is the curve slope at the current axis. So S =
  // h^2 P_aa + r, and the gain is (P_aa, P_ra) h / S. A flat segment (h = 0) gives zero gain,
  // leaving the state unchanged while the innovation is still scored.
  CoreResult<SignalUpdate> extended_update(State2& x, Mat2& p, double y) const {
    const double z = curve_.interpolate(x.axis);
    const double h = curve_.slope(x.axis);
    const double r = config_.signal_observation_variance;
    const double s = h * h * p.aa + r;
    // Stops before the gain divides by a non-finite or non-positive S.
    if (!std::isfinite(s) || !(s > 0.0)) return invalid_input("signal innovation variance must be finite and positive");
    const double k0 = p.aa * h / s;
    const double k1 = p.ra * h / s;
    const double nu = y - z;
    x.axis += k0 * nu;
    x.rate += k1 * nu;
    p = joseph_update(p, k0, k1, h, 0.0, r);
    tidy_filter_covariance(p);
    return SignalUpdate{nu, s};
  }

  CoreResult<SignalUpdate> unscented_update(State2& x, Mat2& p, double y) const {
    // Factorises c P as a lower-triangular L: L_aa = sqrt(c P_aa), L_ra = c P_ar / L_aa, and L_rr
    // = sqrt(c P_rr - L_ra^2). Each square-root argument is floored, so a nearly singular P still
    // yields real points.
    const double e = std::max(p.aa, kVarianceFloor);
    const double l_aa = std::sqrt(e * c_);
    const double l_ra = p.ar / e * l_aa;
    const double l_rr = std::sqrt(std::max(c_ * p.rr - l_ra * l_ra, kVarianceFloor));
    // Points 1..4: +(L_aa, L_ra), +(0, L_rr), -(L_aa, L_ra), -(0, L_rr).
    const State2 pts[4] = {{x.axis + l_aa, x.rate + l_ra},
                           {x.axis + 0.0, x.rate + l_rr},
                           {x.axis - l_aa, x.rate - l_ra},
                           {x.axis - 0.0, x.rate - l_rr}};
    // Only the axis passes through the curve, so the two rate-only points map to the same value as
    // the centre, z0. Their cross-covariance terms cancel, which leaves the rate gain driven by
    // points 0 and 2.
    const double z0 = curve_.interpolate(x.axis);
    double zi[4];
    for (int i = 0; i < 4; ++i) zi[i] = curve_.interpolate(pts[i].axis);
    const double z = wm0_ * z0 + wi_ * (zi[0] + zi[1] + zi[2] + zi[3]);
    double spread = 0.0;
    for (int i = 0; i < 4; ++i) spread += (zi[i] - z) * (zi[i] - z);
    // S is the weighted spread of the mapped points about their mean plus the signal noise; the
    // centre term uses the covariance weight wc0 rather than wm0.
    const double s = wc0_ * ((z0 - z) * (z0 - z)) + wi_ * spread + config_.signal_observation_variance;
    if (!std::isfinite(s) || !(s > 0.0)) return invalid_input("signal innovation variance must be finite and positive");
    double pxz_a = 0.0, pxz_r = 0.0;
    for (int i = 0; i < 4; ++i) {
      pxz_a += wi_ * (pts[i].axis - x.axis) * (zi[i] - z);
      pxz_r += wi_ * (pts[i].rate - x.rate) * (zi[i] - z);
    }
    const double k0 = pxz_a / s;
    const double k1 = pxz_r / s;
    const double nu = y - z;
    x.axis += k0 * nu;
    x.rate += k1 * nu;
    // Covariance update P - K S K^T, followed by the tidy step that restores symmetry and the
    // variance floor.
    p.aa -= s * (k0 * k0);
    p.ar -= s * (k0 * k1);
    p.ra -= s * (k1 * k0);
    p.rr -= s * (k1 * k1);
    tidy_filter_covariance(p);
    return SignalUpdate{nu, s};
  }

  // Rate measurement with H = (0, 1), so S = P_rr + r and the gain is (P_ar, P_rr) / S; the axis
  // moves through the axis-rate covariance. It dereferences rate_observation_variance, so it may
  // only run when that value is set.
  CoreResult<void> rate_update(State2& x, Mat2& p, double observed_rate) const {
    const double r = *config_.rate_observation_variance;
    const double s = p.rr + r;
    if (!std::isfinite(s) || !(s > 0.0)) return invalid_input("rate innovation variance must be finite and positive");
    const double k0 = p.ar / s;
    const double k1 = p.rr / s;
    const double nu = observed_rate - x.rate;
    x.axis += k0 * nu;
    x.rate += k1 * nu;
    p = joseph_update(p, k0, k1, 0.0, 1.0, r);
    tidy_filter_covariance(p);
    return {};
  }

  CoreResult<ForwardPass> run(const SequenceSeries& series, Filter filter, bool keep) const {
    const auto& rows = series.rows;
    // Needs at least one row; series that pass validate_filter_inputs have two or more.
    OSTREL_TRY(auto start, initial_sequence_axis(rows.front(), reference_));
    ForwardPass out;
    out.rows.reserve(rows.size());
    if (keep) {
      out.predicted_x.reserve(rows.size());
      out.predicted_p.reserve(rows.size());
      out.filtered_x.reserve(rows.size());
      out.filtered_p.reserve(rows.size());
    }
    // The filter starts at rest (rate 0), at the initial axis clamped into the grid.
    State2 x{curve_.clamp(start.axis), 0.0};
    Mat2 p{config_.initial_axis_variance, 0.0, 0.0, config_.initial_rate_variance};
    const double two_pi = 2.0 * std::numbers::pi;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const SequenceRow& row = rows[k];
      if (k > 0) {
        const double dt = row.position - rows[k - 1].position;
        x.axis = curve_.clamp(x.axis + x.rate * dt);
        p.aa += dt * (p.ar + p.ra) + dt * dt * p.rr + config_.axis_process_variance;
        p.ar += dt * p.rr;
        p.ra += dt * p.rr;
        p.rr += config_.rate_process_variance;
      }
      // Priors are stored before any measurement, because the smoother needs the one-step
      // prediction of each row.
      if (keep) {
        out.predicted_x.push_back(x);
        out.predicted_p.push_back(p);
      }
      SequenceStateRow o;
      o.row_id = row.row_id;
      o.position = row.position;
      o.observed = row.target;
      // A row without a target skips the signal update and keeps the pure prediction. When the
      // starting axis was picked from the first target, that target is not applied again as a
      // measurement.
      if (row.target && !(k == 0 && start.inferred)) {
        OSTREL_TRY(auto u, filter == Filter::Extended ? extended_update(x, p, *row.target)
                                                      : unscented_update(x, p, *row.target));
        // Adds the Gaussian log-density of the innovation. For example, nu 1 and S 1 add -0.5 (1 +
        // ln 2 pi), about -1.419.
        out.log_likelihood += -0.5 * (u.innovation * u.innovation / u.variance + std::log(two_pi * u.variance));
        o.innovation = u.innovation;
        o.innovation_variance = u.variance;
      }
      // Runs only when a rate noise is configured and the row carries an auxiliary rate, and
      // always after the row's signal update.
      if (config_.rate_observation_variance && row.auxiliary_rate)
        OSTREL_TRY_VOID(rate_update(x, p, *row.auxiliary_rate));
      // Measurement updates can push the axis off the grid. It is clamped again before it is
      // output and before it seeds the next prediction.
      x.axis = curve_.clamp(x.axis);
      o.predicted_axis = x.axis;
      o.predicted_rate = x.rate;
      o.predicted_signal = curve_.interpolate(x.axis);
      o.covariance = as_rows(p);
      if (keep) {
        out.filtered_x.push_back(x);
        out.filtered_p.push_back(p);
      }
      out.rows.push_back(std::move(o));
    }
    return out;
  }

  const ReferenceCurve& curve() const { return curve_; }

 private:
  const ReferenceSignal& reference_;
  ReferenceCurve curve_;
  const SequenceStateSpaceConfig& config_;
  double c_ = 0.0, wm0_ = 0.0, wc0_ = 0.0, wi_ = 0.0;
};

// Rauch-Tung-Striebel: rewrites the forward rows with the smoothed state.
CoreResult<void> smooth_rts(const SequenceSeries& series, const ReferenceCurve& curve, ForwardPass& f) {
  // Relies on a forward pass run with keep = true. The last smoothed state and covariance equal
  // the last filtered ones.
  const std::size_t n = f.rows.size();
  std::vector<State2> xs(n);
  std::vector<Mat2> ps(n);
  xs[n - 1] = f.filtered_x[n - 1];
  ps[n - 1] = f.filtered_p[n - 1];
  // Tolerance on the normalised off-diagonal mismatch, and the double machine epsilon as the
  // smallest accepted normalised determinant.
  constexpr double kSymmetryTolerance = 0x1p-46;
  constexpr double kEpsilon = 2.220446049250313e-16;
  // Walks k from n - 2 down to 0, each step using the already smoothed row k + 1.
  for (std::size_t k = n - 1; k-- > 0;) {
    const double dt = series.rows[k + 1].position - series.rows[k].position;
    const Mat2& pp = f.predicted_p[k + 1];
    if (!std::isfinite(pp.aa) || !std::isfinite(pp.ar) || !std::isfinite(pp.ra) || !std::isfinite(pp.rr))
      return invalid_input("RTS predicted covariance must be finite");
    // Dividing by the largest magnitude puts every entry in [-1, 1], so the determinant test does
    // not depend on the covariance's overall scale.
    const double m = std::max({std::abs(pp.aa), std::abs(pp.ar), std::abs(pp.ra), std::abs(pp.rr)});
    if (m == 0.0) return invalid_input("RTS predicted covariance must be invertible");
    const Mat2 nrm{pp.aa / m, pp.ar / m, pp.ra / m, pp.rr / m};
    if (nrm.aa <= 0.0 || nrm.rr <= 0.0 || std::abs(nrm.ar - nrm.ra) > kSymmetryTolerance)
      return invalid_input("RTS predicted covariance must be symmetric positive definite");
    const double det = nrm.aa * nrm.rr - nrm.ar * nrm.ra;
    if (!std::isfinite(det) || det <= kEpsilon)
      return invalid_input("RTS predicted covariance must be positive definite and well-conditioned");
    // The inverse of m times nrm is adj(nrm) / (m det). For example, pp [[4, 2], [2, 2]] gives m
    // 4, det 0.25 and the inverse [[0.5, -0.5], [-0.5, 1]].
    const double scale = m * det;
    const Mat2 inv{nrm.rr / scale, -nrm.ar / scale, -nrm.ra / scale, nrm.aa / scale};
    // F transposed, stored by rows as (1, 0) and (dt, 1).
    const Mat2 ft{1.0, 0.0, dt, 1.0};
    // Smoother gain G = P_filtered F^T P_predicted^-1.
    const Mat2 g = mul(mul(f.filtered_p[k], ft), inv);
    const State2& xf = f.filtered_x[k];
    const State2& xp = f.predicted_x[k + 1];
    const double da = xs[k + 1].axis - xp.axis;
    const double dr = xs[k + 1].rate - xp.rate;
    // The filtered state plus G times the smoothed-minus-predicted difference at k + 1. It is not
    // clamped here, only on output.
    xs[k] = {xf.axis + (g.aa * da + g.ar * dr), xf.rate + (g.ra * da + g.rr * dr)};
    const Mat2& pn = ps[k + 1];
    const Mat2 diff{pn.aa - pp.aa, pn.ar - pp.ar, pn.ra - pp.ra, pn.rr - pp.rr};
    const Mat2 corr = mul(mul(g, diff), transpose(g));
    const Mat2& pf = f.filtered_p[k];
    // Smoothed covariance P_f + G (P_s - P_p) G^T, then floored and symmetrised like the filter's
    // tidy step.
    Mat2 s{pf.aa + corr.aa, pf.ar + corr.ar, pf.ra + corr.ra, pf.rr + corr.rr};
    s.aa = std::max(s.aa, kVarianceFloor);
    s.rr = std::max(s.rr, kVarianceFloor);
    const double off = 0.5 * (s.ar + s.ra);
    s.ar = off;
    s.ra = off;
    ps[k] = s;
  }
  // Only the state, signal and covariance are rewritten; the innovations and the log-likelihood
  // keep their forward-pass values.
  for (std::size_t k = 0; k < n; ++k) {
    SequenceStateRow& o = f.rows[k];
    o.predicted_axis = curve.clamp(xs[k].axis);
    o.predicted_rate = xs[k].rate;
    o.predicted_signal = curve.interpolate(o.predicted_axis);
    o.covariance = as_rows(ps[k]);
  }
  return {};
}

struct Validated {
  std::size_t known = 0;
};

// Checks run in the order series, reference, config, so the first failing one is reported. Keeps
// the known-prefix count from the series check.
CoreResult<Validated> validate_filter_inputs(const SequenceSeries& series, const ReferenceSignal& reference,
                                             const SequenceStateSpaceConfig& config) {
  OSTREL_TRY(auto known, validate_sequence_series(series));
  OSTREL_TRY_VOID(validate_reference_signal(reference));
  OSTREL_TRY_VOID(validate_state_space_config(config));
  return Validated{known};
}

CoreResult<ForwardPass> forward_pass(const SequenceSeries& series, const ReferenceSignal& reference,
                                     const SequenceStateSpaceConfig& config, Filter filter, bool keep) {
  return SequenceFilter(reference, config).run(series, filter, keep);
}

}  // namespace

// All variances must be positive except the two process variances, which may be zero. The rate
// noise is checked only when it is set.
CoreResult<void> validate_state_space_config(const SequenceStateSpaceConfig& c) {
  OSTREL_TRY_VOID(positive(c.initial_axis_variance, "initial_axis_variance"));
  OSTREL_TRY_VOID(positive(c.initial_rate_variance, "initial_rate_variance"));
  OSTREL_TRY_VOID(non_negative(c.axis_process_variance, "axis_process_variance"));
  OSTREL_TRY_VOID(non_negative(c.rate_process_variance, "rate_process_variance"));
  OSTREL_TRY_VOID(positive(c.signal_observation_variance, "signal_observation_variance"));
  if (c.rate_observation_variance) OSTREL_TRY_VOID(positive(*c.rate_observation_variance, "rate_observation_variance"));
  OSTREL_TRY_VOID(positive(c.sigma_point_alpha, "sigma_point_alpha"));
  OSTREL_TRY_VOID(positive(c.sigma_point_beta, "sigma_point_beta"));
  if (!std::isfinite(c.sigma_point_kappa)) return invalid_input("sigma_point_kappa must be finite");
  // With state dimension 2, the scale is positive only when kappa > -2, so kappa -3 is rejected
  // here.
  const double scale = sigma_scale(c);
  if (!std::isfinite(scale) || !(scale > 0.0))
    return invalid_input("sigma-point scale alpha^2 * (state_dimension + kappa) must be finite and positive");
  return {};
}

CoreResult<SequenceStateSpaceResult> filter_sequence_ekf(const SequenceSeries& series, const ReferenceSignal& reference,
                                                         const SequenceStateSpaceConfig& config, bool smooth) {
  OSTREL_TRY_VOID(validate_filter_inputs(series, reference, config));
  OSTREL_TRY(auto pass, forward_pass(series, reference, config, Filter::Extended, smooth));
  // The smoother builds its own curve from the same reference for clamping and interpolating the
  // output.
  if (smooth) OSTREL_TRY_VOID(smooth_rts(series, ReferenceCurve(reference), pass));
  return SequenceStateSpaceResult{std::move(pass.rows), pass.log_likelihood};
}

CoreResult<SequenceStateSpaceResult> filter_sequence_ukf(const SequenceSeries& series, const ReferenceSignal& reference,
                                                         const SequenceStateSpaceConfig& config) {
  OSTREL_TRY_VOID(validate_filter_inputs(series, reference, config));
  OSTREL_TRY(auto pass, forward_pass(series, reference, config, Filter::Unscented, false));
  return SequenceStateSpaceResult{std::move(pass.rows), pass.log_likelihood};
}

CoreResult<SequenceStateSpaceResult> continue_sequence_ekf(const SequenceSeries& series,
                                                           const ReferenceSignal& reference,
                                                           const SequenceStateSpaceConfig& config) {
  // The whole series is filtered so the state carries into the suffix, but only rows from the
  // known-prefix count onward are returned. Validated suffix rows have no targets, so they hold
  // predictions changed only by rate observations. The log-likelihood is reported as zero.
  OSTREL_TRY(auto v, validate_filter_inputs(series, reference, config));
  OSTREL_TRY(auto pass, forward_pass(series, reference, config, Filter::Extended, false));
  SequenceStateSpaceResult out;
  out.points.assign(std::make_move_iterator(pass.rows.begin() + static_cast<std::ptrdiff_t>(v.known)),
                    std::make_move_iterator(pass.rows.end()));
  out.log_likelihood = 0.0;
  return out;
}

CoreResult<SequenceStateSpaceResult> run_sequence_state_space(const SequenceSeries& series,
                                                              const ReferenceSignal& reference,
                                                              const SequenceStateSpaceConfig& config,
                                                              SequenceStateSpaceMethod method) {
  switch (method) {
    case SequenceStateSpaceMethod::Ekf: return filter_sequence_ekf(series, reference, config, false);
    // Same EKF forward pass as Ekf, but with per-row storage kept and then smoothed.
    case SequenceStateSpaceMethod::RtsSmoother: return filter_sequence_ekf(series, reference, config, true);
    case SequenceStateSpaceMethod::Ukf: return filter_sequence_ukf(series, reference, config);
    case SequenceStateSpaceMethod::Continuation: return continue_sequence_ekf(series, reference, config);
  }
  // Reached only for a value outside the four enumerators.
  return invalid_input("unknown sequence state-space method");
}

CoreResult<SequenceStateSpaceMethod> parse_sequence_state_space_method(std::string_view name) {
  // Matching is case-insensitive, and each method accepts two names. The error quotes the lowered
  // name.
  const std::string m = sequence_detail::ascii_lower(name);
  if (m == "ekf" || m == "forward_ekf") return SequenceStateSpaceMethod::Ekf;
  if (m == "rts" || m == "rts_smoother") return SequenceStateSpaceMethod::RtsSmoother;
  if (m == "ukf" || m == "ukf_reference") return SequenceStateSpaceMethod::Ukf;
  if (m == "continuation" || m == "missing_target_continuation") return SequenceStateSpaceMethod::Continuation;
  return invalid_input(fmt::format("unknown sequence state-space method {}", boosting::quoted_text(m)));
}

}  // namespace ostrel::forecast
