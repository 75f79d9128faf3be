/*
 * Fits and applies a residual distribution head that conditions on rows of hidden features.
 * Fitting selects the backend, checks the inputs, fits the location weights by least squares, fits
 * the scale weights to log1p of each absolute fitted residual, and stores the root mean square
 * residual scale. Prediction recomputes mu and rho for every row and derives sigma from them. It
 * fills the samples and logistic quantiles row by row in parallel blocks, rebuilds each joint path
 * from the same hash, and adds log likelihoods and scores only when observed values are given. The
 * text entry points wrap fitting and prediction around the artifact JSON.
 */
#include "common/memory.hpp"
#include "prob/flow_head.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "accelerator/row_block.hpp"
#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "common/size_math.hpp"
#include "prob/least_squares.hpp"
#include "prob/scores.hpp"

namespace ostrel::prob {

namespace json = common::json;

namespace {

// Floor on exp(rho), so a very negative raw scale still gives a positive sigma: rho = -20 gives
// about 2e-9, which is raised to 1e-6 before the residual scale multiplies it.
constexpr double kScaleFloor = 1e-6;
constexpr double kResidualScaleFloor = 1e-9;
constexpr double kLogisticFactor = 0.5513;
constexpr double kQuantileClamp = 4.0;
// Rows per task of the per-row loops: a row costs S + Q small steps.
constexpr std::size_t kFlowRowBlock = 512;

// The checks run in a fixed order and the first failure is returned. The width comes from the
// first row, so a zero-width first row fails on every row. The strict ordering test also refuses
// duplicate levels.
ProbResult<void> check_fit_inputs(Rows hidden, std::span<const double> residuals, std::span<const double> quantiles,
                                  std::uint64_t sample_count) {
  if (hidden.empty() || residuals.empty())
    return boosting::invalid_input("hidden and residuals must contain at least one row");
  if (hidden.size() != residuals.size())
    return boosting::invalid_input("hidden and residuals must have the same row count");
  const std::size_t width = hidden[0].size();
  for (const auto& row : hidden)
    if (width == 0 || row.size() != width) return boosting::invalid_input("hidden must have a fixed positive width");
  for (const auto& row : hidden) OSTREL_TRY_VOID(validate_finite_values(row, "hidden"));
  OSTREL_TRY_VOID(validate_finite_values(residuals, "residuals"));
  if (quantiles.empty()) return boosting::invalid_input("quantiles must contain at least one value");
  for (std::size_t j = 1; j < quantiles.size(); ++j)
    if (!(quantiles[j - 1] < quantiles[j])) return boosting::invalid_input("quantiles must be strictly increasing");
  for (double q : quantiles) OSTREL_TRY_VOID(validate_level(q));
  if (sample_count == 0) return boosting::invalid_input("sample_count must be positive");
  return {};
}

// The prediction holds n * S draws twice (samples and paths) and writes both
// as text, about 64 bytes per draw in all. A head read from an edited
// artifact can ask for any sample_count; a size the machine cannot hold is
// refused here rather than failing inside an allocation.
ProbResult<void> check_draw_size(std::uint64_t rows, std::uint64_t sample_count) {
  constexpr std::uint64_t kBytesPerDraw = 64;
  const std::uint64_t bytes = common::saturating_mul(common::saturating_mul(rows, sample_count), kBytesPerDraw);
  if (bytes > common::physical_memory_bytes())
    return boosting::invalid_input(fmt::format(
        "sample_count {} is too large: {} rows of {} draws cannot be held in memory", sample_count, rows,
        sample_count));
  return {};
}

// The level is mapped through its log odds. q = 0.9 gives log(9) * 0.5513 = 1.211, so the result
// is mu + 1.211 sigma, and q = 0.5 gives mu. The clamp applies once |log odds| exceeds about 7.26,
// that is, for q beyond roughly 0.9993 or below 0.0007.
double logistic_quantile(double q, double mu, double sigma) {
  double z = std::log(q / (1.0 - q)) * kLogisticFactor;
  if (z < -kQuantileClamp) z = -kQuantileClamp;
  if (z > kQuantileClamp) z = kQuantileClamp;
  return z * sigma + mu;
}

// The unit draw u lies in [0, 1), so (u - 0.5) * 2 lies in [-1, 0.9998] and the sample stays
// between mu - sigma and mu + 0.9998 sigma.
double flow_sample(std::uint64_t i, std::uint64_t k, double mu, double sigma) {
  return ((flow_draw_unit(i, k) - 0.5) * 2.0) * sigma + mu;
}

// Sums in index order, so the result does not depend on how the rows were computed. Callers pass
// non-empty spans, because an empty one would divide zero by zero.
double mean_in_row_order(std::span<const double> values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

ProbResult<std::map<std::string, double>> flow_metrics(const ConditionalFlowDistributionHead& head,
                                                       const ConditionalFlowPrediction& out,
                                                       std::span<const double> actual,
                                                       std::span<const double> lower,
                                                       std::span<const double> upper) {
  const std::string_view backend = head.backend.selected;
  const auto& levels = head.quantiles;
  std::map<std::string, double> metrics;
  metrics["log_likelihood_mean"] = mean_in_row_order(out.log_likelihood);
  OSTREL_TRY(metrics["crps"], crps_approximation(actual, levels, out.marginal_quantiles, backend));
  // The median column is the level within 1e-12 of 0.5, else the middle index. With levels {0.1,
  // 0.3, 0.7, 0.9}, index 2 is used, and the pinball loss is scored at 0.7.
  std::size_t v = levels.size() / 2;
  for (std::size_t j = 0; j < levels.size(); ++j)
    if (std::fabs(levels[j] - 0.5) < 1e-12) {
      v = j;
      break;
    }
  std::vector<double> median(actual.size());
  for (std::size_t i = 0; i < actual.size(); ++i) median[i] = out.marginal_quantiles[i][v];
  OSTREL_TRY(metrics["pinball_median"], pinball_loss(actual, median, levels[v], backend, std::nullopt));
  OSTREL_TRY(const auto coverage, interval_coverage_and_width(actual, lower, upper, backend, std::nullopt));
  metrics["interval_coverage"] = coverage.first;
  metrics["interval_width"] = coverage.second;

  // joint_path_calibration is the share of paths whose row sum is at least the sum of the observed
  // values. Each path's flag is stored as a char and the flags are counted afterwards.
  double total = 0.0;
  for (double a : actual) total += a;
  const auto& paths = out.joint_scenario_paths;
  const auto reached = common::map_indices<char>(paths.size(), [&](std::size_t k) {
    double s = 0.0;
    for (double x : paths[k]) s += x;
    return static_cast<char>(s >= total);
  });
  std::size_t count = 0;
  for (char r : reached) count += static_cast<std::size_t>(r);
  metrics["joint_path_calibration"] = paths.empty() ? 0.0 : static_cast<double>(count) / static_cast<double>(paths.size());
  std::size_t above = 0;
  // Counts the observed values above the last quantile column, which is the same upper bound used
  // for interval coverage.
  for (std::size_t i = 0; i < actual.size(); ++i) above += actual[i] > upper[i] ? 1 : 0;
  metrics["tail_event_calibration"] = static_cast<double>(above) / static_cast<double>(actual.size());
  return metrics;
}

// Writes x as compact JSON into an empty string through the library writer.
template <class T>
std::string compact_json(const T& x) {
  std::string out;
  json::append_text(out, x);
  return out;
}

}  // namespace

ProbResult<ConditionalFlowDistributionHead> fit_conditional_flow_head(Rows hidden, std::span<const double> residuals,
                                                                      std::span<const double> quantiles,
                                                                      std::uint64_t sample_count,
                                                                      std::optional<std::string_view> backend) {
  static constexpr accelerator::AcceleratorOperation kOperations[] = {accelerator::AcceleratorOperation::Dense,
                                                                      accelerator::AcceleratorOperation::Affine};
  // The backend is resolved before the inputs are examined, so an unknown backend name is reported
  // even when the inputs are also bad.
  auto selection = accelerator::select_backend_for_operations(backend, kOperations);
  if (!selection) return boosting::invalid_input(selection.error().display());
  OSTREL_TRY_VOID(check_fit_inputs(hidden, residuals, quantiles, sample_count));

  ConditionalFlowDistributionHead head;
  OSTREL_TRY(head.location_weights, flow_least_squares_weights(hidden, residuals, *selection));
  OSTREL_TRY(const auto fitted, flow_linear_predict(hidden, head.location_weights, *selection));
  // The shorter of the two lengths bounds the loop, so the scale targets never index past either
  // array.
  const std::size_t n = std::min(residuals.size(), fitted.size());
  std::vector<double> log_scale(n);
  // The scale target is log1p of the absolute residual. For r = 2 and a fit of 0.5 it is
  // log1p(1.5) = 0.916.
  for (std::size_t i = 0; i < n; ++i) log_scale[i] = std::log1p(std::fabs(residuals[i] - fitted[i]));
  OSTREL_TRY(head.scale_weights, flow_least_squares_weights(hidden, log_scale, *selection));

  double squares = 0.0;
  for (double r : residuals) squares += r * r;
  // Root mean square of the raw residuals. For {3, 4} it is sqrt(12.5) = 3.536, and it never falls
  // below 1e-9.
  head.residual_scale = std::max(std::sqrt(squares / static_cast<double>(residuals.size())), kResidualScaleFloor);

  head.quantiles.assign(quantiles.begin(), quantiles.end());
  head.sample_count = sample_count;
  head.metadata = {
      {"architecture", "conditional_residual_sampler"},
      {"backend_requested", selection->requested},
      {"backend_selected", selection->selected},
      {"invertible_flow", "false"},
      {"quantiles", compact_json(head.quantiles)},
      {"sample_count", std::to_string(sample_count)},
  };
  // The selection is moved only after the metadata has copied its requested and selected names.
  head.backend = std::move(*selection);
  return head;
}

ProbResult<std::string> conditional_flow_fit(Rows hidden, std::span<const double> residuals,
                                             std::span<const double> quantiles, std::uint64_t sample_count,
                                             std::optional<std::string_view> backend) {
  OSTREL_TRY(const auto head, fit_conditional_flow_head(hidden, residuals, quantiles, sample_count, backend));
  return compact_json(head);
}

// Parse failures become invalid-input errors carrying the parser's text. The values are not
// validated here.
ProbResult<ConditionalFlowDistributionHead> read_conditional_flow_head(std::string_view text) {
  auto head = json::from_text<ConditionalFlowDistributionHead>(text);
  if (!head) return boosting::invalid_input(head.error().display());
  return std::move(*head);
}

ProbResult<ConditionalFlowPrediction> predict_conditional_flow_head(const ConditionalFlowDistributionHead& head,
                                                                    Rows hidden,
                                                                    std::optional<std::span<const double>> actual) {
  const std::size_t n = hidden.size();
  if (n == 0) return boosting::invalid_input("hidden must contain at least one row");
  if (actual) {
    // Pairing actual with n zeros makes the check compare its length against the hidden row count.
    const std::vector<double> zeros(n, 0.0);
    OSTREL_TRY_VOID(validate_paired_values(*actual, zeros, "actual", "hidden"));
  }
  // Both weight lists are checked against the hidden width here, before
  // any of them is used, so an edited artifact cannot index past them.
  std::vector<double> mu, rho;
  if (std::ranges::all_of(hidden, [&](const auto& row) { return row.size() == hidden.front().size(); })) {
    // Both heads score the same rows: copy them into one block once.
    const auto block = accelerator::row_block<double>(hidden);
    OSTREL_TRY(mu, flow_linear_predict(block.view(), head.location_weights, head.backend));
    OSTREL_TRY(rho, flow_linear_predict(block.view(), head.scale_weights, head.backend));
  } else {
    // Uneven rows: each head refuses them by their widths.
    OSTREL_TRY(mu, flow_linear_predict(hidden, head.location_weights, head.backend));
    OSTREL_TRY(rho, flow_linear_predict(hidden, head.scale_weights, head.backend));
  }
  for (double m : mu)
    if (!std::isfinite(m)) return boosting::invalid_input("location and raw_scale must be finite");
  for (double r : rho)
    if (!std::isfinite(r)) return boosting::invalid_input("location and raw_scale must be finite");
  // Steps after this one cannot fail, so a head without levels is refused
  // before any draw is made.
  if (head.quantiles.empty()) return boosting::invalid_input("quantile index is out of bounds");
  const std::uint64_t S = head.sample_count;
  // The size check runs before any draw storage is allocated.
  OSTREL_TRY_VOID(check_draw_size(n, S));
  const std::size_t draws = static_cast<std::size_t>(S);
  const auto& levels = head.quantiles;

  std::vector<double> sigma(n);
  // With rho = 0 the scale is exactly residual_scale. Larger rho grows sigma exponentially.
  for (std::size_t i = 0; i < n; ++i) sigma[i] = std::max(std::exp(rho[i]), kScaleFloor) * head.residual_scale;

  ConditionalFlowPrediction out;
  out.samples.resize(n);
  out.marginal_quantiles.resize(n);
  std::vector<double> lowest(n);
  // Each task writes only its own row's samples, quantiles and lowest entry, so rows in blocks of
  // 512 need no shared state. lowest records each row's minimum draw for expected_shortfall_low.
  common::for_each_index(
      n,
      [&](std::size_t i) {
        auto& row = out.samples[i];
        row.resize(draws);
        double low = std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < draws; ++k) {
          const double x = flow_sample(i, k, mu[i], sigma[i]);
          row[k] = x;
          if (x < low) low = x;
        }
        lowest[i] = low;
        auto& q = out.marginal_quantiles[i];
        q.resize(levels.size());
        for (std::size_t j = 0; j < levels.size(); ++j) q[j] = logistic_quantile(levels[j], mu[i], sigma[i]);
      },
      kFlowRowBlock);
  // A path is one draw of every row; recomputing it from (i, k) gives the
  // same values as reading the samples, without a strided transpose.
  out.joint_scenario_paths.resize(draws);
  common::parallel_for(draws, [&](std::size_t k) {
    auto& path = out.joint_scenario_paths[k];
    path.resize(n);
    for (std::size_t i = 0; i < n; ++i) path[i] = flow_sample(i, k, mu[i], sigma[i]);
  });
  // Without observed values every log likelihood is 0, and no metrics are computed.
  out.log_likelihood = actual ? gaussian_log_density(*actual, mu, sigma) : std::vector<double>(n, 0.0);

  std::vector<double> lower(n), upper(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The first and last quantile columns serve as the interval bounds and as the p05 and p95 tail
    // averages.
    lower[i] = out.marginal_quantiles[i].front();
    upper[i] = out.marginal_quantiles[i].back();
  }
  out.tail_risk_metrics = {
      {"expected_shortfall_low", mean_in_row_order(lowest)},
      {"p05_mean", mean_in_row_order(lower)},
      {"p95_mean", mean_in_row_order(upper)},
  };
  if (actual) {
    OSTREL_TRY(out.metrics, flow_metrics(head, out, *actual, lower, upper));
  }
  return out;
}

// A parse failure of the artifact stops the call before any prediction is made. The prediction is
// written as text pieces rather than one string.
ProbResult<json::TextPieces> conditional_flow_predict(std::string_view artifact, Rows hidden,
                                                      std::optional<std::span<const double>> actual) {
  OSTREL_TRY(const auto head, read_conditional_flow_head(artifact));
  OSTREL_TRY(const auto prediction, predict_conditional_flow_head(head, hidden, actual));
  return json::to_pieces(prediction);
}

}  // namespace ostrel::prob
