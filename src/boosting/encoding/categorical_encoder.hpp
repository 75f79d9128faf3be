// Categorical encoding of text tables into numeric matrices: one-hot,
// bipartition indicators, ordinal codes, smoothed target means, or numeric
// pass-through, chosen per column from its kind and cardinality.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "boosting/data/dense_matrix.hpp"
#include "boosting/data/feature_schema.hpp"
#include "boosting/error.hpp"

namespace ostrel::boosting {

enum class CategoricalStrategy : std::uint8_t { OneHot = 0, Partition = 1, Ordinal = 2, TargetMean = 3 };

struct CategoricalColumnEncoder {
  std::uint64_t index = 0;
  std::string name;
  FeatureKind kind = FeatureKind::categorical();
  CategoricalStrategy strategy = CategoricalStrategy::OneHot;
  std::vector<std::string> categories;               // ascending byte order
  std::vector<std::vector<std::string>> partitions;  // Partition only
  std::map<std::string, double> mapping;             // Ordinal / TargetMean
  double unknown_value = 0.0;
  std::optional<double> smoothing;  // TargetMean only
  bool operator==(const CategoricalColumnEncoder&) const = default;
};

struct CategoricalEncoder {
  std::string artifact_type = "ostrel.categorical_encoder";
  std::uint32_t artifact_version = 1;
  std::uint64_t original_feature_count = 0;
  std::vector<std::string> encoded_feature_names;
  std::vector<CategoricalColumnEncoder> columns;
  bool operator==(const CategoricalEncoder&) const = default;
};

using TextRows = std::vector<std::vector<std::string>>;

CoreResult<std::pair<DenseMatrix, CategoricalEncoder>> fit_categorical_encoder(
    const TextRows& rows, std::span<const double> targets, const std::optional<FeatureSchema>& schema,
    double smoothing, std::optional<std::span<const double>> sample_weights, std::uint64_t low_cardinality_threshold);

CoreResult<DenseMatrix> apply_categorical_encoder(const CategoricalEncoder& encoder, const TextRows& rows);

}  // namespace ostrel::boosting
