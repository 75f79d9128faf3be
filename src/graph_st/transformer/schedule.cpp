/*
 * Trains a graph transformer state in place according to its profile and shard phase.
 * run_graph_transformer_schedule bundles the run, state and progress into one context. For
 * long_short_fusion it runs masked-subseries pretraining over lookback-spaced windows, then
 * mini-batch supervised training that may read a frozen patch cache; every other profile gets one
 * supervised step per window on changes from the last input row. The progress counters are shared
 * with the caller and with each checkpoint, and the loops skip every unit whose running index is
 * below them, so a run restored from a checkpoint resumes where it stopped.
 */
#include "graph_st/transformer/schedule.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>

#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "common/size_math.hpp"
#include "graph_st/transformer/lsttn.hpp"
#include "graph_st/transformer/optimizer.hpp"
#include "graph_st/transformer/training.hpp"

namespace ostrel::graph_st {

// Example: T = 10 and L = 4 give 0 and 4, and then 6 is appended, so the last window overlaps the
// one before it. T = 8 and L = 4 give 0 and 4 only, with no duplicate. The early return also
// guarantees that starts.back() is never called on an empty vector, because s = 0 is always pushed
// once T >= L.
std::vector<std::uint64_t> lsttn_pretraining_starts(std::uint64_t time_steps, std::uint64_t lookback) {
  std::vector<std::uint64_t> starts;
  if (lookback == 0 || time_steps < lookback) return starts;
  const std::uint64_t last = time_steps - lookback;
  for (std::uint64_t s = 0; s <= last; s += lookback) starts.push_back(s);
  if (starts.back() != last) starts.push_back(last);
  return starts;
}

// The caller passes a zero-based epoch, so the first epoch keeps the base rate and the second is
// already halved. Example: epoch 20 reaches thresholds 1 and 18, which gives r/4, and epoch 72 or
// later gives r/32.
double lsttn_epoch_learning_rate(double learning_rate, std::uint64_t epoch) {
  static constexpr std::uint64_t kThresholds[] = {1, 18, 36, 54, 72};
  double rate = learning_rate;
  for (std::uint64_t t : kThresholds)
    if (epoch >= t) rate *= 0.5;
  return rate;
}

namespace {

// end is clamped to the gradient's length, so a layout offset beyond the gradient cannot write
// past it. A begin at or past end clears nothing.
void zero_gradient_range(std::span<double> g, std::uint64_t begin, std::uint64_t end) {
  end = std::min<std::uint64_t>(end, g.size());
  for (std::uint64_t k = begin; k < end; ++k) g[k] = 0.0;
}

// One whole line per write, so lines of concurrent fits never interleave
// inside a line.
void write_progress_line(const std::string& line) {
  // write may accept only part of the buffer, so the loop advances past what was written and
  // retries. A call interrupted by a signal (EINTR) is retried; any other error drops the rest of
  // the line.
  const char* p = line.data();
  std::size_t n = line.size();
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // progress is informational; a closed stderr does not fail the fit
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// A NaN loss gets the fixed spelling NaN; every other value, including infinities, goes through
// fmt with eight decimals.
std::string loss_text(double loss) {
  if (std::isnan(loss)) return "NaN";
  return fmt::format("{:.8f}", loss);
}

}  // namespace

void zero_frozen_encoder_gradient(std::span<double> gradient, const GraphTransformerParameterLayout& layout) {
  zero_gradient_range(gradient, layout[0], layout[8]);
  zero_gradient_range(gradient, layout[31], layout[45]);
}

void zero_shared_segment_gradient(std::span<double> gradient, const GraphTransformerParameterLayout& layout) {
  for (const SharedSegment& seg : graph_transformer_shared_segments(layout))
    zero_gradient_range(gradient, seg.start, seg.end);
}

// Example: a gradient (3, 4) with max_norm 2.5 has norm 5, so it is scaled by 0.5 to (1.5, 2). The
// negated comparison also returns without scaling when the norm is NaN.
void clip_gradient_norm(std::span<double> gradient, double max_norm) {
  double sq = 0.0;
  for (double g : gradient) sq += g * g;
  const double norm = std::sqrt(sq);
  if (!(norm > max_norm)) return;
  const double scale = max_norm / norm;
  for (double& g : gradient) g *= scale;
}

// The patch count is lookback divided by the patch width using integer division, and a width of 0
// is treated as 1. Example: 100 origins, L = 288, w = 12, 200 nodes and hidden 64 give 100 x 24 x
// 200 x 64 = 30,720,000 values, which is under the 2^27 limit.
std::optional<std::uint64_t> lsttn_frozen_cache_values(std::uint64_t origins, std::uint64_t lookback,
                                                       std::uint64_t patch_width, std::uint64_t nodes,
                                                       std::uint64_t hidden) {
  return common::checked_product({origins, lookback / std::max<std::uint64_t>(patch_width, 1), nodes, hidden});
}

std::string lsttn_pretrain_line(std::uint64_t epoch, std::uint64_t epochs, std::uint64_t window,
                                std::uint64_t windows, std::uint64_t done, std::uint64_t total) {
  return fmt::format("LSTTN pretrain epoch {}/{} window {}/{} ({}/{})\n", epoch, epochs, window, windows, done,
                     total);
}

std::string lsttn_supervised_line(std::uint64_t epoch, std::uint64_t epochs, std::uint64_t batch,
                                  std::uint64_t batches, std::uint64_t done, std::uint64_t total, double loss) {
  return fmt::format("LSTTN supervised epoch {}/{} batch {}/{} ({}/{}) loss={}\n", epoch, epochs, batch, batches,
                     done, total, loss_text(loss));
}

// The limit is compared against the value count, which matches the check in run_lsttn_supervised.
// When the count is absent or times 4 overflows, the line reports UINT64_MAX bytes. Example:
// 30,720,000 values are 122,880,000 bytes, printed as 117.2 MiB.
std::string lsttn_cache_line(std::optional<std::uint64_t> values, std::uint64_t origins) {
  const std::optional<std::uint64_t> checked_bytes = values ? common::checked_mul(*values, 4) : std::nullopt;
  const bool over = !checked_bytes;
  const std::uint64_t bytes = checked_bytes.value_or(0);
  if (over || *values > kLsttnFrozenCacheLimit) {
    const double b = over ? static_cast<double>(UINT64_MAX) : static_cast<double>(bytes);
    return fmt::format(
        "LSTTN frozen MST cache would require {:.1f} GiB; using bounded per-window reconstruction\n",
        b / 1073741824.0);
  }
  return fmt::format("LSTTN caching frozen MST patch representations for {} supervised windows ({:.1f} MiB)\n",
                     origins, static_cast<double>(bytes) / 1048576.0);
}

namespace {

// The members are references, so the loops update state and progress even though the context
// itself is passed as const.
struct ScheduleContext {
  const GraphTransformerRun& run;
  TrainableGraphTransformerState& state;
  GraphTransformerProgress& progress;
  std::uint64_t lookback = 0;
  std::uint64_t time_steps = 0;
  std::uint64_t horizon = 0;
};

// The frozen encoder's parameters and moments, [o0, o8) and [o31, o45).
class FrozenEncoderSlices {
 public:
  // The values are saved range by range, and within each range as parameters, then first moments,
  // then second moments. restore walks the same order, so the two loops must stay in step. Both
  // rely on all three vectors covering both ranges.
  FrozenEncoderSlices(const TrainableGraphTransformerState& s, const GraphTransformerParameterLayout& layout)
      : ranges_{{{layout[0], layout[8]}, {layout[31], layout[45]}}} {
    for (const auto& [b, e] : ranges_)
      for (const std::vector<double>* v : {&s.parameters, &s.first_moment, &s.second_moment})
        saved_.insert(saved_.end(), v->begin() + static_cast<std::ptrdiff_t>(b),
                      v->begin() + static_cast<std::ptrdiff_t>(e));
  }
  void restore(TrainableGraphTransformerState& s) const {
    auto it = saved_.begin();
    for (const auto& [b, e] : ranges_)
      for (std::vector<double>* v : {&s.parameters, &s.first_moment, &s.second_moment}) {
        std::copy(it, it + static_cast<std::ptrdiff_t>(e - b), v->begin() + static_cast<std::ptrdiff_t>(b));
        it += static_cast<std::ptrdiff_t>(e - b);
      }
  }

