/*
 * Turns a fitted piecewise-linear seasonal state into point forecasts with intervals, posterior
 * samples, quantiles and per-step component breakdowns. Every output runs one pool task per fitted
 * series through for_each_series. That helper turns allocation failures into errors, keeps one
 * error slot per series and reports the lowest-index failure. Within a task,
 * piecewise_step_prediction evaluates trend, design row, adjustment, shock and mean for each step.
 * Interval bounds, quantiles or draws are then derived from that step. Room is checked against
 * physical memory before large outputs are built. Samples and quantiles are written straight to
 * JSON text, and their value forms parse that text back.
 */
#include "forecast/pwlinear/predict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "common/memory.hpp"
#include "common/pool.hpp"
#include "common/json/json.hpp"
#include "common/json/writer.hpp"
#include "common/size_math.hpp"
#include "common/time/text.hpp"
#include "forecast/local/predict_rows.hpp"
#include "forecast/normal_quantile.hpp"
#include "forecast/pwlinear/check.hpp"
#include "forecast/pwlinear/components.hpp"
#include "forecast/pwlinear/fit.hpp"
#include "forecast/pwlinear/fit_support.hpp"
#include "forecast/pwlinear/forecaster.hpp"
#include "forecast/time/frequency.hpp"

namespace ostrel::forecast {

namespace {

using boosting::CoreResult;
using boosting::invalid_input;
namespace json = common::json;

// Under logistic growth the configuration check guarantees a cap, so its
// absence is a broken invariant, reported rather than read.
std::unexpected<boosting::CoreError> missing_logistic_cap() { return invalid_input("validated logistic cap"); }

// Maps a link value into [floor, cap] through piecewise_logistic. For example, where
// piecewise_logistic(x) is 0.5, floor 0 and cap 10 give 5.
double logistic_map(double cap, double floor, double x) { return floor + (cap - floor) * piecewise_logistic(x); }

// d^n by repeated squaring.
double integer_power(double d, std::int32_t n) {
  // Consumes exponent bits from the lowest up. For n = 5 (binary 101), result picks up d and then
  // d^4, giving d^5. n is read as unsigned, and its only caller passes h - 1, or 0 for h = 0.
  double result = 1.0;
  double base = d;
  for (auto e = static_cast<std::uint32_t>(n); e != 0; e >>= 1) {
    if (e & 1u) result *= base;
    base *= base;
  }
  return result;
}

// A per-series entry for step h wins over the global table. A step listed in neither gets 1.0,
// which leaves the mean equal to base plus shock.
double trend_adjustment(const PiecewiseLinearSeasonalConfig& c, const std::string& id, std::uint64_t h) {
  if (const auto s = c.trend_adjustments_by_series.find(id); s != c.trend_adjustments_by_series.end())
    if (const auto k = s->second.find(h); k != s->second.end()) return k->second;
  if (const auto k = c.trend_adjustments.find(h); k != c.trend_adjustments.end()) return k->second;
  return 1.0;
}

double residual_shock(const PiecewiseLinearSeasonalConfig& c, std::span<const double> r, std::uint64_t h) {
  // No shock when the window is 0, the scale is not positive (NaN included, through the negated
  // comparison) or there are no residuals.
  if (c.residual_shock_window == 0 || !(c.residual_shock_scale > 0.0) || r.empty()) return 0.0;
  // The window is clamped to the residual count, so a window of 5 over 3 residuals averages all 3.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(r.size(), c.residual_shock_window));
  const auto tail = r.subspan(r.size() - k);
  // Sign of the oldest residual in the window. Any later residual with the other sign, a zero or a
  // non-finite value cancels the whole shock.
  const bool negative = std::signbit(tail.front());
  double sum = 0.0;
  for (double v : tail) {
    if (!std::isfinite(v) || v == 0.0 || std::signbit(v) != negative) return 0.0;
    sum += v;
  }
  // Decay starts at exponent 0 on step 1, so shock = scale × mean × decay^(h-1). Example: tail {2,
  // 4}, scale 0.5, decay 0.8 and h = 3 give 0.5 × 3 × 0.64 = 0.96.
  const auto exponent = static_cast<std::int32_t>(h == 0 ? 0 : h - 1);
  return c.residual_shock_scale * (sum / static_cast<double>(k)) * integer_power(c.residual_shock_decay, exponent);
}

// sqrt(x' C x) (u rho) when the covariance matches the row, else 0.
double link_std_error(const FittedPiecewiseLinearSeasonalSeries& s, const PiecewiseLinearSeasonalConfig& c,
                      std::span<const double> x) {
  const double u = c.coefficient_uncertainty_scale;
  const double rho = s.transformed_residual_scale;
  const std::size_t n = x.size();
  const auto& cov = s.coefficient_covariance;
  // Returns 0, not an error, unless both scales are positive and the covariance has n rows. A row
  // of the wrong length below also gives 0.
  if (!(u > 0.0) || !(rho > 0.0) || n == 0 || cov.size() != n) return 0.0;
  double form = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (cov[i].size() != n) return 0.0;
    double inner = 0.0;
    // inner is row i of C times x, so form accumulates x' C x.
    for (std::size_t j = 0; j < n; ++j) inner += cov[i][j] * x[j];
    form += x[i] * inner;
  }
  // Rounding can push the form slightly below zero, so it is clamped. A NaN form passes through
  // std::max and is caught by the isfinite test.
  const double q = std::max(form, 0.0);
  if (!(std::isfinite(q) && q > 0.0)) return 0.0;
  // Example: x' C x = 4, u = 1.5 and rho = 2 give sqrt(4) × 3 = 6.
  const double e = std::sqrt(q) * (u * rho);
  return std::isfinite(e) ? e : 0.0;
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// a * b * c records of `bytes` each must fit this machine's memory.
CoreResult<void> check_record_room(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t bytes,
                                   std::string_view what) {
  auto too_many = [&] {
    return invalid_input(
        fmt::format("forecast horizon is too large: {} x {} x {} {} do not fit in memory", a, b, c, what));
  };
  // Product of the record size and the three counts, with overflow detected. An overflowing
  // product, or one above physical memory, is refused with the counts in the message.
  const std::optional<std::uint64_t> total = common::checked_product({bytes, a, b, c});
  if (!total || *total > common::physical_memory_bytes()) return too_many();
  return {};
}

struct SeriesEntry {
  const std::string* id;
  const FittedPiecewiseLinearSeasonalSeries* series;
};

// Index k is the k-th series in ascending id order. The same index addresses every per-series
// result vector below, and the pointers stay valid while the state is unchanged.
std::vector<SeriesEntry> series_entries(const FittedPiecewiseLinearSeasonalState& state) {
  std::vector<SeriesEntry> out;
  out.reserve(state.series.size());
  for (const auto& [id, s] : state.series) out.push_back({&id, &s});
  return out;
}

// One pool task per series; `job(k)` fills the k-th result. The first
// failure in series order is returned; after a failure the later tasks skip
// their work.
template <class Job>
CoreResult<void> for_each_series(std::size_t count, Job&& job) {
  std::vector<std::optional<boosting::CoreError>> failures(count);
  common::LowestFailure failed(count);
  common::for_each_index(
      count,
      [&](std::size_t k) {
        if (failed.after_failure(k)) return;
        CoreResult<void> r = [&]() -> CoreResult<void> {
          try {
            // Allocation and length failures thrown by the job become InvalidInput in this series'
            // slot instead of leaving the pool task.
            return job(k);
          } catch (const std::bad_alloc&) {
            return invalid_input("piecewise linear seasonal prediction does not fit in memory");
          } catch (const std::length_error&) {
            return invalid_input("piecewise linear seasonal prediction does not fit in memory");
          }
        }();
        if (!r) {
          failures[k] = std::move(r).error();
          failed.note(k);
        }
      },
      local_work_block(count));
  // Slots are scanned in index order, so the reported error is the lowest-index one, whichever
  // task finished first.
  for (auto& f : failures)
    if (f) return std::unexpected(std::move(*f));
  return {};
}

// for_each_series over the fitted series with what their steps need:
// `job(k, context, rmse, row)`, rmse the series' residual scale and row the
// design-row buffer of its layout.
template <class Job>
CoreResult<void> for_each_series_context(const FittedPiecewiseLinearSeasonalState& state,
                                         const PiecewiseLinearSeasonalConfig& config, Job&& job) {
  // A layout depends only on the changepoint count, so one layout is built per distinct count and
  // shared by every series with that count.
  OSTREL_TRY(const auto layouts, piecewise_layouts_for(state.series, config));
  const std::vector<SeriesEntry> entries = series_entries(state);
  return for_each_series(entries.size(), [&](std::size_t k) -> CoreResult<void> {
    const SeriesEntry& e = entries[k];
    const PiecewiseDesignLayout& layout = layouts.at(e.series->changepoints.size());
    const PiecewiseSeriesContext ctx{e.id, e.series, &config, &layout};
    // Each task gets its own row buffer. It is overwritten at every step, so concurrent series
    // never share it.
    std::vector<double> row(layout.feature_count);
    return job(k, ctx, piecewise_series_residual_scale(e.series->residuals), std::span<double>(row));
  });
}

json::Value timestamp_value(const common::DateTime& t) { return json::Value::string(common::seconds_text(t)); }

// The value forms of the samples and quantiles are their texts read back,
// so that they hold exactly what users get.
CoreResult<json::Value> read_back(const std::string& text, std::string_view what) {
  // Text that fails to parse is reported as a serialization error naming the output.
  auto value = json::parse_text(text);
  if (!value)
    return std::unexpected(boosting::CoreError::serialization(
        fmt::format("failed to serialize piecewise linear seasonal {}: {}", what, value.error().display())));
  return std::move(*value);
}

json::Value columns_value(std::initializer_list<std::string_view> names) {
  std::vector<json::Value> items;
  for (std::string_view n : names) items.push_back(json::Value::string(std::string(n)));
  return json::Value::array(std::move(items));
}

// The slope factor w of the prediction-scale trend draws.
double draw_slope(const PiecewiseStep& step, const PiecewiseLinearSeasonalConfig& c) {
  // Non-logistic growth, or a step without a cap, uses slope factor 1.
  if (c.growth != PiecewiseLinearGrowth::Logistic || !step.bounds.cap) return 1.0;
  // The absolute slope of the logistic mean at the step's linear predictor scales the trend draws.
  return std::fabs(logistic_mean_slope(*step.bounds.cap, step.bounds.floor, c.growth,
                                       step.prediction.linear_predictor));
}

PiecewiseTrendDrawInputs step_draw_inputs(const PiecewiseSeriesContext& ctx, const PiecewiseStep& step,
                                          std::uint64_t h, std::uint64_t hash) {
  // Aggregate order: series hash, step, elapsed days of the step, last training elapsed days,
  // trend-change scale, slope factor.
  return {hash, h, step.t, ctx.series->last_elapsed_days, ctx.series->trend_delta_scale,
          draw_slope(step, *ctx.config)};
}

PiecewiseStepSpread step_spread(const FittedPiecewiseLinearSeasonalSeries& s, double rmse) {
  // The link-scale spread falls back to the response RMSE when the stored transformed scale is not
  // positive, for example 0 or NaN.
  return {rmse, s.transformed_residual_scale > 0.0 ? s.transformed_residual_scale : rmse};
}

const PiecewiseLinearSeasonalConfig& config_of(const PiecewiseLinearSeasonalForecaster& f) { return f.config; }

CoreResult<const FittedPiecewiseLinearSeasonalState*> fitted_of(const PiecewiseLinearSeasonalForecaster& f) {
  OSTREL_TRY_VOID(require_fitted(f.fitted.has_value()));
  return &*f.fitted;
}

// The per-series jobs of the JSON outputs: `build(context, row, h, out)` for
// h = 1..horizon, records gathered series by series.
template <class Build>
CoreResult<std::vector<json::Value>> series_output_records(const PiecewiseLinearSeasonalForecaster& forecaster,
                                                           std::uint64_t horizon, std::uint64_t per_step,
                                                           Build&& build) {
  const FittedPiecewiseLinearSeasonalState& state = *forecaster.fitted;
  const PiecewiseLinearSeasonalConfig& config = forecaster.config;
  // Each record is budgeted at 16 json::Value sizes. The quantile text output uses the same
  // figure.
  OSTREL_TRY_VOID(check_record_room(state.series.size(), horizon, per_step, 16 * sizeof(json::Value), "records"));
  std::vector<std::vector<json::Value>> records(state.series.size());
  OSTREL_TRY_VOID(for_each_series_context(state, config, [&](std::size_t k, const PiecewiseSeriesContext& ctx,
                                                             double rmse, std::span<double> row) -> CoreResult<void> {
    // Reserves horizon × per_step records so the buffer does not grow step by step.
    records[k].reserve(static_cast<std::size_t>(horizon * per_step));
    for (std::uint64_t h = 1; h <= horizon; ++h) {
      // Interrupt checked once per step, so a long run can be cancelled between steps.
      OSTREL_TRY_VOID(boosting::check_interrupt());
      OSTREL_TRY_VOID(build(ctx, rmse, row, h, records[k]));
    }
    return {};
  }));
  std::size_t total = 0;
  for (const auto& r : records) total += r.size();
  std::vector<json::Value> out;
  out.reserve(total);
  for (auto& r : records)
    for (auto& v : r) out.push_back(std::move(v));
  return out;
}

}  // namespace

CoreResult<void> check_piecewise_prediction_room(std::size_t series, std::uint64_t horizon,
                                                 std::size_t interval_levels) {
  // Each row is budgeted with max(levels, 1) slots, so zero levels still counts the point rows.
  // Each slot is sized for an interval, a prediction and a timestamp.
  return check_record_room(series, horizon, std::max<std::size_t>(interval_levels, 1),
                           sizeof(ForecastIntervalPrediction) + sizeof(ForecastPrediction) + sizeof(common::DateTime),
                           "forecast rows");
}

CoreResult<std::map<std::size_t, PiecewiseDesignLayout>> piecewise_layouts_for(
    const std::map<std::string, FittedPiecewiseLinearSeasonalSeries>& series,
    const PiecewiseLinearSeasonalConfig& config) {
  std::map<std::size_t, PiecewiseDesignLayout> out;
  for (const auto& [id, s] : series) {
    const std::size_t k = s.changepoints.size();
    // The first series with a given changepoint count builds the layout, and its id is passed to
    // the layout builder.
    if (out.contains(k)) continue;
    OSTREL_TRY(PiecewiseDesignLayout layout, piecewise_seasonal_design_layout(config, k, id));
    out.emplace(k, std::move(layout));
  }
  return out;
}

// Evaluates one future step of one series. It overwrites row with the design row for timestamp and
// returns trend, base, adjustment, shock, and the mean with its coefficient standard errors.
// Callers that read row afterwards, such as the components output, depend on that overwrite.
CoreResult<PiecewiseStep> piecewise_step_prediction(const PiecewiseSeriesContext& ctx,
                                                    const common::DateTime& timestamp, std::uint64_t h,
                                                    std::span<double> row) {
  const FittedPiecewiseLinearSeasonalSeries& s = *ctx.series;
  const PiecewiseLinearSeasonalConfig& c = *ctx.config;
  const bool logistic = c.growth == PiecewiseLinearGrowth::Logistic;
  PiecewiseStep step;
  // Elapsed days from the series' training origin, so a future step's t lies past
  // last_elapsed_days.
  step.t = piecewise_elapsed_days(s.start_timestamp, timestamp);
  const PiecewiseCovariateSource source = PiecewiseCovariateSource::future(ctx.series_id, h);
  OSTREL_TRY(step.bounds, resolve_piecewise_seasonal_bounds(source, c));
  if (logistic && !step.bounds.cap) return missing_logistic_cap();
  // The trend is evaluated with no cap, keeping only the floor. Under logistic growth the cap is
  // applied afterwards through logistic_map.
  step.trend_linear = piecewise_seasonal_trend_value(s.coefficients, step.t, s.changepoints,
                                                     PiecewiseBounds{std::nullopt, step.bounds.floor}, c);
  step.trend = logistic ? logistic_map(*step.bounds.cap, step.bounds.floor, step.trend_linear) : step.trend_linear;

  // The design gets the calendar day, a multiplier derived from the trend, the changepoints, the
  // regressor statistics and the layout. The row is written in the layout order that the
  // coefficients follow.
  const PiecewiseDesignContext design{source,        piecewise_calendar_day(timestamp),
                                      piecewise_seasonal_multiplier(step.trend, c),
                                      s.changepoints, &c, &s.regressor_stats, ctx.layout};
  OSTREL_TRY_VOID(piecewise_seasonal_design_row(step.t, design, row));
  const double eta = piecewise_linear_predictor(row, s.coefficients);
  step.base = logistic ? logistic_map(*step.bounds.cap, step.bounds.floor, eta) : eta;
  step.adjustment = trend_adjustment(c, *ctx.series_id, h);
  step.shock = residual_shock(c, s.residuals, h);

  PiecewiseStepPrediction& p = step.prediction;
  p.linear_predictor = eta;
  // The mean is base + (adjustment − 1) × trend + shock. Example: base 100, trend 80, adjustment
  // 1.1 and shock −2 give 188 − 80 − 2 = 106.
  p.mean = ((step.base + step.adjustment * step.trend) - step.trend) + step.shock;
  const double link = link_std_error(s, c, row);
  p.link_coefficient_std_error = link;
  // Under logistic growth, the link-scale error is scaled by the absolute logistic slope at eta,
  // and a non-finite product becomes 0.
  p.coefficient_std_error =
      logistic ? finite_or_zero(link * std::fabs(logistic_mean_slope(*step.bounds.cap, step.bounds.floor, c.growth, eta)))
               : link;
  return step;
}

// Appends one interval per configured level to out, after checking that both spreads are finite
// and nonnegative.
CoreResult<void> piecewise_seasonal_intervals(const ForecastPrediction& key, const PiecewiseStep& step,
                                              const PiecewiseTrendDrawInputs& draws,
                                              const PiecewiseStepSpread& spread,
                                              const PiecewiseLinearSeasonalConfig& c,
                                              std::vector<ForecastIntervalPrediction>& out) {
  // With no levels nothing is checked or appended, and no trend draws are computed.
  if (c.interval_levels.empty()) return {};
  if (!std::isfinite(spread.rmse) || spread.rmse < 0.0)
    return invalid_input("piecewise seasonal residual scale must be finite and nonnegative");
  const double s_resp = step.prediction.coefficient_std_error;
  if (!std::isfinite(s_resp) || s_resp < 0.0)
    return invalid_input("piecewise seasonal coefficient uncertainty scale must be finite and nonnegative");
  const double s_link = step.prediction.link_coefficient_std_error;
  // Coefficient and residual errors combine as independent terms: s_resp 3 and rmse 4 give
  // sigma_total 5.
  const double sigma_total = std::sqrt(s_resp * s_resp + spread.rmse * spread.rmse);
  const double sigma_link = std::sqrt(s_link * s_link + spread.link_scale * spread.link_scale);
  const bool logistic = c.growth == PiecewiseLinearGrowth::Logistic;
  // Only the list of the growth's scale is read; select its order statistics once for all levels.
  const DrawQuantiles used =
      piecewise_trend_draw_quantiles(draws, c, !logistic, interval_quantile_levels(c.interval_levels));
  for (const double level : c.interval_levels) {
    double lower = 0.0;
    double upper = 0.0;
    // Three cases. Logistic growth builds bounds on the link scale and clamps them into [floor,
    // cap]. With trend draws, draw quantiles are combined with the normal band. With no draws, a
    // symmetric normal band around the mean is used.
    if (logistic) {
      if (!step.bounds.cap) return missing_logistic_cap();
      std::tie(lower, upper) = link_interval_bounds(used, step.bounds.cap, step.bounds.floor, c.growth,
                                                    step.prediction.linear_predictor, sigma_link, level);
      lower = std::fmax(lower, step.bounds.floor);
      upper = std::fmin(upper, *step.bounds.cap);
    } else if (!used.empty()) {
      std::tie(lower, upper) = response_interval_bounds(used, key.mean, sigma_total, level);
    } else {
      // Two-sided level: 0.9 takes the 0.95 normal quantile, about 1.645, so mean 10 with sigma 2
      // gives about [6.71, 13.29].
      const double z = inverse_normal_cdf((level + 1.0) / 2.0);
      lower = key.mean - z * sigma_total;
      upper = key.mean + z * sigma_total;
    }
    // The interval copies the point prediction's series id, timestamp, horizon and model, in
    // aggregate order.
    out.push_back({key.series_id, key.timestamp, key.horizon, key.model, level, lower, upper});
  }
  return {};
}

namespace {

// The values of the quantile records of one step, in level order.
CoreResult<void> step_quantile_values(double mean, const PiecewiseStep& step, const PiecewiseTrendDrawInputs& draws,
                                      const PiecewiseStepSpread& spread, std::span<const double> levels,
                                      const PiecewiseLinearSeasonalConfig& c, std::vector<double>& values) {
  // The buffer is reused across calls and cleared so it holds only this step's values.
  values.clear();
  const double s_resp = step.prediction.coefficient_std_error;
  const double s_link = step.prediction.link_coefficient_std_error;
  const double sigma_total = std::sqrt(s_resp * s_resp + spread.rmse * spread.rmse);
  const double sigma_link = std::sqrt(s_link * s_link + spread.link_scale * spread.link_scale);
  const bool logistic = c.growth == PiecewiseLinearGrowth::Logistic;
  const DrawQuantiles used = piecewise_trend_draw_quantiles(draws, c, !logistic, levels);
  // Checked only when at least one level is requested, so an empty level list succeeds even
  // without a cap.
  if (logistic && !step.bounds.cap && !levels.empty()) return missing_logistic_cap();
  for (const double q : levels) {
    const double z = inverse_normal_cdf(q);
    const double sample = used.empty() ? 0.0 : used.at(q);
    double value = 0.0;
    if (logistic) {
      const double cap = *step.bounds.cap;
      const double floor = step.bounds.floor;
      const double x = used.empty() ? step.prediction.linear_predictor + z * sigma_link
                                    : (step.prediction.linear_predictor + sample) + z * sigma_link;
      // Keeps logistic quantiles strictly inside (floor, cap). eps is 1e-12 of the range with an
      // absolute minimum, so cap 100 and floor 0 give eps 1e-10.
      const double eps = std::max(std::fabs(cap - floor) * 1e-12, 0x1.0p-52);
      value = std::fmin(std::fmax(logistic_map(cap, floor, x), floor + eps), cap - eps);
    } else {
      // Additive case: the draw quantile shifts the mean before the normal term. Mean 10, sample
      // 1, z ≈ 1.2816 (q 0.9) and sigma 2 give about 13.56.
      value = used.empty() ? mean + z * sigma_total : (mean + sample) + z * sigma_total;
    }
    values.push_back(value);
  }
  return {};
}

}  // namespace

CoreResult<void> piecewise_seasonal_quantiles(const ForecastPrediction& key, const PiecewiseStep& step,
                                              const PiecewiseTrendDrawInputs& draws,
                                              const PiecewiseStepSpread& spread, std::span<const double> levels,
                                              const PiecewiseLinearSeasonalConfig& c, json::Writer& out) {
  // thread_local gives each pool thread one reusable buffer, so concurrent series never share it
  // and steps do not reallocate.
  thread_local std::vector<double> values;
  OSTREL_TRY_VOID(step_quantile_values(key.mean, step, draws, spread, levels, c, values));
  // The timestamp text is formatted once and reused for every level of the step.
  const std::string timestamp = common::seconds_text(key.timestamp);
  for (std::size_t j = 0; j < levels.size(); ++j) {
    // One object per level, with keys in alphabetical order. values[j] pairs with levels[j].
    out.begin_object();
    out.key("horizon");
    out.u64(key.horizon);
    out.key("mean");
    out.f64(key.mean);
    out.key("prediction");
    out.f64(values[j]);
    out.key("quantile");
    out.f64(levels[j]);
    out.key("series_id");
    out.string(key.series_id);
    out.key("timestamp");
    out.string(timestamp);
    out.end_object();
  }
  return {};
}

CoreResult<ForecastResult> run_piecewise_linear_seasonal_prediction(
    const PiecewiseLinearSeasonalForecaster& forecaster,
    const std::map<std::string, std::vector<common::DateTime>>& timestamps) {
  OSTREL_TRY(const FittedPiecewiseLinearSeasonalState* state, fitted_of(forecaster));
  const PiecewiseLinearSeasonalConfig& config = config_of(forecaster);
  std::uint64_t longest = 0;
  // The room check budgets every series at the length of the longest list.
  for (const auto& [id, list] : timestamps) longest = std::max<std::uint64_t>(longest, list.size());
  OSTREL_TRY_VOID(check_piecewise_prediction_room(state->series.size(), longest, config.interval_levels.size()));
  OSTREL_TRY(const auto layouts, piecewise_layouts_for(state->series, config));
  const std::vector<SeriesEntry> entries = series_entries(*state);
  std::vector<std::vector<ForecastPrediction>> predictions(entries.size());
  std::vector<std::vector<ForecastIntervalPrediction>> intervals(entries.size());
  const bool with_intervals = !config.interval_levels.empty();
  OSTREL_TRY_VOID(for_each_series(entries.size(), [&](std::size_t k) -> CoreResult<void> {
    const SeriesEntry& e = entries[k];
    // A fitted series without a timestamp list fails. Lists for ids that were not fitted are never
    // visited here.
    const auto list = timestamps.find(*e.id);
    if (list == timestamps.end())
      return invalid_input(fmt::format("missing prediction timestamps for series {}", *e.id));
    // Computed once per series, and only when intervals are asked for.
    const double rmse = with_intervals ? piecewise_series_residual_scale(e.series->residuals) : 0.0;
    const PiecewiseDesignLayout& layout = layouts.at(e.series->changepoints.size());
    const PiecewiseSeriesContext ctx{e.id, e.series, &config, &layout};
    // The id hash feeds the trend-draw inputs of every step, so draws depend on the id and not on
    // the series' index or thread.
    const std::uint64_t hash = piecewise_series_hash(*e.id);
    std::vector<double> row(layout.feature_count);
    auto& preds = predictions[k];
    preds.reserve(list->second.size());
    if (with_intervals) intervals[k].reserve(list->second.size() * config.interval_levels.size());
    // h counts list positions from 1, so the i-th given timestamp is step i whatever its distance
    // from the anchor. Shock, adjustment and covariates are keyed by that h.
    std::uint64_t h = 0;
    for (const common::DateTime& ts : list->second) {
      ++h;
      // Each step draws every trend sample when intervals are asked for.
      OSTREL_TRY_VOID(boosting::check_interrupt());
      OSTREL_TRY(const PiecewiseStep step, piecewise_step_prediction(ctx, ts, h, row));
      preds.push_back({*e.id, ts, h, std::string(kPiecewiseModelName), step.prediction.mean});
      if (!with_intervals) continue;
      OSTREL_TRY_VOID(piecewise_seasonal_intervals(preds.back(), step, step_draw_inputs(ctx, step, h, hash),
                                                   step_spread(*e.series, rmse), config, intervals[k]));
    }
    return {};
  }));
  std::size_t n_pred = 0;
  std::size_t n_int = 0;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    n_pred += predictions[k].size();
    n_int += intervals[k].size();
  }
  std::vector<ForecastPrediction> all_pred;
  std::vector<ForecastIntervalPrediction> all_int;
  all_pred.reserve(n_pred);
  all_int.reserve(n_int);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    std::move(predictions[k].begin(), predictions[k].end(), std::back_inserter(all_pred));
    std::move(intervals[k].begin(), intervals[k].end(), std::back_inserter(all_int));
  }
  return forecast_result_with_intervals(std::move(all_pred), std::move(all_int));
}

