/*
 * Registers the market enums and row records with the shared JSON layer and adds thin text and
 * value converters over them. Each describer builds its table once, in a function-local static.
 * Unit enums map every enumerator to one fixed name, and records list their members in written
 * order. Unlike the model file, these use the plain market family, where a non-finite number is
 * written as null, so a forecast holding NaN still serialises. The writers produce compact arrays,
 * and the two readers parse arrays of expert priors and labels, returning the JSON layer's error
 * unchanged.
 */
#include "graph_st/market/records.hpp"

#include "common/json/json.hpp"

namespace ostrel::graph_st {

namespace json = common::json;

namespace {

// Plain numbers: a NaN or infinity is written as null (these rows carry
// forecasts, where a non-finite value is an answer, not a fault).
constexpr json::Family kMarketFamily{.u64_word = "usize"};

// Shared by all four array writers. It returns text with no error path, because this family writes
// non-finite numbers as null instead of refusing them.
template <class T>
std::string rows_text(const std::vector<T>& rows) {
  return json::to_text(rows, json::Layout::Compact);
}

}  // namespace

// Seven kinds, each with one fixed name; these names fill each relationship's `kinds` list in
// written JSON.
const json::EnumDesc& json_enum(const MarketRelationshipKind*) {
  using K = MarketRelationshipKind;
  static const auto d = json::unit_enum<K>("MarketRelationshipKind", {
                                                                          {K::shared_origin, "shared_origin"},
                                                                          {K::shared_destination, "shared_destination"},
                                                                          {K::reverse_lane, "reverse_lane"},
                                                                          {K::geographic, "geographic"},
                                                                          {K::residual_correlation, "residual_correlation"},
                                                                          {K::neural_kernel, "neural_kernel"},
                                                                          {K::expert, "expert"},
                                                                      });
  return d;
}

// The three shift modes use the same names as the members of ExpertShiftCalibration.
const json::EnumDesc& json_enum(const ShiftMode*) {
  using S = ShiftMode;
  static const auto d = json::unit_enum<S>("ShiftMode", {
                                                            {S::market, "market"},
                                                            {S::local_or_mix, "local_or_mix"},
                                                            {S::no_shift, "no_shift"},
                                                        });
  return d;
}

// Two levels: a single lane, or a hierarchy group.
const json::EnumDesc& json_enum(const MarketHierarchyLevel*) {
  using L = MarketHierarchyLevel;
  static const auto d = json::unit_enum<L>("MarketHierarchyLevel", {
                                                                       {L::lane, "lane"},
                                                                       {L::hierarchy, "hierarchy"},
                                                                   });
  return d;
}

// A prior carries its own `version` and names its two lanes by id, together with an allowed flag
// and a weight.
const json::RecordDesc& json_record(const ExpertRelationshipPrior*) {
  using R = ExpertRelationshipPrior;
  static const auto d = json::record<R>("ExpertRelationshipPrior",
                                        {
                                            json::field(&R::version, "version"),
                                            json::field(&R::source_lane_id, "source_lane_id"),
                                            json::field(&R::target_lane_id, "target_lane_id"),
                                            json::field(&R::allowed, "allowed"),
                                            json::field(&R::weight, "weight"),
                                        },
                                        kMarketFamily);
  return d;
}

// An event label ties one lane id and timestamp to a shift mode, with its own `version`.
const json::RecordDesc& json_record(const ExpertEventLabel*) {
  using R = ExpertEventLabel;
  static const auto d = json::record<R>("ExpertEventLabel",
                                        {
                                            json::field(&R::lane_id, "lane_id"),
                                            json::field(&R::timestamp, "timestamp"),
                                            json::field(&R::shift, "shift"),
                                            json::field(&R::version, "version"),
                                        },
                                        kMarketFamily);
  return d;
}

// The same members make up each relationship in the model file's `relationships`, whose lane ids
// the model file check compares against `lane_ids`.
const json::RecordDesc& json_record(const MarketRelationship*) {
  using R = MarketRelationship;
  static const auto d = json::record<R>("MarketRelationship",
                                        {
                                            json::field(&R::source_lane_id, "source_lane_id"),
                                            json::field(&R::target_lane_id, "target_lane_id"),
                                            json::field(&R::weight, "weight"),
                                            json::field(&R::periodic_weights, "periodic_weights"),
                                            json::field(&R::kinds, "kinds"),
                                        },
                                        kMarketFamily);
  return d;
}

// Members follow the row order that predict_market_rows fills: lane, timestamp, step, primary, its
// lower and upper bounds, then the secondary.
const json::RecordDesc& json_record(const MarketForecastRow*) {
  using R = MarketForecastRow;
  static const auto d = json::record<R>("MarketForecastRow",
                                        {
                                            json::field(&R::lane_id, "lane_id"),
                                            json::field(&R::timestamp, "timestamp"),
                                            json::field(&R::horizon, "horizon"),
                                            json::field(&R::primary, "primary"),
                                            json::field(&R::primary_lower, "primary_lower"),
                                            json::field(&R::primary_upper, "primary_upper"),
                                            json::field(&R::secondary, "secondary"),
                                        },
                                        kMarketFamily);
  return d;
}

// A weekly rollup row keys on the week's starting timestamp and carries a `days` count next to the
// forecast values.
const json::RecordDesc& json_record(const MarketWeeklyRollupRow*) {
  using R = MarketWeeklyRollupRow;
  static const auto d = json::record<R>("MarketWeeklyRollupRow",
                                        {
                                            json::field(&R::lane_id, "lane_id"),
                                            json::field(&R::week_start_timestamp, "week_start_timestamp"),
                                            json::field(&R::days, "days"),
                                            json::field(&R::primary, "primary"),
                                            json::field(&R::primary_lower, "primary_lower"),
                                            json::field(&R::primary_upper, "primary_upper"),
                                            json::field(&R::secondary, "secondary"),
                                        },
                                        kMarketFamily);
  return d;
}

// Thirteen members; the components sit beside the observed and smoothed primary, with the
// relationships and any expert label for that lane and timestamp.
const json::RecordDesc& json_record(const MarketDecompositionRow*) {
  using R = MarketDecompositionRow;
  static const auto d = json::record<R>("MarketDecompositionRow",
                                        {
                                            json::field(&R::lane_id, "lane_id"),
                                            json::field(&R::timestamp, "timestamp"),
                                            json::field(&R::observed_primary, "observed_primary"),
                                            json::field(&R::support, "support"),
                                            json::field(&R::smoothed_primary, "smoothed_primary"),
                                            json::field(&R::market_component, "market_component"),
                                            json::field(&R::local_or_mix_component, "local_or_mix_component"),
                                            json::field(&R::seasonal_component, "seasonal_component"),
                                            json::field(&R::residual_component, "residual_component"),
                                            json::field(&R::uncertainty, "uncertainty"),
                                            json::field(&R::shift, "shift"),
                                            json::field(&R::top_relationships, "top_relationships"),
                                            json::field(&R::expert_label, "expert_label"),
                                        },
                                        kMarketFamily);
  return d;
}

// Each writer serialises a whole vector as one compact JSON array; an empty vector gives an empty
// array.
std::string market_forecast_rows_json(const std::vector<MarketForecastRow>& rows) { return rows_text(rows); }
std::string market_weekly_rollup_rows_json(const std::vector<MarketWeeklyRollupRow>& rows) {
  return rows_text(rows);
}
std::string market_decomposition_rows_json(const std::vector<MarketDecompositionRow>& rows) {
  return rows_text(rows);
}
std::string market_relationships_json(const std::vector<MarketRelationship>& rows) { return rows_text(rows); }

// Expects a top-level array of priors, decoded with the descriptors above; any parse error is
// returned as the JSON layer reports it.
common::Result<std::vector<ExpertRelationshipPrior>, json::JsonError> read_expert_priors_json(std::string_view text) {
  return json::from_text<std::vector<ExpertRelationshipPrior>>(text);
}

// Same as the prior reader, for an array of event labels.
common::Result<std::vector<ExpertEventLabel>, json::JsonError> read_expert_labels_json(std::string_view text) {
  return json::from_text<std::vector<ExpertEventLabel>>(text);
}

// Each converter builds an in-memory JSON value instead of text, using the same descriptors and
// the market family.
json::Value market_relationship_kind_to_json_value(const MarketRelationshipKind& x) { return json::to_value(x); }
json::Value shift_mode_to_json_value(const ShiftMode& x) { return json::to_value(x); }
json::Value expert_event_label_to_json_value(const ExpertEventLabel& x) { return json::to_value(x); }
json::Value market_relationship_to_json_value(const MarketRelationship& x) { return json::to_value(x); }
json::Value market_forecast_row_to_json_value(const MarketForecastRow& x) { return json::to_value(x); }
json::Value market_decomposition_row_to_json_value(const MarketDecompositionRow& x) { return json::to_value(x); }

}  // namespace ostrel::graph_st
