#include "boosting/tree/builder/histogram_pool.hpp"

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

}  // namespace ostrel::boosting
