// Node features as one row-major float32 block: row i is
// values()[i * cols, (i + 1) * cols). The block either owns its values or
// borrows them (a NumPy array read in place), so a contiguous float32 array
// reaches the encoders without a copy and nothing holds a vector per row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ostrel::neural {

class FeatureBlock {
 public:
  FeatureBlock() = default;
  FeatureBlock(FeatureBlock&&) noexcept = default;
  FeatureBlock& operator=(FeatureBlock&&) noexcept = default;

  // Values the caller keeps alive and unchanged while the block is used.
  static FeatureBlock borrow(std::span<const float> values, std::size_t rows, std::size_t cols) {
    FeatureBlock b;
    b.values_ = values;
    b.rows_ = rows;
    b.cols_ = cols;
    return b;
  }
  // An owned block of rows x cols values left for the caller to fill
  // (uninitialised: a large block is written once, not zeroed first).
  static FeatureBlock allocate(std::size_t rows, std::size_t cols) {
    FeatureBlock b;
    b.owned_.reset(new float[rows * cols]);
    b.values_ = std::span<const float>(b.owned_.get(), rows * cols);
    b.rows_ = rows;
    b.cols_ = cols;
    return b;
  }

  // Rows of a nested list, copied into one block. Rows may differ in width
  // (lists from Python): the block then keeps row 0's width and remembers the
  // first row of another width, so the width check can still name it.
  FeatureBlock(std::span<const std::vector<float>> rows) : rows_(rows.size()) {
    cols_ = rows.empty() ? 0 : rows[0].size();
    for (std::size_t i = 1; i < rows.size(); ++i)
      if (rows[i].size() != cols_) {
        uneven_ = std::pair{i, rows[i].size()};
        return;  // the width check refuses it; the values are never read
      }
    owned_.reset(new float[rows_ * cols_]);
    float* out = owned_.get();
    for (const auto& r : rows) out = std::copy(r.begin(), r.end(), out);
    values_ = std::span<const float>(owned_.get(), rows_ * cols_);
  }
  FeatureBlock(const std::vector<std::vector<float>>& rows)
      : FeatureBlock(std::span<const std::vector<float>>(rows)) {}

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  std::span<const float> values() const noexcept { return values_; }
  std::span<const float> row(std::size_t i) const noexcept { return values_.subspan(i * cols_, cols_); }
  // The values of an allocated block, to fill; empty for a borrowed one.
  std::span<float> owned_values() noexcept {
    return owned_ ? std::span<float>(owned_.get(), values_.size()) : std::span<float>();
  }
  // The first row whose width differs from row 0's, and that width.
  const std::optional<std::pair<std::size_t, std::size_t>>& uneven_row() const noexcept { return uneven_; }

 private:
  std::unique_ptr<float[]> owned_;
  std::span<const float> values_;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::optional<std::pair<std::size_t, std::size_t>> uneven_;
};

}  // namespace ostrel::neural
