// Interval and distribution scores with optional sample weights: pinball
// loss, interval coverage and width, Brier score, a CRPS approximation from
// quantile rows, the weighted interval score, the PIT histogram and the
// Gaussian log density.
//
// Every score but the log density follows one backend rule: an absent name
// asks for "cpu" (not "auto"); the element differences go to the compute
// service's affine operation only when the selected backend is not the CPU
// and the workload reaches 16384, otherwise they are formed here in 64-bit
// floats. Final sums are always formed on the CPU. Weighted sums run over
// fixed blocks (blocked_sum.hpp); the unweighted CPU pinball loss and the CPU
// paths of CRPS and the interval score add in row order.
//
// On the CPU the input checks are fused into the pass that forms the sums:
// the pass notes which kinds of violation occur, and the first failing check
// in the documented order decides the message, as if the checks had run one
// after the other. Series of unequal or zero length take the plain checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/fwd.hpp"
#include "prob/checks.hpp"

namespace ostrel::prob {

using Backend = std::optional<std::string_view>;
using Weights = std::optional<std::span<const double>>;

// One central interval of the weighted interval score; the bounds are read,
// never copied.
struct CentralInterval {
  double alpha = 0.0;
  std::span<const double> lower;
  std::span<const double> upper;
};

// The PIT histogram: bins + 1 edges k / bins and one count per bin.
struct Histogram {
  std::vector<double> edges;
  std::vector<std::uint64_t> counts;
  friend bool operator==(const Histogram&, const Histogram&) = default;
};
const common::json::RecordDesc& json_record(const Histogram*);

ProbResult<double> pinball_loss(std::span<const double> actual, std::span<const double> prediction, double quantile,
                                Backend backend, Weights sample_weight);

// (coverage, width): the weighted share of rows with lower <= actual <= upper
// and the weighted mean of (actual - lower) - (actual - upper).
ProbResult<std::pair<double, double>> interval_coverage_and_width(std::span<const double> actual,
                                                                  std::span<const double> lower,
                                                                  std::span<const double> upper, Backend backend,
                                                                  Weights sample_weight);
ProbResult<double> interval_coverage(std::span<const double> actual, std::span<const double> lower,
                                     std::span<const double> upper, Backend backend, Weights sample_weight);
// The lower bounds stand in as the actual values, so messages call them "actual".
ProbResult<double> mean_interval_width(std::span<const double> lower, std::span<const double> upper, Backend backend,
                                       Weights sample_weight);

ProbResult<double> brier_score(std::span<const double> targets, std::span<const double> probabilities,
                               Backend backend, Weights sample_weight);

// (2 / (n K)) sum_i sum_k rho_k(actual_i - prediction_ik); levels are not
// weighted by their spacing.
ProbResult<double> crps_approximation(std::span<const double> actual, std::span<const double> quantiles,
                                      const QuantileRows& predictions, Backend backend);

// Normalised by 1/2 + sum alpha_k / 2 (not J + 1/2).
ProbResult<double> weighted_interval_score(std::span<const double> actual, std::span<const double> median,
                                           std::span<const CentralInterval> intervals, Backend backend);

ProbResult<Histogram> pit_bins(std::span<const double> actual, std::span<const double> quantiles,
                               const QuantileRows& predictions, std::uint64_t bins,
                               Backend backend);

// -0.5 (ln sigma^2 + (x - mu)^2 / sigma^2 + ln 2 pi) for every index below the
// shortest length; sigma is not checked (the caller passes positive scales).
std::vector<double> gaussian_log_density(std::span<const double> x, std::span<const double> mu,
                                         std::span<const double> sigma);

}  // namespace ostrel::prob
