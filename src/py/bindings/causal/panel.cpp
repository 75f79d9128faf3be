/*
 * Converts the argument tuples into the native panel. Each row and weight tuple is moved field by
 * field, in input order, into a GeoCausalRow or SpatialWeightEdge, and the whole set is validated
 * once at the end.
 */
#include "py/bindings/causal/panel.hpp"

namespace ostrel::py::causal_bindings {

PyResult<causal::GeoCausalPanel> geo_causal_panel_from_rows(RowTuples rows, WeightTuples spatial_weights) {
  std::vector<causal::GeoCausalRow> native_rows;
  native_rows.reserve(rows.size());
  for (RowTuple& t : rows) {
    // rows is this function's own vector, so its strings and covariate map can be moved out
    // instead of copied.
    auto& [unit_id, time, outcome, treated, covariates, latitude, longitude, label] = t;
    native_rows.push_back(causal::GeoCausalRow{std::move(unit_id), std::move(time), outcome, treated,
                                               std::move(covariates), latitude, longitude, std::move(label)});
  }
  std::vector<causal::SpatialWeightEdge> edges;
  edges.reserve(spatial_weights.size());
  for (WeightTuple& w : spatial_weights) {
    auto& [from, to, weight] = w;
    edges.push_back(causal::SpatialWeightEdge{std::move(from), std::move(to), weight});
  }
  OSTREL_TRY(auto panel, causal::validate_geo_causal_panel(std::move(native_rows), std::move(edges)));
  return panel;
}

}  // namespace ostrel::py::causal_bindings
