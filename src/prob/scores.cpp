#include "prob/scores.hpp"

#include <cmath>

#include "common/pool.hpp"
#include "forecast/metrics/interval_scores.hpp"
#include "prob/blocked_sum.hpp"

namespace ostrel::prob {

namespace {

using forecast::pinball_term;

double weight_at(const Weights& w, std::size_t i) { return w ? (*w)[i] : 1.0; }

// The flat rows [actual_i, prediction_ik], row by row, level by level.
std::pair<std::vector<double>, std::vector<double>> quantile_row_pairs(
    std::span<const double> actual, std::span<const std::vector<double>> predictions, std::size_t levels) {
  std::vector<double> x, y;
  x.reserve(actual.size() * levels);
  y.reserve(actual.size() * levels);
  for (std::size_t i = 0; i < actual.size(); ++i)
    for (std::size_t k = 0; k < levels; ++k) {
      x.push_back(actual[i]);
      y.push_back(predictions[i][k]);
    }
  return {std::move(x), std::move(y)};
}

ProbResult<void> check_ordered_bounds(std::span<const double> lower, std::span<const double> upper) {
  for (std::size_t i = 0; i < lower.size(); ++i)
    if (lower[i] > upper[i]) return boosting::invalid_input("lower bounds must be less than or equal to upper bounds");
  return {};
}

// The bin of a PIT value: min(bins - 1, floor(pit * bins)).
std::uint64_t pit_bin(double pit, std::uint64_t bins) {
  const double scaled = std::floor(pit * static_cast<double>(bins));
  if (!(scaled < 18446744073709551616.0)) return bins - 1;
  const auto b = static_cast<std::uint64_t>(scaled);
  return b < bins - 1 ? b : bins - 1;
}

}  // namespace

ProbResult<double> pinball_loss(std::span<const double> actual, std::span<const double> prediction, double quantile,
                                Backend backend, Weights sample_weight) {
  OSTREL_TRY_VOID(validate_paired_values(actual, prediction, "actual", "prediction"));
  if (!(std::isfinite(quantile) && quantile > 0.0 && quantile < 1.0))
    return boosting::invalid_input("quantile must be finite and strictly between zero and one");
  OSTREL_TRY(const auto route, score_backend(backend, saturating_product(2, actual.size())));
  OSTREL_TRY(const double total, total_weight(actual, sample_weight, "actual"));
  if (!route.use_service && !sample_weight) {
    auto mean = forecast::mean_pinball_loss(actual, prediction, quantile);
    if (!mean) return boosting::invalid_input(std::move(mean).error());
    return *mean;
  }
  std::vector<double> errors;
  if (route.use_service) {
    OSTREL_TRY(errors, service_differences(route.selection, actual, prediction));
  }
  const double sum = blocked_sum(actual.size(), [&](std::size_t i) {
    const double e = route.use_service ? errors[i] : actual[i] - prediction[i];
    return weight_at(sample_weight, i) * pinball_term(e, quantile);
  });
  return sum / total;
}

ProbResult<std::pair<double, double>> interval_coverage_and_width(std::span<const double> actual,
                                                                  std::span<const double> lower,
                                                                  std::span<const double> upper, Backend backend,
                                                                  Weights sample_weight) {
  OSTREL_TRY_VOID(validate_paired_values(actual, lower, "actual", "lower"));
  OSTREL_TRY_VOID(validate_paired_values(actual, upper, "actual", "upper"));
  OSTREL_TRY_VOID(check_ordered_bounds(lower, upper));
  OSTREL_TRY(const double total, total_weight(actual, sample_weight, "actual"));
  OSTREL_TRY(const auto route, score_backend(backend, saturating_product(4, actual.size())));
  const std::size_t n = actual.size();
  std::vector<double> differences;
  if (route.use_service) {
    // [actual, lower] for every row, then [actual, upper] for every row.
    std::vector<double> x(actual.begin(), actual.end());
    x.insert(x.end(), actual.begin(), actual.end());
    std::vector<double> y(lower.begin(), lower.end());
    y.insert(y.end(), upper.begin(), upper.end());
    OSTREL_TRY(differences, service_differences(route.selection, x, y));
  }
  const auto sums = blocked_sums<2>(n, [&](std::size_t i) {
    const double d = route.use_service ? differences[i] : actual[i] - lower[i];
    const double u = route.use_service ? differences[n + i] : actual[i] - upper[i];
    const double w = weight_at(sample_weight, i);
    return std::array<double, 2>{(d >= 0.0 && u <= 0.0) ? w : 0.0, w * (d - u)};
  });
  return std::pair<double, double>{sums[0] / total, sums[1] / total};
}

ProbResult<double> interval_coverage(std::span<const double> actual, std::span<const double> lower,
                                     std::span<const double> upper, Backend backend, Weights sample_weight) {
  OSTREL_TRY(const auto both, interval_coverage_and_width(actual, lower, upper, backend, sample_weight));
  return both.first;
}

ProbResult<double> mean_interval_width(std::span<const double> lower, std::span<const double> upper, Backend backend,
                                       Weights sample_weight) {
  OSTREL_TRY(const auto both, interval_coverage_and_width(lower, lower, upper, backend, sample_weight));
  return both.second;
}

ProbResult<double> brier_score(std::span<const double> targets, std::span<const double> probabilities,
                               Backend backend, Weights sample_weight) {
  OSTREL_TRY_VOID(validate_paired_values(targets, probabilities, "targets", "probabilities"));
  // Branch-free scans: only whether a bad value exists decides the message,
  // and targets mixing 0 and 1 would defeat branch prediction.
  bool bad_target = false;
  for (double t : targets) bad_target |= static_cast<bool>((t != 0.0) & (t != 1.0));
  if (bad_target) return boosting::invalid_input("targets must contain only zero and one");
  bool bad_probability = false;
  for (double p : probabilities) bad_probability |= !static_cast<bool>((p >= 0.0) & (p <= 1.0));
  if (bad_probability) return boosting::invalid_input("probabilities must be between zero and one");
  OSTREL_TRY(const double total, total_weight(targets, sample_weight, "targets"));
  OSTREL_TRY(const auto route, score_backend(backend, saturating_product(2, targets.size())));
  std::vector<double> residuals;
  if (route.use_service) {
    OSTREL_TRY(residuals, service_differences(route.selection, probabilities, targets));
  }
  const double sum = blocked_sum(targets.size(), [&](std::size_t i) {
    const double r = route.use_service ? residuals[i] : probabilities[i] - targets[i];
    return weight_at(sample_weight, i) * (r * r);
  });
  return sum / total;
}

ProbResult<double> crps_approximation(std::span<const double> actual, std::span<const double> quantiles,
                                      std::span<const std::vector<double>> predictions, Backend backend) {
  OSTREL_TRY_VOID(validate_quantile_predictions(actual, quantiles, predictions));
  const std::size_t n = actual.size(), levels = quantiles.size();
  OSTREL_TRY(const auto route, score_backend(backend, saturating_product(saturating_product(2, n), levels)));
  const double cells = static_cast<double>(n * levels);
  if (route.use_service) {
    const auto [x, y] = quantile_row_pairs(actual, predictions, levels);
    OSTREL_TRY(const auto errors, service_differences(route.selection, x, y));
    const double sum =
        blocked_sum(errors.size(), [&](std::size_t j) { return pinball_term(errors[j], quantiles[j % levels]); });
    return 2.0 * sum / cells;
  }
  // Each cell is the one-row mean pinball loss, rho / 1.
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < levels; ++k) sum += 2.0 * pinball_term(actual[i] - predictions[i][k], quantiles[k]);
  return sum / cells;
}

