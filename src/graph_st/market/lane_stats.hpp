// Per-lane routines of the market fit and prediction: deviations of each
// step's lane values from a per-lane reference, weekday means, the joint-head
// feature rows and the relationship lane pairs of the lane graph. Each
// returns a new list; the caller validates shapes first, so an index fault
// here is a program fault (std::logic_error, reported as an internal fault
// by the call guard).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "boosting/numeric.hpp"
#include "graph_st/market/records.hpp"

namespace ostrel::graph_st {

using LaneRows = std::vector<std::vector<double>>;
using LaneMasks = std::vector<std::vector<bool>>;
using LaneIndex = std::map<std::string, std::size_t, std::less<>>;

// The weekday class of a timestamp: t mod 7 taken non-negative (-1 -> 6).
inline std::size_t weekday_class(std::int64_t t) {
  const std::int64_t c = t % 7;
  return static_cast<std::size_t>(c < 0 ? c + 7 : c);
}

// IEEE total order as an integer key (ascending; a positive NaN above every
// number).
using boosting::total_order_key;

// Per step, per lane: value - reference.
LaneRows lane_deviation_rows(const LaneRows& rows, std::span<const double> reference);
// Per step, per lane: value - reference where observed, else exactly 0 (the
// reference is not read for an unobserved entry). Steps pair with mask rows;
// the shorter list decides.
LaneRows masked_lane_deviation_rows(const LaneRows& rows, const LaneMasks& masks, std::span<const double> reference);

// The lane's values at the steps of weekday class w, in step order.
std::vector<double> weekday_lane_values(const LaneRows& rows, std::span<const std::int64_t> timestamps,
                                        std::size_t lane, std::size_t w);
std::vector<double> observed_weekday_lane_values(const LaneRows& rows, const LaneMasks& masks,
                                                 std::span<const std::int64_t> timestamps, std::size_t lane,
                                                 std::size_t w);

// Per lane of [lane_begin, lane_end): the mean of the collected values (sum in
// step order / count; 0 when none).
std::vector<double> weekday_lane_means(const LaneRows& rows, std::span<const std::int64_t> timestamps, std::size_t w,
                                       std::size_t lane_begin, std::size_t lane_end);
std::vector<double> observed_weekday_lane_means(const LaneRows& rows, const LaneMasks& masks,
                                                std::span<const std::int64_t> timestamps, std::size_t w,
                                                std::size_t lane_begin, std::size_t lane_end);

// A relationship with its related lane resolved once: the first lane whose id
// equals the relationship's target id. Relationships whose target id names
// no lane are dropped (they add nothing to a market signal).
struct ResolvedRelationship {
  std::size_t target = 0;
  double weight = 0.0;
  std::span<const double> periodic;  // one factor per weekday slot (may be short)
};
using ResolvedRelationships = std::vector<std::vector<ResolvedRelationship>>;

// Per lane, in list order. The result borrows the periodic weights.
ResolvedRelationships resolve_relationship_targets(const std::vector<std::vector<MarketRelationship>>& relationships,
                                                   const std::vector<std::string>& lane_ids);

// The market signal of `lane`: the sum, in list order, of weight x periodic
// factor of the timestamp's slot (1 past the list's end) x (state - mean) of
// the related lane. 0 for a lane without relationships.
double market_signal(std::size_t lane, std::span<const double> state, std::span<const double> means,
                     const ResolvedRelationships& relationships, std::int64_t timestamp);
double market_signal(std::size_t lane, std::span<const double> state, std::span<const double> means,
                     const std::vector<std::vector<MarketRelationship>>& relationships,
                     const std::vector<std::string>& lane_ids, std::int64_t timestamp);

// What the joint-head features read of the fitted model and the forecast step.
struct JointHeadInputs {
  std::span<const double> primary;    // current primary level of every lane
  std::span<const double> secondary;  // current secondary level of every lane
  std::span<const double> primary_means;
  std::span<const double> secondary_means;
  const std::vector<std::vector<MarketRelationship>>* relationships = nullptr;  // per lane
  const std::vector<std::string>* lane_ids = nullptr;
  std::int64_t timestamp = 0;              // last fitted timestamp + step number
  std::span<const double> calendar;        // the step's calendar row (empty without calendar)
  const std::vector<double>* last_mix = nullptr;  // absent: null
  const LaneRows* neural_embeddings = nullptr;
  // When set, used in place of looking the related lanes up by id.
  const ResolvedRelationships* resolved = nullptr;
};

// The feature row of lane i: 1, primary deviation, its relationship term,
// secondary deviation, its relationship term, last mix (0 when absent), the
// calendar features, then the lane's embedding row when there is one.
std::vector<double> joint_head_features(std::size_t i, const JointHeadInputs& in);
// The same row written into `out`, which must have exactly its length.
void write_joint_head_features(std::size_t i, const JointHeadInputs& in, std::span<double> out);
// The length of lane i's feature row.
std::size_t joint_head_feature_count(std::size_t i, const JointHeadInputs& in);
// One feature row per lane of [lane_begin, lane_end), in lane order.
LaneRows lane_joint_head_features(std::size_t lane_begin, std::size_t lane_end, const JointHeadInputs& in);

// Walks the relationships lane by lane and in list order within a lane,
// yielding (source position, target position) for each relationship whose
// two lane ids are both in the lane index; others are skipped.
class RelationshipLanePairs {
 public:
  RelationshipLanePairs(const std::vector<std::vector<MarketRelationship>>& relationships, const LaneIndex& index)
      : relationships_(&relationships), index_(&index) {}
  std::optional<std::pair<std::size_t, std::size_t>> next_relationship_lane_pair();

 private:
  const std::vector<std::vector<MarketRelationship>>* relationships_;
  const LaneIndex* index_;
  std::size_t lane_ = 0;
  std::size_t item_ = 0;
};

}  // namespace ostrel::graph_st
