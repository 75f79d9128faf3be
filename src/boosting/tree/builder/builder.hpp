// The tree builder: grows one regression tree (a weighted least-squares fit
// of y for squared-error losses) over every configured split family.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "boosting/config/training_config.hpp"
#include "boosting/data/dense_matrix.hpp"
#include "boosting/tree/builder/histogram_pool.hpp"
#include "boosting/tree/builder/node_stats.hpp"
#include "boosting/tree/builder/split_context.hpp"
#include "boosting/tree/builder/split_records.hpp"
#include "boosting/tree/node.hpp"

namespace ostrel::boosting {

// Prepared once per fit from the matrix and the configured splitters.
SplitContext prepare_split_context(const DenseMatrix& matrix, std::span<const SplitterKind> splitters);

// Matrices with more rows than a 32-bit row index can address are refused
// by the callers before growth (growth itself cannot fail).
inline bool tree_rows_supported(const DenseMatrix& matrix) { return matrix.rows() <= kMaxTreeRows; }

// y and w hold at least matrix.rows() entries. Runs its parallel work on the
// pool of the caller; the tree does not depend on that pool's size.
Tree grow_tree(const TrainingConfig& config, const DenseMatrix& matrix, std::span<const double> y,
               std::span<const double> w, const SplitContext& context);
// Also returns every row's leaf value.
std::pair<Tree, std::vector<double>> grow_tree_with_outputs(const TrainingConfig& config, const DenseMatrix& matrix,
                                                            std::span<const double> y, std::span<const double> w,
                                                            const SplitContext& context);

// Row lists of growth, kept by a caller that grows tree after tree on one
// matrix (allocated on first use, reused while the row count holds).
struct GrowthBuffers {
  std::unique_ptr<RowIndex[]> rows, scratch, spill;
  std::size_t size = 0;
};
Tree grow_tree(const TrainingConfig& config, const DenseMatrix& matrix, std::span<const double> y,
               std::span<const double> w, const SplitContext& context, GrowthBuffers& buffers);
// Writes every row's leaf value into `outputs` (matrix.rows() entries).
Tree grow_tree_into(const TrainingConfig& config, const DenseMatrix& matrix, std::span<const double> y,
                    std::span<const double> w, const SplitContext& context, std::span<double> outputs,
                    GrowthBuffers& buffers);

// ---- pieces of growth, exposed for the tests -----------------------------

// A node's rows and a scratch range of the same length that partitions
// write into (children then swap the two roles).
struct NodeRows {
  RowIndex* rows = nullptr;
  RowIndex* scratch = nullptr;
  std::size_t size = 0;
  // Optional third range of the same length: the parallel partition stages
  // right rows here, so it reads each row's bin once.
  RowIndex* spill = nullptr;
  std::span<const RowIndex> view() const { return {rows, size}; }
};

struct SplitSearchState {
  std::optional<NodeHistogram> histogram;  // inherited from the parent, consumed by a split that uses it
  bool can_split_children = false;
  std::span<double> outputs;  // empty: none
  std::span<const std::uint64_t> used_features;
  // The node's rows of every presorted column, in that column's order; or
  // absent, then the root (all_rows) walks the context's orders directly and
  // any other node masks them.
  const std::vector<std::vector<RowIndex>>* sorted_lists = nullptr;
  bool all_rows = false;
  // (w[r], y[r]) side by side for the node's own weights, when at hand: the
  // exact scans then fetch one cache line per row instead of two.
  const double* weight_target = nullptr;
  // One entry per matrix row for ranking the node's targets (and gathering
  // their terms) once for every column's quantile scan; empty: each scan
  // ranks them itself.
  std::span<TargetTerm> target_terms;
  // Every weight of the node is 1.0: histogram sums need not read them.
  bool unit_weights = false;
};

std::optional<SplitCandidate> find_best_split(const TrainingConfig& config, const DenseMatrix& matrix,
                                              std::span<const double> y, std::span<const double> w, NodeRows rows,
                                              const SplitContext& context, SplitSearchState& state);

// Known sums come from the parent's search or the node's inherited histogram.
Node build_leaf(const TrainingConfig& config, const DenseMatrix& matrix, std::span<const double> y,
                std::span<const double> w, std::span<const RowIndex> rows, double lower, double upper,
                std::optional<NodeStats> known, std::span<double> outputs);

}  // namespace ostrel::boosting
