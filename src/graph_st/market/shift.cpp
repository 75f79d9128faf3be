/*
 * Builds the expert shift centroids. Each expert label on an observed cell of the fitted history
 * becomes a triple of scale-normalised market signal, local deviation and mix term, filed under
 * its labelled mode. Every mode with at least two triples gets their mean as its centroid.
 */
#include "graph_st/market/shift.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace ostrel::graph_st {

std::optional<ExpertShiftCalibration> calibrate_expert_shifts(double graph_strength, const MarketPanelFrame& frame,
                                                              const MarketStructureForecaster& fitted) {
  if (frame.expert_labels.empty() || frame.lane_ids.empty() || frame.timestamps.empty()) return std::nullopt;
  using Triple = std::array<double, 3>;
  std::array<std::vector<Triple>, 3> groups;  // market, local_or_mix, no_shift
  const auto& ids = frame.lane_ids;
  const auto& ts = frame.timestamps;
  for (const auto& label : frame.expert_labels) {
    const auto lane_it = std::find(ids.begin(), ids.end(), label.lane_id);
    const auto time_it = std::find(ts.begin(), ts.end(), label.timestamp);
    // A label naming an unknown lane or timestamp drops the whole calibration rather than failing.
    if (lane_it == ids.end() || time_it == ts.end()) return std::nullopt;
    const auto j = static_cast<std::size_t>(lane_it - ids.begin());
    const auto f = static_cast<std::size_t>(time_it - ts.begin());
    // Labels on unobserved cells are skipped and count toward no group.
    if (!fitted.primary_observed[f][j]) continue;
    const auto& row = fitted.primary_history[f];
    const double m = market_signal(j, row, fitted.primary_means, fitted.relationships, ids, label.timestamp);
    const double b = fitted.primary_means[j] + fitted.weekly_primary[weekday_class(label.timestamp)][j];
    double k = 0.0;
    const std::span<const double> cal = frame.calendar[f];
    const std::size_t w = std::min(fitted.primary_calendar_weights.size(), cal.size());
    for (std::size_t i = 0; i < w; ++i) k += fitted.primary_calendar_weights[i] * cal[i];
    // The same expectation the nowcast uses; local is what the graph term, lane mean, weekday
    // profile and calendar leave unexplained.
    const double expected = m * graph_strength + b + k;
    const double local = row[j] - expected;
    const double x =
        frame.mix && frame.mix->time_count != 0 ? std::abs(fitted.mix_coefficients[j] * frame.mix->at(f, j, 0)) : 0.0;
    const double s = std::max(fitted.primary_scales[j], 1e-8);
    // The group index is the ShiftMode value: market 0, local_or_mix 1, no_shift 2.
    groups[static_cast<std::size_t>(label.shift)].push_back({std::abs(m) / s, std::abs(local) / s, x / s});
  }
  std::array<std::optional<Triple>, 3> centroids;
  int present = 0;
  for (std::size_t g = 0; g < 3; ++g) {
    if (groups[g].size() < 2) continue;
    Triple sum{0.0, 0.0, 0.0};
    for (const auto& t : groups[g])
      for (std::size_t c = 0; c < 3; ++c) sum[c] += t[c];
    // Example: market triples (2, 0.5, 0) and (4, 1.5, 0) give the centroid (3, 1, 0).
    for (auto& v : sum) v /= static_cast<double>(groups[g].size());
    centroids[g] = sum;
    ++present;
  }
  if (present < 2) return std::nullopt;
  return ExpertShiftCalibration{centroids[0], centroids[1], centroids[2]};
}

}  // namespace ostrel::graph_st
