/*
 * Validates market panel frames and builds them from nested rows or from ready row-major blocks.
 * The template validate_frame holds every check in a fixed order and returns the first failure. It
 * takes the tables and the mix apart from the frame, so new_market_panel_frame can check its
 * nested rows before flattening them, while validate_market_panel_frame and the block constructor
 * pass the frame's own blocks. The two check_mix overloads apply the same shape and finiteness
 * rules, with the same messages, to a nested mix and to a flattened GraphCovariates block.
 */
#include "graph_st/market/frame.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "forecast/numeric.hpp"

namespace ostrel::graph_st {

namespace {

using NestedMix = std::vector<std::vector<std::vector<double>>>;

constexpr const char* kMixShape = "mix must have shape [time, lane, feature]";
constexpr const char* kMixCells = "mix features must be nonempty, finite, and rectangular";

// Shape is checked first: steps rows of `lanes` cells each. Only then is the first cell read for
// the feature count; validate_frame reaches this call only with lanes and steps above zero.
GraphResult<void> check_mix(const NestedMix& mix, std::size_t steps, std::size_t lanes) {
  if (mix.size() != steps ||
      std::any_of(mix.begin(), mix.end(), [lanes](const auto& row) { return row.size() != lanes; }))
    return graph_invalid(kMixShape);
  const std::size_t features = mix.front().front().size();
  // Every cell must share the first cell's nonzero length and hold only finite values; `break`
  // leaves the inner loop and `ok` stops the outer one.
  bool ok = features >= 1;
  for (std::size_t t = 0; ok && t < steps; ++t)
    for (const auto& cell : mix[t])
      if (cell.size() != features || !forecast::all_finite(cell)) {
        ok = false;
        break;
      }
  if (!ok) return graph_invalid(kMixCells);
  return {};
}

// The block's shape is its declared counts, and the value count must match them. For example, 10
// steps, 3 lanes and 2 features need 60 values.
GraphResult<void> check_mix(const GraphCovariates& mix, std::size_t steps, std::size_t lanes) {
  if (mix.time_count != steps || mix.node_count != lanes) return graph_invalid(kMixShape);
  if (mix.feature_count == 0 || mix.values.size() != steps * lanes * mix.feature_count ||
      !forecast::all_finite(mix.values))
    return graph_invalid(kMixCells);
  return {};
}

// The frame checks in order. The three tables and the mix are the frame's
// blocks, or the nested rows a constructor received (whose row lengths are
// then checked too); the other members are read from the frame.
template <class Table, class Mix>
GraphResult<void> validate_frame(const MarketPanelFrame& f, const Table& primary, const Table& secondary,
                                 const Table& calendar, const std::optional<Mix>& mix) {
  const std::size_t lanes = f.lane_ids.size();
  const std::size_t steps = f.timestamps.size();
  // horizon < steps with horizon at least 1 guarantees two or more time rows, which the
  // calendar[0] read below relies on.
  if (lanes == 0 || f.horizon == 0 || f.horizon >= steps)
    return graph_invalid("market frame requires lanes and more rows than a positive horizon");
  if (f.target_names.size() != 2 || f.target_names[0].empty() || f.target_names[1].empty() ||
      f.target_names[0] == f.target_names[1])
    return graph_invalid("market frame requires two distinct nonempty target names");
  // row_count lets the same check serve nested rows and blocks.
  if (row_count(primary) != steps || row_count(secondary) != steps || row_count(calendar) != steps ||
      f.origin_ids.size() != lanes || f.destination_ids.size() != lanes || f.hierarchy_groups.size() != lanes ||
      f.coordinates.size() != lanes)
    return graph_invalid("market frame dimensions do not agree");
  // Written as !(a < b) so that both equal and decreasing neighbours fail.
  for (std::size_t t = 1; t < steps; ++t)
    if (!(f.timestamps[t - 1] < f.timestamps[t])) return graph_invalid("market timestamps must be strictly increasing");
  // The calendar width is the first row's length, possibly 0, and every row must match it.
  const std::size_t width = calendar[0].size();
  for (std::size_t t = 0; t < steps; ++t) {
    const std::span<const double> row(calendar[t]);
    if (row.size() != width || !forecast::all_finite(row))
      return graph_invalid("calendar features must be finite and rectangular");
  }
  for (std::size_t t = 0; t < steps; ++t) {
    const std::span<const double> p(primary[t]);
    const std::span<const double> s(secondary[t]);
    bool ok = p.size() == lanes && s.size() == lanes;
    for (std::size_t k = 0; ok && k < lanes; ++k)
      ok = (std::isnan(p[k]) || (std::isfinite(p[k]) && p[k] > 0.0)) && std::isfinite(s[k]) && s[k] >= 0.0;
    if (!ok)
      return graph_invalid(
          "primary observations must be positive or NaN and secondary target nonnegative with shape [time, lane]");
  }
  // A lane with a hierarchy group may be wholly unobserved; an ungrouped lane needs at least one
  // observed primary value.
  for (std::size_t k = 0; k < lanes; ++k) {
    if (!f.hierarchy_groups[k].empty()) continue;
    bool observed = false;
    for (std::size_t t = 0; t < steps && !observed; ++t) observed = !std::isnan(primary[t][k]);
    if (!observed)
      return graph_invalid(fmt::format(
          "lane '{}' has no observed primary values and no hierarchy group for partial pooling", f.lane_ids[k]));
  }
  for (const auto& c : f.coordinates)
    if (!forecast::all_finite(c))
      return graph_invalid("lane coordinates must be finite");
  // The mix is checked after the lane and step counts are known to agree.
  if (mix) OSTREL_TRY_VOID(check_mix(*mix, steps, lanes));
  // Two lanes with one id would make every lookup by id (relationships,
  // priors, labels, head features) pick one of them silently.
  std::set<std::string_view> ids;
  for (const auto& id : f.lane_ids)
    if (!ids.insert(id).second) return graph_invalid(fmt::format("lane id '{}' appears more than once", id));
  // Priors are checked against the id set, so this loop runs only after duplicate ids have been
  // rejected.
  for (const auto& p : f.expert_priors)
    if (!ids.contains(p.source_lane_id) || !ids.contains(p.target_lane_id) || !std::isfinite(p.weight) ||
        p.weight < 0.0 || p.version.empty())
      return graph_invalid("expert priors must reference known lanes with a nonnegative finite weight and version");
  // A label's timestamp must equal one of the frame's timestamps exactly.
  for (const auto& l : f.expert_labels)
    if (!ids.contains(l.lane_id) ||
        std::find(f.timestamps.begin(), f.timestamps.end(), l.timestamp) == f.timestamps.end() ||
        l.version.empty())
      return graph_invalid("expert labels must reference a known lane, observed timestamp, and version");
  return {};
}

}  // namespace

GraphResult<void> validate_market_panel_frame(const MarketPanelFrame& f) {
  return validate_frame(f, f.primary, f.secondary, f.calendar, f.mix);
}

namespace {

// Checked: steps x lanes cells of one width.
GraphCovariates mix_block(const NestedMix& mix) {
  // Dimensions are taken from the first row and cell, whose shape validation has checked. Cells
  // are appended row by row, so time t, lane l, feature k sits at (t * lanes + l) * features + k.
  GraphCovariates block{mix.size(), mix.front().size(), mix.front().front().size(), {}};
  block.values.reserve(block.time_count * block.node_count * block.feature_count);
  for (const auto& row : mix)
    for (const auto& cell : row) block.values.insert(block.values.end(), cell.begin(), cell.end());
  return block;
}

}  // namespace

GraphResult<MarketPanelFrame> new_market_panel_frame(
    std::vector<std::string> lane_ids, std::vector<std::int64_t> timestamps, std::vector<std::string> target_names,
    MarketTableRows primary, MarketTableRows secondary, std::vector<std::string> origin_ids,
    std::vector<std::string> destination_ids, std::vector<std::vector<std::string>> hierarchy_groups,
    std::vector<std::array<double, 4>> coordinates, MarketTableRows calendar, std::optional<NestedMix> mix,
    std::vector<ExpertRelationshipPrior> expert_priors, std::vector<ExpertEventLabel> expert_labels,
    std::uint64_t horizon, std::string frequency) {
  // The tables and the mix are left empty in f so that validation reads the nested arguments; the
  // other members must already be in f for validation.
  MarketPanelFrame f{std::move(lane_ids),        std::move(timestamps),       std::move(target_names),
                     {},                         {},                          std::move(origin_ids),
                     std::move(destination_ids), std::move(hierarchy_groups), std::move(coordinates),
                     {},                         std::nullopt,                std::move(expert_priors),
                     std::move(expert_labels),   horizon,                     std::move(frequency)};
  OSTREL_TRY_VOID(validate_frame(f, primary, secondary, calendar, mix));
  // Checked above: every row of a table has its first row's length.
  f.primary = time_node_table<double>(primary);
  f.secondary = time_node_table<double>(secondary);
  f.calendar = time_node_table<double>(calendar);
  if (mix) f.mix = mix_block(*mix);
  return f;
}

GraphResult<MarketPanelFrame> new_market_panel_frame_from_blocks(
    std::vector<std::string> lane_ids, std::vector<std::int64_t> timestamps, std::vector<std::string> target_names,
    MarketTable primary, MarketTable secondary, std::vector<std::string> origin_ids,
    std::vector<std::string> destination_ids, std::vector<std::vector<std::string>> hierarchy_groups,
    std::vector<std::array<double, 4>> coordinates, MarketTable calendar, std::optional<NestedMix> mix,
    std::vector<ExpertRelationshipPrior> expert_priors, std::vector<ExpertEventLabel> expert_labels,
    std::uint64_t horizon, std::string frequency) {
  MarketPanelFrame f{std::move(lane_ids),        std::move(timestamps),       std::move(target_names),
                     std::move(primary),         std::move(secondary),        std::move(origin_ids),
                     std::move(destination_ids), std::move(hierarchy_groups), std::move(coordinates),
                     std::move(calendar),        std::nullopt,                std::move(expert_priors),
                     std::move(expert_labels),   horizon,                     std::move(frequency)};
  // The tables are already blocks in f; only the mix still arrives nested and is flattened after
  // validation.
  OSTREL_TRY_VOID(validate_frame(f, f.primary, f.secondary, f.calendar, mix));
  if (mix) f.mix = mix_block(*mix);
  return f;
}

}  // namespace ostrel::graph_st
