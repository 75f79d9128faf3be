// A parallel map whose failure is the one of the first failing item in
// input order, so the reported error never depends on scheduling.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "spatial/geostats/error.hpp"

namespace ostrel::spatial::geostats {

// f(i) -> SpatialResult<T> for i in [0, n), results in index order. Every
// block first looks for a pending Ctrl-C (a neighbour search and a local
// solve per item add up over many queries).
template <class T, class F>
SpatialResult<std::vector<T>> map_in_input_order(std::size_t n, F&& f, std::size_t block = 64) {
  std::vector<T> out(n);
  std::vector<std::optional<SpatialError>> errors(common::block_count(n, block));
  common::parallel_blocks(n, block, [&](std::size_t k, std::size_t b, std::size_t e) {
    if (common::interrupt_requested()) {
      errors[k] = SpatialError::interrupted();
      return;
    }
    for (std::size_t i = b; i < e; ++i) {
      auto r = f(i);
      if (!r) {
        errors[k] = std::move(r).error();
        return;
      }
      out[i] = std::move(*r);
    }
  });
  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));
  return out;
}

}  // namespace ostrel::spatial::geostats
