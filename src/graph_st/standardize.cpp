/*
 * Standardises a target panel with one mean and one population standard deviation, computed in two
 * passes over its flat values. It also checks that every target value, a masked one included, is
 * finite.
 */
#include "graph_st/standardize.hpp"

#include <cmath>
#include <fmt/format.h>

namespace ostrel::graph_st {

StandardizedTarget standardize_target(const TargetTable& rows) {
  StandardizedTarget out;
  double sum = 0.0;
  double count = 0.0;
  for (const double v : rows.flat()) {
    sum += v;
    count += 1.0;
  }
  // With no values the struct's defaults stay in place (mean 0, scale 1), so the rows below are
  // copied unchanged.
  if (count > 0.0) {
    const double mean = sum / count;
    double squares = 0.0;
    for (const double v : rows.flat()) squares += (v - mean) * (v - mean);
    const double std_dev = std::sqrt(squares / count);
    out.mean = mean;
    // The comparison is false for a NaN, so a NaN deviation also takes the floor. For example,
    // values all equal to 3 give mean 3, deviation 0, scale 1e-6 and every z equal to 0.
    out.scale = std_dev >= 1e-6 ? std_dev : 1e-6;  // NaN too
  }
  out.rows.reserve(rows.rows());
  for (std::size_t t = 0; t < rows.rows(); ++t) {
    const auto row = rows[t];
    std::vector<double> z(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) z[i] = (row[i] - out.mean) / out.scale;
    out.rows.push_back(std::move(z));
  }
  return out;
}

GraphResult<void> require_finite_target(const GraphTemporalFrame& frame, std::string_view model) {
  for (const double v : frame.target.flat())
      if (!std::isfinite(v)) return graph_invalid(fmt::format("{} needs finite target values, masked entries included", model));
  return {};
}

}  // namespace ostrel::graph_st
