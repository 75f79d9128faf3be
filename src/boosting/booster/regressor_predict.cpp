// Regressor prediction. The array strategy follows the model: a constant
// model fills, stumps add one of their two values per row, axis-only
// constant-leaf trees go through the flattened ensemble (16384-row blocks in
// parallel, small row tiles walked tree by tree, so each row still adds its
// terms in model order), anything else walks the trees per row. On an
// accelerated backend the per-tree outputs are summed with the dense
// operation above its work threshold.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "accelerator/operations.hpp"
#include "boosting/booster/regressor.hpp"
#include "common/pool.hpp"
#include "boosting/tree/evaluate.hpp"
#include "boosting/booster/work_sizes.hpp"
#include "common/size_math.hpp"

namespace ostrel::boosting {

namespace {

// Rows per parallel block for the stump path; inside a block every stump runs over all of the
// block's rows before the next stump starts.
constexpr std::size_t kFlatBlockRows = 16384;
// Rows per parallel block for the per-row and tree-walk paths.
constexpr std::size_t kRowTaskBlock = 1024;

const char* const kSparseMessage = "prediction requires sparse_sets for a model with list-valued sparse splits";

// Only Expm1 changes the value; any other transform returns the raw sum, and 0.0 stays 0.0 either
// way.
double apply_transform(PredictionTransform t, double v) { return t == PredictionTransform::Expm1 ? std::expm1(v) : v; }

// Stops at the first tree whose features exceed the given dense or sparse column counts and
// reports that tree's message as invalid input.
CoreResult<void> check_model_against(const Model& model, std::uint64_t dense_cols, std::uint64_t sparse_cols) {
  for (const auto& tree : model.trees) {
    auto ok = check_tree_features(tree, dense_cols, sparse_cols);
    if (!ok) return invalid_input(ok.error().message);
  }
  return {};
}

double row_path_value(const Model& model, const DenseMatrix& x, std::size_t row) {
  // Starting from negative zero leaves the sum unchanged when there are no trees, so an
  // init_prediction of -0.0 keeps its sign, where +0.0 would turn it into +0.0.
  double sum = -0.0;
  // Each tree's leaf is scaled by the learning rate and added in model order; the initial
  // prediction is added only after all trees.
  for (const auto& tree : model.trees) sum += model.learning_rate * predict_node_matrix_row(tree.root, x, row);
  return apply_transform(model.prediction_transform, model.init_prediction + sum);
}

CoreResult<std::vector<double>> cpu_row_path(const Model& model, const DenseMatrix& x) {
  // The sparse-set check comes before the feature check, so a model with list-valued sparse splits
  // gets the specific message when no sparse sets are supplied.
  if (model_requires_sparse_sets(model) && x.sparse_set_count() == 0) return invalid_input(kSparseMessage);
  OSTREL_TRY_VOID(check_model_against(model, x.cols(), x.sparse_set_count()));
  std::vector<double> out(x.rows());
  // Rows are independent, so each block writes only its own slots of out and needs no locking.
  common::for_blocks(x.rows(), kRowTaskBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) out[r] = row_path_value(model, x, r);
  });
  return out;
}

// Sparse columns of the arrays as spans, the form the node evaluator reads.
struct SparseViews {
  std::vector<std::span<const std::uint64_t>> offsets;
  std::vector<std::span<const std::uint64_t>> ids;
};

// The spans point into the arrays' own vectors, so the views are valid only while the arrays live;
// here they live for the whole prediction call.
SparseViews sparse_views(const PredictionArrays& a) {
  SparseViews v;
  for (const auto& o : a.sparse_offsets) v.offsets.emplace_back(o);
  for (const auto& i : a.sparse_ids) v.ids.emplace_back(i);
  return v;
}

// Recognizes a tree whose root is one axis split with two leaf children and folds the learning
// rate into both leaf values; any other shape yields nullopt. For example, rate 0.1 with leaves 4
// and -2 gives 0.4 and -0.2.
std::optional<TreeStump> as_stump(const Tree& tree, double learning_rate) {
  const auto* b = std::get_if<BranchNode>(&tree.root.variant());
  if (b == nullptr) return std::nullopt;
  const auto* axis = std::get_if<AxisSplit>(&b->split.variant());
  const auto* l = std::get_if<LeafNode>(&b->left->variant());
  const auto* r = std::get_if<LeafNode>(&b->right->variant());
  if (axis == nullptr || l == nullptr || r == nullptr) return std::nullopt;
  return TreeStump{axis->feature, axis->threshold, learning_rate * l->value, learning_rate * r->value,
                   axis->missing_goes_left};
}

