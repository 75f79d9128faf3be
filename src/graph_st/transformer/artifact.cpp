#include "graph_st/transformer/artifact.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "common/json/json.hpp"
#include "graph_st/backend.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/io/records.hpp"
#include "graph_st/io/transformer_records.hpp"
#include "graph_st/transformer/shard.hpp"

namespace ostrel::graph_st {

namespace json = common::json;

namespace {

// Whether the layout of the state's sizes can hold `total` values without
// any of its products wrapping: every tensor of a real layout is at most the
// total, so sizes beyond that are refused before the layout is computed.
bool layout_fits_total(const TrainableGraphTransformerState& s, std::uint64_t total) {
  // Each tensor no larger than the total, and the total of 45 of them no
  // larger than 45 times it, which stays far from wrapping.
  if (total > (std::uint64_t{1} << 58)) total = std::uint64_t{1} << 58;
  const std::uint64_t N = s.nodes, H = s.hidden, Z = s.horizons, E = s.experts, K = s.graph_order;
  const std::uint64_t w = graph_transformer_patch_width(s.periodicity);
  const std::uint64_t positions = std::max<std::uint64_t>(s.context_window / w + (s.context_window % w != 0), 1);
  const std::uint64_t h1 = saturating_add(H, 1);
  const std::uint64_t routed = saturating_mul(E, h1);
  for (std::uint64_t size : {saturating_mul(8, H), saturating_mul(saturating_add(N, 1), H), saturating_mul(10, N),
                             routed,
                             saturating_mul(Z, routed), saturating_mul(K, saturating_mul(H, h1)),
                             saturating_mul(H, saturating_add(saturating_mul(98, H), 53)), saturating_mul(positions, H),
                             saturating_mul(h1, w), saturating_mul(saturating_add(w, 1), H), saturating_mul(N, E),
                             saturating_mul(Z, h1)})
    if (size > total) return false;
  return true;
}

}  // namespace

bool graph_transformer_layout_fits(const TrainableGraphTransformerState& state, std::uint64_t total) {
  return layout_fits_total(state, total) && graph_transformer_layout_of(state).total() <= total;
}

namespace {

bool finite_values(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// The rules a state must meet against its own model; `finite`: also
// finite parameters and moments (a text cannot carry others, an in-memory
// model is refused for them by the writer instead).
bool state_compatible(const PaperGraphTransformerForecaster& f, const TrainableGraphTransformerState& s, bool finite) {
  const std::uint64_t total = s.parameters.size();
  if (!layout_fits_total(s, total) || graph_transformer_layout_of(s).total() != total) return false;
  if (s.first_moment.size() != total || s.second_moment.size() != total) return false;
  const PaperGraphTransformerConfig& c = f.config;
  if (s.nodes != f.node_ids.size() || s.hidden != c.hidden_size || s.attention_heads != c.attention_heads ||
      s.periodicity != c.periodicity || s.recent_window != c.recent_window || s.context_window != c.lookback ||
      s.horizons != f.horizon)
    return false;
  const auto width_ok = [&](const std::vector<double>& row) { return row.size() == s.nodes; };
  if (!std::all_of(f.history.begin(), f.history.end(), width_ok)) return false;
  if (f.owner_mask.size() != s.nodes) return false;
  if (f.history_time_features) {
    if (f.history_time_features->size() != f.history.size()) return false;
    if (!std::all_of(f.history_time_features->begin(), f.history_time_features->end(), width_ok)) return false;
  }
  // What prediction and the reports index with.
  if (!paper_graph_transformer_config_is_valid(c)) return false;
  if (f.horizon == 0 || f.history.size() < c.lookback) return false;
  if (f.adjacency && !check_csr_adjacency(f.adjacency->indptr, f.adjacency->indices, f.adjacency->data, s.nodes))
    return false;
  if (finite && !(finite_values(s.parameters) && finite_values(s.first_moment) && finite_values(s.second_moment)))
    return false;
  return true;
}

bool has_time_of_day_role(const PaperGraphTransformerForecaster& f) {
  if (!f.covariate_roles) return false;
  return std::find(f.covariate_roles->begin(), f.covariate_roles->end(), "time_of_day") != f.covariate_roles->end();
}

GraphResult<void> check_artifact(const PaperGraphTransformerForecaster& f, bool finite) {
  if (!f.trainable_state) return {};
  const bool ok = state_compatible(f, *f.trainable_state, finite);
  if (f.history_time_features && !has_time_of_day_role(f)) return graph_invalid(kTimeOfDayRoleMissing);
  if (!ok) return graph_invalid(kPaperArtifactIncompatible);
  return {};
}

std::size_t text_values_in(const std::vector<std::vector<double>>& m) {
  std::size_t n = m.size();
  for (const auto& row : m) n += row.size();
  return n;
}

}  // namespace

GraphResult<void> check_paper_artifact_compatibility(const PaperGraphTransformerForecaster& forecaster) {
  return check_artifact(forecaster, true);
}

GraphResult<void> check_paper_artifact_for_writing(const PaperGraphTransformerForecaster& forecaster) {
  return check_artifact(forecaster, false);
}

GraphResult<std::string> paper_transformer_to_json(const PaperGraphTransformerForecaster& forecaster) {
  OSTREL_TRY_VOID(check_artifact(forecaster, false));
  return write_paper_transformer_text(forecaster, json::Layout::Compact);
}

GraphResult<std::string> write_paper_transformer_text(const PaperGraphTransformerForecaster& forecaster,
                                                      json::Layout layout) {
  std::size_t values = text_values_in(forecaster.history) + forecaster.node_ids.size() + forecaster.owner_mask.size();
  if (forecaster.history_time_features) values += text_values_in(*forecaster.history_time_features);
  if (forecaster.trainable_state) values += 3 * forecaster.trainable_state->parameters.size();
  if (forecaster.adjacency)
    values += forecaster.adjacency->indptr.size() + forecaster.adjacency->indices.size() +
              forecaster.adjacency->data.size();
  // A number takes at most 24 characters and its separator; pretty, also a
  // line feed and an indent of up to ten spaces.
  const std::size_t per_value = layout == json::Layout::Pretty ? 36 : 25;
  auto text = json::to_text_checked(forecaster, layout, 4096 + per_value * values);
  if (!text) return std::unexpected(GraphForecastError::serialization(text.error()));
  return std::move(*text);
}

GraphResult<PaperGraphTransformerForecaster> paper_transformer_from_json(std::string_view text) {
  auto model = parse_graph_artifact_text<PaperGraphTransformerForecaster>(text);
  if (!model) return std::unexpected(GraphForecastError::serialization(model.error()));
  if (model->trainable_state) OSTREL_TRY_VOID(expand_local_parameters(*model->trainable_state));
  OSTREL_TRY_VOID(check_paper_artifact_compatibility(*model));
  return std::move(*model);
}

}  // namespace ostrel::graph_st
