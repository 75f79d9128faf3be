/*
 * Turns a fitted piecewise-linear seasonal forecaster into three JSON products: the per-row split
 * of a design row's dot product into named contributions, the history records of every training
 * row, and the metadata object. The history path groups frame rows by series id, then rebuilds
 * each row as the predictor would: bounds, raw trend, logistic mapping, design row, linear
 * predictor and decomposition. Series run in parallel, each into its own slot, and are then joined
 * in ascending id order, so output and reported error do not depend on scheduling. Metadata
 * serializes the configuration, then overwrites the enum members with words and adds the residual
 * RMSE.
 */
#include "forecast/pwlinear/components.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "common/time/text.hpp"
#include "forecast/local/predict_rows.hpp"
#include "forecast/pwlinear/design.hpp"
#include "forecast/pwlinear/fit.hpp"
#include "forecast/pwlinear/fit_support.hpp"
#include "forecast/pwlinear/forecaster.hpp"
#include "forecast/pwlinear/records.hpp"

namespace ostrel::forecast {

namespace {

using boosting::CoreResult;
using boosting::invalid_input;
namespace json = common::json;

// Used as the starting value because -0.0 + v equals v for every v, +0.0 included, so an empty sum
// stays -0.0 while any other sum is unchanged.
constexpr double kNegZero = -0.0;

// Sums x[i]*b[i] over the half-open range [begin, end); the caller clamps end to the span sizes,
// and an empty range returns -0.0.
double block_sum(std::span<const double> x, std::span<const double> b, std::size_t begin, std::size_t end) {
  double sum = kNegZero;
  for (std::size_t i = begin; i < end; ++i) sum += x[i] * b[i];
  return sum;
}

// Adds the numbers of an object's members (nulls skipped) to a -0.0 start.
double object_number_sum(const std::map<std::string, double>& values) {
  double sum = kNegZero;
  for (const auto& [k, v] : values)
    if (std::isfinite(v)) sum += v;
  return sum;
}

// Members come out in ascending key order, because that is the map's iteration order.
json::Value number_object(const std::map<std::string, double>& values) {
  std::vector<json::Value::Member> members;
  members.reserve(values.size());
  for (const auto& [k, v] : values) members.emplace_back(k, json::Value::number(v));
  return json::Value::object(std::move(members));
}

// Anything other than Multiplicative is written as "additive".
const char* mode_word(ComponentMode m) { return m == ComponentMode::Multiplicative ? "multiplicative" : "additive"; }

// id points at the series_id of the first frame row of the series, and rows point into the frame,
// so the frame must outlive the job.
struct HistoryJob {
  const std::string* id;
  std::vector<const ForecastRow*> rows;
};

// Appends one record per row, in job order, to out; out is this series' own slot, so no two series
// write to the same vector.
CoreResult<void> history_components_for_series(const PiecewiseLinearSeasonalForecaster& f, const HistoryJob& job,
                                               std::vector<json::Value>& out) {
  const PiecewiseLinearSeasonalConfig& c = f.config;
  const auto found = f.fitted->series.find(*job.id);
  if (found == f.fitted->series.end())
    return invalid_input(fmt::format("missing fitted piecewise linear seasonal state for series {}", *job.id));
  const FittedPiecewiseLinearSeasonalSeries& s = found->second;
  // The layout also refuses designs too large for memory, which ends this series with that error.
  OSTREL_TRY(const PiecewiseDesignLayout layout, piecewise_seasonal_design_layout(c, s.changepoints.size(), *job.id));
  std::vector<double> x(layout.feature_count);
  const bool logistic = c.growth == PiecewiseLinearGrowth::Logistic;
  std::optional<double> previous_trend;
  std::optional<double> previous_fitted;
  std::uint64_t index = 0;
  for (const ForecastRow* row : job.rows) {
    const double t = piecewise_elapsed_days(s.start_timestamp, row->timestamp);
    const PiecewiseCovariateSource source = PiecewiseCovariateSource::training_row(row->covariates);
    OSTREL_TRY(const PiecewiseBounds bounds, resolve_piecewise_seasonal_bounds(source, c));
    // Bounds lack a cap only when the configuration has neither cap nor cap_regressor, so logistic
    // growth cannot continue without one.
    if (logistic && !bounds.cap) return invalid_input("validated logistic cap");
    const double linear =
        piecewise_seasonal_trend_value(s.coefficients, t, s.changepoints, PiecewiseBounds{std::nullopt, bounds.floor}, c);
    const double trend = logistic ? bounds.floor + (*bounds.cap - bounds.floor) * piecewise_logistic(linear) : linear;
    // The multiplier is taken from the adjusted trend, so under multiplicative mode the seasonal,
    // event and regressor columns scale with |trend|, never less than 1e-9.
    const PiecewiseDesignContext design{source, piecewise_calendar_day(row->timestamp),
                                        piecewise_seasonal_multiplier(trend, c), s.changepoints, &c,
                                        &s.regressor_stats, &layout};
    OSTREL_TRY_VOID(piecewise_seasonal_design_row(t, design, x));
    // With logistic growth the components decompose eta, the value before the logistic mapping,
    // which is why component_scale says so.
    const double eta = piecewise_linear_predictor(x, s.coefficients);
    const double fitted = logistic ? bounds.floor + (*bounds.cap - bounds.floor) * piecewise_logistic(eta) : eta;
    OSTREL_TRY(json::Value components,
               decompose_piecewise_seasonal_components(x, s.coefficients, s.changepoints.size(), c));
    // Movements compare with the previous record as written: a null there
    // (a non-finite number) gives null here.
    auto movement = [](double now, const std::optional<double>& before) {
      return before && std::isfinite(*before) ? json::Value::number(now - *before) : json::Value::null();
    };
    // A non-finite target writes null for both actual and residual; fitted is still written.
    const bool missing = !std::isfinite(row->target);
    // Keys are listed in ascending byte order. History rows carry no trend adjustments, so
    // trend_adjustment is always 0 and the multiplier 1, and adjusted_trend equals trend.
    out.push_back(json::Value::object(
        {{"actual", missing ? json::Value::null() : json::Value::number(row->target)},
         {"adjusted_trend", json::Value::number(trend)},
         {"component_scale", json::Value::string(logistic ? "logistic_linear_predictor" : "prediction")},
         {"components", std::move(components)},
         {"fitted", json::Value::number(fitted)},
         {"fitted_movement", movement(fitted, previous_fitted)},
         {"index", json::Value::pos_int(index)},
         {"linear_predictor", json::Value::number(eta)},
         {"residual", missing ? json::Value::null() : json::Value::number(row->target - fitted)},
         {"series_id", json::Value::string(*job.id)},
         {"timestamp", json::Value::string(common::seconds_text(row->timestamp))},
         {"trend", json::Value::number(trend)},
         {"trend_adjustment", json::Value::integer(0)},
         {"trend_adjustment_multiplier", json::Value::integer(1)},
         {"trend_linear", json::Value::number(linear)},
         {"trend_movement", movement(trend, previous_trend)}}));
    // Updated only after the record is pushed, so the first row of each series has null movements.
    previous_trend = trend;
    previous_fitted = fitted;
    ++index;
  }
  return {};
}

}  // namespace

// Columns run: intercept, slope, one hinge per changepoint, then 2*order Fourier columns for
// yearly, weekly, daily and each custom seasonality in configuration order, then the event
// columns, then one column per extra regressor.
CoreResult<json::Value> decompose_piecewise_seasonal_components(std::span<const double> x, std::span<const double> b,
                                                                std::size_t changepoint_count,
                                                                const PiecewiseLinearSeasonalConfig& c) {
  const std::uint64_t k = piecewise_seasonal_feature_count(c, changepoint_count);
  if (x.size() != k || b.size() != k)
    return invalid_input("piecewise seasonal component decomposition received mismatched feature dimensions");
  const std::size_t n = x.size();
  std::map<std::string, double> top;  // the number-valued entries
  // trend_linear covers intercept, slope and every hinge, so it already includes
  // changepoint_delta, which is the hinge part on its own.
  top["trend_linear"] = block_sum(x, b, 0, std::min(n, changepoint_count + 2));
  top["changepoint_delta"] = block_sum(x, b, 2, 2 + std::min(n - 2, changepoint_count));
  std::size_t s = changepoint_count + 2;
  // s walks the column offset block by block; the min calls keep a block from reading past n.
  auto fourier = [&](const std::string& key, std::uint64_t order) {
    const std::size_t end = std::min<std::size_t>(s + 2 * order, n);
    top[key] = block_sum(x, b, std::min(s, n), end);
    s += static_cast<std::size_t>(2 * order);
  };
  fourier("yearly", c.yearly_fourier_order);
  fourier("weekly", c.weekly_fourier_order);
  fourier("daily", c.daily_fourier_order);
  // A custom name equal to a fixed key would overwrite that entry; the configuration check forbids
  // such names.
  for (const PiecewiseLinearSeasonality& season : c.custom_seasonalities) fourier(season.name, season.fourier_order);

  // The distinct (name, offset) pairs in ascending name, then offset, order match the design's
  // event columns one to one: the design merges each name's windows into runs of consecutive
  // offsets in that same order. Example: "a" windows [-1,0] and [0,2] give a[-1..2], 4 columns.
  std::set<std::pair<std::string, std::int64_t>> pairs;
  for (const PiecewiseLinearEvent& e : c.events)
    for (std::int64_t o = e.lower_window; o <= e.upper_window; ++o) pairs.emplace(e.name, o);
  std::map<std::string, double> events;
  std::map<std::string, double> offsets;
  for (const auto& [name, offset] : pairs) {
    const double v = x[s] * b[s];
    ++s;
    // Per-name totals start at 0.0, not -0.0, and accumulate every offset of that name.
    auto [it, fresh] = events.emplace(name, 0.0);
    it->second += v;
    // {:+} always writes the sign, so offset 0 becomes "name[+0]" and -1 becomes "name[-1]".
    offsets[fmt::format("{}[{:+}]", name, offset)] = v;
  }
  std::map<std::string, double> regressors;
  // One column per listed regressor, in list order.
  for (const std::string& name : c.extra_regressors) {
    regressors[name] = x[s] * b[s];
    ++s;
  }
  // seasonal_total sums only the Fourier entries, skipping non-finite ones, in ascending key
  // order.
  double seasonal = kNegZero;
  for (const auto& [key, v] : top)
    if (key != "trend_linear" && key != "changepoint_delta" && std::isfinite(v)) seasonal += v;
  const double event_total = object_number_sum(events);
  const double regressor_total = object_number_sum(regressors);

  // The fixed keys come from the map in ascending order; the object entries and totals are
  // appended after them.
  std::vector<json::Value::Member> members;
  for (const auto& [key, v] : top) members.emplace_back(key, json::Value::number(v));
  members.emplace_back("events", number_object(events));
  members.emplace_back("event_window_offsets", number_object(offsets));
  members.emplace_back("regressors", number_object(regressors));
  members.emplace_back("seasonal_total", json::Value::number(seasonal));
  members.emplace_back("event_total", json::Value::number(event_total));
  members.emplace_back("regressor_total", json::Value::number(regressor_total));
  members.emplace_back("non_trend_total", json::Value::number(seasonal + event_total + regressor_total));
  return json::Value::object(std::move(members));
}

// Fails unless fitted. Records are grouped by series in ascending id order, with rows in frame
// order within each series.
CoreResult<json::Value> piecewise_linear_seasonal_history_components(const PiecewiseLinearSeasonalForecaster& f) {
  OSTREL_TRY_VOID(require_fitted(f.fitted.has_value()));
  const ForecastFrame& frame = f.fitted->history_frame ? *f.fitted->history_frame : f.fitted->frame;
  // Keys view the frame's own strings, which stay alive for this call.
  std::map<std::string_view, HistoryJob> grouped;
  for (const ForecastRow& row : frame.rows) {
    auto [it, fresh] = grouped.try_emplace(row.series_id, HistoryJob{&row.series_id, {}});
    it->second.rows.push_back(&row);
  }
  std::vector<const HistoryJob*> jobs;
  for (const auto& [id, job] : grouped) jobs.push_back(&job);
  std::vector<std::vector<json::Value>> records(jobs.size());
  std::vector<std::optional<boosting::CoreError>> failures(jobs.size());
  // Each index k writes only records[k] and failures[k], so the workers share no mutable state.
  common::for_each_index(
      jobs.size(),
      [&](std::size_t k) {
        auto r = history_components_for_series(f, *jobs[k], records[k]);
        if (!r) failures[k] = std::move(r).error();
      },
      local_work_block(jobs.size()));
  // The first failure in series order is returned, whichever thread hit an error first.
  for (auto& failure : failures)
    if (failure) return std::unexpected(std::move(*failure));
  std::vector<json::Value> all;
  for (auto& r : records)
    for (auto& v : r) all.push_back(std::move(v));
  // The column list has its own fixed display order, which differs from the ascending key order of
  // each record.
  std::vector<json::Value> columns;
  for (const char* name : {"series_id", "timestamp", "index", "actual", "fitted", "residual", "trend", "adjusted_trend",
                           "trend_adjustment_multiplier", "trend_adjustment", "trend_movement", "fitted_movement",
                           "linear_predictor", "components"})
    columns.push_back(json::Value::string(name));
  return json::Value::object({{"columns", json::Value::array(std::move(columns))},
                              {"model", json::Value::string("piecewise_linear_seasonal")},
                              {"records", json::Value::array(std::move(all))}});
}

// Starts from the configuration's JSON object and replaces the enum, mode and event members in
// place, keeping their position; keys not yet present are appended.
json::Value piecewise_linear_seasonal_metadata(const PiecewiseLinearSeasonalForecaster& f) {
  const PiecewiseLinearSeasonalConfig& c = f.config;
  json::Value tree = json::to_value(c);
  std::vector<json::Value::Member> members = std::move(tree.as_object());
  auto set = [&](std::string_view key, json::Value v) {
    for (auto& [k, value] : members)
      if (k == key) {
        value = std::move(v);
        return;
      }
    members.emplace_back(std::string(key), std::move(v));
  };
  // Indexed by the enum's underlying value, so the word order must follow the declaration Linear,
  // Flat, Logistic.
  static constexpr const char* kGrowth[] = {"linear", "flat", "logistic"};
  set("growth", json::Value::string(kGrowth[static_cast<int>(c.growth)]));
  set("component_mode", json::Value::string(mode_word(c.component_mode)));
  set("fit_loss", json::Value::string(c.fit_loss == PiecewiseLinearFitLoss::Huber ? "huber" : "squared"));
  set("regressor_standardization",
      json::Value::string(c.regressor_standardization == PiecewiseLinearAutoToggle::Auto ? "auto" : "none"));
  set("trend_uncertainty_policy",
      json::Value::string(c.trend_uncertainty_policy == PiecewiseLinearNoise::Laplace ? "laplace" : "normal"));
  set("event_mode", c.event_mode ? json::Value::string(mode_word(*c.event_mode)) : json::Value::null());
  // Written in the map's ascending name order.
  std::vector<json::Value::Member> modes;
  for (const auto& [name, mode] : c.regressor_modes) modes.emplace_back(name, json::Value::string(mode_word(mode)));
  set("regressor_modes", json::Value::object(std::move(modes)));
  set("changepoint_timestamps", piecewise_changepoint_timestamps_metadata(c));
  set("events", piecewise_events_metadata(c));
  set("custom_seasonalities", piecewise_custom_seasonalities_metadata(c));
  set("model", json::Value::string("piecewise_linear_seasonal"));
  // Null until fitted; a fitted forecaster with no residuals reports 0.0.
  json::Value rmse = json::Value::null();
  if (f.fitted) {
    // Series in ascending id order, each summed in stored order: the same
    // bits for every thread count.
    double squares = 0.0;
    std::uint64_t count = 0;
    for (const auto& [id, s] : f.fitted->series) {
      double partial = 0.0;
      for (double r : s.residuals) partial += r * r;
      squares += partial;
      count += s.residuals.size();
    }
    // Example: residuals {3, 4} and {0} give squares 25 and count 3, so rmse = sqrt(25 / 3) ≈
    // 2.887.
    rmse = json::Value::number(count == 0 ? 0.0 : std::sqrt(squares / static_cast<double>(count)));
  }
  set("residual_rmse", std::move(rmse));
  return json::Value::object(std::move(members));
}

}  // namespace ostrel::forecast
