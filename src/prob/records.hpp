// The compact JSON texts the probabilistic functions return: the PIT
// histogram, the group radii (labels in ascending byte order) and the
// benchmark calibration report. Non-finite numbers are written null.
#pragma once

#include <string>

#include "prob/benchmark_report.hpp"
#include "prob/conformal.hpp"
#include "prob/scores.hpp"

namespace ostrel::prob {

std::string histogram_json(const Histogram& histogram);
std::string group_radii_json(const GroupRadii& radii);
std::string benchmark_report_json(const ConformalBenchmarkReport& report);

}  // namespace ostrel::prob
