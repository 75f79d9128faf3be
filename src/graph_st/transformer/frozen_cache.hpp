// The frozen encoder's long-history patch representations of one window, as
// one block: `patches` x `nodes` rows of `hidden` floats, patch-major. A
// fit keeps one per supervised window, so one allocation each (rather than
// a vector per patch and node) keeps them compact and quick to build.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/size_math.hpp"

namespace ostrel::graph_st {

struct FrozenPatchCache {
  std::uint64_t patches = 0;
  std::uint64_t nodes = 0;
  std::uint64_t hidden = 0;
  std::vector<float> values;  // row (p, n) at (p nodes + n) hidden

  FrozenPatchCache() = default;
  // Zeros; nodes = hidden = 0 gives the shape of a cache alone (its patch
  // count is all the node count of a step reads).
  FrozenPatchCache(std::uint64_t patch_count, std::uint64_t node_count, std::uint64_t width)
      : patches(patch_count), nodes(node_count), hidden(width),
        values(common::saturating_mul(common::saturating_mul(patch_count, node_count), width)) {}

  // Patches held (the cache's length).
  std::uint64_t size() const { return patches; }
  bool empty() const { return patches == 0; }
  std::span<const float> row(std::uint64_t patch, std::uint64_t node) const {
    return {values.data() + (patch * nodes + node) * hidden, hidden};
  }
  std::span<float> row(std::uint64_t patch, std::uint64_t node) {
    return {values.data() + (patch * nodes + node) * hidden, hidden};
  }
  bool operator==(const FrozenPatchCache&) const = default;
};

}  // namespace ostrel::graph_st
