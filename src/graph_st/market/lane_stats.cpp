/*
 * Holds the per-lane helpers that the market fit and forecast share: deviation rows against a
 * reference, weekday value lists and means, the market signal over relationships, the joint-head
 * feature row, and a resumable walk over relationship lane pairs. A failed shape check throws
 * std::logic_error through index_fault, with a message naming the index that ran out. The feature
 * row takes its relationship terms either from pre-resolved targets or by looking each target id
 * up in the lane id list. Both paths pick the first matching lane, skip unknown ids and sum the
 * same products in list order.
 */
#include "graph_st/market/lane_stats.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string_view>

namespace ostrel::graph_st {

namespace {

[[noreturn]] void index_fault(const char* what) {
  throw std::logic_error(std::string("market lane statistics: ") + what + " index out of range");
}

// Null when no embeddings are given or the lane lies past their end, so that lane's feature row
// simply has no embedding part.
const std::vector<double>* lane_embedding(std::size_t i, const JointHeadInputs& in) {
  return in.neural_embeddings != nullptr && i < in.neural_embeddings->size() ? &(*in.neural_embeddings)[i] : nullptr;
}

}  // namespace

ResolvedRelationships resolve_relationship_targets(const std::vector<std::vector<MarketRelationship>>& relationships,
                                                   const std::vector<std::string>& lane_ids) {
  // emplace leaves an existing key alone, so a duplicated lane id resolves to its first position,
  // which matches std::find in the by-id market_signal.
  std::map<std::string_view, std::size_t> first;
  for (std::size_t l = 0; l < lane_ids.size(); ++l) first.emplace(lane_ids[l], l);
  ResolvedRelationships out(relationships.size());
  for (std::size_t l = 0; l < relationships.size(); ++l) {
    out[l].reserve(relationships[l].size());
    for (const auto& r : relationships[l])
      if (auto it = first.find(r.target_lane_id); it != first.end())
        out[l].push_back({it->second, r.weight, r.periodic_weights});
  }
  return out;
}

double market_signal(std::size_t lane, std::span<const double> state, std::span<const double> means,
                     const ResolvedRelationships& relationships, std::int64_t timestamp) {
  // A lane past the relationship list gets a signal of 0 rather than a fault.
  if (lane >= relationships.size()) return 0.0;
  const std::size_t slot = weekday_class(timestamp);
  double sum = 0.0;
  for (const auto& r : relationships[lane]) {
    if (r.target >= state.size() || r.target >= means.size()) index_fault("relationship target");
    // Worked example: weight 0.5, three periodic factors and a timestamp of class 5 use factor 1;
    // with state 2.0 and mean 1.5 at the target, the term is 0.5 x 1 x 0.5 = 0.25.
    const double factor = slot < r.periodic.size() ? r.periodic[slot] : 1.0;
    sum += r.weight * factor * (state[r.target] - means[r.target]);
  }
  return sum;
}

double market_signal(std::size_t lane, std::span<const double> state, std::span<const double> means,
                     const std::vector<std::vector<MarketRelationship>>& relationships,
                     const std::vector<std::string>& lane_ids, std::int64_t timestamp) {
  if (lane >= relationships.size()) return 0.0;
  const std::size_t slot = weekday_class(timestamp);
  double sum = 0.0;
  for (const auto& r : relationships[lane]) {
    // A linear search per relationship, costing up to one comparison per lane; an unknown target
    // id is skipped, not treated as a fault.
    const auto it = std::find(lane_ids.begin(), lane_ids.end(), r.target_lane_id);
    if (it == lane_ids.end()) continue;
    const auto j = static_cast<std::size_t>(it - lane_ids.begin());
    if (j >= state.size() || j >= means.size()) index_fault("relationship target");
    const double factor = slot < r.periodic_weights.size() ? r.periodic_weights[slot] : 1.0;
    sum += r.weight * factor * (state[j] - means[j]);
  }
  return sum;
}

LaneRows lane_deviation_rows(const LaneRows& rows, std::span<const double> reference) {
  LaneRows out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // Every row must fit within the reference; a longer reference is fine, and its tail is left
    // unread.
    if (reference.size() < r.size()) index_fault("reference");
    std::vector<double> d(r.size());
    for (std::size_t k = 0; k < r.size(); ++k) d[k] = r[k] - reference[k];
    out.push_back(std::move(d));
  }
  return out;
}

