// Quantile forecasts without one network per level: the fit turns its
// in-sample residuals into one offset per level, prediction adds the scaled
// offset to the point and widens levels it has no offset for by a fixed
// rule; rows are then repaired so that they never decrease.
#pragma once

#include <span>
#include <vector>

namespace ostrel::neural {

inline constexpr double kMachineEpsilon = 2.220446049250313e-16;

// 0.5 first, then every level farther than the machine epsilon from 0.5,
// in the given order.
std::vector<double> build_quantile_output_order(std::span<const double> levels);

// The value at level q of ascending values (non-empty), interpolated
// linearly between the neighbouring order statistics.
double interpolated_quantile(std::span<const double> sorted, double q);

// One offset per level: 0 at 0.5; else the level's residual quantile minus
// the median, kept only on the level's side (<= 0 below 0.5, >= 0 above).
std::vector<double> quantile_residual_offsets(std::span<const double> levels, std::span<const double> sorted,
                                              double median);

// One value per requested level: the point at 0.5; point + offset x scale
// for a fitted level (within 1e-12) with a finite offset; otherwise the
// fallback spread around the point. Then made non-decreasing left to right.
std::vector<double> quantile_values(std::span<const double> levels, double point, std::span<const double> fitted,
                                    std::span<const double> offsets, double scale);

}  // namespace ostrel::neural
