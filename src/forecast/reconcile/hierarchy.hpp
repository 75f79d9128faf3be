// Reconciliation of the forecasts of a tree of series (every parent's
// forecast becomes the sum of its leaves'), and of a flat list of values to a
// target total. Failures are InvalidInput errors with fixed messages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "accelerator/backend.hpp"
#include "boosting/error.hpp"
#include "common/dense_solve.hpp"

namespace ostrel::forecast {

struct HierarchyNode {
  std::string id;
  std::optional<std::string> parent;  // absent for a root
};

// One row of the summing matrix S: the node's leaves as bottom columns,
// ascending, each with weight 1.
struct SummingRow {
  std::size_t node = 0;
  std::vector<std::pair<std::size_t, double>> entries;
};

struct Hierarchy {
  std::vector<HierarchyNode> nodes;
  std::vector<std::vector<std::size_t>> children;  // ascending child indices
  std::vector<std::size_t> leaves;                 // ascending; position = bottom column
  std::vector<SummingRow> summing_rows;            // one per node, node order
  std::map<std::string, std::size_t> node_index;
  std::map<std::size_t, std::size_t> leaf_column;
};

namespace reconciliation {
struct BottomUp {};
struct TopDown {};
struct MiddleOut {
  std::uint64_t level = 0;
};
struct Ols {};
struct Wls {
  std::vector<double> variances;  // one per node
};
struct MinTrace {
  std::vector<std::vector<double>> residuals;  // one row per node
  double shrinkage = 0.5;
};
}  // namespace reconciliation

using ReconciliationMethod =
    std::variant<reconciliation::BottomUp, reconciliation::TopDown, reconciliation::MiddleOut,
                 reconciliation::Ols, reconciliation::Wls, reconciliation::MinTrace>;

struct HierarchyReconciler {
  Hierarchy hierarchy;
  accelerator::BackendSelection backend;
  ReconciliationMethod method;
};

// Node rows: row i belongs to node i, column h to horizon step h + 1.
using NodeRows = std::vector<std::vector<double>>;

// The method a text names, exact bytes: "bottom_up", "top_down", "ols",
// "middle_out" (needs the level), "wls" (the variances), "min_trace" or
// "mint" (the residuals, with the shrinkage). Arguments the method does not
// use are dropped. Refusals are InvalidArgument, shown without a prefix.
boosting::CoreResult<ReconciliationMethod> parse_reconciliation_method(std::string_view text,
                                                                       std::optional<std::uint64_t> level,
                                                                       std::optional<std::vector<double>> variances,
                                                                       std::optional<NodeRows> residuals,
                                                                       double shrinkage);

boosting::CoreResult<Hierarchy> build_hierarchy(std::vector<HierarchyNode> nodes);
boosting::CoreResult<HierarchyReconciler> create_hierarchy_reconciler(Hierarchy hierarchy,
                                                                      ReconciliationMethod method,
                                                                      std::optional<std::string_view> backend);
boosting::CoreResult<NodeRows> reconcile_hierarchy_forecasts(const HierarchyReconciler& reconciler,
                                                             const NodeRows& base);
// S b for every horizon step's bottom vector b (m values each), as node rows.
boosting::CoreResult<NodeRows> aggregate_bottom_values(const HierarchyReconciler& reconciler,
                                                       const std::vector<std::vector<double>>& bottom);
boosting::CoreResult<std::vector<double>> allocation_proportions(std::span<const double> basis);
// The shape and finiteness checks of base forecasts (and MinT residuals).
boosting::CoreResult<void> check_forecast_rows(std::size_t node_count, const NodeRows& rows);

boosting::CoreResult<NodeRows> reconcile_weighted_least_squares(const HierarchyReconciler& reconciler,
                                                                const NodeRows& base,
                                                                std::span<const double> variances);
boosting::CoreResult<NodeRows> reconcile_min_trace(const HierarchyReconciler& reconciler, const NodeRows& base,
                                                   const NodeRows& residuals, double shrinkage);

// The normal equations' matrix: n x n, row-major in one block.
using SquareMatrix = common::DenseMatrix;

// Gauss-Jordan elimination with partial pivoting (largest magnitude, the
// earliest row on ties; a pivot of at most 1e-12 is singular). Consumes the
// matrix.
boosting::CoreResult<std::vector<double>> solve_normal_equations(SquareMatrix matrix, std::vector<double> rhs);
// The same elimination applied to r right-hand sides at once (`rhs` holds n
// rows of r values). The pivots depend only on the matrix, so every column of
// the result is bit for bit the single solve of that column.
boosting::CoreResult<std::vector<double>> solve_normal_equations_many(SquareMatrix matrix, std::vector<double> rhs,
                                                                     std::size_t rhs_count);

boosting::CoreResult<std::vector<double>> proportional_total_reconciliation(std::span<const double> base_values,
                                                                           double target_total, double gamma);

}  // namespace ostrel::forecast
