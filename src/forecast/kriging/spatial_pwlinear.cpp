/*
 * Builds and runs the spatial piecewise kriging forecaster. Construction validates the whole
 * configuration and selects a pairwise-distance backend. fit checks the frame, rewrites the
 * spatial regressors by kriging in the kriged modes, and fits a fresh piecewise base model. It
 * then builds the next fit state from each series' last residual and cutoff, and assigns it only
 * once every step has succeeded. predict needs a prior fit: it works on a copy of the base model,
 * supplies the held kriged regressor values as future regressors, and predicts. It then krigs
 * residual levels leave-one-out and adjusts means, intervals and detail rows, matching them
 * through prediction_key.
 */
#include "forecast/kriging/spatial_pwlinear.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "common/time/text.hpp"
#include "forecast/local/predict_rows.hpp"
#include "forecast/normal_quantile.hpp"
#include "forecast/pwlinear/check.hpp"
#include "forecast/pwlinear/design.hpp"
#include "forecast/pwlinear/fit_support.hpp"
#include "forecast/pwlinear/predict.hpp"

namespace ostrel::forecast {

namespace json = common::json;
namespace kr = spatial::kriging;

namespace {

// Argument errors for construction and mode parsing; the fit and predict paths report bad data
// through boosting::invalid_input instead.
std::unexpected<boosting::CoreError> spatial_argument_error(std::string message) {
  return std::unexpected(boosting::CoreError::invalid_argument(std::move(message)));
}

std::string missing_spatial_coordinate(std::string_view id) {
  return fmt::format("missing spatial piecewise kriging coordinate for series {}", id);
}

// max / min where a NaN operand yields the other (std::fmax / fmin).
double clamp_logistic(double value, double floor, double cap) { return std::fmin(std::fmax(value, floor), cap); }

// Hybrid satisfies both predicates, so it takes the regressor stage and the residual stage.
bool kriged_modes(SpatialPiecewiseKrigingMode mode) { return mode != SpatialPiecewiseKrigingMode::ResidualKriging; }
bool residual_modes(SpatialPiecewiseKrigingMode mode) { return mode != SpatialPiecewiseKrigingMode::KrigedRegressors; }

// Fit step 5: every spatial regressor replaced, at every training timestamp,
// by its kriging estimate at each row's series from the rows that observed it.
CoreResult<ForecastFrame> kriged_regressor_frame(const ForecastFrame& frame, const SpatialPiecewiseKrigingConfig& config,
                                                 const accelerator::BackendSelection& backend) {
  // The rows are copied so the caller's frame is untouched. by_time maps each timestamp to its row
  // positions, visited in ascending timestamp order.
  std::vector<ForecastRow> rows = frame.rows;
  std::map<common::DateTime, std::vector<std::size_t>> by_time;
  for (std::size_t i = 0; i < rows.size(); ++i) by_time[rows[i].timestamp].push_back(i);
  // The buffers are reused and cleared for every (regressor, timestamp) pair, which keeps one
  // allocation across the whole double loop.
  std::vector<kr::KrigingObservation> observations;
  std::vector<kr::KrigingPoint> targets;
  for (const std::string& name : config.spatial_regressors) {
    for (const auto& [t, positions] : by_time) {
      observations.clear();
      targets.clear();
      // Only rows that carry the regressor become observations. Rows without it are still targets
      // below, so the missing value gets filled in.
      for (std::size_t i : positions) {
        auto it = rows[i].covariates.find(name);
        if (it == rows[i].covariates.end()) continue;
        auto c = config.coordinates.find(rows[i].series_id);
        if (c == config.coordinates.end()) return boosting::invalid_input(missing_spatial_coordinate(rows[i].series_id));
        observations.push_back({c->second.first, c->second.second, it->second});
      }
      // Every timestamp needs at least one observation of every spatial regressor, otherwise
      // nothing can be interpolated there.
      if (observations.empty())
        return boosting::invalid_input(fmt::format("spatial regressor {} has no observed cutoff-safe values", name));
      // Every row at the timestamp is a target, observers included, so observed values are also
      // replaced by their kriging estimate.
      for (std::size_t i : positions) {
        auto c = config.coordinates.find(rows[i].series_id);
        if (c == config.coordinates.end()) return boosting::invalid_input(missing_spatial_coordinate(rows[i].series_id));
        targets.push_back({c->second.first, c->second.second});
      }
      // The estimates come back in target order, which is the order of positions. That is why
      // index k writes back to positions[k].
      auto estimates = kr::ordinary_kriging_predict_many(observations, targets, config.kriging_config, backend.selected);
      if (!estimates) return std::unexpected(kriging_core_error(estimates.error()));
      // insert_or_assign adds the covariate to rows that lacked it and overwrites it in rows that
      // had it.
      for (std::size_t k = 0; k < positions.size(); ++k)
        rows[positions[k]].covariates.insert_or_assign(name, (*estimates)[k].mean);
    }
  }
  // Each spatial regressor is marked once as a known future covariate, because predict supplies
  // its values beyond the cutoff.
  ForecastFrameMetadata metadata = frame.metadata;
  for (const std::string& name : config.spatial_regressors) {
    auto& known = metadata.known_future_covariates;
    if (std::find(known.begin(), known.end(), name) == known.end()) known.push_back(name);
  }
  // The frame is rebuilt through new_forecast_frame, so its checks apply to the rewritten rows.
  return new_forecast_frame(std::move(rows), frame.frequency, std::move(metadata));
}

// Population variance of every residual level (the fallback's variance).
double residual_level_variance(const std::map<std::string, double>& levels) {
  // An empty map yields 0. Otherwise the divisor is n, not n - 1: levels 1 and 3 give mean 2,
  // squared deviations 2, variance 1.
  if (levels.empty()) return 0.0;
  double mean = 0.0;
  for (const auto& [id, v] : levels) mean += v;
  mean /= static_cast<double>(levels.size());
  double ss = 0.0;
  for (const auto& [id, v] : levels) ss += (v - mean) * (v - mean);
  return ss / static_cast<double>(levels.size());
}

}  // namespace

CoreResult<std::map<std::string, ResidualKrigingEstimate>> residual_kriging_estimates(
    const SpatialPiecewiseKrigingForecaster& f) {
  // This needs a completed fit, because the residual levels and series ids come from the fit
  // state.
  OSTREL_TRY_VOID(require_fitted(f.fitted.has_value()));
  const SpatialPiecewiseKrigingFit& state = *f.fitted;
  const SpatialPiecewiseKrigingConfig& config = f.config;
  // Observations are built in fitted_series_ids order, so index j in all is index j in
  // fitted_series_ids. The neighbour remapping below depends on this.
  std::vector<kr::KrigingObservation> all;
  all.reserve(state.fitted_series_ids.size());
  for (const std::string& id : state.fitted_series_ids) {
    auto c = config.coordinates.find(id);
    if (c == config.coordinates.end()) return boosting::invalid_input(missing_spatial_coordinate(id));
    auto r = state.residual_level_by_series.find(id);
    if (r == state.residual_level_by_series.end())
      return boosting::invalid_input(fmt::format("missing residual kriging level for series {}", id));
    all.push_back({c->second.first, c->second.second, r->second});
  }
  // With fewer than two series, holding out the target would leave no observations at all.
  if (all.size() < 2)
    return boosting::invalid_input(
        "residual kriging requires at least two spatial series so each target can be held out");
  std::map<std::string, ResidualKrigingEstimate> out;
  std::vector<kr::KrigingObservation> others;
  others.reserve(all.size() - 1);
  std::vector<std::size_t> positions;
  positions.reserve(all.size() - 1);
  // Each series is held out in turn. others[k] came from all[positions[k]]; for three series and i
  // = 1, others holds entries 0 and 2 and positions is [0, 2].
  for (std::size_t i = 0; i < all.size(); ++i) {
    others.clear();
    positions.clear();
    for (std::size_t j = 0; j < all.size(); ++j) {
      if (j == i) continue;
      others.push_back(all[j]);
      positions.push_back(j);
    }
    // The target is the held-out series' own coordinate, so its own level never informs its
    // estimate.
    const kr::KrigingPoint target{all[i].x, all[i].y};
    auto predicted =
        kr::ordinary_kriging_predict_many(others, std::span<const kr::KrigingPoint>(&target, 1), config.kriging_config,
                                          f.backend.selected);
    ResidualKrigingEstimate estimate;
    if (predicted) {
      estimate.prediction = std::move(predicted->front());
      // Kriging reports neighbours as indices into others. These are mapped back through positions
      // to indices into fitted_series_ids; an index past positions stays as it is.
      for (std::size_t& k : estimate.prediction.neighbor_indices) k = k < positions.size() ? positions[k] : k;
    } else if (config.allow_neighbor_fallback &&
               predicted.error().kind == ostrel::spatial::SpatialError::Kind::TooFewNeighbors) {
      // Too few neighbours: no spatial information, so no correction and the
      // spread of all residual levels as its uncertainty.
      estimate.prediction.x = target.x;
      estimate.prediction.y = target.y;
      // A zero mean means the base forecast goes uncorrected.
      estimate.prediction.mean = 0.0;
      // The variance is taken over every fitted series' level, the target included.
      estimate.prediction.variance = residual_level_variance(state.residual_level_by_series);
      estimate.neighbor_fallback = true;
    } else {
      // Any other kriging error, or too few neighbours without the fallback allowed, aborts the
      // whole call.
      return std::unexpected(kriging_core_error(predicted.error()));
    }
    // The result is keyed by series id, so predict can look up an estimate per base row.
    out.emplace(state.fitted_series_ids[i], std::move(estimate));
  }
  return out;
}

namespace {

// Builds the per-row detail metadata. The cutoff and the fit runtime come from the fit state and
// are null when absent. correction_magnitude is the absolute applied correction, and
// neighbor_fallback is false for rows without an estimate.
json::Value detail_metadata(const SpatialPiecewiseKrigingForecaster& f, const SpatialPiecewiseKrigingFit& state,
                            const ForecastPredictionDetail& d, const ResidualKrigingEstimate* estimate) {
  auto cutoff = state.cutoff_by_series.find(d.series_id);
  const json::Value* runtime = state.diagnostics.find("runtime_seconds");
  return json::Value::object({
      {"correction_magnitude",
       d.spatial_correction ? json::Value::number(std::fabs(*d.spatial_correction)) : json::Value::null()},
      {"cutoff", cutoff == state.cutoff_by_series.end() ? json::Value::null()
                                                        : json::Value::string(common::seconds_text(cutoff->second))},
      {"fit_runtime_seconds", runtime ? *runtime : json::Value::null()},
      {"kriging_variance", d.kriging_variance ? json::Value::number(*d.kriging_variance) : json::Value::null()},
      {"mode", json::Value::string(std::string(spatial_piecewise_kriging_mode_name(f.config.mode)))},
      {"neighbor_count", json::Value::pos_int(d.selected_neighbors.size())},
      {"neighbor_fallback", json::Value::boolean(estimate && estimate->neighbor_fallback)},
      {"residual_shrinkage", json::Value::number(f.config.residual_shrinkage)},
  });
}

}  // namespace

std::string_view spatial_piecewise_kriging_mode_name(SpatialPiecewiseKrigingMode mode) {
  switch (mode) {
    case SpatialPiecewiseKrigingMode::KrigedRegressors: return "kriged_regressors";
    case SpatialPiecewiseKrigingMode::ResidualKriging: return "residual_kriging";
    case SpatialPiecewiseKrigingMode::Hybrid: return "hybrid";
  }
  // Reached only for a value outside the three enumerators; it returns the default mode's name.
  return "residual_kriging";
}

// Only ASCII A-Z is lowered, so other bytes pass unchanged. "Kriged-Regressors" becomes
// "kriged_regressors" and "RESIDUAL" becomes "residual".
CoreResult<SpatialPiecewiseKrigingMode> parse_spatial_piecewise_kriging_mode(std::string_view text) {
  std::string matched(text);
  for (char& c : matched) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
  }
  if (matched == "kriged_regressors" || matched == "regressors") return SpatialPiecewiseKrigingMode::KrigedRegressors;
  if (matched == "residual_kriging" || matched == "residual") return SpatialPiecewiseKrigingMode::ResidualKriging;
  if (matched == "hybrid") return SpatialPiecewiseKrigingMode::Hybrid;
  return spatial_argument_error(fmt::format(
      "unsupported spatial piecewise kriging mode {}; expected kriged_regressors, residual_kriging, or hybrid", matched));
}

