// Hyper-parameter rules of the boosting estimators: the range checks, the
// name tables of losses, splitters, leaf predictors, fuzzy kernels and
// objectives, the leaf-smoothing graph arguments, and the names written back
// when a stored configuration restores an estimator. Shared by the Python
// classes and the boosted forecasters. A refused argument is an
// InvalidArgument error (shown without prefix); a refused graph keeps the
// graph constructor's InvalidInput error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boosting/config/training_config.hpp"
#include "boosting/error.hpp"
#include "boosting/graph_regularization/csr_graph.hpp"

namespace ostrel::boosting {

// The text between double quotes, with \" \\ \t \r \n \0 escaped and other
// control or non-printable characters written \u{hex}.
std::string quoted_text(std::string_view text);

CoreResult<void> validate_booster_params(std::uint64_t n_estimators, std::uint64_t min_samples_leaf,
                                          double learning_rate, double min_gain, double l2_regularization,
                                          double constant_l2_regularization, double fuzzy_bandwidth,
                                          double quantile_alpha, double huber_delta, double log_offset);

CoreResult<LossConfig> parse_regression_loss(std::string_view name, double quantile_alpha, double huber_delta,
                                              double log_offset);
CoreResult<std::vector<SplitterKind>> parse_splitters(std::span<const std::string> names);
std::vector<std::string> default_splitter_names();
CoreResult<LeafPredictorKind> parse_leaf_predictor(std::string_view name);
CoreResult<FuzzyKernel> parse_fuzzy_kernel(std::string_view name);
// True for a multiclass objective ("auto" looks only at class_count).
CoreResult<bool> parse_classification_objective_is_multiclass(std::string_view name, std::uint64_t class_count);
// True for LambdaRank, false for the pairwise logistic objective.
CoreResult<bool> parse_ranking_objective_is_lambdarank(std::string_view name);

// The five graph arguments of the regressor, classifier and ranker.
struct GraphArguments {
  std::optional<std::vector<std::uint64_t>> indptr;
  std::optional<std::vector<std::uint64_t>> indices;
  std::optional<std::vector<double>> weights;
  double smoothing = 0.0;
  std::uint64_t iterations = 4;
};

CoreResult<void> validate_graph_arguments(const GraphArguments& graph);
// validate_graph_arguments in full, then the smoothing record (none without a graph).
CoreResult<std::optional<GraphLeafSmoothing>> graph_leaf_smoothing_from_arguments(const GraphArguments& graph);
// The regressor's fit-time form: only the checks that build the graph and the smoothing.
CoreResult<std::optional<GraphLeafSmoothing>> regressor_graph_leaf_smoothing(const GraphArguments& graph);
GraphArguments graph_arguments_from_smoothing(const std::optional<GraphLeafSmoothing>& smoothing);

// The arguments every boosting estimator keeps as given.
struct BoosterArguments {
  std::uint64_t n_estimators = 100;
  double learning_rate = 0.05;
  std::uint64_t max_depth = 4;
  std::uint64_t min_samples_leaf = 20;
  double min_gain = 1e-8;
  std::vector<std::string> splitters = default_splitter_names();
  std::string leaf_predictor = "constant";
  std::vector<std::uint64_t> linear_leaf_features;
  double l2_regularization = 1.0;
  double constant_l2_regularization = 0.0;
  bool fuzzy = false;
  double fuzzy_bandwidth = 0.0;
  std::string fuzzy_kernel = "linear";
};

struct RegressorArguments : BoosterArguments {
  std::string loss = "l2";
  double quantile_alpha = 0.5;
  double huber_delta = 1.0;
  double log_offset = 1.0;
  std::vector<std::int8_t> monotonic_constraints;
  GraphArguments graph;
};

// The tree fields every training configuration record shares (the
// regressor's, the classifier's and the ranker's), from the arguments and
// their parsed splitters, leaf predictor and fuzzy kernel.
template <class Config>
void fill_tree_config(Config& c, const BoosterArguments& g, std::vector<SplitterKind> splitters,
                      LeafPredictorKind leaf, FuzzyKernel kernel) {
  c.n_estimators = g.n_estimators;
  c.learning_rate = g.learning_rate;
  c.max_depth = g.max_depth;
  c.min_samples_leaf = g.min_samples_leaf;
  c.min_gain = g.min_gain;
  c.splitters = std::move(splitters);
  c.leaf_predictor = leaf;
  c.linear_leaf_features = g.linear_leaf_features;
  c.linear_lambda_l2 = g.l2_regularization;
  c.constant_lambda_l2 = g.constant_l2_regularization;
  c.fuzzy = g.fuzzy;
  c.fuzzy_bandwidth = g.fuzzy_bandwidth;
  c.fuzzy_kernel = kernel;
}

// The regressor's configuration at fit: graph, loss, fuzzy kernel, then assembly.
CoreResult<TrainingConfig> regressor_training_config(const RegressorArguments& arguments,
                                                      std::vector<SplitterKind> splitters,
                                                      LeafPredictorKind leaf_predictor);

// The linear-leaf column indices must lie below the dense column count.
CoreResult<void> check_linear_leaf_features(std::span<const std::uint64_t> features, std::uint64_t cols);

// Names written back when a stored configuration restores an estimator.
std::string splitter_name(const SplitterKind& kind);
std::string_view loss_name(const LossConfig& loss);
std::string_view leaf_predictor_name(LeafPredictorKind kind);
std::string_view fuzzy_kernel_name(FuzzyKernel kernel);

}  // namespace ostrel::boosting
