// The geo-lift design (which units to treat) and the spatial placebos of a
// panel's actual treated units.
//
// The design ranks units by how close their pre-period level is to the
// panel's overall pre-period level, then by how little spatial weight
// touches them, fits the synthetic DiD estimate with the best-ranked units as
// treated, and turns the spread of seeded placebo effects into the smallest
// relative lift the design could detect. Its placebo draws come from the
// non-candidate units, and in each draw every other unit (candidates
// included) serves as a control.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "causal/panel.hpp"
#include "common/json/fwd.hpp"

namespace ostrel::causal {

struct GeoLiftDesignSummary {
  std::vector<std::string> candidate_test_geos;  // best first
  double balance_score = 0.0;
  double estimated_detectable_lift = 0.0;
  std::vector<double> placebo_estimates;  // run order
  std::vector<std::string> assumptions;
  std::vector<std::string> warnings;
  std::map<std::string, std::string> metadata;  // left out of the JSON when empty
};

// No backend name asks for "cpu".
GeoCausalResult<GeoLiftDesignSummary> design_summary(std::string_view intervention_time, std::uint64_t seed,
                                                     const GeoCausalPanel& panel, std::uint64_t candidate_count,
                                                     std::uint64_t placebo_runs,
                                                     std::optional<std::string_view> backend);

// Fits an estimator on the panel and returns its placebo effects.
GeoCausalResult<std::vector<double>> spatial_placebos(std::string intervention_time, std::uint64_t seed,
                                                      GeoCausalPanel panel, std::uint64_t runs,
                                                      std::optional<std::string_view> backend);

const common::json::RecordDesc& json_record(const GeoLiftDesignSummary*);

}  // namespace ostrel::causal
