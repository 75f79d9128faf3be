/*
 * Fits a PaperGraphTransformerForecaster to a GraphTemporalFrame in one pass. It validates the
 * frame, picks a normalisation, and builds a normalised history in which every unobserved cell
 * holds the normalised image of zero. It then derives the run's fingerprints and takes a state
 * from a matching checkpoint, from the caller or from a fresh draw. That state must match the
 * run's sizes and any fingerprint it already carries, and it is then bound to the run's
 * fingerprints. The GraphTransformerRun handed to run_graph_transformer_schedule points at the
 * configuration, the frame and the local graph, so it must not outlive this call. The results are
 * copied into a new forecaster, which replaces the caller's only at the very end.
 */
#include "graph_st/transformer/fit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/memory.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/transformer/checkpoint.hpp"
#include "graph_st/transformer/division.hpp"
#include "graph_st/transformer/fingerprint.hpp"
#include "graph_st/transformer/schedule.hpp"
#include "graph_st/transformer/shard.hpp"
#include "graph_st/transformer/training.hpp"

namespace ostrel::graph_st {

namespace {

// Shared by every state check below, so an initial state, a resumed state and a freshly drawn
// state all fail with the same message.
constexpr std::string_view kIncompatibleState =
    "local LSTTN state is incompatible with the architecture, backbone, node registry, cutoff, or shard policy";
// Returned for both the shared state's normalisation and the caller's override; NaN, infinity or a
// scale of zero or less all land here.
constexpr std::string_view kBadNormalization = "global LSTTN normalization must be finite with positive scale";

// Exact ASCII case-insensitive match: "weekly", "Weekly" and "WEEKLY" pass, while "weekly " or
// "week" fail on the length test before any character is compared.
bool is_weekly_frequency(std::string_view f) {
  constexpr std::string_view weekly = "weekly";
  if (f.size() != weekly.size()) return false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != weekly[i]) return false;
  }
  return true;
}

// Accepts only finite values with a strictly positive scale, because the fit divides every target
// by the scale.
bool usable_normalization(double mean, double scale) {
  return std::isfinite(mean) && std::isfinite(scale) && scale > 0.0;
}

// 0 or equal: a state not yet bound to a fingerprint takes the run's.
bool fingerprint_matches(std::uint64_t stored, std::uint64_t run) { return stored == 0 || stored == run; }

// The state must have the run's sizes and a full vector of each kind, or
// the step would read outside it.
bool state_fits_run(const TrainableGraphTransformerState& s, const PaperGraphTransformerConfig& c, std::uint64_t nodes,
                    std::uint64_t horizon) {
  // Any size that differs from the run's makes the state unusable. A state that carries local
  // parameter ranges is refused here as well.
  if (s.nodes != nodes || s.hidden != c.hidden_size || s.horizons != horizon) return false;
  if (s.attention_heads != c.attention_heads || s.periodicity != c.periodicity ||
      s.recent_window != c.recent_window || s.context_window != c.lookback || s.experts != c.experts ||
      s.graph_order != c.graph_order || s.local_parameter_ranges)
    return false;
  // The layout's total is derived from the state's own sizes, so the three vectors must each have
  // exactly that length.
  const std::uint64_t total = graph_transformer_layout_of(s).total();
  return s.parameters.size() == total && s.first_moment.size() == total && s.second_moment.size() == total;
}

}  // namespace

// Missing masks count as observed, so a frame with neither mask treats every cell as observed.
// Both masks are indexed [time][node].
bool graph_target_observed(const GraphTemporalFrame& frame, std::size_t t, std::size_t node) {
  if (frame.target_mask && !(*frame.target_mask)[t][node]) return false;
  if (frame.imputed_mask && (*frame.imputed_mask)[t][node]) return false;
  return true;
}

