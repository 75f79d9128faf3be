// The JSON value-tree form of the training configuration and its records.
// Objects of a value tree are ordered by key (byte order), not by member
// declaration; non-finite floats become null.
#pragma once

#include "common/json/value.hpp"
#include "boosting/config/training_config.hpp"

namespace ostrel::boosting {

common::json::Value csr_graph_to_json_value(const CsrGraph& graph);
common::json::Value graph_split_regularization_to_json_value(const GraphSplitRegularization& r);
common::json::Value graph_leaf_smoothing_to_json_value(const GraphLeafSmoothing& s);
common::json::Value huber_loss_config_to_json_value(const HuberLossConfig& c);
common::json::Value log_l2_loss_config_to_json_value(const LogL2LossConfig& c);
common::json::Value quantile_loss_config_to_json_value(const QuantileLossConfig& c);
common::json::Value splitter_kind_to_json_value(const SplitterKind& kind);
common::json::Value leaf_predictor_kind_to_json_value(LeafPredictorKind kind);
common::json::Value fuzzy_kernel_to_json_value(FuzzyKernel kernel);
common::json::Value loss_config_to_json_value(const LossConfig& loss);

// Cannot fail.
common::json::Value training_config_to_json_value(const TrainingConfig& config);

}  // namespace ostrel::boosting
