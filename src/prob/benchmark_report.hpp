// The calibration report of a set of prediction intervals on a benchmark:
// coverage and mean width per forecast horizon, coverage per spatial block,
// and the caller's residual Moran's I carried through.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "common/json/fwd.hpp"
#include "prob/checks.hpp"

namespace ostrel::prob {

// Horizon -> value in ascending numeric order; its JSON form is an object
// whose keys are the horizons written as decimal strings.
struct HorizonMap : std::map<std::uint64_t, double> {
  using std::map<std::uint64_t, double>::map;
};
const common::json::TypeOps& json_codec(const HorizonMap*);

struct ConformalBenchmarkReport {
  HorizonMap coverage_by_horizon;
  std::map<std::string, double> coverage_by_spatial_block;  // ascending byte order
  HorizonMap width_by_horizon;
  std::optional<double> residual_morans_i_after_calibration;
};
const common::json::RecordDesc& json_record(const ConformalBenchmarkReport*);

ProbResult<ConformalBenchmarkReport> benchmark_calibration_report_fields(
    std::span<const double> actual, std::span<const double> lower, std::span<const double> upper,
    std::span<const std::uint64_t> horizons, std::span<const std::string> spatial_blocks,
    std::optional<double> residual_morans_i_after_calibration);

}  // namespace ostrel::prob
