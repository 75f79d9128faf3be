/*
 * Turns a panel into dense indices with one pass over its rows and one over its edges. Each unit
 * id and time label becomes its position in the sorted lists from units() and times(), found by
 * binary search. A counting sort then groups rows by unit, so each unit's rows form one slice of
 * unit_rows in their original order. unit_index, time_cut and unit_mask answer lookups on the
 * finished layout with the same search.
 */
#include "causal/panel_layout.hpp"

#include <algorithm>

namespace ostrel::causal {

namespace {

// Gives the position of the first element not less than s. That is the index of s when s is
// present, and otherwise its insertion point, which can be as large as sorted.size().
std::uint32_t position_of(const std::vector<std::string>& sorted, std::string_view s) {
  return static_cast<std::uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), s) - sorted.begin());
}

}  // namespace

PanelLayout make_panel_layout(const GeoCausalPanel& panel) {
  PanelLayout l;
  const auto& rows = panel.rows();
  l.units = panel.units();
  l.times = panel.times();
  const std::size_t n_units = l.units.size();
  l.row_unit.resize(rows.size());
  l.row_time.resize(rows.size());
  l.row_outcome.resize(rows.size());
  l.unit_treated.assign(n_units, 0);
  l.unit_coordinates.assign(n_units, std::nullopt);
  // Counts go in at u + 1 so that the running sum below leaves slot u holding the place where unit
  // u's rows start.
  l.unit_row_offsets.assign(n_units + 1, 0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::uint32_t u = position_of(l.units, rows[r].unit_id);
    l.row_unit[r] = u;
    l.row_time[r] = position_of(l.times, rows[r].time);
    l.row_outcome[r] = rows[r].outcome;
    if (rows[r].treated) l.unit_treated[u] = 1;
    if (!l.unit_coordinates[u] && rows[r].latitude && rows[r].longitude) {
      l.unit_coordinates[u] = std::array<double, 2>{*rows[r].latitude, *rows[r].longitude};
    }
    ++l.unit_row_offsets[u + 1];
  }
  // Units A, B with rows A, B, A: the counts [0, 2, 1] become offsets [0, 2, 3], and the scatter
  // then gives unit_rows [0, 2, 1].
  for (std::size_t u = 0; u < n_units; ++u) l.unit_row_offsets[u + 1] += l.unit_row_offsets[u];
  l.unit_rows.resize(rows.size());
  std::vector<std::uint32_t> fill(l.unit_row_offsets.begin(), l.unit_row_offsets.end() - 1);
  for (std::size_t r = 0; r < rows.size(); ++r) l.unit_rows[fill[l.row_unit[r]]++] = static_cast<std::uint32_t>(r);
  const auto& edges = panel.spatial_weights();
  l.edge_from.resize(edges.size());
  l.edge_to.resize(edges.size());
  for (std::size_t e = 0; e < edges.size(); ++e) {
    l.edge_from[e] = position_of(l.units, edges[e].from);
    l.edge_to[e] = position_of(l.units, edges[e].to);
  }
  return l;
}

std::optional<std::uint32_t> PanelLayout::unit_index(std::string_view id) const {
  const std::uint32_t p = position_of(units, id);
  // Without the equality test, an absent id would get the index of its neighbour.
  if (p < units.size() && units[p] == id) return p;
  return std::nullopt;
}

std::uint32_t PanelLayout::time_cut(std::string_view intervention_time) const {
  // Times a, b, c: a cut at b gives 1, and a cut at bb gives 2.
  return position_of(times, intervention_time);
}

std::vector<std::uint8_t> PanelLayout::unit_mask(const std::vector<std::string>& list) const {
  std::vector<std::uint8_t> mask(units.size(), 0);
  for (const std::string& id : list) {
    if (auto u = unit_index(id)) mask[*u] = 1;
  }
  return mask;
}

}  // namespace ostrel::causal
