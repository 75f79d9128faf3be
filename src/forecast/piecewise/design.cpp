/*
 * Counts the columns of the piecewise seasonal design. Event windows are merged per name into runs
 * of distinct day offsets. The total adds the trend, changepoint, Fourier, event and regressor
 * columns with saturating addition, so no total wraps around.
 */
#include "forecast/piecewise/design.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::forecast {

namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

// If b does not fit in the room left above a, the result is the largest value instead of a wrapped
// sum.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) { return b > kMaxCount - a ? kMaxCount : a + b; }

}  // namespace

std::uint64_t piecewise_seasonal_event_column_count(std::span<const PiecewiseLinearEvent> events) {
  std::map<std::string_view, std::vector<std::pair<std::int64_t, std::int64_t>>> windows;
  for (const PiecewiseLinearEvent& e : events)
    if (e.lower_window <= e.upper_window) windows[e.name].emplace_back(e.lower_window, e.upper_window);
  std::uint64_t count = 0;
  for (auto& [name, list] : windows) {
    std::sort(list.begin(), list.end());
    std::int64_t lo = list.front().first, hi = list.front().second;
    // The loop runs one step past the end to flush the last run. A window starting at most one day
    // after the run's end joins the run. For example, [-2,0], [1,3] and [5,5] give the runs [-2,3]
    // and [5,5], which is 6 + 1 = 7 columns.
    for (std::size_t i = 1; i <= list.size(); ++i) {
      if (i < list.size() && list[i].first <= hi + 1) {
        hi = std::max(hi, list[i].second);
        continue;
      }
      count = add_saturating(count, static_cast<std::uint64_t>(hi - lo + 1));  // at most 2^32 per run
      if (i < list.size()) lo = list[i].first, hi = list[i].second;
    }
  }
  return count;
}

std::uint64_t piecewise_seasonal_feature_count(const PiecewiseLinearSeasonalConfig& config,
                                               std::uint64_t changepoint_count) {
  std::uint64_t fourier = add_saturating(config.yearly_fourier_order,
                                         add_saturating(config.weekly_fourier_order, config.daily_fourier_order));
  for (const PiecewiseLinearSeasonality& s : config.custom_seasonalities) fourier = add_saturating(fourier, s.fourier_order);
  std::uint64_t p = add_saturating(2, changepoint_count);
  // Each harmonic takes two columns, so the Fourier sum is added twice.
  p = add_saturating(p, add_saturating(fourier, fourier));
  p = add_saturating(p, piecewise_seasonal_event_column_count(config.events));
  return add_saturating(p, config.extra_regressors.size());
}

}  // namespace ostrel::forecast
