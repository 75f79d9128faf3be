/*
 * Builds a calibration report from row-aligned interval data. Once every array has the same length
 * and every value is finite, it copies each row into one bucket for its horizon and one for its
 * spatial block. Each bucket is then scored with the forecast interval metrics. Because the maps
 * are ordered, buckets are visited in ascending key order, so each result is appended at the end
 * of the report's map with a hint.
 */
#include "prob/benchmark_report.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "forecast/metrics/interval_scores.hpp"

namespace ostrel::prob {

namespace {

// Column copies of one group's rows, kept in input order so the metrics see aligned actual, lower
// and upper values.
struct GroupRows {
  std::vector<double> actual, lower, upper;
  void add(double a, double l, double u) {
    actual.push_back(a);
    lower.push_back(l);
    upper.push_back(u);
  }
};

}  // namespace

ProbResult<ConformalBenchmarkReport> benchmark_calibration_report_fields(
    std::span<const double> actual, std::span<const double> lower, std::span<const double> upper,
    std::span<const std::uint64_t> horizons, std::span<const std::string> spatial_blocks,
    std::optional<double> residual_morans_i_after_calibration) {
  // These checks refuse non-finite values, unequal lengths and empty input, so every bucket built
  // below holds at least one row.
  OSTREL_TRY_VOID(validate_paired_values(actual, lower, "actual", "lower"));
  OSTREL_TRY_VOID(validate_paired_values(actual, upper, "actual", "upper"));
  if (horizons.size() != actual.size()) return boosting::invalid_input("horizons length must match actual length");
  if (spatial_blocks.size() != actual.size())
    return boosting::invalid_input("spatial_blocks length must match actual length");
  if (residual_morans_i_after_calibration && !std::isfinite(*residual_morans_i_after_calibration))
    return boosting::invalid_input("residual_morans_i_after_calibration must be finite when provided");

  std::map<std::uint64_t, GroupRows> by_horizon;
  std::map<std::string, GroupRows> by_block;
  // One pass fills both groupings, and each row lands in exactly one horizon bucket and one block
  // bucket.
  for (std::size_t i = 0; i < actual.size(); ++i) {
    by_horizon[horizons[i]].add(actual[i], lower[i], upper[i]);
    by_block[spatial_blocks[i]].add(actual[i], lower[i], upper[i]);
  }
  ConformalBenchmarkReport report;
  for (const auto& [h, rows] : by_horizon) {
    // The first failing metric returns its error, and no partial report is produced.
    OSTREL_TRY(const double coverage, forecast::forecast_interval_coverage(rows.actual, rows.lower, rows.upper));
    report.coverage_by_horizon.emplace_hint(report.coverage_by_horizon.end(), h, coverage);
    OSTREL_TRY(const double width, forecast::forecast_mean_interval_width(rows.lower, rows.upper));
    report.width_by_horizon.emplace_hint(report.width_by_horizon.end(), h, width);
  }
  // Blocks get coverage only; width is reported per horizon alone.
  for (const auto& [label, rows] : by_block) {
    OSTREL_TRY(const double coverage, forecast::forecast_interval_coverage(rows.actual, rows.lower, rows.upper));
    report.coverage_by_spatial_block.emplace_hint(report.coverage_by_spatial_block.end(), label, coverage);
  }
  // Only the finiteness of this value was checked; it is passed through unchanged.
  report.residual_morans_i_after_calibration = residual_morans_i_after_calibration;
  return report;
}

}  // namespace ostrel::prob
