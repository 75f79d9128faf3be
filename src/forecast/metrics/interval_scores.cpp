/*
 * Scores quantile and interval forecasts against actual values. Each scorer checks its inputs
 * through check_paired_values before summing, and the interval scorers also check that the bounds
 * are ordered. The shared checks stop at the first failure, so at most one error message comes
 * back.
 */
#include "forecast/metrics/interval_scores.hpp"

#include <cmath>
#include <fmt/format.h>

#include "forecast/numeric.hpp"

namespace ostrel::forecast {

namespace {

// Every failure in this file goes through here, so all of them share one error kind and carry the
// message unchanged.
std::unexpected<boosting::CoreError> score_failure(std::string message) {
  return boosting::invalid_input(std::move(message));
}

// This assumes upper is at least as long as lower; both callers compare the lengths first. It
// stops at the first reversed row.
boosting::CoreResult<void> check_ordered_bounds(std::span<const double> lower, std::span<const double> upper) {
  for (std::size_t i = 0; i < lower.size(); ++i)
    if (lower[i] > upper[i]) return score_failure("lower bounds must be less than or equal to upper bounds");
  return {};
}

}  // namespace

boosting::CoreResult<void> check_paired_values(std::span<const double> first, std::span<const double> second,
                                               std::string_view first_name, std::string_view second_name) {
  if (!all_finite(first)) return score_failure(fmt::format("{} must contain only finite values", first_name));
  if (!all_finite(second)) return score_failure(fmt::format("{} must contain only finite values", second_name));
  // Finiteness is checked before length, so a NaN in a series of the wrong length is reported as
  // non-finite. One empty series beside a non-empty one gets the length message, not the empty
  // one.
  if (first.size() == second.size() && !first.empty()) return {};
  if (first.empty() && second.empty())
    return score_failure(fmt::format("{} and {} must contain at least one value", first_name, second_name));
  return score_failure(fmt::format("{} and {} must have the same length", first_name, second_name));
}

boosting::CoreResult<double> mean_pinball_loss(std::span<const double> actual, std::span<const double> prediction,
                                               double quantile) {
  if (!(std::isfinite(quantile) && quantile > 0.0 && quantile < 1.0))
    return score_failure("quantile must be finite and in (0, 1)");
  OSTREL_TRY_VOID(check_paired_values(actual, prediction, "actual", "prediction"));
  double sum = 0.0;
  // For example, with q = 0.9, actual 10 and prediction 8, e = 2 and the term is max(1.8, -0.2) =
  // 1.8. With prediction 12, e = -2 and the term is max(-1.8, 0.2) = 0.2.
  for (std::size_t i = 0; i < actual.size(); ++i) sum += pinball_term(actual[i] - prediction[i], quantile);
  return sum / static_cast<double>(actual.size());
}

boosting::CoreResult<double> forecast_interval_coverage(std::span<const double> actual, std::span<const double> lower,
                                                        std::span<const double> upper) {
  OSTREL_TRY_VOID(check_paired_values(actual, lower, "actual", "lower"));
  OSTREL_TRY_VOID(check_paired_values(actual, upper, "actual", "upper"));
  // This runs only after both length checks pass, so lower and upper have the same length here.
  OSTREL_TRY_VOID(check_ordered_bounds(lower, upper));
  std::size_t covered = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) covered += (lower[i] <= actual[i] && actual[i] <= upper[i]) ? 1 : 0;
  // The size is nonzero here because check_paired_values refuses empty series; for example, 3 of 4
  // rows inside their bounds gives 0.75.
  return static_cast<double>(covered) / static_cast<double>(actual.size());
}

boosting::CoreResult<double> forecast_mean_interval_width(std::span<const double> lower,
                                                          std::span<const double> upper) {
  OSTREL_TRY_VOID(check_paired_values(lower, upper, "lower", "upper"));
  OSTREL_TRY_VOID(check_ordered_bounds(lower, upper));
  double sum = 0.0;
  for (std::size_t i = 0; i < lower.size(); ++i) sum += upper[i] - lower[i];
  return sum / static_cast<double>(lower.size());
}

}  // namespace ostrel::forecast
