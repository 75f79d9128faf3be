/*
 * Builds read-only reports over a fitted graph transformer forecaster: one-step historical fits,
 * per-edge diagnostics, memory accounting, an architecture summary, a parameter inventory with
 * hashes, and split-conformal prediction intervals. A stored model can carry inconsistent sizes.
 * For that reason, the reports that index stored arrays by the state's sizes first check the
 * layout, owner mask and adjacency against one another. Forecasts come from
 * paper_transformer_forward and predict_paper_transformer_median and are returned in raw target
 * units. Byte and size totals use saturating arithmetic so that large values cannot wrap.
 */
#include "graph_st/transformer/reports.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "common/pool.hpp"
#include "common/siphash.hpp"
#include "graph_st/backend.hpp"
#include "graph_st/transformer/artifact.hpp"
#include "graph_st/transformer/predict.hpp"
#include "graph_st/transformer/shard.hpp"

namespace ostrel::graph_st {

namespace {

// Counts every stored value across the rows, ragged rows included.
std::uint64_t stored_values_in(const std::vector<std::vector<double>>& rows) {
  std::uint64_t n = 0;
  for (const auto& row : rows) n += row.size();
  return n;
}

// A stored model is indexed only after these hold.
GraphResult<void> check_indexable(const PaperGraphTransformerForecaster& f, const TrainableGraphTransformerState& s) {
  // Without these checks, the diagnostics would index parameters by layout offsets and owner_mask
  // by node past their ends.
  if (!graph_transformer_layout_fits(s, s.parameters.size()))
    return graph_invalid(fmt::format("trainable_state.parameters holds {} values, fewer than the layout of its sizes",
                                     s.parameters.size()));
  if (f.owner_mask.size() < s.nodes)
    return graph_invalid(
        fmt::format("owner_mask holds {} entries, expected one per node ({})", f.owner_mask.size(), s.nodes));
  return {};
}

GraphResult<void> check_adjacency_bounds(const CsrAdjacency& a, std::uint64_t nodes) {
  // saturating_add stops a node count near UINT64_MAX from wrapping to a small requirement.
  if (a.indptr.size() < saturating_add(nodes, 1))
    return graph_invalid(fmt::format("adjacency indptr holds {} row starts, expected {}", a.indptr.size(),
                                     saturating_add(nodes, 1)));
  // Only entries that have both a column index and a value are counted.
  const std::size_t entries = std::min(a.indices.size(), a.data.size());
  // Each row's range must not decrease and must end within the entries. E.g. indptr {0, 2, 5} with
  // 4 entries fails at row 1.
  for (std::uint64_t j = 0; j < nodes; ++j)
    if (a.indptr[j] > a.indptr[j + 1] || a.indptr[j + 1] > entries)
      return graph_invalid(fmt::format("adjacency indptr row {} runs outside the {} stored entries", j, entries));
  // Every stored column must name a node, because the diagnostics index per-source totals and
  // parameters by it.
  for (std::size_t k = 0; k < entries; ++k)
    if (a.indices[k] >= nodes)
      return graph_invalid(
          fmt::format("adjacency indices entry {} names column {}, beyond the {} nodes", k, a.indices[k], nodes));
  return {};
}

}  // namespace

std::uint64_t parameter_values_hash(std::span<const double> values) {
  // Hashes the raw bytes of the doubles, so the assert fixes little-endian byte order. Values that
  // compare equal but differ in bits, such as 0.0 and -0.0, hash differently.
  static_assert(std::endian::native == std::endian::little, "the hash feeds little-endian bit patterns");
  return common::siphash13(
      std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double)));
}

// Zero-padded to 16 hex digits, e.g. 0xab gives 00000000000000ab.
std::string parameter_hash_hex(std::uint64_t hash) { return fmt::format("{:016x}", hash); }

