// The tree-building parameters of a classifier or ranker configuration record.
// Both records carry the same tree fields; the trees themselves are fitted to
// gradients with the squared loss, whatever the objective.
#pragma once

#include "boosting/config/training_config.hpp"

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

}  // namespace ostrel::boosting::detail
