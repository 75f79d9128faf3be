// Hyper-parameters of one boosted tree ensemble: a plain value copied into
// every fitted model. Range checks belong to the callers that fill it.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "boosting/graph_regularization/csr_graph.hpp"

namespace ostrel::boosting {

// Split families searched. Variant order is the tag order (index()).
struct AutoSplitter { bool operator==(const AutoSplitter&) const = default; };
struct AxisSplitter { bool operator==(const AxisSplitter&) const = default; };
struct AxisHistogramSplitter {
  std::uint64_t bins = 0;
  bool operator==(const AxisHistogramSplitter&) const = default;
};
struct Diagonal2DSplitter { bool operator==(const Diagonal2DSplitter&) const = default; };
struct Gaussian2DSplitter { bool operator==(const Gaussian2DSplitter&) const = default; };
struct PeriodicSplitter {
  double period = 0.0;
  bool operator==(const PeriodicSplitter&) const = default;
};
struct SparseSetSplitter { bool operator==(const SparseSetSplitter&) const = default; };

using SplitterKind = std::variant<AutoSplitter, AxisSplitter, AxisHistogramSplitter, Diagonal2DSplitter,
                                  Gaussian2DSplitter, PeriodicSplitter, SparseSetSplitter>;

enum class LeafPredictorKind : std::uint8_t { Constant = 0, Linear = 1 };

enum class FuzzyKernel : std::uint8_t {
  Linear = 0,
  Gaussian = 1,
  Exponential = 2,
  Bisquare = 3,
  Epanechnikov = 4,
  Tricube = 5,
};

// Regression losses. Variant order is the tag order (index()).
struct L2Loss { bool operator==(const L2Loss&) const = default; };
struct L1Loss { bool operator==(const L1Loss&) const = default; };
struct HuberLossConfig {
  double delta = 0.0;
  bool operator==(const HuberLossConfig&) const = default;
};
struct LogL2LossConfig {
  double offset = 1.0;
  bool operator==(const LogL2LossConfig&) const = default;
};
struct QuantileLossConfig {
  double alpha = 0.5;
  bool operator==(const QuantileLossConfig&) const = default;
};

using LossConfig = std::variant<L2Loss, L1Loss, HuberLossConfig, LogL2LossConfig, QuantileLossConfig>;

// Members in declaration order; this order is also the artifact's order.
struct TrainingConfig {
  std::uint64_t n_estimators = 100;
  double learning_rate = 0.05;
  std::uint64_t max_depth = 4;
  std::uint64_t min_samples_leaf = 20;
  double min_gain = 1e-8;
  std::vector<SplitterKind> splitters{AutoSplitter{}};
  LeafPredictorKind leaf_predictor = LeafPredictorKind::Constant;
  std::vector<std::uint64_t> linear_leaf_features;  // empty: every dense column
  double linear_lambda_l2 = 1.0;
  double constant_lambda_l2 = 0.0;
  bool fuzzy = false;
  double fuzzy_bandwidth = 0.0;
  FuzzyKernel fuzzy_kernel = FuzzyKernel::Linear;
  LossConfig loss = L2Loss{};
  std::vector<std::int8_t> monotonic_constraints;
  std::vector<std::vector<std::uint64_t>> interaction_constraints;
  std::optional<GraphSplitRegularization> graph_split_regularization;
  std::optional<GraphLeafSmoothing> graph_leaf_smoothing;

  bool operator==(const TrainingConfig&) const = default;
};

TrainingConfig default_training_config();

}  // namespace ostrel::boosting