// Also true for a model with no trees, so an empty model counts as constant.
bool all_roots_leaves(const Model& model) {
  for (const auto& t : model.trees)
    if (!std::holds_alternative<LeafNode>(t.root.variant())) return false;
  return true;
}

}  // namespace

// The sum is init_prediction plus every leaf times the learning rate, then transformed; with init
// 1.0, rate 0.5 and leaves 2 and 4 it is 1.0 + 1.0 + 2.0 = 4.0.
std::optional<double> constant_ensemble_prediction(const Model& model) {
  if (!all_roots_leaves(model)) return std::nullopt;
  double value = model.init_prediction;
  for (const auto& t : model.trees) value += model.learning_rate * std::get<LeafNode>(t.root.variant()).value;
  return apply_transform(model.prediction_transform, value);
}

CoreResult<double> predict_regressor_row(const Model& model, const DenseMatrix& x, std::size_t row) {
  // Scores one row with row_path_value, the same sum the batch CPU path uses.
  if (model_requires_sparse_sets(model) && x.sparse_set_count() == 0) return invalid_input(kSparseMessage);
  return row_path_value(model, x, row);
}

CoreResult<std::vector<std::vector<double>>> predict_regressor_additive(const Model& model, const DenseMatrix& x) {
  if (model_requires_sparse_sets(model) && x.sparse_set_count() == 0) return invalid_input(kSparseMessage);
  OSTREL_TRY_VOID(check_model_against(model, x.cols(), x.sparse_set_count()));
  // Each row gets trees + 1 untransformed terms: the initial prediction first, then one scaled
  // leaf per tree in model order.
  std::vector<std::vector<double>> out(x.rows());
  common::for_blocks(x.rows(), kRowTaskBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      auto& row = out[r];
      row.reserve(model.trees.size() + 1);
      row.push_back(model.init_prediction);
      for (const auto& t : model.trees) row.push_back(model.learning_rate * predict_node_matrix_row(t.root, x, r));
    }
  });
  return out;
}

CoreResult<std::vector<double>> predict_regressor(const Model& model, const DenseMatrix& x) {
  // A backend stored with the model routes through the accelerated entry, which can itself fall
  // back to the CPU path.
  if (auto selection = stored_backend(model)) return predict_regressor_accelerated(model, x, *selection);
  return cpu_row_path(model, x);
}

CoreResult<std::vector<double>> predict_regressor_accelerated(const Model& model, const DenseMatrix& x,
                                                              const BackendSelection& selection) {
  // Models without trees stay on the CPU path, and so does work below the backend's threshold for
  // a sum of (trees + 1) terms over all rows.
  if (model.trees.empty() || !worth_accelerating(selection.selected, {model.trees.size() + 1, x.rows()}))
    return cpu_row_path(model, x);
  OSTREL_TRY(auto terms, predict_regressor_additive(model, x));
  // Every row holds the initial prediction and one term per tree.
  const std::size_t width = model.trees.size() + 1;
  // The terms are narrowed from double to float here, so accelerated results carry float
  // precision.
  std::vector<float> inputs(terms.size() * width);
  // Each row copies into its own width-sized slice, so the parallel copies never overlap; 256 is
  // the index grain passed to the pool.
  common::for_each_index(
      terms.size(),
      [&](std::size_t r) {
        std::copy(terms[r].begin(), terms[r].end(), inputs.begin() + static_cast<std::ptrdiff_t>(r * width));
      },
      256);
  const std::size_t rows = terms.size();
  // Dropping the per-row vectors releases their memory before the dense operation runs.
  terms.clear();
  // All-ones weights and a zero bias make the dense layer compute the plain sum of each row's
  // terms, giving one output column.
  const std::vector<float> weights(model.trees.size() + 1, 1.0f);
  const std::vector<float> bias{0.0f};
  auto sums = accelerator::dense_layer(selection, accelerator::MatrixView<const float>(inputs.data(), rows, width),
                                       weights, bias);
  if (!sums) return invalid_input(sums.error().display());
  std::vector<double> out(sums->rows());
  for (std::size_t r = 0; r < out.size(); ++r)
    out[r] = apply_transform(model.prediction_transform, static_cast<double>((*sums)[r][0]));
  return out;
}

