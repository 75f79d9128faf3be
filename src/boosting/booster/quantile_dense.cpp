// The quantile set's prediction through the dense operation. Each model's
// prediction is a sum of T + 1 additive terms per row; the terms of all
// models side by side form a rows x K contribution matrix (K the summed
// term counts), and a K x n 0/1 selection matrix, column j picking the terms
// of model j, turns it into the n per-level predictions in one product.
// Below the work threshold, on the "cpu" selection, for a transformed model
// or a model with list-valued sparse splits (the dense matrix of this path
// has no sparse-set columns, which the CPU path reads) the CPU path runs.
#include <fmt/core.h>

#include "accelerator/operations.hpp"
#include "boosting/booster/regressor.hpp"
#include "boosting/booster/work_sizes.hpp"
#include "boosting/params/quantile_rows.hpp"
#include "common/pool.hpp"
#include "common/size_math.hpp"

namespace ostrel::boosting {

namespace {

std::uint64_t saturating_term_count(const QuantileRegressorSet& set) {
  std::uint64_t k = 0;
  for (const auto& m : set.models) k = common::saturating_add(k, common::saturating_add(m.trees.size(), 1));
  return k;
}

CoreResult<void> check_set_width(const QuantileRegressorSet& set, const DenseMatrix& x) {
  for (const auto& model : set.models)
    if (x.cols() != model.feature_count)
      return invalid_input(fmt::format("X has {} features, but model expects {}", x.cols(), model.feature_count));
  return {};
}

}  // namespace

bool quantile_set_takes_dense_path(const QuantileRegressorSet& set, std::size_t rows) {
  if (!set.backend || set.backend->selected == "cpu" || set.models.empty()) return false;
  for (const auto& m : set.models)
    if (m.prediction_transform != PredictionTransform::Identity || model_requires_sparse_sets(m)) return false;
  return worth_accelerating(set.backend->selected, {rows, saturating_term_count(set), set.models.size()});
}

CoreResult<QuantileDenseInputs> quantile_set_dense_inputs(const QuantileRegressorSet& set, const DenseMatrix& x) {
  if (set.models.empty()) return invalid_input("quantile regressor set must contain at least one model");
  OSTREL_TRY_VOID(check_set_width(set, x));
  const std::size_t n = set.models.size();
  std::vector<std::vector<std::vector<double>>> terms(n);
  std::vector<std::size_t> first_column(n + 1, 0);
  for (std::size_t j = 0; j < n; ++j) {
    OSTREL_TRY(terms[j], predict_regressor_additive(set.models[j], x));
    first_column[j + 1] = first_column[j] + set.models[j].trees.size() + 1;
  }
  const std::size_t k = first_column[n];
  QuantileDenseInputs in;
  in.terms = k;
  in.contributions.resize(x.rows() * k);
  common::for_each_index(
      x.rows(),
      [&](std::size_t r) {
        float* row = in.contributions.data() + r * k;
        for (std::size_t j = 0; j < n; ++j)
          for (double v : terms[j][r]) *row++ = static_cast<float>(v);
      },
      256);
  in.selection.assign(k * n, 0.0f);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t c = first_column[j]; c < first_column[j + 1]; ++c) in.selection[c * n + j] = 1.0f;
  in.bias.assign(n, 0.0f);
  return in;
}

CoreResult<std::vector<std::vector<double>>> predict_quantile_set_dense(const QuantileRegressorSet& set,
                                                                         const DenseMatrix& x) {
  OSTREL_TRY(auto in, quantile_set_dense_inputs(set, x));
  auto sums = accelerator::dense_layer(
      *set.backend, accelerator::MatrixView<const float>(in.contributions.data(), x.rows(), in.terms), in.selection,
      in.bias);
  if (!sums) return invalid_input(sums.error().display());
  const std::size_t n = set.models.size();
  std::vector<std::vector<double>> per_level(n, std::vector<double>(x.rows()));
  for (std::size_t r = 0; r < x.rows(); ++r)
    for (std::size_t j = 0; j < n; ++j) per_level[j][r] = static_cast<double>((*sums)[r][j]);
  return per_level;
}

}  // namespace ostrel::boosting
