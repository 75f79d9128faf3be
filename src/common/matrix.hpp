// An owning row-major matrix: `rows` rows of `columns` values in one block.
// It is what an operation returns when its result is a matrix, so that the
// caller reads it (or hands it on as a MatrixView) without one allocation
// per row. Indexing mirrors MatrixView: m[r] is row r as a span, m(r, c) one
// value.
#pragma once

#include <cassert>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "common/matrix_view.hpp"

namespace ostrel::common {

template <class T>
class Matrix {
 public:
  using value_type = T;

  Matrix() = default;

  // rows x columns value-initialised (zeros for numbers).
  Matrix(std::size_t rows, std::size_t columns) : values_(rows * columns), rows_(rows), columns_(columns) {}

  // Takes over `values`, which holds exactly rows * columns values.
  Matrix(std::size_t rows, std::size_t columns, std::vector<T> values)
      : values_(std::move(values)), rows_(rows), columns_(columns) {
    assert(values_.size() == rows * columns);
  }

  std::size_t rows() const { return rows_; }
  std::size_t columns() const { return columns_; }
  bool empty() const { return rows_ == 0; }

  T* data() { return values_.data(); }
  const T* data() const { return values_.data(); }

  std::span<T> row(std::size_t r) {
    assert(r < rows_);
    return {values_.data() + r * columns_, columns_};
  }
  std::span<const T> row(std::size_t r) const {
    assert(r < rows_);
    return {values_.data() + r * columns_, columns_};
  }
  std::span<T> operator[](std::size_t r) { return row(r); }
  std::span<const T> operator[](std::size_t r) const { return row(r); }
  T& operator()(std::size_t r, std::size_t c) {
    assert(r < rows_ && c < columns_);
    return values_[r * columns_ + c];
  }
  const T& operator()(std::size_t r, std::size_t c) const {
    assert(r < rows_ && c < columns_);
    return values_[r * columns_ + c];
  }

  // All values, row after row.
  std::span<T> flat() { return values_; }
  std::span<const T> flat() const { return values_; }

  MatrixView<T> view() { return {values_.data(), rows_, columns_}; }
  MatrixView<const T> view() const { return {values_.data(), rows_, columns_}; }

  // Same shape and the same values (NaN equals nothing, as in std::vector).
  friend bool operator==(const Matrix&, const Matrix&) = default;

  // The block itself, leaving this matrix empty.
  std::vector<T> release() && {
    rows_ = columns_ = 0;
    return std::move(values_);
  }

 private:
  std::vector<T> values_;
  std::size_t rows_ = 0;
  std::size_t columns_ = 0;
};

}  // namespace ostrel::common
