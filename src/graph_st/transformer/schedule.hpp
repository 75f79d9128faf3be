// The graph transformer's training loop, run by the fit once everything is
// prepared. long_short_fusion pretrains its masked-subseries encoder on
// long-history windows, then trains on mini-batches of supervision windows
// against a frozen patch cache, with a step-wise halving learning rate,
// gradient clipping, a progress line on standard error and a checkpoint
// after every window and batch. The other profiles train window by window
// at a constant learning rate, silently, on changes from the last input row.
//
// Every state update and checkpoint write happens on the calling thread;
// the cache and the per-batch window losses are mapped over the pool and
// summed in origin order, so the training does not depend on the thread
// count. A pending interrupt stops the loop between units of work
// (Interrupted); units done before stay applied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "graph_st/backend.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/error.hpp"
#include "graph_st/frame.hpp"
#include "graph_st/io/lsttn_types.hpp"
#include "graph_st/transformer/checkpoint.hpp"
#include "graph_st/transformer/config.hpp"
#include "graph_st/transformer/layout.hpp"

namespace ostrel::graph_st {

// Starts 0, L, 2L, ... up to T - L, then T - L itself when it is not the
// last one (the last window may overlap the one before it).
std::vector<std::uint64_t> lsttn_pretraining_starts(std::uint64_t time_steps, std::uint64_t lookback);

// r x 0.5^k, k the number of the thresholds 1, 18, 36, 54, 72 that the
// epoch reaches.
double lsttn_epoch_learning_rate(double learning_rate, std::uint64_t epoch);

// The pretrained patch encoder and decoder, [o0, o8) and [o31, o45), stay
// frozen during supervised training.
void zero_frozen_encoder_gradient(std::span<double> gradient, const GraphTransformerParameterLayout& layout);
// Local adaptation trains only the shard's own ranges.
void zero_shared_segment_gradient(std::span<double> gradient, const GraphTransformerParameterLayout& layout);
// Scales the gradient to norm `max_norm` when its Euclidean norm (squares
// summed in index order) exceeds it.
void clip_gradient_norm(std::span<double> gradient, double max_norm);

// Values of the frozen cache: origins x (L / w) x N x hidden; none when a
// product overflows.
std::optional<std::uint64_t> lsttn_frozen_cache_values(std::uint64_t origins, std::uint64_t lookback,
                                                       std::uint64_t patch_width, std::uint64_t nodes,
                                                       std::uint64_t hidden);
// The cache is built only up to this many values (512 MiB of floats).
inline constexpr std::uint64_t kLsttnFrozenCacheLimit = std::uint64_t{1} << 27;

// The standard-error lines, each ending with a line feed.
std::string lsttn_pretrain_line(std::uint64_t epoch, std::uint64_t epochs, std::uint64_t window,
                                std::uint64_t windows, std::uint64_t done, std::uint64_t total);
std::string lsttn_supervised_line(std::uint64_t epoch, std::uint64_t epochs, std::uint64_t batch,
                                  std::uint64_t batches, std::uint64_t done, std::uint64_t total, double loss);
// The cache decision line for `values` (none: a product overflowed).
std::string lsttn_cache_line(std::optional<std::uint64_t> values, std::uint64_t origins);

// Everything the schedule reads, prepared by the fit.
struct GraphTransformerRun {
  const PaperGraphTransformerConfig* config = nullptr;
  ShardTrainingPhase phase = ShardTrainingPhase::Both;
  const GraphTemporalFrame* frame = nullptr;        // masks and weights of the LSTTN loss
  std::span<const std::vector<double>> inputs;       // X [time][node], normalised
  std::span<const std::vector<double>> targets;      // Y: X with unowned nodes blanked
  std::span<const std::vector<double>> time_features;  // empty when absent
  const CsrAdjacency* graph = nullptr;               // row-normalised
  ComputeBackendSelection backend;
  // spatial_shift_graphon_mo_e: the group of every phase of the period.
  std::optional<std::vector<std::uint64_t>> division;
  // With a path, checkpoints are written after each LSTTN window and batch.
  std::optional<std::string> checkpoint_path;
  TrainingFingerprints fingerprints;
  std::string provenance;
};

struct GraphTransformerProgress {
  std::uint64_t pretraining_completed = 0;
  std::uint64_t supervised_batches_completed = 0;
  std::uint64_t frozen_cache_bytes = 0;  // 4 per cached value; 0 without a cache
};

// Trains `state` in place; the first failure ends the schedule.
GraphResult<void> run_graph_transformer_schedule(const GraphTransformerRun& run, TrainableGraphTransformerState& state,
                                                 GraphTransformerProgress& progress);

}  // namespace ostrel::graph_st
