/*
 * Computes forecast scores: pinball loss, interval coverage and width, the Brier score, a quantile
 * CRPS approximation, the weighted interval score and the PIT histogram, plus a Gaussian log
 * density. Each public score first checks whether its input is regular (equal non-zero lengths,
 * matrix rows for quantiles) and stays on the host. If so, one fused pass forms the sums and
 * records violations as ScanFlag bits, which are then reported in a fixed order, with any backend
 * routing error held back until after the value checks. Otherwise the same arguments go to the
 * *_stepwise form, which runs each check in turn and may take differences from the compute
 * service. Overflowing weighted sums are recomputed through scaled_weighted_means.
 */
#include "prob/scores.hpp"

#include <array>
#include <cmath>
#include <fmt/format.h>

#include "common/pool.hpp"
#include "common/size_math.hpp"
#include "forecast/metrics/interval_scores.hpp"
#include "prob/blocked_sum.hpp"

namespace ostrel::prob {

namespace {

using forecast::pinball_term;

// A null weight series means every row weighs 1.
double weight_at(const Weights& w, std::size_t i) { return w ? (*w)[i] : 1.0; }

// The flat rows [actual_i, prediction_ik], row by row, level by level.
std::pair<std::vector<double>, std::vector<double>> quantile_row_pairs(std::span<const double> actual,
                                                                       const QuantileRows& predictions,
                                                                       std::size_t levels) {
  // Both vectors have n * levels entries. x repeats each actual value once per level and y
  // flattens the rows, so x - y is actual minus prediction for each cell, and cell j belongs to
  // level j % levels. Example: 2 rows and 3 levels give x = [a0, a0, a0, a1, a1, a1]. Each row
  // must hold at least levels values, which the callers validate first.
  std::vector<double> x, y;
  x.reserve(actual.size() * levels);
  y.reserve(actual.size() * levels);
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const auto row = predictions[i];
    for (std::size_t k = 0; k < levels; ++k) {
      x.push_back(actual[i]);
      y.push_back(row[k]);
    }
  }
  return {std::move(x), std::move(y)};
}

ProbResult<void> check_ordered_bounds(std::span<const double> lower, std::span<const double> upper) {
  bool unordered = false;
  // Scans without branching. A NaN bound compares false here and is left to the finite checks. The
  // spans must be equally long, which the callers check before.
  for (std::size_t i = 0; i < lower.size(); ++i) unordered |= lower[i] > upper[i];
  if (unordered) return boosting::invalid_input("lower bounds must be less than or equal to upper bounds");
  return {};
}

std::unexpected<CoreError> not_finite(std::string_view name) {
  return boosting::invalid_input(fmt::format("{} must contain only finite values", name));
}

// A score of finite inputs can still overflow (actual 1e308, prediction
// -1e308): it is refused rather than returned as infinity.
ProbResult<double> finite_score(double value, std::string_view name) {
  if (!std::isfinite(value)) return boosting::invalid_input(fmt::format("{} is not finite", name));
  return value;
}

// The weighted means sum(w_i t_i(j)) / sum(w_i), every weight first scaled by
// the power of two that brings the largest below one. Scaling by a power of
// two is exact, so where the plain sums stay finite the means are the same;
// the scores take this path only when a plain sum overflowed (weights near
// the largest double), where the plain quotient would be 0 or NaN.
template <std::size_t N, class Term>
std::array<double, N> scaled_weighted_means(std::span<const double> w, Term&& term) {
  // The comparison skips NaN weights. Example: largest 6 = 0.75 * 2^3, so frexp gives exponent 3,
  // the scale is 1/8 and every scaled weight is at most 0.75.
  double largest = 0.0;
  for (double v : w) largest = v > largest ? v : largest;
  int exponent = 0;
  std::frexp(largest, &exponent);
  const double scale = std::ldexp(1.0, -exponent);
  // The weight total is summed in the same blocks as the weighted terms, so the common scale
  // cancels in the quotient.
  const auto sums = blocked_sums<N + 1>(w.size(), [&](std::size_t i) {
    const double scaled = w[i] * scale;
    const std::array<double, N> t = term(i);
    std::array<double, N + 1> out{};
    for (std::size_t j = 0; j < N; ++j) out[j] = scaled * t[j];
    out[N] = scaled;
    return out;
  });
  std::array<double, N> means{};
  for (std::size_t j = 0; j < N; ++j) means[j] = sums[j] / sums[N];
  return means;
}

// Either sum being infinite or NaN sends a weighted score to the rescaled path.
bool overflowed(double sum, double total) { return !std::isfinite(sum) || !std::isfinite(total); }

// The checks a fused pass records, one bit per kind of violation.
enum ScanFlag : unsigned {
  kFirstNotFinite = 1,    // actual, targets
  kSecondNotFinite = 2,   // prediction, lower, probabilities
  kThirdNotFinite = 4,    // upper
  kUnordered = 8,         // lower > upper
  kBadTarget = 16,        // not 0 or 1
  kBadProbability = 32,   // outside [0, 1]
  kWeightNotFinite = 64,
  kWeightNegative = 128,
};

// One block's violation bits and its N partial sums; the zero defaults are the identities of OR
// and addition, so a total can start from them.
template <std::size_t N>
struct BlockScan {
  unsigned flags = 0;
  std::array<double, N> sums{};
};

// One parallel pass over the fixed blocks of blocked_sum.hpp: body(b, e)
// returns the block's flags and sums; flags are OR'ed and sums added in
// block order, so the sums equal those of blocked_sums.
template <std::size_t N, class F>
BlockScan<N> scan_blocks(std::size_t n, F&& body) {
  // Blocks are kSumBlock rows long, so their bounds depend only on n; adding them in block order
  // reproduces blocked_sums.
  const auto partial = common::map_blocks<BlockScan<N>>(
      n, kSumBlock, [&](std::size_t, std::size_t b, std::size_t e) { return body(b, e); });
  BlockScan<N> total;
  for (const auto& s : partial) {
    total.flags |= s.flags;
    for (std::size_t j = 0; j < N; ++j) total.sums[j] += s.sums[j];
  }
  return total;
}

// The plain running sum of the weights in row order (the total weight W),
// beside a parallel pass over the rows.
template <class Pass>
auto with_weight_total(Weights w, Pass&& pass) {
  // total stays zero for unweighted input; callers then divide by n instead.
  double total = 0.0;
  std::optional<decltype(pass())> result;
  // Without weights only the pass runs, on the calling thread.
  if (!w) return std::pair{static_cast<double>(0), pass()};
  // The row-order total and the blocked pass run as two tasks. result is an optional that stays
  // empty until the second task emplaces the pass's value, and it is read only after both tasks
  // have joined.
  common::fork_join(
      [&] {
        for (double v : *w) total += v;
      },
      [&] { result.emplace(pass()); });
  return std::pair{total, std::move(*result)};
}

// The finite checks of rows [b, e) of up to four series (null: absent), as
// flags. The passes below run them only for a block whose sum is not
// finite: every score term is NaN or infinite when one of its inputs is
// (an infinite weight times a zero term is NaN), so a finite block sum
// clears the whole block.
unsigned not_finite_flags(std::size_t b, std::size_t e, const double* first, const double* second,
                          const double* third, const double* weight) {
  // A null pointer skips its series; for example, pinball and Brier pass no third series.
  unsigned flags = 0;
  for (std::size_t i = b; i < e; ++i) {
    if (first && is_not_finite(first[i])) flags |= kFirstNotFinite;
    if (second && is_not_finite(second[i])) flags |= kSecondNotFinite;
    if (third && is_not_finite(third[i])) flags |= kThirdNotFinite;
    if (weight && is_not_finite(weight[i])) flags |= kWeightNotFinite;
  }
  return flags;
}

// The weight checks of the sample-weight rule, replayed from a pass's flags.
ProbResult<void> weight_checks(unsigned flags, double total) {
  // The checks run in this order: a non-finite weight, a negative weight, then a total that is not
  // positive. The last test, !(total > 0), also rejects a NaN total and all-zero weights.
  if (flags & kWeightNotFinite) return not_finite("sample_weight");
  if (flags & kWeightNegative) return boosting::invalid_input("sample_weight must be nonnegative");
  if (!(total > 0.0)) return boosting::invalid_input("sample_weight must contain at least one positive value");
  return {};
}

// The bin of a PIT value: min(bins - 1, floor(pit * bins)).
std::uint64_t pit_bin(double pit, std::uint64_t bins) {
  // Example: pit 0.25 with 4 bins gives floor(1.0) = 1, so a value on an inner edge goes to the
  // upper bin. A product outside the uint64 range, or NaN (the comparison is false), goes to the
  // last bin without being converted.
  const double scaled = std::floor(pit * static_cast<double>(bins));
  if (!(scaled < 18446744073709551616.0)) return bins - 1;
  const auto b = static_cast<std::uint64_t>(scaled);
  // The cap keeps a product of exactly bins in the last bin instead of past the end.
  return b < bins - 1 ? b : bins - 1;
}

// A row's PIT value: 0 below the first prediction (or for an empty row), else
// the level of the last prediction reached while the actual stays at or
// above the next one.
double pit_value(double actual, std::span<const double> row, std::span<const double> quantiles) {
  // Example: row [1, 2, 3] at levels [0.1, 0.5, 0.9]. Actual 2.5 reaches row[1] but not row[2],
  // giving 0.5; actual 0.5 gives 0 and actual 3 gives 0.9. The scan stops at the first prediction
  // above the actual, whether or not the row is sorted.
  if (row.empty() || actual < row[0]) return 0.0;
  std::size_t j = 0;
  while (j + 1 < row.size() && actual >= row[j + 1]) ++j;
  return quantiles[j];
}

std::vector<double> pit_edges(std::uint64_t bins) {
  std::vector<double> edges(bins + 1);
  // Edges are k / bins, so the first is exactly 0 and the last exactly 1; for example, 4 bins give
  // 0, 0.25, 0.5, 0.75, 1.
  for (std::uint64_t k = 0; k <= bins; ++k) edges[k] = static_cast<double>(k) / static_cast<double>(bins);
  return edges;
}

// Bins up to this many are counted per block of rows and added after; larger
// histograms are counted in one sequential pass (counts are integers, so
// either way gives the same histogram).
constexpr std::uint64_t kMaxBlockBins = 1024;
// 32768 rows per counting block.
constexpr std::size_t kPitBlock = std::size_t{1} << 15;

// The histogram counts of rows that passed their checks.
std::vector<std::uint64_t> pit_counts(std::span<const double> actual, std::span<const double> quantiles,
                                      const QuantileRows& predictions, std::uint64_t bins) {
  std::vector<std::uint64_t> counts(bins, 0);
  const std::size_t n = actual.size();
  // With n at most kPitBlock there would be a single block anyway, so the plain loop counts
  // directly.
  if (bins > kMaxBlockBins || n <= kPitBlock) {
    for (std::size_t i = 0; i < n; ++i) ++counts[pit_bin(pit_value(actual[i], predictions[i], quantiles), bins)];
    return counts;
  }
  const auto partial = common::map_blocks<std::vector<std::uint64_t>>(
      n, kPitBlock, [&](std::size_t, std::size_t b, std::size_t e) {
        std::vector<std::uint64_t> c(bins, 0);
        for (std::size_t i = b; i < e; ++i) ++c[pit_bin(pit_value(actual[i], predictions[i], quantiles), bins)];
        return c;
      });
  // Adds the per-block counts bin by bin.
  for (const auto& c : partial)
    for (std::uint64_t b = 0; b < bins; ++b) counts[b] += c[b];
  return counts;
}

// The counts of a row-major matrix with its finite checks in the same pass
// (kFirstNotFinite: an actual, kSecondNotFinite: a prediction); the counts
// are meaningful only when no flag is set.
struct PitScan {
  unsigned flags = 0;
  std::vector<std::uint64_t> counts;
};
// cells is row-major n x levels. Every row is counted even when it is invalid, and the caller
// discards the counts if a flag is set.
PitScan pit_scan_matrix(std::span<const double> actual, std::span<const double> quantiles, const double* cells,
                        std::uint64_t bins) {
  const std::size_t n = actual.size(), levels = quantiles.size();
  const auto partial = common::map_blocks<PitScan>(n, kPitBlock, [&](std::size_t, std::size_t b, std::size_t e) {
    PitScan s;
    s.counts.assign(bins, 0);
    bool bad_actual = false, bad_row = false;
    for (std::size_t i = b; i < e; ++i) {
      const double* row = cells + i * levels;
      bad_actual |= is_not_finite(actual[i]);
      for (std::size_t k = 0; k < levels; ++k) bad_row |= is_not_finite(row[k]);
      ++s.counts[pit_bin(pit_value(actual[i], {row, levels}, quantiles), bins)];
    }
    // Per block there is one bit for any bad actual and one for any bad prediction; the caller
    // decides which to report first.
    s.flags = (bad_actual ? kFirstNotFinite : 0u) | (bad_row ? kSecondNotFinite : 0u);
    return s;
  });
  PitScan total;
  total.counts.assign(bins, 0);
  for (const auto& s : partial) {
    total.flags |= s.flags;
    for (std::uint64_t b = 0; b < bins; ++b) total.counts[b] += s.counts[b];
  }
  return total;
}

// Sum over rows and levels of 2 rho_k(actual_i - prediction_ik), added in
// row order: each cell is the one-row mean pinball loss, rho / 1.
double crps_sum(std::span<const double> actual, std::span<const double> quantiles, const QuantileRows& predictions) {
  // Each predictions row must hold levels values; the caller divides the sum by n * levels.
  const std::size_t levels = quantiles.size();
  double sum = 0.0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const double* row = predictions[i].data();
    for (std::size_t k = 0; k < levels; ++k) sum += 2.0 * pinball_term(actual[i] - row[k], quantiles[k]);
  }
  return sum;
}

