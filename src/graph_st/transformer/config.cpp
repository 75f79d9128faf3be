/*
 * Checks a graph transformer configuration against its rules and builds an unfitted forecaster
 * only from a configuration that passes them.
 */
#include "graph_st/transformer/config.hpp"

#include <cmath>
#include <utility>

namespace ostrel::graph_st {

bool paper_graph_transformer_config_is_valid(const PaperGraphTransformerConfig& c) {
  if (c.lookback < 2) return false;
  if (c.attention_heads == 0) return false;
  // For example, 16 hidden with 4 heads passes, while 16 with 3 heads fails because 16 % 3 is 1.
  if (c.hidden_size == 0 || c.hidden_size < c.attention_heads || c.hidden_size % c.attention_heads != 0) return false;
  if (c.graph_order == 0 || c.experts == 0 || c.periodicity == 0 || c.recent_window == 0 || c.epochs == 0)
    return false;
  // The recent window may exceed the lookback in every other profile.
  if (c.profile == GraphTransformerProfile::long_short_fusion && c.recent_window > c.lookback) return false;
  // The negated comparison also refuses NaN on its own.
  if (!std::isfinite(c.learning_rate) || !(c.learning_rate > 0.0)) return false;
  if (!std::isfinite(c.weight_decay) || c.weight_decay < 0.0) return false;
  return c.batch_size >= 1 && c.batch_size <= 32;
}

GraphResult<PaperGraphTransformerForecaster> new_paper_graph_transformer(PaperGraphTransformerConfig config) {
  if (!paper_graph_transformer_config_is_valid(config))
    return graph_invalid("invalid paper graph transformer configuration");
  PaperGraphTransformerForecaster forecaster;
  forecaster.config = std::move(config);
  return forecaster;
}

std::string graph_model_backend_name(const PaperGraphTransformerForecaster& forecaster) {
  return forecaster.config.backend.selected;
}

}  // namespace ostrel::graph_st
