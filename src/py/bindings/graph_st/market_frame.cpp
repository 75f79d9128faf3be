// MarketPanelFrame: converts the arguments in signature order with the
// interpreter lock held, reads the two expert JSON texts, and has the engine
// assemble and validate the panel.
#include <algorithm>
#include <array>
#include <cstring>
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

// A [time][column] table argument. A NumPy array goes through FloatRows (a
// C-contiguous float64 one is read in place); anything else is read row by
// row exactly as a list of float lists is, each row's values written straight
// into one block, so a list of lists is copied once.
struct TableArg {
  std::optional<FloatRows> array;
  std::vector<double> values;       // the rows one after another
  std::vector<std::size_t> widths;  // each row's length
};

// Rows of one length: the table can be a block.
bool rectangular(const TableArg& table) {
  if (table.array) {
    const FloatRows& rows = *table.array;
    if (rows.matrix() != nullptr) return true;
    const Rows& lists = rows.lists();
    return std::ranges::all_of(lists, [&](const auto& row) { return row.size() == lists.front().size(); });
  }
  return std::ranges::all_of(table.widths, [&](std::size_t w) { return w == table.widths.front(); });
}

// The table as one block; it must be rectangular. Takes the values.
gst::MarketTable take_block(TableArg& table) {
  if (table.array) {
    const FloatRows& rows = *table.array;
    if (const double* m = rows.matrix())
      return gst::MarketTable(rows.rows(), rows.width(), std::vector<double>(m, m + rows.rows() * rows.width()));
    const Rows& lists = rows.lists();
    const std::size_t width = lists.empty() ? 0 : lists.front().size();
    std::vector<double> values;
    values.reserve(lists.size() * width);
    for (const auto& row : lists) values.insert(values.end(), row.begin(), row.end());
    return gst::MarketTable(lists.size(), width, std::move(values));
  }
  const std::size_t width = table.widths.empty() ? 0 : table.widths.front();
  return gst::MarketTable(table.widths.size(), width, std::move(table.values));
}

// Only taken when some table is ragged, which the engine refuses.
Rows table_rows(const TableArg& table) {
  if (table.array) {
    const FloatRows& rows = *table.array;
    const double* m = rows.matrix();
    if (m == nullptr) return rows.lists();
    Rows out(rows.rows());
    for (std::size_t t = 0; t < out.size(); ++t) out[t].assign(m + t * rows.width(), m + (t + 1) * rows.width());
    return out;
  }
  Rows out;
  out.reserve(table.widths.size());
  auto at = table.values.begin();
  for (std::size_t w : table.widths) {
    out.emplace_back(at, at + static_cast<std::ptrdiff_t>(w));
    at += static_cast<std::ptrdiff_t>(w);
  }
  return out;
}

}  // namespace

}  // namespace ostrel::py::graph_st_bindings

namespace ostrel::py {

template <>
struct FromPy<graph_st_bindings::TableArg> {
  static PyResult<graph_st_bindings::TableArg> convert(PyObject* object) {
    graph_st_bindings::TableArg out;
    if (std::strcmp(Py_TYPE(object)->tp_name, "numpy.ndarray") == 0) {
      auto rows = FromPy<FloatRows>::convert(object);
      if (!rows) return fail(std::move(rows).error());
      out.array.emplace(std::move(*rows));
      return out;
    }
    // The list-of-float-lists rule, row by row.
    auto n = sequence_length(object);
    if (!n) return fail(std::move(n).error());
    auto it = sequence_iter(object);
    if (!it) return fail(std::move(it).error());
    out.widths.reserve(static_cast<std::size_t>(*n));
    while (PyObject* raw = PyIter_Next(it->get())) {
      Ref item = Ref::steal(raw);
      const std::size_t before = out.values.size();
      if (auto ok = append_float_list_from_py(item.get(), out.values); !ok) return fail(std::move(ok).error());
      const std::size_t width = out.values.size() - before;
      if (out.widths.empty()) out.values.reserve(static_cast<std::size_t>(*n) * width);
      out.widths.push_back(width);
    }
    if (PyErr_Occurred()) return fail(PendingPyError::fetch());
    return out;
  }
  static PyResult<graph_st_bindings::TableArg> from_default(const DefaultValue&) { bad_default("a list"); }
};

}  // namespace ostrel::py

namespace ostrel::py::graph_st_bindings {

namespace {

PyResult<Ref> lane_ids(const gst::MarketPanelFrame& f) { return to_py(f.lane_ids); }
PyResult<Ref> target_names(const gst::MarketPanelFrame& f) { return to_py(f.target_names); }

}  // namespace

PyResult<gst::MarketPanelFrame> MarketPanelFrameClass::construct(Args& a) {
  const auto& s = kInit;
  OSTREL_TRY(auto lane_ids, a.get<std::vector<std::string>>(s["lane_ids"]));
  OSTREL_TRY(auto timestamps, a.get<std::vector<std::int64_t>>(s["timestamps"]));
  OSTREL_TRY(auto target_names, a.get<std::vector<std::string>>(s["target_names"]));
  OSTREL_TRY(auto primary, a.get<TableArg>(s["primary"]));
  OSTREL_TRY(auto secondary, a.get<TableArg>(s["secondary"]));
  OSTREL_TRY(auto origin_ids, a.get<std::vector<std::string>>(s["origin_ids"]));
  OSTREL_TRY(auto destination_ids, a.get<std::vector<std::string>>(s["destination_ids"]));
  OSTREL_TRY(auto coordinate_rows, a.get<Rows>(s["coordinates"]));
  OSTREL_TRY(auto calendar, a.get<TableArg>(s["calendar"]));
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

  // Ragged rows cannot be blocks: then every table goes to the engine as rows,
  // whose checks name the first fault in their order.
  if (rectangular(primary) && rectangular(secondary) && rectangular(calendar))
    return graph_result(gst::new_market_panel_frame_from_blocks(
        std::move(lane_ids), std::move(timestamps), std::move(target_names), take_block(primary),
        take_block(secondary), std::move(origin_ids), std::move(destination_ids), std::move(groups),
        std::move(coordinates), take_block(calendar), std::move(mix), std::move(*priors), std::move(*labels), horizon,
        std::move(frequency)));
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
