/*
 * Turns plain native maps, rows and texts into the records the native code takes. Each reader
 * validates one input: a missing variogram key, a coordinate row without exactly four values or a
 * side other than "long" or "short" gives a ValueError. The list readers apply the single-row
 * readers through convert_rows.
 */
#include "py/runtime/argument_records.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace ostrel::py {

namespace {

// Truncation toward zero, saturating at both ends; NaN counts as nothing.
std::uint64_t count_from_double(double v) {
  // !(v > 0.0) catches zero, negatives and NaN at once: -3.7 and NaN give 0.
  if (!(v > 0.0)) return 0;
  // 2^64 is exactly representable as a double, and every double below it truncates into range, so
  // the cast below is defined; 5.9 gives 5.
  constexpr double two_to_64 = 18446744073709551616.0;
  if (v >= two_to_64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

PyResult<VariogramBin> read_variogram_bin(const std::map<std::string, double>& bin) {
  static constexpr const char* keys[] = {"lag_start", "lag_end", "lag_center", "semivariance", "pair_count"};
  double values[5];
  // Keys are checked in this fixed order, so the error names the first missing one.
  for (int k = 0; k < 5; ++k) {
    auto it = bin.find(keys[k]);
    if (it == bin.end()) return fail(value_error(fmt::format("variogram bin missing {}", keys[k])));
    values[k] = it->second;
  }
  return VariogramBin{values[0], values[1], values[2], values[3], count_from_double(values[4])};
}

PyResult<std::vector<VariogramBin>> read_variogram_bins(const std::vector<std::map<std::string, double>>& bins) {
  return convert_rows(bins, [](const auto& b) { return read_variogram_bin(b); });
}

PyResult<CoordinateRow> read_coordinate_row(std::span<const double> row) {
  if (row.size() != 4) {
    return fail(value_error("each coordinate row must contain origin_x, origin_y, destination_x, destination_y"));
  }
  return CoordinateRow{row[0], row[1], row[2], row[3]};
}

PyResult<std::vector<CoordinateRow>> read_coordinate_rows(const std::vector<std::vector<double>>& rows) {
  return convert_rows(rows, [](const auto& r) { return read_coordinate_row(r); });
}

PyResult<SideDecision> parse_decision_side(std::string_view side, double weight, double actual_return,
                                           double predicted_return) {
  bool short_side;
  if (side == "long") {
    short_side = false;
  } else if (side == "short") {
    short_side = true;
  } else {
    return fail(value_error("side must be 'long' or 'short'"));
  }
  return SideDecision{weight, actual_return, predicted_return, short_side};
}

std::string parameter_numbers_error(std::string_view name) {
  return fmt::format("parameter {} must contain only numbers", name);
}

}  // namespace ostrel::py