CoreResult<std::vector<double>> predict_regressor_with_backend(const Model& model, const DenseMatrix& x,
                                                               std::string_view backend) {
  std::optional<std::string_view> name;
  // An empty name is passed as no name, which leaves the choice of backend to the selector for
  // dense operations.
  if (!backend.empty()) name = backend;
  auto selection = accelerator::select_backend_for_operation(name, accelerator::AcceleratorOperation::Dense);
  if (!selection) return invalid_input(selection.error().display());
  return predict_regressor_accelerated(model, x, *selection);
}

CoreResult<void> check_prediction_arrays(const Model& model, const PredictionArrays& a) {
  // An overflowing rows times cols product is treated as a shape mismatch instead of wrapping.
  if (const auto cells = common::checked_mul(a.rows, a.cols); !cells || *cells != a.values.size())
    return invalid_input(fmt::format("matrix shape {}x{} does not match {} values", a.rows, a.cols, a.values.size()));
  if (a.cols != model.feature_count)
    return invalid_input(fmt::format("X has {} features, but model expects {}", a.cols, model.feature_count));
  // One flag per 65536-value block; each block writes only its own flag, so blocks can run in
  // parallel without sharing a slot.
  std::vector<std::uint8_t> bad(common::block_count(a.values.size(), 65536), 0);
  common::for_blocks(a.values.size(), 65536, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      if (!std::isfinite(a.values[i])) {
        bad[b / 65536] = 1;
        // The first non-finite value ends the scan of this block while other blocks keep going.
        return;
      }
  });
  if (std::find(bad.begin(), bad.end(), 1) != bad.end()) return invalid_input("dataset values must be finite");
  if (a.sparse_offsets.size() != a.sparse_ids.size())
    return invalid_input("sparse_offsets and sparse_ids must contain the same number of columns");
  // For models that need sparse sets, only whether any sparse columns exist is checked here.
  if (model_requires_sparse_sets(model) && a.sparse_offsets.empty()) return invalid_input(kSparseMessage);
  for (std::size_t c = 0; c < a.sparse_offsets.size(); ++c) {
    const auto& off = a.sparse_offsets[c];
    // Each sparse column needs rows + 1 offsets so that row r's ids lie in [off[r], off[r+1]);
    // this size check also guarantees that front and back exist.
    if (off.size() != a.rows + 1)
      return invalid_input(fmt::format("sparse_offsets column {} must have rows + 1 entries", c));
    // For example, 2 rows with 3 ids need offsets such as {0, 1, 3}.
    if (off.front() != 0 || off.back() != a.sparse_ids[c].size())
      return invalid_input(fmt::format("sparse_offsets column {} must span sparse_ids exactly", c));
    for (std::size_t r = 1; r < off.size(); ++r)
      if (off[r] < off[r - 1]) return invalid_input(fmt::format("sparse_offsets column {} must be non-decreasing", c));
  }
  // Tree features are checked last, against the dense width and the number of sparse columns.
  return check_model_against(model, a.cols, a.sparse_offsets.size());
}

CoreResult<std::vector<double>> predict_flat(const Model& model, const FlatTreeEnsemble& flat,
                                             const PredictionArrays& arrays) {
  // The copy drops the sparse columns, so validation covers only the dense values the flattened
  // ensemble is given.
  PredictionArrays dense = arrays;
  dense.sparse_offsets = {};
  dense.sparse_ids = {};
  OSTREL_TRY_VOID(check_prediction_arrays(model, dense));
  return predict_flat_ensemble_values(flat, arrays.rows, arrays.cols, arrays.values);
}

std::optional<FlatTreeEnsemble> flatten_tree_ensemble(const Model& model) {
  // Models with list-valued sparse splits are never flattened, because the flat evaluator receives
  // only dense values.
  if (model_requires_sparse_sets(model)) return std::nullopt;
  std::vector<std::vector<FlatTreeNode>> trees;
  trees.reserve(model.trees.size());
  for (const auto& t : model.trees) {
    auto flat = flatten_tree(t);
    // A single tree that cannot be flattened makes the whole ensemble unflattenable.
    if (!flat) return std::nullopt;
    trees.push_back(std::move(*flat));
  }
  return FlatTreeEnsemble(std::move(trees), model.init_prediction, model.learning_rate, model.prediction_transform);
}

