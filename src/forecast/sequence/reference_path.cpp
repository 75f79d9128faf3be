// Paths over the reference grid: the grid points are the states of a hidden
// chain, a row's target is a Student-t reading of the signal at its state,
// and moving between states costs a quadratic penalty on the axis step.
// Viterbi finds the cheapest second-order path (it also charges the change
// of step, through the predecessor's own best step); the posterior mean runs
// a first-order forward-backward pass in log space.
//
// Both cost O(T * n^2) time for T rows and n grid points and keep O(T * n)
// (the back pointers, the forward table). The minima and sums of one row
// run in parallel over fixed blocks of states; each state's loop over its
// predecessors is sequential, so results do not depend on the thread count.
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "common/pool.hpp"
#include "forecast/sequence/reference_curve.hpp"
#include "forecast/sequence/sequence_tools.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;
using boosting::invalid_input;
using sequence_detail::ReferenceCurve;

namespace {

constexpr std::size_t kStateBlock = 32;

CoreResult<void> path_positive(double v, const char* name) {
  if (!std::isfinite(v) || !(v > 0.0)) return invalid_input(fmt::format("{} must be finite and positive", name));
  return {};
}
CoreResult<void> path_non_negative(double v, const char* name) {
  if (!std::isfinite(v) || !(v >= 0.0)) return invalid_input(fmt::format("{} must be finite and non-negative", name));
  return {};
}

CoreResult<void> validate_path_inputs(const SequenceSeries& series, const ReferenceSignal& reference,
                                      const ReferencePathConfig& config) {
  OSTREL_TRY_VOID(validate_sequence_series(series));
  OSTREL_TRY_VOID(validate_reference_signal(reference));
  return validate_reference_path_config(config);
}

// Emission costs of one row over all states (0 without a target).
void row_emissions(const SequenceRow& row, const ReferenceSignal& reference, const ReferencePathConfig& config,
                   std::vector<double>& out) {
  const std::size_t n = reference.signal.size();
  out.assign(n, 0.0);
  if (!row.target) return;
  const double nu = config.student_t_df;
  const double half = (nu + 1.0) / 2.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double z = (*row.target - reference.signal[i]) / config.emission_scale;
    out[i] = half * std::log(1.0 + z * z / nu);
  }
}

double start_cost(const ReferencePathConfig& config, double a) {
  if (!config.start_axis) return 0.0;
  const double d = a - *config.start_axis;
  return config.start_penalty * (d * d);
}

// m + ln(sum exp(v - m)) with m the largest value; m itself when not finite.
template <class F>
double log_sum_exp(std::size_t n, F&& value) {
  double m = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < n; ++k) {
    const double v = value(k);
    if (v > m) m = v;
  }
  if (!std::isfinite(m)) return m;
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) sum += std::exp(value(k) - m);
  return m + std::log(sum);
}

void normalise_log_row(std::vector<double>& row) {
  const double lse = log_sum_exp(row.size(), [&](std::size_t k) { return row[k]; });
  for (double& v : row) v -= lse;
}

}  // namespace

CoreResult<void> validate_reference_path_config(const ReferencePathConfig& c) {
  OSTREL_TRY_VOID(path_positive(c.emission_scale, "emission_scale"));
  OSTREL_TRY_VOID(path_positive(c.student_t_df, "student_t_df"));
  OSTREL_TRY_VOID(path_non_negative(c.transition_penalty, "transition_penalty"));
  OSTREL_TRY_VOID(path_non_negative(c.smoothness_penalty, "smoothness_penalty"));
  OSTREL_TRY_VOID(path_non_negative(c.start_penalty, "start_penalty"));
  if (c.start_axis && !std::isfinite(*c.start_axis)) return invalid_input("start_axis must be finite when provided");
  return {};
}

