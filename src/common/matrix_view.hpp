// A non-owning view of a row-major matrix held in one block: `rows` rows of
// `columns` values, row r starting `stride` elements after row r - 1. It is
// how a caller hands its own contiguous (or row-padded, or column-sliced)
// block to a kernel without first splitting it into one vector per row.
//
// MatrixView<const T> reads, MatrixView<T> also writes; a mutable view
// converts to the const one. Views are cheap values: pass them by value.
#pragma once

#include <cassert>
#include <cstddef>
#include <span>
#include <type_traits>

namespace ostrel::common {

template <class T>
class MatrixView {
 public:
  using element_type = T;
  using value_type = std::remove_cv_t<T>;

  constexpr MatrixView() = default;

  // `stride` >= `columns` whenever there is more than one row; the last row
  // needs only `columns` values, so a view may end inside a padded block.
  constexpr MatrixView(T* data, std::size_t rows, std::size_t columns, std::size_t stride)
      : data_(data), rows_(rows), columns_(columns), stride_(stride) {
    assert(rows <= 1 || stride >= columns);
  }

  // A dense block: stride = columns.
  constexpr MatrixView(T* data, std::size_t rows, std::size_t columns)
      : MatrixView(data, rows, columns, columns) {}

  // A flat span read as rows x columns (the span holds exactly that many).
  constexpr MatrixView(std::span<T> values, std::size_t rows, std::size_t columns)
      : MatrixView(values.data(), rows, columns, columns) {
    assert(values.size() == rows * columns);
  }

  template <class U>
    requires(std::is_same_v<const U, T> && !std::is_same_v<U, T>)
  constexpr MatrixView(MatrixView<U> other)  // NOLINT: mutable to const on purpose
      : MatrixView(other.data(), other.rows(), other.columns(), other.stride()) {}

  constexpr T* data() const { return data_; }
  constexpr std::size_t rows() const { return rows_; }
  constexpr std::size_t columns() const { return columns_; }
  constexpr std::size_t stride() const { return stride_; }
  constexpr bool empty() const { return rows_ == 0; }

  constexpr std::span<T> row(std::size_t r) const {
    assert(r < rows_);
    return {data_ + r * stride_, columns_};
  }
  constexpr std::span<T> operator[](std::size_t r) const { return row(r); }
  constexpr T& operator()(std::size_t r, std::size_t c) const {
    assert(r < rows_ && c < columns_);
    return data_[r * stride_ + c];
  }

  // Rows [first, first + count).
  constexpr MatrixView row_range(std::size_t first, std::size_t count) const {
    assert(first <= rows_ && count <= rows_ - first);
    return {count == 0 ? data_ : data_ + first * stride_, count, columns_, stride_};
  }

  // Columns [first, first + count) of every row, same stride.
  constexpr MatrixView column_range(std::size_t first, std::size_t count) const {
    assert(first <= columns_ && count <= columns_ - first);
    return {data_ + (rows_ == 0 ? 0 : first), rows_, count, stride_};
  }

  // No gaps between rows: the values are one run of rows * columns.
  constexpr bool contiguous() const { return rows_ <= 1 || stride_ == columns_; }

  // The values as one run; only for a contiguous view.
  constexpr std::span<T> flat() const {
    assert(contiguous());
    return {data_, rows_ * columns_};
  }

 private:
  T* data_ = nullptr;
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
  std::size_t stride_ = 0;
};

template <class T>
MatrixView(T*, std::size_t, std::size_t) -> MatrixView<T>;
template <class T>
MatrixView(T*, std::size_t, std::size_t, std::size_t) -> MatrixView<T>;
template <class T>
MatrixView(std::span<T>, std::size_t, std::size_t) -> MatrixView<T>;

}  // namespace ostrel::common