// Two passes over the observed cells: the first finds the mean and the second sums squared
// deviations from it. This gives the population standard deviation, dividing by n and not n - 1.
std::pair<double, double> observed_target_normalization(const GraphTemporalFrame& frame) {
  double sum = 0.0;
  std::uint64_t n = 0;
  for (std::size_t t = 0; t < frame.target.rows(); ++t)
    for (std::size_t i = 0; i < frame.target[t].size(); ++i)
      if (graph_target_observed(frame, t, i)) {
        sum += frame.target[t][i];
        ++n;
      }
  // Without observed values the identity normalisation is returned, so subtracting 0 and dividing
  // by 1 leaves values unchanged.
  if (n == 0) return {0.0, 1.0};
  const double mean = sum / static_cast<double>(n);
  double sq = 0.0;
  for (std::size_t t = 0; t < frame.target.rows(); ++t)
    for (std::size_t i = 0; i < frame.target[t].size(); ++i)
      if (graph_target_observed(frame, t, i)) {
        const double d = frame.target[t][i] - mean;
        sq += d * d;
      }
  // Example: observed 2, 4 and 6 give mean 4, squared sum 8, and scale sqrt(8 / 3) ≈ 1.633. A
  // constant series would give 0, which is floored so that later divisions stay finite.
  return {mean, std::max(std::sqrt(sq / static_cast<double>(n)), 0.000001)};
}

// Estimates the bytes of one training batch and refuses it before any tape is built. Every product
// and sum saturates, so an overflowing size becomes the largest value and always exceeds the
// machine's memory.
GraphResult<void> check_graph_transformer_training_memory(const TrainableGraphTransformerState& state,
                                                          const PaperGraphTransformerConfig& config,
                                                          const CsrAdjacency& graph, std::uint64_t windows_at_once) {
  GraphTransformerStepWindow window;
  window.steps = config.lookback;
  window.training = true;
  // The long/short fusion profile counts its long history as frozen patches, one per complete
  // patch width in the lookback.
  if (config.profile == GraphTransformerProfile::long_short_fusion)
    window.frozen_patches = config.lookback / graph_transformer_patch_width(config.periodicity);
  // The spatial-shift profile's tape is sized with expert 0 left out.
  if (config.profile == GraphTransformerProfile::spatial_shift_graphon_mo_e) window.excluded_expert = 0;
  const std::uint64_t nodes =
      step_tape_node_count(config.profile, graph_transformer_step_sizes(state), graph, window);
  // Each window also keeps its gradient until the batch is summed.
  std::uint64_t per_window = saturating_mul(nodes, kTapeBytesPerNode);
  // The gradient is one double per parameter and is held once for each window.
  const std::uint64_t gradient = saturating_mul(state.parameters.size(), sizeof(double));
  per_window = saturating_add(per_window, gradient);
  // A count of zero windows is treated as one, both here and in the message.
  std::uint64_t bytes = saturating_mul(per_window, std::max<std::uint64_t>(windows_at_once, 1));
  // The hop table is added once per batch rather than once per window.
  const std::uint64_t hop = step_hop_table_bytes(config.profile, state.nodes);
  bytes = saturating_add(bytes, hop);
  const std::uint64_t memory = common::physical_memory_bytes();
  // Example: if 4 windows at once come to 3 GB against 2 GB of physical memory, the fit fails here
  // with both numbers in the message.
  if (bytes > memory)
    return graph_invalid(fmt::format(
        "graph transformer training of {} windows at once over {} nodes needs {} bytes of tape, more than this "
        "machine's {} bytes of memory",
        std::max<std::uint64_t>(windows_at_once, 1), state.nodes, bytes, memory));
  // Only on machines whose memory would hold such a tape.
  OSTREL_TRY_VOID(check_tape_node_range(state.nodes, nodes));
  return {};
}