PiecewiseLinearSeasonalConfig SpatialPiecewiseKrigingConfig::default_spatial_piecewise_base_config() {
  PiecewiseLinearSeasonalConfig c;
  c.uncertainty_seed = 14172834030107287843ULL;
  return c;
}

CoreResult<PiecewiseLinearSeasonalConfig> spatial_piecewise_base_config_from_artifact(std::string_view text) {
  // The whole artifact is parsed and checked, but only its configuration is kept; any fitted state
  // in it is discarded.
  OSTREL_TRY(PiecewiseLinearSeasonalForecaster model, PiecewiseLinearSeasonalForecaster::from_json(text));
  return std::move(model.config);
}

CoreResult<SpatialPiecewiseKrigingForecaster> new_spatial_piecewise_kriging_forecaster(
    SpatialPiecewiseKrigingConfig config, std::optional<std::string_view> backend_name) {
  // validate_kriging_config returns the configuration it accepts, and that value is stored at the
  // end rather than the caller's.
  auto checked = kr::validate_kriging_config(config.kriging_config);
  if (!checked) return spatial_argument_error(checked.error().message);
  if (config.coordinates.empty()) return spatial_argument_error("spatial piecewise kriging coordinates must not be empty");
  for (const auto& [id, xy] : config.coordinates) {
    if (id.empty()) return spatial_argument_error("spatial piecewise kriging series ids must not be empty");
    if (!std::isfinite(xy.first) || !std::isfinite(xy.second))
      return spatial_argument_error(fmt::format("spatial piecewise kriging coordinate for series {} must be finite", id));
  }
  // The NaN check comes first because a NaN fails neither comparison.
  if (!std::isfinite(config.residual_shrinkage) || config.residual_shrinkage < 0.0 || config.residual_shrinkage > 1.0)
    return spatial_argument_error("residual_shrinkage must be finite and in [0, 1]");
  // Residual mode may still list regressors. It does not krig them, but they still go through the
  // duplicate, empty-name and leak checks below.
  if (kriged_modes(config.mode) && config.spatial_regressors.empty())
    return spatial_argument_error("kriged_regressors and hybrid modes require at least one spatial_regressor");
  {
    // The set holds views into config.spatial_regressors, which outlives this block and is not
    // modified in it.
    std::set<std::string_view> seen;
    for (const std::string& name : config.spatial_regressors)
      if (!seen.insert(name).second) return spatial_argument_error("spatial_regressors must not contain duplicates");
  }
  const PiecewiseLinearSeasonalConfig& base = config.piecewise_config;
  for (const std::string& name : config.spatial_regressors) {
    if (name.empty()) return spatial_argument_error("spatial_regressors must not contain empty names");
    // A name found in the global future regressors or in any series' future regressors is
    // rejected. predict writes its own future values for these names into
    // future_regressors_by_series.
    bool leaks = base.future_regressors.contains(name);
    for (const auto& [series, values] : base.future_regressors_by_series) leaks = leaks || values.contains(name);
    if (leaks) return spatial_argument_error(fmt::format("future spatial regressor {} would leak future observations", name));
  }
  // This checks the base configuration as given, not effective_base_config, so the appended extra
  // regressors are not part of this check.
  auto base_ok = check_piecewise_linear_seasonal_config(base);
  if (!base_ok) return spatial_argument_error(base_ok.error().message);
  auto backend = accelerator::select_backend_for_operation(backend_name, accelerator::AcceleratorOperation::PairwiseDistance);
  if (!backend) return spatial_argument_error(backend.error().display());
  config.kriging_config = *checked;
  // The forecaster starts unfitted; predict fails until fit succeeds.
  return SpatialPiecewiseKrigingForecaster{std::move(config), std::move(*backend), std::nullopt};
}

