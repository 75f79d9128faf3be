// Rows given as one list each (the Python list functions, a few callers that
// receive rows that way) copied once into a block the operations take.
//
// The block is as wide as the first row. A row of another length cannot be
// held, so its first value reads as not-a-number: every operation refuses a
// ragged matrix and a non-finite value at the same check with the same
// message, so the block answers exactly as the rows would have. (A block
// with no columns holds no value to mark; every operation refuses a zero
// width before it looks at the other rows.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "common/matrix.hpp"
#include "common/pool.hpp"

namespace ostrel::accelerator {

// Rows 0 .. count - 1 as given by row_of(r) (anything with size() and
// operator[]), converted to T on the way (a narrowing to f32 rounds to
// nearest).
template <class T, class RowOf>
common::Matrix<T> row_block_of(std::size_t count, RowOf&& row_of) {
  const std::size_t columns = count == 0 ? 0 : row_of(std::size_t{0}).size();
  common::Matrix<T> block(count, columns);
  // Scoring batches run to millions of rows: rows are copied in parallel
  // blocks (row_of is only read).
  common::for_blocks(count, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const auto& row = row_of(r);
      T* out = block.data() + r * columns;
      const std::size_t n = std::min<std::size_t>(row.size(), columns);
      for (std::size_t c = 0; c < n; ++c) out[c] = static_cast<T>(row[c]);
      if (row.size() != columns && columns > 0) out[0] = std::numeric_limits<T>::quiet_NaN();
    }
  });
  return block;
}

template <class T, class From>
common::Matrix<T> row_block(std::span<const std::vector<From>> rows) {
  return row_block_of<T>(rows.size(), [&](std::size_t r) -> const std::vector<From>& { return rows[r]; });
}

template <class T>
common::Matrix<T> row_block(const std::vector<std::vector<T>>& rows) {
  return row_block<T>(std::span<const std::vector<T>>(rows));
}

}  // namespace ostrel::accelerator
