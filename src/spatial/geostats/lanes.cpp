/*
 * Parses the lane distance mode and computes weighted distances between directed lanes, one pair
 * at a time or as a full n x n matrix. directional_lane_distance checks its inputs, then measures
 * both pairings of endpoints. The matrix function calls it for every ordered pair, running one row
 * per parallel task, and reports the first failure in row-major order.
 */
#include "spatial/geostats/lanes.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "common/pool.hpp"

namespace ostrel::spatial::geostats {

SpatialResult<LaneDistanceMode> parse_lane_distance_mode(std::string_view text) {
  std::string key(text);
  // Only ASCII letters are lowered and nothing is trimmed, so " min" is refused.
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (key == "forward" || key == "endpoint") return LaneDistanceMode::Forward;
  if (key == "crossed" || key == "reverse") return LaneDistanceMode::Crossed;
  if (key == "minimum" || key == "min") return LaneDistanceMode::Minimum;
  return invalid_input("directional lane distance mode must be forward, crossed, or minimum");
}

SpatialResult<double> directional_lane_distance(const Lane& a, const Lane& b, LaneDistanceMode mode,
                                                double origin_weight, double destination_weight) {
  // All inputs are checked before any distance is taken, so a NaN or infinite coordinate cannot
  // hide inside a hypot result.
  bool ok = std::isfinite(origin_weight) && origin_weight >= 0.0 && std::isfinite(destination_weight) &&
            destination_weight >= 0.0;
  for (int c = 0; c < 4; ++c) ok = ok && std::isfinite(a[c]) && std::isfinite(b[c]);
  if (!ok) return invalid_input("lane coordinates and endpoint weights must be finite, with non-negative weights");
  // oo pairs the two origins and dd the two destinations. od is a's origin to b's destination, and
  // dox is a's destination to b's origin. Example: a = (0,0,1,0) and b = (1,0,0,0) with unit
  // weights give forward = 1 + 1 = 2 and crossed = 0 + 0 = 0, so Minimum returns 0.
  const double oo = std::hypot(a[0] - b[0], a[1] - b[1]);
  const double dd = std::hypot(a[2] - b[2], a[3] - b[3]);
  const double od = std::hypot(a[0] - b[2], a[1] - b[3]);
  const double dox = std::hypot(a[2] - b[0], a[3] - b[1]);
  const double forward = dd * destination_weight + oo * origin_weight;
  const double crossed = destination_weight * dox + origin_weight * od;
  switch (mode) {
    case LaneDistanceMode::Forward:
      return forward;
    case LaneDistanceMode::Crossed:
      return crossed;
    case LaneDistanceMode::Minimum:
      // On a tie, forward is returned; the two values are equal, so only the branch differs.
      return crossed < forward ? crossed : forward;
  }
  return forward;
}

SpatialResult<std::vector<std::vector<double>>> directional_lane_distance_matrix(std::span<const Lane> lanes,
                                                                                 LaneDistanceMode mode,
                                                                                 double origin_weight,
                                                                                 double destination_weight) {
  const std::size_t n = lanes.size();
  std::vector<std::vector<double>> out(n);
  // Rows run in parallel; each keeps its own first failure, and the smallest
  // failing row's is the first failure in row-major order.
  std::vector<std::optional<SpatialError>> failures(n);
  // Each task writes only out[i] and failures[i], so no two tasks write the same slot.
  common::parallel_for(n, [&](std::size_t i) {
    std::vector<double> row(n);
    for (std::size_t j = 0; j < n; ++j) {
      auto d = directional_lane_distance(lanes[i], lanes[j], mode, origin_weight, destination_weight);
      if (!d) {
        // The row stops at its first failure and out[i] stays empty; any failure discards the
        // whole matrix below.
        failures[i] = std::move(d).error();
        return;
      }
      row[j] = *d;
    }
    out[i] = std::move(row);
  });
  // The rows are scanned in order after the parallel loop, so the lowest failing row's error is
  // returned whichever task finished first.
  for (auto& f : failures)
    if (f) return std::unexpected(std::move(*f));
  return out;
}

}  // namespace ostrel::spatial::geostats