GraphResult<std::pair<std::uint64_t, std::vector<std::vector<double>>>> paper_transformer_historical_fits(
    const PaperGraphTransformerForecaster& f) {
  if (!f.is_fitted()) return std::unexpected(GraphForecastError::not_fit());
  const std::uint64_t lookback = f.config.lookback;
  const std::size_t rows = f.history.size();
  // A history no longer than the lookback leaves no step with a full window, which gives an empty
  // list rather than an error.
  if (lookback >= rows) return std::pair{lookback, std::vector<std::vector<double>>{}};
  const bool fusion = f.config.profile == GraphTransformerProfile::long_short_fusion;
  const auto& phases = f.history_time_features;
  const std::size_t count = rows - lookback;
  // Each worker writes only its own slot m, so neither vector needs locking.
  std::vector<std::vector<double>> fitted(count);
  std::vector<std::optional<GraphForecastError>> errors(count);
  common::LowestFailure failed(count);
  // Each step's pass sees only stored rows: the passes are independent.
  common::parallel_for(count, [&](std::size_t m) {
    if (failed.after_failure(m)) return;
    // p is the row being fitted, from rows p - lookback to p - 1. E.g. lookback 12 and m = 0 fit
    // row 12 from rows 0 to 11.
    const std::size_t p = lookback + m;
    const std::span<const std::vector<double>> window(f.history.data() + (p - lookback), lookback);
    std::span<const std::vector<double>> phase_window;
    // Phases are passed only when they cover rows up to p, and the span then holds exactly
    // lookback rows.
    if (phases && phases->size() >= p) phase_window = std::span(phases->data() + (p - lookback), lookback);
    auto pass = paper_transformer_forward(*f.trainable_state, f.config.profile, window, *f.adjacency, p - lookback,
                                          f.config.backend, phase_window);
    // An empty pass becomes an error, so front() below is never read on an empty result.
    if (pass && pass->empty()) pass = graph_invalid("LSTTN historical fit returned no horizon");
    if (!pass) {
      errors[m] = std::move(pass.error());
      failed.note(m);
      return;
    }
    // Only the first horizon is used: the one-step-ahead fit for row p.
    const std::vector<double>& r = pass->front();
    const std::vector<double>& b = f.history[p - 1];
    std::vector<double> row(std::min(r.size(), b.size()));
    for (std::size_t i = 0; i < row.size(); ++i)
      row[i] = (fusion ? r[i] : r[i] + b[i]) * f.target_scale + f.target_mean;
    fitted[m] = std::move(row);
  });
  // Steps below the lowest failure all ran: the first error in time order
  // is the loop's, whatever the schedule.
  for (auto& error : errors)
    if (error) return std::unexpected(std::move(*error));
  // fitted[m] belongs to history row lookback + m, which is why the lookback is returned with the
  // rows.
  return std::pair{lookback, std::move(fitted)};
}