// The unit separator (U+001F) joins the three parts. The component records in predict are keyed
// with the same format from their own text fields, so the two must stay in step.
std::string prediction_key(std::string_view series_id, const common::DateTime& timestamp, std::uint64_t horizon) {
  return fmt::format("{}\x1f{}\x1f{}", series_id, common::seconds_text(timestamp), horizon);
}

// For example, shrinkage 0.5 and horizon 3: n = 2; the first pass skips the multiply and squares
// base to 0.25, the second multiplies, giving out = 0.25 = 0.5^2. Shrinkage 0 gives 1 at h = 1 and
// 0 after that.
double spatial_step_weight(double shrinkage, std::uint64_t horizon) {
  // The exponent is a signed 32-bit count; horizons beyond it saturate.
  std::int64_t n = horizon == 0 ? 0 : static_cast<std::int64_t>(std::min<std::uint64_t>(horizon - 1, 2147483647ULL));
  double base = shrinkage, out = 1.0;
  while (n > 0) {
    if (n & 1) out *= base;
    base *= base;
    n >>= 1;
  }
  return out;
}

double spatial_corrected_mean(const SpatialIntervalStep& step) {
  const double m = step.base_mean + step.correction;
  return step.logistic ? clamp_logistic(m, step.floor, step.cap) : m;
}

