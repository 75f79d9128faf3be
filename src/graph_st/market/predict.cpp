/*
 * Runs the fitted market model forward one step at a time to produce forecast rows for every lane.
 * predict_market_rows first validates the request and the fitted shapes, then seeds each lane from
 * its latest observed log primary and its last log secondary. Each step combines the graph signal,
 * the local deviation, weekday and calendar terms, optional joint-head corrections and a
 * calibrated interval, and feeds its log levels into the next step. When the backend selection
 * accelerates the work, dense_head_outputs evaluates every head for every lane in one dense layer;
 * otherwise head_output evaluates them per lane. Values leave log space only when rows are
 * written.
 */
#include "graph_st/market/predict.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"
#include "accelerator/workload.hpp"
#include "common/interrupt.hpp"
#include "graph_st/market/heads.hpp"

namespace ostrel::graph_st {

namespace {

// A model read from a hand-edited text can hold lists of any length; check
// the shapes prediction indexes before indexing them.
bool shapes_agree(const MarketStructureForecaster& m) {
  const std::size_t lanes = m.lane_ids.size();
  auto per_lane = [lanes](const auto& v) { return v.size() == lanes; };
  auto rows_of_lanes = [&](const auto& rows) {
    for (const auto& r : rows)
      if (r.size() != lanes) return false;
    return true;
  };
  // Returns a plain bool so that the caller gives one message. It covers only the lists prediction
  // indexes, and with heads only the primary quantile row count.
  if (!per_lane(m.relationships) || !per_lane(m.primary_means) || !per_lane(m.secondary_means) ||
      !per_lane(m.primary_interval_radii) || !per_lane(m.cross_target_couplings))
    return false;
  if (m.weekly_primary.size() != 7 || m.weekly_secondary.size() != 7 || !rows_of_lanes(m.weekly_primary) ||
      !rows_of_lanes(m.weekly_secondary))
    return false;
  // Unlike the file check, this does not tie history rows to `timestamps`; it only needs the mask
  // to have as many rows as the history, because the seeding loop reads both at the same step
  // index.
  if (m.primary_observed.size() != m.primary_history.size() || !rows_of_lanes(m.primary_history) ||
      !rows_of_lanes(m.primary_observed) || !rows_of_lanes(m.secondary_history))
    return false;
  if (m.last_mix && !per_lane(*m.last_mix)) return false;
  if (!m.neural_embeddings.empty() && !per_lane(m.neural_embeddings)) return false;
  if (m.joint_heads && m.joint_heads->primary_quantiles.size() != m.config.quantile_levels.size()) return false;
  return true;
}

}  // namespace

GraphResult<common::Matrix<float>> dense_head_outputs(const accelerator::BackendSelection& selection,
                                                      common::MatrixView<const float> features,
                                                      const JointMarketHeads& heads) {
  // Lays out a width x columns weight matrix, e.g. 5 features with 3 quantile levels give 5 x 5,
  // with column 0 primary Huber, column 1 secondary Huber and column 2 + k quantile k.
  const std::size_t width = heads.primary_huber.size();
  const std::size_t columns = 2 + heads.primary_quantiles.size();
  // Row f holds feature f's weight in every head: the Huber heads, then the
  // primary quantile heads in level order.
  std::vector<float> weights(width * columns, 0.0f);
  auto column = [&](std::size_t j, const std::vector<double>& head) {
    // A head shorter than `primary_huber` is padded with zero weights, so its missing features add
    // nothing; entries past the width are ignored.
    for (std::size_t f = 0; f < width; ++f) weights[f * columns + j] = static_cast<float>(f < head.size() ? head[f] : 0.0);
  };
  column(0, heads.primary_huber);
  column(1, heads.secondary_huber);
  for (std::size_t k = 0; k < heads.primary_quantiles.size(); ++k) column(2 + k, heads.primary_quantiles[k]);
  const std::vector<float> biases(columns, 0.0f);
  auto out = accelerator::dense_layer(selection, features, weights, biases);
  if (!out) {
    // A device interrupt keeps its own kind, so a caller can tell Ctrl-C apart from a dispatch
    // failure.
    if (out.error().kind == accelerator::AcceleratorError::Kind::Interrupted)
      return std::unexpected(GraphForecastError::interrupted());
    return graph_invalid("market head dispatch failed: " + out.error().display());
  }
  return std::move(*out);
}

GraphResult<std::vector<MarketForecastRow>> predict_market_rows(const MarketStructureForecaster& model,
                                                                std::uint64_t horizon,
                                                                const std::optional<LaneRows>& future_calendar) {
  const std::size_t lanes = model.lane_ids.size();
  if (lanes == 0) return std::unexpected(GraphForecastError::not_fit());
  if (horizon == 0) return graph_invalid("forecast horizon must be positive");
  // Dividing instead of multiplying keeps lanes x horizon from overflowing; e.g. with 1000 lanes,
  // any horizon above 10000 is refused.
  if (horizon > kMaxMarketForecastRows / lanes)
    return graph_invalid(fmt::format("forecast of {} lanes x {} steps exceeds the limit of {} rows", lanes, horizon,
                                     kMaxMarketForecastRows));
  if (future_calendar) {
    // Calendar rows beyond the horizon are allowed and ignored. Each row that is used must hold
    // exactly `calendar_width` finite values.
    bool ok = future_calendar->size() >= horizon;
    for (std::size_t h = 0; ok && h < horizon; ++h) {
      const auto& row = (*future_calendar)[h];
      ok = row.size() == model.calendar_width &&
           std::all_of(row.begin(), row.end(), [](double x) { return std::isfinite(x); });
    }
    if (!ok) return graph_invalid("future calendar must provide finite features for every forecast step");
  } else if (model.calendar_width > 0) {
    return graph_invalid("future calendar is required because calendar features were fitted");
  }
  if (model.secondary_history.empty() || model.timestamps.empty())
    return std::unexpected(GraphForecastError::not_fit());
  if (!shapes_agree(model)) return graph_invalid("fitted market state has lists of inconsistent lengths");

  // Latest fitted state: the last observed log primary (the mean for a lane
  // never observed) and the last log secondary.
  std::vector<double> xp(model.primary_means);
  // Walks each lane's history backwards to its latest observed step. A lane observed at steps 0
  // and 5 of 8 seeds from step 5; a lane never observed keeps its primary mean.
  for (std::size_t l = 0; l < lanes; ++l)
    for (std::size_t t = model.primary_history.size(); t-- > 0;)
      if (model.primary_observed[t][l]) {
        xp[l] = model.primary_history[t][l];
        break;
      }
  // Every lane's secondary starts from the last secondary row, observed or not.
  std::vector<double> xs(model.secondary_history.back());
  const std::int64_t t0 = model.timestamps.back();

  auto selection = accelerator::select_backend_for_operation(model.config.backend,
                                                             accelerator::AcceleratorOperation::Dense);
  if (!selection) return graph_invalid("invalid market head backend: " + selection.error().display());

  const auto& cfg = model.config;
  const auto* heads = model.joint_heads ? &*model.joint_heads : nullptr;
  // Each head evaluated on the device costs lanes x features multiply-adds.
  const bool on_device =
      heads != nullptr &&
      accelerator::is_accelerated(selection->selected, static_cast<std::uint64_t>(lanes) * heads->primary_huber.size() *
                                                           (heads->primary_quantiles.size() + 2));
  // The quantile heads that may widen the interval: the first level at most
  // 0.1 for the lower bound, the last level at least 0.9 for the upper.
  std::optional<std::size_t> lower_head, upper_head;
  // lower_head takes the first qualifying level and upper_head the last. Levels {0.05, 0.1, 0.5,
  // 0.9, 0.95} pick indices 0 and 4; with no level at most 0.1 or at least 0.9, that side of the
  // interval uses the radius alone.
  for (std::size_t k = 0; k < cfg.quantile_levels.size(); ++k) {
    if (!lower_head && cfg.quantile_levels[k] <= 0.1) lower_head = k;
    if (cfg.quantile_levels[k] >= 0.9) upper_head = k;
  }
  // Resolved once, because relationships do not change across steps.
  const auto resolved = resolve_relationship_targets(model.relationships, model.lane_ids);
  LaneRows embeddings;
  for (const auto& e : model.neural_embeddings) embeddings.emplace_back(e.begin(), e.end());

  std::vector<MarketForecastRow> rows;
  rows.reserve(lanes * horizon);
  // Each step's levels go into next_p and next_s, so every lane's signal at step h reads only step
  // h - 1 levels; the swap after the lane loop publishes them all at once.
  std::vector<double> next_p(lanes), next_s(lanes);
  const std::vector<double> no_calendar;
  for (std::uint64_t h = 1; h <= horizon; ++h) {
    // Millions of steps are allowed: let Ctrl-C stop them.
    if (h % 256 == 0 && common::interrupt_requested()) return std::unexpected(GraphForecastError::interrupted());
    const std::int64_t t = t0 + static_cast<std::int64_t>(h);
    // Selects the row of the weekly tables for this step's timestamp.
    const std::size_t d = weekday_class(t);
    // Without a calendar, the empty row leaves kp and ks at zero.
    const std::vector<double>& c = future_calendar ? (*future_calendar)[h - 1] : no_calendar;
    LaneRows features;
    common::Matrix<float> device_out;
    if (heads != nullptr) {
      JointHeadInputs in{xp, xs, model.primary_means, model.secondary_means, nullptr, nullptr, t, c,
                         model.last_mix ? &*model.last_mix : nullptr, embeddings.empty() ? nullptr : &embeddings,
                         &resolved};
      features = lane_joint_head_features(0, lanes, in);
      if (on_device) {
        // Narrows the double feature rows to single precision for the device.
        const auto narrow = accelerator::row_block<float>(std::span<const std::vector<double>>(features));
        OSTREL_TRY(device_out, dense_head_outputs(*selection, narrow.view(), *heads));
      }
    }
    double kp = 0.0, ks = 0.0;
    // Dot products over the shorter of the weights and the step's features; the same shift applies
    // to every lane.
    for (std::size_t i = 0; i < std::min(model.primary_calendar_weights.size(), c.size()); ++i)
      kp += model.primary_calendar_weights[i] * c[i];
    for (std::size_t i = 0; i < std::min(model.secondary_calendar_weights.size(), c.size()); ++i)
      ks += model.secondary_calendar_weights[i] * c[i];
    for (std::size_t l = 0; l < lanes; ++l) {
      const double mp = model.primary_means[l], ms = model.secondary_means[l];
      const double gp = market_signal(l, xp, model.primary_means, resolved, t);
      const double gs = market_signal(l, xs, model.secondary_means, resolved, t);
      // P and S are log levels. The secondary also takes the lane's primary deviation, scaled by
      // its cross-target coupling.
      double P = gp * cfg.graph_strength + (xp[l] - mp) * cfg.local_strength + model.weekly_primary[d][l] + mp + kp;
      double S = gs * cfg.graph_strength + (xs[l] - ms) * cfg.local_strength + model.weekly_secondary[d][l] + ms +
                 ks + (xp[l] - mp) * model.cross_target_couplings[l];
      // Captures P by reference, so the calls below add the quantile output to P after the Huber
      // correction.
      auto quantile = [&](std::size_t k) {
        return on_device ? P + static_cast<double>(device_out[l][2 + k])
                         : P + head_output(heads->primary_quantiles[k], features[l]);
      };
      if (heads != nullptr) {
        if (on_device) {
          P += static_cast<double>(device_out[l][0]);
          S += static_cast<double>(device_out[l][1]);
        } else {
          P += head_output(heads->primary_huber, features[l]);
          S += head_output(heads->secondary_huber, features[l]);
        }
      }
      // The band is symmetric in log space, e.g. radius 0.2 with multiplier 1.5 gives plus or
      // minus 0.3.
      const double r = model.primary_interval_radii[l] * model.interval_calibration_multiplier;
      double a = P - r, b = P + r;
      if (heads != nullptr) {
        // fmin and fmax only widen the band: a quantile inside it leaves the bound unchanged.
        if (lower_head) a = std::fmin(a, quantile(*lower_head));
        if (upper_head) b = std::fmax(b, quantile(*upper_head));
      }
      // The secondary is modelled as log(1 + x); a negative result, or a NaN (which fails the
      // comparison), is written as 0.
      const double secondary = std::exp(S) - 1.0;
      rows.push_back({model.lane_ids[l], t, h, std::exp(P), std::exp(a), std::exp(b),
                      secondary > 0.0 ? secondary : 0.0});
      // The next state stays in log space and unclamped, so the clamp on the written secondary
      // does not feed forward.
      next_p[l] = P;
      next_s[l] = S;
    }
    xp.swap(next_p);
    xs.swap(next_s);
  }
  return rows;
}

}  // namespace ostrel::graph_st
