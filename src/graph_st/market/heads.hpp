// The joint market heads: linear corrections of the structural one-step
// forecast of both targets, one Huber head and one pinball head per quantile
// level for each target, all read from one shared feature row per lane and
// step (joint_head_features).
//
// Training is plain per-sample SGD in a fixed sample order. The feature rows
// do not depend on the weights, so they are built once (in parallel blocks of
// steps, each row at a fixed slot), and the 2 + 2Q heads, which never read
// each other's weights, train as independent sequential loops in parallel:
// the bits equal a single sequential loop over all heads.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "graph_st/error.hpp"
#include "graph_st/market/config.hpp"
#include "graph_st/market/frame.hpp"
#include "graph_st/market/lane_stats.hpp"
#include "graph_st/market/model.hpp"

namespace ostrel::graph_st {

// The one-step training samples of the heads: every (t, l) with lane l
// observed at t - 1 and t, t ascending, then l ascending. Row s of
// `features` is [s * width, (s + 1) * width).
struct HeadSamples {
  std::size_t width = 0;
  std::vector<double> features;
  std::vector<double> primary_targets;    // P[t][l] - primary baseline
  std::vector<double> secondary_targets;  // S[t][l] - secondary baseline
  std::size_t count() const { return primary_targets.size(); }
};

// Builds the samples from a model whose structural members (histories,
// means, weekly profiles, calendar weights, couplings, relationships and
// embeddings) are already fitted on `frame`.
HeadSamples build_head_samples(const MarketPanelFrame& frame, const MarketStructureForecaster& fitted,
                               const MarketStructureConfig& config);

// One head in training: its weights (changed in place), its targets and its
// loss: `quantile` < 0 selects the Huber loss, else the pinball loss at that
// level.
struct HeadTask {
  std::vector<double>* weights = nullptr;
  const std::vector<double>* targets = nullptr;
  double quantile = -1.0;
};

// Trains the heads for `epochs` passes over the samples, sample by sample,
// each head in turn on the same row (the heads never read each other, so
// the bits are those of one loop per head). False when interrupted between
// epochs.
bool train_market_heads(const HeadSamples& samples, std::span<const HeadTask> heads, std::size_t epochs,
                        double learning_rate, double huber_delta);

// "market joint heads require at least one observed one-step training
// target" without a lane observed at two consecutive steps; Interrupted for
// a pending Ctrl-C between epochs.
GraphResult<JointMarketHeads> train_joint_market_heads(const MarketPanelFrame& frame,
                                                       const MarketStructureForecaster& fitted,
                                                       const MarketStructureConfig& config);

// Dot product over the shorter length, summed first to last.
double head_output(std::span<const double> weights, std::span<const double> features);

}  // namespace ostrel::graph_st
