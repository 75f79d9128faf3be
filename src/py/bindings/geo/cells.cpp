// H3 and S2 cell ids from Python: id texts, resolutions and levels,
// coordinates and row counts checked by the cell-id rules, and sparse cell
// sets. The scalar functions keep the interpreter lock; the parent
// validations and the list-shaped assemblies release it on their own copies.
// Failures raise ValueError "invalid input: <message>".
#include <cstdint>
#include <string>
#include <vector>

#include "geo/cells/cell_ids.hpp"
#include "py/bindings/geo/common.hpp"

namespace ostrel::py::geo_bindings {

namespace {

// Indexing a Signature by a parameter name gives that parameter's position, which is what
// Args::get takes, so each name looked up below must appear in the matching signature text.
constexpr Signature kH3Id = "h3_normalize_id_text(value)\n--\n\n"
                            "The H3 id of a decimal or hexadecimal text (\"0x\" prefix optional) as an int.";
constexpr Signature kS2Id = "s2_normalize_id_text(value)\n--\n\n"
                            "The S2 id of a decimal or \"0x\"-prefixed hexadecimal text as an int.";
constexpr Signature kH3Resolution = "h3_normalize_resolution_value(value, field_name)\n--\n\n"
                                    "value when it is an H3 resolution (0..15).";
constexpr Signature kS2Level = "s2_normalize_level_value(value, field_name)\n--\n\n"
                               "value when it is an S2 level (0..30).";
constexpr Signature kCoordinate = "geo_normalize_coordinate_value(value, field_name)\n--\n\n"
                                  "value when it is a finite coordinate.";
// validate_parents reads these two signatures' arguments by position, not by name, so both must
// keep the resolution or level first and the parent list second.
constexpr Signature kH3Parents = "h3_validate_parent_resolutions_value(resolution, parent_resolutions)\n--\n\n"
                                 "None when every parent resolution is below resolution.";
constexpr Signature kS2Parents = "s2_validate_parent_levels_value(level, parent_levels)\n--\n\n"
                                 "None when every parent level is below level.";
constexpr Signature kRowCount = "geo_validate_equal_row_count_value(name, actual, expected)\n--\n\n"
                                "None when a coordinate feature has the expected number of rows.";
constexpr Signature kScaffold = "h3_scaffold_parent_id_value(cell, resolution, parent_resolution)\n--\n\n"
                                "The synthetic sparse-set key (top bit set) of the cell's parent at parent_resolution.";
constexpr Signature kExpand = "h3_expand_sparse_set_value(values, resolution, parent_resolutions)\n--\n\n"
                              "The cells with their scaffold parent keys, sorted and without repeats.";
constexpr Signature kSparseRow = "geo_assemble_sparse_row_value(child, parents)\n--\n\n"
                                 "The child and parent ids, sorted and without repeats.";
constexpr Signature kSparseColumn = "geo_assemble_sparse_column_value(children, parent_columns)\n--\n\n"
                                    "Per child, the child and the same row of every parent column as a sorted set.";
constexpr Signature kRouteCellRows = "geo_assemble_route_sparse_rows_value(route_cells)\n--\n\n"
                                 "Each route's cell ids, sorted and without repeats.";

using U64Rows = std::vector<std::vector<std::uint64_t>>;

// Parsing, the hexadecimal form and range checks all happen in geo::normalize_h3_id; this wrapper
// only turns the str into a std::string and the resulting 64-bit id back into a Python int.
PyResult<Ref> h3_normalize_id_text(Args& a) {
  OSTREL_TRY(auto text, a.get<std::string>(kH3Id["value"]));
  OSTREL_TRY(auto id, geo::normalize_h3_id(text));
  return to_py(id);
}

// Same shape as the H3 form. The difference in accepted texts (hexadecimal needs "0x" here, per
// the doc text) comes from geo::normalize_s2_id, not from this code.
PyResult<Ref> s2_normalize_id_text(Args& a) {
  OSTREL_TRY(auto text, a.get<std::string>(kS2Id["value"]));
  OSTREL_TRY(auto id, geo::normalize_s2_id(text));
  return to_py(id);
}

// A negative value wraps to a huge unsigned one: out of range with the same message.
PyResult<Ref> h3_normalize_resolution_value(Args& a) {
  OSTREL_TRY(auto value, a.get<std::int64_t>(kH3Resolution["value"]));
  OSTREL_TRY(auto field, a.get<std::string>(kH3Resolution["field_name"]));
  // Worked case: value -1 casts to 18446744073709551615, far above 15, so the core reports an
  // ordinary out-of-range value named by field rather than a separate sign error.
  OSTREL_TRY(auto r, geo::normalize_h3_resolution(static_cast<std::uint64_t>(value), field));
  // Widened so to_py yields a Python int; brace initialization refuses at compile time any
  // narrowing conversion from the core's result type.
  return to_py(std::uint64_t{r});
}

// Mirrors the H3 resolution function, with the level rules of geo::normalize_s2_level and the same
// wrap of negative values.
PyResult<Ref> s2_normalize_level_value(Args& a) {
  OSTREL_TRY(auto value, a.get<std::int64_t>(kS2Level["value"]));
  OSTREL_TRY(auto field, a.get<std::string>(kS2Level["field_name"]));
  OSTREL_TRY(auto r, geo::normalize_s2_level(static_cast<std::uint64_t>(value), field));
  return to_py(std::uint64_t{r});
}

// Returns the value the core gives back, so a caller can write x =
// geo_normalize_coordinate_value(x, "x") and get either the checked number or the ValueError.
PyResult<Ref> geo_normalize_coordinate_value(Args& a) {
  OSTREL_TRY(auto value, a.get<double>(kCoordinate["value"]));
  OSTREL_TRY(auto field, a.get<std::string>(kCoordinate["field_name"]));
  OSTREL_TRY(auto v, geo::normalize_coordinate(value, field));
  return to_py(v);
}

// One body serves both grids: the H3 and S2 signatures name the parameters differently, so they
// are read by position 0 and 1, and the CellGrid argument picks which rules the core applies.
PyResult<Ref> validate_parents(Args& a, geo::CellGrid grid) {
  OSTREL_TRY(auto child, a.get<std::uint8_t>(0));
  OSTREL_TRY(auto parents, a.get<std::vector<std::uint8_t>>(1));
  // Both arguments are plain C++ values by now, so the lambda touches no Python object while the
  // lock is down; a failure it returns is raised after the lock is taken back.
  OSTREL_TRY_VOID(release_gil([&] { return geo::validate_parent_levels(child, parents, grid); }));
  return none();
}
PyResult<Ref> h3_validate_parent_resolutions_value(Args& a) { return validate_parents(a, geo::CellGrid::H3); }
PyResult<Ref> s2_validate_parent_levels_value(Args& a) { return validate_parents(a, geo::CellGrid::S2); }

// Runs with the lock held: three scalars and one comparison in the core leave nothing worth
// releasing it for.
PyResult<Ref> geo_validate_equal_row_count_value(Args& a) {
  OSTREL_TRY(auto name, a.get<std::string>(kRowCount["name"]));
  OSTREL_TRY(auto actual, a.get<std::uint64_t>(kRowCount["actual"]));
  OSTREL_TRY(auto expected, a.get<std::uint64_t>(kRowCount["expected"]));
  OSTREL_TRY_VOID(geo::validate_equal_row_count(name, actual, expected));
  return none();
}

PyResult<Ref> h3_scaffold_parent_id_value(Args& a) {
  OSTREL_TRY(auto cell, a.get<std::uint64_t>(kScaffold["cell"]));
  OSTREL_TRY(auto resolution, a.get<std::uint8_t>(kScaffold["resolution"]));
  OSTREL_TRY(auto parent, a.get<std::uint8_t>(kScaffold["parent_resolution"]));
  OSTREL_TRY(auto key, geo::h3_scaffold_parent_id(cell, resolution, parent));
  return to_py(key);
}

// The input values and parent list are converted before the lock is released; the core expands and
// sorts, and only the final to_py builds Python objects.
PyResult<Ref> h3_expand_sparse_set_value(Args& a) {
  OSTREL_TRY(auto values, a.get<std::vector<std::uint64_t>>(kExpand["values"]));
  OSTREL_TRY(auto resolution, a.get<std::uint8_t>(kExpand["resolution"]));
  OSTREL_TRY(auto parents, a.get<std::vector<std::uint8_t>>(kExpand["parent_resolutions"]));
  OSTREL_TRY(auto set, release_gil([&] { return geo::expand_h3_sparse_set(values, resolution, parents); }));
  return to_py(set);
}

// A single row is small, so it is assembled with the lock held; unlike the functions around it, no
// OSTREL_TRY is needed because geo::assemble_sparse_row's result is converted directly.
PyResult<Ref> geo_assemble_sparse_row_value(Args& a) {
  OSTREL_TRY(auto child, a.get<std::uint64_t>(kSparseRow["child"]));
  OSTREL_TRY(auto parents, a.get<std::vector<std::uint64_t>>(kSparseRow["parents"]));
  return to_py(geo::assemble_sparse_row(child, parents));
}

PyResult<Ref> geo_assemble_sparse_column_value(Args& a) {
  OSTREL_TRY(auto children, a.get<std::vector<std::uint64_t>>(kSparseColumn["children"]));
  OSTREL_TRY(auto columns, a.get<U64Rows>(kSparseColumn["parent_columns"]));
  OSTREL_TRY(auto rows, release_gil([&] { return geo::assemble_sparse_column(children, columns); }));
  // The pause starts only after the core returns: the lock-free step allocates no Python objects,
  // and the collector stays off just while to_py builds the nested lists, restoring its earlier
  // state when pause leaves scope on return.
  GcPause pause;
  return to_py(rows);
}

PyResult<Ref> geo_assemble_route_sparse_rows_value(Args& a) {
  OSTREL_TRY(auto routes, a.get<U64Rows>(kRouteCellRows["route_cells"]));
  OSTREL_TRY(auto rows, release_gil([&] { return geo::assemble_route_sparse_rows(routes); }));
  // Same pattern as the column assembly: the work runs without the lock, then the collector is
  // paused for the conversion of the row list.
  GcPause pause;
  return to_py(rows);
}

}  // namespace

}  // namespace ostrel::py::geo_bindings

