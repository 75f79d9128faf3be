/*
 * Implements the input checks and backend helpers shared by the probabilistic scores. The finite
 * scans split long spans into kSumBlock-sized blocks run through common::map_blocks. The
 * validators call each other in a fixed order, so the error reported for bad input is predictable.
 * score_backend picks the backend for the affine operation and decides whether the workload goes
 * to the service. service_differences uses that selection to compute x - y as affine scores of
 * two-column rows.
 */
#include "prob/checks.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "accelerator/operations.hpp"
#include "common/pool.hpp"

namespace ostrel::prob {

ProbResult<void> validate_finite_values(std::span<const double> values, std::string_view name) {
  if (!all_finite_parallel(values))
    return boosting::invalid_input(fmt::format("{} must contain only finite values", name));
  return {};
}

bool all_finite_parallel(std::span<const double> values) {
  // Each block ORs the test over all of its values instead of stopping at the first bad one, which
  // keeps the loop free of branches.
  const auto finite_block = [&](std::size_t b, std::size_t e) {
    bool bad = false;
    for (std::size_t i = b; i < e; ++i) bad |= is_not_finite(values[i]);
    return !bad;
  };
  // A span of at most one block is scanned inline, without going through the pool.
  if (values.size() <= kSumBlock) return finite_block(0, values.size());
  const auto blocks = common::map_blocks<char>(values.size(), kSumBlock,
                                               [&](std::size_t, std::size_t b, std::size_t e) {
                                                 return static_cast<char>(finite_block(b, e));
                                               });
  // Each block yields one flag, and the span is finite only if every block flag is nonzero.
  return std::all_of(blocks.begin(), blocks.end(), [](char ok) { return ok != 0; });
}

ProbResult<void> validate_paired_values(std::span<const double> first, std::span<const double> second,
                                        std::string_view first_name, std::string_view second_name) {
  OSTREL_TRY_VOID(validate_finite_values(first, first_name));
  OSTREL_TRY_VOID(validate_finite_values(second, second_name));
  // The common case returns first. One empty span beside a nonempty one gets the length message,
  // not the emptiness message.
  if (first.size() == second.size() && !first.empty()) return {};
  if (first.empty() && second.empty())
    return boosting::invalid_input(fmt::format("{} and {} must contain at least one value", first_name, second_name));
  return boosting::invalid_input(fmt::format("{} and {} must have the same length", first_name, second_name));
}

ProbResult<void> validate_level(double level) {
  if (!(std::isfinite(level) && level > 0.0 && level < 1.0))
    return boosting::invalid_input("alpha must be finite and in (0, 1)");
  return {};
}

ProbResult<void> validate_quantile_predictions(std::span<const double> actual, std::span<const double> quantiles,
                                               const QuantileRows& predictions) {
  // The checks run in this order: empty actual, row count, each level, the rows, actual's values,
  // and finally an empty level list.
  if (actual.empty()) return boosting::invalid_input("actual must contain at least one value");
  if (predictions.size() != actual.size())
    return boosting::invalid_input("actual and predictions must have the same row count");
  for (double q : quantiles) OSTREL_TRY_VOID(validate_level(q));
  if (predictions.matrix() != nullptr) {
    // Rows of one width: the first row decides the length check, and the
    // finite check of every row is one check of the whole buffer.
    if (predictions.width() != quantiles.size())
      return boosting::invalid_input("each prediction row must match quantiles length");
    if (!all_finite_parallel({predictions.matrix(), predictions.size() * predictions.width()}))
      return boosting::invalid_input("prediction row must contain only finite values");
  } else {
    // List rows are checked in row order, so the first row that is short or non-finite decides the
    // error.
    for (std::size_t i = 0; i < predictions.size(); ++i) {
      if (predictions[i].size() != quantiles.size())
        return boosting::invalid_input("each prediction row must match quantiles length");
      OSTREL_TRY_VOID(validate_finite_values(predictions[i], "prediction row"));
    }
  }
  if (!all_finite_parallel(actual)) return boosting::invalid_input("actual must contain only finite values");
  if (quantiles.empty()) return boosting::invalid_input("quantiles must contain at least one value");
  return {};
}

ProbResult<double> total_weight(std::span<const double> first, std::optional<std::span<const double>> sample_weight,
                                std::string_view first_name) {
  // Without weights, W is the row count (5 rows give 5.0), and first is not checked here.
  if (!sample_weight) return static_cast<double>(first.size());
  const auto weights = *sample_weight;
  OSTREL_TRY_VOID(validate_paired_values(first, weights, first_name, "sample_weight"));
  bool negative = false;
  // NaN weights were already refused by validate_paired_values, so a negative value is the only
  // bad sign left to test.
  for (double w : weights) negative |= w < 0.0;
  if (negative) return boosting::invalid_input("sample_weight must be nonnegative");
  double sum = 0.0;
  for (double w : weights) sum += w;
  // All-zero weights sum to 0 and are refused. Weights {0, 0, 2} pass with W = 2.
  if (!(sum > 0.0)) return boosting::invalid_input("sample_weight must contain at least one positive value");
  return sum;
}

ProbResult<ScoreBackend> score_backend(std::optional<std::string_view> backend, std::uint64_t workload) {
  auto selection = accelerator::select_backend_for_operation(backend.value_or("cpu"),
                                                             accelerator::AcceleratorOperation::Affine);
  if (!selection) return boosting::invalid_input(selection.error().display());
  const auto decision = accelerator::workload_decision(*selection, accelerator::AcceleratorOperation::Affine,
                                                       workload, accelerator::kMinimumAcceleratedWorkload);
  // The service is used whenever the workload decision executed on anything other than "cpu".
  const bool use_service = decision.executed != "cpu";
  return ScoreBackend{std::move(*selection), use_service};
}

ProbResult<std::vector<double>> service_differences(const accelerator::BackendSelection& selection,
                                                    std::span<const double> x, std::span<const double> y) {
  // Each pair becomes one interleaved row: x = [3, 5] and y = [1, 2] give rows [3, 1, 5, 2].
  std::vector<double> rows(2 * x.size());  // one row (x, y) per pair
  for (std::size_t i = 0; i < x.size(); ++i) {
    rows[2 * i] = x[i];
    rows[2 * i + 1] = y[i];
  }
  // A zero centre and zero intercepts with weights (1, -1) turn row (3, 1) into the score 3 - 1 =
  // 2.
  static constexpr double kCentre[] = {0.0, 0.0};
  static constexpr double kWeights[] = {1.0, -1.0};
  const std::vector<double> intercepts(x.size(), 0.0);
  auto scores = accelerator::affine_scores(selection, accelerator::MatrixView<const double>(rows.data(), x.size(), 2),
                                           kCentre, kWeights, intercepts);
  // Accelerator failures are reported as invalid input carrying the accelerator's display text.
  if (!scores) return boosting::invalid_input(scores.error().display());
  return std::move(*scores);
}

}  // namespace ostrel::prob
