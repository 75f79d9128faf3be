// The geographic panel every geo causal tool works on: observations of units
// (geos) over period labels with a treated flag, plus directed spatial
// weights between units. Unit ids and time labels are ordered byte-wise
// (std::string's own order), never parsed as dates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "causal/error.hpp"

namespace ostrel::causal {

struct GeoCausalRow {
  std::string unit_id;
  std::string time;
  double outcome = 0.0;
  bool treated = false;
  std::map<std::string, double> covariates;  // carried, read by no operation
  std::optional<double> latitude;
  std::optional<double> longitude;
  std::optional<std::string> label;  // carried, read by no operation
};

// Stored as passed: no symmetrisation, no merging, self-links allowed.
struct SpatialWeightEdge {
  std::string from;
  std::string to;
  double weight = 0.0;
  friend bool operator==(const SpatialWeightEdge&, const SpatialWeightEdge&) = default;
};

class GeoCausalPanel;

// The one way to make a panel: checks every row, then every edge, and
// returns the first failure.
GeoCausalResult<GeoCausalPanel> validate_geo_causal_panel(std::vector<GeoCausalRow> rows,
                                                          std::vector<SpatialWeightEdge> spatial_weights);

class GeoCausalPanel {
 public:
  const std::vector<GeoCausalRow>& rows() const { return rows_; }
  const std::vector<SpatialWeightEdge>& spatial_weights() const { return spatial_weights_; }

  // Fresh lists without duplicates, in text order.
  std::vector<std::string> units() const;
  // Units with at least one treated row.
  std::vector<std::string> treated_units() const;
  // Every unit not in `treated` (with an explicit list, genuinely treated
  // units are controls too).
  std::vector<std::string> controls(std::span<const std::string> treated) const;
  std::vector<std::string> times() const;
  // Labels strictly before / at or after the intervention label.
  std::vector<std::string> pre_period(std::string_view intervention_time) const;
  std::vector<std::string> post_period(std::string_view intervention_time) const;

 private:
  friend GeoCausalResult<GeoCausalPanel> validate_geo_causal_panel(std::vector<GeoCausalRow>,
                                                                   std::vector<SpatialWeightEdge>);
  GeoCausalPanel(std::vector<GeoCausalRow> rows, std::vector<SpatialWeightEdge> weights)
      : rows_(std::move(rows)), spatial_weights_(std::move(weights)) {}

  std::vector<GeoCausalRow> rows_;
  std::vector<SpatialWeightEdge> spatial_weights_;
};

// The key that orders one id for a seed: seed ^ 0x9e3779b97f4a7c15, then per
// byte key = key * 6364136223846793005 + b + 1442695040888963407, wrapping.
std::uint64_t seeded_unit_key(std::string_view id, std::uint64_t seed);

// The first k ids of `ids` sorted by seeded key (stable: equal keys keep the
// input order), or all of them when there are k or fewer.
std::vector<std::string> seeded_unit_order(std::span<const std::string> ids, std::uint64_t k, std::uint64_t seed);

}  // namespace ostrel::causal
