// Building and validating forecast frames.
#include "forecast/data/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/time/text.hpp"
#include "forecast/time/timestamp.hpp"

namespace ostrel::forecast {

using boosting::invalid_input;
using common::DateTime;
using common::display_text;

namespace {

// Names are checked list by list, so a duplicate inside one list is reported before a name shared
// with an earlier list. For example, "x" in both static and historical fails as a role error.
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
  // Infinity is refused even when missing targets are allowed; only NaN can stand for a missing
  // value.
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

// Equal ids, compared in line: the ids of most frames are short, and most
// neighbouring rows share theirs.
inline bool same_frame_series(const std::string& a, const std::string& b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  // Ids longer than 16 bytes go to memcmp, while shorter ones are compared byte by byte in line.
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

bool row_before(const ForecastRow& a, const ForecastRow& b) {
  // std::string compares as unsigned bytes, a proper prefix first.
  const int c = a.series_id.compare(b.series_id);
  return c < 0 || (c == 0 && a.timestamp < b.timestamp);
}

// Stable sort by (series id, timestamp). Rows usually arrive sorted, which a
// linear check settles. Otherwise each distinct id gets its rank in byte
// order (a hash map, then a sort of the distinct ids only), the rows are
// bucketed by rank (a counting sort, stable), each bucket is sorted by time
// with the input position breaking ties, and the rows move once.
void sort_rows(std::vector<ForecastRow>& rows) {
  // A frame that is already in order costs one pass and no allocation.
  if (std::is_sorted(rows.begin(), rows.end(), row_before)) return;
  const std::size_t n = rows.size();
  // Positions are stored as 32-bit values, so larger frames fall back to a plain stable sort.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    std::stable_sort(rows.begin(), rows.end(), row_before);
    return;
  }
  std::unordered_map<std::string_view, std::uint32_t> id_of;
  std::vector<std::string_view> ids;
  std::vector<std::uint32_t> row_id(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Ids are numbered by first appearance. The string_view keys point into the rows and are read
    // only before the rows are moved at the end.
    auto [it, fresh] = id_of.try_emplace(rows[i].series_id, static_cast<std::uint32_t>(ids.size()));
    if (fresh) ids.push_back(rows[i].series_id);
    row_id[i] = it->second;
  }
  std::vector<std::uint32_t> by_bytes(ids.size());
  std::iota(by_bytes.begin(), by_bytes.end(), std::uint32_t{0});
  // Only the distinct ids are sorted, in byte order, to give each one its rank.
  std::sort(by_bytes.begin(), by_bytes.end(), [&](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; });
  std::vector<std::uint32_t> rank(ids.size());
  for (std::uint32_t r = 0; r < by_bytes.size(); ++r) rank[by_bytes[r]] = r;
  std::vector<std::size_t> start(ids.size() + 1, 0);
  // Counts per rank shifted by one, then prefix sums: counts 2 and 3 give starts {0, 2, 5}.
  for (std::size_t i = 0; i < n; ++i) ++start[rank[row_id[i]] + 1];
  for (std::size_t r = 0; r < ids.size(); ++r) start[r + 1] += start[r];
  struct Entry {
    std::int64_t seconds;
    std::uint32_t nanos;
    std::uint32_t position;
  };
  std::vector<Entry> order(n);
  {
    // next holds one write cursor per bucket, starting at the bucket's start.
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    // Rows are placed in input order, so each bucket starts out stable.
    for (std::size_t i = 0; i < n; ++i)
      order[next[rank[row_id[i]]]++] = {rows[i].timestamp.unix_seconds(), rows[i].timestamp.nanos(),
                                         static_cast<std::uint32_t>(i)};
  }
  for (std::size_t r = 0; r < ids.size(); ++r)
    std::sort(order.begin() + static_cast<std::ptrdiff_t>(start[r]), order.begin() + static_cast<std::ptrdiff_t>(start[r + 1]),
              [](const Entry& a, const Entry& b) {
                if (a.seconds != b.seconds) return a.seconds < b.seconds;
                if (a.nanos != b.nanos) return a.nanos < b.nanos;
                // The input position breaks equal timestamps, which keeps the result identical to
                // a stable sort.
                return a.position < b.position;
              });
  std::vector<ForecastRow> sorted;
  sorted.reserve(n);
  // Each row moves exactly once into its sorted place.
  for (const Entry& e : order) sorted.push_back(std::move(rows[e.position]));
  rows = std::move(sorted);
}

// "86400 seconds and 0 nanoseconds": the whole seconds and the nanoseconds,
// in words rather than as a record.
std::string duration_text(const common::Duration& d) {
  return fmt::format("{} seconds and {} nanoseconds", d.seconds, d.nanos);
}

}  // namespace

ForecastRow new_forecast_row(std::string series_id, DateTime timestamp, double target, Covariates covariates) {
  // An empty id means the single series.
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
  // The row checks run in input order and their first failure is the error.
  // Rows that already arrive sorted (frames built from frames, such as
  // folds) settle the order, duplicate and spacing checks in the same pass;
  // the first duplicate still wins over the first irregular step, as in the
  // separate passes after a sort below.
  const common::Duration expected = common::Duration::of_seconds(frequency_step_seconds(frequency));
  // Index 0 never has a predecessor, so 0 serves as "none found" for both markers.
  bool sorted = true;
  std::size_t first_duplicate = 0;
  std::size_t first_irregular = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ForecastRow& row = rows[i];
    // Empty ids are replaced before the check and the comparison, so they order and compare as the
    // single-series id.
    if (row.series_id.empty()) row.series_id = kSingleSeriesId;
    // A bad row returns at once, so value errors beat ordering errors among earlier rows.
    OSTREL_TRY_VOID(check_row(row, metadata));
    // Once the rows are known to be out of order, pairwise checks stop here and the passes after
    // the sort take over.
    if (i == 0 || !sorted) continue;
    const ForecastRow& a = rows[i - 1];
    const int c = same_frame_series(a.series_id, row.series_id) ? 0 : a.series_id.compare(row.series_id);
    // A new series starts here, so there is no spacing to check against the previous row.
    if (c < 0) continue;
    if (c > 0 || row.timestamp < a.timestamp) {
      sorted = false;
    } else if (a.timestamp == row.timestamp) {
      if (first_duplicate == 0) first_duplicate = i;
    } else if (!metadata.allow_irregular && first_irregular == 0 &&
               common::difference(row.timestamp, a.timestamp) != expected) {
      first_irregular = i;
    }
  }
  if (rows.size() > 1) {
    if (sorted) {
      // A duplicate is reported even when an irregular step comes earlier in the rows, matching
      // the order of the separate passes.
      if (first_duplicate != 0) {
        const ForecastRow& b = rows[first_duplicate];
        return invalid_input(
            fmt::format("duplicate forecast timestamp {} for series {}", display_text(b.timestamp), b.series_id));
      }
      if (first_irregular != 0) {
        const ForecastRow& a = rows[first_irregular - 1];
        const ForecastRow& b = rows[first_irregular];
        const common::Duration observed = common::difference(b.timestamp, a.timestamp);
        return invalid_input(fmt::format(
            "irregular forecast frequency for series {} between {} and {}; expected {}, observed {}", a.series_id,
            display_text(a.timestamp), display_text(b.timestamp), duration_text(expected), duration_text(observed)));
      }
      return ForecastFrame{std::move(rows), frequency, std::move(metadata)};
    }
    // A single-row frame never reaches the sort, since it can hold neither duplicates nor steps.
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
      for (std::size_t i = 1; i < rows.size(); ++i) {
        const ForecastRow& a = rows[i - 1];
        const ForecastRow& b = rows[i];
        // Steps are measured only within a series, never across a series boundary.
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
  // The negated test also catches a NaN total.
  if (!(w > 0.0)) return invalid_input("forecast sample weights must have positive grouped totals");
  // The weight column keeps the group's total weight. Other covariates become weighted means, and
  // so does the target: weights 1 and 3 on targets 2 and 6 give (2 + 18) / 4 = 5.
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
    // Weights are checked row by row here, so the first bad weight in input order is the one
    // reported.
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
  // The map iterates in (id, timestamp) order, so these rows take the already-sorted path of
  // new_forecast_frame.
  return new_forecast_frame(std::move(rows), frequency, std::move(metadata));
}

// A frame keeps each series' rows together, so comparing against the last id is enough to list
// each series once.
std::vector<std::string> frame_series_ids(const ForecastFrame& frame) {
  std::vector<std::string> ids;
  for (const ForecastRow& row : frame.rows)
    if (ids.empty() || ids.back() != row.series_id) ids.push_back(row.series_id);
  return ids;
}

std::vector<std::pair<std::size_t, std::size_t>> frame_series_runs(const ForecastFrame& frame) {
  // Each run is a half-open [first, past-the-end) range of one series' rows.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  const auto& rows = frame.rows;
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i + 1;
    while (j < rows.size() && rows[j].series_id == rows[i].series_id) ++j;
    runs.emplace_back(i, j);
    i = j;
  }
  return runs;
}

std::vector<const ForecastRow*> rows_for_series(const ForecastFrame& frame, std::string_view series_id) {
  std::vector<const ForecastRow*> out;
  for (const ForecastRow& row : frame.rows)
    if (row.series_id == series_id) out.push_back(&row);
  return out;
}

bool frame_is_panel(const ForecastFrame& frame) {
  // Any id other than the single-series id makes the frame a panel.
  return std::any_of(frame.rows.begin(), frame.rows.end(),
                     [](const ForecastRow& r) { return r.series_id != kSingleSeriesId; });
}

std::vector<ForecastRow> select_frame_rows(std::span<const ForecastRow> rows, std::span<const std::size_t> positions) {
  // Positions mostly come as ascending runs of neighbours (a fold's rows of
  // one series): each run is copied in one step.
  std::vector<ForecastRow> out;
  out.reserve(positions.size());
  // Positions {4, 5, 6, 9} are copied as two ranges: rows 4 to 6, then row 9.
  for (std::size_t i = 0; i < positions.size();) {
    std::size_t j = i + 1;
    while (j < positions.size() && positions[j] == positions[j - 1] + 1) ++j;
    const auto first = rows.begin() + static_cast<std::ptrdiff_t>(positions[i]);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(j - i));
    i = j;
  }
  return out;
}

CoreResult<ForecastFrame> frame_subset(const ForecastFrame& frame, std::span<const std::size_t> positions) {
  // Checked here, although the fold splitters only give valid positions: a
  // position past the rows is refused, never read.
  for (std::size_t i = 0; i < positions.size(); ++i)
    if (positions[i] >= frame.rows.size())
      return boosting::invalid_input(fmt::format(
          "frame subset row index {} at position {} is out of range for a frame of {} rows", positions[i], i,
          frame.rows.size()));
  // The subset is validated again. Positions given out of order are sorted back into (id, time)
  // order, and a repeated position fails as a duplicate timestamp.
  return new_forecast_frame(select_frame_rows(frame.rows, positions), frame.frequency, frame.metadata);
}

}  // namespace ostrel::forecast