ForecastIntervalPrediction spatial_interval_adjustment(const ForecastIntervalPrediction& base,
                                                       const SpatialIntervalStep& step) {
  const double m = spatial_corrected_mean(step);
  const double g = step.kriging_half;
  const double d_lower = std::max(step.base_mean - base.lower, 0.0);
  const double d_upper = std::max(base.upper - step.base_mean, 0.0);
  // For example, base mean 10, interval [8, 12], g 1.5 and correction 1 give m 11. Then d_lower =
  // 2 and hypot(2, 1.5) = 2.5, so lower = 11 - 2 - 0.5 = 8.5 and upper = 13.5. With g = 0 the
  // interval only shifts.
  double lower = m + (base.lower - step.base_mean) - (std::hypot(d_lower, g) - d_lower);
  double upper = m + (base.upper - step.base_mean) + (std::hypot(d_upper, g) - d_upper);
  // Clamping comes after widening, so a logistic bound can cut an interval back to floor or cap.
  if (step.logistic) {
    lower = std::fmax(lower, step.floor);
    upper = std::fmin(upper, step.cap);
  }
  // Series, timestamp, horizon and level are kept; only the model name and bounds change.
  return ForecastIntervalPrediction{base.series_id, base.timestamp, base.horizon, std::string(kSpatialPiecewiseModelName),
                                    base.level,     lower,          upper};
}