// The plain forms: every check in turn, then the computation. They serve
// series of unequal or zero length (where a check must fail), list rows and
// the compute-service paths.
ProbResult<double> pinball_loss_stepwise(std::span<const double> actual, std::span<const double> prediction, double quantile,
                                Backend backend, Weights sample_weight) {
  // Check order: paired lengths and values, then the quantile in (0, 1), then the backend route,
  // then the weights.
  OSTREL_TRY_VOID(validate_paired_values(actual, prediction, "actual", "prediction"));
  if (!(std::isfinite(quantile) && quantile > 0.0 && quantile < 1.0))
    return boosting::invalid_input("quantile must be finite and strictly between zero and one");
  OSTREL_TRY(const auto route, score_backend(backend, common::saturating_mul(2, actual.size())));
  OSTREL_TRY(const double total, total_weight(actual, sample_weight, "actual"));
  // Unweighted host input is handed to the forecast library's mean pinball loss.
  if (!route.use_service && !sample_weight) {
    OSTREL_TRY(const double mean, forecast::mean_pinball_loss(actual, prediction, quantile));
    return finite_score(mean, "pinball loss");
  }
  std::vector<double> errors;
  if (route.use_service) {
    // errors[i] takes the place of actual[i] - prediction[i] in term.
    OSTREL_TRY(errors, service_differences(route.selection, actual, prediction));
  }
  auto term = [&](std::size_t i) {
    return pinball_term(route.use_service ? errors[i] : actual[i] - prediction[i], quantile);
  };
  const double sum = blocked_sum(actual.size(), [&](std::size_t i) { return weight_at(sample_weight, i) * term(i); });
  // Only weighted sums are rescaled; an overflowing unweighted mean is refused by finite_score.
  if (sample_weight && overflowed(sum, total))
    return finite_score(scaled_weighted_means<1>(*sample_weight, [&](std::size_t i) {
                          return std::array<double, 1>{term(i)};
                        })[0],
                        "pinball loss");
  return finite_score(sum / total, "pinball loss");
}

