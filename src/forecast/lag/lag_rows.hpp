// Lag-feature rows: series histories turned into numeric rows in the column
// order of a LagFeatureBuilder. The row at position t of a series is
// described by the observations before it (y_0 .. y_(t-1)) and by the date
// and covariates of its own timestamp; no value of the row reads y_t.
//
// Training rows take their window means from running sums of the series and
// their EWM values from one running pass per percent; the next-step row of a
// recursive forecast sums its windows directly, because the history changes
// at every step. The two therefore agree to the last bits only where the
// sums happen to round alike. A recursion (LagRecursion) carries its EWM
// values forward one observation at a time with the very operations of the
// direct pass, so its rows are those of build_next_lag_feature_row on the
// whole working history, bit for bit.
#pragma once

#include <cstddef>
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
#include "forecast/lag/lag_features.hpp"

namespace ostrel::forecast {

// Rows by series id (ascending bytes), each series' rows copied in the order given.
using GroupedSeriesRows = std::map<std::string, std::vector<ForecastRow>, std::less<>>;
// Checks nothing.
GroupedSeriesRows group_rows_by_series(std::span<const ForecastRow> rows);

// R: how many earlier observations a row needs for every configured feature
// (the largest lag or window, difference lags plus one, at least 1 with a
// partial mean or an EWM); calendar and covariate columns need none.
std::uint64_t required_prior_observations(const LagFeatureConfig& config);

struct LagTrainingRow {
  std::string series_id;
  std::vector<double> features;  // in feature_names order
  double target = 0.0;           // y_t of the row described
  common::DateTime timestamp;
};

// Every series position with enough history, series ascending, positions
// ascending; the first error ends the call.
CoreResult<std::vector<LagTrainingRow>> build_lag_training_rows(const LagFeatureBuilder& builder,
                                                                const ForecastFrame& frame);

// The same rows in one row-major block (the forecasters' matrix). Rows of
// series k are [series_begin[k], series_begin[k + 1]).
struct LagTrainingSet {
  std::size_t cols = 0;
  std::vector<double> values;  // rows x cols
  std::vector<double> targets;
  std::vector<common::DateTime> timestamps;
  std::vector<std::string> series_ids;    // every series of the input, ascending
  std::vector<std::size_t> series_begin;  // series_ids.size() + 1 offsets
  std::size_t rows() const { return targets.size(); }
};
// Series are evaluated in parallel on the caller's pool and joined in series
// order; when several fail, the first series in id order is reported.
CoreResult<LagTrainingSet> build_lag_training_set(const LagFeatureBuilder& builder, const GroupedSeriesRows& series);

// The row of `target_timestamp` after the history of one series. Known
// covariates, when given, are the only covariate source (an empty map makes
// every covariate missing); otherwise the covariates of the last history row
// before the target are used.
CoreResult<std::vector<double>> build_next_lag_feature_row(const LagFeatureBuilder& builder,
                                                           std::string_view series_id,
                                                           std::span<const ForecastRow> history,
                                                           const common::DateTime& target_timestamp,
                                                           const Covariates* known_covariates);

// The working history of one series through a recursive forecast: its
// targets, the covariates of its last row and the running EWM values. A
// step's row then costs its lags and windows (O(sum of the window lengths)
// plus the calendar and covariate columns), not the length of the history,
// so a horizon of H steps costs O(H) instead of O(H x history).
class LagRecursion {
 public:
  // Checks the history as build_next_lag_feature_row does (not empty, one
  // series, strictly sorted by time) and copies its targets; `history` and
  // every covariate map later appended must outlive the recursion. `extra`
  // reserves room for that many appended steps.
  static CoreResult<LagRecursion> start(const LagFeatureBuilder& builder, std::string_view series_id,
                                        std::span<const ForecastRow> history, std::size_t extra = 0);

  // The row of `timestamp`, which must follow the last row, with `known`
  // covariates when given, else those of the last row; the same values and
  // errors as build_next_lag_feature_row on the working history.
  CoreResult<std::vector<double>> next_row(const common::DateTime& timestamp, const Covariates* known) const;

  // Appends a step's level; its covariates are `known` when given (borrowed),
  // else the last row's are carried forward.
  void append(double target, const Covariates* known);

  std::span<const double> targets() const { return y_; }

 private:
  const LagFeatureBuilder* builder_ = nullptr;
  std::string_view series_id_;
  std::vector<double> y_;
  const Covariates* last_covariates_ = nullptr;
  std::vector<double> ewm_;  // per EWM percent, over all of y_
};

// The same row for a history already known to hold one series strictly
// sorted by time, whose targets are `y` (one per history row, read in place),
// written into `out` (one value per feature name); false when the history is
// too short. Walks over many prefixes of one series use it to skip the
// per-call checks and the copy of the targets.
CoreResult<bool> write_next_lag_feature_row(const LagFeatureBuilder& builder, std::string_view series_id,
                                            std::span<const ForecastRow> history, std::span<const double> y,
                                            const common::DateTime& target_timestamp, double* out);

// The row at position t over history rows 0..t-1 (t is capped at the
// history length) with the given date and covariate source (null: none);
// nothing when the history is too short.
CoreResult<std::optional<std::vector<double>>> build_lag_feature_row(const LagFeatureBuilder& builder,
                                                                    std::string_view series_id,
                                                                    std::span<const ForecastRow> history,
                                                                    std::size_t t, const common::DateTime& timestamp,
                                                                    const Covariates* covariates);

// The calendar value of a date (the time of day takes no part) at elapsed index t.
double calendar_feature_value(const CalendarFeature& feature, const common::DateTime& timestamp, std::uint64_t t);

}  // namespace ostrel::forecast
