/*
 * Turns a batch of feature rows into scores of a stored tanh network or of its affine summary,
 * each through one batched accelerator operation. The span-of-vectors overloads only wrap each row
 * as a span and call the FunctionRef forms, where the work is done. gated_selection runs before
 * every operation and swaps the model's backend for the CPU when the batch's multiply count is too
 * small for is_accelerated. The tanh path packs centred f32 inputs and a reordered weight matrix
 * for dense_layer, then applies tanh and the output sum on the host in parallel row blocks.
 */
#include "neural/deep/tanh_scoring.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"
#include "accelerator/workload.hpp"
#include "common/pool.hpp"
#include "common/size_math.hpp"
#include "neural/deep/tanh_network.hpp"

namespace ostrel::neural {

namespace acc = accelerator;

namespace {

// The model's selection, or a CPU selection for `operation` when the batch is
// below the gate.
NeuralResult<acc::BackendSelection> gated_selection(const acc::BackendSelection& selection, std::uint64_t products,
                                                    acc::AcceleratorOperation operation) {
  // A CPU selection is passed through as it is. Any other backend is kept only when is_accelerated
  // accepts this many products. Otherwise a fresh CPU selection for the same operation is made,
  // and its error, if any, becomes the caller's error.
  if (selection.selected != "cpu" && !acc::is_accelerated(selection.selected, products))
    return acc::select_backend_for_operation("cpu", operation);
  return selection;
}

}  // namespace

NeuralResult<std::vector<double>> tanh_network_scores(const acc::BackendSelection& selection,
                                                      std::size_t row_count, FeatureRowOf row,
                                                      std::span<const double> feature_means,
                                                      std::span<const std::vector<double>> hidden_weights,
                                                      std::span<const double> hidden_biases,
                                                      std::span<const double> output_weights,
                                                      std::span<const double> base_scores) {
  // One base score is needed per row, and one bias per hidden unit. A short output_weights list is
  // allowed and handled at the output sum below.
  if (row_count != base_scores.size() || hidden_weights.size() != hidden_biases.size())
    return neural_invalid("invalid batched tanh-network shape");
  const std::size_t d = feature_means.size();
  const std::size_t h = hidden_weights.size();
  // A row of another width would be scored on a part of itself or padded
  // with the means: neither is the model's answer.
  for (std::size_t r = 0; r < row_count; ++r)
    if (row(r).size() != d)
      return neural_invalid(fmt::format("feature rows must have {} values, the width the model was fitted on", d));
  // Each row minus feature_means, converted to f32, in the block layout the dense operation reads.
  auto inputs = centered_rows_to_f32(row_count, row, feature_means);
  // The matrix is D by H, row-major, so entry (k, j) is input k's weight into unit j. Each
  // hidden_weights[j] is one unit's weights over the inputs. Missing entries of a short unit stay
  // 0; extra entries beyond D are never read.
  std::vector<float> weights(d * h, 0.0f);
  for (std::size_t j = 0; j < h; ++j)
    for (std::size_t k = 0; k < d && k < hidden_weights[j].size(); ++k)
      weights[k * h + j] = static_cast<float>(hidden_weights[j][k]);
  std::vector<float> biases(h);
  for (std::size_t j = 0; j < h; ++j) biases[j] = static_cast<float>(hidden_biases[j]);
  // The gate counts rows × D × H multiplications, for example 1000 rows, D = 10 and H = 8 give
  // 80,000. Saturating products keep an overflowing batch from wrapping to a small count that
  // would wrongly stay on the CPU.
  OSTREL_TRY(const auto chosen,
             gated_selection(selection, common::saturating_mul(common::saturating_mul(row_count, d), h),
                             acc::AcceleratorOperation::Dense));
  OSTREL_TRY(auto pre, acc::dense_layer(chosen, inputs.view(), weights, biases));
  // The f32 inputs are released before the output pass, because only the pre-activations are read
  // from here on.
  inputs = {};
  // Units beyond the output_weights list add nothing to a score.
  const std::size_t units = std::min(h, output_weights.size());
  std::vector<double> scores(row_count);
  // Blocks of 4096 rows may run in parallel. Each block writes only its own scores[r] entries, so
  // blocks never share an element.
  common::for_blocks(row_count, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      double s = 0.0;
      // pre holds floats, so tanh is evaluated in f32 and only the product and the running sum are
      // in f64.
      for (std::size_t j = 0; j < units; ++j) s += static_cast<double>(std::tanh(pre[r][j])) * output_weights[j];
      scores[r] = s + base_scores[r];
    }
  });
  return scores;
}

NeuralResult<std::vector<double>> tanh_network_scores(const acc::BackendSelection& selection,
                                                      std::span<const std::vector<double>> rows,
                                                      std::span<const double> feature_means,
                                                      std::span<const std::vector<double>> hidden_weights,
                                                      std::span<const double> hidden_biases,
                                                      std::span<const double> output_weights,
                                                      std::span<const double> base_scores) {
  // The lambda lives until the call returns, which is as long as the FunctionRef that refers to it
  // is used.
  return tanh_network_scores(selection, rows.size(), [&](std::size_t r) { return std::span<const double>(rows[r]); },
                             feature_means, hidden_weights, hidden_biases, output_weights, base_scores);
}

NeuralResult<std::vector<double>> affine_feature_scores(const acc::BackendSelection& selection,
                                                        std::size_t row_count, FeatureRowOf row,
                                                        std::span<const double> feature_means,
                                                        std::span<const double> feature_weights,
                                                        std::span<const double> base_scores) {
  // The gate for the affine path counts rows × weights, for example 500 rows with 20 weights gives
  // 10,000.
  OSTREL_TRY(const auto chosen, gated_selection(selection, common::saturating_mul(row_count, feature_weights.size()),
                                                acc::AcceleratorOperation::Affine));
  // One copy of the rows into the block the operation reads.
  OSTREL_TRY(auto scores, acc::affine_scores(chosen, acc::row_block_of<double>(row_count, row).view(), feature_means,
                                             feature_weights, base_scores));
  return scores;
}

NeuralResult<std::vector<double>> affine_feature_scores(const acc::BackendSelection& selection,
                                                        std::span<const std::vector<double>> rows,
                                                        std::span<const double> feature_means,
                                                        std::span<const double> feature_weights,
                                                        std::span<const double> base_scores) {
  // Same span-per-row adapter as the tanh overload above.
  return affine_feature_scores(selection, rows.size(), [&](std::size_t r) { return std::span<const double>(rows[r]); },
                               feature_means, feature_weights, base_scores);
}

}  // namespace ostrel::neural
