// Builders shared by the sequence tool tests.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "forecast/sequence/sequence_tools.hpp"

namespace ostrel::forecast::sequence_test {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
std::string error_text(const boosting::CoreResult<T>& r) {
  return r ? std::string("<ok>") : r.error().display();
}

inline SequenceRow seq_row(std::string id, double position, std::optional<double> target = std::nullopt) {
  SequenceRow r;
  r.row_id = std::move(id);
  r.position = position;
  r.target = target;
  return r;
}

// Rows r0, r1, ... at positions 0, 1, ...; the first `targets.size()` carry
// those targets, then `suffix` rows without one.
inline SequenceSeries seq_series(const std::vector<double>& targets, std::size_t suffix, std::string id = "s") {
  SequenceSeries s;
  s.series_id = std::move(id);
  for (std::size_t i = 0; i < targets.size() + suffix; ++i) {
    s.rows.push_back(seq_row("r" + std::to_string(i), static_cast<double>(i),
                             i < targets.size() ? std::optional<double>(targets[i]) : std::nullopt));
  }
  return s;
}

}  // namespace ostrel::forecast::sequence_test