ProbResult<double> weighted_interval_score(std::span<const double> actual, std::span<const double> median,
                                           std::span<const CentralInterval> intervals, Backend backend) {
  OSTREL_TRY_VOID(validate_paired_values(actual, median, "actual", "median"));
  if (intervals.empty()) return boosting::invalid_input("intervals must contain at least one central interval");
  for (const auto& interval : intervals) {
    OSTREL_TRY_VOID(validate_level(interval.alpha));
    OSTREL_TRY_VOID(validate_paired_values(actual, interval.lower, "actual", "lower"));
    OSTREL_TRY_VOID(validate_paired_values(actual, interval.upper, "actual", "upper"));
    OSTREL_TRY_VOID(check_ordered_bounds(interval.lower, interval.upper));
  }
  const std::size_t n = actual.size();
  const std::uint64_t blocks = saturating_product(2, intervals.size()) + 1;
  OSTREL_TRY(const auto route, score_backend(backend, saturating_product(saturating_product(2, n),
                                                                          blocks == 0 ? UINT64_MAX : blocks)));
  double score = 0.0;
  double normaliser = 0.5;
  if (route.use_service) {
    // [actual, median] for all rows; then per interval [actual, lower] and [actual, upper].
    std::vector<double> x, y;
    x.reserve(n * (2 * intervals.size() + 1));
    y.reserve(x.capacity());
    auto append = [&](std::span<const double> other) {
      x.insert(x.end(), actual.begin(), actual.end());
      y.insert(y.end(), other.begin(), other.end());
    };
    append(median);
    for (const auto& interval : intervals) {
      append(interval.lower);
      append(interval.upper);
    }
    OSTREL_TRY(const auto e, service_differences(route.selection, x, y));
    score = 0.5 * blocked_sum(n, [&](std::size_t i) { return std::fabs(e[i]); });
    for (std::size_t k = 0; k < intervals.size(); ++k) {
      const double alpha = intervals[k].alpha;
      const double* dl = e.data() + (2 * k + 1) * n;
      const double* du = e.data() + (2 * k + 2) * n;
      const double sum = blocked_sum(n, [&](std::size_t i) {
        const double width = dl[i] - du[i];
        return width + (2.0 / alpha) * std::fmax(-dl[i], 0.0) + (2.0 / alpha) * std::fmax(du[i], 0.0);
      });
      score += (alpha / 2.0) * sum;
      normaliser += alpha / 2.0;
    }
  } else {
    double absolute = 0.0;
    for (std::size_t i = 0; i < n; ++i) absolute += std::fabs(actual[i] - median[i]);
    score = 0.5 * absolute;
    for (const auto& interval : intervals) {
      const double alpha = interval.alpha;
      double sum = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const double l = interval.lower[i], u = interval.upper[i], a = actual[i];
        sum += (u - l) + (2.0 / alpha) * std::fmax(l - a, 0.0) + (2.0 / alpha) * std::fmax(a - u, 0.0);
      }
      score += (alpha / 2.0) * sum;
      normaliser += alpha / 2.0;
    }
  }
  return score / (normaliser * static_cast<double>(n));
}

