// Per-feature (and per-pair) split candidate evaluators and the pieces of
// the split context they read. The split search runs them in parallel and
// folds their results in key order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "boosting/config/training_config.hpp"
#include "boosting/data/dense_matrix.hpp"
#include "boosting/numeric.hpp"
#include "boosting/tree/builder/gain.hpp"
#include "boosting/tree/builder/node_stats.hpp"
#include "boosting/tree/builder/split_choice.hpp"
#include "boosting/tree/builder/split_context.hpp"
#include "boosting/tree/builder/split_records.hpp"

namespace ostrel::boosting {

// What every evaluator reads about the node being split.
struct NodeInputs {
  const TrainingConfig& config;
  const DenseMatrix& matrix;
  std::span<const double> y;
  std::span<const double> w;
  std::span<const RowIndex> rows;
  std::span<const std::uint64_t> used_features;
};

inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

// Schema kind of feature f, if the matrix has a schema that reaches f.
std::optional<FeatureKind> feature_kind(const DenseMatrix& matrix, std::uint64_t f);
bool is_sparse_set_column(const DenseMatrix& matrix, std::uint64_t f);

// ---- axis ---------------------------------------------------------------
std::optional<std::vector<RowIndex>> sorted_feature_order(const DenseMatrix& matrix, std::size_t feature);
void sort_total_order(std::vector<double>& values);
// The same with the caller's key buffer (grown to the values' length as needed).
void sort_total_order(std::vector<double>& values, std::vector<std::uint64_t>& scratch);
std::vector<double> candidate_thresholds(std::vector<double>& values, std::uint64_t bins);
std::vector<double> candidate_thresholds(std::vector<double>& values, std::uint64_t bins,
                                         std::vector<std::uint64_t>& scratch);
std::optional<AxisScanResult> axis_candidate_direct(const TrainingConfig& config, const DenseMatrix& matrix,
                                                    std::span<const double> y, std::span<const double> w,
                                                    double parent_loss, std::size_t feature,
                                                    const SplitContext& context, std::span<const std::uint8_t> mask);
// The node's targets ranked once for the quantile scans of all its columns:
// rows of positive weight grouped by target under the total order, groups
// ascending, so a column only numbers the rows of each group in its own order.
struct TargetRanks {
  bool usable = false;                    // every target finite, every weight finite and >= 0
  std::span<const TargetTerm> terms;      // each node row's terms and group, by matrix row
  std::vector<std::uint32_t> start;       // first rank of each group, then the rank count
  // Every w and every w*y (split into its rounded product and exact
  // remainder) is a multiple of 2^sum_quantum, the w sum is exact in double
  // and the sum of |w*y| stays below 2^(sum_quantum + 100): all partial sums
  // of the scan are then exact (fixed-point integers) and the double-double
  // sums they stand for are the rounded exact values.
  bool exact_sums = false;
  int sum_quantum = 0;
  double weight_sum = 0.0;   // over the ranked rows
  double abs_wy_sum = 0.0;   // sum of |w*y|, rounded up
  double max_abs_y = 0.0;
  // Per column, the gain its scan hands the node's fold once known (NaN
  // before): a later column whose best cannot exceed it could not take over
  // in the fold, so its scan skips scoring its winner row by row.
  std::unique_ptr<std::atomic<double>[]> column_gains;
  std::size_t column_count = 0;
};
// terms_of_row: one entry per matrix row; the node's entries are overwritten.
// root: the node holds every row of the tree, and leaves the tree's target
// order in terms_of_row for the nodes below.
void rank_node_targets(const NodeInputs& in, std::span<TargetTerm> terms_of_row, TargetRanks& out, bool root = false);

// The node's rows of one column in the column's presorted order: either a
// per-node list (every entry a node row) or the whole column's order with a
// membership mask.
struct ColumnOrder {
  std::span<const RowIndex> order;       // the column's whole presorted order
  const double* sorted_values = nullptr;  // value of order[i] at i, when at hand
  // Node entries as ascending positions into order; absent: every position,
  // filtered by the mask when there is one.
  std::optional<std::span<const RowIndex>> positions;
  std::span<const std::uint8_t> mask;
  const double* weight_target = nullptr;  // (w[r], y[r]) at 2r, 2r + 1, when at hand
  const TargetRanks* target_ranks = nullptr;  // the node's, for the quantile scans, when at hand

