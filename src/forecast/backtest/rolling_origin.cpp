// Rolling-origin splits. Each row's timestamp is ranked once among the
// distinct timestamps; a fold's windows are then rank ranges, so its row
// positions come from one pass over the ranks.
#include "forecast/backtest/rolling_origin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>
#include <unordered_set>

namespace ostrel::forecast {

using boosting::invalid_input;
using common::DateTime;

static_assert(std::is_same_v<std::size_t, std::uint64_t>, "row positions are 64-bit");

namespace {

// Rank of every row's timestamp among `distinct` (sorted, holding them all).
std::vector<std::uint32_t> timestamp_ranks(std::span<const ForecastRow> rows, std::span<const DateTime> distinct) {
  std::vector<std::uint32_t> ranks(rows.size());
  std::size_t hint = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const DateTime& t = rows[i].timestamp;
    // Rows of a series ascend in time: try the next rank before searching.
    if (hint < distinct.size() && distinct[hint] == t) {
    } else if (hint + 1 < distinct.size() && distinct[hint + 1] == t) {
      ++hint;
    } else {
      hint = static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), t) - distinct.begin());
    }
    ranks[i] = static_cast<std::uint32_t>(hint);
  }
  return ranks;
}

// Maximal runs [begin, end) of rows whose ranks ascend strictly: one per
// series of a sorted frame (or a few neighbouring series together).
std::vector<std::pair<std::size_t, std::size_t>> ascending_rank_runs(std::span<const std::uint32_t> ranks) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t begin = 0; begin < ranks.size();) {
    std::size_t end = begin + 1;
    while (end < ranks.size() && ranks[end - 1] < ranks[end]) ++end;
    runs.emplace_back(begin, end);
    begin = end;
  }
  return runs;
}

// Ascending positions of the rows with rank in [begin, end). Within a run
// the ranks ascend, so its rows of the window are one range found by two
// bisections; the list is then written once, at its final size.
std::vector<std::uint64_t> positions_in_rank_range(std::span<const std::uint32_t> ranks,
                                                   std::span<const std::pair<std::size_t, std::size_t>> runs,
                                                   std::size_t begin, std::size_t end) {
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  std::size_t total = 0;
  for (const auto& [b, e] : runs) {
    const auto first = ranks.begin() + static_cast<std::ptrdiff_t>(b);
    const auto last = ranks.begin() + static_cast<std::ptrdiff_t>(e);
    const auto lo = std::lower_bound(first, last, begin);
    const auto hi = std::lower_bound(lo, last, end);
    if (lo == hi) continue;
    pieces.emplace_back(static_cast<std::size_t>(lo - ranks.begin()), static_cast<std::size_t>(hi - ranks.begin()));
    total += static_cast<std::size_t>(hi - lo);
  }
  std::vector<std::uint64_t> out(total);
  std::size_t k = 0;
  for (const auto& [lo, hi] : pieces)
    for (std::size_t i = lo; i < hi; ++i) out[k++] = i;
  return out;
}

}  // namespace

CoreResult<ForecastWindow> parse_forecast_window(std::string_view text) {
  if (text == "expanding") return ForecastWindow::Expanding;
  if (text == "sliding") return ForecastWindow::Sliding;
  return boosting::invalid_argument("forecast window must be 'expanding' or 'sliding'");
}

CoreResult<RollingOriginSplitter> new_rolling_origin_splitter(std::uint64_t horizon, std::uint64_t step,
                                                              std::uint64_t min_train_size,
                                                              std::optional<std::uint64_t> max_train_size,
                                                              std::optional<std::uint64_t> n_splits,
                                                              ForecastWindow window) {
  if (horizon == 0) return invalid_input("forecast horizon must be positive");
  if (step == 0) return invalid_input("rolling-origin step must be positive");
  if (min_train_size == 0) return invalid_input("min_train_size must be positive");
  if (max_train_size && *max_train_size < min_train_size)
    return invalid_input("max_train_size must be greater than or equal to min_train_size");
  if (!max_train_size && window == ForecastWindow::Sliding)
    return invalid_input("sliding forecast windows require max_train_size");
  if (n_splits && *n_splits == 0) return invalid_input("n_splits must be positive when provided");
  return RollingOriginSplitter{horizon, step, min_train_size, max_train_size, n_splits, window};
}

