// Partition of a node's rows by the bin of the split column.
//
// Each tree owns two `uint32` row buffers (rows, scratch). A node is a
// range of both; partitions write the children into the node's scratch range
// and each child takes the matching slice of the other buffer as its own
// scratch, so growth allocates no row lists (soft splits, whose children can
// share rows, get their own buffers).
//
// A column-major copy of the bin ids (one more byte per id, as the row-major
// matrix) serves partitions and the final-leaf writes, which read one column
// over a node's ascending rows: a dense stream instead of a cache line per
// row.
#include <algorithm>
#include <cstring>

#include "boosting/tree/builder/candidates.hpp"
#include "common/pool.hpp"
#include "boosting/tree/builder/row_chunks.hpp"

namespace ostrel::boosting {
namespace {

// Rows below the root sit far apart in the matrix, so the byte each pass
// reads per row is fetched this many rows ahead.
constexpr std::size_t kPartitionAhead = 32;

// kOwnRanges: left and right each own as many slots as there are rows, so
// a write one past the side's final count is harmless; otherwise the lists
// end exactly at the next chunk's and only the taken side is written.
template <bool kOwnRanges, class Id>
std::size_t partition_range(const Id* bm, std::size_t stride, std::size_t slot, std::uint64_t split_bin,
                            std::span<const RowIndex> rows, RowIndex* left, RowIndex* right) {
  std::size_t nl = 0, nr = 0;
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPartitionAhead < n) __builtin_prefetch(bm + static_cast<std::size_t>(rows[i + kPartitionAhead]) * stride + slot);
    const RowIndex r = rows[i];
    const std::size_t is_left = bm[static_cast<std::size_t>(r) * stride + slot] <= split_bin;
    if constexpr (kOwnRanges) {
      // Branch-free: the side is a coin toss the predictor cannot learn, so
      // the row is written to both lists and only one count advances.
      left[nl] = r;
      right[nr] = r;
      nl += is_left;
      nr += 1 - is_left;
    } else if (is_left != 0) {
      left[nl++] = r;
    } else {
      right[nr++] = r;
    }
  }
  return nl;
}

template <class Id>
std::size_t count_left(const Id* bm, std::size_t stride, std::size_t slot, std::uint64_t split_bin,
                       std::span<const RowIndex> rows) {
  std::size_t nl = 0;
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPartitionAhead < n) __builtin_prefetch(bm + static_cast<std::size_t>(rows[i + kPartitionAhead]) * stride + slot);
    nl += bm[static_cast<std::size_t>(rows[i]) * stride + slot] <= split_bin;
  }
  return nl;
}

