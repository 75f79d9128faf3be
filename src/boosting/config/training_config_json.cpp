/*
 * Builds the JSON value-tree form of a training configuration and of each record it nests.
 * training_config_to_json_value calls the smaller converters one per member, and the graph
 * converters share csr_graph_to_json_value. Variant alternatives are chosen by index(), so the
 * case numbers follow the alternative order in training_config.hpp. Alternatives without data
 * become bare name strings, and those with data become one-key objects built by `tagged`. Every
 * path returns a value, so no converter reports an error.
 */
#include "boosting/config/training_config_json.hpp"

#include <string>
#include <utility>
#include <vector>

namespace ostrel::boosting {

using common::json::Value;

namespace {

// A variant with members: {"Name": {members}}.
Value tagged(std::string name, Value payload) {
  // The single member's key is the alternative name and its value is the payload; for example
  // Periodic with period 2.5 becomes {"Periodic": {"period": 2.5}}.
  std::vector<Value::Member> m;
  m.emplace_back(std::move(name), std::move(payload));
  return Value::object(std::move(m));
}

}  // namespace

// indptr and indices are written as unsigned integers and weights as numbers, each array in its
// stored order.
Value csr_graph_to_json_value(const CsrGraph& graph) {
  return Value::object({{"node_count", Value::pos_int(graph.node_count)},
                        {"indptr", Value::array_of(graph.indptr, &Value::pos_int)},
                        {"indices", Value::array_of(graph.indices, &Value::pos_int)},
                        {"weights", Value::array_of(graph.weights, &Value::number)}});
}

Value graph_split_regularization_to_json_value(const GraphSplitRegularization& r) {
  return Value::object({{"graph", csr_graph_to_json_value(r.graph)}, {"lambda", Value::number(r.lambda)}});
}

Value graph_leaf_smoothing_to_json_value(const GraphLeafSmoothing& s) {
  return Value::object({{"graph", csr_graph_to_json_value(s.graph)},
                        {"lambda", Value::number(s.lambda)},
                        {"iterations", Value::pos_int(s.iterations)}});
}

Value huber_loss_config_to_json_value(const HuberLossConfig& c) {
  return Value::object({{"delta", Value::number(c.delta)}});
}
Value log_l2_loss_config_to_json_value(const LogL2LossConfig& c) {
  return Value::object({{"offset", Value::number(c.offset)}});
}
Value quantile_loss_config_to_json_value(const QuantileLossConfig& c) {
  return Value::object({{"alpha", Value::number(c.alpha)}});
}

Value splitter_kind_to_json_value(const SplitterKind& kind) {
  // The case numbers are positions in the SplitterKind variant, so inserting or reordering an
  // alternative there changes which name is written.
  switch (kind.index()) {
    case 0: return Value::string("Auto");
    case 1: return Value::string("Axis");
    case 2:
      return tagged("AxisHistogram", Value::object({{"bins", Value::pos_int(std::get<AxisHistogramSplitter>(kind).bins)}}));
    case 3: return Value::string("Diagonal2D");
    case 4: return Value::string("Gaussian2D");
    case 5:
      return tagged("Periodic", Value::object({{"period", Value::number(std::get<PeriodicSplitter>(kind).period)}}));
    // Index 6 is the only alternative left after cases 0 to 5, SparseSet.
    default: return Value::string("SparseSet");
  }
}

Value leaf_predictor_kind_to_json_value(LeafPredictorKind kind) {
  return Value::string(kind == LeafPredictorKind::Constant ? "Constant" : "Linear");
}

Value fuzzy_kernel_to_json_value(FuzzyKernel kernel) {
  switch (kernel) {
    case FuzzyKernel::Linear: return Value::string("Linear");
    case FuzzyKernel::Gaussian: return Value::string("Gaussian");
    case FuzzyKernel::Exponential: return Value::string("Exponential");
    case FuzzyKernel::Bisquare: return Value::string("Bisquare");
    case FuzzyKernel::Epanechnikov: return Value::string("Epanechnikov");
    case FuzzyKernel::Tricube: return Value::string("Tricube");
  }
  // Reached only for a stored value outside the six enumerators, which then serializes as
  // "Linear".
  return Value::string("Linear");
}

Value loss_config_to_json_value(const LossConfig& loss) {
  // Case numbers follow the LossConfig alternative order; index 4 is Quantile, the only one left
  // for the default branch.
  switch (loss.index()) {
    case 0: return Value::string("L2");
    case 1: return Value::string("L1");
    case 2: return tagged("Huber", huber_loss_config_to_json_value(std::get<HuberLossConfig>(loss)));
    case 3: return tagged("LogL2", log_l2_loss_config_to_json_value(std::get<LogL2LossConfig>(loss)));
    default: return tagged("Quantile", quantile_loss_config_to_json_value(std::get<QuantileLossConfig>(loss)));
  }
}

Value training_config_to_json_value(const TrainingConfig& c) {
  std::vector<Value> splitters;
  for (const auto& s : c.splitters) splitters.push_back(splitter_kind_to_json_value(s));
  std::vector<Value> monotonic;
  // Constraints are signed, so they use integer rather than pos_int, and a value of -1 stays
  // negative.
  for (auto m : c.monotonic_constraints) monotonic.push_back(Value::integer(m));
  std::vector<Value> interactions;
  // Each group becomes its own array, so the nesting of groups is kept; an empty group becomes an
  // empty array.
  for (const auto& g : c.interaction_constraints) interactions.push_back(Value::array_of(g, &Value::pos_int));
  // An absent graph record is written as null rather than left out, so both keys are always
  // present.
  return Value::object({
      {"n_estimators", Value::pos_int(c.n_estimators)},
      {"learning_rate", Value::number(c.learning_rate)},
      {"max_depth", Value::pos_int(c.max_depth)},
      {"min_samples_leaf", Value::pos_int(c.min_samples_leaf)},
      {"min_gain", Value::number(c.min_gain)},
      {"splitters", Value::array(std::move(splitters))},
      {"leaf_predictor", leaf_predictor_kind_to_json_value(c.leaf_predictor)},
      {"linear_leaf_features", Value::array_of(c.linear_leaf_features, &Value::pos_int)},
      {"linear_lambda_l2", Value::number(c.linear_lambda_l2)},
      {"constant_lambda_l2", Value::number(c.constant_lambda_l2)},
      {"fuzzy", Value::boolean(c.fuzzy)},
      {"fuzzy_bandwidth", Value::number(c.fuzzy_bandwidth)},
      {"fuzzy_kernel", fuzzy_kernel_to_json_value(c.fuzzy_kernel)},
      {"loss", loss_config_to_json_value(c.loss)},
      {"monotonic_constraints", Value::array(std::move(monotonic))},
      {"interaction_constraints", Value::array(std::move(interactions))},
      {"graph_split_regularization", c.graph_split_regularization
                                         ? graph_split_regularization_to_json_value(*c.graph_split_regularization)
                                         : Value::null()},
      {"graph_leaf_smoothing",
       c.graph_leaf_smoothing ? graph_leaf_smoothing_to_json_value(*c.graph_leaf_smoothing) : Value::null()},
  });
}

}  // namespace ostrel::boosting
