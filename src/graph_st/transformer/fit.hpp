// Training a PaperGraphTransformerForecaster: the one routine behind the
// plain fit, the checkpointed fit and a shard's training round. It checks
// the frame against the configuration, fixes the normalisation, prepares
// the normalised history, time features and graph, computes the run's
// fingerprints, resumes from a matching checkpoint, chooses and binds the
// trainable state, runs the schedule and writes the final checkpoint.
//
// Everything is built aside and installed only after the final checkpoint
// was written, so a failed or interrupted fit leaves the forecaster exactly
// as it was; checkpoints written during training stay as resume points. A
// checkpoint that records a completed run of the same identity is the
// finished model: it is installed without training again.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "graph_st/error.hpp"
#include "graph_st/frame.hpp"
#include "graph_st/io/lsttn_types.hpp"
#include "graph_st/transformer/config.hpp"
#include "graph_st/transformer/layout.hpp"

namespace ostrel::graph_st {

struct PaperTransformerFitOptions {
  std::optional<std::string> checkpoint_path;
  // Continued from when no checkpoint is accepted (a shard's current state).
  std::optional<TrainableGraphTransformerState> initial_state;
  // The shared backbone to start from; its normalisation wins over the override.
  std::optional<LsttnSharedState> shared_state;
  ShardTrainingPhase phase = ShardTrainingPhase::Both;
  std::optional<std::pair<double, double>> normalization;  // (mean, scale)
  std::optional<LsttnShardIdentity> identity;               // required for phases other than Both
};

GraphResult<void> fit_paper_graph_transformer_with_options(PaperGraphTransformerForecaster& forecaster,
                                                           const GraphTemporalFrame& frame,
                                                           const PaperTransformerFitOptions& options);

// No checkpoint, no shard context, phase Both.
GraphResult<void> fit_paper_graph_transformer(PaperGraphTransformerForecaster& forecaster,
                                              const GraphTemporalFrame& frame);

// The same with a checkpoint kept at `checkpoint_path` and resumed from.
GraphResult<void> fit_paper_graph_transformer_checkpointed(PaperGraphTransformerForecaster& forecaster,
                                                           const GraphTemporalFrame& frame,
                                                           std::string checkpoint_path);

// Observed target values: the target mask absent or true and the imputed
// mask absent or false there.
bool graph_target_observed(const GraphTemporalFrame& frame, std::size_t t, std::size_t node);

// (mean, scale) of the observed values, row by row, node by node; scale
// floored at 0.000001; (0, 1) without observed values.
std::pair<double, double> observed_target_normalization(const GraphTemporalFrame& frame);

// Bytes one window's tape needs (with its adjoints) times the windows
// trained at once, plus the hop table; InvalidFrame naming the size when it
// exceeds the machine's memory.
GraphResult<void> check_graph_transformer_training_memory(const TrainableGraphTransformerState& state,
                                                          const PaperGraphTransformerConfig& config,
                                                          const CsrAdjacency& graph, std::uint64_t windows_at_once);

}  // namespace ostrel::graph_st
