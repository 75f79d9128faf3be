// Small panel builders shared by the geo causal tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accelerator/backend.hpp"
#include "causal/panel.hpp"

namespace ostrel::causal::testing {

// Latitude and longitude are left unset, which validation accepts because neither is given.
inline GeoCausalRow obs(std::string unit, std::string time, double outcome, bool treated = false) {
  GeoCausalRow r;
  r.unit_id = std::move(unit);
  r.time = std::move(time);
  r.outcome = outcome;
  r.treated = treated;
  return r;
}

// The row is taken by value so that calls nest, as in located(obs(...), lat, lon).
inline GeoCausalRow located(GeoCausalRow r, double lat, double lon) {
  r.latitude = lat;
  r.longitude = lon;
  return r;
}

inline GeoCausalPanel make_panel(std::vector<GeoCausalRow> rows, std::vector<SpatialWeightEdge> edges = {}) {
  auto p = validate_geo_causal_panel(std::move(rows), std::move(edges));
  // The validation error text is reported as a non-fatal failure, so the failing test shows why
  // the panel was refused.
  if (!p) ADD_FAILURE() << p.error().display();
  return std::move(*p);
}

// Units T (treated), c1 and c2 over times 1, 2 (before 3) and 3.
inline GeoCausalPanel three_unit_panel() {
  // T rises by 5 at time 3 while c1 rises by 1 and c2 stays flat, which gives the synthetic DID
  // example a clear positive effect.
  return make_panel({obs("T", "1", 10, true), obs("T", "2", 10, true), obs("T", "3", 15, true),
                     obs("c1", "1", 9), obs("c1", "2", 9), obs("c1", "3", 10),
                     obs("c2", "1", 12), obs("c2", "2", 12), obs("c2", "3", 12)});
}

inline accelerator::BackendSelection cpu_selection() {
  // The selection is for the affine operation and is passed to core routines that take a backend
  // selection directly instead of a name.
  auto s = accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Affine);
  return *s;
}

}  // namespace ostrel::causal::testing
