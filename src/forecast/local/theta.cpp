/*
 * Fits the theta method per series and searches a theta by alpha grid for it. A fit seasonally
 * adjusts the targets and smooths them with simple exponential smoothing. It also fits a
 * least-squares line for the slope, then stores the final level, the slope and the in-sample
 * fitted values. Predictions extend the level by a slope term scaled by theta and alpha, then
 * reapply the seasonal index. ThetaForecaster fits series in parallel and answers predict from the
 * stored states. OptimizedThetaForecaster scores every grid pair per series on a holdout, or
 * in-sample when the window is 0, and picks by mean squared error. It then refits a plain
 * ThetaForecaster on the whole frame and delegates prediction to it.
 */
#include "forecast/local/theta.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/size_math.hpp"
#include "forecast/local/fitted_local_state.hpp"
#include "forecast/local/parameters.hpp"
#include "forecast/local/predict_rows.hpp"
#include "forecast/local/search_cells.hpp"
#include "forecast/local/series_steps.hpp"

namespace ostrel::forecast {

namespace json = common::json;
using local_detail::targets_of;

namespace {

SeasonalMode theta_seasonal_mode(const std::optional<ThetaSeasonality>& seasonality) {
  // Absent seasonality gives None; any configured mode other than Multiplicative is treated as
  // Additive.
  if (!seasonality) return SeasonalMode::None;
  return seasonality->mode == ThetaSeasonalityMode::Multiplicative ? SeasonalMode::Multiplicative
                                                                   : SeasonalMode::Additive;
}

// Least-squares slope of x against 0 .. t-1, 0 when Sxx is 0 (one point).
double theta_line_slope(std::span<const double> x) {
  const std::size_t t = x.size();
  if (t == 0) return 0.0;
  double sum = 0.0;
  for (double v : x) sum += v;
  const double mean = sum / static_cast<double>(t);
  // Centring the index at (t - 1)/2 keeps the sums symmetric: t = 3 uses offsets -1, 0, 1, so Sxx
  // = 2.
  const double c = static_cast<double>(t - 1) / 2.0;
  double sxy = 0.0;
  double sxx = 0.0;
  for (std::size_t i = 0; i < t; ++i) {
    const double di = static_cast<double>(i) - c;
    sxy += di * (x[i] - mean);
    sxx += di * di;
  }
  // For t = 1 the only offset is 0, so Sxx is 0 and the slope is 0.
  return sxx == 0.0 ? 0.0 : sxy / sxx;
}

// What a fit needs before alpha and theta come in: the adjusted series, the
// seasonal indices and the line slope. Shared by every grid candidate.
struct ThetaAdjusted {
  std::vector<double> adjusted;
  std::optional<std::vector<double>> indices;
  // Slope of the line over the whole adjusted series, unlike the per-prefix slopes used in-sample.
  double slope = 0.0;
};

CoreResult<ThetaAdjusted> theta_adjust(std::string_view series_id, std::span<const double> y,
                                       const std::optional<ThetaSeasonality>& seasonality) {
  // A line needs at least two targets; with seasonality the 2m rule in compute_seasonal_indices is
  // never weaker than this.
  if (y.size() <= 1)
    return boosting::invalid_input(
        fmt::format("series {} requires at least two rows for theta forecasting", series_id));
  // Without seasonality the season length passed is 0, which mode None never reads.
  OSTREL_TRY(SeasonalDecomposition d,
             compute_seasonal_indices(series_id, y, seasonality ? seasonality->season_length : 0,
                                      theta_seasonal_mode(seasonality)));
  ThetaAdjusted out{std::move(d.adjusted), std::move(d.indices), 0.0};
  out.slope = theta_line_slope(out.adjusted);
  return out;
}

// b_j for j = 0 .. t-1: the slope of the first j adjusted values (0 for j < 2).
// Every prefix is refitted from scratch, so the rounding is that of a fresh
// regression on each prefix; that costs O(t^2), seconds on long series, so a
// pending interrupt stops it (Interrupted).
CoreResult<std::vector<double>> theta_prefix_slopes(std::span<const double> x) {
  std::vector<double> b(x.size(), 0.0);
  for (std::size_t j = 1; j < x.size(); ++j) {
    // The interrupt is polled once every 1024 prefixes, where j & 0x3FF is 0.
    if ((j & 0x3FF) == 0) OSTREL_TRY_VOID(boosting::check_interrupt());
    // x.first(j) holds values 0 .. j-1, so b[1] comes from one point and is 0.
    b[j] = theta_line_slope(x.first(j));
  }
  return b;
}

// The final level: one more smoothing step after the last one-step level.
double theta_final_level(std::span<const double> x, std::span<const double> levels, double alpha) {
  // levels.back() is the level before the last value, so this extra step also folds in x.back().
  return alpha * x.back() + (1.0 - alpha) * levels.back();
}

double theta_reseasonalize(double value, const std::optional<std::vector<double>>& indices, SeasonalMode mode,
                           std::uint64_t position) {
  // Without indices, or in mode None, the value is returned unchanged.
  if (!indices || indices->empty() || mode == SeasonalMode::None) return value;
  // Positions wrap modulo m: with m = 4, position 6 uses index 2.
  const double s = (*indices)[position % indices->size()];
  return mode == SeasonalMode::Multiplicative ? value * s : value + s;
}

// The adjusted in-sample value of row j >= 1: l_j + (1 - 1/theta)(1/alpha -
// (1 - alpha)^j / alpha) b_j.
double theta_in_sample_value(double level_j, double prefix_slope, double theta, double alpha, std::size_t j) {
  // (1 - (1 - alpha)^j) / alpha sums the smoothing weights of j steps: alpha 0.5 with j = 2 gives
  // 2 - 0.5 = 1.5.
  const double steps = 1.0 / alpha - std::pow(1.0 - alpha, static_cast<double>(j)) / alpha;
  // theta = 1 zeroes the slope term and leaves the smoothed level.
  return level_j + (1.0 - 1.0 / theta) * steps * prefix_slope;
}

// F = l + ((1 - 1/theta) ((h - 1) + 1/alpha - (1 - alpha)^t / alpha)) b, then
// the seasonal index of position (h + n - 1) mod m.
double theta_forecast_at(double level, double slope, double theta, double alpha, std::uint64_t t, std::uint64_t n,
                         const std::optional<std::vector<double>>& indices, SeasonalMode mode, std::uint64_t h) {
  // For example, h = 1, alpha 0.5 and t = 10 give about 2 - 0.002 = 1.998 slope steps.
  const double steps =
      (static_cast<double>(h - 1) + 1.0 / alpha) - std::pow(1.0 - alpha, static_cast<double>(t)) / alpha;
  const double f = level + ((1.0 - 1.0 / theta) * steps) * slope;
  // h + n - 1 is the zero-based position of step h past n history values, so h = 1 continues the
  // cycle at position n.
  return theta_reseasonalize(f, indices, mode, h + n - 1);
}

SeasonalMode state_mode(const ThetaSeriesState& state, const std::optional<ThetaSeasonality>& seasonality) {
  // A state stored without indices predicts without seasonality even when seasonality is
  // configured.
  return state.seasonal_indices ? theta_seasonal_mode(seasonality) : SeasonalMode::None;
}

json::Value season_length_json(const std::optional<ThetaSeasonality>& s) {
  // Null when no seasonality is configured.
  return s ? json::Value::pos_int(s->season_length) : json::Value::null();
}

json::Value seasonality_json(const std::optional<ThetaSeasonality>& s) {
  if (!s) return json::Value::null();
  return json::Value::string(s->mode == ThetaSeasonalityMode::Multiplicative ? "multiplicative" : "additive");
}

}  // namespace

CoreResult<ThetaSeriesState> fit_theta_series(std::string_view series_id, std::span<const ForecastRow> rows,
                                              std::optional<ThetaSeasonality> seasonality, double theta,
                                              double alpha) {
  const std::vector<double> y = targets_of(rows);
  OSTREL_TRY(ThetaAdjusted a, theta_adjust(series_id, y, seasonality));
  // The mode follows the indices actually computed, not only the configuration.
  const SeasonalMode mode = a.indices ? theta_seasonal_mode(seasonality) : SeasonalMode::None;
  const std::vector<double> levels = simple_exponential_smoothing_levels(a.adjusted, alpha);
  // Prefix slopes depend only on the adjusted values, not on theta or alpha.
  OSTREL_TRY(const std::vector<double> prefix_slopes, theta_prefix_slopes(a.adjusted));
  const std::size_t n = y.size();
  ThetaSeriesState out;
  out.fitted_values.resize(n);
  out.residuals.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    // Row 0 has no earlier data and is fitted with its own adjusted value, so its residual is zero
    // up to rounding.
    const double u = j == 0 ? a.adjusted[0] : theta_in_sample_value(levels[j], prefix_slopes[j], theta, alpha, j);
    out.fitted_values[j] = theta_reseasonalize(u, a.indices, mode, j);
    out.residuals[j] = y[j] - out.fitted_values[j];
  }
  // The stored level already includes the last observation, so forecasts start one step past the
  // history.
  out.level = theta_final_level(a.adjusted, levels, alpha);
  out.slope = a.slope;
  out.theta = theta;
  out.alpha = alpha;
  out.history_length = n;
  // Adjustment keeps every value, so this equals the history length; it is the t in the (1 -
  // alpha)^t term.
  out.adjusted_length = a.adjusted.size();
  out.seasonal_indices = std::move(a.indices);
  // rows is not empty here because theta_adjust refused fewer than two.
  out.last_timestamp = rows.back().timestamp;
  return out;
}

