// Building and validating forecast frames.
#include "forecast/data/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "common/time/text.hpp"
#include "forecast/time/timestamp.hpp"

namespace ostrel::forecast {

using boosting::invalid_input;
using common::DateTime;
using common::display_text;

namespace {

CoreResult<void> check_role_lists(const ForecastFrameMetadata& m) {
  const std::pair<const std::vector<std::string>*, const char*> lists[] = {
      {&m.static_covariates, "static_covariates"},
      {&m.known_future_covariates, "known_future_covariates"},
      {&m.historical_covariates, "historical_covariates"},
  };
  std::unordered_set<std::string_view> all;
  for (const auto& [list, field] : lists) {
    std::unordered_set<std::string_view> own;
    for (const std::string& name : *list) {
      if (name.empty()) return invalid_input(fmt::format("{} must not contain empty column names", field));
      if (!own.insert(name).second) return invalid_input(fmt::format("{} must not contain duplicate column names", field));
      if (!all.insert(name).second) return invalid_input("forecast covariate columns must belong to only one role");
    }
  }
  return {};
}

CoreResult<void> check_row(const ForecastRow& row, const ForecastFrameMetadata& m) {
  if (std::isinf(row.target)) return invalid_input("forecast targets must not be infinite");
  if (std::isnan(row.target) && !m.allow_missing_targets)
    return invalid_input("forecast targets must be finite unless allow_missing_targets is enabled");
  for (const auto& [name, value] : row.covariates) {
    if (name.empty()) return invalid_input("forecast covariate names must not be empty");
    if (std::isinf(value))
      return invalid_input(fmt::format("forecast covariate {} for series {} at {} must not be infinite", name,
                                       row.series_id, display_text(row.timestamp)));
    if (std::isnan(value) && !m.allow_missing_covariates)
      return invalid_input(
          fmt::format("forecast covariate {} for series {} at {} must be finite unless allow_missing_covariates is enabled",
                      name, row.series_id, display_text(row.timestamp)));
  }
  return {};
}

bool row_before(const ForecastRow& a, const ForecastRow& b) {
  // std::string compares as unsigned bytes, a proper prefix first.
  const int c = a.series_id.compare(b.series_id);
  return c < 0 || (c == 0 && a.timestamp < b.timestamp);
}

// Stable sort by (series id, timestamp). Rows usually arrive sorted, which a
// linear check settles; otherwise an index permutation is sorted so the rows
// (strings and maps) move once.
void sort_rows(std::vector<ForecastRow>& rows) {
  if (std::is_sorted(rows.begin(), rows.end(), row_before)) return;
  std::vector<std::size_t> order(rows.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return row_before(rows[a], rows[b]); });
  std::vector<ForecastRow> sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

std::string duration_text(const common::Duration& d) {
  return fmt::format("{{ seconds: {}, nanoseconds: {} }}", d.seconds, d.nanos);
}

}  // namespace

ForecastRow new_forecast_row(std::string series_id, DateTime timestamp, double target, Covariates covariates) {
  if (series_id.empty()) series_id = kSingleSeriesId;
  return ForecastRow{std::move(series_id), timestamp, target, std::move(covariates)};
}

ForecastRow single_series_row(DateTime timestamp, double target) {
  return ForecastRow{std::string(kSingleSeriesId), timestamp, target, {}};
}

CoreResult<ForecastFrame> new_forecast_frame(std::vector<ForecastRow> rows, Frequency frequency,
                                             ForecastFrameMetadata metadata) {
  if (rows.empty()) return invalid_input("forecast frame must contain at least one row");
  OSTREL_TRY_VOID(check_role_lists(metadata));
  for (ForecastRow& row : rows) {
    if (row.series_id.empty()) row.series_id = kSingleSeriesId;
    OSTREL_TRY_VOID(check_row(row, metadata));
  }
  if (rows.size() > 1) {
    sort_rows(rows);
    // Sorted, so a repeated (series id, timestamp) sits next to its first
    // occurrence and the first adjacent repeat is the first in sorted order.
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const ForecastRow& a = rows[i - 1];
      const ForecastRow& b = rows[i];
      if (a.timestamp == b.timestamp && a.series_id == b.series_id)
        return invalid_input(
            fmt::format("duplicate forecast timestamp {} for series {}", display_text(b.timestamp), b.series_id));
    }
    if (!metadata.allow_irregular) {
      const common::Duration expected = common::Duration::of_seconds(frequency_step_seconds(frequency));
      for (std::size_t i = 1; i < rows.size(); ++i) {
        const ForecastRow& a = rows[i - 1];
        const ForecastRow& b = rows[i];
        if (a.series_id != b.series_id) continue;
        const common::Duration observed = common::difference(b.timestamp, a.timestamp);
        if (observed != expected)
          return invalid_input(fmt::format(
              "irregular forecast frequency for series {} between {} and {}; expected {}, observed {}", a.series_id,
              display_text(a.timestamp), display_text(b.timestamp), duration_text(expected), duration_text(observed)));
      }
    }
  }
  return ForecastFrame{std::move(rows), frequency, std::move(metadata)};
}

CoreResult<ForecastFrame> forecast_frame_with_default_metadata(std::vector<ForecastRow> rows, Frequency frequency) {
  return new_forecast_frame(std::move(rows), frequency, ForecastFrameMetadata{});
}