 private:
  std::array<std::pair<std::uint64_t, std::uint64_t>, 2> ranges_;
  std::vector<double> saved_;
};

// Without a checkpoint path this does nothing. The checkpoint copies the whole state plus both
// counters and is marked incomplete, because it records a run that is still in progress.
GraphResult<void> write_progress_checkpoint(const ScheduleContext& c) {
  if (!c.run.checkpoint_path) return {};
  LsttnTrainingCheckpoint ck;
  ck.version = kTrainingCheckpointVersion;
  ck.architecture_fingerprint = c.run.fingerprints.architecture;
  ck.backbone_fingerprint = c.run.fingerprints.backbone;
  ck.shard_data_fingerprint = c.run.fingerprints.shard_data;
  ck.epoch_fingerprint = c.run.fingerprints.epoch;
  ck.config_json = c.run.provenance;
  ck.state = c.state;
  ck.pretraining_completed = c.progress.pretraining_completed;
  ck.supervised_batches_completed = c.progress.supervised_batches_completed;
  ck.complete = false;
  return write_training_checkpoint(*c.run.checkpoint_path, ck);
}

// Pretraining uses a quarter of the configured epochs, with a minimum of 1. The running index
// counts windows across all epochs, so a resumed counter skips exactly the windows already
// applied.
GraphResult<void> run_lsttn_pretraining(const ScheduleContext& c) {
  const PaperGraphTransformerConfig& cfg = *c.run.config;
  const std::vector<std::uint64_t> starts = lsttn_pretraining_starts(c.time_steps, c.lookback);
  const std::uint64_t windows = starts.size();
  const std::uint64_t epochs = std::max<std::uint64_t>(cfg.epochs / 4, 1);
  const std::uint64_t total = epochs * windows;
  for (std::uint64_t e = 0; e < epochs; ++e) {
    for (std::uint64_t i = 0; i < windows; ++i) {
      const std::uint64_t running = windows * e + i;
      if (running < c.progress.pretraining_completed) continue;
      OSTREL_TRY_VOID(check_graph_interrupt());
      OSTREL_TRY_VOID(masked_subseries_pretraining_step(c.state, c.run.inputs.subspan(starts[i], c.lookback),
                                                        c.run.backend, cfg.learning_rate, cfg.weight_decay));
      // The counter is advanced before the line and the checkpoint are written, so the checkpoint
      // already counts the step it follows.
      c.progress.pretraining_completed = running + 1;
      write_progress_line(lsttn_pretrain_line(e + 1, epochs, i + 1, windows, c.progress.pretraining_completed, total));
      OSTREL_TRY_VOID(write_progress_checkpoint(c));
    }
  }
  return {};
}

GraphResult<void> run_lsttn_supervised(const ScheduleContext& c) {
  const PaperGraphTransformerConfig& cfg = *c.run.config;
  // Example: T = 100, L = 12 and H = 3 give 86 origins, numbered 0 to 85. The formula relies on T
  // >= L + H, because the subtraction is unsigned.
  const std::uint64_t origins = c.time_steps - c.lookback - c.horizon + 1;
  std::vector<std::uint64_t> starts(origins);
  for (std::uint64_t o = 0; o < origins; ++o) starts[o] = o;

  LsttnWindowContext ctx;
  ctx.state = &c.state;
  ctx.lookback = c.lookback;
  ctx.window_starts = starts;
  ctx.history = c.run.inputs;
  ctx.loss_targets = c.run.targets;
  ctx.graph = c.run.graph;
  ctx.frame = c.run.frame;
  ctx.time_of_day = c.run.time_features;
  StepScratchPool scratch;
  ctx.scratch = &scratch;

  const std::uint64_t w = graph_transformer_patch_width(cfg.periodicity);
  const std::optional<std::uint64_t> values =
      lsttn_frozen_cache_values(origins, c.lookback, w, c.state.nodes, cfg.hidden_size);
  write_progress_line(lsttn_cache_line(values, origins));
  std::vector<FrozenPatchCache> cache;
  // The cache is built only when its size is known and within the limit; otherwise
  // ctx.frozen_cache stays unset. Once one worker sees an interrupt, the others skip their
  // remaining origins, and the partial cache is dropped in favour of returning Interrupted.
  if (values && *values <= kLsttnFrozenCacheLimit) {
    OSTREL_TRY_VOID(check_graph_interrupt());
    std::atomic<bool> stopped{false};
    cache = common::map_indices<FrozenPatchCache>(origins, [&](std::size_t o) {
      if (stopped.load(std::memory_order_relaxed) || common::interrupt_requested()) {
        stopped.store(true, std::memory_order_relaxed);
        return FrozenPatchCache{};
      }
      return frozen_window_patches(ctx, o);
    });
    if (stopped.load()) return std::unexpected(GraphForecastError::interrupted());
    std::uint64_t floats = 0;
    for (const FrozenPatchCache& entry : cache) floats += entry.values.size();
    // This records the floats actually cached, not the estimate computed above.
    c.progress.frozen_cache_bytes = saturating_mul(floats, 4);
    ctx.frozen_cache = &cache;
  }

  const std::uint64_t batch = std::max<std::uint64_t>(cfg.batch_size, 1);
  // Ceiling division. Example: 86 origins with a batch of 32 give 3 batches, and the last one
  // covers only the 22 windows that n computes.
  const std::uint64_t batches = (origins + batch - 1) / batch;
  const std::uint64_t total = batches * cfg.epochs;
  const GraphTransformerParameterLayout layout = graph_transformer_layout_of(c.state);
  const bool local_only = c.run.phase == ShardTrainingPhase::LocalAdaptation;
  const ComputeBackendSelection& backend = c.run.backend;
  for (std::uint64_t e = 0; e < cfg.epochs; ++e) {
    const double rate = lsttn_epoch_learning_rate(cfg.learning_rate, e);
    for (std::uint64_t b = 0; b < batches; ++b) {
      const std::uint64_t running = batches * e + b;
      if (running < c.progress.supervised_batches_completed) continue;
      OSTREL_TRY_VOID(check_graph_interrupt());
      const std::uint64_t first = b * batch;
      const std::uint64_t n = std::min(batch, origins - first);
      std::atomic<bool> stopped{false};
      // Window losses are computed on the pool. The sum below runs in origin order, so the
      // averaged gradient does not depend on the thread count.
      std::vector<LsttnWindowLoss> losses = common::map_indices<LsttnWindowLoss>(n, [&](std::size_t k) {
        if (stopped.load(std::memory_order_relaxed) || common::interrupt_requested()) {
          stopped.store(true, std::memory_order_relaxed);
          return LsttnWindowLoss{};
        }
        return lsttn_window_loss(ctx, starts[first + k]);
      });
      if (stopped.load()) return std::unexpected(GraphForecastError::interrupted());
      std::vector<double> gradient(c.state.parameters.size(), 0.0);
      double loss = 0.0;
      for (const LsttnWindowLoss& l : losses) {
        // A window gradient shorter than the state adds only to its leading entries.
        const std::size_t m = std::min(gradient.size(), l.gradient.size());
        for (std::size_t k = 0; k < m; ++k) gradient[k] += l.gradient[k];
        loss += l.loss;
      }
      losses.clear();
      const double inv = 1.0 / static_cast<double>(n);
      for (double& g : gradient) g *= inv;
      loss *= inv;
      // The order matters: average over n, zero the frozen encoder ranges, zero the shared
      // segments during local adaptation, clip to norm 3.0, and only then apply AdamW.
      zero_frozen_encoder_gradient(gradient, layout);
      if (local_only) zero_shared_segment_gradient(gradient, layout);
      clip_gradient_norm(gradient, 3.0);
      {
        // A zero gradient alone does not hold the encoder still: Adam's
        // momentum and the decay term would keep moving it away from the
        // representations cached above (and a resumed run, which rebuilds
        // the cache, would train differently). Its values and moments are
        // put back after the update.
        const FrozenEncoderSlices frozen(c.state, layout);
        OSTREL_TRY_VOID(apply_graph_transformer_adamw(c.state, gradient, backend, rate, cfg.weight_decay));
        frozen.restore(c.state);
      }
      c.progress.supervised_batches_completed = running + 1;
      write_progress_line(
          lsttn_supervised_line(e + 1, cfg.epochs, b + 1, batches, c.progress.supervised_batches_completed, total, loss));
      OSTREL_TRY_VOID(write_progress_checkpoint(c));
    }
  }
  return {};
}

GraphResult<void> run_window_training(const ScheduleContext& c) {
  const PaperGraphTransformerConfig& cfg = *c.run.config;
  // This uses the same origin count, and the same T >= L + H requirement, as the LSTTN loop.
  const std::uint64_t origins = c.time_steps - c.lookback - c.horizon + 1;
  const std::uint64_t period = cfg.periodicity;
  SupervisedStepInput in;
  StepScratch scratch;  // one tape for every window of the run
  in.scratch = &scratch;
  in.profile = cfg.profile;
  in.graph = c.run.graph;
  in.weight_decay = cfg.weight_decay;
  in.backend = &c.run.backend;
  // The delta rows are reused for every window; each is resized to the shorter of its target row
  // and the base row.
  std::vector<std::vector<double>> deltas(c.horizon);
  for (std::uint64_t e = 0; e < cfg.epochs; ++e) {
    for (std::uint64_t t = 0; t < origins; ++t) {
      OSTREL_TRY_VOID(check_graph_interrupt());
      // These profiles learn changes from the last input row.
      const std::vector<double>& base = c.run.inputs[t + c.lookback - 1];
      for (std::uint64_t h = 0; h < c.horizon; ++h) {
        const std::vector<double>& row = c.run.targets[t + c.lookback + h];
        const std::size_t m = std::min(row.size(), base.size());
        deltas[h].resize(m);
        for (std::size_t i = 0; i < m; ++i) deltas[h][i] = row[i] - base[i];
      }
      in.window = c.run.inputs.subspan(t, c.lookback);
      in.targets = deltas;
      in.window_start = t;
      in.excluded_expert.reset();
      if (!c.run.division) {
        in.learning_rate = cfg.learning_rate;
        OSTREL_TRY_VOID(supervised_training_step(c.state, in));
        continue;
      }
      // With a division, each window takes two half-rate steps. The first uses all experts, and
      // the second excludes the group of the phase of the first forecast step. Example: period 24,
      // t = 5 and L = 12 exclude division[17].
      in.learning_rate = cfg.learning_rate * 0.5;
      OSTREL_TRY_VOID(supervised_training_step(c.state, in));
      in.excluded_expert = (*c.run.division)[(t + c.lookback) % period];
      OSTREL_TRY_VOID(supervised_training_step(c.state, in));
    }
  }
  return {};
}

}  // namespace

// The Pretrain phase stops after LSTTN pretraining and trains nothing for the other profiles.
// LocalAdaptation skips pretraining. Window training runs the same way for every phase except
// Pretrain.
GraphResult<void> run_graph_transformer_schedule(const GraphTransformerRun& run, TrainableGraphTransformerState& state,
                                                 GraphTransformerProgress& progress) {
  ScheduleContext c{run, state, progress};
  c.lookback = run.config->lookback;
  c.time_steps = run.inputs.size();
  c.horizon = run.frame->horizon;
  const bool lsttn = run.config->profile == GraphTransformerProfile::long_short_fusion;
  if (lsttn && (run.phase == ShardTrainingPhase::Both || run.phase == ShardTrainingPhase::Pretrain))
    OSTREL_TRY_VOID(run_lsttn_pretraining(c));
  if (run.phase == ShardTrainingPhase::Pretrain) return {};
  return lsttn ? run_lsttn_supervised(c) : run_window_training(c);
}

}  // namespace ostrel::graph_st