ProbResult<std::pair<double, double>> coverage_and_width_stepwise(std::span<const double> actual,
                                                                  std::span<const double> lower,
                                                                  std::span<const double> upper, Backend backend,
                                                                  Weights sample_weight) {
  OSTREL_TRY_VOID(validate_paired_values(actual, lower, "actual", "lower"));
  OSTREL_TRY_VOID(validate_paired_values(actual, upper, "actual", "upper"));
  OSTREL_TRY_VOID(check_ordered_bounds(lower, upper));
  OSTREL_TRY(const double total, total_weight(actual, sample_weight, "actual"));
  OSTREL_TRY(const auto route, score_backend(backend, common::saturating_mul(4, actual.size())));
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
  auto terms = [&](std::size_t i) {
    // differences[i] and differences[n + i] stand for actual - lower and actual - upper of row i.
    const double d = route.use_service ? differences[i] : actual[i] - lower[i];
    const double u = route.use_service ? differences[n + i] : actual[i] - upper[i];
    // A row is covered when d >= 0 and u <= 0, that is lower <= actual <= upper; d - u equals
    // upper - lower. Example: actual 5, lower 3 and upper 8 give d = 2, u = -3, covered 1 and
    // width 5.
    return std::array<double, 2>{(d >= 0.0 && u <= 0.0) ? 1.0 : 0.0, d - u};
  };
  const auto sums = blocked_sums<2>(n, [&](std::size_t i) {
    const auto t = terms(i);
    const double w = weight_at(sample_weight, i);
    // Coverage adds the weight itself, the same sum the fused weighted pass forms.
    return std::array<double, 2>{t[0] != 0.0 ? w : 0.0, w * t[1]};
  });
  if (sample_weight && (overflowed(sums[0], total) || overflowed(sums[1], total))) {
    const auto means = scaled_weighted_means<2>(*sample_weight, terms);
    return std::pair<double, double>{means[0], means[1]};
  }
  return std::pair<double, double>{sums[0] / total, sums[1] / total};
}

