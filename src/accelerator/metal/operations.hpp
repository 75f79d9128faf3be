// Metal entries of the compute-service operations. Each builds (or reuses
// this thread's) kernel context first; without a device that fails with
// "no Metal device is available".
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "accelerator/operations.hpp"

namespace ostrel::accelerator::metal {
#include "accelerator/backend_entries.inc"

// The level schedule of a scalar graph: every computed node (opcode 2 and
// above) sits one level above its deepest operand; leaves are not
// scheduled, and level 0 exists and stays empty. `schedule` holds the
// levels' nodes concatenated in level order (each level in node order) and
// `level_offsets[k]` is where level k starts.
struct ScalarGraphSchedule {
  std::vector<std::uint32_t> schedule;
  std::vector<std::uint32_t> level_offsets;

  std::size_t level_count() const { return level_offsets.size(); }
  std::size_t level_size(std::size_t k) const {
    const std::size_t end = k + 1 < level_offsets.size() ? level_offsets[k + 1] : schedule.size();
    return end - level_offsets[k];
  }
};

// The transposed graph of CSR diffusion's backward pass: for each source
// node, the rows that read it, in increasing row order, with their edge
// weights; and the row of every edge.
struct CsrTranspose {
  std::vector<std::uint32_t> indptr;
  std::vector<std::uint32_t> indices;
  std::vector<float> weights;
  std::vector<std::uint32_t> edge_rows;
};

CsrTranspose transpose_csr(std::span<const std::uint32_t> indptr, std::span<const std::uint32_t> indices,
                           std::span<const float> weights);

ScalarGraphSchedule build_level_schedule(std::span<const std::uint8_t> opcodes, std::span<const std::uint32_t> left,
                                         std::span<const std::uint32_t> right);

}  // namespace ostrel::accelerator::metal
