// Routing of every split kind (hard and fuzzy), node evaluation in the three
// row forms, and stumps (flattened trees: model/flat_ensemble.hpp).
// Nothing here fails: evaluation always returns a number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "boosting/data/dense_matrix.hpp"
#include "boosting/model/model.hpp"
#include "boosting/tree/node.hpp"

namespace ostrel::boosting {

// Row r of a row-major array with `cols` columns, plus sparse-set columns in
// compressed form: the ids of row r in column j are
// sparse_ids[j][sparse_offsets[j][r] .. sparse_offsets[j][r + 1]).
struct FlatRow {
  std::size_t cols = 0;
  std::span<const double> values;  // the whole array
  std::span<const std::span<const std::uint64_t>> sparse_offsets;
  std::span<const std::span<const std::uint64_t>> sparse_ids;
  std::size_t row = 0;

  std::span<const double> dense() const { return values.subspan(row * cols, cols); }
};

// Hard routing test.
bool split_goes_left(const Split& split, std::span<const double> features);
bool split_goes_left(const Split& split, const DenseMatrix& matrix, std::size_t row);
bool split_goes_left(const Split& split, const FlatRow& row);

// Signed distance from the split boundary (<= 0 on the left); absent for kinds
// without a margin or when a value read is missing.
std::optional<double> split_margin(const Split& split, std::span<const double> features);
std::optional<double> split_margin(const Split& split, const FlatRow& row);

// (left weight, right weight), both in [0, 1], summing to 1.
std::pair<double, double> split_route_weights(const Split& split, std::span<const double> features);
std::pair<double, double> split_route_weights(const Split& split, const DenseMatrix& matrix, std::size_t row);
std::pair<double, double> split_route_weights(const Split& split, const FlatRow& row);

// The kernel value k in [0, 1] at t in [-1, 1].
double fuzzy_kernel_value(FuzzyKernel kernel, double t);

// Raw output of a node (no learning rate, no transform).
double predict_node_features(const Node& node, std::span<const double> values);
double predict_node_matrix_row(const Node& node, const DenseMatrix& matrix, std::size_t row);
double predict_node_row_sparse(const Node& node, std::size_t cols, std::span<const double> values,
                               std::span<const std::span<const std::uint64_t>> sparse_offsets,
                               std::span<const std::span<const std::uint64_t>> sparse_ids, std::size_t row);

// Adds the stump's value to outputs[r] for every row r, in parallel.
void apply_stump(const TreeStump& stump, const DenseMatrix& matrix, std::span<double> outputs);
// One row's step.
void apply_stump(const TreeStump& stump, const DenseMatrix& matrix, std::size_t row, double& output);

// init_prediction, then learning_rate x each tree's output (flat row, no transform).
std::vector<double> per_tree_outputs(const Model& model, const FlatRow& row);

// The 32-bit leading values, then learning_rate x each tree's output for
// every tree of every group in order, evaluated on a matrix row.
std::vector<float> tree_output_features_f32(std::span<const double> leading,
                                            std::span<const std::span<const Tree>> tree_groups,
                                            double learning_rate, const DenseMatrix& matrix, std::size_t row);

// First element widened, passed through expm1 under that transform.
double accelerated_prediction_value(std::span<const float> result_row, PredictionTransform transform);

}  // namespace ostrel::boosting
