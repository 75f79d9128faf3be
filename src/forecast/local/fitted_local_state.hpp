// The history a local forecaster keeps after fit, and the frame checks the
// local fits run before they build it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boosting/error.hpp"
#include "common/time/date_time.hpp"
#include "forecast/data/frame.hpp"

namespace ostrel::forecast {

struct FittedLocalState {
  ForecastFrame frame;
  // Each series' rows of `frame`, in frame (= time) order.
  std::map<std::string, std::vector<ForecastRow>> history_by_series;
  // The timestamp each series' forecasts start after.
  std::map<std::string, common::DateTime> anchor_timestamp_by_series;
};

// Copies `frame` and groups its rows by series; every anchor row sets its
// series' anchor, so the last one of a series wins. A series may have an
// anchor and no history. Never fails.
FittedLocalState build_fitted_local_state(const ForecastFrame& frame, std::span<const ForecastRow> anchor_rows);
// The same with the frame's own rows as anchors, keeping the frame itself
// instead of a copy (fits on a frame nobody else needs, such as a fold's).
FittedLocalState build_fitted_local_state(ForecastFrame&& frame);

// require_complete_regular_frame, then build_fitted_local_state(std::move(frame)),
// with the target check made while the rows are grouped.
CoreResult<FittedLocalState> build_complete_regular_local_state(ForecastFrame&& frame, std::string_view model);

// One series' rows, borrowed from a frame, in time order.
struct BorrowedSeriesRows {
  const std::string* series_id = nullptr;
  std::span<const ForecastRow> rows;
};

// The rows of `frame` (sorted by series id, as every built frame is) at
// `positions` grouped by series without copying them. The positions must
// ascend strictly, lie inside the frame and make one run of neighbours per
// series, as in a time window of the frame (a fold's training rows);
// otherwise std::nullopt, and the caller copies the rows instead. The
// positions are checked in one pass of integer compares; the series blocks
// are found by galloping over them, so the id comparisons grow with the
// series count, not the rows.
std::optional<std::vector<BorrowedSeriesRows>> borrow_series_rows(const ForecastFrame& frame,
                                                                 std::span<const std::uint64_t> positions);

// The frame without its missing-target rows (the tolerant fits). Unchanged
// when nothing is missing; otherwise a new frame marked allow_irregular (the
// dropped rows leave gaps), or "{model} requires at least one observed target
// row for series {id}" for the first series, by id, left without rows.
CoreResult<ForecastFrame> observed_target_frame(const ForecastFrame& frame, std::string_view model);

// The two tests of the fits that need complete, regular history, in order:
// a missing target, then an irregular frame.
CoreResult<void> require_complete_regular_frame(const ForecastFrame& frame, std::string_view model);

// The first series, by id, with fewer than `required` rows fails with
// "series {} has {} rows; {model} requires at least {required} rows for {reason}".
CoreResult<void> require_history_rows(const FittedLocalState& state, std::uint64_t required, std::string_view model,
                                      std::string_view reason);

}  // namespace ostrel::forecast
