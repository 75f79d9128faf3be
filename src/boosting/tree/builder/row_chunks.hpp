// Fixed row chunks shared by histogram accumulation and partition: the chunk
// length depends on the row count alone, so partial results (and the order
// they are merged in) are the same whatever the number of workers.
#pragma once

#include <algorithm>
#include <cstddef>

namespace ostrel::boosting {

constexpr std::size_t kParallelRows = 32768;
constexpr std::size_t kMinChunkRows = 16384;
constexpr std::size_t kMaxChunks = 32;

// Chunk length from the row count alone, so partial sums (and their merge
// order) are the same whatever the number of workers.
inline std::size_t chunk_rows(std::size_t n) {
  return std::max(kMinChunkRows, (n + kMaxChunks - 1) / kMaxChunks);
}

}  // namespace ostrel::boosting
