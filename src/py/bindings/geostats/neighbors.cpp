// geostats_deterministic_neighbors_value and
// geostats_directional_lane_distance_matrix_value: k nearest coordinates per
// target, and weighted distances between directed lanes.
#include <optional>
#include <string>
#include <vector>

#include "py/bindings/geostats/common.hpp"
#include "spatial/geostats/lanes.hpp"
#include "spatial/geostats/neighbors.hpp"

namespace {

using namespace ostrel::py;
using namespace ostrel::py::geostats_bindings;
namespace gs = ostrel::spatial::geostats;

// The input arrays must each have two columns; both pass through points_from_array, which reports
// a wrong shape for either under the coords message.
constexpr Signature kNeighbors =
    "geostats_deterministic_neighbors_value(coords, targets, k, backend=None)\n--\n\n"
    "For each target row of an (m, 2) array, the indices of the min(k, n) nearest rows of the (n, 2) coords\n"
    "array by Euclidean distance, nearest first, equal distances in ascending index order. backend=None means\n"
    "\"cpu\".";
constexpr Signature kLanes =
    "geostats_directional_lane_distance_matrix_value(lanes, mode=\"forward\", origin_weight=1.0, "
    "destination_weight=1.0)\n--\n\n"
    "Distances between directed lanes given as an (n, 4) array [O_LAT, O_LNG, D_LAT, D_LNG]. The coordinates\n"
    "are treated as planar: degrees are compared as they stand, with no spherical correction. mode \"forward\"\n"
    "(or \"endpoint\") weighs origin-origin and destination-destination distances, \"crossed\" (or \"reverse\")\n"
    "origin-destination and destination-origin, \"minimum\" (or \"min\") the smaller of the two. Returns n lists\n"
    "of n floats.";

// Both arrays become point vectors with the lock held. The search then runs without the lock, and
// the result is widened for to_py.
PyResult<Ref> geostats_deterministic_neighbors_value(Args& a) {
  OSTREL_TRY(auto coords, a.get<ArrayF64x2>(kNeighbors["coords"]));
  OSTREL_TRY(auto targets, a.get<ArrayF64x2>(kNeighbors["targets"]));
  OSTREL_TRY(auto k, a.get<std::uint64_t>(kNeighbors["k"]));
  // None stays an empty optional, and deterministic_neighbors receives it unchanged.
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kNeighbors["backend"]));
  OSTREL_TRY(auto points, points_from_array(coords));
  OSTREL_TRY(auto target_points, points_from_array(targets));
  // Any error from the search comes back through release_gil and returns here, before any output
  // is built.
  OSTREL_TRY(auto lists, release_gil([&] { return gs::deterministic_neighbors(points, target_points, k, backend); }));
  // Each index list is copied element by element into std::uint64_t vectors, whatever index type
  // the engine's lists hold.
  std::vector<std::vector<std::uint64_t>> out(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) out[i].assign(lists[i].begin(), lists[i].end());
  return to_py(out);
}

// Mode and weights are converted first, then the shape is checked, then the lanes are built, and
// only after that is the mode name parsed.
PyResult<Ref> geostats_directional_lane_distance_matrix_value(Args& a) {
  OSTREL_TRY(auto lanes_array, a.get<ArrayF64x2>(kLanes["lanes"]));
  OSTREL_TRY(auto mode_name, a.get<std::string>(kLanes["mode"]));
  OSTREL_TRY(auto origin_weight, a.get<double>(kLanes["origin_weight"]));
  OSTREL_TRY(auto destination_weight, a.get<double>(kLanes["destination_weight"]));
  // The shape is checked before read_row_major_f64, so a wrong column count never copies the
  // values.
  if (lanes_array.view.extent(1) != 4)
    return fail(value_error("directed lanes must have shape (n, 4): [O_LAT, O_LNG, D_LAT, D_LNG]"));
  OSTREL_TRY(auto values, read_row_major_f64(lanes_array.view));
  const auto v = values.values();
  std::vector<gs::Lane> lanes(lanes_array.view.extent(0));
  // Row i gives one Lane in column order; row 1, for example, uses v[4] to v[7] as O_LAT, O_LNG,
  // D_LAT and D_LNG.
  for (std::size_t i = 0; i < lanes.size(); ++i) lanes[i] = {v[4 * i], v[4 * i + 1], v[4 * i + 2], v[4 * i + 3]};
  // Parsed only after the array is read, so a shape error is reported ahead of an unknown mode
  // name.
  OSTREL_TRY(auto mode, gs::parse_lane_distance_mode(mode_name));
  // The matrix is computed without the lock; lanes, mode and both weights are captured by
  // reference from this frame.
  OSTREL_TRY(auto matrix, release_gil([&] {
               return gs::directional_lane_distance_matrix(lanes, mode, origin_weight, destination_weight);
             }));
  return to_py(matrix);
}

}  // namespace

OSTREL_PY_EXPORT_FUNCTION(geostats_deterministic_neighbors_value,
                          function<&geostats_deterministic_neighbors_value>("geostats_deterministic_neighbors_value",
                                                                            kNeighbors.doc))
OSTREL_PY_EXPORT_FUNCTION(geostats_directional_lane_distance_matrix_value,
                          function<&geostats_directional_lane_distance_matrix_value>(
                              "geostats_directional_lane_distance_matrix_value", kLanes.doc))
