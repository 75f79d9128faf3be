#include "graph_st/frame.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <type_traits>

#include "common/text/white_space.hpp"

namespace ostrel::graph_st {

namespace {

template <class Row>
bool has_shape(const std::vector<Row>& table, std::size_t rows, std::size_t cols) {
  if (row_count(table) != rows) return false;
  for (const auto& row : table)
    if (row.size() != cols) return false;
  return true;
}

template <class T>
bool has_shape(const TimeNodeTable<T>& table, std::size_t rows, std::size_t cols) {
  return table.rows() == rows && table.columns() == cols && table.flat().size() == rows * cols;
}

bool weight_ok(double w) { return std::isfinite(w) && w >= 0.0; }

// Refuses a weight table that is mis-shaped or holds a NaN, infinite or
// negative value (-0.0 counts as zero).
bool weights_ok(const std::vector<std::vector<double>>& weights, std::size_t t, std::size_t n) {
  if (!has_shape(weights, t, n)) return false;
  for (const auto& row : weights)
    for (const double w : row)
      if (!weight_ok(w)) return false;
  return true;
}

bool weights_ok(const TargetTable& weights, std::size_t t, std::size_t n) {
  if (!has_shape(weights, t, n)) return false;
  for (const double w : weights.flat())
    if (!weight_ok(w)) return false;
  return true;
}

bool all_finite(std::span<const double> values);

// Every row holds n values, finite wherever the mask (if any) is set. The
// frame's tables and new_graph_temporal_frame's nested rows alike.
template <class Frame>
bool target_ok(const Frame& f, std::size_t n) {
  if constexpr (std::is_same_v<Frame, GraphTemporalFrame>) {
    // A block without a mask: one pass over its values.
    if (!f.target_mask && (f.target.rows() == 0 || f.target.columns() == n) &&
        f.target.flat().size() == f.target.rows() * f.target.columns())
      return all_finite(f.target.flat());
  }
  for (std::size_t t = 0; t < row_count(f.target); ++t) {
    const auto& row = f.target[t];
    if (row.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(row[i]) && (!f.target_mask || (*f.target_mask)[t][i])) return false;
  }
  return true;
}

// v - v is +0 for a finite v and NaN for an infinity or a NaN, and a NaN
// stays NaN through any sum: a sum of them is zero exactly when every value
// is finite. Eight independent lanes of plain double arithmetic let the
// compiler vectorise the loop on any x86-64 (a 64-bit integer compare on
// the exponent bits would need SSE4.1).
bool all_finite(std::span<const double> values) {
  const double* v = values.data();
  const std::size_t n = values.size();
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0, a4 = 0.0, a5 = 0.0, a6 = 0.0, a7 = 0.0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    a0 += v[i] - v[i];
    a1 += v[i + 1] - v[i + 1];
    a2 += v[i + 2] - v[i + 2];
    a3 += v[i + 3] - v[i + 3];
    a4 += v[i + 4] - v[i + 4];
    a5 += v[i + 5] - v[i + 5];
    a6 += v[i + 6] - v[i + 6];
    a7 += v[i + 7] - v[i + 7];
  }
  for (; i < n; ++i) a0 += v[i] - v[i];
  return ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)) == 0.0;
}

// Every check before the covariates, in order, over a frame or over the
// nested members new_graph_temporal_frame receives.
template <class Frame>
GraphResult<void> validate_before_covariates(const Frame& f) {
  const std::size_t n = f.node_ids.size();
  const std::size_t t = f.timestamps.size();
  if (n == 0) return graph_invalid("node ids cannot be empty");
  if (f.owner_mask) {
    bool any = false;
    for (const bool b : *f.owner_mask) any = any || b;
    if (f.owner_mask->size() != n || !any)
      return graph_invalid("owner mask must match node ids and select at least one owner");
  }
  if (t != row_count(f.target)) return graph_invalid("timestamps and target must have the same length");
  if (f.horizon == 0 || f.horizon >= t) return graph_invalid("target length must exceed a positive horizon");
  if (f.target_mask && !has_shape(*f.target_mask, t, n)) return graph_invalid("target mask must have shape [time, node]");
  if (f.imputed_mask && !has_shape(*f.imputed_mask, t, n))
    return graph_invalid("imputed mask must have shape [time, node]");
  if (f.target_weights && !weights_ok(*f.target_weights, t, n))
    return graph_invalid("target weights must be finite, non-negative, and have shape [time, node]");
  if (!target_ok(f, n)) return graph_invalid("active target values must be finite with shape [time, node]");
  return check_csr_adjacency(f.adjacency.indptr, f.adjacency.indices, f.adjacency.data, n);
}

constexpr const char* kCovariateShape = "covariates must have shape [time, node, feature]";
constexpr const char* kCovariateAxis = "covariates must have a non-empty, finite, consistent feature axis";

