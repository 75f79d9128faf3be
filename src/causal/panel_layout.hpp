// A panel's rows and edges as dense unit and time indices, built once so
// that repeated estimates on one panel (placebo runs, design runs) test
// membership with flags instead of ordered sets of texts. Unit index i is
// the i-th unit in text order, time index t the t-th label in text order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "causal/panel.hpp"

namespace ostrel::causal {

struct PanelLayout {
  std::vector<std::string> units;   // text order
  std::vector<std::string> times;   // text order
  std::vector<std::uint32_t> row_unit;
  std::vector<std::uint32_t> row_time;
  std::vector<double> row_outcome;  // contiguous copies: estimates scan these, not the rows
  // Rows of unit u, in row order: unit_rows[unit_row_offsets[u] .. unit_row_offsets[u + 1]).
  std::vector<std::uint32_t> unit_row_offsets;
  std::vector<std::uint32_t> unit_rows;
  std::vector<std::uint8_t> unit_treated;
  // (latitude, longitude) of the unit's first row that has both.
  std::vector<std::optional<std::array<double, 2>>> unit_coordinates;
  std::vector<std::uint32_t> edge_from;
  std::vector<std::uint32_t> edge_to;

  std::optional<std::uint32_t> unit_index(std::string_view id) const;
  // Time indices below the result order strictly before `intervention_time`.
  std::uint32_t time_cut(std::string_view intervention_time) const;
  // A flag per unit for the ids of `list` (ids that are no unit are ignored).
  std::vector<std::uint8_t> unit_mask(const std::vector<std::string>& list) const;
};

PanelLayout make_panel_layout(const GeoCausalPanel& panel);

}  // namespace ostrel::causal
