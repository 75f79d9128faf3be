// Node histogram buffers and the pool that recycles them across the nodes
// and trees of one fit.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "boosting/tree/builder/node_stats.hpp"

namespace ostrel::boosting {

// Recycles histogram buffers across nodes and trees of one fit, so growth
// allocates only while the pool warms up.
class HistogramPool {
 public:
  std::vector<HistogramBin> acquire(std::size_t cells, bool zeroed);
  void release(std::vector<HistogramBin>&& cells);

 private:
  std::mutex mutex_;
  std::vector<std::vector<HistogramBin>> free_;
};

// A node histogram: B x cols cells, feature f's cells start at f*B. The
// buffer goes back to its pool when the histogram is dropped.
class NodeHistogram {
 public:
  NodeHistogram() = default;
  NodeHistogram(std::vector<HistogramBin> cells, HistogramPool* pool) : cells_(std::move(cells)), pool_(pool) {}
  NodeHistogram(NodeHistogram&& o) noexcept : cells_(std::move(o.cells_)), pool_(o.pool_) { o.pool_ = nullptr; }
  NodeHistogram& operator=(NodeHistogram&& o) noexcept {
    if (this != &o) {
      give_back();
      cells_ = std::move(o.cells_);
      pool_ = o.pool_;
      o.pool_ = nullptr;
    }
    return *this;
  }
  NodeHistogram(const NodeHistogram&) = delete;
  NodeHistogram& operator=(const NodeHistogram&) = delete;
  ~NodeHistogram() { give_back(); }

  std::size_t size() const { return cells_.size(); }
  HistogramBin* data() { return cells_.data(); }
  const HistogramBin* data() const { return cells_.data(); }
  HistogramBin& operator[](std::size_t i) { return cells_[i]; }
  const HistogramBin& operator[](std::size_t i) const { return cells_[i]; }
  std::span<const HistogramBin> cells() const { return cells_; }

 private:
  void give_back() {
    if (pool_ != nullptr && cells_.capacity() > 0) pool_->release(std::move(cells_));
    cells_ = {};
    pool_ = nullptr;
  }
  std::vector<HistogramBin> cells_;
  HistogramPool* pool_ = nullptr;
};

}  // namespace ostrel::boosting
