// The market structure forecaster's fitted state: the configuration plus
// everything the fit learns, kept as plain members so that prediction, the
// nowcast, the explorer and the model file read them directly. A forecaster
// counts as fitted when `lane_ids` is not empty.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph_st/market/config.hpp"
#include "graph_st/market/records.hpp"

namespace ostrel::graph_st {

// Linear heads over the joint head features, one weight per feature.
struct JointMarketHeads {
  std::vector<double> primary_huber;    // Huber head of the primary target
  std::vector<double> secondary_huber;  // Huber head of the secondary target
  // One pinball head per configured quantile level, in the levels' order.
  std::vector<std::vector<double>> primary_quantiles;
  std::vector<std::vector<double>> secondary_quantiles;
};

// Centroids of the expert-labelled shift triples (market ratio, local ratio,
// mix ratio), one per shift mode; a mode with fewer than two labels has none.
struct ExpertShiftCalibration {
  std::optional<std::array<double, 3>> market;
  std::optional<std::array<double, 3>> local_or_mix;
  std::optional<std::array<double, 3>> no_shift;
};

struct MarketStructureForecaster {
  MarketStructureConfig config;
  std::vector<std::string> lane_ids;  // L lanes in lane order; empty when unfitted
  std::vector<std::string> origin_ids;
  std::vector<std::string> destination_ids;
  std::vector<std::array<double, 4>> coordinates;  // origin x, y, destination x, y
  std::vector<std::vector<std::string>> hierarchy_groups;
  std::vector<std::int64_t> timestamps;  // the T fitted timestamps
  std::string frequency;                 // carried from the frame, never parsed
  // Per lane, its ranked relationships; their targets feed its market signal.
  std::vector<std::vector<MarketRelationship>> relationships;
  std::vector<std::string> target_names;        // primary, secondary
  std::vector<double> primary_means;            // L pooled log levels
  std::vector<double> secondary_means;          // L mean log(1 + secondary)
  std::vector<double> primary_scales;           // L spreads of the centred log primary
  std::vector<double> primary_interval_radii;   // L log-scale interval half-widths
  double interval_calibration_multiplier = 1.0;  // 1.0 when uncalibrated or unfitted
  std::vector<double> secondary_scales;         // L
  std::vector<std::vector<double>> weekly_primary;    // 7 weekday slots x L; empty when unfitted
  std::vector<std::vector<double>> weekly_secondary;  // 7 x L
  std::vector<double> primary_calendar_weights;       // W, or empty
  std::vector<double> secondary_calendar_weights;     // W, or empty
  std::vector<std::vector<double>> primary_history;   // T x L natural log, 0.0 where missing
  std::vector<std::vector<bool>> primary_observed;    // T x L observed mask
  std::vector<std::vector<double>> secondary_history;  // T x L log(1 + secondary)
  std::uint64_t calendar_width = 0;                    // W
  std::vector<double> last_calendar;                   // last calendar row of the frame
  std::vector<double> mix_coefficients;                // L
  std::vector<double> cross_target_couplings;          // L, secondary -> primary
  std::optional<std::vector<double>> last_mix;         // first mix feature per lane at the last step
  std::vector<std::vector<float>> neural_embeddings;   // per lane; empty without the graph kernel
  std::optional<JointMarketHeads> joint_heads;         // absent when unfitted
  std::optional<ExpertShiftCalibration> expert_shift_calibration;
  std::vector<ExpertEventLabel> expert_labels;  // the fitted frame's labels in order

  bool is_fitted() const { return !lane_ids.empty(); }
};

}  // namespace ostrel::graph_st