namespace {
double theta_value_with_mode(const ThetaSeriesState& s, SeasonalMode mode, std::uint64_t h) {
  // t is the stored adjusted length and n the history length, both fixed at fit time.
  return theta_forecast_at(s.level, s.slope, s.theta, s.alpha, s.adjusted_length, s.history_length,
                           s.seasonal_indices, mode, h);
}
}  // namespace

// ---- ThetaForecaster ---------------------------------------------------------

CoreResult<void> ThetaForecaster::fit(const ForecastFrame& frame) {
  // The frame must pass the complete and regular check, reported under the name theta, before any
  // fitting.
  OSTREL_TRY_VOID(require_complete_regular_frame(frame, "theta"));
  FittedLocalState state = build_fitted_local_state(frame, {});
  const std::vector<const local_detail::SeriesEntry*> series = local_detail::series_entries(state);
  OSTREL_TRY(std::vector<ThetaSeriesState> fits,
             local_detail::map_series<ThetaSeriesState>(series.size(), [&](std::size_t i) {
               return fit_theta_series(series[i]->first, series[i]->second, seasonality_, theta_, alpha_);
             }));
  ThetaFittedState fitted{std::move(state.frame), {}};
  for (std::size_t i = 0; i < series.size(); ++i)
    fitted.series.emplace_hint(fitted.series.end(), series[i]->first, std::move(fits[i]));
  // fitted_ is replaced only after every series fitted, so a failed fit leaves the previous state
  // in place.
  fitted_ = std::move(fitted);
  return {};
}

