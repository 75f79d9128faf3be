// MarketPanelFrame: converts the arguments in signature order with the
// interpreter lock held, reads the two expert JSON texts, and has the engine
// assemble and validate the panel.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "py/bindings/graph_st/market.hpp"
#include "py/runtime/float_list.hpp"

namespace ostrel::py::graph_st_bindings {

namespace {

constexpr Signature kInit = MarketPanelFrameClass::doc;

using Rows = std::vector<std::vector<double>>;

// A table argument as one block: a 2-D float64 array is copied once from its
// own memory, rows of one length are flattened. Ragged rows cannot be a
// block; they go to the engine as given so its checks name them.
std::optional<gst::MarketTable> table_block(const FloatRows& rows) {
  if (const double* m = rows.matrix()) {
    const std::size_t n = rows.rows() * rows.width();
    return gst::MarketTable(rows.rows(), rows.width(), std::vector<double>(m, m + n));
  }
  const Rows& lists = rows.lists();
  const std::size_t width = lists.empty() ? 0 : lists.front().size();
  std::vector<double> values;
  values.reserve(lists.size() * width);
  for (const auto& row : lists) {
    if (row.size() != width) return std::nullopt;
    values.insert(values.end(), row.begin(), row.end());
  }
  return gst::MarketTable(lists.size(), width, std::move(values));
}

// Only taken when some table is ragged, which the engine refuses.
Rows table_rows(const FloatRows& rows) {
  const double* m = rows.matrix();
  if (m == nullptr) return rows.lists();
  Rows out(rows.rows());
  for (std::size_t t = 0; t < out.size(); ++t) out[t].assign(m + t * rows.width(), m + (t + 1) * rows.width());
  return out;
}

PyResult<Ref> lane_ids(const gst::MarketPanelFrame& f) { return to_py(f.lane_ids); }
PyResult<Ref> target_names(const gst::MarketPanelFrame& f) { return to_py(f.target_names); }

}  // namespace

PyResult<gst::MarketPanelFrame> MarketPanelFrameClass::construct(Args& a) {
  const auto& s = kInit;
  OSTREL_TRY(auto lane_ids, a.get<std::vector<std::string>>(s["lane_ids"]));
  OSTREL_TRY(auto timestamps, a.get<std::vector<std::int64_t>>(s["timestamps"]));
  OSTREL_TRY(auto target_names, a.get<std::vector<std::string>>(s["target_names"]));
  OSTREL_TRY(auto primary, a.get<FloatRows>(s["primary"]));
  OSTREL_TRY(auto secondary, a.get<FloatRows>(s["secondary"]));
  OSTREL_TRY(auto origin_ids, a.get<std::vector<std::string>>(s["origin_ids"]));
  OSTREL_TRY(auto destination_ids, a.get<std::vector<std::string>>(s["destination_ids"]));
  OSTREL_TRY(auto coordinate_rows, a.get<Rows>(s["coordinates"]));
  OSTREL_TRY(auto calendar, a.get<FloatRows>(s["calendar"]));
  OSTREL_TRY(auto hierarchy_groups, a.get<std::optional<std::vector<std::vector<std::string>>>>(s["hierarchy_groups"]));
  OSTREL_TRY(auto mix, a.get<std::optional<std::vector<Rows>>>(s["mix"]));
  OSTREL_TRY(auto priors_text, a.get<std::string>(s["expert_priors_json"]));
  OSTREL_TRY(auto labels_text, a.get<std::string>(s["expert_labels_json"]));
  OSTREL_TRY(auto horizon, a.get<std::uint64_t>(s["horizon"]));
  OSTREL_TRY(auto frequency, a.get<std::string>(s["frequency"]));

  std::vector<std::array<double, 4>> coordinates;
  coordinates.reserve(coordinate_rows.size());
  for (const auto& row : coordinate_rows) {
    if (row.size() != 4)
      return fail(value_error("each coordinate row must contain origin_x, origin_y, destination_x, destination_y"));
    coordinates.push_back({row[0], row[1], row[2], row[3]});
  }
  auto priors = gst::read_expert_priors_json(priors_text);
  if (!priors) return fail(value_error("invalid expert priors JSON: " + priors.error().display()));
  auto labels = gst::read_expert_labels_json(labels_text);
  if (!labels) return fail(value_error("invalid expert labels JSON: " + labels.error().display()));
  // Without groups every lane gets an empty list (one per coordinate row), so
  // a never-observed lane is named by the pooling check.
  std::vector<std::vector<std::string>> groups =
      hierarchy_groups ? std::move(*hierarchy_groups) : std::vector<std::vector<std::string>>(coordinates.size());

  auto primary_block = table_block(primary);
  auto secondary_block = table_block(secondary);
  auto calendar_block = table_block(calendar);
  if (primary_block && secondary_block && calendar_block)
    return graph_result(gst::new_market_panel_frame_from_blocks(
        std::move(lane_ids), std::move(timestamps), std::move(target_names), std::move(*primary_block),
        std::move(*secondary_block), std::move(origin_ids), std::move(destination_ids), std::move(groups),
        std::move(coordinates), std::move(*calendar_block), std::move(mix), std::move(*priors), std::move(*labels),
        horizon, std::move(frequency)));
  return graph_result(gst::new_market_panel_frame(
      std::move(lane_ids), std::move(timestamps), std::move(target_names), table_rows(primary), table_rows(secondary),
      std::move(origin_ids), std::move(destination_ids), std::move(groups), std::move(coordinates),
      table_rows(calendar), std::move(mix), std::move(*priors), std::move(*labels), horizon, std::move(frequency)));
}

std::span<const MemberDef> MarketPanelFrameClass::members() {
  using C = MarketPanelFrameClass;
  static const MemberDef m[] = {
      property<C, &lane_ids>("lane_ids"),
      property<C, &target_names>("target_names"),
  };
  return m;
}

}  // namespace ostrel::py::graph_st_bindings

OSTREL_PY_EXPORT_CLASS(MarketPanelFrame, ::ostrel::py::graph_st_bindings::MarketPanelFrameClass)