ProbResult<double> brier_score_stepwise(std::span<const double> targets, std::span<const double> probabilities,
                               Backend backend, Weights sample_weight) {
  OSTREL_TRY_VOID(validate_paired_values(targets, probabilities, "targets", "probabilities"));
  // Branch-free scans: only whether a bad value exists decides the message,
  // and targets mixing 0 and 1 would defeat branch prediction.
  bool bad_target = false;
  // Bitwise & evaluates both comparisons for every element; a NaN target fails both equalities and
  // counts as bad.
  for (double t : targets) bad_target |= static_cast<bool>((t != 0.0) & (t != 1.0));
  if (bad_target) return boosting::invalid_input("targets must contain only zero and one");
  bool bad_probability = false;
  // A NaN probability fails both bounds and counts as bad.
  for (double p : probabilities) bad_probability |= !static_cast<bool>((p >= 0.0) & (p <= 1.0));
  if (bad_probability) return boosting::invalid_input("probabilities must be between zero and one");
  OSTREL_TRY(const double total, total_weight(targets, sample_weight, "targets"));
  OSTREL_TRY(const auto route, score_backend(backend, common::saturating_mul(2, targets.size())));
  std::vector<double> residuals;
  if (route.use_service) {
    // residuals[i] takes the place of probabilities[i] - targets[i]; the square removes any sign
    // question.
    OSTREL_TRY(residuals, service_differences(route.selection, probabilities, targets));
  }
  auto term = [&](std::size_t i) {
    const double r = route.use_service ? residuals[i] : probabilities[i] - targets[i];
    return r * r;
  };
  const double sum = blocked_sum(targets.size(), [&](std::size_t i) { return weight_at(sample_weight, i) * term(i); });
  if (sample_weight && overflowed(sum, total))
    return scaled_weighted_means<1>(*sample_weight, [&](std::size_t i) { return std::array<double, 1>{term(i)}; })[0];
  return sum / total;
}

ProbResult<double> crps_stepwise(std::span<const double> actual, std::span<const double> quantiles,
                                      const QuantileRows& predictions, Backend backend) {
  OSTREL_TRY_VOID(validate_quantile_predictions(actual, quantiles, predictions));
  const std::size_t n = actual.size(), levels = quantiles.size();
  // The work is 2 n levels; for example, 1000 rows at 9 levels make 18000 units.
  OSTREL_TRY(const auto route, score_backend(backend, common::saturating_mul(common::saturating_mul(2, n), levels)));
  // The product is formed in size_t after validate_quantile_predictions has matched the sizes.
  const double cells = static_cast<double>(n * levels);
  if (route.use_service) {
    const auto [x, y] = quantile_row_pairs(actual, predictions, levels);
    OSTREL_TRY(const auto errors, service_differences(route.selection, x, y));
    const double sum =
        blocked_sum(errors.size(), [&](std::size_t j) { return pinball_term(errors[j], quantiles[j % levels]); });
    // The factor 2 is applied once to the blocked sum here, while the host sum doubles each term.
    return finite_score(2.0 * sum / cells, "CRPS approximation");
  }
  // Each cell is the one-row mean pinball loss, rho / 1.
  return finite_score(crps_sum(actual, quantiles, predictions) / cells, "CRPS approximation");
}

