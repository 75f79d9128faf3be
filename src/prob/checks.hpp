// The input checks, error convention and backend rule that every score and
// conformal routine of the probabilistic library shares. Failures are
// boosting::CoreError InvalidInput ("invalid input: <message>").
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "accelerator/workload.hpp"
#include "boosting/error.hpp"

namespace ostrel::prob {

using boosting::CoreError;
template <class T>
using ProbResult = boosting::CoreResult<T>;

// x - x is 0 exactly for finite x and NaN otherwise: a branch-free test, so
// scans over mixed data do not stall on mispredictions.
inline bool is_not_finite(double x) { return !(x - x == 0.0); }
// Whether every value is finite; long spans are scanned in parallel.
bool all_finite_parallel(std::span<const double> values);

// "{name} must contain only finite values" at the first NaN or infinity.
ProbResult<void> validate_finite_values(std::span<const double> values, std::string_view name);
// Both finite (first, then second), then equal lengths, then not both empty.
ProbResult<void> validate_paired_values(std::span<const double> first, std::span<const double> second,
                                        std::string_view first_name, std::string_view second_name);
// "alpha must be finite and in (0, 1)"; used for every level of the library.
ProbResult<void> validate_level(double level);
// The prediction rows of the quantile scores, one per actual value: either a
// row-major matrix read in place (every row of one width) or a list of rows,
// whose lengths may differ (the checks report that).
class QuantileRows {
 public:
  QuantileRows(std::span<const std::vector<double>> rows) : lists_(rows), rows_(rows.size()) {}  // NOLINT
  QuantileRows(const std::vector<std::vector<double>>& rows)  // NOLINT: as the span form
      : QuantileRows(std::span<const std::vector<double>>(rows)) {}
  QuantileRows(const double* data, std::size_t rows, std::size_t width)
      : matrix_(data), rows_(rows), width_(width) {}

  std::size_t size() const { return rows_; }
  std::span<const double> operator[](std::size_t i) const {
    return matrix_ ? std::span<const double>(matrix_ + i * width_, width_) : std::span<const double>(lists_[i]);
  }
  // The matrix's buffer, or null for a list of rows.
  const double* matrix() const { return matrix_; }
  std::size_t width() const { return width_; }

 private:
  std::span<const std::vector<double>> lists_;
  const double* matrix_ = nullptr;
  std::size_t rows_ = 0;
  std::size_t width_ = 0;
};

// The check of quantile-row inputs (CRPS, PIT). An empty level list is
// refused last ("quantiles must contain at least one value"): with no levels
// neither score has a value.
ProbResult<void> validate_quantile_predictions(std::span<const double> actual, std::span<const double> quantiles,
                                               const QuantileRows& predictions);

// The total weight W of a score: the row count without weights, else the
// checked running sum of the weights in row order.
ProbResult<double> total_weight(std::span<const double> first, std::optional<std::span<const double>> sample_weight,
                                std::string_view first_name);

// The score's backend: the selection for the affine operation ("cpu" when no
// name is given) and whether the workload reaches the device gate.
struct ScoreBackend {
  accelerator::BackendSelection selection;
  bool use_service = false;
};
ProbResult<ScoreBackend> score_backend(std::optional<std::string_view> backend, std::uint64_t workload);

// x[i] - y[i] for every pair, one two-value row per pair, on the compute
// service's affine operation (single precision on the GPU backends).
ProbResult<std::vector<double>> service_differences(const accelerator::BackendSelection& selection,
                                                    std::span<const double> x, std::span<const double> y);

// The IEEE total order of doubles as an integer key (-NaN < -inf < ... <
// -0 < +0 < ... < +inf < +NaN).
inline std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}
inline bool total_order_less(double a, double b) { return total_order_key(a) < total_order_key(b); }
inline std::int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Rows per block of the parallel weighted sums. Blocks depend only on the
// row count and are reduced in block order, so a sum does not depend on the
// thread count.
inline constexpr std::size_t kSumBlock = 16384;

}  // namespace ostrel::prob
