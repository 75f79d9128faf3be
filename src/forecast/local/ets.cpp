/*
 * Fits exponential smoothing with a damped trend and optional additive seasonal slots for each
 * series, and searches a grid of rates for the best fit. ets_start derives the state before row 1,
 * ets_recursion holds the single update loop used by both fitting and scoring, and ets_forecast
 * extrapolates from a final state. ETSForecaster::fit runs fit_ets_series on every series, keeps
 * the states by id, and predict needs that fit first. AutoETSForecaster::fit scores every
 * candidate on a holdout, or on one-step residuals when the window is 0. It picks one with
 * select_ets_score and then refits an ETSForecaster with those rates on the whole frame.
 */
#include "forecast/local/ets.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "common/pool.hpp"
#include "common/size_math.hpp"
#include "forecast/local/fitted_local_state.hpp"
#include "forecast/local/parameters.hpp"
#include "forecast/local/predict_rows.hpp"
#include "forecast/local/search_cells.hpp"
#include "forecast/local/series_steps.hpp"

namespace ostrel::forecast {

namespace json = common::json;

namespace {

// Rates of one fit; gamma is used only with a season.
struct EtsRates {
  double alpha;
  double beta;
  double gamma;
  // phi scales the previous trend both in the one-step forecast and in trend_keep.
  double phi;
};

// The state before row 1 of a series: level, trend and the m seasonal slots.
struct EtsStart {
  double level = 0.0;
  double trend = 0.0;
  std::vector<double> slots;  // empty without seasonality
};

CoreResult<EtsStart> ets_start(std::string_view series_id, std::span<const double> y,
                               std::optional<std::uint64_t> season_length) {
  const std::size_t n = y.size();
  // Fewer than two rows cannot seed a trend.
  if (n <= 1)
    return boosting::invalid_input(fmt::format("series {} requires at least two rows for ETS forecasting", series_id));
  // Without a season, the level starts at y0 and the trend at y1 - y0; y = {10, 13, ...} gives
  // level 10 and trend 3.
  if (!season_length) return EtsStart{y[0], y[1] - y[0], {}};
  const std::uint64_t m = *season_length;
  // Integer division: n = 7 with m = 4 gives 3 < 4 and is refused, while n = 8 passes.
  if (n / 2 < m)
    return boosting::invalid_input(
        fmt::format("series {} requires at least two full seasonal cycles for ETS seasonality", series_id));
  OSTREL_TRY(SeasonalDecomposition d, compute_seasonal_indices(series_id, y, m, SeasonalMode::Additive));
  EtsStart start;
  if (d.indices) start.slots.swap(*d.indices);
  const double md = static_cast<double>(m);
  double sum = 0.0;
  // The trend is the mean per-row change between the first two cycles. With m = 2 and y = {1, 3,
  // 5, 7}, this is ((5 - 1) / 2 + (7 - 3) / 2) / 2 = 2.
  for (std::size_t k = 0; k < m; ++k) sum += (y[m + k] - y[k]) / md;
  start.trend = sum / md;
  // Row 0 sits in slot 0, so its seasonal term is removed from the starting level.
  start.level = y[0] - start.slots[0];
  return start;
}

// Rows 1..n-1 of the recursion, updating level, trend and slots in place;
// on_step(i, fitted, residual, level, trend, seasonal term) after each row.
// The one copy of the update, so the search scores exactly what fit keeps.
template <class OnStep>
inline void ets_recursion(std::span<const double> y, const EtsRates& r, double& level, double& trend,
                          std::span<double> slots, OnStep&& on_step) {
  const std::size_t m = slots.size();
  const double one_minus_alpha = 1.0 - r.alpha;
  const double one_minus_gamma = 1.0 - r.gamma;
  const double trend_keep = (1.0 - r.beta) * r.phi;
  // Row i uses slot i mod m, so row 1 starts at slot 1 (slot 0 when m is 1).
  std::size_t k = m > 1 ? 1 % m : 0;
  for (std::size_t i = 1; i < y.size(); ++i) {
    const double s = m != 0 ? slots[k] : 0.0;
    const double damped = r.phi * trend + level;
    // fitted is built from the state before row i, so it is the one-step-ahead forecast and
    // residual is its error.
    const double fitted = damped + s;
    const double residual = y[i] - fitted;
    const double level_new = damped * one_minus_alpha + (y[i] - s) * r.alpha;
    // The slot is updated with the new level and overwritten in place. Its next use, m rows later,
    // sees this value.
    if (m != 0) slots[k] = s * one_minus_gamma + (y[i] - level_new) * r.gamma;
    // The trend update needs the old level, so level is replaced only after this line.
    const double trend_new = trend * trend_keep + (level_new - level) * r.beta;
    on_step(i, fitted, residual, level_new, trend_new, s);
    level = level_new;
    trend = trend_new;
    if (m != 0 && ++k == m) k = 0;
  }
}

// x^n by repeated squaring, as an integer power is computed for a signed
// 32-bit exponent.
double powi(double x, std::int32_t n) {
  // For n = 5: r = x, then x becomes x^2 and then x^4, and r ends at x^5. A negative n truncates
  // toward zero the same way, and the result is inverted at the end.
  const bool reciprocal = n < 0;
  double r = 1.0;
  while (true) {
    if (n & 1) r *= x;
    n /= 2;
    if (n == 0) break;
    x *= x;
  }
  return reciprocal ? 1.0 / r : r;
}

double ets_forecast(double level, double trend, double phi, std::span<const double> slots, std::uint64_t n,
                    std::uint64_t h) {
  // Rows 0..n-1 used slots by row mod m, and horizon h is row n + h - 1. So n = 8, m = 4, h = 1
  // reads slot 0.
  const double c = slots.empty() ? 0.0 : slots[(h + n - 1) % slots.size()];
  return c + (level + ets_damped_trend_sum(phi, h) * trend);
}

}  // namespace

double ets_damped_trend_sum(double damping_phi, std::uint64_t h) {
  // Within one machine epsilon of 1 the trend is undamped, and the sum is h. Otherwise it is phi(1
  // - phi^h) / (1 - phi); phi = 0.5 and h = 2 give 0.5 * 0.75 / 0.5 = 0.75, which is 0.5 + 0.25.
  if (std::abs(damping_phi - 1.0) <= 2.220446049250313e-16) return static_cast<double>(h);
  return (1.0 - powi(damping_phi, static_cast<std::int32_t>(h))) * damping_phi / (1.0 - damping_phi);
}

double ets_forecast_value(const EtsSeriesState& state, std::uint64_t h) {
  // A static empty vector gives non-seasonal states something to bind the slot span to.
  static const std::vector<double> kNoSlots;
  return ets_forecast(state.level, state.trend, state.damping_phi,
                      state.seasonal_indices ? *state.seasonal_indices : kNoSlots, state.history_length, h);
}

CoreResult<EtsSeriesState> fit_ets_series(std::string_view series_id, std::span<const ForecastRow> rows,
                                          std::optional<std::uint64_t> season_length, double alpha, double beta,
                                          std::optional<double> gamma, double damping_phi) {
  const std::vector<double> y = local_detail::targets_of(rows);
  OSTREL_TRY(EtsStart start, ets_start(series_id, y, season_length));
  const std::size_t n = y.size();
  EtsSeriesState out;
  for (auto* path : {&out.fitted_values, &out.residuals, &out.level_values, &out.trend_values, &out.seasonal_values})
    path->resize(n);
  const double s0 = start.slots.empty() ? 0.0 : start.slots[0];
  // Row 0 seeds the recursion and is not forecast, so it is stored as fitted exactly with a zero
  // residual.
  out.fitted_values[0] = y[0];
  out.residuals[0] = 0.0;
  out.level_values[0] = start.level;
  out.trend_values[0] = start.trend;
  out.seasonal_values[0] = s0;
  double level = start.level;
  double trend = start.trend;
  // An absent gamma becomes 0, which has no effect because the slot span is then empty.
  const EtsRates rates{alpha, beta, gamma.value_or(0.0), damping_phi};
  ets_recursion(y, rates, level, trend, start.slots,
                [&](std::size_t i, double fitted, double residual, double l, double b, double s) {
                  out.fitted_values[i] = fitted;
                  out.residuals[i] = residual;
                  out.level_values[i] = l;
                  out.trend_values[i] = b;
                  out.seasonal_values[i] = s;
                });
  // These are the slots as left after the last row, so forecasting continues from the final
  // seasonal state.
  if (season_length) out.seasonal_indices = std::move(start.slots);
  out.history_length = n;
  out.level = level;
  out.trend = trend;
  out.damping_phi = damping_phi;
  out.last_timestamp = rows.back().timestamp;
  return out;
}

// ---- ETSForecaster -----------------------------------------------------------

CoreResult<ETSForecaster> new_ets_forecaster(std::optional<double> gamma, std::optional<std::uint64_t> season_length,
                                             double alpha, double beta) {
  OSTREL_TRY_VOID(validate_ets_parameters(gamma, season_length, alpha, beta, 1.0));
  // Damping is fixed at 1.0, which is the undamped path in ets_damped_trend_sum.
  return ETSForecaster(gamma, season_length, alpha, beta, 1.0);
}

CoreResult<void> ETSForecaster::fit(const ForecastFrame& frame) {
  OSTREL_TRY_VOID(require_complete_regular_frame(frame, "ets"));
  FittedLocalState state = build_fitted_local_state(frame, {});
  const std::vector<const local_detail::SeriesEntry*> series = local_detail::series_entries(state);
  // Series are fitted independently through map_series; a failure from any one series fails the
  // whole fit.
  OSTREL_TRY(std::vector<EtsSeriesState> states,
             local_detail::map_series<EtsSeriesState>(series.size(), [&](std::size_t i) {
               return fit_ets_series(series[i]->first, series[i]->second, season_length_, alpha_, beta_, gamma_,
                                     damping_phi_);
             }));
  ETSFittedState fitted{std::move(state.frame), {}};
  for (std::size_t i = 0; i < series.size(); ++i)
    fitted.series.emplace_hint(fitted.series.end(), series[i]->first, std::move(states[i]));
  fitted_ = std::move(fitted);
  return {};
}

// The model name is a parameter so that AutoETSForecaster can label the same predictions with its
// own name.
CoreResult<ForecastResult> ETSForecaster::predict_as(std::uint64_t horizon, std::string_view model) const {
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  OSTREL_TRY_VOID(require_fitted(fitted_.has_value()));
  return predict_fitted_series(fitted_->series, fitted_->frame.frequency, horizon, model,
                               [&](const EtsSeriesState& state, std::span<double> means) {
                                 for (std::size_t h = 0; h < means.size(); ++h)
                                   means[h] = ets_forecast_value(state, h + 1);
                               });
}

CoreResult<ForecastResult> ETSForecaster::predict(std::uint64_t horizon) const { return predict_as(horizon, name()); }

json::Value ETSForecaster::metadata_json() const {
  return json::Value::object({{"alpha", json::Value::number(alpha_)},
                              {"beta", json::Value::number(beta_)},
                              {"damping_phi", json::Value::number(damping_phi_)},
                              {"gamma", gamma_ ? json::Value::number(*gamma_) : json::Value::null()},
                              {"model", json::Value::string("ets")},
                              {"season_length", season_length_ ? json::Value::pos_int(*season_length_)
                                                               : json::Value::null()}});
}

// Returns null before any fit or for an unknown id. The pointer refers to storage owned by this
// forecaster.
const EtsSeriesState* ETSForecaster::series_state(std::string_view series_id) const {
  if (!fitted_) return nullptr;
  auto it = fitted_->series.find(std::string(series_id));
  return it == fitted_->series.end() ? nullptr : &it->second;
}

// Each accessor below returns null in exactly the cases where series_state does.
const std::vector<double>* ets_series_fitted_values(const ETSForecaster& f, std::string_view id) {
  const EtsSeriesState* s = f.series_state(id);
  return s ? &s->fitted_values : nullptr;
}
const std::vector<double>* ets_series_residuals(const ETSForecaster& f, std::string_view id) {
  const EtsSeriesState* s = f.series_state(id);
  return s ? &s->residuals : nullptr;
}
const std::vector<double>* ets_series_level_values(const ETSForecaster& f, std::string_view id) {
  const EtsSeriesState* s = f.series_state(id);
  return s ? &s->level_values : nullptr;
}
const std::vector<double>* ets_series_trend_values(const ETSForecaster& f, std::string_view id) {
  const EtsSeriesState* s = f.series_state(id);
  return s ? &s->trend_values : nullptr;
}
const std::vector<double>* ets_series_seasonal_values(const ETSForecaster& f, std::string_view id) {
  const EtsSeriesState* s = f.series_state(id);
  return s ? &s->seasonal_values : nullptr;
}

// ---- AutoETSForecaster --------------------------------------------------------

CoreResult<AutoETSForecaster> new_auto_ets_forecaster(std::span<const double> alpha_grid,
                                                      std::span<const double> beta_grid,
                                                      std::span<const std::optional<double>> gamma_grid,
                                                      std::span<const double> damping_phi_grid,
                                                      std::optional<std::uint64_t> season_length) {
  // All four grids are checked for emptiness before any value is checked.
  if (alpha_grid.empty()) return boosting::invalid_input("auto_ets alpha_grid must not be empty");
  if (beta_grid.empty()) return boosting::invalid_input("auto_ets beta_grid must not be empty");
  if (gamma_grid.empty()) return boosting::invalid_input("auto_ets gamma_grid must not be empty");
  if (damping_phi_grid.empty()) return boosting::invalid_input("auto_ets damping_phi_grid must not be empty");
  for (double a : alpha_grid) OSTREL_TRY_VOID(require_open_unit_rate(a, "alpha"));
  for (double b : beta_grid) OSTREL_TRY_VOID(require_closed_unit_rate(b, "beta"));
  // Each gamma is validated against season_length, with fixed alpha, beta and damping values so
  // that only gamma varies.
  for (const auto& g : gamma_grid) OSTREL_TRY_VOID(validate_ets_parameters(g, season_length, 0.5, 0.1, 1.0));
  // Damping must lie in the open unit interval here, so the undamped 1.0 that ETSForecaster uses
  // cannot be a candidate.
  for (double phi : damping_phi_grid) OSTREL_TRY_VOID(require_open_unit_rate(phi, "damping_phi"));
  return AutoETSForecaster({alpha_grid.begin(), alpha_grid.end()}, {beta_grid.begin(), beta_grid.end()},
                           {gamma_grid.begin(), gamma_grid.end()}, {damping_phi_grid.begin(), damping_phi_grid.end()},
                           season_length);
}

CoreResult<AutoETSForecaster> default_auto_ets_forecaster(std::optional<std::uint64_t> season_length) {
  std::vector<std::optional<double>> gammas;
  // Without a season, the gamma grid holds a single absent gamma so that the grid is not empty.
  if (season_length)
    gammas.assign(kDefaultEtsSeasonalGammaGrid.begin(), kDefaultEtsSeasonalGammaGrid.end());
  else
    gammas.push_back(std::nullopt);
  return new_auto_ets_forecaster(kDefaultEtsAlphaGrid, kDefaultEtsBetaGrid, gammas, kDefaultEtsDampingPhiGrid,
                                 season_length);
}

namespace {

// One series as the search sees it: the training values with their start
// state (the same for every candidate, so computed once) and the holdout.
struct EtsScoringSeries {
  // id points at a key of the fit's local state, which outlives the search.
  const std::string* id = nullptr;
  std::span<const double> train;
  std::span<const double> holdout;
  EtsStart start;
};

// A candidate's error sum over the series, added in series order, or the
// first failing series' error.
struct EtsCandidateTotal {
  double error = 0.0;
  std::optional<boosting::CoreError> failure;
};

// Candidates per pool task: a function of the grid size alone, and each task
// walks every series once for all of its candidates, so a series is read
// from memory once per task.
std::size_t candidates_per_task(std::size_t candidates) { return candidates <= 64 ? 1 : (candidates + 63) / 64; }

}  // namespace

CoreResult<void> AutoETSForecaster::fit(const ForecastFrame& frame) {
  constexpr std::string_view kName = "auto_ets";
  OSTREL_TRY_VOID(require_complete_regular_frame(frame, kName));
  const FittedLocalState state = build_fitted_local_state(frame, {});
  // Two rows are needed without a season and two full cycles with one. checked_mul refuses a 2m
  // that overflows.
  std::uint64_t min_rows = 2;
  if (season_length_) {
    const std::optional<std::uint64_t> two_seasons = common::checked_mul(2, *season_length_);
    if (!two_seasons)
      return boosting::invalid_input("auto_ets seasonal history requirement overflowed the unsigned size type");
    min_rows = *two_seasons;
  }
  // A window of 0 means scoring uses in-sample one-step residuals instead of a holdout.
  OSTREL_TRY(const std::uint64_t w, select_validation_window(state.history_by_series, min_rows, kName));

  // Candidates in grid order: alpha outermost, damping innermost.
  std::vector<ETSParameters> candidates;
  candidates.reserve(alpha_grid_.size() * beta_grid_.size() * gamma_grid_.size() * damping_phi_grid_.size());
  for (double a : alpha_grid_)
    for (double b : beta_grid_)
      for (const auto& g : gamma_grid_)
        for (double phi : damping_phi_grid_) candidates.push_back({g, a, b, phi});

  // Targets once, then each series' training start state once.
  std::vector<std::vector<double>> values;
  values.reserve(state.history_by_series.size());
  std::vector<EtsScoringSeries> series;
  series.reserve(state.history_by_series.size());
  std::uint64_t count = 0;
  for (const auto& [id, rows] : state.history_by_series) {
    values.push_back(local_detail::targets_of(rows));
    const std::span<const double> y = values.back();
    // select_validation_window keeps every series at least w + min_rows long.
    series.push_back({&id, y.first(y.size() - w), y.last(w), {}});
    // Each series adds w holdout forecasts, or its n - 1 one-step residuals when w is 0. Two
    // series of 10 rows with w = 3 give count = 6.
    count += w > 0 ? w : y.size() - 1;
  }
  auto starts = local_detail::map_series<EtsStart>(
      series.size(), [&](std::size_t i) { return ets_start(*series[i].id, series[i].train, season_length_); });
  std::optional<boosting::CoreError> start_failure;
  // A start failure is kept rather than returned. It is copied to every candidate below and
  // surfaces in the first iteration of the scoring loop.
  if (!starts) {
    start_failure = std::move(starts).error();
  } else {
    for (std::size_t i = 0; i < series.size(); ++i) series[i].start = std::move((*starts)[i]);
  }

  std::vector<EtsCandidateTotal> totals(candidates.size());
  if (start_failure) {
    for (auto& t : totals) t.failure = start_failure;
  } else {
    const std::size_t per_task = candidates_per_task(candidates.size());
    std::atomic<bool> stopped{false};
    // Each block writes only the totals in its own [begin, end) range, so tasks never share a
    // total.
    common::for_blocks(candidates.size(), per_task, [&](std::size_t begin, std::size_t end) {
      // One slot buffer per block is reused across candidates instead of being allocated per
      // candidate.
      std::vector<double> slots;
      for (const EtsScoringSeries& s : series) {
        // A block runs its candidates over every series: Ctrl-C stops it between series.
        if (stopped.load(std::memory_order_relaxed) || common::interrupt_requested()) {
          // Setting the shared flag makes every other block stop at its next series.
          stopped.store(true, std::memory_order_relaxed);
          return;
        }
        for (std::size_t c = begin; c < end; ++c) {
          EtsCandidateTotal& total = totals[c];
          // A candidate that has already failed skips the remaining series, so it keeps the error
          // of the first series that failed.
          if (total.failure) continue;
          const ETSParameters& p = candidates[c];
          const EtsRates rates{p.alpha, p.beta, p.gamma.value_or(0.0), p.damping_phi};
          // The recursion overwrites slots, so each candidate starts from a fresh copy of the
          // series' start slots.
          slots.assign(s.start.slots.begin(), s.start.slots.end());
          double level = s.start.level;
          double trend = s.start.trend;
          double error = 0.0;
          if (w == 0) {
            // This path does no finiteness check here; a non-finite sum is refused later when its
            // MSE is checked.
            ets_recursion(s.train, rates, level, trend, slots,
                          [&](std::size_t, double, double residual, double, double, double) {
                            error += residual * residual;
                          });
          } else {
            ets_recursion(s.train, rates, level, trend, slots,
                          [](std::size_t, double, double, double, double, double) {});
            // Forecasts for horizons 1..w from the end of training are compared with the holdout
            // rows in order.
            for (std::size_t i = 0; i < w; ++i) {
              const double diff =
                  ets_forecast(level, trend, p.damping_phi, slots, s.train.size(), i + 1) - s.holdout[i];
              error += diff * diff;
            }
            if (!std::isfinite(error)) {
              total.failure = boosting::CoreError::invalid_input(
                  fmt::format("series {} {} validation error must be finite", *s.id, kName));
              continue;
            }
          }
          total.error += error;
        }
      }
    });
    // An interrupt returns before any score is built or any state is changed.
    if (stopped.load()) return std::unexpected(boosting::CoreError::interrupted());
  }

  std::vector<ETSValidationScore> scores;
  scores.reserve(candidates.size());
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    // Candidates are checked in grid order, so the first failing candidate's error is the one
    // returned.
    if (totals[c].failure) return std::unexpected(std::move(*totals[c].failure));
    if (count == 0)
      return boosting::invalid_input(fmt::format("{} validation produced no held-out forecasts", kName));
    // The MSE pools squared errors over all series. For example, a total of 12 over a count of 6
    // gives an MSE of 2.
    const double mse = totals[c].error / static_cast<double>(count);
    if (!std::isfinite(mse)) return boosting::invalid_input(fmt::format("{} validation MSE must be finite", kName));
    const ETSParameters& p = candidates[c];
    scores.push_back({p.gamma, p.alpha, p.beta, p.damping_phi, mse});
  }
  // This is reached only when the candidate list is empty, because the count check sits inside the
  // loop.
  if (scores.empty()) return boosting::invalid_input("auto_ets candidate grid must not be empty");
  OSTREL_TRY(const std::size_t best, select_ets_score(scores));
  const ETSParameters chosen = candidates[best];
  // The chosen tuple, including damping, is checked as a whole before the refit.
  OSTREL_TRY_VOID(validate_ets_parameters(chosen.gamma, season_length_, chosen.alpha, chosen.beta, chosen.damping_phi));
  ETSForecaster inner(chosen.gamma, season_length_, chosen.alpha, chosen.beta, chosen.damping_phi);
  // The refit uses the whole frame, holdout included, so the kept states cover every row.
  OSTREL_TRY_VOID(inner.fit(frame));

