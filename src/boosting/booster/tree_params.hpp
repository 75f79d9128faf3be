// The tree-building parameters of a classifier or ranker configuration record.
// Both records carry the same tree fields; the trees themselves are fitted to
// gradients with the squared loss, whatever the objective.
#pragma once

#include <cmath>

#include <fmt/format.h>

#include "boosting/config/training_config.hpp"
#include "boosting/data/dense_matrix.hpp"
#include "boosting/error.hpp"
#include "boosting/numeric.hpp"

namespace ostrel::boosting::detail {

template <class Record>
TrainingConfig tree_params_of(const Record& c) {
  TrainingConfig p;
  p.n_estimators = c.n_estimators;
  p.learning_rate = c.learning_rate;
  p.max_depth = c.max_depth;
  p.min_samples_leaf = c.min_samples_leaf;
  p.min_gain = c.min_gain;
  p.splitters = c.splitters;
  p.leaf_predictor = c.leaf_predictor;
  p.linear_leaf_features = c.linear_leaf_features;
  p.linear_lambda_l2 = c.linear_lambda_l2;
  p.constant_lambda_l2 = c.constant_lambda_l2;
  p.fuzzy = c.fuzzy;
  p.fuzzy_bandwidth = c.fuzzy_bandwidth;
  p.fuzzy_kernel = c.fuzzy_kernel;
  p.loss = L2Loss{};
  return p;
}

// The checks of the tree fields both records share, in their documented
// order: sizes and penalties, then the linear-leaf columns against `x`.
template <class Record>
CoreResult<void> check_tree_record(const Record& c, const DenseMatrix& x) {
  if (c.n_estimators == 0) return invalid_input("n_estimators must be positive");
  if (!(std::isfinite(c.learning_rate) && c.learning_rate > 0.0))
    return invalid_input("learning_rate must be positive and finite");
  if (c.min_samples_leaf == 0) return invalid_input("min_samples_leaf must be positive");
  if (!finite_non_negative(c.min_gain)) return invalid_input("min_gain must be finite and non-negative");
  if (!finite_non_negative(c.constant_lambda_l2))
    return invalid_input("constant_lambda_l2 must be finite and non-negative");
  if (!finite_non_negative(c.linear_lambda_l2)) return invalid_input("linear_lambda_l2 must be finite and non-negative");
  if (!finite_non_negative(c.fuzzy_bandwidth)) return invalid_input("fuzzy_bandwidth must be finite and non-negative");
  for (auto f : c.linear_leaf_features)
    if (f >= x.cols()) return invalid_input("linear_leaf_features contains an out-of-range feature index");
  return {};
}

// The checks of a record's graph leaf smoothing against `x`.
template <class Record>
CoreResult<void> check_graph_leaf_smoothing(const Record& c, const DenseMatrix& x) {
  const auto& g = c.graph_leaf_smoothing;
  if (!g) return {};
  if (g->graph.node_count != x.rows())
    return invalid_input(fmt::format("graph leaf smoothing node_count {} must match training row count {}",
                                     g->graph.node_count, x.rows()));
  if (!finite_non_negative(g->lambda)) return invalid_input("graph leaf smoothing lambda must be finite and non-negative");
  if (c.leaf_predictor != LeafPredictorKind::Constant) return invalid_input("graph_leaf_smoothing requires constant leaves");
  if (c.fuzzy) return invalid_input("graph_leaf_smoothing requires hard routing");
  return {};
}

}  // namespace ostrel::boosting::detail