ProbResult<double> interval_score_stepwise(std::span<const double> actual, std::span<const double> median,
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
  // saturating_mul can return the uint64 maximum, and adding 1 then wraps to 0. The test below
  // turns 0 back into the maximum so the work stays saturated.
  const std::uint64_t blocks = common::saturating_mul(2, intervals.size()) + 1;
  OSTREL_TRY(const auto route, score_backend(backend, common::saturating_mul(common::saturating_mul(2, n),
                                                                          blocks == 0 ? UINT64_MAX : blocks)));
  double score = 0.0;
  // normaliser starts at the median's weight 1/2 and gains alpha/2 per interval. Example: actual
  // 10, median 9 and one interval of alpha 0.2 with bounds 8 and 11, n = 1. Then score = 0.5 * 1 +
  // 0.1 * 3 = 0.8, normaliser = 0.6, and the result is about 1.333.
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
      // Block 0 holds actual - median, block 2k + 1 holds actual - lower_k and block 2k + 2 holds
      // actual - upper_k, each n long.
      const double* dl = e.data() + (2 * k + 1) * n;
      const double* du = e.data() + (2 * k + 2) * n;
      const double sum = blocked_sum(n, [&](std::size_t i) {
        // dl - du equals upper - lower, -dl is lower - actual and du is actual - upper, so this is
        // the host formula below written in differences.
        const double width = dl[i] - du[i];
        return width + (2.0 / alpha) * std::fmax(-dl[i], 0.0) + (2.0 / alpha) * std::fmax(du[i], 0.0);
      });
      score += (alpha / 2.0) * sum;
      normaliser += alpha / 2.0;
    }
  } else {
    double absolute = 0.0;
    // The host path adds in plain row order, without blocks.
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
  return finite_score(score / (normaliser * static_cast<double>(n)), "weighted interval score");
}

ProbResult<Histogram> pit_bins_stepwise(std::span<const double> actual, std::span<const double> quantiles,
                               const QuantileRows& predictions, std::uint64_t bins,
                               Backend backend) {
  OSTREL_TRY_VOID(validate_quantile_predictions(actual, quantiles, predictions));
  // Zero bins is rejected only after the quantile predictions have passed validation.
  if (bins == 0) return boosting::invalid_input("bins must be positive");
  const std::size_t n = actual.size(), levels = quantiles.size();
  OSTREL_TRY(const auto route, score_backend(backend, common::saturating_mul(common::saturating_mul(2, n), levels)));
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
            // row[0] >= 0 means the actual is at least the first prediction, so this repeats
            // pit_value on the service differences.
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
    h.counts = pit_counts(actual, quantiles, predictions, bins);
  }
  h.edges = pit_edges(bins);
  return h;
}

}  // namespace


// The route is computed first, but a routing error is held back until after the value and quantile
// checks. Input that is not regular (empty or mismatched lengths), or that the service should
// take, goes to the stepwise form, which reports the length errors.
ProbResult<double> pinball_loss(std::span<const double> actual, std::span<const double> prediction, double quantile,
                                Backend backend, Weights sample_weight) {
  const std::size_t n = actual.size();
  auto route = score_backend(backend, common::saturating_mul(2, n));
  const bool regular = n > 0 && prediction.size() == n && (!sample_weight || sample_weight->size() == n);
  if (!regular || (route && route->use_service))
    return pinball_loss_stepwise(actual, prediction, quantile, backend, sample_weight);
  const bool quantile_ok = std::isfinite(quantile) && quantile > 0.0 && quantile < 1.0;
  // Reports the quantile before the route, the same order the stepwise form uses.
  auto level_and_route = [&]() -> ProbResult<void> {
    if (!quantile_ok) return boosting::invalid_input("quantile must be finite and strictly between zero and one");
    if (!route) return std::unexpected(route.error());
    return {};
  };
  if (!sample_weight) {
    // The mean pinball loss, added in row order, with the checks in the same pass.
    bool bad_actual = false, bad_prediction = false;
    double sum = 0.0;
    // The sum is formed even for invalid input; it is used only if every check below passes.
    for (std::size_t i = 0; i < n; ++i) {
      const double a = actual[i], p = prediction[i];
      bad_actual |= is_not_finite(a);
      bad_prediction |= is_not_finite(p);
      sum += pinball_term(a - p, quantile);
    }
    // Actual is reported before prediction, then the quantile and route.
    if (bad_actual) return not_finite("actual");
    if (bad_prediction) return not_finite("prediction");
    OSTREL_TRY_VOID(level_and_route());
    return finite_score(sum / static_cast<double>(n), "pinball loss");
  }
  const auto w = *sample_weight;
  const auto [total, scan] = with_weight_total(sample_weight, [&] {
    return scan_blocks<1>(n, [&](std::size_t b, std::size_t e) {
      BlockScan<1> s;
      unsigned flags = 0;
      double sum = 0.0;
      for (std::size_t i = b; i < e; ++i) {
        // A NaN weight is not below zero; it makes the block sum NaN and is caught by
        // not_finite_flags instead.
        flags |= w[i] < 0.0 ? kWeightNegative : 0u;
        sum += w[i] * pinball_term(actual[i] - prediction[i], quantile);
      }
      // Only a block whose sum is not finite is rescanned to find which series is non-finite.
      if (!std::isfinite(sum)) flags |= not_finite_flags(b, e, actual.data(), prediction.data(), nullptr, w.data());
      s.flags = flags;
      s.sums[0] = sum;
      return s;
    });
  });
  // Values come first, then the quantile and route, then the weights.
  if (scan.flags & kFirstNotFinite) return not_finite("actual");
  if (scan.flags & kSecondNotFinite) return not_finite("prediction");
  OSTREL_TRY_VOID(level_and_route());
  OSTREL_TRY_VOID(weight_checks(scan.flags, total));
  // Also catches an infinite total from large finite weights; for example, two weights of 1e308
  // sum to infinity.
  if (overflowed(scan.sums[0], total))
    return finite_score(scaled_weighted_means<1>(w, [&](std::size_t i) {
                          return std::array<double, 1>{pinball_term(actual[i] - prediction[i], quantile)};
                        })[0],
                        "pinball loss");
  return finite_score(scan.sums[0] / total, "pinball loss");
}

