/*
 * Builds one-step training samples for the joint market heads and fits linear Huber and pinball
 * heads to them by per-sample gradient descent. build_head_samples turns each lane observed at two
 * consecutive steps into one feature row. It also computes primary and secondary residual targets
 * against a baseline built from the fitted means, weekly profiles, local persistence, a graph
 * feature and calendar terms. train_joint_market_heads zero-initialises every head, splits the
 * heads into groups trained in parallel by train_market_heads, and reports an interrupt if any
 * group stopped early.
 */
#include "graph_st/market/heads.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "common/interrupt.hpp"
#include "common/pool.hpp"

namespace ostrel::graph_st {

namespace {

// A dot product over the shorter of the two lengths, so extra weights or columns are ignored.
double calendar_term(const std::vector<double>& weights, std::span<const double> row) {
  const std::size_t n = std::min(weights.size(), row.size());
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) sum += weights[k] * row[k];
  return sum;
}

// Copies the float embeddings into double rows.
LaneRows widen_embeddings(const std::vector<std::vector<float>>& embeddings) {
  LaneRows out;
  out.reserve(embeddings.size());
  for (const auto& e : embeddings) out.emplace_back(e.begin(), e.end());
  return out;
}

// True when some lane is observed at two consecutive steps, that is, when at least one sample will
// exist.
bool has_one_step_target(const LaneMasks& observed) {
  for (std::size_t t = 1; t < observed.size(); ++t)
    for (std::size_t l = 0; l < observed[t].size() && l < observed[t - 1].size(); ++l)
      if (observed[t][l] && observed[t - 1][l]) return true;
  return false;
}

}  // namespace