GraphResult<void> fit_paper_graph_transformer_with_options(PaperGraphTransformerForecaster& forecaster,
                                                           const GraphTemporalFrame& frame,
                                                           const PaperTransformerFitOptions& options) {
  const PaperGraphTransformerConfig& config = forecaster.config;
  OSTREL_TRY_VOID(validate_graph_temporal_frame(frame));
  const std::uint64_t nodes = frame.node_count(), steps = frame.time_count(), horizon = frame.horizon;
  const std::uint64_t lookback = config.lookback, period = config.periodicity;
  const bool lsttn = config.profile == GraphTransformerProfile::long_short_fusion;
  const bool weekly = is_weekly_frequency(frame.frequency);

  if (lsttn) {
    const std::uint64_t w = graph_transformer_patch_width(period);
    const std::uint64_t s = std::max<std::uint64_t>(period / w, 1);
    const std::uint64_t lag = weekly ? s : 7 * s;
    // Example: with periodicity 288 and a patch width of 12, s is 24 and a non-weekly lag is 168
    // patches. The lookback must then be a multiple of 12 and hold more than 168 patches, so at
    // least 2028 steps.
    if (lookback % w != 0 || lookback / w <= lag)
      return graph_invalid(fmt::format(
          "LSTTN lookback must contain complete patches and exceed its seasonal lag: lookback={}, patch_width={}, "
          "seasonal_lag_patches={}",
          lookback, w, lag));
  }
  // Requires steps > lookback + horizon, written so that the unsigned subtractions cannot wrap.
  // For example, 100 steps with lookback 24 and horizon 12 pass, while horizon 76 is refused by
  // the equality test.
  if (lookback > steps || horizon > steps - lookback || steps - lookback == horizon)
    return graph_invalid("target length must exceed lookback plus horizon");
  // With every value masked or imputed there is nothing to learn from: the
  // fit would train on the fill value alone and forecast it everywhere.
  bool any_observed = false;
  for (std::size_t t = 0; t < steps && !any_observed; ++t)
    for (std::size_t i = 0; i < nodes && !any_observed; ++i) any_observed = graph_target_observed(frame, t, i);
  if (!any_observed)
    return graph_invalid("graph transformer fit requires at least one observed target value; target_mask and "
                         "imputed_mask leave none");

  // Normalisation: the shared backbone's, an override, or the observed values.
  double mean = 0.0, scale = 1.0;
  // The shared backbone's normalisation comes first, then the caller's override, and the observed
  // statistics are used only when neither is given.
  if (options.shared_state) {
    mean = options.shared_state->target_mean;
    scale = options.shared_state->target_scale;
    if (!usable_normalization(mean, scale)) return graph_invalid(std::string(kBadNormalization));
  } else if (options.normalization) {
    std::tie(mean, scale) = *options.normalization;
    if (!usable_normalization(mean, scale)) return graph_invalid(std::string(kBadNormalization));
  } else {
    std::tie(mean, scale) = observed_target_normalization(frame);
  }
  // The value a raw zero takes after normalising. For example, mean 50 and scale 10 give -5, which
  // fills every unobserved cell.
  const double normalized_zero = (-mean) / scale;

  std::vector<std::vector<double>> history(steps, std::vector<double>(nodes));
  for (std::size_t t = 0; t < steps; ++t)
    for (std::size_t i = 0; i < nodes; ++i)
      history[t][i] = graph_target_observed(frame, t, i) ? (frame.target[t][i] - mean) / scale : normalized_zero;
  // The model reads its inputs from history and scores against targets. Targets are a separate
  // copy so that the owner mask can blank nodes in the targets while their values stay in the
  // inputs.
  std::vector<std::vector<double>> targets = history;
  // Non-owned nodes get normalized_zero in every target row, while history keeps their values.
  if (frame.owner_mask)
    for (std::size_t i = 0; i < nodes; ++i)
      if (!(*frame.owner_mask)[i])
        for (auto& row : targets) row[i] = normalized_zero;

  std::optional<std::vector<std::vector<double>>> time_features;
  // Any frame with covariates needs a declared time_of_day role, whatever the profile, and only
  // that one channel is copied into time_features.
  if (frame.covariates) {
    std::optional<std::size_t> channel;
    if (frame.covariate_roles) {
      const auto& roles = *frame.covariate_roles;
      const auto it = std::find(roles.begin(), roles.end(), "time_of_day");
      if (it != roles.end()) channel = static_cast<std::size_t>(it - roles.begin());
    }
    // A frame with covariates but no roles, or with roles that lack time_of_day, fails here.
    if (!channel)
      return graph_invalid(
          "LSTTN covariates require a declared 'time_of_day' role; positional channel 0 is no longer supported");
    time_features.emplace(steps, std::vector<double>(nodes));
    for (std::size_t t = 0; t < steps; ++t)
      for (std::size_t i = 0; i < nodes; ++i) (*time_features)[t][i] = frame.covariates->at(t, i, *channel);
  }

  // The graph is row-normalised once here. The run and the fitted forecaster both use this copy.
  CsrAdjacency graph = row_normalize_csr(frame.adjacency);
  // Pretrain and LocalAdaptation need an identity, because the backbone and shard fingerprints are
  // computed from it.
  if (options.phase != ShardTrainingPhase::Both && !options.identity)
    return graph_invalid("shared LSTTN shard training requires an explicit backbone/shard identity");

  ComputeBackendSelection backend = config.backend;
  // Local adaptation always runs on the CPU, whatever backend the configuration names.
  if (options.phase == ShardTrainingPhase::LocalAdaptation) {
    backend.requested = "cpu";
    backend.selected = "cpu";
  }

  // Fingerprints of the run.
  const std::uint64_t frame_hash = frame_data_hash(frame);
  TrainingFingerprints fp;
  OSTREL_TRY(fp.architecture, json_value_fingerprint(architecture_fingerprint_value(config, frame)));
  // With an identity, the backbone and shard fingerprints depend on it. Without one, the backbone
  // fingerprint is 0, which fingerprint_matches treats as unbound, and the shard fingerprint is
  // the frame's own data hash.
  if (options.identity) {
    OSTREL_TRY(fp.backbone, compute_backbone_fingerprint(*options.identity));
    OSTREL_TRY(fp.shard_data, compute_shard_data_fingerprint(frame_hash, *options.identity));
  } else {
    fp.backbone = 0;
    fp.shard_data = frame_hash;
  }
  // The epoch fingerprint includes the phase, the identity, the normalisation and the shared
  // backbone, so changing any of them gives a different epoch fingerprint.
  std::optional<std::uint64_t> shared_fp;
  if (options.shared_state) shared_fp = shared_state_fingerprint(*options.shared_state);
  OSTREL_TRY(fp.epoch, json_value_fingerprint(epoch_fingerprint_value(config, options.phase, options.identity, mean,
                                                                      scale, shared_fp)));
  TrainingProvenance provenance;
  provenance.config = &config;
  provenance.fingerprints = fp;
  provenance.identity = &options.identity;
  provenance.normalization_mean = mean;
  provenance.normalization_scale = scale;
  provenance.owner_mask = &frame.owner_mask;
  provenance.shared_fingerprint = shared_fp;
  OSTREL_TRY(std::string provenance_text, training_provenance_text(provenance));

  std::optional<LsttnTrainingCheckpoint> resumed;
  // A checkpoint is read only when a path is given and a file exists there. A load failure ends
  // the fit, rather than falling back to a fresh state.
  if (options.checkpoint_path && training_checkpoint_exists(*options.checkpoint_path)) {
    OSTREL_TRY(LsttnTrainingCheckpoint ck, load_training_checkpoint(fp, *options.checkpoint_path));
    resumed = std::move(ck);
  }

  if (!resumed && !options.initial_state) {
    // The parameters and their two moments are allocated at once: refuse
    // sizes this machine cannot hold before drawing them.
    const auto total = graph_transformer_parameter_total(nodes, config.hidden_size, horizon, config.experts,
                                                         config.graph_order, period, lookback);
    const std::uint64_t memory = common::physical_memory_bytes();
    // Three doubles per parameter: the values and their first and second moments. An empty total
    // means the parameter count itself overflowed, which the message reports as over 2^64.
    if (!total || !common::fits_in_memory(*total, 3 * sizeof(double)))
      return graph_invalid(fmt::format(
          "graph transformer parameters for hidden_size {}, periodicity {} and {} nodes need {} values, more than "
          "this machine's {} bytes of memory hold",
          config.hidden_size, period, nodes, total ? fmt::format("{}", *total) : std::string("over 2^64"), memory));
  }
  // Priority: the resumed checkpoint state, then the caller's initial state, then a freshly drawn
  // state. The memory check above runs only for the fresh draw.
  TrainableGraphTransformerState state =
      resumed                 ? resumed->state
      : options.initial_state ? *options.initial_state
                              : new_trainable_graph_transformer_state(nodes, config.hidden_size, config.attention_heads,
                                                                      period, config.recent_window, lookback, horizon,
                                                                      config.experts, config.graph_order);
  // A stored fingerprint of 0 accepts the run's fingerprint, and any other stored value must equal
  // it.
  if (!state_fits_run(state, config, nodes, horizon) ||
      !fingerprint_matches(state.architecture_fingerprint, fp.architecture) ||
      !fingerprint_matches(state.backbone_fingerprint, fp.backbone) ||
      !fingerprint_matches(state.shard_data_fingerprint, fp.shard_data))
    return graph_invalid(std::string(kIncompatibleState));
  // The state is bound to this run only after it passes the checks, so a later resume compares
  // against these fingerprints.
  state.architecture_fingerprint = fp.architecture;
  state.backbone_fingerprint = fp.backbone;
  state.shard_data_fingerprint = fp.shard_data;
  state.warm_start_policy_fingerprint =
      options.identity ? compute_warm_start_policy_fingerprint(*options.identity) : 0;
  // A resumed state keeps its own parameters and is not overwritten by the shared backbone.
  if (options.shared_state && !resumed) OSTREL_TRY_VOID(apply_shared_state(state, *options.shared_state));
  // Any phase other than Both trains with segment-masked updates, and LocalAdaptation also freezes
  // the shared segments.
  state.segment_masked_updates = options.phase != ShardTrainingPhase::Both;
  state.shared_segments_frozen = options.phase == ShardTrainingPhase::LocalAdaptation;
  state.target_scale = scale;
  state.normalized_zero = normalized_zero;
  // Weekly data uses a short periodic lag of 1 and every other frequency uses 0.
  state.periodic_short_lag = weekly ? 1 : 0;

  GraphTransformerProgress progress;
  // Resuming restores the progress counters, so the schedule continues from where the checkpoint
  // stopped.
  if (resumed) {
    progress.pretraining_completed = resumed->pretraining_completed;
    progress.supervised_batches_completed = resumed->supervised_batches_completed;
  }

  GraphTransformerRun run;
  run.config = &config;
  run.phase = options.phase;
  run.frame = &frame;
  // The run receives copies, because history and targets are still needed after training: history
  // is moved into the fitted forecaster.
  run.inputs = history;
  run.targets = targets;
  if (time_features) run.time_features = *time_features;
  run.graph = &graph;
  run.backend = backend;
  // Only the spatial-shift profile divides the graph among its experts, based on the normalised
  // history.
  if (config.profile == GraphTransformerProfile::spatial_shift_graphon_mo_e) {
    OSTREL_TRY(auto division, spatial_shift_graph_division(history, steps, period, config.experts));
    run.division = std::move(division);
  }
  run.checkpoint_path = options.checkpoint_path;
  run.fingerprints = fp;
  run.provenance = provenance_text;

  // The number of training windows. The check above guarantees it is at least 2: with 100 steps,
  // lookback 24 and horizon 12 it is 65.
  const std::uint64_t origins = steps - lookback - horizon + 1;
  const bool supervised = options.phase != ShardTrainingPhase::Pretrain;
  // A completed checkpoint skips training entirely and keeps the progress it recorded.
  if (resumed && resumed->complete) {
    // A finished run of this identity: its state is the fitted model. The
    // cache it trained against is not needed, only its size is recorded.
    if (lsttn && supervised) {
      const auto values = lsttn_frozen_cache_values(origins, lookback, graph_transformer_patch_width(period), nodes,
                                                    config.hidden_size);
      // Four bytes per cached value, matching the float storage of FrozenPatchCache. When the
      // count is empty or over kLsttnFrozenCacheLimit the size is left unset.
      if (values && *values <= kLsttnFrozenCacheLimit) progress.frozen_cache_bytes = *values * 4;
    }
  } else {
    // Pretraining skips the memory check. Long/short fusion trains a batch of windows, capped at
    // the number of windows, while the other profiles train one window at a time.
    if (supervised)
      OSTREL_TRY_VOID(check_graph_transformer_training_memory(
          state, config, graph, lsttn ? std::min<std::uint64_t>(config.batch_size, origins) : 1));
    OSTREL_TRY_VOID(run_graph_transformer_schedule(run, state, progress));
  }

  // The result is built in a copy, so any failure before the final assignment leaves the caller's
  // forecaster as it was.
  PaperGraphTransformerForecaster fitted = forecaster;
  fitted.covariate_roles = frame.covariate_roles;
  fitted.trainable_state = std::move(state);
  fitted.node_ids = frame.node_ids;
  fitted.frequency = frame.frequency;
  fitted.horizon = horizon;
  fitted.adjacency = std::move(graph);
  fitted.history = std::move(history);
  fitted.history_time_features = std::move(time_features);
  // Without an owner mask, every node is recorded as owned.
  fitted.owner_mask = frame.owner_mask ? *frame.owner_mask : std::vector<bool>(nodes, true);
  fitted.fit_frozen_patch_cache_bytes = progress.frozen_cache_bytes;
  // batch × lookback × nodes × hidden × 16 bytes, with every product saturating.
  fitted.fit_activation_tape_bytes = saturating_mul(
      saturating_mul(saturating_mul(saturating_mul(config.batch_size, lookback), nodes), config.hidden_size), 16);
  fitted.target_mean = mean;
  fitted.target_scale = scale;

  if (options.checkpoint_path) {
    LsttnTrainingCheckpoint ck;
    ck.version = kTrainingCheckpointVersion;
    ck.architecture_fingerprint = fp.architecture;
    ck.backbone_fingerprint = fp.backbone;
    ck.shard_data_fingerprint = fp.shard_data;
    ck.epoch_fingerprint = fp.epoch;
    ck.config_json = std::move(provenance_text);
    // The checkpoint stores a copy of the fitted state, so the state in the forecaster stays
    // intact.
    ck.state = *fitted.trainable_state;
    ck.pretraining_completed = progress.pretraining_completed;
    ck.supervised_batches_completed = progress.supervised_batches_completed;
    // Marked complete, so a later fit with the same fingerprints installs this state without
    // training again.
    ck.complete = true;
    OSTREL_TRY_VOID(write_training_checkpoint(*options.checkpoint_path, ck));
  }
  // Reached only after the checkpoint write succeeds, if one was requested.
  forecaster = std::move(fitted);
  return {};
}

GraphResult<void> fit_paper_graph_transformer(PaperGraphTransformerForecaster& forecaster,
                                              const GraphTemporalFrame& frame) {
  // Default options: no checkpoint, no identity, no shared state and phase Both.
  return fit_paper_graph_transformer_with_options(forecaster, frame, PaperTransformerFitOptions{});
}

GraphResult<void> fit_paper_graph_transformer_checkpointed(PaperGraphTransformerForecaster& forecaster,
                                                           const GraphTemporalFrame& frame,
                                                           std::string checkpoint_path) {
  // Only the checkpoint path is set, and the other options keep their defaults.
  PaperTransformerFitOptions options;
  options.checkpoint_path = std::move(checkpoint_path);
  return fit_paper_graph_transformer_with_options(forecaster, frame, options);
}

}  // namespace ostrel::graph_st