CoreResult<ForecastResult> ThetaForecaster::predict_as(std::uint64_t horizon, std::string_view model) const {
  // A zero horizon is refused before the fitted check, so that error wins when both apply.
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  OSTREL_TRY_VOID(require_fitted(fitted_.has_value()));
  // model sets the name on the result, which lets OptimizedThetaForecaster reuse this under its
  // own name.
  return predict_fitted_series(fitted_->series, fitted_->frame.frequency, horizon, model,
                               [&](const ThetaSeriesState& state, std::span<double> means) {
                                 const SeasonalMode mode = state_mode(state, seasonality_);
                                 // Steps are one-based: means[0] holds the forecast for h = 1.
                                 for (std::size_t h = 0; h < means.size(); ++h)
                                   means[h] = theta_value_with_mode(state, mode, h + 1);
                               });
}

CoreResult<ForecastResult> ThetaForecaster::predict(std::uint64_t horizon) const { return predict_as(horizon, name()); }

json::Value ThetaForecaster::metadata_json() const {
  return json::Value::object({{"alpha", json::Value::number(alpha_)},
                              {"model", json::Value::string("theta")},
                              {"season_length", season_length_json(seasonality_)},
                              {"seasonality", seasonality_json(seasonality_)},
                              {"theta", json::Value::number(theta_)}});
}

double theta_forecast_value(const ThetaSeriesState& state, const std::optional<ThetaSeasonality>& seasonality,
                            std::uint64_t h) {
  // Same forecast as prediction, with the mode chosen from the stored indices.
  return theta_value_with_mode(state, state_mode(state, seasonality), h);
}

