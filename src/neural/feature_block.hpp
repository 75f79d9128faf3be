// Node features as one row-major float32 block: row i is
// values()[i * cols, (i + 1) * cols). The block either owns its values or
// borrows them (a NumPy array read in place), so a contiguous float32 array
// reaches the encoders without a copy and nothing holds a vector per row.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ostrel::neural {

class FeatureBlock {
 public:
  FeatureBlock() = default;

  // Values the caller keeps alive and unchanged while the block is used.
  static FeatureBlock borrow(std::span<const float> values, std::size_t rows, std::size_t cols) {
    FeatureBlock b;
    b.borrowed_ = values;
    b.rows_ = rows;
    b.cols_ = cols;
    return b;
  }
  static FeatureBlock own(std::vector<float> values, std::size_t rows, std::size_t cols) {
    FeatureBlock b;
    b.owned_ = std::move(values);
    b.is_owned_ = true;
    b.rows_ = rows;
    b.cols_ = cols;
    return b;
  }

  // Rows of a nested list, copied into one block. Rows may differ in width
  // (lists from Python): the block then keeps row 0's width and remembers the
  // first row of another width, so the width check can still name it.
  FeatureBlock(std::span<const std::vector<float>> rows) : is_owned_(true), rows_(rows.size()) {
    cols_ = rows.empty() ? 0 : rows[0].size();
    for (std::size_t i = 1; i < rows.size(); ++i)
      if (rows[i].size() != cols_) {
        uneven_ = std::pair{i, rows[i].size()};
        return;  // the width check refuses it; the values are never read
      }
    owned_.reserve(rows_ * cols_);
    for (const auto& r : rows) owned_.insert(owned_.end(), r.begin(), r.end());
  }
  FeatureBlock(const std::vector<std::vector<float>>& rows)
      : FeatureBlock(std::span<const std::vector<float>>(rows)) {}

  std::size_t rows() const noexcept { return rows_; }
  std::size_t cols() const noexcept { return cols_; }
  std::span<const float> values() const noexcept { return is_owned_ ? std::span<const float>(owned_) : borrowed_; }
  std::span<const float> row(std::size_t i) const noexcept { return values().subspan(i * cols_, cols_); }
  // The first row whose width differs from row 0's, and that width.
  const std::optional<std::pair<std::size_t, std::size_t>>& uneven_row() const noexcept { return uneven_; }

 private:
  std::vector<float> owned_;
  std::span<const float> borrowed_;
  bool is_owned_ = false;
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::optional<std::pair<std::size_t, std::size_t>> uneven_;
};

}  // namespace ostrel::neural