CoreResult<SequencePathResult> decode_reference_path_viterbi(const SequenceSeries& series,
                                                             const ReferenceSignal& reference,
                                                             const ReferencePathConfig& config) {
  OSTREL_TRY_VOID(validate_path_inputs(series, reference, config));
  const std::size_t t_rows = series.rows.size();
  const std::size_t n = reference.axis.size();
  const double* a = reference.axis.data();
  const double tp = config.transition_penalty;
  const double sp = config.smoothness_penalty;
  constexpr double kInf = std::numeric_limits<double>::infinity();

  std::vector<std::uint32_t> back;  // row t's pointers at [t * n, (t + 1) * n)
  std::vector<std::size_t> back_wide;
  const bool narrow = n <= std::numeric_limits<std::uint32_t>::max();
  if (narrow)
    back.assign(t_rows * n, 0);
  else
    back_wide.assign(t_rows * n, 0);
  auto pointer = [&](std::size_t t, std::size_t i) -> std::size_t {
    return narrow ? back[t * n + i] : back_wide[t * n + i];
  };
  auto set_pointer = [&](std::size_t t, std::size_t i, std::size_t k) {
    if (narrow)
      back[t * n + i] = static_cast<std::uint32_t>(k);
    else
      back_wide[t * n + i] = k;
  };

  std::vector<double> emission;
  std::vector<double> prev(n), cur(n), step_prev(n), step_cur(n);
  row_emissions(series.rows[0], reference, config, emission);
  for (std::size_t i = 0; i < n; ++i) prev[i] = emission[i] + start_cost(config, a[i]);

  for (std::size_t t = 1; t < t_rows; ++t) {
    OSTREL_TRY_VOID(boosting::check_interrupt());
    row_emissions(series.rows[t], reference, config, emission);
    const bool second_order = t >= 2;
    common::for_blocks(n, kStateBlock, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        double best = kInf;
        std::size_t arg = 0;
        for (std::size_t k = 0; k < n; ++k) {
          const double d = a[i] - a[k];
          double cost = prev[k] + tp * (d * d);
          if (second_order) {
            const double change = d - step_prev[k];
            cost = cost + sp * (change * change);
          }
          if (cost < best) {
            best = cost;
            arg = k;
          }
        }
        cur[i] = best + emission[i];
        set_pointer(t, i, arg);
        step_cur[i] = a[i] - a[arg];
      }
    });
    std::swap(prev, cur);
    std::swap(step_prev, step_cur);
  }

  std::size_t state = 0;
  for (std::size_t i = 1; i < n; ++i)
    if (prev[i] < prev[state]) state = i;
  SequencePathResult out;
  out.score = prev[state];
  out.points.resize(t_rows);
  const ReferenceCurve curve(reference);
  for (std::size_t t = t_rows; t-- > 0;) {
    const SequenceRow& row = series.rows[t];
    out.points[t] = SequencePathPoint{row.row_id, row.position, a[state], curve.signal(state)};
    if (t > 0) state = pointer(t, state);
  }
  return out;
}

CoreResult<SequencePathResult> reference_path_posterior_mean(const SequenceSeries& series,
                                                             const ReferenceSignal& reference,
                                                             const ReferencePathConfig& config) {
  OSTREL_TRY_VOID(validate_path_inputs(series, reference, config));
  const std::size_t t_rows = series.rows.size();
  const std::size_t n = reference.axis.size();
  const double* a = reference.axis.data();
  const double tp = config.transition_penalty;

  // Forward table, each row normalised to log-sum 0.
  std::vector<double> forward(t_rows * n);
  std::vector<double> emission;
  row_emissions(series.rows[0], reference, config, emission);
  {
    std::vector<double> row(n);
    for (std::size_t i = 0; i < n; ++i) row[i] = -emission[i] - start_cost(config, a[i]);
    normalise_log_row(row);
    std::copy(row.begin(), row.end(), forward.begin());
  }
  std::vector<double> row(n);
  for (std::size_t t = 1; t < t_rows; ++t) {
    OSTREL_TRY_VOID(boosting::check_interrupt());
    row_emissions(series.rows[t], reference, config, emission);
    const double* prev = forward.data() + (t - 1) * n;
    common::for_blocks(n, kStateBlock, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const double lse = log_sum_exp(n, [&](std::size_t k) {
          const double d = a[i] - a[k];
          return prev[k] - tp * (d * d);
        });
        row[i] = lse - emission[i];
      }
    });
    normalise_log_row(row);
    std::copy(row.begin(), row.end(), forward.begin() + static_cast<std::ptrdiff_t>(t * n));
  }

  // Backward rows, one at a time, each combined with its forward row.
  SequencePathResult out;
  out.score = 0.0;
  out.points.resize(t_rows);
  const ReferenceCurve curve(reference);
  std::vector<double> backward(n, 0.0), next(n), posterior(n);
  for (std::size_t t = t_rows; t-- > 0;) {
    OSTREL_TRY_VOID(boosting::check_interrupt());
    if (t + 1 < t_rows) {
      row_emissions(series.rows[t + 1], reference, config, emission);
      common::for_blocks(n, kStateBlock, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          next[i] = log_sum_exp(n, [&](std::size_t k) {
            const double d = a[k] - a[i];
            return backward[k] - tp * (d * d) - emission[k];
          });
        }
      });
      normalise_log_row(next);
      std::swap(backward, next);
    }
    const double* f = forward.data() + t * n;
    for (std::size_t i = 0; i < n; ++i) posterior[i] = f[i] + backward[i];
    normalise_log_row(posterior);
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) mean += std::exp(posterior[i]) * a[i];
    const SequenceRow& r = series.rows[t];
    out.points[t] = SequencePathPoint{r.row_id, r.position, curve.clamp(mean), curve.interpolate(mean)};
  }
  return out;
}

}  // namespace ostrel::forecast
