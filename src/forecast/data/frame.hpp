// The forecast frame: the one input of every forecaster. Rows of one or more
// series at one fixed frequency, validated once by new_forecast_frame, held
// sorted by series id (byte order) then timestamp, and never changed after.
// Frames for folds, subsets and holdouts are new frames built from copies of
// rows and validated again.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boosting/error.hpp"
#include "common/time/date_time.hpp"
#include "forecast/time/frequency.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

// Covariate values by name, ascending by the bytes of the name.
using Covariates = std::map<std::string, double>;

// The series name of rows given without one.
inline constexpr std::string_view kSingleSeriesId = "__single__";

struct ForecastRow {
  std::string series_id;
  common::DateTime timestamp;
  double target = 0.0;  // NaN marks a missing target
  Covariates covariates;  // NaN marks a missing value

  bool operator==(const ForecastRow&) const = default;
};

struct ForecastFrameMetadata {
  // Names of the caller's source columns: carried and reported, never used.
  std::optional<std::string> timestamp_col;
  std::optional<std::string> target_col;
  std::optional<std::string> series_id_col;
  // Role declarations for forecasters; the frame checks the lists themselves
  // but never compares them with the rows.
  std::vector<std::string> static_covariates;
  std::vector<std::string> known_future_covariates;
  std::vector<std::string> historical_covariates;
  bool allow_irregular = false;
  bool allow_missing_targets = false;
  bool allow_missing_covariates = false;

  bool operator==(const ForecastFrameMetadata&) const = default;
};

struct ForecastFrame {
  std::vector<ForecastRow> rows;
  Frequency frequency = Frequency::Daily;
  ForecastFrameMetadata metadata;
};

// A row with these fields; an empty series id becomes "__single__".
ForecastRow new_forecast_row(std::string series_id, common::DateTime timestamp, double target,
                             Covariates covariates = {});

// A row of the series "__single__" without covariates.
ForecastRow single_series_row(common::DateTime timestamp, double target);

// Validates and sorts; the first failing check, in this order, is the error:
// no rows, the role lists, each row in input order (target, covariates),
// then after a stable sort by (series id, timestamp) duplicates and, unless
// allow_irregular, exact one-step spacing within each series.
CoreResult<ForecastFrame> new_forecast_frame(std::vector<ForecastRow> rows, Frequency frequency,
                                             ForecastFrameMetadata metadata);
CoreResult<ForecastFrame> forecast_frame_with_default_metadata(std::vector<ForecastRow> rows, Frequency frequency);

// Rows as callers give them: timestamps as text (parse_forecast_timestamp).
struct ForecastTextRow {
  std::string series_id;
  std::string timestamp;
  double target = 0.0;
};
struct ForecastCovariateTextRow {
  std::string series_id;
  std::string timestamp;
  Covariates covariates;
  double target = 0.0;
};

CoreResult<ForecastRow> forecast_row_from_text(std::string series_id, std::string_view timestamp,
                                               Covariates covariates, double target);
// Every timestamp is read first (the first unreadable one is the error), then
// new_forecast_frame.
CoreResult<ForecastFrame> forecast_frame_from_rows(std::vector<ForecastTextRow> items, Frequency frequency,
                                                   ForecastFrameMetadata metadata);
CoreResult<ForecastFrame> forecast_frame_from_covariate_rows(std::vector<ForecastCovariateTextRow> items,
                                                             Frequency frequency, ForecastFrameMetadata metadata);
// Observations sharing (series id, timestamp) collapse into one weighted-mean
// row (every row passes through the mean, also one alone in its group); a
// covariate named like `weight_col` takes the group's total weight.
CoreResult<ForecastFrame> forecast_frame_from_weighted_rows(std::vector<ForecastCovariateTextRow> items,
                                                            std::span<const double> weights,
                                                            const std::optional<std::string>& weight_col,
                                                            Frequency frequency, ForecastFrameMetadata metadata);

// One (series id, timestamp) group of weighted rows: total weight, weighted
// target sum and weighted covariate sums.
struct WeightedGroup {
  std::string series_id;
  common::DateTime timestamp;
  double total_weight = 0.0;
  double target_sum = 0.0;
  Covariates covariate_sums;
};
// The group's weighted-mean row; fails when the total weight is not above 0.
CoreResult<ForecastRow> aggregate_weighted_group(WeightedGroup group, const std::optional<std::string>& weight_col);

// Every series id once, ascending (one pass over the sorted rows).
std::vector<std::string> frame_series_ids(const ForecastFrame& frame);
// [begin, end) of each series' run of rows, in the same order.
std::vector<std::pair<std::size_t, std::size_t>> frame_series_runs(const ForecastFrame& frame);
// The frame's rows of one series, in time order (a scan of the whole frame).
std::vector<const ForecastRow*> rows_for_series(const ForecastFrame& frame, std::string_view series_id);
// True when some series id differs from "__single__".
bool frame_is_panel(const ForecastFrame& frame);

// Copies of the rows at `positions`, in the order given (positions must be
// valid for `rows`).
std::vector<ForecastRow> select_frame_rows(std::span<const ForecastRow> rows, std::span<const std::size_t> positions);
// A new frame of the rows at `positions` with the frame's frequency and
// metadata, validated again by new_forecast_frame. A position not below the
// row count fails first with "frame subset row index {index} at position {i}
// is out of range for a frame of {rows} rows".
CoreResult<ForecastFrame> frame_subset(const ForecastFrame& frame, std::span<const std::size_t> positions);

}  // namespace ostrel::forecast
