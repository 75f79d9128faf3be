// Spillover diagnostics: how exposed the control units of a panel are to its
// treated units, through spatial weight edges that join the two groups,
// great-circle distances between located treated and control units, and the
// total weight around each group.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "causal/panel.hpp"
#include "common/json/fwd.hpp"

namespace ostrel::causal {

struct PanelLayout;

inline constexpr const char* kSpilloverWarning =
    "treated and control units are adjacent under spatial weights; spillover may bias causal estimates";

struct SpilloverDiagnostics {
  // Edges joining a treated and a control unit, copied as given, edge order.
  std::vector<SpatialWeightEdge> adjacent_treated_control_pairs;
  // Kilometres; absent when no located treated-control pair exists.
  std::optional<double> min_treated_control_distance;
  std::optional<double> mean_treated_control_distance;
  // Sums from -0.0, so a panel without contributing edges reports -0.0.
  double treated_weight_exposure = -0.0;
  double control_weight_exposure = -0.0;
  std::vector<std::string> warnings;
};

// With the panel's own treated units (text order); an absent backend name
// asks the compute service for its automatic choice.
GeoCausalResult<SpilloverDiagnostics> spillover_diagnostics(const GeoCausalPanel& panel,
                                                            std::optional<std::string_view> backend);
GeoCausalResult<SpilloverDiagnostics> spillover_diagnostics_for_units(const GeoCausalPanel& panel,
                                                                      std::span<const std::string> treated,
                                                                      std::optional<std::string_view> backend);
// The same on a layout built once for the panel (estimates call this per run).
GeoCausalResult<SpilloverDiagnostics> spillover_diagnostics_for_units(const GeoCausalPanel& panel,
                                                                      const PanelLayout& layout,
                                                                      std::span<const std::string> treated,
                                                                      std::optional<std::string_view> backend);

// A point of the unit sphere for latitude and longitude in degrees, in f64.
std::array<double, 3> unit_sphere_point(double latitude, double longitude);

// Great-circle distances in km between every treated and every control point
// (treated-major), as squared chords of the compute service's 32-bit
// pairwise distance: 12742.0176 * asin(min(sqrt(q) / 2, 1)). Both lists are
// centred on their common mean in f64 before narrowing to f32, so nearby
// units do not vanish in the norm expansion's cancellation. `selection` is
// used as given (callers apply the workload gate).
GeoCausalResult<std::vector<double>> treated_control_distances_km(const accelerator::BackendSelection& selection,
                                                                  std::span<const std::array<double, 3>> treated,
                                                                  std::span<const std::array<double, 3>> controls);

const common::json::RecordDesc& json_record(const SpilloverDiagnostics*);
const common::json::TypeOps& json_codec(const SpatialWeightEdge*);

}  // namespace ostrel::causal