// ---- OptimizedThetaForecaster ----------------------------------------------

namespace {

// One (series, candidate) cell of the theta search.
struct ThetaCell {
  // Squared errors of one candidate, summed over one series' scored rows.
  double error = 0.0;
  // False when a holdout error summed to infinity or NaN.
  bool finite = true;
};

}  // namespace

CoreResult<void> OptimizedThetaForecaster::fit(const ForecastFrame& frame) {
  constexpr std::string_view kName = "optimized_theta";
  OSTREL_TRY_VOID(require_complete_regular_frame(frame, kName));
  const FittedLocalState state = build_fitted_local_state(frame, {});
  // Without seasonality each series needs two rows; with it, two full seasons, e.g. 24 for a
  // season of 12.
  std::uint64_t min_rows = 2;
  if (seasonality_) {
    // checked_mul refuses a 2m that would wrap and leave the floor tiny.
    const std::optional<std::uint64_t> two_seasons = common::checked_mul(2, seasonality_->season_length);
    if (!two_seasons)
      return boosting::invalid_input("optimized_theta seasonal history requirement overflowed the unsigned size type");
    min_rows = *two_seasons;
  }
  // One window w serves every series and is derived from the shortest one.
  OSTREL_TRY(const std::uint64_t w, select_validation_window(state.history_by_series, min_rows, kName));

  struct Candidate {
    double theta;
    double alpha;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(theta_grid_.size() * alpha_grid_.size());
  // Candidates are theta-major: with grids {1, 2} and {0.2, 0.5, 0.8}, index 1 is (1, 0.5) and
  // index 3 is (2, 0.2).
  for (double theta : theta_grid_)
    for (double alpha : alpha_grid_) candidates.push_back({theta, alpha});
  const std::size_t C = candidates.size();

  const std::vector<const local_detail::SeriesEntry*> series = local_detail::series_entries(state);
  std::uint64_t count = 0;
  // count is the number of scored errors: w per series with a holdout, or n - 1 in-sample since
  // row 0 is skipped.
  for (const local_detail::SeriesEntry* entry : series) count += w > 0 ? w : entry->second.size() - 1;
  const std::size_t S = series.size();
  const SeasonalMode mode = theta_seasonal_mode(seasonality_);

  // Series-major: the adjustment, line and prefix slopes of a series are
  // computed once and shared by every candidate.
  std::vector<ThetaCell> cells(S * C);
  // One slot per series records why its cells stay unfilled; each task writes only its own series'
  // slots and cells.
  std::vector<std::optional<boosting::CoreError>> series_failure(S);
  common::for_each_index(
      S,
      [&](std::size_t s) {
        const std::string& id = series[s]->first;
        const std::vector<double> y = targets_of(series[s]->second);
        const std::size_t n = y.size();
        // Keeps n - w from wrapping; select_validation_window already gives w <= n - min_rows.
        if (n < w) {
          series_failure[s] = boosting::CoreError::invalid_input(
              fmt::format("series {} does not have enough rows for {} validation", id, kName));
          return;
        }
        // The last w rows are held out; with w = 0 training uses every row.
        const std::span<const double> train = std::span(y).first(n - w);
        // Only training rows are adjusted, so holdout values never shape the indices or the slope.
        auto adjusted = theta_adjust(id, train, seasonality_);
        if (!adjusted) {
          series_failure[s] = std::move(adjusted).error();
          return;
        }
        const ThetaAdjusted& a = *adjusted;
        const SeasonalMode m = a.indices ? mode : SeasonalMode::None;
        std::vector<double> prefix_slopes;
        // Prefix slopes are needed only for in-sample scoring.
        if (w == 0) {
          auto slopes = theta_prefix_slopes(a.adjusted);
          if (!slopes) {
            series_failure[s] = std::move(slopes).error();
            return;
          }
          prefix_slopes = std::move(*slopes);
        }
        for (std::size_t c = 0; c < C; ++c) {
          // Polled per candidate because one series' candidates run in a single task.
          if (common::interrupt_requested()) {
            series_failure[s] = boosting::CoreError::interrupted();
            return;
          }
          const Candidate& cand = candidates[c];
          // Levels depend on alpha, so they are recomputed for each candidate.
          const std::vector<double> levels = simple_exponential_smoothing_levels(a.adjusted, cand.alpha);
          double error = 0.0;
          if (w > 0) {
            const double level = theta_final_level(a.adjusted, levels, cand.alpha);
            for (std::uint64_t i = 0; i < w; ++i) {
              // Passing train.size() as n makes the seasonal position continue right after the
              // training rows.
              const double f = theta_forecast_at(level, a.slope, cand.theta, cand.alpha, a.adjusted.size(),
                                                 train.size(), a.indices, m, i + 1);
              const double diff = f - y[n - w + i];
              error += diff * diff;
            }
          } else {
            // In-sample scoring starts at row 1 because row 0 is fitted to itself.
            for (std::size_t j = 1; j < n; ++j) {
              const double u = theta_in_sample_value(levels[j], prefix_slopes[j], cand.theta, cand.alpha, j);
              const double r = y[j] - theta_reseasonalize(u, a.indices, m, j);
              error += r * r;
            }
          }
          // In-sample cells are always marked finite; a non-finite sum surfaces through the MSE
          // check below instead.
          cells[s * C + c] = {error, w == 0 || std::isfinite(error)};
        }
      },
      local_work_block(S));
  // An interrupt in any series takes precedence over every other failure.
  for (const auto& failure : series_failure)
    if (failure && boosting::is_interrupted(*failure)) return std::unexpected(*failure);

  std::vector<ThetaValidationScore> scores;
  scores.reserve(C);
  for (std::size_t c = 0; c < C; ++c) {
    double sum = 0.0;
    for (std::size_t s = 0; s < S; ++s) {
      // Otherwise the first failed series in id order is reported, already during candidate 0.
      if (series_failure[s]) return std::unexpected(*series_failure[s]);
      const ThetaCell& cell = cells[s * C + c];
      if (!cell.finite)
        return boosting::invalid_input(
            fmt::format("series {} {} validation error must be finite", series[s]->first, kName));
      sum += cell.error;
    }
    if (count == 0)
      return boosting::invalid_input(fmt::format("{} validation produced no held-out forecasts", kName));
    // For example, two series with w = 3 give count 6, so this is the candidate's summed squared
    // error over 6.
    const double mse = sum / static_cast<double>(count);
    if (!std::isfinite(mse)) return boosting::invalid_input(fmt::format("{} validation MSE must be finite", kName));
    scores.push_back({candidates[c].theta, candidates[c].alpha, mse});
  }
  // An empty grid leaves no scores and gives this error.
  if (scores.empty()) return boosting::invalid_input("theta validation grid must not be empty");
  OSTREL_TRY(const std::size_t best, select_theta_score(scores));
  const double theta = scores[best].theta;
  const double alpha = scores[best].alpha;
  OSTREL_TRY_VOID(validate_theta_parameters(theta, alpha));
  // The chosen pair is refitted on the full frame, holdout rows included.
  ThetaForecaster inner(seasonality_, theta, alpha);
  OSTREL_TRY_VOID(inner.fit(frame));

  // Selection state is written only after the refit succeeds, so a failed fit leaves the
  // forecaster as it was.
  selected_theta_ = theta;
  selected_alpha_ = alpha;
  validation_window_ = w;
  validation_scores_ = std::move(scores);
  fitted_ = std::move(inner);
  return {};
}

CoreResult<ForecastResult> OptimizedThetaForecaster::predict(std::uint64_t horizon) const {
  OSTREL_TRY_VOID(require_fitted(fitted_.has_value()));
  // Delegates under this forecaster's own name() rather than the inner model's.
  return fitted_->predict_as(horizon, name());
}

json::Value OptimizedThetaForecaster::metadata_json() const {
  // Null until a fit has set the value.
  auto optional_number = [](std::optional<double> v) { return v ? json::Value::number(*v) : json::Value::null(); };
  return json::Value::object(
      {{"model", json::Value::string("optimized_theta")},
       {"season_length", season_length_json(seasonality_)},
       {"seasonality", seasonality_json(seasonality_)},
       {"selected_alpha", optional_number(selected_alpha_)},
       {"selected_theta", optional_number(selected_theta_)},
       {"validation_scores", validation_scores_json(validation_scores_)},
       {"validation_window", validation_window_ ? json::Value::pos_int(*validation_window_) : json::Value::null()}});
}

}  // namespace ostrel::forecast