LaneRows masked_lane_deviation_rows(const LaneRows& rows, const LaneMasks& masks, std::span<const double> reference) {
  const std::size_t steps = std::min(rows.size(), masks.size());
  LaneRows out;
  out.reserve(steps);
  for (std::size_t t = 0; t < steps; ++t) {
    const auto& r = rows[t];
    const auto& m = masks[t];
    if (m.size() < r.size()) index_fault("mask");
    std::vector<double> d(r.size(), 0.0);
    for (std::size_t k = 0; k < r.size(); ++k) {
      // An unobserved entry keeps its 0 and skips the reference bound check.
      if (!m[k]) continue;
      if (k >= reference.size()) index_fault("reference");
      d[k] = r[k] - reference[k];
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<double> weekday_lane_values(const LaneRows& rows, std::span<const std::int64_t> timestamps,
                                        std::size_t lane, std::size_t w) {
  const std::size_t steps = std::min(rows.size(), timestamps.size());
  std::vector<double> out;
  for (std::size_t t = 0; t < steps; ++t) {
    // The lane bound is checked at every step, including steps of other weekday classes.
    if (lane >= rows[t].size()) index_fault("lane");
    if (weekday_class(timestamps[t]) == w) out.push_back(rows[t][lane]);
  }
  return out;
}

std::vector<double> observed_weekday_lane_values(const LaneRows& rows, const LaneMasks& masks,
                                                 std::span<const std::int64_t> timestamps, std::size_t lane,
                                                 std::size_t w) {
  const std::size_t steps = std::min({rows.size(), masks.size(), timestamps.size()});
  std::vector<double> out;
  for (std::size_t t = 0; t < steps; ++t) {
    if (lane >= masks[t].size()) index_fault("mask lane");
    if (lane >= rows[t].size()) index_fault("lane");
    if (masks[t][lane] && weekday_class(timestamps[t]) == w) out.push_back(rows[t][lane]);
  }
  return out;
}

// Both means walk the steps once, in step order, adding each contributing
// value to its lane's running sum: every lane's sum runs first to last, as a
// per-lane walk would, while the rows are read contiguously.
std::vector<double> weekday_lane_means(const LaneRows& rows, std::span<const std::int64_t> timestamps, std::size_t w,
                                       std::size_t lane_begin, std::size_t lane_end) {
  if (lane_end <= lane_begin) return {};
  const std::size_t steps = std::min(rows.size(), timestamps.size());
  const std::size_t n = lane_end - lane_begin;
  std::vector<double> sums(n, 0.0);
  // One count serves every lane because each matching step adds every lane of the range; e.g.
  // timestamps 0, 7 and 14 with w = 0 give count 3, and each lane's sum is divided by 3.
  std::size_t count = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    if (lane_end > rows[t].size()) index_fault("lane");
    if (weekday_class(timestamps[t]) != w) continue;
    const double* row = rows[t].data() + lane_begin;
    for (std::size_t k = 0; k < n; ++k) sums[k] += row[k];
    ++count;
  }
  if (count == 0) return std::vector<double>(n, 0.0);
  for (auto& s : sums) s /= static_cast<double>(count);
  return sums;
}

std::vector<double> observed_weekday_lane_means(const LaneRows& rows, const LaneMasks& masks,
                                                std::span<const std::int64_t> timestamps, std::size_t w,
                                                std::size_t lane_begin, std::size_t lane_end) {
  if (lane_end <= lane_begin) return {};
  const std::size_t steps = std::min({rows.size(), masks.size(), timestamps.size()});
  const std::size_t n = lane_end - lane_begin;
  std::vector<double> sums(n, 0.0);
  // Counts are kept per lane because the masks differ by lane: a lane observed at 2 of 3 matching
  // steps divides by 2, and a lane never observed gets 0.
  std::vector<std::size_t> counts(n, 0);
  for (std::size_t t = 0; t < steps; ++t) {
    if (lane_end > masks[t].size()) index_fault("mask lane");
    if (lane_end > rows[t].size()) index_fault("lane");
    if (weekday_class(timestamps[t]) != w) continue;
    const double* row = rows[t].data() + lane_begin;
    const auto& mask = masks[t];
    for (std::size_t k = 0; k < n; ++k)
      if (mask[lane_begin + k]) {
        sums[k] += row[k];
        ++counts[k];
      }
  }
  for (std::size_t k = 0; k < n; ++k) sums[k] = counts[k] == 0 ? 0.0 : sums[k] / static_cast<double>(counts[k]);
  return sums;
}

std::size_t joint_head_feature_count(std::size_t i, const JointHeadInputs& in) {
  const auto* embedding = lane_embedding(i, in);
  // Six fixed positions come first, then the calendar and the embedding; e.g. a calendar of 3 and
  // an 8-wide embedding give 17.
  return 6 + in.calendar.size() + (embedding ? embedding->size() : 0);
}

void write_joint_head_features(std::size_t i, const JointHeadInputs& in, std::span<double> out) {
  if (i >= in.primary.size() || i >= in.secondary.size() || i >= in.primary_means.size() ||
      i >= in.secondary_means.size())
    index_fault("lane");
  // Checking the exact length first keeps the two copies below inside `out`.
  if (out.size() != joint_head_feature_count(i, in)) index_fault("feature row");
  auto signal = [&](std::span<const double> v, std::span<const double> mu) {
    // Pre-resolved targets win when given. Otherwise both the relationship list and the lane ids
    // are needed, and without them both relationship terms are 0.
    if (in.resolved != nullptr) return market_signal(i, v, mu, *in.resolved, in.timestamp);
    if (in.relationships == nullptr || in.lane_ids == nullptr) return 0.0;
    return market_signal(i, v, mu, *in.relationships, *in.lane_ids, in.timestamp);
  };
  double mix = 0.0;
  if (in.last_mix != nullptr) {
    if (i >= in.last_mix->size()) index_fault("mix");
    mix = (*in.last_mix)[i];
  }
  out[0] = 1.0;
  out[1] = in.primary[i] - in.primary_means[i];
  out[2] = signal(in.primary, in.primary_means);
  out[3] = in.secondary[i] - in.secondary_means[i];
  out[4] = signal(in.secondary, in.secondary_means);
  out[5] = mix;
  auto it = std::copy(in.calendar.begin(), in.calendar.end(), out.begin() + 6);
  if (const auto* embedding = lane_embedding(i, in)) std::copy(embedding->begin(), embedding->end(), it);
}

std::vector<double> joint_head_features(std::size_t i, const JointHeadInputs& in) {
  // Only the primary bound is checked here, which is enough to size the row;
  // write_joint_head_features checks the rest.
  if (i >= in.primary.size()) index_fault("lane");
  std::vector<double> row(joint_head_feature_count(i, in));
  write_joint_head_features(i, in, row);
  return row;
}

LaneRows lane_joint_head_features(std::size_t lane_begin, std::size_t lane_end, const JointHeadInputs& in) {
  LaneRows out;
  out.reserve(lane_end > lane_begin ? lane_end - lane_begin : 0);
  for (std::size_t i = lane_begin; i < lane_end; ++i) out.push_back(joint_head_features(i, in));
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> RelationshipLanePairs::next_relationship_lane_pair() {
  const auto& rels = *relationships_;
  while (lane_ < rels.size()) {
    const auto& list = rels[lane_];
    while (item_ < list.size()) {
      // The item index moves past the current relationship before the lookups, so a skipped
      // relationship is not seen again and a returned one is not returned twice.
      const auto& r = list[item_++];
      const auto s = index_->find(r.source_lane_id);
      if (s == index_->end()) continue;
      const auto t = index_->find(r.target_lane_id);
      if (t == index_->end()) continue;
      // The positions come from the relationship's own source and target ids, not from the outer
      // list index lane_.
      return std::pair{s->second, t->second};
    }
    // Once every list is used up, lane_ stays at the end and each further call returns nullopt.
    ++lane_;
    item_ = 0;
  }
  return std::nullopt;
}

}  // namespace ostrel::graph_st
