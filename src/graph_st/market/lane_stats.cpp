#include "graph_st/market/lane_stats.hpp"

#include <algorithm>
#include <stdexcept>

namespace ostrel::graph_st {

namespace {

[[noreturn]] void index_fault(const char* what) {
  throw std::logic_error(std::string("market lane statistics: ") + what + " index out of range");
}

double mean_in_order(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// The relationship term of one target: sum over lane i's relationships of
// (v[j] - mu[j]) * weight * periodic factor, j the first lane with the
// relationship's target id.
double relationship_term(std::size_t i, std::span<const double> v, std::span<const double> mu,
                         const JointHeadInputs& in, std::size_t c) {
  if (in.relationships == nullptr || in.lane_ids == nullptr || in.lane_ids->empty() ||
      i >= in.relationships->size())
    return 0.0;
  const auto& ids = *in.lane_ids;
  double sum = 0.0;
  for (const auto& r : (*in.relationships)[i]) {
    const auto it = std::find(ids.begin(), ids.end(), r.target_lane_id);
    if (it == ids.end()) continue;
    const auto j = static_cast<std::size_t>(it - ids.begin());
    if (j >= v.size() || j >= mu.size()) index_fault("relationship target");
    const double factor = c < r.periodic_weights.size() ? r.periodic_weights[c] : 1.0;
    sum += (v[j] - mu[j]) * r.weight * factor;
  }
  return sum;
}

}  // namespace

LaneRows lane_deviation_rows(const LaneRows& rows, std::span<const double> reference) {
  LaneRows out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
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

std::vector<double> weekday_lane_means(const LaneRows& rows, std::span<const std::int64_t> timestamps, std::size_t w,
                                       std::size_t lane_begin, std::size_t lane_end) {
  std::vector<double> out;
  out.reserve(lane_end > lane_begin ? lane_end - lane_begin : 0);
  for (std::size_t lane = lane_begin; lane < lane_end; ++lane)
    out.push_back(mean_in_order(weekday_lane_values(rows, timestamps, lane, w)));
  return out;
}

std::vector<double> observed_weekday_lane_means(const LaneRows& rows, const LaneMasks& masks,
                                                std::span<const std::int64_t> timestamps, std::size_t w,
                                                std::size_t lane_begin, std::size_t lane_end) {
  std::vector<double> out;
  out.reserve(lane_end > lane_begin ? lane_end - lane_begin : 0);
  for (std::size_t lane = lane_begin; lane < lane_end; ++lane)
    out.push_back(mean_in_order(observed_weekday_lane_values(rows, masks, timestamps, lane, w)));
  return out;
}

double market_signal(std::size_t i, std::span<const double> state, std::span<const double> means,
                     const std::vector<std::vector<MarketRelationship>>& relationships,
                     const std::vector<std::string>& lane_ids, std::int64_t timestamp) {
  JointHeadInputs in;
  in.relationships = &relationships;
  in.lane_ids = &lane_ids;
  return relationship_term(i, state, means, in, weekday_class(timestamp));
}

std::vector<double> joint_head_features(std::size_t i, const JointHeadInputs& in) {
  if (i >= in.primary.size() || i >= in.secondary.size() || i >= in.primary_means.size() ||
      i >= in.secondary_means.size())
    index_fault("lane");
  const std::size_t c = weekday_class(in.timestamp);
  const std::vector<double>* embedding =
      in.neural_embeddings != nullptr && i < in.neural_embeddings->size() ? &(*in.neural_embeddings)[i] : nullptr;
  std::vector<double> row;
  row.reserve(6 + in.calendar.size() + (embedding ? embedding->size() : 0));
  row.push_back(1.0);
  row.push_back(in.primary[i] - in.primary_means[i]);
  row.push_back(relationship_term(i, in.primary, in.primary_means, in, c));
  row.push_back(in.secondary[i] - in.secondary_means[i]);
  row.push_back(relationship_term(i, in.secondary, in.secondary_means, in, c));
  double mix = 0.0;
  if (in.last_mix != nullptr) {
    if (i >= in.last_mix->size()) index_fault("mix");
    mix = (*in.last_mix)[i];
  }
  row.push_back(mix);
  row.insert(row.end(), in.calendar.begin(), in.calendar.end());
  if (embedding) row.insert(row.end(), embedding->begin(), embedding->end());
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
      const auto& r = list[item_++];
      const auto s = index_->find(r.source_lane_id);
      if (s == index_->end()) continue;
      const auto t = index_->find(r.target_lane_id);
      if (t == index_->end()) continue;
      return std::pair{s->second, t->second};
    }
    ++lane_;
    item_ = 0;
  }
  return std::nullopt;
}

}  // namespace ostrel::graph_st