CoreResult<ForecastResult> predict_piecewise_linear_seasonal_at_timestamps(
    const PiecewiseLinearSeasonalForecaster& forecaster,
    const std::map<std::string, std::vector<common::DateTime>>& timestamps) {
  OSTREL_TRY(const FittedPiecewiseLinearSeasonalState* state, fitted_of(forecaster));
  // An empty map fails first. Then each fitted series, in id order, must have a nonempty, strictly
  // increasing list that starts after its last training timestamp.
  if (timestamps.empty()) return invalid_input("future_timestamps must contain at least one timestamp");
  for (const auto& [id, series] : state->series) {
    const auto list = timestamps.find(id);
    if (list == timestamps.end())
      return invalid_input(fmt::format("future_timestamps_by_series is missing fitted series {}", id));
    if (list->second.empty()) return invalid_input(fmt::format("future_timestamps for series {} must not be empty", id));
    // The check starts from last_timestamp, not the anchor. For example, a list {t+1, t+1} after a
    // last timestamp t fails on its second entry.
    common::DateTime previous = series.last_timestamp;
    for (const common::DateTime& t : list->second) {
      if (!(t > previous))
        return invalid_input(fmt::format(
            "future_timestamps for series {} must be strictly after the last training timestamp and increasing", id));
      previous = t;
    }
  }
  // Unknown ids are reported only after every fitted series has passed.
  for (const auto& [id, list] : timestamps)
    if (!state->series.contains(id))
      return invalid_input(fmt::format("future_timestamps_by_series contains unknown series {}", id));
  return run_piecewise_linear_seasonal_prediction(forecaster, timestamps);
}

