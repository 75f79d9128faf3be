#include "graph_st/frame.hpp"

#include <cmath>

#include "common/text/white_space.hpp"

namespace ostrel::graph_st {

namespace {

template <class Row>
bool has_shape(const std::vector<Row>& table, std::size_t rows, std::size_t cols) {
  if (table.size() != rows) return false;
  for (const auto& row : table)
    if (row.size() != cols) return false;
  return true;
}

// Refuses a weight table that is mis-shaped or holds a NaN, infinite or
// negative value (-0.0 counts as zero).
bool weights_ok(const std::vector<std::vector<double>>& weights, std::size_t t, std::size_t n) {
  if (!has_shape(weights, t, n)) return false;
  for (const auto& row : weights)
    for (const double w : row)
      if (!std::isfinite(w) || w < 0.0) return false;
  return true;
}

bool target_ok(const GraphTemporalFrame& f, std::size_t n) {
  for (std::size_t t = 0; t < f.target.size(); ++t) {
    const auto& row = f.target[t];
    if (row.size() != n) return false;
    const std::vector<bool>* mask = f.target_mask ? &(*f.target_mask)[t] : nullptr;
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(row[i]) && (mask == nullptr || (*mask)[i])) return false;
  }
  return true;
}

}  // namespace

GraphResult<void> validate_graph_temporal_frame(const GraphTemporalFrame& f) {
  const std::size_t n = f.node_ids.size();
  const std::size_t t = f.timestamps.size();
  if (n == 0) return graph_invalid("node ids cannot be empty");
  if (f.owner_mask) {
    bool any = false;
    for (const bool b : *f.owner_mask) any = any || b;
    if (f.owner_mask->size() != n || !any)
      return graph_invalid("owner mask must match node ids and select at least one owner");
  }
  if (t != f.target.size()) return graph_invalid("timestamps and target must have the same length");
  if (f.horizon == 0 || f.horizon >= t) return graph_invalid("target length must exceed a positive horizon");
  if (f.target_mask && !has_shape(*f.target_mask, t, n)) return graph_invalid("target mask must have shape [time, node]");
  if (f.imputed_mask && !has_shape(*f.imputed_mask, t, n))
    return graph_invalid("imputed mask must have shape [time, node]");
  if (f.target_weights && !weights_ok(*f.target_weights, t, n))
    return graph_invalid("target weights must be finite, non-negative, and have shape [time, node]");
  if (!target_ok(f, n)) return graph_invalid("active target values must be finite with shape [time, node]");
  OSTREL_TRY_VOID(check_csr_adjacency(f.adjacency.indptr, f.adjacency.indices, f.adjacency.data, n));
  if (!f.covariates) {
    if (f.covariate_roles) return graph_invalid("covariate roles require covariates");
    return {};
  }
  const auto& cov = *f.covariates;
  if (!has_shape(cov, t, n)) return graph_invalid("covariates must have shape [time, node, feature]");
  const std::size_t width = cov[0][0].size();
  bool axis_ok = width > 0;
  for (std::size_t i = 0; axis_ok && i < cov.size(); ++i)
    for (const auto& v : cov[i]) {
      if (v.size() != width) {
        axis_ok = false;
        break;
      }
      for (const double x : v)
        if (!std::isfinite(x)) axis_ok = false;
      if (!axis_ok) break;
    }
  if (!axis_ok) return graph_invalid("covariates must have a non-empty, finite, consistent feature axis");
  if (f.covariate_roles) {
    bool roles_ok = f.covariate_roles->size() == width;
    for (const auto& role : *f.covariate_roles) roles_ok = roles_ok && !common::is_blank(role);
    if (!roles_ok) return graph_invalid("covariate roles must name every covariate channel");
  }
  return {};
}

GraphResult<GraphTemporalFrame> new_graph_temporal_frame(
    std::vector<std::string> node_ids, std::vector<std::int64_t> timestamps, std::vector<std::vector<double>> target,
    std::optional<std::vector<std::vector<std::vector<double>>>> covariates, CsrAdjacency adjacency,
    std::uint64_t horizon, std::string frequency, std::optional<std::vector<bool>> owner_mask,
    std::optional<std::vector<std::vector<bool>>> target_mask,
    std::optional<std::vector<std::vector<bool>>> imputed_mask,
    std::optional<std::vector<std::vector<double>>> target_weights,
    std::optional<std::vector<std::string>> covariate_roles) {
  GraphTemporalFrame frame{std::move(node_ids),     std::move(timestamps),    std::move(target),
                           std::move(adjacency),    horizon,                  std::move(frequency),
                           std::move(covariates),   std::move(owner_mask),    std::move(target_mask),
                           std::move(imputed_mask), std::move(target_weights), std::move(covariate_roles)};
  OSTREL_TRY_VOID(validate_graph_temporal_frame(frame));
  return frame;
}

}  // namespace ostrel::graph_st