  // Members change only after every step has succeeded, so a failed fit leaves the earlier
  // selection in place.
  selected_ = chosen;
  validation_window_ = w;
  validation_scores_ = std::move(scores);
  fitted_ = std::move(inner);
  return {};
}

CoreResult<ForecastResult> AutoETSForecaster::predict(std::uint64_t horizon) const {
  // Prediction delegates to the refit inner forecaster, under this forecaster's own name.
  OSTREL_TRY_VOID(require_fitted(fitted_.has_value()));
  return fitted_->predict_as(horizon, name());
}

json::Value AutoETSForecaster::metadata_json() const {
  // Before any successful fit, selected is null.
  json::Value selected = json::Value::null();
  if (selected_)
    selected = json::Value::object(
        {{"alpha", json::Value::number(selected_->alpha)},
         {"beta", json::Value::number(selected_->beta)},
         {"damping_phi", json::Value::number(selected_->damping_phi)},
         {"gamma", selected_->gamma ? json::Value::number(*selected_->gamma) : json::Value::null()}});
  return json::Value::object(
      {{"model", json::Value::string("auto_ets")},
       {"season_length", season_length_ ? json::Value::pos_int(*season_length_) : json::Value::null()},
       {"selected", std::move(selected)},
       {"validation_scores", validation_scores_json(validation_scores_)},
       {"validation_window", validation_window_ ? json::Value::pos_int(*validation_window_) : json::Value::null()}});
}

}  // namespace ostrel::forecast