std::vector<DateTime> distinct_frame_timestamps(std::span<const ForecastRow> rows) {
  // A frame's rows come as one ascending run of timestamps per series, and
  // the series mostly share their timestamps: merging the runs pairwise
  // (each a set of distinct values) costs about one pass where a sort of
  // every row's timestamp costs log n passes. Rows in any other order, or
  // runs too short to pay, take the sort.
  std::vector<std::span<const ForecastRow>> runs;
  for (std::size_t begin = 0; begin < rows.size();) {
    std::size_t end = begin + 1;
    while (end < rows.size() && rows[end - 1].timestamp < rows[end].timestamp) ++end;
    runs.push_back(rows.subspan(begin, end - begin));
    begin = end;
  }
  if (runs.empty()) return {};
  if (runs.size() * 16 > rows.size()) {
    std::vector<DateTime> ts;
    ts.reserve(rows.size());
    for (const ForecastRow& r : rows) ts.push_back(r.timestamp);
    std::sort(ts.begin(), ts.end());
    ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
    return ts;
  }
  // Runs that repeat a stretch of the first set (series sharing their
  // timestamps, the usual panel) add nothing to the union: they are checked
  // in place and never copied.
  std::vector<std::vector<DateTime>> sets;
  const auto collect = [&](std::span<const ForecastRow> run) {
    std::vector<DateTime>& set = sets.emplace_back();
    set.reserve(run.size());
    for (const ForecastRow& r : run) set.push_back(r.timestamp);
  };
  collect(runs.front());
  for (std::size_t k = 1; k < runs.size(); ++k) {
    const std::span<const ForecastRow> run = runs[k];
    const std::vector<DateTime>& first = sets.front();
    const auto at = std::lower_bound(first.begin(), first.end(), run.front().timestamp);
    const auto offset = static_cast<std::size_t>(at - first.begin());
    const bool repeats = first.size() - offset >= run.size() &&
                         std::equal(run.begin(), run.end(), at,
                                    [](const ForecastRow& r, const DateTime& t) { return r.timestamp == t; });
    if (!repeats) collect(run);
  }
  std::vector<DateTime> merged;
  while (sets.size() > 1) {
    const std::size_t half = (sets.size() + 1) / 2;
    for (std::size_t i = 0; i + half < sets.size(); ++i) {
      merged.clear();
      merged.reserve(sets[i].size() + sets[i + half].size());
      std::set_union(sets[i].begin(), sets[i].end(), sets[i + half].begin(), sets[i + half].end(),
                     std::back_inserter(merged));
      sets[i].swap(merged);
    }
    sets.resize(half);
  }
  return sets.empty() ? std::vector<DateTime>{} : std::move(sets.front());
}

std::vector<std::uint64_t> fold_row_indices(std::span<const ForecastRow> rows, std::span<const DateTime> timestamps) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (std::binary_search(timestamps.begin(), timestamps.end(), rows[i].timestamp)) out.push_back(i);
  return out;
}

std::uint64_t fold_validation_series_count(const ForecastFrame& frame, std::span<const std::uint64_t> positions) {
  std::unordered_set<std::string_view> ids;
  for (std::uint64_t p : positions) ids.insert(frame.rows[p].series_id);
  return ids.size();
}

std::vector<DateTime> timestamps_at_indices(const ForecastFrame& frame, std::span<const std::uint64_t> positions) {
  std::vector<DateTime> ts;
  ts.reserve(positions.size());
  for (std::uint64_t p : positions) ts.push_back(frame.rows[p].timestamp);
  std::sort(ts.begin(), ts.end());
  ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
  return ts;
}

std::vector<ForecastActual> training_actual_rows(const ForecastFrame& frame, std::span<const std::uint64_t> positions) {
  std::vector<ForecastActual> out;
  out.reserve(positions.size());
  for (std::uint64_t p : positions) {
    const ForecastRow& r = frame.rows[p];
    out.push_back(ForecastActual{r.series_id, r.timestamp, 1, r.target});
  }
  return out;
}

CoreResult<std::vector<ForecastFold>> split_rolling_origin(const RollingOriginSplitter& splitter,
                                                           const ForecastFrame& frame) {
  const std::vector<DateTime> t = distinct_frame_timestamps(frame.rows);
  const std::uint64_t c = t.size();
  const std::uint64_t h = splitter.horizon;
  if (c <= h)
    return invalid_input(fmt::format("rolling-origin split requires more than {} distinct timestamps for horizon {}, got {}",
                                     h, h, c));
  // Origins first (cheap), so n_splits trimming skips the dropped folds' work.
  struct Window {
    std::uint64_t s, m;
  };
  std::vector<Window> windows;
  for (std::uint64_t m = splitter.min_train_size; m <= c && h <= c - m;) {
    const std::uint64_t s = splitter.max_train_size ? m - std::min(m, *splitter.max_train_size) : 0;
    // Every distinct timestamp has a row, so both windows select rows.
    if (m - s >= splitter.min_train_size) windows.push_back({s, m});
    if (splitter.step > c - m) break;
    m += splitter.step;
  }
  if (splitter.n_splits && windows.size() > *splitter.n_splits)
    windows.erase(windows.begin(), windows.end() - static_cast<std::ptrdiff_t>(*splitter.n_splits));
  if (windows.empty())
    return invalid_input(fmt::format(
        "rolling-origin split produced no folds: {} timestamps cannot satisfy min_train_size {} and horizon {}", c,
        splitter.min_train_size, h));

  const std::vector<std::uint32_t> ranks = timestamp_ranks(frame.rows, t);
  const std::vector<std::pair<std::size_t, std::size_t>> runs = ascending_rank_runs(ranks);
  std::vector<ForecastFold> folds;
  folds.reserve(windows.size());
  for (const auto& [s, m] : windows) {
    if (!(t[m - 1] < t[m])) return invalid_input("forecast split leakage: max(train timestamp) must be < min(validation timestamp)");
    ForecastFold f;
    f.fold_id = fmt::format("fold_{:04}", folds.size());
    f.train_indices = positions_in_rank_range(ranks, runs, s, m);
    f.validation_indices = positions_in_rank_range(ranks, runs, m, m + h);
    f.train_start = t[s];
    f.train_end = t[m - 1];
    f.validation_start = t[m];
    f.validation_end = t[m + h - 1];
    f.horizon = h;
    f.step = splitter.step;
    f.metadata.origin_timestamp = t[m - 1];
    f.metadata.train_size = f.train_indices.size();
    f.metadata.validation_size = f.validation_indices.size();
    f.metadata.train_timestamp_count = m - s;
    f.metadata.validation_timestamp_count = h;
    f.metadata.series_count = fold_validation_series_count(frame, f.validation_indices);
    folds.push_back(std::move(f));
  }
  return folds;
}

}  // namespace ostrel::forecast
