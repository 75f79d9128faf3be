// A small fitted market structure forecaster written out by hand (the record
// of fixtures/market_fitted.json): four lanes over timestamps 12, 13, 14.
//   a: observed at every step, its market signal from b is large (4 scales);
//   b: last observed at 13, so stale;
//   c: never observed (hierarchy level, zero scale);
//   d: observed once, at the last step.
// Calendar term k = 0.1 * 2.0 - 0.2 * 0.5 = 0.1; no mix; no calibration.
#pragma once

#include <vector>

#include "graph_st/market/model.hpp"

namespace ostrel::graph_st::test {

// Builds one fully fitted forecaster by assigning every member directly, so the file tests can
// compare the writer's text for it against the committed fixture byte for byte. The relationship
// helper moves its five arguments into a MarketRelationship in member order, so each edge in the
// table below is one call. fitted_market_model builds a new value on every call, so a test may
// edit its result without affecting other cases.
inline MarketRelationship relationship(std::string source, std::string target, double weight,
                                       std::vector<double> periodic, std::vector<MarketRelationshipKind> kinds) {
  return {std::move(source), std::move(target), weight, std::move(periodic), std::move(kinds)};
}

// Every per-lane list here holds four entries and every history holds one row per timestamp,
// because the reader refuses fitted records whose shapes disagree.
inline MarketStructureForecaster fitted_market_model() {
  using K = MarketRelationshipKind;
  MarketStructureForecaster m;
  m.lane_ids = {"a", "b", "c", "d"};
  m.origin_ids = {"o1", "o2", "o1", "o3"};
  m.destination_ids = {"d1", "d1", "d2", "d3"};
  // Each coordinate holds exactly four numbers; the reader refuses any other length.
  m.coordinates = {{0.0, 0.0, 1.0, 1.0}, {2.0, 0.0, 1.0, 1.0}, {0.0, 0.0, 3.0, -3.5}, {1e-7, 1e16, 0.5, 0.25}};
  m.hierarchy_groups = {{"g"}, {"g"}, {"g", "h"}, {}};
  m.timestamps = {12, 13, 14};
  m.frequency = "daily";
  // There is one inner list per lane, in lane_ids order, and lane d has no outgoing edges; every
  // source and target must name a lane in lane_ids, or the fitted record is refused when read.
  m.relationships = {
      {relationship("a", "b", 4.0, {0.5, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, {K::shared_destination, K::residual_correlation}),
       relationship("a", "d", 0.0, {}, {K::expert})},
      {relationship("b", "a", 0.5, {}, {K::reverse_lane})},
      {relationship("c", "a", 0.25, {}, {K::geographic})},
      {},
  };
  m.target_names = {"price", "volume"};
  m.primary_means = {0.3, 1.1, 2.0, 2.4};
  m.secondary_means = {1.0, 0.5, 0.25, 2.0};
  m.primary_scales = {0.2, 0.5, 0.0, 0.1};
  m.primary_interval_radii = {0.3, 0.6, 0.0, 0.15};
  m.interval_calibration_multiplier = 1.25;
  m.secondary_scales = {0.1, 0.2, 0.3, 0.4};
  // Seven rows, one per weekday slot, each with one entry per lane; the primary entries grow with
  // d, so row 3 is {0.04, -0.08, 0.12, 0.0}.
  for (int d = 0; d < 7; ++d) {
    m.weekly_primary.push_back({0.01 * (d + 1), -0.02 * (d + 1), 0.03 * (d + 1), 0.0});
    m.weekly_secondary.push_back({0.0, 0.5, -0.5, 0.125});
  }
  m.primary_calendar_weights = {0.1, -0.2};
  m.secondary_calendar_weights = {0.0, 0.25};
  // One row per timestamp; the observed flags mark which entries count, and the 2.5 for d sits on
  // its only true flag, in the last row.
  m.primary_history = {{0.0, 1.0, 0.0, 0.0}, {0.2, 1.5, 0.0, 0.0}, {1.0, 0.0, 0.0, 2.5}};
  m.primary_observed = {{true, true, false, false}, {true, true, false, false}, {true, false, false, true}};
  m.secondary_history = {{1.0, 0.5, 0.0, 2.0}, {1.5, 0.5, 0.0, 2.0}, {0.5, 0.5, 0.0, 2.0}};
  m.calendar_width = 2;
  m.last_calendar = {2.0, 0.5};
  m.mix_coefficients = {0.1, 0.2, 0.3, 0.4};
  m.cross_target_couplings = {0.02, -0.02, 0.0, 0.01};
  // Embeddings are single precision; 1e-7f and 1e20f are checked after a read to come back
  // exactly.
  m.neural_embeddings = {{0.1f, -2.5f}, {1e-7f, 3.0f}, {0.0f, 1.5f}, {-0.25f, 1e20f}};
  JointMarketHeads heads;
  // Eight weights; secondary_huber and every quantile row must have this length, or the reader
  // refuses the record.
  heads.primary_huber = {0.01, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  heads.secondary_huber = {-0.01, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  // One row per configured quantile level, three for the default levels 0.1, 0.5 and 0.9.
  heads.primary_quantiles = {std::vector<double>(8, -0.5), std::vector<double>(8, 0.0), std::vector<double>(8, 0.5)};
  heads.secondary_quantiles = heads.primary_quantiles;
  m.joint_heads = heads;
  // Lane a carries two labels at timestamp 14 that differ only in shift and version, so the list
  // holds duplicates by lane and time.
  m.expert_labels = {{"a", 14, ShiftMode::no_shift, "v1"},
                     {"a", 14, ShiftMode::market, "v2"},
                     {"c", 14, ShiftMode::local_or_mix, "v1"},
                     {"b", 12, ShiftMode::market, "v1"}};
  return m;
}

}  // namespace ostrel::graph_st::test