  // f(row, value) for the node's rows in column order.
  template <class F>
  void for_each(const DenseMatrix& matrix, std::size_t feature, F&& f) const {
    auto value = [&](std::size_t i) { return sorted_values != nullptr ? sorted_values[i] : matrix.value(order[i], feature); };
    if (positions) {
      for (RowIndex p : *positions) f(order[p], value(p));
    } else {
      for (std::size_t i = 0; i < order.size(); ++i) {
        if (mask.empty() || mask[order[i]] != 0) f(order[i], value(i));
      }
    }
  }
};
std::optional<AxisScanResult> axis_scan_direct(const TrainingConfig& config, const DenseMatrix& matrix,
                                               std::span<const double> y, std::span<const double> w,
                                               double parent_loss, std::size_t feature, ColumnOrder order);
ScoredFold axis_scan_scored(const NodeInputs& in, double parent_loss, ColumnOrder order, std::size_t feature);
// The exact scored scan in amortised O(1) per row (after one sort of the
// node's targets) for the L1 and quantile losses, and in O(log n) per row
// plus the scorer on the boundaries that can win for the Huber loss,
// with hard routing, no monotone constraint on the column and no graph
// penalty; absent when the node's weights or targets leave it to the
// per-candidate scorer. axis_scan_scored uses them where they apply.
bool fast_scored_axis_scan_applies(const TrainingConfig& config, std::size_t feature);
std::optional<ScoredFold> axis_scan_quantile(const NodeInputs& in, double parent_loss, ColumnOrder order,
                                             std::size_t feature);
std::optional<ScoredFold> axis_scan_huber(const NodeInputs& in, double parent_loss, ColumnOrder order,
                                          std::size_t feature);
// Off: every scored axis scan scores candidate by candidate (the reference
// the differential tests compare against).
void set_fast_scored_axis_scan(bool on);
// Off: the quantile scans keep double-double sums on every node instead of
// the exact fixed-point ones with their estimate filter (the reference the
// filter's tests compare against).
void set_exact_quantile_sums(bool on);
// Scored scans: the column's best proposed split and gain (built later, for the winner only).
ScoredFold axis_candidates_scored(const NodeInputs& in, double parent_loss, std::span<const std::uint8_t> mask,
                                  const SplitContext& context, std::size_t feature);
ScoredFold axis_threshold_candidates_scored(const NodeInputs& in, double parent_loss, std::uint64_t bins,
                                            const SplitContext& context, std::size_t feature);

// ---- histograms ---------------------------------------------------------
std::optional<FeatureBins> build_feature_bins(const DenseMatrix& matrix, std::uint64_t bins, std::size_t feature);
SplitContext prepare_split_context(const DenseMatrix& matrix, std::span<const SplitterKind> splitters);
std::uint64_t clamp_histogram_bins(std::uint64_t bins);
// Fills `histogram` (B x cols zeroed cells, B = context.bins) with the rows.
// unit_weights: the caller knows every weight is 1.0, so w is not read (the
// sums are the same).
void accumulate_histogram(const SplitContext& context, std::span<const RowIndex> rows, std::span<const double> y,
                          std::span<const double> w, NodeHistogram& histogram, bool unit_weights = false);
// Stable partition by bin: left rows to out[0, L), right rows to out[L, n); returns L.
std::size_t partition_rows_by_bin(const SplitContext& context, std::size_t feature, std::uint64_t split_bin,
                                  std::span<const RowIndex> rows, std::span<RowIndex> out);
// The same with a staging range as long as rows (one pass over the bins).
std::size_t partition_rows_by_bin(const SplitContext& context, std::size_t feature, std::uint64_t split_bin,
                                  std::span<const RowIndex> rows, std::span<RowIndex> out, std::span<RowIndex> spill);
// The smaller child is accumulated; the parent's buffer becomes the larger
// child's histogram (parent minus smaller). Returns (left, right).
std::pair<NodeHistogram, NodeHistogram> build_child_histograms(const SplitContext& context, NodeHistogram parent,
                                                               std::span<const RowIndex> left_rows,
                                                               std::span<const RowIndex> right_rows,
                                                               std::span<const double> y, std::span<const double> w,
                                                               bool unit_weights = false);
std::optional<ScoredSplit> score_node_histogram_feature(const TrainingConfig& config, std::size_t feature,
                                                        std::uint64_t bins, std::span<const HistogramBin> histogram,
                                                        const FeatureBins& feature_bins, double parent_loss,
                                                        std::optional<NodeStats> totals);
// One feature's own cells (n = their count) with its edges.
std::optional<ScoredSplit> score_histogram_feature(std::span<const HistogramBin> cells, std::span<const double> edges,
                                                   std::size_t feature, std::uint64_t min_samples_leaf,
                                                   double parent_loss);

// ---- spatial ------------------------------------------------------------
struct DiagonalTask {
  std::uint64_t x = 0, y = 0, direction = 0;
  double nx = 0.0, ny = 0.0;
};
std::vector<std::uint64_t> oblique_feature_candidates(const DenseMatrix& matrix);
std::vector<DiagonalTask> diagonal_tasks(std::span<const std::uint64_t> oblique);
std::optional<std::pair<double, double>> weighted_centroid(std::span<const double> w, const DenseMatrix& matrix,
                                                           std::span<const RowIndex> rows, std::uint64_t x,
                                                           std::uint64_t y);
std::vector<std::pair<double, double>> gaussian_centres(std::uint64_t min_samples_leaf, const DenseMatrix& matrix,
                                                        std::span<const double> targets, std::span<const double> w,
                                                        std::span<const RowIndex> rows, std::uint64_t x,
                                                        std::uint64_t y);
using ProjectedResult = std::optional<std::pair<ProjectionList, ScoredSplit>>;
ProjectedResult diagonal_candidate_direct(const NodeInputs& in, double parent_loss, const DiagonalTask& task);
ScoredFold diagonal_candidates_scored(const NodeInputs& in, double parent_loss, const DiagonalTask& task);
ProjectedResult gaussian_candidate_direct(const NodeInputs& in, double parent_loss, std::uint64_t x, std::uint64_t y);
ScoredFold gaussian_candidates_scored(const NodeInputs& in, double parent_loss, std::uint64_t x, std::uint64_t y);
SplitCandidate materialize_projection_split(const ProjectionList& list, const ScoredSplit& scored);

// ---- periodic -----------------------------------------------------------
ScoredFold periodic_candidates_scored(const NodeInputs& in, double parent_loss, double period, std::size_t feature);
std::optional<SplitCandidate> periodic_candidate_direct(const NodeInputs& in, double parent_loss, double period,
                                                        std::size_t feature);

// ---- sparse sets --------------------------------------------------------
ScoredFold sparse_list_candidates_scored(const NodeInputs& in, double parent_loss, std::size_t column);
ScoredFold sparse_set_candidates_scored(const NodeInputs& in, double parent_loss, std::size_t feature);
std::optional<SplitCandidate> sparse_list_candidate_direct(const NodeInputs& in, const NodeStats& totals,
                                                           std::size_t column);
std::optional<SplitCandidate> sparse_set_candidate_direct(const NodeInputs& in, const NodeStats& totals,
                                                          std::size_t feature);
std::optional<SplitCandidate> candidate_from_child_stats(std::uint64_t min_samples_leaf, Split split,
                                                         const NodeStats& left, const NodeStats& totals);
// The id a dense value stands for, if it is one.
std::optional<std::uint64_t> dense_value_id(double x);

// True when the row's ascending id list in sparse-set column `column` holds any of ids.
bool row_set_contains_any(const CompressedSparseSetColumn& column, std::size_t row, std::span<const std::uint64_t> ids);

}  // namespace ostrel::boosting