namespace {

// Weighted decides at compile time whether w is read; the unweighted form never touches w, which
// is then null.
template <bool Weighted>
BlockScan<2> coverage_block(std::span<const double> actual, std::span<const double> lower,
                            std::span<const double> upper, const double* w, std::size_t b, std::size_t e) {
  BlockScan<2> s;
  bool unordered = false, negative = false;
  double covered = 0.0, width = 0.0;
  std::size_t count = 0;
  for (std::size_t i = b; i < e; ++i) {
    const double a = actual[i], l = lower[i], u = upper[i];
    unordered |= l > u;
    const double d = a - l, v = a - u;
    if constexpr (Weighted) {
      negative |= w[i] < 0.0;
      covered += (d >= 0.0 && v <= 0.0) ? w[i] : 0.0;
      width += w[i] * (d - v);
    } else {
      // Adding ones and zeros in order is exact, so a count gives the same sum.
      count += static_cast<std::size_t>((d >= 0.0) & (v <= 0.0));
      width += d - v;
    }
  }
  if constexpr (!Weighted) covered = static_cast<double>(count);
  s.flags = (unordered ? kUnordered : 0u) | (negative ? kWeightNegative : 0u);
  // Same lazy rescan as in the other passes: width turns non-finite when any input of the block
  // is.
  if (!std::isfinite(width)) s.flags |= not_finite_flags(b, e, actual.data(), lower.data(), upper.data(), w);
  s.sums = {covered, width};
  return s;
}

}  // namespace

ProbResult<std::pair<double, double>> interval_coverage_and_width(std::span<const double> actual,
                                                                  std::span<const double> lower,
                                                                  std::span<const double> upper, Backend backend,
                                                                  Weights sample_weight) {
  const std::size_t n = actual.size();
  auto route = score_backend(backend, common::saturating_mul(4, n));
  const bool regular = n > 0 && lower.size() == n && upper.size() == n && (!sample_weight || sample_weight->size() == n);
  if (!regular || (route && route->use_service))
    return coverage_and_width_stepwise(actual, lower, upper, backend, sample_weight);
  const double* w = sample_weight ? sample_weight->data() : nullptr;
  const auto [weight_total, scan] = with_weight_total(sample_weight, [&] {
    return scan_blocks<2>(n, [&](std::size_t b, std::size_t e) {
      return w ? coverage_block<true>(actual, lower, upper, w, b, e)
               : coverage_block<false>(actual, lower, upper, w, b, e);
    });
  });
  if (scan.flags & kFirstNotFinite) return not_finite("actual");
  if (scan.flags & kSecondNotFinite) return not_finite("lower");
  if (scan.flags & kThirdNotFinite) return not_finite("upper");
  if (scan.flags & kUnordered) return boosting::invalid_input("lower bounds must be less than or equal to upper bounds");
  if (sample_weight) OSTREL_TRY_VOID(weight_checks(scan.flags, weight_total));
  if (!route) return std::unexpected(route.error());
  // Unweighted coverage and width are means over the n rows.
  const double total = sample_weight ? weight_total : static_cast<double>(n);
  if (sample_weight && (overflowed(scan.sums[0], total) || overflowed(scan.sums[1], total))) {
    const auto means = scaled_weighted_means<2>(*sample_weight, [&](std::size_t i) {
      const double d = actual[i] - lower[i], v = actual[i] - upper[i];
      return std::array<double, 2>{(d >= 0.0 && v <= 0.0) ? 1.0 : 0.0, d - v};
    });
    return std::pair<double, double>{means[0], means[1]};
  }
  return std::pair<double, double>{scan.sums[0] / total, scan.sums[1] / total};
}

ProbResult<double> interval_coverage(std::span<const double> actual, std::span<const double> lower,
                                     std::span<const double> upper, Backend backend, Weights sample_weight) {
  OSTREL_TRY(const auto both, interval_coverage_and_width(actual, lower, upper, backend, sample_weight));
  return finite_score(both.first, "interval coverage");
}