template <class Id>
std::size_t partition_by_bin(const Id* bm, std::size_t stride, std::size_t slot, std::uint64_t split_bin,
                             std::span<const RowIndex> rows, std::span<RowIndex> out, std::span<RowIndex> spill) {
  // The 8-bit form has no 0xFFFF marker; binned columns never hold it in
  // training, and an unbinned slot does not exist in the compact matrix.
  const std::size_t n = rows.size();
  if (n < kParallelRows) {
    // Left rows go straight to the front; right rows are staged at the back
    // in reverse slots and flipped, so one pass suffices.
    std::size_t nl = 0, nr = 0;
    RowIndex* o = out.data();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kPartitionAhead < n) __builtin_prefetch(bm + static_cast<std::size_t>(rows[i + kPartitionAhead]) * stride + slot);
      // Branch-free as in partition_range; the two slots meet only at the
      // last row, where both writes agree.
      const RowIndex r = rows[i];
      const std::size_t is_left = bm[static_cast<std::size_t>(r) * stride + slot] <= split_bin;
      o[nl] = r;
      o[n - 1 - nr] = r;
      nl += is_left;
      nr += 1 - is_left;
    }
    std::reverse(o + nl, o + n);
    return nl;
  }
  const std::size_t chunk = chunk_rows(n);
  const std::size_t chunks = common::block_count(n, chunk);
  std::vector<std::size_t> lefts(chunks);
  if (spill.size() >= n) {
    // One pass: each chunk puts its left rows at the start of its own range
    // of out and its right rows in the same range of spill; then the left
    // runs are closed up in chunk order and the right runs copied after them.
    common::parallel_blocks(n, chunk, [&](std::size_t k, std::size_t b, std::size_t e) {
      lefts[k] = partition_range<true>(bm, stride, slot, split_bin, rows.subspan(b, e - b), out.data() + b,
                                       spill.data() + b);
    });
    std::size_t total_left = 0;
    std::vector<std::size_t> right_at(chunks);
    for (std::size_t k = 0; k < chunks; ++k) {
      const std::size_t b = k * chunk;
      if (lefts[k] > 0 && total_left != b) {
        std::memmove(out.data() + total_left, out.data() + b, lefts[k] * sizeof(RowIndex));
      }
      total_left += lefts[k];
    }
    std::size_t right_pos = total_left;
    for (std::size_t k = 0; k < chunks; ++k) {
      right_at[k] = right_pos;
      const std::size_t b = k * chunk;
      right_pos += std::min(n, b + chunk) - b - lefts[k];
    }
    common::parallel_blocks(n, chunk, [&](std::size_t k, std::size_t b, std::size_t e) {
      const std::size_t nr = (e - b) - lefts[k];
      if (nr > 0) std::memcpy(out.data() + right_at[k], spill.data() + b, nr * sizeof(RowIndex));
    });
    return total_left;
  }
  common::parallel_blocks(n, chunk, [&](std::size_t k, std::size_t b, std::size_t e) {
    lefts[k] = count_left(bm, stride, slot, split_bin, rows.subspan(b, e - b));
  });
  std::vector<std::size_t> left_at(chunks), right_at(chunks);
  std::size_t total_left = 0;
  for (std::size_t k = 0; k < chunks; ++k) {
    left_at[k] = total_left;
    total_left += lefts[k];
  }
  std::size_t right_pos = total_left;
  for (std::size_t k = 0; k < chunks; ++k) {
    right_at[k] = right_pos;
    const std::size_t b = k * chunk;
    right_pos += std::min(n, b + chunk) - b - lefts[k];
  }
  common::parallel_blocks(n, chunk, [&](std::size_t k, std::size_t b, std::size_t e) {
    partition_range<false>(bm, stride, slot, split_bin, rows.subspan(b, e - b), out.data() + left_at[k],
                    out.data() + right_at[k]);
  });
  return total_left;
}

}  // namespace

std::size_t partition_rows_by_bin(const SplitContext& ctx, std::size_t feature, std::uint64_t split_bin,
                                  std::span<const RowIndex> rows, std::span<RowIndex> out) {
  return partition_rows_by_bin(ctx, feature, split_bin, rows, out, {});
}

std::size_t partition_rows_by_bin(const SplitContext& ctx, std::size_t feature, std::uint64_t split_bin,
                                  std::span<const RowIndex> rows, std::span<RowIndex> out, std::span<RowIndex> spill) {
  const std::int64_t slot = feature < ctx.bin_slot.size() ? ctx.bin_slot[feature] : -1;
  if (slot < 0 || !ctx.has_bin_matrix()) {
    // A column without bins: every row goes right.
    std::copy(rows.begin(), rows.end(), out.begin());
    return 0;
  }
  const auto s = static_cast<std::size_t>(slot);
  // The column copy: the column's ids with stride 1.
  if (!ctx.bin_columns8.empty()) {
    return partition_by_bin(ctx.bin_columns8.data() + s * ctx.rows, 1, 0, split_bin, rows, out, spill);
  }
  if (!ctx.bin_columns16.empty()) {
    return partition_by_bin(ctx.bin_columns16.data() + s * ctx.rows, 1, 0, split_bin, rows, out, spill);
  }
  if (!ctx.bin_matrix8.empty()) {
    return partition_by_bin(ctx.bin_matrix8.data(), ctx.bin_stride(), s, split_bin, rows, out, spill);
  }
  return partition_by_bin(ctx.bin_matrix16.data(), ctx.bin_stride(), s, split_bin, rows, out, spill);
}

}  // namespace ostrel::boosting
