// The small records the market structure forecaster exchanges with Python:
// the two expert inputs (relationship priors and event labels), the learned
// lane relationships and the three output rows, with their three
// enumerations. Each record has one JSON declaration (records.cpp); the row
// texts, the input readers and the value trees of the explorer document all
// go through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/fwd.hpp"
#include "common/json/value.hpp"
#include "common/result.hpp"

namespace ostrel::graph_st {

// Why one lane is related to another (declaration order is the variant number).
enum class MarketRelationshipKind : std::uint8_t {
  shared_origin,
  shared_destination,
  reverse_lane,
  geographic,
  residual_correlation,
  neural_kernel,
  expert,
};

// Which component a shift is attributed to.
enum class ShiftMode : std::uint8_t { market, local_or_mix, no_shift };

// Whether a decomposition row rests on an observation of its lane.
enum class MarketHierarchyLevel : std::uint8_t { lane, hierarchy };

// An expert statement about an ordered lane pair (read only).
struct ExpertRelationshipPrior {
  std::string version;
  std::string source_lane_id;
  std::string target_lane_id;
  bool allowed = false;
  double weight = 0.0;
};

// An expert label of a shift on a lane at an observed timestamp.
struct ExpertEventLabel {
  std::string lane_id;
  std::int64_t timestamp = 0;
  ShiftMode shift = ShiftMode::market;
  std::string version;
};

// A learned, weighted relationship of a lane to a related lane.
struct MarketRelationship {
  std::string source_lane_id;
  std::string target_lane_id;
  double weight = 0.0;
  std::vector<double> periodic_weights;
  std::vector<MarketRelationshipKind> kinds;
};

struct MarketForecastRow {
  std::string lane_id;
  std::int64_t timestamp = 0;
  std::uint64_t horizon = 0;
  double primary = 0.0;
  double primary_lower = 0.0;
  double primary_upper = 0.0;
  double secondary = 0.0;
};

struct MarketWeeklyRollupRow {
  std::string lane_id;
  std::int64_t week_start_timestamp = 0;
  std::uint64_t days = 0;
  double primary = 0.0;
  double primary_lower = 0.0;
  double primary_upper = 0.0;
  double secondary = 0.0;
};

struct MarketDecompositionRow {
  std::string lane_id;
  std::int64_t timestamp = 0;
  std::optional<double> observed_primary;
  MarketHierarchyLevel support = MarketHierarchyLevel::lane;
  double smoothed_primary = 0.0;
  double market_component = 0.0;
  double local_or_mix_component = 0.0;
  double seasonal_component = 0.0;
  double residual_component = 0.0;
  double uncertainty = 0.0;
  ShiftMode shift = ShiftMode::no_shift;
  std::vector<MarketRelationship> top_relationships;
  std::optional<ExpertEventLabel> expert_label;
};

const common::json::EnumDesc& json_enum(const MarketRelationshipKind*);
const common::json::EnumDesc& json_enum(const ShiftMode*);
const common::json::EnumDesc& json_enum(const MarketHierarchyLevel*);
const common::json::RecordDesc& json_record(const ExpertRelationshipPrior*);
const common::json::RecordDesc& json_record(const ExpertEventLabel*);
const common::json::RecordDesc& json_record(const MarketRelationship*);
const common::json::RecordDesc& json_record(const MarketForecastRow*);
const common::json::RecordDesc& json_record(const MarketWeeklyRollupRow*);
const common::json::RecordDesc& json_record(const MarketDecompositionRow*);

// Compact row-list texts ("[]" for an empty list; non-finite floats and
// absent options as null). Writing cannot fail.
std::string market_forecast_rows_json(const std::vector<MarketForecastRow>& rows);
std::string market_weekly_rollup_rows_json(const std::vector<MarketWeeklyRollupRow>& rows);
std::string market_decomposition_rows_json(const std::vector<MarketDecompositionRow>& rows);
std::string market_relationships_json(const std::vector<MarketRelationship>& rows);

// The two expert input readers: a whole text holding one JSON array of
// records (object or array form each); only whitespace may follow it.
common::Result<std::vector<ExpertRelationshipPrior>, common::json::JsonError> read_expert_priors_json(
    std::string_view text);
common::Result<std::vector<ExpertEventLabel>, common::json::JsonError> read_expert_labels_json(
    std::string_view text);

// Value trees for the explorer document (objects keep their keys in
// ascending order). The builder has no failing case for these types, so the
// result is the tree itself.
common::json::Value market_relationship_kind_to_json_value(const MarketRelationshipKind& x);
common::json::Value shift_mode_to_json_value(const ShiftMode& x);
common::json::Value expert_event_label_to_json_value(const ExpertEventLabel& x);
common::json::Value market_relationship_to_json_value(const MarketRelationship& x);
common::json::Value market_forecast_row_to_json_value(const MarketForecastRow& x);
common::json::Value market_decomposition_row_to_json_value(const MarketDecompositionRow& x);

}  // namespace ostrel::graph_st