ProbResult<double> mean_interval_width(std::span<const double> lower, std::span<const double> upper, Backend backend,
                                       Weights sample_weight) {
  // Passing lower as actual makes d = 0 and v = lower - upper, so the width term is upper - lower;
  // only .second is read.
  OSTREL_TRY(const auto both, interval_coverage_and_width(lower, lower, upper, backend, sample_weight));
  return finite_score(both.second, "mean interval width");
}

ProbResult<double> brier_score(std::span<const double> targets, std::span<const double> probabilities,
                               Backend backend, Weights sample_weight) {
  const std::size_t n = targets.size();
  auto route = score_backend(backend, common::saturating_mul(2, n));
  const bool regular = n > 0 && probabilities.size() == n && (!sample_weight || sample_weight->size() == n);
  if (!regular || (route && route->use_service))
    return brier_score_stepwise(targets, probabilities, backend, sample_weight);
  const double* w = sample_weight ? sample_weight->data() : nullptr;
  const auto [weight_total, scan] = with_weight_total(sample_weight, [&] {
    return scan_blocks<1>(n, [&](std::size_t b, std::size_t e) {
      BlockScan<1> s;
      unsigned flags = 0;
      double sum = 0.0;
      // t (1 - t) is zero exactly for t = 0 or 1 (also -0), and p lies in
      // [0, 1] when the least p is at least 0 and the greatest at most 1.
      // The running minima and maxima skip a NaN, which the finite check
      // (reported first) catches.
      double t_low = 0.0, t_high = 0.0, p_low = 0.0, p_high = 1.0;
      for (std::size_t i = b; i < e; ++i) {
        const double t = targets[i], p = probabilities[i];
        // spread is 0 only for t = 0 or 1. Example: t = 0.5 gives 0.25, which raises t_high, and t
        // = 2 gives -2, which lowers t_low; both set kBadTarget.
        const double spread = t * (1.0 - t);
        t_low = spread < t_low ? spread : t_low;
        t_high = spread > t_high ? spread : t_high;
        // p_low starts at 0 and p_high at 1, so only a probability outside [0, 1] moves them.
        p_low = p < p_low ? p : p_low;
        p_high = p > p_high ? p : p_high;
        const double r = p - t;
        if (w) {
          flags |= w[i] < 0.0 ? kWeightNegative : 0u;
          sum += w[i] * (r * r);
        } else {
          sum += 1.0 * (r * r);
        }
      }
      flags |= (t_low < 0.0 || t_high > 0.0 ? kBadTarget : 0u) | (p_low < 0.0 || p_high > 1.0 ? kBadProbability : 0u);
      if (!std::isfinite(sum)) flags |= not_finite_flags(b, e, targets.data(), probabilities.data(), nullptr, w);
      s.flags = flags;
      s.sums[0] = sum;
      return s;
    });
  });
  // Order: finite targets, finite probabilities, target values, probability range, weights, then
  // the route.
  if (scan.flags & kFirstNotFinite) return not_finite("targets");
  if (scan.flags & kSecondNotFinite) return not_finite("probabilities");
  if (scan.flags & kBadTarget) return boosting::invalid_input("targets must contain only zero and one");
  if (scan.flags & kBadProbability) return boosting::invalid_input("probabilities must be between zero and one");
  if (sample_weight) OSTREL_TRY_VOID(weight_checks(scan.flags, weight_total));
  if (!route) return std::unexpected(route.error());
  if (sample_weight && overflowed(scan.sums[0], weight_total))
    return scaled_weighted_means<1>(*sample_weight, [&](std::size_t i) {
      const double r = probabilities[i] - targets[i];
      return std::array<double, 1>{r * r};
    })[0];
  return scan.sums[0] / (sample_weight ? weight_total : static_cast<double>(n));
}

namespace {

// Whether the fused quantile-row path applies: rows of a matrix, one per
// actual value, one column per level. The level checks come first in the
// documented order, so they are run here.
ProbResult<bool> fused_quantile_rows(std::span<const double> actual, std::span<const double> quantiles,
                                     const QuantileRows& predictions) {
  const std::size_t n = actual.size(), levels = quantiles.size();
  // Any mismatch (no matrix, empty input, wrong row count or width, no levels) returns false, and
  // the stepwise form then reports it.
  if (!(predictions.matrix() && n > 0 && predictions.size() == n && predictions.width() == levels && levels > 0))
    return false;
  // A bad level is returned as an error here, before any pass over the values.
  for (double q : quantiles) OSTREL_TRY_VOID(validate_level(q));
  return true;
}

}  // namespace

ProbResult<double> crps_approximation(std::span<const double> actual, std::span<const double> quantiles,
                                      const QuantileRows& predictions, Backend backend) {
  const std::size_t n = actual.size(), levels = quantiles.size();
  auto route = score_backend(backend, common::saturating_mul(common::saturating_mul(2, n), levels));
  // Service routing goes straight to the stepwise form, without the fused test.
  if (route && route->use_service) return crps_stepwise(actual, quantiles, predictions, backend);
  OSTREL_TRY(const bool fused, fused_quantile_rows(actual, quantiles, predictions));
  if (!fused) return crps_stepwise(actual, quantiles, predictions, backend);
  // The row-order sum with the finite checks in the same pass.
  const double* cells = predictions.matrix();
  bool bad_row = false, bad_actual = false;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = actual[i];
    bad_actual |= is_not_finite(a);
    const double* row = cells + i * levels;
    for (std::size_t k = 0; k < levels; ++k) {
      bad_row |= is_not_finite(row[k]);
      sum += 2.0 * pinball_term(a - row[k], quantiles[k]);
    }
  }
  // Here a non-finite prediction is reported before a non-finite actual.
  if (bad_row) return not_finite("prediction row");
  if (bad_actual) return not_finite("actual");
  if (!route) return std::unexpected(route.error());
  return finite_score(sum / static_cast<double>(n * levels), "CRPS approximation");
}