CoreResult<ForecastRow> forecast_row_from_text(std::string series_id, std::string_view timestamp,
                                               Covariates covariates, double target) {
  OSTREL_TRY(const DateTime t, parse_forecast_timestamp(timestamp));
  return new_forecast_row(std::move(series_id), t, target, std::move(covariates));
}

CoreResult<ForecastFrame> forecast_frame_from_rows(std::vector<ForecastTextRow> items, Frequency frequency,
                                                   ForecastFrameMetadata metadata) {
  std::vector<ForecastRow> rows;
  rows.reserve(items.size());
  for (ForecastTextRow& item : items) {
    OSTREL_TRY(ForecastRow row, forecast_row_from_text(std::move(item.series_id), item.timestamp, {}, item.target));
    rows.push_back(std::move(row));
  }
  return new_forecast_frame(std::move(rows), frequency, std::move(metadata));
}

CoreResult<ForecastFrame> forecast_frame_from_covariate_rows(std::vector<ForecastCovariateTextRow> items,
                                                             Frequency frequency, ForecastFrameMetadata metadata) {
  std::vector<ForecastRow> rows;
  rows.reserve(items.size());
  for (ForecastCovariateTextRow& item : items) {
    OSTREL_TRY(ForecastRow row, forecast_row_from_text(std::move(item.series_id), item.timestamp,
                                                       std::move(item.covariates), item.target));
    rows.push_back(std::move(row));
  }
  return new_forecast_frame(std::move(rows), frequency, std::move(metadata));
}

CoreResult<ForecastRow> aggregate_weighted_group(WeightedGroup group, const std::optional<std::string>& weight_col) {
  const double w = group.total_weight;
  if (!(w > 0.0)) return invalid_input("forecast sample weights must have positive grouped totals");
  for (auto& [name, sum] : group.covariate_sums) sum = (weight_col && name == *weight_col) ? w : sum / w;
  return new_forecast_row(std::move(group.series_id), group.timestamp, group.target_sum / w,
                          std::move(group.covariate_sums));
}

CoreResult<ForecastFrame> forecast_frame_from_weighted_rows(std::vector<ForecastCovariateTextRow> items,
                                                            std::span<const double> weights,
                                                            const std::optional<std::string>& weight_col,
                                                            Frequency frequency, ForecastFrameMetadata metadata) {
  if (weights.size() != items.size()) return invalid_input("forecast sample weights length must match rows length");
  std::vector<ForecastRow> rows;
  rows.reserve(items.size());
  for (ForecastCovariateTextRow& item : items) {
    OSTREL_TRY(ForecastRow row, forecast_row_from_text(std::move(item.series_id), item.timestamp,
                                                       std::move(item.covariates), item.target));
    rows.push_back(std::move(row));
  }
  // Groups in (series id bytes, timestamp) order.
  std::map<std::pair<std::string, DateTime>, WeightedGroup> groups;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double w = weights[i];
    if (!(std::isfinite(w) && w > 0.0)) return invalid_input("forecast sample weights must be positive finite values");
    ForecastRow& row = rows[i];
    auto [it, fresh] = groups.try_emplace({row.series_id, row.timestamp});
    WeightedGroup& g = it->second;
    if (fresh) {
      g.series_id = row.series_id;
      g.timestamp = row.timestamp;
    }
    g.total_weight += w;
    g.target_sum += row.target * w;
    for (const auto& [name, value] : row.covariates) g.covariate_sums[name] += value * w;
  }
  rows.clear();
  rows.reserve(groups.size());
  for (auto& [key, group] : groups) {
    OSTREL_TRY(ForecastRow row, aggregate_weighted_group(std::move(group), weight_col));
    rows.push_back(std::move(row));
  }
  return new_forecast_frame(std::move(rows), frequency, std::move(metadata));
}

std::vector<std::string> frame_series_ids(const ForecastFrame& frame) {
  std::vector<std::string> ids;
  for (const ForecastRow& row : frame.rows)
    if (ids.empty() || ids.back() != row.series_id) ids.push_back(row.series_id);
  return ids;
}

std::vector<const ForecastRow*> rows_for_series(const ForecastFrame& frame, std::string_view series_id) {
  std::vector<const ForecastRow*> out;
  for (const ForecastRow& row : frame.rows)
    if (row.series_id == series_id) out.push_back(&row);
  return out;
}

bool frame_is_panel(const ForecastFrame& frame) {
  return std::any_of(frame.rows.begin(), frame.rows.end(),
                     [](const ForecastRow& r) { return r.series_id != kSingleSeriesId; });
}

std::vector<ForecastRow> select_frame_rows(std::span<const ForecastRow> rows, std::span<const std::size_t> positions) {
  std::vector<ForecastRow> out;
  out.reserve(positions.size());
  for (std::size_t p : positions) out.push_back(rows[p]);
  return out;
}

CoreResult<ForecastFrame> frame_subset(const ForecastFrame& frame, std::span<const std::size_t> positions) {
  return new_forecast_frame(select_frame_rows(frame.rows, positions), frame.frequency, frame.metadata);
}

}  // namespace ostrel::forecast