GraphResult<std::vector<EdgeDiagnosticRow>> paper_transformer_edge_diagnostics(
    const PaperGraphTransformerForecaster& f) {
  if (!f.is_fitted()) return std::unexpected(GraphForecastError::not_fit());
  const TrainableGraphTransformerState& s = *f.trainable_state;
  const CsrAdjacency& a = *f.adjacency;
  OSTREL_TRY_VOID(check_indexable(f, s));
  OSTREL_TRY_VOID(check_adjacency_bounds(a, s.nodes));
  const GraphTransformerParameterLayout o = graph_transformer_layout_of(s);
  const std::vector<double>& params = s.parameters;
  const std::uint64_t n = s.nodes, h = s.hidden, z = s.horizons;
  const std::size_t entries = std::min(a.indices.size(), a.data.size());

  std::vector<double> source_total(n, 0.0);
  // The absolute weight leaving each source column, summed over all rows, is the
  // backward-diffusion denominator.
  for (std::size_t k = 0; k < entries; ++k) source_total[a.indices[k]] += std::abs(a.data[k]);
  // The H weights and the bias of each horizon's output row.
  std::vector<double> sensitivity(z, 0.0);
  for (std::uint64_t step = 0; step < z; ++step)
    for (std::uint64_t m = 0; m <= h; ++m) sensitivity[step] += std::abs(params[o[30] + step * (h + 1) + m]);

  std::vector<EdgeDiagnosticRow> rows;
  std::vector<double> logits;
  for (std::uint64_t j = 0; j < n; ++j) {
    // Only owned target nodes get rows.
    if (!f.owner_mask[j]) continue;
    const std::uint64_t begin = a.indptr[j], end = a.indptr[j + 1];
    double row_total = 0.0;
    logits.clear();
    for (std::uint64_t k = begin; k < end; ++k) {
      row_total += std::abs(a.data[k]);
      double dot = 0.0;
      // The logit is a dot product between a stretch of 10 parameters chosen by the target node
      // and one chosen by the source node, clamped below at zero.
      for (std::uint64_t d = 0; d < 10; ++d) dot += params[o[20] + 10 * j + d] * params[o[21] + 10 * a.indices[k] + d];
      logits.push_back(std::max(0.0, dot));
    }
    // The floors stop an all-zero row or column from dividing by zero.
    row_total = std::max(row_total, 1e-12);
    // Subtracting the row's largest logit before exp keeps the softmax from overflowing and leaves
    // its result unchanged. E.g. logits 2 and 0 give about 0.88 and 0.12.
    const double top = logits.empty() ? 0.0 : *std::max_element(logits.begin(), logits.end());
    double sum = 0.0;
    for (double l : logits) sum += std::exp(l - top);
    sum = std::max(sum, 1e-12);
    for (std::uint64_t k = begin; k < end; ++k) {
      const double logit = logits[k - begin];
      EdgeDiagnosticRow row;
      row.source = a.indices[k];
      row.target = j;
      row.structural_prior = a.data[k];
      // forward divides by the target row's total and backward by the source column's total; both
      // keep the sign of the stored weight.
      row.forward_diffusion = a.data[k] / row_total;
      row.backward_diffusion = a.data[k] / std::max(source_total[a.indices[k]], 1e-12);
      row.learned_adaptive_contribution = logit;
      row.normalized_attention = std::exp(logit - top) / sum;
      row.horizon_sensitivity = sensitivity;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

GraphResult<MemoryTelemetry> paper_transformer_memory_telemetry(const PaperGraphTransformerForecaster& f) {
  // Only the trainable state is required; a missing adjacency contributes nothing.
  if (!f.trainable_state) return std::unexpected(GraphForecastError::not_fit());
  const TrainableGraphTransformerState& s = *f.trainable_state;
  // Each counted value is taken as 8 bytes, indptr and indices entries included.
  const auto bytes = [](std::uint64_t values) { return saturating_mul(8, values); };
  std::uint64_t frame = stored_values_in(f.history);
  if (f.history_time_features) frame = saturating_add(frame, stored_values_in(*f.history_time_features));
  if (f.adjacency)
    frame = saturating_add(frame,
                           f.adjacency->indptr.size() + f.adjacency->indices.size() + f.adjacency->data.size());
  MemoryTelemetry t;
  t.frame_storage_bytes = bytes(frame);
  t.parameter_bytes = bytes(s.parameters.size());
  t.optimizer_moment_bytes = bytes(s.first_moment.size() + s.second_moment.size());
  t.activation_tape_bytes = f.fit_activation_tape_bytes;
  t.frozen_patch_cache_bytes = f.fit_frozen_patch_cache_bytes;
  t.graph_diffusion_workspace_bytes = f.adjacency ? bytes(f.adjacency->indices.size()) : 0;
  // The prediction buffer is the fitted horizon times the nodes, at 8 bytes a value.
  t.prediction_buffer_bytes = saturating_mul(bytes(f.horizon), s.nodes);
  // Saturating like the buffer: a wrapped total could fall below a member.
  for (std::uint64_t part : {t.frame_storage_bytes, t.parameter_bytes, t.optimizer_moment_bytes,
                             t.activation_tape_bytes, t.frozen_patch_cache_bytes, t.graph_diffusion_workspace_bytes,
                             t.prediction_buffer_bytes})
    t.total_accounted_bytes = saturating_add(t.total_accounted_bytes, part);
  return t;
}

GraphTransformerProfileReport paper_transformer_architecture(const PaperGraphTransformerForecaster& f) {
  using P = GraphTransformerProfile;
  GraphTransformerProfileReport r;
  r.profile = f.config.profile;
  switch (f.config.profile) {
    case P::heterogeneous_mo_e:
      r.components = {"time2vec_temporal_encoding",
                      "learned_in_out_degree_embeddings",
                      "three_stage_causal_temporal_spatial_attention",
                      "shortest_path_distance_attention_bias_embeddings",
                      "independent_spatial_temporal_routed_moe",
                      "moe_load_balancing_loss"};
      break;
    case P::efficient_high_order:
      r.components = {"daily_weekly_position_encoding", "retained_graph_propagation_orders",
                      "orderwise_shared_qkv_scaling_normalized_linear_attention",
                      "recursive_pointwise_high_order_interaction"};
      break;
    case P::long_short_fusion: {
      r.components = {"seventy_five_percent_masked_patch_pretraining",
                      "learned_patch_convolution_and_temporal_positions",
                      "four_layer_multihead_transformer_encoder",
                      "one_layer_mask_token_transformer_decoder",
                      "frozen_masked_subseries_transformer",
                      "four_stage_dilated_long_trend_convolution",
                      "previous_day_and_week_transformer_states",
                      "independent_forward_backward_adaptive_periodic_graph_convolutions",
                      "eight_layer_causal_graph_wavenet_short_branch",
                      "signal_and_time_of_day_short_term_channels",
                      "long_periodic_short_feature_fusion",
                      "zero_masked_direct_multi_horizon_mae",
                      "all_origin_thirty_two_window_supervision"};
      const std::string& selected = f.config.backend.selected;
      // metal gets a fixed name, and any other non-cpu selection is named with its own selection
      // as a prefix.
      if (selected == "metal")
        r.components.emplace_back("metal_full_graph_training_and_inference");
      else if (selected != "cpu")
        r.components.push_back(selected + "_accelerated_graph_training_and_inference");
      break;
    }
    case P::gated_graph_temporal:
      r.components = {"normalized_graph_convolution", "causal_temporal_attention", "gru_reset_update_gates"};
      break;
    case P::spatial_shift_graphon_mo_e:
      r.components = {"maximum_spatiotemporal_graph_division",
                      "input_conditioned_expert_graphons",
                      "binary_gumbel_softmax_graphon_sampling",
                      "softmax_graphon_mixup",
                      "episodic_held_out_environment_router_training",
                      "stop_gradient_expert_graphons",
                      "graphon_mixture_forecast_head"};
      r.graphon_expert_count = f.config.experts;
      break;
  }
  r.direct_multi_horizon = true;
  // True exactly when a trainable state is present.
  r.trainable_forecast_head = f.trainable_state.has_value();
  return r;
}

GraphResult<std::vector<ParameterInventoryRow>> paper_transformer_parameter_inventory(
    const PaperGraphTransformerForecaster& f) {
  if (!f.trainable_state) return std::unexpected(GraphForecastError::not_fit());
  const TrainableGraphTransformerState& s = *f.trainable_state;
  const std::vector<double>& params = s.parameters;
  // Sizes whose layout would wrap index nothing: every segment is then out
  // of bounds. Once the decoder, the last segment, ends within the vector,
  // so do the local stretches.
  const bool fits = graph_transformer_layout_fits(s, std::uint64_t{1} << 58);
  const GraphTransformerParameterLayout layout = graph_transformer_layout_of(s);
  const auto segments = graph_transformer_shared_segments(layout);
  // Builds the layout for one more node. A shared segment whose length changes with the node count
  // differs from its counterpart here and is refused. A node count of UINT64_MAX is kept as it is
  // so that it cannot wrap.
  const auto probe = graph_transformer_shared_segments(graph_transformer_parameter_layout(
      s.nodes == UINT64_MAX ? s.nodes : s.nodes + 1, s.hidden, s.horizons, s.experts, s.graph_order, s.periodicity,
      s.context_window));
  std::vector<ParameterInventoryRow> rows;
  const auto add = [&](std::string name, std::uint64_t start, std::uint64_t end, bool shared) {
    // Called only after the end check for shared segments, so this span stays inside the
    // parameters.
    const std::span<const double> values(params.data() + start, end - start);
    ParameterInventoryRow row;
    row.name = std::move(name);
    row.shape = {end - start};
    row.byte_size = saturating_mul(8, end - start);
    row.ownership = shared ? "shared" : "local";
    row.optimizer_ownership = row.ownership;
    row.hash = parameter_hash_hex(parameter_values_hash(values));
    row.node_count_dependent = !shared;
    rows.push_back(std::move(row));
  };
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const SharedSegment& a = segments[i];
    const SharedSegment& b = probe[i];
    // Segments are matched by index, so the probe must list them in the same order.
    if (!fits || a.name != b.name || a.end - a.start != b.end - b.start || a.end > params.size())
      return graph_invalid(
          fmt::format("shared LSTTN parameter segment {} is node-count-dependent or out of bounds", a.name));
    add(std::string(a.name), a.start, a.end, true);
  }
  const auto local = compute_local_parameter_ranges(s);
  // Local ranges are named by position: local_0, local_1 and so on.
  for (std::size_t g = 0; g < local.size(); ++g) add(fmt::format("local_{}", g), local[g].first, local[g].second, false);
  return rows;
}

std::uint64_t conformal_rank(std::uint64_t n, double alpha) {
  // The rank is ceil((n + 1)(1 - alpha)), clamped to [1, n]. E.g. n = 7 with alpha 0.25 gives 6,
  // and n = 2 with alpha 0.25 gives ceil(2.25) = 3, clamped to 2.
  const double k = std::ceil((static_cast<double>(n) + 1.0) * (1.0 - alpha));
  std::uint64_t rank = 0;
  // Values of 2^64 and above cannot be cast to uint64_t, so they saturate.
  if (k >= 18446744073709551616.0)
    rank = UINT64_MAX;
  else if (k > 0.0)  // NaN and negatives give 0
    rank = static_cast<std::uint64_t>(k);
  // min is applied last, so n = 0 yields 0; callers need n >= 1 for a usable rank.
  return std::min(std::max<std::uint64_t>(rank, 1), n);
}

GraphResult<ConformalIntervalReport> predict_conformal_intervals(
    const PaperGraphTransformerForecaster& f, std::uint64_t horizon,
    std::span<const std::vector<std::vector<double>>> calibration_actual,
    std::span<const std::vector<std::vector<double>>> calibration_median, double alpha) {
  // The prediction runs before the calibration checks, so its errors take precedence.
  OSTREL_TRY(std::vector<std::vector<double>> median, predict_paper_transformer_median(f, horizon));
  const std::size_t h = median.size(), origins = calibration_actual.size();
  // The negated range test also refuses a NaN alpha.
  if (h == 0 || origins == 0 || calibration_median.size() != origins || !(alpha > 0.0 && alpha < 1.0))
    return graph_invalid(
        "conformal calibration requires matching non-empty held-out actual and median arrays with alpha in (0, 1)");
  const std::size_t n = median.front().size();
  // Every forecast row must have the first row's width and hold only finite values.
  const bool matrix = n > 0 && std::all_of(median.begin(), median.end(), [&](const std::vector<double>& row) {
                        return row.size() == n &&
                               std::all_of(row.begin(), row.end(), [](double x) { return std::isfinite(x); });
                      });
  if (!matrix) return graph_invalid("forecast median must be a finite non-empty horizon by node matrix");

  ConformalIntervalReport report;
  report.lower.assign(h, std::vector<double>(n));
  report.upper.assign(h, std::vector<double>(n));
  std::vector<double> errors;
  errors.reserve(origins * n);
  const auto shaped = [&](const std::vector<std::vector<double>>& origin) {
    return origin.size() == h &&
           std::all_of(origin.begin(), origin.end(), [&](const std::vector<double>& row) { return row.size() == n; });
  };
  // Each horizon step is calibrated separately, pooling absolute errors over all origins and
  // nodes. E.g. 3 origins and 4 nodes give 12 errors per step.
  for (std::size_t step = 0; step < h; ++step) {
    errors.clear();
    for (std::size_t o = 0; o < origins; ++o) {
      // Every origin is shape-checked during the first step, so a badly shaped one is refused
      // before any radius is stored.
      if (!shaped(calibration_actual[o]) || !shaped(calibration_median[o]))
        return graph_invalid("calibration arrays must have shape [origins, forecast_horizon, nodes]");
      for (std::size_t i = 0; i < n; ++i) {
        const double a = calibration_actual[o][step][i], m = calibration_median[o][step][i];
        if (!std::isfinite(a) || !std::isfinite(m))
          return graph_invalid("calibration actual and median values must be finite");
        errors.push_back(std::abs(a - m));
      }
    }
    std::sort(errors.begin(), errors.end());
    const std::uint64_t count = errors.size();
    // The radius is the rank-th smallest error; the rank is 1-based, hence the - 1.
    const double radius = errors[conformal_rank(count, alpha) - 1];
    // Coverage counts the errors at or below the radius, ties included, so it can exceed 1 -
    // alpha.
    const auto covered = std::upper_bound(errors.begin(), errors.end(), radius) - errors.begin();
    report.radius_by_horizon.push_back(radius);
    report.calibration_coverage_by_horizon.push_back(static_cast<double>(covered) / static_cast<double>(count));
    report.calibration_count_by_horizon.push_back(count);
    for (std::size_t i = 0; i < n; ++i) {
      // The interval is symmetric around the median forecast.
      report.lower[step][i] = median[step][i] - radius;
      report.upper[step][i] = median[step][i] + radius;
    }
  }
  report.median = std::move(median);
  return report;
}

}  // namespace ostrel::graph_st