// Existing extra regressors come first, then spatial regressors in configuration order, skipping
// names already present. Residual mode returns the base configuration unchanged.
PiecewiseLinearSeasonalConfig SpatialPiecewiseKrigingForecaster::effective_base_config() const {
  PiecewiseLinearSeasonalConfig out = config.piecewise_config;
  if (kriged_modes(config.mode)) {
    for (const std::string& name : config.spatial_regressors)
      if (std::find(out.extra_regressors.begin(), out.extra_regressors.end(), name) == out.extra_regressors.end())
        out.extra_regressors.push_back(name);
  }
  return out;
}

CoreResult<void> SpatialPiecewiseKrigingForecaster::fit(const ForecastFrame& frame) {
  for (const ForecastRow& row : frame.rows) {
    // A NaN target is rejected before any other work.
    if (std::isnan(row.target))
      return boosting::invalid_input(fmt::format(
          "{} requires observed finite targets; drop missing target rows or use a model that supports "
          "allow_missing_targets",
          kSpatialPiecewiseModelName));
  }
  // A common cutoff means every residual level below belongs to the same timestamp.
  OSTREL_TRY_VOID(check_common_cutoff(frame, kSpatialPiecewiseModelName));
  // Every series in the frame needs a coordinate; coordinates for series absent from the frame are
  // allowed.
  for (const ForecastRow& row : frame.rows)
    if (!config.coordinates.contains(row.series_id))
      return boosting::invalid_input(missing_spatial_coordinate(row.series_id));

  // The timer starts after validation, so the runtime covers regressor kriging, the base fit and
  // collecting the diagnostics.
  const auto started = std::chrono::steady_clock::now();
  PiecewiseLinearSeasonalConfig base_config = effective_base_config();
  ForecastFrame training;
  if (kriged_modes(config.mode)) {
    OSTREL_TRY(training, kriged_regressor_frame(frame, config, backend));
  } else {
    training = frame;
  }
  // A fresh base model is fitted each time. Any failure returns before fitted is assigned, so a
  // previous fit survives.
  OSTREL_TRY(PiecewiseLinearSeasonalForecaster base, new_piecewise_linear_seasonal_forecaster(std::move(base_config)));
  OSTREL_TRY_VOID(base.fit(training));
  const FittedPiecewiseLinearSeasonalState& base_state = *base.fitted;

  SpatialPiecewiseKrigingFit next;
  const std::vector<ForecastRow>& rows = training.rows;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The walk keeps only the row before a change of series id, i.e. the last row of each
    // contiguous run. Its timestamp becomes that series' cutoff.
    if (i + 1 < rows.size() && rows[i + 1].series_id == rows[i].series_id) continue;
    const std::string& id = rows[i].series_id;
    auto s = base_state.series.find(id);
    if (s == base_state.series.end())
      return boosting::invalid_input(
          fmt::format("missing fitted base series for spatial piecewise kriging series {}", id));
    if (s->second.residuals.empty())
      return boosting::invalid_input(fmt::format("series {} has no residuals for residual kriging", id));
    // The series' level is its last in-sample base residual, the one at the cutoff.
    const double level = s->second.residuals.back();
    if (!std::isfinite(level)) return boosting::invalid_input(fmt::format("series {} residual is not finite", id));
    next.residual_level_by_series.emplace(id, level);
    next.fitted_series_ids.push_back(id);
    next.cutoff_by_series.emplace(id, rows[i].timestamp);
  }
  // Sorting gives fitted_series_ids the ascending order that residual_kriging_estimates and the
  // neighbour indices rely on.
  std::sort(next.fitted_series_ids.begin(), next.fitted_series_ids.end());

  // Squares summed per series on the pool, then added in series order.
  std::vector<const std::vector<double>*> residuals;
  // These pointers aim into base_state, which stays valid until base is moved at the end, after
  // the last use of the pointers.
  residuals.reserve(base_state.series.size());
  for (const auto& [id, s] : base_state.series) residuals.push_back(&s.residuals);
  const auto sums = common::map_indices<double>(residuals.size(), [&](std::size_t k) {
    double ss = 0.0;
    for (double r : *residuals[k]) ss += r * r;
    return ss;
  });
  double total = 0.0;
  std::size_t count = 0;
  // The per-series sums are added in a fixed series order, so the total does not depend on how the
  // pool scheduled the work. Residuals {1, -1} and {2} give total 6 and count 3, so rmse is
  // sqrt(2).
  for (std::size_t k = 0; k < sums.size(); ++k) {
    total += sums[k];
    count += residuals[k]->size();
  }
  // With no residuals at all, the rmse is 0 rather than a division by zero.
  const double rmse = count == 0 ? 0.0 : std::sqrt(total / static_cast<double>(count));

  std::vector<json::Value::Member> cutoffs;
  for (const auto& [id, t] : next.cutoff_by_series) cutoffs.emplace_back(id, json::Value::string(common::seconds_text(t)));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // The runtime is whole seconds plus the nanosecond remainder, as a fractional number of seconds.
  const double runtime = static_cast<double>(whole.count()) +
                         static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole).count()) / 1e9;
  next.diagnostics = json::Value::object({{"cutoffs", json::Value::object(std::move(cutoffs))},
                                          {"residual_rmse", json::Value::number(rmse)},
                                          {"runtime_seconds", json::Value::number(runtime)}});
  next.base = std::move(base);
  // The fit is committed here, and only here, after every step has succeeded.
  fitted = std::move(next);
  return {};
}