CoreResult<ForecastResult> predict_piecewise_linear_seasonal_at_shared_timestamps(
    const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon,
    std::span<const common::DateTime> timestamps) {
  // Length is checked before the fitted state, so an unfitted forecaster with a wrong length
  // reports the length error.
  if (timestamps.size() != horizon)
    return invalid_input(fmt::format("future_timestamps length must match horizon; got {} timestamps for horizon {}",
                                     timestamps.size(), horizon));
  OSTREL_TRY(const FittedPiecewiseLinearSeasonalState* state, fitted_of(forecaster));
  std::map<std::string, std::vector<common::DateTime>> map;
  // Every fitted series gets its own copy of the shared list, and then the per-series validation
  // runs on it.
  for (const auto& [id, series] : state->series) map.emplace(id, std::vector(timestamps.begin(), timestamps.end()));
  return predict_piecewise_linear_seasonal_at_timestamps(forecaster, map);
}

namespace {

// The draws of one posterior sample of a step.
struct SampleDraw {
  double residual = 0.0;
  double coefficient = 0.0;
  double trend = 0.0;
  double prediction = 0.0;
};

// What every sample of a step shares.
struct SampleStep {
  common::DateTime timestamp;
  PiecewiseStep step;
  PiecewiseTrendDraws draws;
  std::uint64_t hash = 0;
};

CoreResult<SampleStep> sample_step(const PiecewiseSeriesContext& ctx, Frequency frequency, std::span<double> row,
                                   std::uint64_t h) {
  SampleStep out;
  // Samples step from last_timestamp, not from the anchor used by predict and components.
  OSTREL_TRY(out.timestamp, advance_timestamp(frequency, ctx.series->last_timestamp, h));
  OSTREL_TRY(out.step, piecewise_step_prediction(ctx, out.timestamp, h, row));
  out.hash = piecewise_series_hash(*ctx.series_id);
  // Trend draws for the step are filled before the cap check, and then a logistic step without a
  // cap fails.
  piecewise_trend_draws(step_draw_inputs(ctx, out.step, h, out.hash), *ctx.config, out.draws);
  if (ctx.config->growth == PiecewiseLinearGrowth::Logistic && !out.step.bounds.cap) return missing_logistic_cap();
  return out;
}

SampleDraw sample_draw(const PiecewiseSeriesContext& ctx, const SampleStep& st, double rmse, std::uint64_t h,
                       std::uint64_t i) {
  const PiecewiseLinearSeasonalConfig& c = *ctx.config;
  const PiecewiseStepPrediction& p = st.step.prediction;
  // Two normals are derived from the series hash, step, configured seed and sample index. z1
  // drives the residual term and z2 the coefficient term.
  const auto [z1, z2] = piecewise_sample_normals(st.hash, h, c.uncertainty_seed, i);
  SampleDraw d;
  d.residual = rmse * z1;
  d.coefficient = p.coefficient_std_error * z2;
  // A sample index beyond the drawn trend count gets no trend term.
  d.trend = i < st.draws.response.size() ? st.draws.response[i] : 0.0;
  if (c.growth == PiecewiseLinearGrowth::Logistic) {
    const double cap = *st.step.bounds.cap;
    const double floor = st.step.bounds.floor;
    const double raw = i < st.draws.link.size() ? st.draws.link[i] : 0.0;
    // Logistic case: trend draw, coefficient error, linear predictor and a residual at the
    // transformed scale are summed on the link scale. The sum is mapped through the logistic and
    // kept strictly inside the bounds.
    const double f =
        raw + (p.link_coefficient_std_error * z2 + (p.linear_predictor + z1 * ctx.series->transformed_residual_scale));
    const double eps = std::max(std::fabs(cap - floor) * 1e-12, 0x1.0p-52);
    d.prediction = std::fmin(std::fmax(logistic_map(cap, floor, f), floor + eps), cap - eps);
  } else {
    // Additive case: mean plus residual, coefficient and trend draws, for example 10 + 0.5 − 0.2 +
    // 1 = 11.3.
    d.prediction = ((p.mean + d.residual) + d.coefficient) + d.trend;
  }
  return d;
}

// Keys in alphabetical order. Called with no records, it yields the shell that the samples text is
// spliced into.
json::Value samples_document(std::vector<json::Value> records, std::uint64_t sample_count) {
  return json::Value::object({{"columns", columns_value({"series_id", "timestamp", "horizon", "sample", "prediction",
                                                         "mean", "residual_draw", "coefficient_draw", "trend_draw"})},
                              {"model", json::Value::string(std::string(kPiecewiseModelName))},
                              {"records", json::Value::array(std::move(records))},
                              {"sample_count", json::Value::pos_int(sample_count)}});
}

// The longest compact text of one sample record beside its series id: the
// nine keys with quotes, colons, commas and braces (122 bytes with the
// separating comma), five doubles of at most 24 characters, a horizon of at
// most 10 digits, a sample index of at most 20 and a quoted timestamp of at
// most 24.
constexpr std::uint64_t kSampleRecordBytes = 122 + 5 * 24 + 10 + 20 + 24;

// Samples answer with every draw written out: millions of records are
// common, so the records are written as text per series in parallel (no
// value tree, which took twelve times the text) and joined once. Between the
// series chunks and the joined text, and again while the caller copies the
// text out, about twice the text is alive: refused up front when the
// longest possible text could not be held twice.
CoreResult<void> check_samples_room(const FittedPiecewiseLinearSeasonalState& state, std::uint64_t horizon,
                                    std::uint64_t samples) {
  // The longest quoted id, escapes included, sets the per-record byte estimate for every series.
  std::uint64_t longest_id = 0;
  std::string quoted;
  for (const auto& [id, series] : state.series) {
    quoted.clear();
    json::append_json_string(quoted, id);
    longest_id = std::max<std::uint64_t>(longest_id, quoted.size());
  }
  // Per-record bytes are doubled so the text can be held twice.
  return check_record_room(state.series.size(), horizon, samples, 2 * (kSampleRecordBytes + longest_id), "records");
}

}  // namespace