ProbResult<Histogram> pit_bins(std::span<const double> actual, std::span<const double> quantiles,
                               std::span<const std::vector<double>> predictions, std::uint64_t bins,
                               Backend backend) {
  OSTREL_TRY_VOID(validate_quantile_predictions(actual, quantiles, predictions));
  if (bins == 0) return boosting::invalid_input("bins must be positive");
  const std::size_t n = actual.size(), levels = quantiles.size();
  OSTREL_TRY(const auto route, score_backend(backend, saturating_product(saturating_product(2, n), levels)));
  Histogram h;
  h.counts.assign(bins, 0);
  if (route.use_service) {
    const auto [x, y] = quantile_row_pairs(actual, predictions, levels);
    OSTREL_TRY(const auto e, service_differences(route.selection, x, y));
    // Rows binned in fixed blocks, each into its own counts, added after.
    auto partial = common::map_blocks<std::vector<std::uint64_t>>(
        n, kSumBlock, [&](std::size_t, std::size_t b, std::size_t end) {
          std::vector<std::uint64_t> counts(bins, 0);
          for (std::size_t i = b; i < end; ++i) {
            const double* row = e.data() + i * levels;
            double pit = 0.0;
            if (levels > 0 && row[0] >= 0.0) {
              std::size_t j = 0;
              while (j + 1 < levels && row[j + 1] >= 0.0) ++j;
              pit = quantiles[j];
            }
            ++counts[pit_bin(pit, bins)];
          }
          return counts;
        });
    for (const auto& counts : partial)
      for (std::uint64_t b = 0; b < bins; ++b) h.counts[b] += counts[b];
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const auto& row = predictions[i];
      double pit = 0.0;
      if (!row.empty() && !(actual[i] < row[0])) {
        std::size_t j = 0;
        while (j + 1 < row.size() && actual[i] >= row[j + 1]) ++j;
        pit = quantiles[j];
      }
      ++h.counts[pit_bin(pit, bins)];
    }
  }
  h.edges.resize(bins + 1);
  for (std::uint64_t k = 0; k <= bins; ++k) h.edges[k] = static_cast<double>(k) / static_cast<double>(bins);
  return h;
}

std::vector<double> gaussian_log_density(std::span<const double> x, std::span<const double> mu,
                                         std::span<const double> sigma) {
  const std::size_t n = std::min({x.size(), mu.size(), sigma.size()});
  std::vector<double> out(n);
  common::for_each_index(n, [&](std::size_t i) {
    const double variance = sigma[i] * sigma[i];
    const double d = x[i] - mu[i];
    out[i] = -0.5 * (std::log(variance) + d * d / variance + 1.8378770664093453);
  });
  return out;
}

}  // namespace ostrel::prob
