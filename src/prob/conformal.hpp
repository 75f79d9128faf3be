// Conformal radii from absolute residuals |actual - prediction|: split,
// weighted, per group, per rolling-origin cutoff and per query point from its
// nearest calibration points.
//
// Kept as the callers rely on it: a split's positions are checked for order
// only, never against the row count, and do not select rows: every row
// passed is calibration data. The weighted radius has no (m + 1) correction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prob/checks.hpp"

namespace ostrel::prob {

struct ConformalSplit {
  std::uint64_t train_end_exclusive = 0;
  std::uint64_t calibration_start = 0;
  std::uint64_t calibration_end_exclusive = 0;
  std::uint64_t test_start = 0;
};

ProbResult<void> validate_conformal_split(const ConformalSplit& split);

// The k-th smallest residual (total order), k = ceil((1 - alpha)(m + 1))
// clamped to [1, m].
ProbResult<double> conformal_residual_quantile(std::vector<double> residuals, double alpha);

ProbResult<double> split_conformal_residual_quantile(std::span<const double> actual,
                                                     std::span<const double> prediction, const ConformalSplit& split,
                                                     double alpha);
ProbResult<double> weighted_conformal_residual_quantile(std::span<const double> actual,
                                                        std::span<const double> prediction,
                                                        std::span<const double> weights, double alpha,
                                                        const ConformalSplit& split);
// Label -> radius, labels in ascending byte order.
using GroupRadii = std::map<std::string, double>;
ProbResult<GroupRadii> group_conformal_residual_quantiles(std::span<const double> actual,
                                                          std::span<const double> prediction,
                                                          std::span<const std::string> groups, double alpha,
                                                          const ConformalSplit& split);
ProbResult<std::vector<double>> rolling_origin_conformal_residual_quantiles(std::span<const double> actual,
                                                                            std::span<const double> prediction,
                                                                            std::span<const std::uint64_t> cutoffs,
                                                                            double alpha);

// Calibration point i is (calibration_x[i], calibration_y[i]) with the
// residual of row i. One radius per query, in query order, computed on the
// global pool; an absent backend means "cpu".
ProbResult<std::vector<double>> nearest_conformal_residual_quantiles(
    std::span<const double> actual, std::span<const double> prediction, std::span<const double> calibration_x,
    std::span<const double> calibration_y, std::span<const double> query_x, std::span<const double> query_y,
    std::uint64_t neighbor_count, double alpha, const ConformalSplit& split,
    std::optional<std::string_view> backend);

namespace detail {
// The CPU path searches a grid of the calibration points; the plain scan of
// every point per query is kept for small inputs and as its reference.
ProbResult<std::vector<double>> nearest_radii_by_scan(std::span<const double> residuals,
                                                      std::span<const double> calibration_x,
                                                      std::span<const double> calibration_y,
                                                      std::span<const double> query_x,
                                                      std::span<const double> query_y, std::size_t k, double alpha);
// The two distance paths after the checks, exposed so that both can be run
// on any selection. The service path centres all points on one origin in
// 64-bit floats before narrowing them to the 32-bit rows of the distance
// operation, so planar coordinates of UTM size keep their precision.
ProbResult<std::vector<double>> nearest_radii_on_cpu(std::span<const double> residuals,
                                                     std::span<const double> calibration_x,
                                                     std::span<const double> calibration_y,
                                                     std::span<const double> query_x,
                                                     std::span<const double> query_y, std::size_t k, double alpha);
ProbResult<std::vector<double>> nearest_radii_on_service(const accelerator::BackendSelection& selection,
                                                         std::span<const double> residuals,
                                                         std::span<const double> calibration_x,
                                                         std::span<const double> calibration_y,
                                                         std::span<const double> query_x,
                                                         std::span<const double> query_y, std::size_t k,
                                                         double alpha);
}  // namespace detail

}  // namespace ostrel::prob