namespace gb = ::ostrel::py::geo_bindings;
// The Python name comes from stringizing the C++ name, so each exported function is named exactly
// as its definition above, and its docstring is the matching signature's doc text.
#define OSTREL_CELL_FUNCTION(name, sig) \
  OSTREL_PY_EXPORT_FUNCTION(name, ::ostrel::py::function<&gb::name>(#name, gb::sig.doc))
OSTREL_CELL_FUNCTION(h3_normalize_id_text, kH3Id)
OSTREL_CELL_FUNCTION(s2_normalize_id_text, kS2Id)
OSTREL_CELL_FUNCTION(h3_normalize_resolution_value, kH3Resolution)
OSTREL_CELL_FUNCTION(s2_normalize_level_value, kS2Level)
OSTREL_CELL_FUNCTION(geo_normalize_coordinate_value, kCoordinate)
OSTREL_CELL_FUNCTION(h3_validate_parent_resolutions_value, kH3Parents)
OSTREL_CELL_FUNCTION(s2_validate_parent_levels_value, kS2Parents)
OSTREL_CELL_FUNCTION(geo_validate_equal_row_count_value, kRowCount)
OSTREL_CELL_FUNCTION(h3_scaffold_parent_id_value, kScaffold)
OSTREL_CELL_FUNCTION(h3_expand_sparse_set_value, kExpand)
OSTREL_CELL_FUNCTION(geo_assemble_sparse_row_value, kSparseRow)
OSTREL_CELL_FUNCTION(geo_assemble_sparse_column_value, kSparseColumn)
OSTREL_CELL_FUNCTION(geo_assemble_route_sparse_rows_value, kRouteCellRows)
#undef OSTREL_CELL_FUNCTION
