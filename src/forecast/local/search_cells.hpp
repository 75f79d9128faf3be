// Shared loops of the per-series fits and the grid searches of the theta,
// ARIMA and Kalman forecasters. A search fills one cell per (series,
// candidate) on the pool's fixed blocks, series-major so one task reads one
// series for many candidates; the cells are then reduced per candidate in
// series order. Sums, selections and the error reported are therefore the
// same for every thread count and every run.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "boosting/error.hpp"
#include "common/pool.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/local/fitted_local_state.hpp"
#include "forecast/local/predict_rows.hpp"

namespace ostrel::forecast::local_detail {

// One series of a fitted local state: its id and its history rows.
using SeriesEntry = std::pair<const std::string, std::vector<ForecastRow>>;

// The series of `state` in id order, borrowed.
inline std::vector<const SeriesEntry*> series_entries(const FittedLocalState& state) {
  std::vector<const SeriesEntry*> out;
  out.reserve(state.history_by_series.size());
  for (const auto& entry : state.history_by_series) out.push_back(&entry);
  return out;
}

inline std::vector<double> targets_of(std::span<const ForecastRow> rows) {
  std::vector<double> y(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) y[i] = rows[i].target;
  return y;
}

// Each series' targets, once, for searches whose cells read a series once per
// candidate.
inline std::vector<std::vector<double>> targets_by_series(std::span<const SeriesEntry* const> series) {
  std::vector<std::vector<double>> out;
  out.reserve(series.size());
  for (const SeriesEntry* entry : series) out.push_back(targets_of(entry->second));
  return out;
}

// f(i) for every series position, one pool task per fixed block of series;
// the results in series order, or the first failure in series order.
// A pending interrupt stops it between blocks with the Interrupted error.
template <class T, class F>
CoreResult<std::vector<T>> map_series(std::size_t count, F&& f) {
  std::vector<std::optional<boosting::CoreResult<T>>> slots(count);
  const bool complete = common::for_blocks_unless_interrupted(count, local_work_block(count), [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) slots[i].emplace(f(i));
  });
  if (!complete) return std::unexpected(boosting::CoreError::interrupted());
  std::vector<T> out;
  out.reserve(count);
  for (auto& slot : slots) {
    if (!*slot) return std::unexpected(std::move(*slot).error());
    out.push_back(std::move(**slot));
  }
  return out;
}

// Cells per pool task of a search over `series` x `candidates` cells: a
// function of the sizes alone, never of the thread count.
inline std::size_t search_cell_block(std::size_t series, std::size_t candidates) {
  const std::size_t cells = series * candidates;
  if (cells <= 64) return 1;
  // About one series' candidates per task, but at least a few cells.
  return candidates < 4 ? 4 : candidates;
}

// cell(s, c) for every series s and candidate c; cells are independent. A
// pending interrupt stops the search before the next cell (Interrupted): a
// block holds a whole series' candidates and can run for seconds.
template <class F>
CoreResult<void> for_each_cell(std::size_t series, std::size_t candidates, F&& cell) {
  if (series == 0 || candidates == 0) return {};
  std::atomic<bool> stopped{false};
  common::for_blocks(series * candidates, search_cell_block(series, candidates),
                     [&](std::size_t begin, std::size_t end) {
                       for (std::size_t i = begin; i < end; ++i) {
                         if (stopped.load(std::memory_order_relaxed) || common::interrupt_requested()) {
                           stopped.store(true, std::memory_order_relaxed);
                           return;
                         }
                         cell(i / candidates, i % candidates);
                       }
                     });
  // A cell that stopped for the interrupt itself reads as the search's stop,
  // never as one candidate's failure.
  if (stopped.load() || common::interrupt_requested()) return std::unexpected(boosting::CoreError::interrupted());
  return {};
}

}  // namespace ostrel::forecast::local_detail