CoreResult<ForecastResult> SpatialPiecewiseKrigingForecaster::predict(std::uint64_t horizon) const {
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  OSTREL_TRY_VOID(require_fitted(fitted.has_value()));
  const SpatialPiecewiseKrigingFit& state = *fitted;
  // The copy lets predict change the future regressors while the method stays const.
  PiecewiseLinearSeasonalForecaster model = state.base;
  // steps caps the length of the future value vectors at the signed 32-bit limit.
  const std::size_t steps = static_cast<std::size_t>(std::min<std::uint64_t>(horizon, 2147483647ULL));

  if (kriged_modes(config.mode)) {
    // Each series holds its last kriged value of every spatial regressor.
    std::map<std::string, std::map<std::string, double>> latest;
    // Rows are read in frame order and later rows overwrite earlier ones, so each series keeps the
    // last value it holds for each regressor.
    for (const ForecastRow& row : model.fitted->frame.rows)
      for (const std::string& name : config.spatial_regressors) {
        auto it = row.covariates.find(name);
        if (it != row.covariates.end()) latest[row.series_id].insert_or_assign(name, it->second);
      }
    // Room for every series-regressor vector is checked before any of them is allocated.
    OSTREL_TRY_VOID(check_piecewise_prediction_room(latest.size() * config.spatial_regressors.size(), horizon, 0));
    for (const auto& [id, values] : latest) {
      // These entries overwrite per-series future values for these names, which construction kept
      // out of the base configuration's future regressors.
      PiecewiseFutureValues& future = model.config.future_regressors_by_series[id];
      for (const auto& [name, value] : values) future.insert_or_assign(name, std::vector<double>(steps, value));
    }
    // The modified copy is validated again before it is used to predict.
    OSTREL_TRY_VOID(check_piecewise_linear_seasonal_config(model.config));
  }

  OSTREL_TRY(ForecastResult base, model.predict(horizon));

  std::map<std::string, ResidualKrigingEstimate> estimates;
  // Outside the residual modes the map stays empty, so estimate_for returns null and every
  // correction and kriging width is 0.
  if (residual_modes(config.mode)) {
    OSTREL_TRY(estimates, residual_kriging_estimates(*this));
  }

  std::map<std::string, json::Value> components;
  // Components are optional: if decomposition fails, or a record lacks fields, the details simply
  // carry no decomposition. Missing fields become an empty text or horizon 0.
  if (auto decomposition = piecewise_linear_seasonal_components(model, horizon)) {
    const json::Value* records = decomposition->find("records");
    if (records && records->is_array()) {
      for (const json::Value& record : records->as_array()) {
        const json::Value* s = record.find("series_id");
        const json::Value* t = record.find("timestamp");
        const json::Value* h = record.find("horizon");
        std::string key = fmt::format("{}\x1f{}\x1f{}", s && s->is_string() ? s->as_string() : std::string(),
                                      t && t->is_string() ? t->as_string() : std::string(),
                                      h && h->kind() == json::ValueKind::PosInt ? h->as_u64() : 0);
        components.insert_or_assign(std::move(key), record);
      }
    }
  }

  const bool logistic = model.config.growth == PiecewiseLinearGrowth::Logistic;
  // The step inputs of one base row: weight, correction, logistic bounds.
  auto step_for = [&](const std::string& series, std::uint64_t h, double base_mean,
                      const ResidualKrigingEstimate* estimate, double z) -> CoreResult<SpatialIntervalStep> {
    SpatialIntervalStep step;
    step.base_mean = base_mean;
    const double w = spatial_step_weight(config.residual_shrinkage, h);
    if (estimate) {
      step.correction = w * estimate->prediction.mean;
      step.kriging_half = w * std::sqrt(estimate->prediction.variance) * z;
    }
    if (logistic) {
      OSTREL_TRY(const PiecewiseBounds bounds,
                 resolve_piecewise_seasonal_bounds(PiecewiseCovariateSource::future(&series, h), model.config));
      if (!bounds.cap) return boosting::invalid_input("validated logistic cap");
      step.logistic = true;
      step.floor = bounds.floor;
      step.cap = *bounds.cap;
    }
    return step;
  };
  auto estimate_for = [&](const std::string& series) -> const ResidualKrigingEstimate* {
    auto it = estimates.find(series);
    return it == estimates.end() ? nullptr : &it->second;
  };

  std::vector<ForecastPrediction> predictions;
  std::vector<ForecastPredictionDetail> details;
  predictions.reserve(base.predictions.size());
  details.reserve(base.predictions.size());
  std::map<std::string, double> base_means;
  for (const ForecastPrediction& p : base.predictions) {
    const ResidualKrigingEstimate* estimate = estimate_for(p.series_id);
    // z is 0 because a point forecast needs only the correction; the kriging width matters only
    // for intervals.
    OSTREL_TRY(const SpatialIntervalStep step, step_for(p.series_id, p.horizon, p.mean, estimate, 0.0));
    const double mean = spatial_corrected_mean(step);
    const std::string key = prediction_key(p.series_id, p.timestamp, p.horizon);
    // The base mean is recorded under the row's key so interval rows can find the centre their
    // adjustment is measured from.
    base_means.insert_or_assign(key, p.mean);
    predictions.push_back({p.series_id, p.timestamp, p.horizon, std::string(kSpatialPiecewiseModelName), mean});
    ForecastPredictionDetail d;
    d.series_id = p.series_id;
    d.timestamp = p.timestamp;
    d.horizon = p.horizon;
    d.model = std::string(kSpatialPiecewiseModelName);
    d.base_mean = p.mean;
    if (estimate) {
      // The correction is taken after clamping, so it can be smaller than w times the kriged level
      // under logistic growth.
      d.spatial_correction = mean - p.mean;
      d.kriging_variance = estimate->prediction.variance;
      // Neighbour indices outside fitted_series_ids are skipped; the rest are turned into series
      // ids.
      for (std::size_t k : estimate->prediction.neighbor_indices)
        if (k < state.fitted_series_ids.size()) d.selected_neighbors.push_back(state.fitted_series_ids[k]);
    }
    if (auto c = components.find(key); c != components.end()) d.component_decomposition = c->second;
    d.metadata = detail_metadata(*this, state, d, estimate);
    details.push_back(std::move(d));
  }

  std::vector<ForecastIntervalPrediction> intervals;
  intervals.reserve(base.intervals.size());
  for (const ForecastIntervalPrediction& row : base.intervals) {
    const std::string key = prediction_key(row.series_id, row.timestamp, row.horizon);
    auto b = base_means.find(key);
    // Every base interval must match a base prediction by series, timestamp and horizon.
    if (b == base_means.end())
      return boosting::invalid_input(fmt::format("missing base prediction for spatial interval {}", key));
    const ResidualKrigingEstimate* estimate = estimate_for(row.series_id);
    // The central-interval quantile: level 0.9 takes the 0.95 normal quantile, about 1.645.
    // Without an estimate, z stays 0.
    const double z = estimate ? inverse_normal_cdf((row.level + 1.0) / 2.0) : 0.0;
    OSTREL_TRY(const SpatialIntervalStep step, step_for(row.series_id, row.horizon, b->second, estimate, z));
    intervals.push_back(spatial_interval_adjustment(row, step));
  }
  return forecast_result_with_details(std::move(predictions), std::move(intervals), std::move(details));
}

