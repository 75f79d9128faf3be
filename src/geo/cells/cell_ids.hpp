// H3 and S2 cell ids: text and range rules, a synthetic parent key for H3
// cells, and sorted duplicate-free cell sets (the shape of the sparse-set
// columns of the boosting matrix). Ids are opaque unsigned 64-bit numbers:
// no bit of an id is decoded or checked against the H3 or S2 layouts, and no
// H3 or S2 library is involved.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "geo/error.hpp"

namespace ostrel::geo {

using CellId = std::uint64_t;
using CellSet = std::vector<CellId>;  // ascending, no repeats

enum class CellGrid { H3, S2 };

// Trimmed of Unicode white space; "0x"/"0X" selects hexadecimal; otherwise an
// all-digit text is decimal and any other text hexadecimal ("+123" is 0x123).
GeoResult<CellId> normalize_h3_id(std::string_view text);
// As above, but a text without the prefix is always decimal.
GeoResult<CellId> normalize_s2_id(std::string_view text);

// 0..15 and 0..30; else "<field> must be between 0 and <max>".
GeoResult<std::uint8_t> normalize_h3_resolution(std::uint64_t value, std::string_view field_name);
GeoResult<std::uint8_t> normalize_s2_level(std::uint64_t value, std::string_view field_name);
// The value when finite; else "<field> must be a finite coordinate".
GeoResult<double> normalize_coordinate(double value, std::string_view field_name);

// Every parent strictly below the child resolution or level.
GeoResult<void> validate_parent_levels(std::uint8_t child, std::span<const std::uint8_t> parents, CellGrid grid);

// A SYNTHETIC key standing for "cell at a coarser resolution", NOT the H3
// index of the parent cell: 2^63 | parent << 56 | cell >> 3 (r - p).
// The top bit is always set, so keys sort after every ordinary cell id below
// 2^63. A resolution above 15 is refused ("resolution must be between 0 and
// 15"), so the shift never exceeds 45 bits.
GeoResult<CellId> h3_scaffold_parent_id(CellId cell, std::uint8_t resolution, std::uint8_t parent_resolution);

// Every cell with its scaffold key per parent resolution, as one cell set
// (the resolution checked as above, then every parent below it).
GeoResult<CellSet> expand_h3_sparse_set(std::span<const CellId> cells, std::uint8_t resolution,
                                         std::span<const std::uint8_t> parent_resolutions);

CellSet assemble_sparse_row(CellId child, std::span<const CellId> parents);
// Row i: child i with entry i of every parent column.
GeoResult<std::vector<CellSet>> assemble_sparse_column(std::span<const CellId> children,
                                                        std::span<const std::vector<CellId>> parent_columns);
// Each route's cells as a set; a route without cells is refused.
GeoResult<std::vector<CellSet>> assemble_route_sparse_rows(std::span<const std::vector<CellId>> route_cells);

GeoResult<void> validate_equal_row_count(std::string_view name, std::uint64_t actual, std::uint64_t expected);

// Sorts ascending and drops repeats (parallel radix sort for large inputs).
void sort_unique_cells(CellSet& cells);

}  // namespace ostrel::geo
