/*
 * Recycles histogram buffers under a mutex and ranks split candidates. acquire hands out a pooled
 * buffer with enough capacity for the request, and release stores one for reuse. challenger_wins
 * settles every comparison made by update_best_split and update_best_scored_split: a plain gain
 * margin, a stiffer margin for oblique splits, and a width tie-break between periodic intervals.
 * row_set_contains_any tests one row's id list against a query.
 */
#include "boosting/tree/builder/node_stats.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::boosting {

std::vector<HistogramBin> HistogramPool::acquire(std::size_t cells, bool zeroed) {
  std::vector<HistogramBin> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Prefer a buffer that already has room, so a warm pool never reallocates.
    for (std::size_t i = free_.size(); i-- > 0;) {
      if (free_[i].capacity() >= cells) {
        out = std::move(free_[i]);
        free_[i] = std::move(free_.back());
        free_.pop_back();
        break;
      }
    }
  }
  // resize keeps whatever a recycled buffer held, so only zeroed requests start from empty sums.
  if (zeroed) {
    out.assign(cells, HistogramBin{});
  } else {
    out.resize(cells);
  }
  return out;
}

void HistogramPool::release(std::vector<HistogramBin>&& cells) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Bounded so a pathological fit cannot hoard memory.
  if (free_.size() < 64) free_.push_back(std::move(cells));
}

bool is_oblique(const Split& split) {
  return std::holds_alternative<Diagonal2DSplit>(split) || std::holds_alternative<Gaussian2DSplit>(split);
}

double periodic_interval_width(const PeriodicIntervalSplit& s) {
  const double r = std::fmod(s.end - s.start, s.period);
  // fmod keeps the sign of end - start, so negative remainders wrap: start 350, end 10, period 360
  // gives -340 + 360 = 20.
  return r < 0.0 ? r + std::fabs(s.period) : r;
}

bool challenger_wins(const Split& c, double gc, const Split& b, double gb) {
  if (is_oblique(c) && !is_oblique(b)) {
    // An oblique challenger must beat a non-oblique best by 10%: against gain 5 it needs more than
    // 5.5.
    return gc > gb + 0.1 * std::max(std::fabs(gb), 1e-12);
  }
  if (gc > gb + 1e-12) return true;
  // Gains within 1e-12 tie; between two periodic intervals the narrower wins, otherwise the
  // incumbent stays.
  if (std::fabs(gc - gb) <= 1e-12) {
    const auto* pc = std::get_if<PeriodicIntervalSplit>(&c);
    const auto* pb = std::get_if<PeriodicIntervalSplit>(&b);
    if (pc != nullptr && pb != nullptr) {
      return periodic_interval_width(*pc) < periodic_interval_width(*pb) - 1e-12;
    }
  }
  return false;
}

void update_best_split(std::optional<SplitCandidate>& best, std::optional<SplitCandidate> challenger) {
  if (!challenger) return;
  if (!best || challenger_wins(challenger->split, challenger->gain, best->split, best->gain)) {
    best = std::move(challenger);
  }
}

void update_best_scored_split(std::optional<std::pair<ProjectionList, ScoredSplit>>& best,
                              std::optional<std::pair<ProjectionList, ScoredSplit>> challenger) {
  if (!challenger) return;
  if (!best || challenger_wins(challenger->second.split, challenger->second.gain, best->second.split,
                               best->second.gain)) {
    best = std::move(challenger);
  }
}

bool row_set_contains_any(const CompressedSparseSetColumn& column, std::size_t row,
                          std::span<const std::uint64_t> ids) {
  if (row >= column.rows()) return false;
  const std::span<const std::uint64_t> list = column.row(row);
  // Sorted lists are searched by binary search, unsorted ones scanned linearly for each id.
  const bool ascending = std::is_sorted(list.begin(), list.end());
  if (ascending) {
    if (ids.empty() || list.empty()) return false;
    for (std::uint64_t id : ids) {
      if (list.size() == 1 ? list[0] == id : std::binary_search(list.begin(), list.end(), id)) return true;
    }
    return false;
  }
  for (std::uint64_t id : ids) {
    if (std::find(list.begin(), list.end(), id) != list.end()) return true;
  }
  return false;
}

}  // namespace ostrel::boosting