// Checks run in order: horizon positive, fitted state, zero samples returning the bare shell, then
// the horizon limit and the memory room.
CoreResult<std::string> piecewise_linear_seasonal_samples_json(const PiecewiseLinearSeasonalForecaster& forecaster,
                                                               std::uint64_t horizon) {
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  OSTREL_TRY(const FittedPiecewiseLinearSeasonalState* state, fitted_of(forecaster));
  const PiecewiseLinearSeasonalConfig& c = forecaster.config;
  const std::uint64_t samples = c.uncertainty_samples;
  // The document with an empty record list; the records go between its brackets.
  const std::string shell = samples_document({}, samples).to_compact();
  if (samples == 0) return shell;
  if (horizon > 2147483647u) return invalid_input("forecast horizon is too large");
  OSTREL_TRY_VOID(check_samples_room(*state, horizon, samples));
  const Frequency frequency = state->frame.frequency;
  std::vector<std::string> chunks(state->series.size());
  OSTREL_TRY_VOID(for_each_series_context(*state, c, [&](std::size_t k, const PiecewiseSeriesContext& ctx, double rmse,
                                                         std::span<double> row) -> CoreResult<void> {
    const std::string& id = *ctx.series_id;
    std::string quoted_id;
    json::append_json_string(quoted_id, id);
    std::string& out = chunks[k];
    // Reserves horizon × samples × (296 + quoted id) bytes. For example, 10 steps × 1000 samples ×
    // 304 bytes is about 3 MB.
    out.reserve(static_cast<std::size_t>(horizon * samples * (kSampleRecordBytes + quoted_id.size())));
    json::Writer w(out, json::Layout::Compact);
    w.begin_array();
    for (std::uint64_t h = 1; h <= horizon; ++h) {
      OSTREL_TRY_VOID(boosting::check_interrupt());
      OSTREL_TRY(const SampleStep st, sample_step(ctx, frequency, row, h));
      const std::string ts = common::seconds_text(st.timestamp);
      for (std::uint64_t i = 0; i < samples; ++i) {
        // Within a step, the interrupt is also checked every 65536 samples.
        if ((i & 0xFFFF) == 0xFFFF) OSTREL_TRY_VOID(boosting::check_interrupt());
        const SampleDraw d = sample_draw(ctx, st, rmse, h, i);
        w.begin_object();
        // Keys are in alphabetical order. The columns list in the shell gives the display order.
        w.key("coefficient_draw");
        w.f64(d.coefficient);
        w.key("horizon");
        w.u64(h);
        w.key("mean");
        w.f64(st.step.prediction.mean);
        w.key("prediction");
        w.f64(d.prediction);
        w.key("residual_draw");
        w.f64(d.residual);
        w.key("sample");
        w.u64(i);
        w.key("series_id");
        w.string(id);
        w.key("timestamp");
        w.string(ts);
        w.key("trend_draw");
        w.f64(d.trend);
        w.end_object();
      }
    }
    w.end_array();
    return {};
  }));
  // shell = prefix + "[]" + suffix, the brackets those of "records".
  constexpr std::string_view kRecords = "\"records\":[]";
  // at indexes the ']' of the empty records array, so the copied prefix ends with its '['.
  const std::size_t at = shell.find(kRecords) + kRecords.size() - 1;
  std::size_t total = shell.size();
  for (const std::string& chunk : chunks) total += chunk.size() - 1;  // its brackets, plus a comma
  std::string text;
  text.reserve(total);
  text.append(shell, 0, at);
  bool first = true;
  for (std::string& chunk : chunks) {
    // A chunk that is only its two brackets adds nothing and no comma. Otherwise its outer
    // brackets are stripped and chunks are comma-separated.
    if (chunk.size() > 2) {
      if (!first) text.push_back(',');
      text.append(chunk, 1, chunk.size() - 2);
      first = false;
    }
    std::string().swap(chunk);  // freed as soon as it is copied
  }
  text.append(shell, at, std::string::npos);
  return text;
}