// The covariate and role checks, after validate_before_covariates.
GraphResult<void> validate_covariates(const GraphTemporalFrame& f) {
  if (!f.covariates) {
    if (f.covariate_roles) return graph_invalid("covariate roles require covariates");
    return {};
  }
  const GraphCovariates& cov = *f.covariates;
  if (cov.time_count != f.timestamps.size() || cov.node_count != f.node_ids.size())
    return graph_invalid(kCovariateShape);
  const std::size_t width = cov.feature_count;
  // A block whose values disagree with its own shape is as inconsistent as a
  // ragged feature axis.
  bool axis_ok = width > 0 && cov.values.size() == cov.time_count * cov.node_count * width;
  axis_ok = axis_ok && all_finite(cov.values);
  if (!axis_ok) return graph_invalid(kCovariateAxis);
  if (f.covariate_roles) {
    bool roles_ok = f.covariate_roles->size() == width;
    for (const auto& role : *f.covariate_roles) roles_ok = roles_ok && !common::is_blank(role);
    if (!roles_ok) return graph_invalid("covariate roles must name every covariate channel");
  }
  return {};
}

// Nested [time][node][feature] rows into one block, refusing a ragged table
// with the frame's own messages.
GraphResult<GraphCovariates> flatten_covariates(const std::vector<std::vector<std::vector<double>>>& rows,
                                                std::size_t t, std::size_t n) {
  if (!has_shape(rows, t, n)) return graph_invalid(kCovariateShape);
  const std::size_t width = rows[0][0].size();
  for (const auto& block : rows)
    for (const auto& v : block)
      if (v.size() != width) return graph_invalid(kCovariateAxis);
  GraphCovariates out{t, n, width, {}};
  out.values.reserve(t * n * width);
  for (const auto& block : rows)
    for (const auto& v : block) out.values.insert(out.values.end(), v.begin(), v.end());
  return out;
}

}  // namespace

GraphResult<void> validate_graph_temporal_frame(const GraphTemporalFrame& f) {
  OSTREL_TRY_VOID(validate_before_covariates(f));
  return validate_covariates(f);
}

GraphResult<GraphTemporalFrame> new_graph_temporal_frame(
    std::vector<std::string> node_ids, std::vector<std::int64_t> timestamps, std::vector<std::vector<double>> target,
    std::optional<std::vector<std::vector<std::vector<double>>>> covariates, CsrAdjacency adjacency,
    std::uint64_t horizon, std::string frequency, std::optional<std::vector<bool>> owner_mask,
    std::optional<std::vector<std::vector<bool>>> target_mask,
    std::optional<std::vector<std::vector<bool>>> imputed_mask,
    std::optional<std::vector<std::vector<double>>> target_weights,
    std::optional<std::vector<std::string>> covariate_roles) {
  // Nested rows may be ragged: check them as given, then flatten the tables.
  struct NestedMembers {
    const std::vector<std::string>& node_ids;
    const std::vector<std::int64_t>& timestamps;
    const std::vector<std::vector<double>>& target;
    const CsrAdjacency& adjacency;
    std::uint64_t horizon;
    const std::optional<std::vector<bool>>& owner_mask;
    const std::optional<std::vector<std::vector<bool>>>& target_mask;
    const std::optional<std::vector<std::vector<bool>>>& imputed_mask;
    const std::optional<std::vector<std::vector<double>>>& target_weights;
  };
  OSTREL_TRY_VOID(validate_before_covariates(NestedMembers{node_ids, timestamps, target, adjacency, horizon,
                                                           owner_mask, target_mask, imputed_mask, target_weights}));
  const auto table = [](auto& rows) {
    using Cell = std::conditional_t<std::is_same_v<std::decay_t<decltype(rows)>, std::vector<std::vector<bool>>>,
                                    std::uint8_t, double>;
    TimeNodeTable<Cell> out = time_node_table<Cell>(rows);
    std::decay_t<decltype(rows)>().swap(rows);  // release the rows as soon as they are copied
    return out;
  };
  GraphTemporalFrame frame;
  frame.node_ids = std::move(node_ids);
  frame.timestamps = std::move(timestamps);
  frame.target = table(target);
  frame.adjacency = std::move(adjacency);
  frame.horizon = horizon;
  frame.frequency = std::move(frequency);
  frame.owner_mask = std::move(owner_mask);
  if (target_mask) frame.target_mask = table(*target_mask);
  if (imputed_mask) frame.imputed_mask = table(*imputed_mask);
  if (target_weights) frame.target_weights = table(*target_weights);
  frame.covariate_roles = std::move(covariate_roles);
  if (covariates) {
    OSTREL_TRY(GraphCovariates block, flatten_covariates(*covariates, frame.time_count(), frame.node_count()));
    covariates.reset();
    frame.covariates = std::move(block);
  }
  OSTREL_TRY_VOID(validate_covariates(frame));
  return frame;
}

GraphResult<GraphTemporalFrame> new_graph_temporal_frame_from_block(
    std::vector<std::string> node_ids, std::vector<std::int64_t> timestamps, TargetTable target,
    std::optional<GraphCovariates> covariates, CsrAdjacency adjacency, std::uint64_t horizon, std::string frequency,
    std::optional<std::vector<bool>> owner_mask, std::optional<MaskTable> target_mask,
    std::optional<MaskTable> imputed_mask, std::optional<TargetTable> target_weights,
    std::optional<std::vector<std::string>> covariate_roles) {
  GraphTemporalFrame frame{std::move(node_ids),     std::move(timestamps),    std::move(target),
                           std::move(adjacency),    horizon,                  std::move(frequency),
                           std::move(covariates),   std::move(owner_mask),    std::move(target_mask),
                           std::move(imputed_mask), std::move(target_weights), std::move(covariate_roles)};
  OSTREL_TRY_VOID(validate_graph_temporal_frame(frame));
  return frame;
}

}  // namespace ostrel::graph_st
