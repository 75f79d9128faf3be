// Names and kinds of the features of a matrix (dense columns first, then
// sparse-set columns) and the checks a schema must pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "boosting/error.hpp"

namespace ostrel::boosting {

struct FeatureKind {
  enum class Tag : std::uint8_t { Numeric = 0, Spatial = 1, Categorical = 2, Ordinal = 3, Periodic = 4, SparseSet = 5 };

  Tag tag = Tag::Numeric;
  std::uint32_t period = 0;  // Periodic only; must be > 0

  static constexpr FeatureKind numeric() { return {Tag::Numeric, 0}; }
  static constexpr FeatureKind spatial() { return {Tag::Spatial, 0}; }
  static constexpr FeatureKind categorical() { return {Tag::Categorical, 0}; }
  static constexpr FeatureKind ordinal() { return {Tag::Ordinal, 0}; }
  static constexpr FeatureKind periodic(std::uint32_t period) { return {Tag::Periodic, period}; }
  static constexpr FeatureKind sparse_set() { return {Tag::SparseSet, 0}; }

  constexpr bool is(Tag t) const { return tag == t; }
  bool operator==(const FeatureKind&) const = default;
};

struct FeatureSchema {
  std::vector<std::string> names;  // stored byte for byte, never trimmed
  std::vector<FeatureKind> kinds;

  bool operator==(const FeatureSchema&) const = default;
};

// The schema by itself: equal lengths, non-blank unique names, positive periods.
CoreResult<void> validate_feature_schema(const FeatureSchema& schema);
// A checked schema against a matrix of `dense` dense and `sparse` sparse-set columns.
CoreResult<void> validate_schema_for_matrix(const FeatureSchema& schema, std::uint64_t dense,
                                            std::uint64_t sparse);
// "feature_0" .. "feature_{n-1}", all Numeric.
FeatureSchema default_feature_schema(std::size_t n);
// The given names, all Numeric.
FeatureSchema numeric_feature_schema(std::vector<std::string> names);

}  // namespace ostrel::boosting