CoreResult<json::Value> piecewise_linear_seasonal_samples(const PiecewiseLinearSeasonalForecaster& forecaster,
                                                          std::uint64_t horizon) {
  OSTREL_TRY(const std::string text, piecewise_linear_seasonal_samples_json(forecaster, horizon));
  return read_back(text, "posterior samples");
}

namespace {

// The checks of both quantile outputs, in order; the levels they write.
CoreResult<std::span<const double>> quantile_output_levels(const PiecewiseLinearSeasonalForecaster& forecaster,
                                                           std::uint64_t horizon,
                                                           std::optional<std::span<const double>> given) {
  // Checks run in order: horizon, levels, fitted state, then the size limit, which applies only
  // when there are levels to write.
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  // Caller-given levels replace the configured ones, even when the given span is empty.
  const std::span<const double> levels = given ? *given : std::span<const double>(forecaster.config.quantile_levels);
  OSTREL_TRY_VOID(check_quantile_levels(levels));
  OSTREL_TRY_VOID(require_fitted(forecaster.fitted.has_value()));
  if (!levels.empty() && horizon > 2147483647u) return invalid_input("forecast horizon is too large");
  return levels;
}

}  // namespace

CoreResult<std::string> piecewise_linear_seasonal_quantiles_json(
    const PiecewiseLinearSeasonalForecaster& forecaster, std::uint64_t horizon,
    std::optional<std::span<const double>> quantile_levels) {
  OSTREL_TRY(const std::span<const double> levels, quantile_output_levels(forecaster, horizon, quantile_levels));
  const PiecewiseLinearSeasonalConfig& c = forecaster.config;
  const FittedPiecewiseLinearSeasonalState* state = &*forecaster.fitted;
  std::string text;
  json::Writer w(text, json::Layout::Compact);
  w.begin_object();
  w.key("columns");
  w.value(columns_value({"series_id", "timestamp", "horizon", "quantile", "prediction", "mean"}));
  w.key("model");
  w.string(kPiecewiseModelName);
  w.key("quantile_levels");
  w.value(json::Value::array_of(levels, &json::Value::number));
  w.key("records");
  w.begin_array();
  // With no levels, the document has an empty records array and no room check runs.
  if (!levels.empty()) {
    // The value tree's room check, so that both forms refuse alike.
    OSTREL_TRY_VOID(
        check_record_room(state->series.size(), horizon, levels.size(), 16 * sizeof(json::Value), "records"));
    const Frequency frequency = state->frame.frequency;
    // Each series writes its records apart; the blocks are joined in order.
    std::vector<std::string> chunks(state->series.size());
    OSTREL_TRY_VOID(for_each_series_context(*state, c, [&](std::size_t k, const PiecewiseSeriesContext& ctx,
                                                           double rmse, std::span<double> row) -> CoreResult<void> {
      const PiecewiseStepSpread spread = step_spread(*ctx.series, rmse);
      const std::uint64_t hash = piecewise_series_hash(*ctx.series_id);
      // Each series writes into its own chunk through a writer built from that chunk, the outer
      // writer and whether it is the first series.
      json::Writer out(chunks[k], w, k == 0);
      // One key per series, its step fields set per step.
      ForecastPrediction key{*ctx.series_id, {}, 0, std::string(kPiecewiseModelName), 0.0};
      for (std::uint64_t h = 1; h <= horizon; ++h) {
        OSTREL_TRY_VOID(boosting::check_interrupt());
        // Quantiles step from last_timestamp, not from the anchor.
        OSTREL_TRY(const common::DateTime ts, advance_timestamp(frequency, ctx.series->last_timestamp, h));
        OSTREL_TRY(const PiecewiseStep step, piecewise_step_prediction(ctx, ts, h, row));
        key.timestamp = ts;
        key.horizon = h;
        key.mean = step.prediction.mean;
        OSTREL_TRY_VOID(
            piecewise_seasonal_quantiles(key, step, step_draw_inputs(ctx, step, h, hash), spread, levels, c, out));
      }
      return {};
    }));
    // Once every task has succeeded, the chunks are joined into the records array in series order.
    w.append_element_blocks(chunks);
  }
  w.end_array();
  w.end_object();
  return text;
}