// Checks run in a fixed order: constant, then sparse-dependent tree walk, then stumps, then flat,
// with tree walk as the last resort.
ArrayStrategy regressor_array_strategy(const Model& model) {
  if (all_roots_leaves(model)) return ArrayStrategy::Constant;
  if (model_requires_sparse_sets(model)) return ArrayStrategy::TreeWalk;
  bool stumps = true;
  for (const auto& t : model.trees)
    if (!as_stump(t, 1.0)) {
      stumps = false;
      break;
    }
  if (stumps) return ArrayStrategy::Stumps;
  for (const auto& t : model.trees)
    if (!flatten_tree(t)) return ArrayStrategy::TreeWalk;
  return ArrayStrategy::Flat;
}

CoreResult<std::vector<double>> predict_regressor_arrays(const Model& model, const PredictionArrays& a) {
  OSTREL_TRY_VOID(check_prediction_arrays(model, a));
  const std::size_t rows = a.rows, cols = a.cols;
  switch (regressor_array_strategy(model)) {
    case ArrayStrategy::Constant:
      // The Constant strategy guarantees every root is a leaf, so the optional is always filled;
      // the validated values are never read.
      return std::vector<double>(rows, *constant_ensemble_prediction(model));
    case ArrayStrategy::Stumps: {
      std::vector<TreeStump> stumps;
      for (const auto& t : model.trees) stumps.push_back(*as_stump(t, model.learning_rate));
      std::vector<double> out(rows, model.init_prediction);
      common::for_blocks(rows, kFlatBlockRows, [&](std::size_t b, std::size_t e) {
        // Stumps are the outer loop, so each row still adds its terms in model order. For example,
        // a value of 2.5 against a threshold of 3.0 goes left and adds the left value.
        for (const auto& s : stumps)
          for (std::size_t r = b; r < e; ++r) {
            const double v = a.values[r * cols + s.feature];
            const bool go_left = std::isfinite(v) ? v <= s.threshold : s.missing_goes_left;
            out[r] += go_left ? s.left_value : s.right_value;
          }
        // Expm1 is applied per block, once all stumps have been added to its rows.
        if (model.prediction_transform == PredictionTransform::Expm1)
          for (std::size_t r = b; r < e; ++r) out[r] = std::expm1(out[r]);
      });
      return out;
    }
    case ArrayStrategy::Flat:
      // The strategy already confirmed that every tree flattens and that no sparse sets are
      // required, so the optional is always filled.
      return predict_flat_ensemble_values(*flatten_tree_ensemble(model), rows, cols, a.values);
    case ArrayStrategy::TreeWalk: {
      // Built once and shared read-only by all blocks.
      const auto views = sparse_views(a);
      std::vector<double> out(rows, model.init_prediction);
      common::for_blocks(rows, kRowTaskBlock, [&](std::size_t b, std::size_t e) {
        // With trees outer and rows inner within a block, each row's additions stay in model order
        // while one tree is reused across the whole block.
        for (const auto& t : model.trees)
          for (std::size_t r = b; r < e; ++r)
            out[r] += model.learning_rate *
                      predict_node_row_sparse(t.root, cols, a.values, views.offsets, views.ids, r);
        if (model.prediction_transform == PredictionTransform::Expm1)
          for (std::size_t r = b; r < e; ++r) out[r] = std::expm1(out[r]);
      });
      return out;
    }
  }
  // Reached only if the switch gets a value outside the four enum cases.
  return invalid_input("unreachable prediction strategy");
}

CoreResult<std::vector<std::vector<double>>> predict_regressor_additive_arrays(const Model& model,
                                                                               const PredictionArrays& a) {
  OSTREL_TRY_VOID(check_prediction_arrays(model, a));
  // Unlike predict_regressor_arrays, this always reads through the sparse evaluator, whatever the
  // model's shape.
  const auto views = sparse_views(a);
  std::vector<std::vector<double>> out(a.rows);
  // The terms are left untransformed, so they sum to the raw score rather than to the transformed
  // prediction.
  common::for_blocks(a.rows, kRowTaskBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t r = b; r < e; ++r) {
      auto& row = out[r];
      row.reserve(model.trees.size() + 1);
      row.push_back(model.init_prediction);
      for (const auto& t : model.trees)
        row.push_back(model.learning_rate *
                      predict_node_row_sparse(t.root, a.cols, a.values, views.offsets, views.ids, r));
    }
  });
  return out;
}

}  // namespace ostrel::boosting
