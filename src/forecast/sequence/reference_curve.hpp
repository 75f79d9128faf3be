// The reference curve as the filters and decoders read it in their loops:
// a view of a validated ReferenceSignal (two or more points, equal lengths),
// so interpolation and slope need no checks of their own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "forecast/sequence/records.hpp"

namespace ostrel::forecast::sequence_detail {

class ReferenceCurve {
 public:
  explicit ReferenceCurve(const ReferenceSignal& r)
      : axis_(r.axis.data()), signal_(r.signal.data()), n_(r.axis.size()) {}

  std::size_t size() const { return n_; }
  double axis(std::size_t i) const { return axis_[i]; }
  double signal(std::size_t i) const { return signal_[i]; }
  double first_axis() const { return axis_[0]; }
  double last_axis() const { return axis_[n_ - 1]; }

  // Into [a_0, a_{n-1}]; NaN stays NaN.
  double clamp(double a) const {
    if (a < axis_[0]) return axis_[0];
    if (a > axis_[n_ - 1]) return axis_[n_ - 1];
    return a;
  }

  double interpolate(double a) const {
    if (a <= axis_[0]) return signal_[0];
    if (a >= axis_[n_ - 1]) return signal_[n_ - 1];
    // Only a NaN reaches here without an interior segment; it stays NaN.
    const std::size_t b = std::max<std::size_t>(lower_index(a), 1);
    return signal_[b - 1] + (signal_[b] - signal_[b - 1]) * (a - axis_[b - 1]) / (axis_[b] - axis_[b - 1]);
  }

  double slope(double a) const {
    if (a < axis_[0] || a > axis_[n_ - 1]) return 0.0;
    const std::size_t b = lower_index(a);
    const std::size_t idx = b == 0 ? 1 : std::min(b, n_ - 1);
    return (signal_[idx] - signal_[idx - 1]) / (axis_[idx] - axis_[idx - 1]);
  }

 private:
  // The smallest index b with a_b >= a (n when there is none).
  std::size_t lower_index(double a) const {
    return static_cast<std::size_t>(std::lower_bound(axis_, axis_ + n_, a) - axis_);
  }

  const double* axis_;
  const double* signal_;
  std::size_t n_;
};

// Method and mode names are matched after lower-casing ASCII letters only.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

}  // namespace ostrel::forecast::sequence_detail
