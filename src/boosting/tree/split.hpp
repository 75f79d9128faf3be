// The split kinds of a tree branch. Variant order is the split tag (0..6).
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "boosting/config/training_config.hpp"
#include "boosting/tree/box.hpp"

namespace ostrel::boosting {

// Declared ahead so that FuzzySplit can hold a Box<Split> before Split is complete.
struct Split;

// A geometric split reading the single dense column `feature`; its rows with a missing value go
// left unless `missing_goes_left` is cleared.
struct AxisSplit {
  std::uint64_t feature = 0;
  double threshold = 0.0;
  bool missing_goes_left = true;
  bool operator==(const AxisSplit&) const = default;
};

// Reads two dense columns, `x_feature` and `y_feature`, against one `threshold` along the
// direction (`normal_x`, `normal_y`).
struct Diagonal2DSplit {
  std::uint64_t x_feature = 0;
  std::uint64_t y_feature = 0;
  double normal_x = 0.0;
  double normal_y = 0.0;
  double threshold = 0.0;
  bool missing_goes_left = true;
  bool operator==(const Diagonal2DSplit&) const = default;
};

// Reads the same two columns as the diagonal split but tests them against a centre point and a
// `radius`.
struct Gaussian2DSplit {
  std::uint64_t x_feature = 0;
  std::uint64_t y_feature = 0;
  double center_x = 0.0;
  double center_y = 0.0;
  double radius = 0.0;
  bool missing_goes_left = true;
  bool operator==(const Gaussian2DSplit&) const = default;
};

// Reads one column against the interval from `start` to `end` within a cycle of length `period`.
struct PeriodicIntervalSplit {
  std::uint64_t feature = 0;
  double period = 0.0;
  double start = 0.0;
  double end = 0.0;
  bool missing_goes_left = true;
  bool operator==(const PeriodicIntervalSplit&) const = default;
};

// `feature` is a dense column holding one id per row.
struct SparseSetContainsAnySplit {
  std::uint64_t feature = 0;
  std::vector<std::uint64_t> ids;
  // Unlike the four geometric kinds, the sparse kinds send missing rows right by default.
  bool missing_goes_left = false;
  bool operator==(const SparseSetContainsAnySplit&) const = default;
};

// `sparse_feature` indexes the sparse-set columns (from 0).
struct SparseListContainsAnySplit {
  std::uint64_t sparse_feature = 0;
  std::vector<std::uint64_t> ids;
  bool missing_goes_left = false;
  bool operator==(const SparseListContainsAnySplit&) const = default;
};

// Wraps another split, possibly another FuzzySplit, so that rows near its boundary are shared
// between both children with weights drawn from `kernel` over `bandwidth`.
struct FuzzySplit {
  Box<Split> base;
  double bandwidth = 0.0;
  FuzzyKernel kernel = FuzzyKernel::Linear;
  friend bool operator==(const FuzzySplit& a, const FuzzySplit& b);
};

using SplitVariant = std::variant<AxisSplit, Diagonal2DSplit, Gaussian2DSplit, PeriodicIntervalSplit,
                                  SparseSetContainsAnySplit, SparseListContainsAnySplit, FuzzySplit>;

// Split derives from the variant rather than aliasing it, so that it can be forward declared;
// variant() hands std::visit and std::get_if the plain variant.
struct Split : SplitVariant {
  using SplitVariant::SplitVariant;
  using SplitVariant::operator=;
  // A default Split is an axis split on feature 0 at threshold 0.
  Split() : SplitVariant(AxisSplit{}) {}
  const SplitVariant& variant() const { return *this; }
  SplitVariant& variant() { return *this; }
  friend bool operator==(const Split& a, const Split& b) { return a.variant() == b.variant(); }
};

// Compares the wrapped splits by value, recursing through nested fuzzy splits; two distinct boxes
// with equal contents compare equal.
inline bool operator==(const FuzzySplit& a, const FuzzySplit& b) {
  return *a.base == *b.base && a.bandwidth == b.bandwidth && a.kernel == b.kernel;
}

}  // namespace ostrel::boosting
