/*
 * Fits a market structure forecaster from a validated panel frame in stages. It first builds the
 * log histories, the observed mask, hierarchy-pooled level means and scales, and interval radii,
 * then fit_structure runs the seasonal, calendar, mix, coupling, relationship, kernel, head and
 * shift stages. Each stage reads members that earlier stages stored on the forecaster. Everything
 * is written into a fresh forecaster, checked for non-finite values and only then moved over the
 * caller's model, so a failure leaves the caller's model untouched. When enabled, interval
 * calibration runs beside fit_structure: it refits on shortened prefixes of the frame and scales
 * the radii by a high quantile of their normalised errors.
 */
#include "graph_st/market/fit.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>

#include "common/pool.hpp"
#include "graph_st/market/estimators.hpp"
#include "graph_st/market/heads.hpp"
#include "graph_st/market/kernel.hpp"
#include "graph_st/market/predict.hpp"
#include "graph_st/market/relationships.hpp"
#include "graph_st/market/shift.hpp"

namespace ostrel::graph_st {

namespace {

// Every stage after the interval radii; `m` already holds the levels,
// spreads and radii.
GraphResult<void> fit_structure(MarketStructureForecaster& m, const MarketPanelFrame& frame, const LaneRows& centred) {
  const auto& cfg = m.config;
  // The secondary history, centred on its lane means, feeds the secondary scales, the weekly
  // profile, the calendar slopes and the cross-target couplings below.
  const LaneRows centred_s = centred_secondary(m.secondary_history, m.secondary_means);
  m.secondary_scales = lane_secondary_scales(centred_s);
  m.weekly_primary = weekly_primary_profile(centred, m.primary_observed, frame.timestamps);
  m.weekly_secondary = weekly_secondary_profile(centred_s, frame.timestamps);
  m.primary_calendar_weights = primary_calendar_slopes(centred, m.primary_observed, frame.calendar);
  m.secondary_calendar_weights = secondary_calendar_slopes(centred_s, frame.calendar);
  m.mix_coefficients = lane_mix_coefficients(centred, frame.mix);
  m.cross_target_couplings = lane_cross_target_couplings(centred, centred_s);
  // A first relationship pass without embeddings, used only to train the graph kernel; the final
  // pass below is given the kernel's embeddings.
  OSTREL_TRY(auto first, learn_lane_relationships(frame, centred, m.primary_observed, cfg.correlation_floor,
                                                  cfg.top_k, nullptr));
  // With zero neural epochs the kernel is skipped and neural_embeddings stays as
  // default-constructed, because fit_market_structure passes a freshly built forecaster.
  if (cfg.neural_epochs > 0) {
    OSTREL_TRY(m.neural_embeddings, fit_market_graph_kernel(frame, m.primary_means, m.secondary_means, first,
                                                            cfg.neural_hidden_dim, cfg.neural_epochs, cfg.backend));
  }
  // A requested interrupt stops the fit here, between kernel training and the remaining stages.
  OSTREL_TRY_VOID(check_graph_interrupt());
  OSTREL_TRY(m.relationships, learn_lane_relationships(frame, centred, m.primary_observed, cfg.correlation_floor,
                                                       cfg.top_k, &m.neural_embeddings));
  // The heads come after the final relationships, weekly profiles, calendar weights and embeddings
  // are stored on m, because build_head_samples reads those members.
  OSTREL_TRY(auto heads, train_joint_market_heads(frame, m, cfg));
  m.joint_heads = std::move(heads);
  // Runs with the trained heads already moved into m, which it receives whole.
  m.expert_shift_calibration = calibrate_expert_shifts(cfg.graph_strength, frame, m);
  // Every lane must end with a relationship set; a count that differs from the lane count fails
  // the whole fit.
  if (m.relationships.size() != frame.lane_ids.size())
    return graph_invalid("failed to learn a relationship set for every lane");
  // The fitted model keeps its own copies of the frame's identifiers, geometry, timestamps,
  // frequency, target names and labels.
  m.lane_ids = frame.lane_ids;
  m.origin_ids = frame.origin_ids;
  m.destination_ids = frame.destination_ids;
  m.coordinates = frame.coordinates;
  m.hierarchy_groups = frame.hierarchy_groups;
  m.timestamps = frame.timestamps;
  m.frequency = frame.frequency;
  m.target_names = frame.target_names;
  // An empty calendar stores width 0 and clears the last row; otherwise the final calendar row is
  // kept as the latest known calendar values.
  const std::size_t calendar_rows = frame.calendar.rows();
  m.calendar_width = calendar_rows == 0 ? 0 : frame.calendar.columns();
  if (calendar_rows == 0) {
    m.last_calendar.clear();
  } else {
    const std::span<const double> last = frame.calendar[calendar_rows - 1];
    m.last_calendar.assign(last.begin(), last.end());
  }
  m.last_mix = last_mix_row(frame.mix);
  m.expert_labels = frame.expert_labels;
  return {};
}

// The frame cut to its first `rows` time rows, forecasting `horizon` steps;
// labels survive when their timestamp is kept.
MarketPanelFrame shortened_frame(const MarketPanelFrame& f, std::size_t rows, std::uint64_t horizon) {
  MarketPanelFrame s;
  s.lane_ids = f.lane_ids;
  s.target_names = f.target_names;
  s.origin_ids = f.origin_ids;
  s.destination_ids = f.destination_ids;
  s.coordinates = f.coordinates;
  s.hierarchy_groups = f.hierarchy_groups;
  s.expert_priors = f.expert_priors;
  s.frequency = f.frequency;
  // Copies the first `rows` elements of any vector; `rows` must not exceed its size.
  auto head = [rows](const auto& v) { return std::decay_t<decltype(v)>(v.begin(), v.begin() + rows); };
  s.timestamps = head(f.timestamps);
  // Copies the first rows * columns values of a row-major table, which are exactly its first
  // `rows` time rows.
  const auto head_rows = [rows](const MarketTable& table) {
    const auto end = table.flat().begin() + static_cast<std::ptrdiff_t>(rows * table.columns());
    return MarketTable(rows, table.columns(), std::vector<double>(table.flat().begin(), end));
  };
  s.primary = head_rows(f.primary);
  s.secondary = head_rows(f.secondary);
  s.calendar = head_rows(f.calendar);
  if (f.mix) {
    const GraphCovariates& m = *f.mix;
    // The mix keeps at most its own time_count steps.
    const std::size_t kept = std::min(rows, m.time_count);
    s.mix = GraphCovariates{kept, m.node_count, m.feature_count,
                            std::vector<double>(m.values.begin(), m.values.begin() + static_cast<std::ptrdiff_t>(
                                                                                     kept * m.node_count * m.feature_count))};
  }
  // Labels outside the kept prefix are dropped, so the shortened frame still meets the rule that
  // every label names a frame timestamp.
  for (const auto& label : f.expert_labels)
    if (std::find(s.timestamps.begin(), s.timestamps.end(), label.timestamp) != s.timestamps.end())
      s.expert_labels.push_back(label);
  s.horizon = horizon;
  return s;
}

// The scores of one cut: |log actual - log forecast| / radius for every
// held-back step whose actual value was observed.
GraphResult<std::vector<double>> cut_scores(const MarketPanelFrame& frame, const MarketStructureConfig& refit,
                                            std::size_t cut, std::uint64_t width) {
  // The refit sees rows [0, cut) with horizon `width`. The chosen cuts leave at least width + 1
  // rows, so this frame still passes the horizon < steps check.
  const MarketPanelFrame shortened = shortened_frame(frame, cut, width);
  OSTREL_TRY_VOID(validate_market_panel_frame(shortened));
  // The refit configuration has calibrate_intervals off, so fitting this model does not start
  // another calibration.
  OSTREL_TRY(auto model, new_market_structure_forecaster(refit));
  OSTREL_TRY_VOID(fit_market_structure(model, shortened));
  LaneRows calendar;
  calendar.reserve(width);
  // Calendar rows for the forecast steps come from the full frame, steps cut through cut + width -
  // 1, which exist because every cut is at most steps - width.
  for (std::size_t t = cut; t < cut + width; ++t) {
    const std::span<const double> row = frame.calendar[t];
    calendar.emplace_back(row.begin(), row.end());
  }
  OSTREL_TRY(auto rows, predict_market_rows(model, width, calendar));
  // Maps lane id to column; the string_views point into frame.lane_ids, which outlives the map.
  std::map<std::string_view, std::size_t> lane;
  for (std::size_t l = 0; l < frame.lane_ids.size(); ++l) lane.emplace(frame.lane_ids[l], l);
  std::vector<double> scores;
  for (const auto& row : rows) {
    const auto it = lane.find(row.lane_id);
    if (it == lane.end()) continue;
    // Horizons count from 1, so horizon 1 is compared with row `cut`, the first held-back step.
    const double actual = frame.primary[cut + row.horizon - 1][it->second];
    if (std::isnan(actual)) continue;
    // The radius is floored at 1e-6 so a zero radius cannot divide by zero. For example, actual
    // 110, forecast 100 and radius 0.05 give |ln 1.1| / 0.05 ≈ 0.0953 / 0.05 ≈ 1.91 radii.
    const double radius = std::fmax(model.primary_interval_radii[it->second], 1e-6);
    scores.push_back(std::abs(std::log(actual) - std::log(row.primary)) / radius);
  }
  return scores;
}

// A fitted state that is not finite would predict null and could never be
// saved: the fit fails instead, naming the member (the heads diverge when
// head_learning_rate is too large for the data).
GraphResult<void> check_fitted_state_finite(const MarketStructureForecaster& m) {
  // Generic so the same test serves vectors of double or float.
  const auto finite = [](const auto& values) {
    for (const auto& v : values)
      if (!std::isfinite(v)) return false;
    return true;
  };
  const auto finite_rows = [&](const auto& rows) {
    for (const auto& row : rows)
      if (!finite(row)) return false;
    return true;
  };
  // Heads are checked first, then the calibration multiplier, then the other members, so the error
  // names the first failure in that order.
  if (m.joint_heads) {
    const JointMarketHeads& h = *m.joint_heads;
    const std::pair<const char*, bool> heads[] = {
        {"joint_heads.primary_huber", finite(h.primary_huber)},
        {"joint_heads.secondary_huber", finite(h.secondary_huber)},
        {"joint_heads.primary_quantiles", finite_rows(h.primary_quantiles)},
        {"joint_heads.secondary_quantiles", finite_rows(h.secondary_quantiles)},
    };
    for (const auto& [name, ok] : heads)
      if (!ok)
        return graph_invalid(fmt::format(
            "market joint heads diverged: `{}` holds a non-finite weight; lower head_learning_rate (got {})", name,
            m.config.head_learning_rate));
  }
  // The calibration refits forecast with heads like these; an infinite
  // multiplier means their forecasts overflowed.
  if (!std::isfinite(m.interval_calibration_multiplier))
    return graph_invalid(fmt::format(
        "market interval calibration diverged: the calibration refits forecast non-finite values; lower "
        "head_learning_rate (got {})",
        m.config.head_learning_rate));
  // Each entry pairs a member name with its test result; the loop below returns on the first entry
  // that failed.
  const std::pair<const char*, bool> members[] = {
      {"primary_means", finite(m.primary_means)},
      {"secondary_means", finite(m.secondary_means)},
      {"primary_scales", finite(m.primary_scales)},
      {"primary_interval_radii", finite(m.primary_interval_radii)},
      {"secondary_scales", finite(m.secondary_scales)},
      {"weekly_primary", finite_rows(m.weekly_primary)},
      {"weekly_secondary", finite_rows(m.weekly_secondary)},
      {"primary_calendar_weights", finite(m.primary_calendar_weights)},
      {"secondary_calendar_weights", finite(m.secondary_calendar_weights)},
      {"mix_coefficients", finite(m.mix_coefficients)},
      {"cross_target_couplings", finite(m.cross_target_couplings)},
      {"neural_embeddings", finite_rows(m.neural_embeddings)},
  };
  for (const auto& [name, ok] : members)
    if (!ok) return graph_invalid(fmt::format("market structure fit produced a non-finite value in `{}`", name));
  return {};
}

}  // namespace

GraphResult<MarketStructureForecaster> new_market_structure_forecaster(MarketStructureConfig config) {
  // A resolution failure is returned as is; on success the model holds only the resolved config
  // and no fitted state.
  OSTREL_TRY(auto resolved, resolve_market_structure_config(std::move(config)));
  MarketStructureForecaster model;
  model.config = std::move(resolved);
  return model;
}

GraphResult<double> calibrate_interval_multiplier(const MarketPanelFrame& frame, const MarketStructureConfig& config) {
  const std::size_t steps = frame.timestamps.size();
  // The window width is the frame horizon, capped at a quarter of the steps and raised to at least
  // 1. For example, 40 steps with horizon 7 give width min(10, 7) = 7.
  std::uint64_t width = std::min<std::uint64_t>(steps / 4, frame.horizon);
  if (width == 0) width = 1;
  // With too few steps to hold back a window and still keep a valid prefix, the multiplier stays
  // 1.
  if (steps <= 2 * width + 1) return 1.0;
  MarketStructureConfig refit = config;
  refit.calibrate_intervals = false;
  std::vector<std::size_t> cuts;
  // Cuts lie at steps - width, steps - 2 width and steps - 3 width, each kept only if its prefix
  // has at least width + 1 rows. For 40 steps and width 7 that gives 33, 26 and 19.
  for (std::uint64_t k = 1; k <= 3; ++k)
    if (steps >= k * width && steps - k * width >= width + 1) cuts.push_back(steps - k * width);
  // Ascending cut order fixes the order in which scores are pooled and errors are chosen.
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  // The refits are independent; their scores are pooled in cut order and the
  // first failure in cut order decides, whatever finishes first.
  std::vector<std::optional<GraphResult<std::vector<double>>>> results(cuts.size());
  common::parallel_for(cuts.size(), [&](std::size_t i) {
    // A task that starts after an interrupt skips its refit and records the interrupted error in
    // its own slot.
    if (common::interrupt_requested()) {
      results[i].emplace(std::unexpected(GraphForecastError::interrupted()));
      return;
    }
    results[i].emplace(cut_scores(frame, refit, cuts[i], width));
  });
  std::vector<double> scores;
  // The first failed cut in ascending order is returned, even if a later cut finished first.
  for (auto& r : results) {
    if (!*r) return std::unexpected(std::move(r->error()));
    scores.insert(scores.end(), (*r)->begin(), (*r)->end());
  }
  const std::size_t n = scores.size();
  // Fewer than 8 pooled scores leave the multiplier at 1.
  if (n < 8) return 1.0;
  std::sort(scores.begin(), scores.end(), [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  // For example, n = 20 gives q = 198 / 10 = 19 and k = 18, the 19th smallest score; n = 10 gives
  // q = 10 and k = 9, the largest score.
  const std::size_t q = (9 * n + 9 + 9) / 10;  // ceil(0.9 (n + 1)) in integers
  const std::size_t k = std::min(n - 1, std::max<std::size_t>(q, 1) - 1);
  // A quantile below 1 is raised to 1, so calibration never narrows the radii.
  return std::fmax(scores[k], 1.0);
}

GraphResult<void> fit_market_structure(MarketStructureForecaster& model, const MarketPanelFrame& frame) {
  OSTREL_TRY_VOID(validate_market_panel_frame(frame));
  OSTREL_TRY_VOID(validate_market_structure_config(model.config));
  // `next` is built from scratch with the model's config; `model` is replaced only after every
  // check passes.
  MarketStructureForecaster next;
  next.config = model.config;
  next.primary_observed = observed_mask(frame.primary);
  next.primary_history = log_primary(frame.primary);
  next.secondary_history = log_secondary(frame.secondary);
  // The same hierarchy pool feeds both the pooled means and the pooled scales.
  const HierarchyPool pool = hierarchy_pool(next.primary_history, next.primary_observed, frame.hierarchy_groups);
  OSTREL_TRY(next.primary_means, pooled_primary_means(next.primary_history, next.primary_observed, frame, pool));
  next.secondary_means = lane_secondary_means(next.secondary_history);
  const LaneRows centred = centred_primary(next.primary_history, next.primary_observed, next.primary_means);
  OSTREL_TRY(next.primary_scales,
             pooled_primary_scales(next.primary_history, next.primary_observed, next.primary_means, frame, pool));
  // The radii come from the centred log history and the pooled scales, before any stage that uses
  // them.
  next.primary_interval_radii = interval_radii(centred, next.primary_observed, next.primary_scales);

  // Calibration beside the remaining stages; its error, coming from the
  // earlier stage, wins over theirs.
  GraphResult<double> multiplier = 1.0;
  GraphResult<void> rest;
  // Calibration reads only the frame and next.config, while fit_structure writes other members of
  // next.
  if (next.config.calibrate_intervals) {
    common::fork_join([&] { multiplier = calibrate_interval_multiplier(frame, next.config); },
                      [&] { rest = fit_structure(next, frame, centred); });
  } else {
    rest = fit_structure(next, frame, centred);
  }
  // The calibration error is checked first, so it wins when both branches fail.
  if (!multiplier) return std::unexpected(std::move(multiplier.error()));
  if (!rest) return std::unexpected(std::move(rest.error()));
  next.interval_calibration_multiplier = *multiplier;
  // Non-finite state fails the fit before `model` is touched.
  OSTREL_TRY_VOID(check_fitted_state_finite(next));
  model = std::move(next);
  return {};
}

}  // namespace ostrel::graph_st