ProbResult<double> weighted_interval_score(std::span<const double> actual, std::span<const double> median,
                                           std::span<const CentralInterval> intervals, Backend backend) {
  const std::size_t n = actual.size();
  // Same wrap guard as in the stepwise form.
  const std::uint64_t blocks = common::saturating_mul(2, intervals.size()) + 1;
  auto route =
      score_backend(backend, common::saturating_mul(common::saturating_mul(2, n), blocks == 0 ? UINT64_MAX : blocks));
  bool regular = n > 0 && median.size() == n && !intervals.empty();
  // Every interval must match n for the fused path to apply.
  for (const auto& interval : intervals) regular = regular && interval.lower.size() == n && interval.upper.size() == n;
  if (!regular || (route && route->use_service)) return interval_score_stepwise(actual, median, intervals, backend);
  // One pass per series, each adding in row order with its checks.
  bool bad_actual = false, bad_median = false;
  double absolute = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    bad_actual |= is_not_finite(actual[i]);
    bad_median |= is_not_finite(median[i]);
    absolute += std::fabs(actual[i] - median[i]);
  }
  if (bad_actual) return not_finite("actual");
  if (bad_median) return not_finite("median");
  double score = 0.5 * absolute;
  double normaliser = 0.5;
  for (const auto& interval : intervals) {
    // Each level is checked when its interval's pass starts, so value errors in an earlier
    // interval come before a level error in a later one.
    OSTREL_TRY_VOID(validate_level(interval.alpha));
    const double alpha = interval.alpha;
    const double* lower = interval.lower.data();
    const double* upper = interval.upper.data();
    unsigned flags = 0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double l = lower[i], u = upper[i], a = actual[i];
      flags |= (is_not_finite(l) ? kSecondNotFinite : 0u) | (is_not_finite(u) ? kThirdNotFinite : 0u) |
               (l > u ? kUnordered : 0u);
      sum += (u - l) + (2.0 / alpha) * std::fmax(l - a, 0.0) + (2.0 / alpha) * std::fmax(a - u, 0.0);
    }
    if (flags & kSecondNotFinite) return not_finite("lower");
    if (flags & kThirdNotFinite) return not_finite("upper");
    if (flags & kUnordered) return boosting::invalid_input("lower bounds must be less than or equal to upper bounds");
    score += (alpha / 2.0) * sum;
    normaliser += alpha / 2.0;
  }
  if (!route) return std::unexpected(route.error());
  return finite_score(score / (normaliser * static_cast<double>(n)), "weighted interval score");
}

ProbResult<Histogram> pit_bins(std::span<const double> actual, std::span<const double> quantiles,
                               const QuantileRows& predictions, std::uint64_t bins, Backend backend) {
  const std::size_t n = actual.size(), levels = quantiles.size();
  auto route = score_backend(backend, common::saturating_mul(common::saturating_mul(2, n), levels));
  // Zero bins goes to the stepwise form, which reports it after validating the predictions.
  if (bins == 0 || (route && route->use_service)) return pit_bins_stepwise(actual, quantiles, predictions, bins, backend);
  OSTREL_TRY(const bool fused, fused_quantile_rows(actual, quantiles, predictions));
  if (!fused) return pit_bins_stepwise(actual, quantiles, predictions, bins, backend);
  Histogram h;
  // Up to kMaxBlockBins bins, counting and finite checks share one parallel pass. Beyond that,
  // both series are checked first and pit_counts then counts them sequentially.
  if (bins <= kMaxBlockBins) {
    auto scan = pit_scan_matrix(actual, quantiles, predictions.matrix(), bins);
    if (scan.flags & kSecondNotFinite) return not_finite("prediction row");
    if (scan.flags & kFirstNotFinite) return not_finite("actual");
    h.counts = std::move(scan.counts);
  } else {
    if (!all_finite_parallel({predictions.matrix(), n * levels})) return not_finite("prediction row");
    if (!all_finite_parallel(actual)) return not_finite("actual");
    h.counts = pit_counts(actual, quantiles, predictions, bins);
  }
  if (!route) return std::unexpected(route.error());
  h.edges = pit_edges(bins);
  return h;
}

std::vector<double> gaussian_log_density(std::span<const double> x, std::span<const double> mu,
                                         std::span<const double> sigma) {
  // The output is as long as the shortest of the three series; extra entries are ignored.
  const std::size_t n = std::min({x.size(), mu.size(), sigma.size()});
  std::vector<double> out(n);
  common::for_each_index(n, [&](std::size_t i) {
    // sigma enters only squared, so its sign does not change the density.
    const double variance = sigma[i] * sigma[i];
    const double d = x[i] - mu[i];
    out[i] = -0.5 * (std::log(variance) + d * d / variance + 1.8378770664093453);
  });
  return out;
}

}  // namespace ostrel::prob
