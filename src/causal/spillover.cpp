/*
 * Measures how much a panel's control units are exposed to its treated units.
 * spillover_diagnostics_for_units marks the treated units in a per-unit mask and walks the spatial
 * weight edges to collect treated-control edges and the two weight sums. It then projects every
 * located treated and control unit onto the unit sphere and hands both point lists to
 * treated_control_distances_km, which turns the compute service's squared chords into kilometres.
 * The two shorter overloads only supply the panel's own treated list or a freshly built layout.
 * The backend is selected before any distance is needed, and is replaced by the CPU when the pair
 * count falls below the selected backend's gate.
 */
#include "causal/spillover.hpp"

#include <algorithm>
#include <cmath>

#include "accelerator/operations.hpp"
#include "causal/gate.hpp"
#include "causal/panel_layout.hpp"

namespace ostrel::causal {

std::array<double, 3> unit_sphere_point(double latitude, double longitude) {
  // Degrees times pi / 180. The point has length 1, so chords between two points range over [0,
  // 2].
  constexpr double kRadiansPerDegree = 0.017453292519943295;
  const double phi = latitude * kRadiansPerDegree;
  const double lambda = longitude * kRadiansPerDegree;
  return {std::cos(phi) * std::cos(lambda), std::cos(phi) * std::sin(lambda), std::sin(phi)};
}

GeoCausalResult<std::vector<double>> treated_control_distances_km(const accelerator::BackendSelection& selection,
                                                                  std::span<const std::array<double, 3>> treated,
                                                                  std::span<const std::array<double, 3>> controls) {
  // The centre averages both lists together. Shifting every point by the same vector leaves all
  // pairwise distances unchanged.
  std::array<double, 3> centre{0.0, 0.0, 0.0};
  for (const auto* list : {&treated, &controls}) {
    for (const auto& p : *list) {
      for (std::size_t d = 0; d < 3; ++d) centre[d] += p[d];
    }
  }
  const double count = static_cast<double>(treated.size() + controls.size());
  for (double& c : centre) c /= count;
  auto narrow = [&](std::span<const std::array<double, 3>> points) {
    std::vector<float> out(points.size() * 3);  // one row of 3 per point
    for (std::size_t i = 0; i < points.size(); ++i) {
      for (std::size_t d = 0; d < 3; ++d) out[i * 3 + d] = static_cast<float>(points[i][d] - centre[d]);
    }
    return out;
  };
  const auto left = narrow(treated);
  const auto right = narrow(controls);
  OSTREL_TRY(auto squared, accelerator::pairwise_squared_distances(
                               selection, accelerator::MatrixView<const float>(left.data(), treated.size(), 3),
                               accelerator::MatrixView<const float>(right.data(), controls.size(), 3)));
  std::vector<double> km;
  km.reserve(treated.size() * controls.size());
  // The compute service returns its results treated-major, so entry i * controls.size() + j pairs
  // treated point i with control point j.
  for (const float q : squared.flat()) {
    // Cancellation in f32 can leave a squared chord slightly below zero. Clamping keeps sqrt from
    // returning NaN.
    const double chord = std::sqrt(static_cast<double>(std::max(q, 0.0f)));
    // The arc on a sphere of radius R is 2R * asin(chord / 2), so the constant is 2R in km. The
    // min keeps f32 rounding of a chord just above 2 inside asin's domain. Example: antipodal
    // points have chord 2, asin(1) = pi / 2, which gives about 20015 km.
    km.push_back(12742.0176 * std::asin(std::min(0.5 * chord, 1.0)));
  }
  return km;
}

GeoCausalResult<SpilloverDiagnostics> spillover_diagnostics(const GeoCausalPanel& panel,
                                                            std::optional<std::string_view> backend) {
  // The treated ids are copied into a named vector so the span passed on refers to storage that
  // lives for the whole call.
  const std::vector<std::string> treated = panel.treated_units();
  return spillover_diagnostics_for_units(panel, treated, backend);
}

GeoCausalResult<SpilloverDiagnostics> spillover_diagnostics_for_units(const GeoCausalPanel& panel,
                                                                      std::span<const std::string> treated,
                                                                      std::optional<std::string_view> backend) {
  // The layout is rebuilt on every call. Callers that repeat the diagnostics should use the
  // overload that takes a layout.
  const PanelLayout layout = make_panel_layout(panel);
  return spillover_diagnostics_for_units(panel, layout, treated, backend);
}

GeoCausalResult<SpilloverDiagnostics> spillover_diagnostics_for_units(const GeoCausalPanel& panel,
                                                                      const PanelLayout& layout,
                                                                      std::span<const std::string> treated,
                                                                      std::optional<std::string_view> backend) {
  // Every unit not in the list is a control; ids of the list that are no
  // unit of the panel have no rows, edges or coordinates to contribute.
  std::vector<std::uint8_t> is_treated(layout.units.size(), 0);
  for (const std::string& id : treated) {
    if (auto u = layout.unit_index(id)) is_treated[*u] = 1;
  }
  SpilloverDiagnostics out;
  const auto& edges = panel.spatial_weights();
  for (std::size_t e = 0; e < edges.size(); ++e) {
    // edge_from and edge_to hold unit indices aligned with the panel's edges, so edge e here is
    // spatial_weights()[e].
    const bool from_t = is_treated[layout.edge_from[e]] != 0;
    const bool to_t = is_treated[layout.edge_to[e]] != 0;
    if (from_t != to_t) out.adjacent_treated_control_pairs.push_back(edges[e]);
    // An edge with at least one treated end counts toward the treated exposure, and only an edge
    // between two controls counts toward the control exposure. Example: a treated-control edge of
    // weight 0.5 is listed as adjacent and adds 0.5 to the treated sum only.
    if (from_t || to_t) {
      out.treated_weight_exposure += edges[e].weight;
    } else {
      out.control_weight_exposure += edges[e].weight;
    }
  }

  // The backend is selected even when no distances will follow, so a failing selection fails the
  // whole call.
  OSTREL_TRY(auto selection, accelerator::select_backend_for_operation(
                                 backend, accelerator::AcceleratorOperation::PairwiseDistance));

  std::vector<std::array<double, 3>> treated_points;
  std::vector<std::array<double, 3>> control_points;
  // Treated points follow the order of the given list, and ids without a unit or without
  // coordinates add no point.
  for (const std::string& id : treated) {
    auto u = layout.unit_index(id);
    if (u && layout.unit_coordinates[*u]) {
      const auto& c = *layout.unit_coordinates[*u];
      treated_points.push_back(unit_sphere_point(c[0], c[1]));
    }
  }
  for (std::size_t u = 0; u < layout.units.size(); ++u) {
    if (!is_treated[u] && layout.unit_coordinates[u]) {
      const auto& c = *layout.unit_coordinates[u];
      control_points.push_back(unit_sphere_point(c[0], c[1]));
    }
  }
  // When either side has no located unit, both distance fields stay empty rather than holding 0.
  if (!treated_points.empty() && !control_points.empty()) {
    // Saturating multiplication keeps a very large pair count from wrapping to a small number that
    // would slip under the gate.
    const std::uint64_t pairs = common::saturating_mul(treated_points.size(), control_points.size());
    if (selection.selected != "cpu" && !accelerator::is_accelerated(selection.selected, pairs)) {
      OSTREL_TRY(auto cpu, accelerator::select_backend_for_operation(
                               "cpu", accelerator::AcceleratorOperation::PairwiseDistance));
      selection = std::move(cpu);
    }
    OSTREL_TRY(auto km, treated_control_distances_km(selection, treated_points, control_points));
    // km has treated_points.size() * control_points.size() entries, at least one here, so front()
    // is valid.
    double lowest = km.front();
    double sum = 0.0;
    for (double d : km) {
      lowest = std::min(lowest, d);
      sum += d;
    }
    out.min_treated_control_distance = lowest;
    out.mean_treated_control_distance = sum / static_cast<double>(km.size());
  }
  // The warning depends only on adjacency through the edges, not on the distances.
  if (!out.adjacent_treated_control_pairs.empty()) out.warnings.emplace_back(kSpilloverWarning);
  return out;
}

}  // namespace ostrel::causal
