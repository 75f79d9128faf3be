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

// The lists end exactly at the next chunk's, so only the taken side is
// written.
template <class Id>
std::size_t partition_range(const Id* bm, std::size_t stride, std::size_t slot, std::uint64_t split_bin,
                            std::span<const RowIndex> rows, RowIndex* left, RowIndex* right) {
  std::size_t nl = 0, nr = 0;
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPartitionAhead < n) __builtin_prefetch(bm + static_cast<std::size_t>(rows[i + kPartitionAhead]) * stride + slot);
    const RowIndex r = rows[i];
    if (bm[static_cast<std::size_t>(r) * stride + slot] <= split_bin) {
      left[nl++] = r;
    } else {
      right[nr++] = r;
    }
  }
  return nl;
}

// Left rows go to the front of `o` in order; right rows to the back in
// reverse order (o has rows.size() slots), so one pass suffices. Branch-free:
// the side is a coin toss the predictor cannot learn, so the row is written
// to both ends and only one count advances; the two slots meet only at the
// last row, where both writes agree.
template <class Id>
std::size_t stage_two_ended(const Id* bm, std::size_t stride, std::size_t slot, std::uint64_t split_bin,
                            std::span<const RowIndex> rows, RowIndex* o) {
  std::size_t nl = 0, nr = 0;
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPartitionAhead < n) __builtin_prefetch(bm + static_cast<std::size_t>(rows[i + kPartitionAhead]) * stride + slot);
    const RowIndex r = rows[i];
    const std::size_t is_left = bm[static_cast<std::size_t>(r) * stride + slot] <= split_bin;
    o[nl] = r;
    o[n - 1 - nr] = r;
    nl += is_left;
    nr += 1 - is_left;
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
    const std::size_t nl = stage_two_ended(bm, stride, slot, split_bin, rows, out.data());
    std::reverse(out.data() + nl, out.data() + n);
    return nl;
  }
  const std::size_t chunk = chunk_rows(n);
  const std::size_t chunks = common::block_count(n, chunk);
  std::vector<std::size_t> lefts(chunks);
  if (spill.size() >= n) {
    // One pass stages each chunk's rows in its own range of spill (left
    // runs at the front, right runs reversed at the back); then every chunk
    // copies both runs to their places in out at once.
    common::parallel_blocks(n, chunk, [&](std::size_t k, std::size_t b, std::size_t e) {
      lefts[k] = stage_two_ended(bm, stride, slot, split_bin, rows.subspan(b, e - b), spill.data() + b);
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
      const RowIndex* staged = spill.data() + b;
      std::memcpy(out.data() + left_at[k], staged, lefts[k] * sizeof(RowIndex));
      std::reverse_copy(staged + lefts[k], staged + (e - b), out.data() + right_at[k]);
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
    partition_range(bm, stride, slot, split_bin, rows.subspan(b, e - b), out.data() + left_at[k],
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