json::Value SpatialPiecewiseKrigingForecaster::metadata_json() const {
  // The effective configuration is used, so extra_regressors lists the spatial regressors in the
  // kriged modes.
  const PiecewiseLinearSeasonalConfig base = effective_base_config();
  auto growth = [&] {
    switch (base.growth) {
      case PiecewiseLinearGrowth::Flat: return "flat";
      case PiecewiseLinearGrowth::Logistic: return "logistic";
      // Any growth other than flat or logistic is reported as "linear".
      default: return "linear";
    }
  }();
  json::Value piecewise = json::Value::object({
      {"changepoints", json::Value::pos_int(base.changepoints)},
      {"component_mode",
       json::Value::string(base.component_mode == ComponentMode::Multiplicative ? "multiplicative" : "additive")},
      {"daily_fourier_order", json::Value::pos_int(base.daily_fourier_order)},
      {"extra_regressors", json::Value::array_of(base.extra_regressors, [](const std::string& s) { return json::Value::string(s); })},
      {"growth", json::Value::string(growth)},
      {"weekly_fourier_order", json::Value::pos_int(base.weekly_fourier_order)},
      {"yearly_fourier_order", json::Value::pos_int(base.yearly_fourier_order)},
  });
  // Before any fit, "fit" is an empty object; after a fit it holds that fit's diagnostics.
  return json::Value::object({
      {"allow_neighbor_fallback", json::Value::boolean(config.allow_neighbor_fallback)},
      {"backend", json::to_value(backend)},
      {"fit", fitted ? fitted->diagnostics : json::Value::object()},
      {"mode", json::Value::string(std::string(spatial_piecewise_kriging_mode_name(config.mode)))},
      {"model", json::Value::string(std::string(kSpatialPiecewiseModelName))},
      {"piecewise", std::move(piecewise)},
      {"residual_shrinkage", json::Value::number(config.residual_shrinkage)},
      {"series_count", json::Value::pos_int(config.coordinates.size())},
      {"spatial_regressors",
       json::Value::array_of(config.spatial_regressors, [](const std::string& s) { return json::Value::string(s); })},
      {"variogram", json::Value::object(kriging_config_members(config.kriging_config))},
  });
}

}  // namespace ostrel::forecast