// Like calendar_term, this ignores whichever side is longer.
double head_output(std::span<const double> weights, std::span<const double> features) {
  const std::size_t n = std::min(weights.size(), features.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += weights[i] * features[i];
  return sum;
}

HeadSamples build_head_samples(const MarketPanelFrame& frame, const MarketStructureForecaster& fitted,
                               const MarketStructureConfig& config) {
  const auto& P = fitted.primary_history;
  const auto& S = fitted.secondary_history;
  const auto& M = fitted.primary_observed;
  const std::size_t steps = M.size();
  const std::size_t lanes = fitted.primary_means.size();
  HeadSamples out;
  // Six base features, then one per embedding dimension and one per calendar column. For example,
  // 8-dimensional embeddings and 5 calendar columns give width 19.
  out.width = 6;
  if (!fitted.neural_embeddings.empty()) out.width += fitted.neural_embeddings.front().size();
  if (frame.calendar.rows() != 0) out.width += frame.calendar.columns();

  // Sample slots: step t's samples start at offsets[t].
  std::vector<std::size_t> offsets(steps + 1, 0);
  // Prefix sums over the usable samples. Step 0 has no predecessor, so offsets[0] = offsets[1] =
  // 0. For three steps with two lanes always observed, offsets is [0, 0, 2, 4] and there are 4
  // samples.
  for (std::size_t t = 1; t < steps; ++t) {
    std::size_t n = 0;
    for (std::size_t l = 0; l < lanes; ++l) n += M[t][l] && M[t - 1][l];
    offsets[t + 1] = offsets[t] + n;
  }
  const std::size_t count = steps > 0 ? offsets[steps] : 0;
  out.features.resize(count * out.width);
  out.primary_targets.resize(count);
  out.secondary_targets.resize(count);

  const auto resolved = resolve_relationship_targets(fitted.relationships, frame.lane_ids);
  const LaneRows embeddings = widen_embeddings(fitted.neural_embeddings);
  const double local = config.local_strength, graph = config.graph_strength;
  // Blocks of 16 steps run in parallel. Step t writes only slots offsets[t] to offsets[t + 1] - 1,
  // so blocks never share output, and step 0 is skipped.
  common::for_blocks(steps, 16, [&](std::size_t begin, std::size_t end) {
    // Each block has its own buffer holding feature 0 of each lane's mix.
    std::vector<double> mix(lanes, 0.0);
    for (std::size_t t = std::max<std::size_t>(begin, 1); t < end; ++t) {
      if (frame.mix)
        for (std::size_t l = 0; l < lanes; ++l) mix[l] = frame.mix->at(t, l, 0);
      const std::span<const double> cal = frame.calendar[t];
      // The history inputs come from step t - 1; the timestamp and calendar row come from step t.
      JointHeadInputs in{P[t - 1], S[t - 1], fitted.primary_means, fitted.secondary_means,
                         nullptr,  nullptr,  frame.timestamps[t],  cal,
                         frame.mix ? &mix : nullptr, embeddings.empty() ? nullptr : &embeddings, &resolved};
      const double cp = calendar_term(fitted.primary_calendar_weights, cal);
      const double cs = calendar_term(fitted.secondary_calendar_weights, cal);
      const std::size_t slot = weekday_class(frame.timestamps[t]);
      std::size_t s = offsets[t];
      for (std::size_t l = 0; l < lanes; ++l) {
        if (!(M[t][l] && M[t - 1][l])) continue;
        std::span<double> x(out.features.data() + s * out.width, out.width);
        write_joint_head_features(l, in, x);
        const double mp = fitted.primary_means[l], ms = fitted.secondary_means[l];
        // The targets are step t's log values minus this baseline, so the heads learn only what
        // the baseline misses. Feature slots x[2] and x[4] are scaled by graph_strength, and the
        // secondary baseline also adds the primary deviation through the lane's cross-target
        // coupling.
        const double bp = mp + fitted.weekly_primary[slot][l] + local * (P[t - 1][l] - mp) + graph * x[2] + cp;
        const double bs = ms + fitted.weekly_secondary[slot][l] + local * (S[t - 1][l] - ms) + graph * x[4] + cs +
                          fitted.cross_target_couplings[l] * (P[t - 1][l] - mp);
        out.primary_targets[s] = P[t][l] - bp;
        out.secondary_targets[s] = S[t][l] - bs;
        ++s;
      }
    }
  });
  return out;
}

bool train_market_heads(const HeadSamples& samples, std::span<const HeadTask> heads, std::size_t epochs,
                        double learning_rate, double huber_delta) {
  const std::size_t width = samples.width;
  const std::size_t count = samples.count();
  const double* x0 = samples.features.data();
  for (std::size_t epoch = 0; epoch < epochs; ++epoch) {
    // Interrupts are checked once per epoch; a stop returns false with the weights partly trained.
    if (common::interrupt_requested()) return false;
    for (std::size_t s = 0; s < count; ++s) {
      const double* x = x0 + s * width;
      for (const auto& head : heads) {
        double* w = head.weights->data();
        const std::size_t n = std::min(head.weights->size(), width);
        const double target = (*head.targets)[s];
        double p = 0.0;
        for (std::size_t i = 0; i < n; ++i) p += w[i] * x[i];
        double g;
        // A negative quantile marks a Huber head, whose gradient is the error clamped to
        // ±huber_delta. A pinball head with q = 0.9 gets g = -0.9 when under-predicting and 0.1
        // when over-predicting.
        if (head.quantile < 0.0)
          g = std::clamp(p - target, -huber_delta, huber_delta);
        else
          g = p <= target ? -head.quantile : 1.0 - head.quantile;
        // The shrinkage's sign follows the sign bit (+0 counts as positive);
        // a NaN weight stays NaN whatever sign it is given.
        for (std::size_t i = 0; i < n; ++i) w[i] -= learning_rate * (g * x[i] + 1e-5 * std::copysign(1.0, w[i]));
      }
    }
  }
  return true;
}

GraphResult<JointMarketHeads> train_joint_market_heads(const MarketPanelFrame& frame,
                                                       const MarketStructureForecaster& fitted,
                                                       const MarketStructureConfig& config) {
  // Fewer than two steps, or no lane observed at two consecutive steps, leaves no sample to train
  // on.
  if (fitted.primary_observed.size() < 2 || !has_one_step_target(fitted.primary_observed))
    return graph_invalid("market joint heads require at least one observed one-step training target");
  const std::size_t q = config.quantile_levels.size();
  const HeadSamples samples = build_head_samples(frame, fitted, config);
  JointMarketHeads heads;
  heads.primary_huber.assign(samples.width, 0.0);
  heads.secondary_huber.assign(samples.width, 0.0);
  heads.primary_quantiles.assign(q, std::vector<double>(samples.width, 0.0));
  heads.secondary_quantiles.assign(q, std::vector<double>(samples.width, 0.0));
  // Zero epochs return the zero-initialised heads.
  if (config.head_epochs == 0) return heads;

  // Heads in update order: primary Huber, secondary Huber, then per level
  // the primary and the secondary pinball head.
  std::vector<HeadTask> tasks{{&heads.primary_huber, &samples.primary_targets, -1.0},
                              {&heads.secondary_huber, &samples.secondary_targets, -1.0}};
  for (std::size_t j = 0; j < q; ++j) {
    tasks.push_back({&heads.primary_quantiles[j], &samples.primary_targets, config.quantile_levels[j]});
    tasks.push_back({&heads.secondary_quantiles[j], &samples.secondary_targets, config.quantile_levels[j]});
  }
  // As many groups as the pool runs at once; a group shares each feature row
  // between its heads while it is in cache.
  const std::size_t groups = std::clamp<std::size_t>(common::current_concurrency(), 1, tasks.size());
  std::atomic<bool> interrupted{false};
  common::parallel_for(groups, [&](std::size_t g) {
    const std::size_t begin = g * tasks.size() / groups, end = (g + 1) * tasks.size() / groups;
    if (!train_market_heads(samples, std::span<const HeadTask>(tasks).subspan(begin, end - begin),
                            config.head_epochs, config.head_learning_rate, config.huber_delta))
      interrupted.store(true);
  });
  // One interrupted group fails the whole training, even when the other groups finished.
  if (interrupted.load()) return std::unexpected(GraphForecastError::interrupted());
  return heads;
}

}  // namespace ostrel::graph_st
