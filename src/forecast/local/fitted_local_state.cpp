#include "forecast/local/fitted_local_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace ostrel::forecast {

namespace {
// Whether two rows belong to one series: the ids of most frames are short,
// so their bytes are compared in line rather than through a library call.
inline bool same_fitted_series(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Returns whether some row's target is NaN (seen on the way, for the fits
// that refuse missing targets).
bool group_fitted_rows(FittedLocalState& state, const std::vector<ForecastRow>& rows,
                       std::span<const ForecastRow> anchor_rows) {
  // Frames hold rows sorted by series, so each series' rows are one run:
  // find the map slot once per run and copy the run in one step. When the
  // anchors are the rows themselves, each run's last row is its anchor.
  const bool own_anchors = anchor_rows.data() == rows.data() && anchor_rows.size() == rows.size();
  bool any_nan = false;
  for (std::size_t begin = 0; begin < rows.size();) {
    any_nan |= std::isnan(rows[begin].target);
    std::size_t end = begin + 1;
    while (end < rows.size() && same_fitted_series(rows[end].series_id, rows[begin].series_id)) {
      any_nan |= std::isnan(rows[end].target);
      ++end;
    }
    std::vector<ForecastRow>& history = state.history_by_series[rows[begin].series_id];
    history.insert(history.end(), rows.begin() + static_cast<std::ptrdiff_t>(begin),
                   rows.begin() + static_cast<std::ptrdiff_t>(end));
    if (own_anchors)
      state.anchor_timestamp_by_series.insert_or_assign(rows[end - 1].series_id, rows[end - 1].timestamp);
    begin = end;
  }
  if (own_anchors) return any_nan;
  // The last row of each run of equal ids is the only one whose anchor can
  // survive (a later row of the same series overrides it).
  for (std::size_t i = 0; i < anchor_rows.size(); ++i)
    if (i + 1 == anchor_rows.size() || !same_fitted_series(anchor_rows[i + 1].series_id, anchor_rows[i].series_id))
      state.anchor_timestamp_by_series.insert_or_assign(anchor_rows[i].series_id, anchor_rows[i].timestamp);
  return any_nan;
}
}  // namespace

FittedLocalState build_fitted_local_state(const ForecastFrame& frame, std::span<const ForecastRow> anchor_rows) {
  FittedLocalState state;
  state.frame = frame;
  group_fitted_rows(state, frame.rows, anchor_rows);
  return state;
}

FittedLocalState build_fitted_local_state(ForecastFrame&& frame) {
  FittedLocalState state;
  group_fitted_rows(state, frame.rows, frame.rows);
  state.frame = std::move(frame);
  return state;
}

CoreResult<FittedLocalState> build_complete_regular_local_state(ForecastFrame&& frame, std::string_view model) {
  // An irregular frame fails the check whatever its targets.
  if (frame.metadata.allow_irregular) OSTREL_TRY_VOID(require_complete_regular_frame(frame, model));
  FittedLocalState state;
  if (group_fitted_rows(state, frame.rows, frame.rows)) OSTREL_TRY_VOID(require_complete_regular_frame(frame, model));
  state.frame = std::move(frame);
  return state;
}

std::optional<std::vector<BorrowedSeriesRows>> borrow_series_rows(const ForecastFrame& frame,
                                                                 std::span<const std::uint64_t> positions) {
  const std::vector<ForecastRow>& rows = frame.rows;
  // The blocks below hold only for strictly ascending positions inside the
  // frame; others (repeats, out of range) are left to the copy, which
  // reports them.
  if (!positions.empty() && positions.back() >= rows.size()) return std::nullopt;
  for (std::size_t i = 1; i < positions.size(); ++i)
    if (positions[i] <= positions[i - 1]) return std::nullopt;
  std::vector<BorrowedSeriesRows> out;
  for (std::size_t begin = 0; begin < positions.size();) {
    const std::string& id = rows[positions[begin]].series_id;
    if (!out.empty() && !(*out.back().series_id < id)) return std::nullopt;
    // Rows are sorted by id, so the positions of `id` are one block. Series
    // mostly share their length: try the previous block's first; else gallop
    // to a position past the block, then bisect for its end.
    const auto in_block = [&](std::size_t i) { return same_fitted_series(rows[positions[i]].series_id, id); };
    const std::size_t guess = out.empty() ? 0 : out.back().rows.size();
    std::size_t end = 0;
    if (guess > 0 && begin + guess <= positions.size() && in_block(begin + guess - 1) &&
        (begin + guess == positions.size() || !in_block(begin + guess))) {
      end = begin + guess;
    } else {
      std::size_t inside = begin;
      std::size_t step = 1;
      std::size_t probe = begin + 1;
      while (probe < positions.size() && in_block(probe)) {
        inside = probe;
        step *= 2;
        probe = begin + step;
      }
      std::size_t lo = inside + 1;
      std::size_t hi = std::min(probe, positions.size());
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (in_block(mid))
          lo = mid + 1;
        else
          hi = mid;
      }
      end = lo;
    }
    const std::uint64_t first = positions[begin];
    // Ascending positions span exactly end - begin rows only when they are
    // neighbours.
    if (positions[end - 1] - first != end - 1 - begin) return std::nullopt;
    out.push_back({&id, std::span<const ForecastRow>(rows).subspan(first, end - begin)});
    begin = end;
  }
  return out;
}

CoreResult<ForecastFrame> observed_target_frame(const ForecastFrame& frame, std::string_view model) {
  bool any_missing = false;
  for (const ForecastRow& row : frame.rows) any_missing = any_missing || !std::isfinite(row.target);
  if (!any_missing) return frame;

  std::map<std::string_view, std::size_t> all_series;
  std::map<std::string_view, std::size_t> observed_series;
  std::vector<ForecastRow> kept;
  kept.reserve(frame.rows.size());
  for (const ForecastRow& row : frame.rows) {
    ++all_series[row.series_id];
    if (std::isfinite(row.target)) {
      ++observed_series[row.series_id];
      kept.push_back(row);
    }
  }
  for (const auto& [id, count] : all_series) {
    if (!observed_series.contains(id))
      return boosting::invalid_input(
          fmt::format("{} requires at least one observed target row for series {}", model, id));
  }
  ForecastFrameMetadata metadata = frame.metadata;
  metadata.allow_irregular = true;
  return new_forecast_frame(std::move(kept), frame.frequency, std::move(metadata));
}

CoreResult<void> require_complete_regular_frame(const ForecastFrame& frame, std::string_view model) {
  for (const ForecastRow& row : frame.rows) {
    if (std::isnan(row.target))
      return boosting::invalid_input(fmt::format(
          "{} requires observed finite targets; drop missing target rows or use a model that supports "
          "allow_missing_targets",
          model));
  }
  if (frame.metadata.allow_irregular)
    return boosting::invalid_input(fmt::format(
        "{} requires a regular ForecastFrame; use a regularized frame or a model that supports irregular history",
        model));
  return {};
}

CoreResult<void> require_history_rows(const FittedLocalState& state, std::uint64_t required, std::string_view model,
                                      std::string_view reason) {
  for (const auto& [id, rows] : state.history_by_series) {
    if (rows.size() < required)
      return boosting::invalid_input(fmt::format("series {} has {} rows; {} requires at least {} rows for {}", id,
                                                 rows.size(), model, required, reason));
  }
  return {};
}

}  // namespace ostrel::forecast