CoreResult<json::Value> piecewise_linear_seasonal_quantiles(const PiecewiseLinearSeasonalForecaster& forecaster,
                                                            std::uint64_t horizon,
                                                            std::optional<std::span<const double>> quantile_levels) {
  OSTREL_TRY(const std::string text, piecewise_linear_seasonal_quantiles_json(forecaster, horizon, quantile_levels));
  return read_back(text, "quantiles");
}

CoreResult<json::Value> piecewise_linear_seasonal_components(const PiecewiseLinearSeasonalForecaster& forecaster,
                                                             std::uint64_t horizon) {
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  OSTREL_TRY(const FittedPiecewiseLinearSeasonalState* state, fitted_of(forecaster));
  if (horizon > 2147483647u) return invalid_input("forecast horizon is too large");
  const PiecewiseLinearSeasonalConfig& c = forecaster.config;
  const Frequency frequency = state->frame.frequency;
  auto build = [&](const PiecewiseSeriesContext& ctx, double, std::span<double> row, std::uint64_t h,
                   std::vector<json::Value>& out) -> CoreResult<void> {
    // Components step from the anchor, like predict, so they match its rows.
    const auto anchor = state->anchor_timestamp_by_series.find(*ctx.series_id);
    const common::DateTime& base =
        anchor == state->anchor_timestamp_by_series.end() ? ctx.series->last_timestamp : anchor->second;
    OSTREL_TRY(const common::DateTime ts, advance_timestamp(frequency, base, h));
    OSTREL_TRY(const PiecewiseStep step, piecewise_step_prediction(ctx, ts, h, row));
    // Decomposition reads the row that piecewise_step_prediction just filled for this step, so
    // both calls must stay in this order and use the same row.
    OSTREL_TRY(json::Value components,
               decompose_piecewise_seasonal_components(row, ctx.series->coefficients, ctx.series->changepoints.size(),
                                                       c));
    const double adjusted = step.adjustment * step.trend;
    const bool logistic = c.growth == PiecewiseLinearGrowth::Logistic;
    out.push_back(json::Value::object(
        {{"adjusted_trend", json::Value::number(adjusted)},
         {"component_scale", json::Value::string(logistic ? "logistic_linear_predictor" : "prediction")},
         {"components", std::move(components)},
         {"horizon", json::Value::pos_int(h)},
         {"linear_predictor", json::Value::number(step.prediction.linear_predictor)},
         {"prediction", json::Value::number(step.base + (adjusted - step.trend) + step.shock)},
         {"residual_shock", json::Value::number(step.shock)},
         {"series_id", json::Value::string(*ctx.series_id)},
         {"timestamp", timestamp_value(ts)},
         {"trend", json::Value::number(step.trend)},
         {"trend_adjustment", json::Value::number(adjusted - step.trend)},
         {"trend_adjustment_multiplier", json::Value::number(step.adjustment)},
         {"trend_linear", json::Value::number(step.trend_linear)}}));
    return {};
  };
  // One record per step (per_step 1), gathered series by series and then in step order.
  OSTREL_TRY(std::vector<json::Value> records, series_output_records(forecaster, horizon, 1, build));
  return json::Value::object(
      {{"columns", columns_value({"series_id", "timestamp", "horizon", "prediction", "trend", "adjusted_trend",
                                  "trend_adjustment_multiplier", "trend_adjustment", "residual_shock",
                                  "linear_predictor", "components"})},
       {"model", json::Value::string(std::string(kPiecewiseModelName))},
       {"records", json::Value::array(std::move(records))}});
}

}  // namespace ostrel::forecast
