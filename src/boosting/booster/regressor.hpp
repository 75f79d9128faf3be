// The boosting regressor: backend choice, fit and prediction of `Model`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boosting/booster/models.hpp"
#include "boosting/data/dense_matrix.hpp"
#include "boosting/error.hpp"
#include "boosting/metrics/ranking_metrics.hpp"
#include "boosting/model/flat_ensemble.hpp"
#include "boosting/model/model.hpp"

namespace ostrel::boosting {

// ---- fit --------------------------------------------------------------

// Binds the backend chosen for [dense] (plus csr_diffusion with graph leaf
// smoothing) to the configuration; the error is the selection's display text.
CoreResult<TrainingConfigMetadata> resolve_training_backend(const TrainingConfig& config,
                                                            std::string_view requested);

// The configured splitters with every Auto replaced by the kind chosen for
// this fit; an empty list becomes that kind alone.
std::vector<SplitterKind> resolve_splitters(const TrainingConfig& config, std::size_t rows);

CoreResult<Model> fit_regressor(const TrainingConfigMetadata& config, const DenseMatrix& x,
                                std::span<const double> y, std::optional<std::span<const double>> sample_weight);
// The estimator's fit: backend resolution, the linear-leaf column check, then
// the fit above. The classifier and ranker refuse an out-of-range linear-leaf
// column inside their fits; the regressor's leaves would quietly fall back to
// constants, so it is refused here the same way.
CoreResult<Model> fit_regressor(const TrainingConfig& config, std::string_view backend, const DenseMatrix& x,
                                std::span<const double> y, std::optional<std::span<const double>> sample_weight);

// (sum of (e * w) * e with e = y - p, sum of w) over the shortest length; the
// terms are added in ascending order within fixed 16384-row blocks and the
// blocks in block order, so "train/rmse" does not depend on the thread count.
std::pair<double, double> weighted_squared_error_sums(std::span<const double> y, std::span<const double> p,
                                                      std::span<const double> w);

// Pseudo-residuals the trees are fitted to. Quantile uses the raw residual
// y - p (like L1) so that split scoring and the leaf quantile see the scale of
// the data; the sign-only residual would cap every leaf at alpha or alpha - 1.
void regression_pseudo_residuals(const LossConfig& loss, std::span<const double> y, std::span<const double> p,
                                 std::span<double> out);

// ---- prediction -------------------------------------------------------

CoreResult<std::vector<double>> predict_regressor(const Model& model, const DenseMatrix& x);
CoreResult<std::vector<double>> predict_regressor_accelerated(const Model& model, const DenseMatrix& x,
                                                              const BackendSelection& selection);
CoreResult<std::vector<double>> predict_regressor_with_backend(const Model& model, const DenseMatrix& x,
                                                               std::string_view backend);
CoreResult<double> predict_regressor_row(const Model& model, const DenseMatrix& x, std::size_t row);
CoreResult<std::vector<std::vector<double>>> predict_regressor_additive(const Model& model, const DenseMatrix& x);

// Row-major values plus sparse-set columns as offset and id lists.
struct PredictionArrays {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::span<const double> values;
  std::span<const std::vector<std::uint64_t>> sparse_offsets;
  std::span<const std::vector<std::uint64_t>> sparse_ids;
};

CoreResult<void> check_prediction_arrays(const Model& model, const PredictionArrays& arrays);
CoreResult<std::vector<double>> predict_regressor_arrays(const Model& model, const PredictionArrays& arrays);
CoreResult<std::vector<std::vector<double>>> predict_regressor_additive_arrays(const Model& model,
                                                                               const PredictionArrays& arrays);

// The model's flattened trees, built once and kept beside the model; none
// when a tree is not axis-only with constant leaves.
std::optional<FlatTreeEnsemble> flatten_tree_ensemble(const Model& model);
// The array checks (sparse columns ignored), then the flat ensemble of `model`.
CoreResult<std::vector<double>> predict_flat(const Model& model, const FlatTreeEnsemble& flat,
                                             const PredictionArrays& arrays);
std::optional<double> constant_ensemble_prediction(const Model& model);

// Which array strategy predict_regressor_arrays takes (exposed for tests).
enum class ArrayStrategy : std::uint8_t { Constant, Stumps, Flat, TreeWalk };
ArrayStrategy regressor_array_strategy(const Model& model);

// ---- quantile set -----------------------------------------------------

CoreResult<void> validate_quantile_levels(std::span<const double> levels);
CoreResult<Model> fit_quantile_level(double level, const TrainingConfig& config, std::string_view requested,
                                     const DenseMatrix& x, std::span<const double> y,
                                     std::optional<std::span<const double>> sample_weight);
CoreResult<QuantileRegressorSet> fit_quantile_regressor_set(const DenseMatrix& x, std::span<const double> y,
                                                            std::optional<std::span<const double>> sample_weight,
                                                            const TrainingConfig& config,
                                                            std::span<const double> quantiles,
                                                            std::string_view requested);
// One prediction list per level, in level order.
CoreResult<std::vector<std::vector<double>>> predict_quantile_regressor_set(const QuantileRegressorSet& set,
                                                                            const DenseMatrix& x);
// The per-row quantile values (made non-decreasing along each row), rows x
// levels in row-major order: through the dense operation when
// quantile_set_takes_dense_path, else the per-level CPU predictions.
CoreResult<std::vector<double>> predict_quantiles(const QuantileRegressorSet& set, const DenseMatrix& x);

// The accelerated branch: a stored selection other than "cpu", identity
// transforms, no list-valued sparse splits, and rows x K x n of at least
// 16384 (K the summed tree counts plus one per model, n the model count).
bool quantile_set_takes_dense_path(const QuantileRegressorSet& set, std::size_t rows);
// The operands of its one product: per row the additive terms of every model
// in model order (f32; rows x K, row-major), the K x n selection matrix
// (row-major, 1 where term k belongs to model j) and n zero biases.
struct QuantileDenseInputs {
  std::vector<float> contributions;
  std::size_t terms = 0;  // K
  std::vector<float> selection;
  std::vector<float> bias;
};
CoreResult<QuantileDenseInputs> quantile_set_dense_inputs(const QuantileRegressorSet& set, const DenseMatrix& x);
// The per-level predictions summed on the set's stored backend (f32 precision).
CoreResult<std::vector<std::vector<double>>> predict_quantile_set_dense(const QuantileRegressorSet& set,
                                                                         const DenseMatrix& x);

}  // namespace ostrel::boosting
