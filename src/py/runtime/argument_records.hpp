// Argument records: Python rows already extracted into plain native rows
// (texts, numbers, maps) are checked and turned into the records the native
// code takes. Every list conversion runs in order and stops at the first row
// that fails; that error is the result and no partial list comes back.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/runtime/error.hpp"

namespace ostrel::py {

// Converts every row with one(row) -> std::expected<Out, E>, in order; the
// first failure ends the conversion.
template <class Rows, class F>
auto convert_rows(Rows&& rows, F&& one) {
  using Step = std::remove_cvref_t<decltype(one(*std::begin(rows)))>;
  using Out = typename Step::value_type;
  using Error = typename Step::error_type;
  std::expected<std::vector<Out>, Error> out{std::in_place};
  out->reserve(std::size(rows));
  for (auto&& row : rows) {
    auto converted = one(std::forward<decltype(row)>(row));
    if (!converted) return std::expected<std::vector<Out>, Error>(std::unexpect, std::move(converted).error());
    out->push_back(std::move(*converted));
  }
  return out;
}

// ---- variogram bins ----
struct VariogramBin {
  double lag_start = 0.0;
  double lag_end = 0.0;
  double lag_center = 0.0;
  double semivariance = 0.0;
  std::uint64_t pair_count = 0;
  bool operator==(const VariogramBin&) const = default;
};
// ValueError "variogram bin missing {}" naming the first absent key of
// lag_start, lag_end, lag_center, semivariance, pair_count. Other keys are
// ignored. pair_count is truncated toward zero and saturated to [0, 2^64-1];
// NaN gives 0.
PyResult<VariogramBin> read_variogram_bin(const std::map<std::string, double>& bin);
PyResult<std::vector<VariogramBin>> read_variogram_bins(const std::vector<std::map<std::string, double>>& bins);

// ---- lane coordinates ----
struct CoordinateRow {
  double origin_x = 0.0;
  double origin_y = 0.0;
  double destination_x = 0.0;
  double destination_y = 0.0;
  bool operator==(const CoordinateRow&) const = default;
};
// Exactly four values, else ValueError "each coordinate row must contain
// origin_x, origin_y, destination_x, destination_y".
PyResult<CoordinateRow> read_coordinate_row(std::span<const double> row);
PyResult<std::vector<CoordinateRow>> read_coordinate_rows(const std::vector<std::vector<double>>& rows);

// ---- portfolio decisions ----
struct SideDecision {
  double weight = 0.0;
  double actual_return = 0.0;
  double predicted_return = 0.0;
  bool short_side = false;  // clear = long
  bool operator==(const SideDecision&) const = default;
};
// The side must be exactly "long" or "short" (byte for byte), else
// ValueError "side must be 'long' or 'short'".
PyResult<SideDecision> parse_decision_side(std::string_view side, double weight, double actual_return,
                                           double predicted_return);
// The side text of a decision: "long" or "short".
inline const char* decision_side_text(bool short_side) { return short_side ? "short" : "long"; }

// ---- numbers inside JSON parameter texts ----
// Every member of `items` must be a JSON number, read as the nearest double;
// else the text "parameter {} must contain only numbers". `V` is the JSON
// value type (is_number(), as_f64()).
std::string parameter_numbers_error(std::string_view name);
template <class V>
std::expected<std::vector<double>, std::string> read_parameter_numbers(const std::vector<V>& items,
                                                                      std::string_view name) {
  std::vector<double> out;
  out.reserve(items.size());
  for (const V& item : items) {
    if (!item.is_number()) return std::unexpected(parameter_numbers_error(name));
    out.push_back(item.as_f64());
  }
  return out;
}

// ---- timestamps ----
// Replaces the timestamp text of each row by the parsed timestamp. `parse`
// is the forecasting parser (text -> std::expected<Timestamp, CoreError>);
// `rebuild(row, timestamp)` moves every other field of the row over. The
// parser's error is returned as it came; the bodies that report it as a
// ValueError pass it through to_py_error.
template <class Row, class Parse, class Text, class Rebuild>
auto parse_row_timestamps(std::vector<Row> rows, Parse&& parse, Text&& text_of, Rebuild&& rebuild) {
  using Step = std::remove_cvref_t<decltype(parse(text_of(rows.front())))>;
  using Out = decltype(rebuild(std::move(rows.front()), std::move(*std::declval<Step&>())));
  std::expected<std::vector<Out>, typename Step::error_type> out{std::in_place};
  out->reserve(rows.size());
  for (Row& row : rows) {
    auto ts = parse(text_of(row));
    if (!ts) return decltype(out)(std::unexpect, std::move(ts).error());
    out->push_back(rebuild(std::move(row), std::move(*ts)));
  }
  return out;
}

// The ValueError route of event rows, actual rows and timestamp texts: the
// parser's CoreError through to_py_error ("invalid input: ...").
template <class T, class E>
PyResult<T> core_result_to_py(std::expected<T, E> result) {
  if (!result) return fail(to_py_error(result.error()));
  return std::move(*result);
}

// Plain timestamp texts, reported as ValueError through to_py_error.
template <class Parse>
auto parse_timestamp_texts(const std::vector<std::string>& texts, Parse&& parse) {
  using Timestamp = typename std::remove_cvref_t<decltype(parse(std::string_view{}))>::value_type;
  return convert_rows(texts, [&](const std::string& text) -> PyResult<Timestamp> {
    return core_result_to_py(parse(text));
  });
}

// Every series id paired with its own copy of one list of timestamps, keyed
// by id in byte order (a repeated id keeps one entry).
template <class Timestamp>
std::map<std::string, std::vector<Timestamp>> timestamps_by_series(const std::vector<std::string>& series_ids,
                                                                   const std::vector<Timestamp>& timestamps) {
  std::map<std::string, std::vector<Timestamp>> out;
  for (const auto& id : series_ids) out.try_emplace(id, timestamps);
  return out;
}

// One row per value, dated advance(i) for position i (the caller binds the
// frequency and the anchor); the first failing step ends the conversion.
// make_row(timestamp, value) builds the "__single__" row.
template <class Advance, class MakeRow>
auto single_series_rows(std::span<const double> values, Advance&& advance, MakeRow&& make_row) {
  using Step = std::remove_cvref_t<decltype(advance(std::uint64_t{0}))>;
  using Row = decltype(make_row(std::move(*std::declval<Step&>()), 0.0));
  std::expected<std::vector<Row>, typename Step::error_type> out{std::in_place};
  out->reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto ts = advance(static_cast<std::uint64_t>(i));
    if (!ts) return decltype(out)(std::unexpect, std::move(ts).error());
    out->push_back(make_row(std::move(*ts), values[i]));
  }
  return out;
}

}  // namespace ostrel::py
