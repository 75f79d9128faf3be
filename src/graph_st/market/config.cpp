/*
 * Checks the market structure settings and turns the requested backend name into the one selected
 * for the dense operation. Validation runs the backend selection first, then one combined test of
 * the scalar settings, then the quantile levels, stopping at the first failure. Resolution
 * validates, then selects again to keep the chosen name.
 */
#include "graph_st/market/config.hpp"

#include <cmath>

#include "accelerator/backend.hpp"

namespace ostrel::graph_st {

namespace {

// A failed selection becomes a graph validation error that carries the selector's own message.
GraphResult<accelerator::BackendSelection> select_dense_backend(const std::string& backend) {
  auto sel = accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
  if (!sel) return graph_invalid("invalid market accelerator backend: " + sel.error().display());
  return std::move(*sel);
}

// isfinite excludes NaN and infinity, so a NaN setting fails instead of slipping past a
// comparison.
bool positive(double x) { return std::isfinite(x) && x > 0.0; }
bool nonnegative(double x) { return std::isfinite(x) && x >= 0.0; }

}  // namespace

GraphResult<void> validate_market_structure_config(const MarketStructureConfig& c) {
  OSTREL_TRY_VOID(select_dense_backend(c.backend));
  // All scalar rules fold into one flag, so one message covers them. neural_epochs is not checked,
  // so 0 passes. The negated sum test caps graph_strength plus local_strength at 1: 0.55 + 0.35
  // passes, 0.7 + 0.4 fails.
  const bool ok = c.top_k >= 1 && c.top_k <= 8 && c.neural_hidden_dim != 0 && c.head_epochs != 0 &&
                  positive(c.head_learning_rate) && positive(c.huber_delta) && nonnegative(c.graph_strength) &&
                  nonnegative(c.local_strength) && !(c.graph_strength + c.local_strength > 1.0) &&
                  std::isfinite(c.correlation_floor) && positive(c.shift_zscore);
  if (!ok) return graph_invalid("invalid market structure configuration");
  const auto& q = c.quantile_levels;
  bool levels_ok = !q.empty();
  // Each level must be finite, strictly inside (0, 1) and above its predecessor: {0.1, 0.5, 0.9}
  // passes, {0.5, 0.5} fails on the repeat.
  for (std::size_t i = 0; levels_ok && i < q.size(); ++i)
    levels_ok = std::isfinite(q[i]) && q[i] > 0.0 && q[i] < 1.0 && (i == 0 || q[i - 1] < q[i]);
  if (!levels_ok) return graph_invalid("quantile levels must be strictly increasing values in (0, 1)");
  return {};
}

GraphResult<MarketStructureConfig> resolve_market_structure_config(MarketStructureConfig config) {
  OSTREL_TRY_VOID(validate_market_structure_config(config));
  // Selection runs again because validation discards its result; the selected name replaces the
  // requested one.
  OSTREL_TRY(auto sel, select_dense_backend(config.backend));
  config.backend = std::move(sel.selected);
  return config;
}

}  // namespace ostrel::graph_st
