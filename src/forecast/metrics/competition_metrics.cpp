/*
 * Computes forecast accuracy scores from plain double series: a MASE scale pooled over training
 * series, sMAPE and MASE with optional baseline ratios and OWA, per-series RMSSE scales, a
 * weighted RMSSE over many series, an equal-weight average over hierarchy levels, and a weight map
 * for an id list. Each function runs its checks in a fixed order and returns InvalidInput at the
 * first one that fails, so no partial result is returned. The owning WRMSSE overload wraps its
 * series in views and hands them to the view overload.
 */
#include "forecast/metrics/competition_metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "common/pool.hpp"
#include "common/text/white_space.hpp"

namespace ostrel::forecast {

using boosting::invalid_input;

namespace {
// Zero passes, and so does negative zero, because -0.0 < 0.0 is false; NaN and infinities already
// fail the isfinite test.
bool finite_non_negative(double v) { return std::isfinite(v) && !(v < 0.0); }
}  // namespace

CoreResult<double> competition_mase_scale(std::span<const std::vector<double>> training_series,
                                          std::uint64_t seasonality) {
  if (seasonality == 0) return invalid_input("competition seasonality must be positive");
  if (training_series.empty()) return invalid_input("competition MASE requires training series");
  double sum = 0.0;
  std::uint64_t count = 0;
  for (const auto& series : training_series) {
    // Every value is checked, including those of series too short to add differences.
    for (double v : series)
      if (!std::isfinite(v)) return invalid_input("M-competition training values must be finite");
    if (series.size() <= seasonality) continue;
    const std::size_t m = static_cast<std::size_t>(seasonality);
    // Writing i + m < size avoids unsigned underflow. Example: {1, 3, 6} with m = 1 adds |3-1| +
    // |6-3| = 5 and count 2, giving a scale of 2.5.
    for (std::size_t i = 0; i + m < series.size(); ++i) sum += std::fabs(series[i + m] - series[i]);
    count += series.size() - m;
  }
  if (count == 0) return invalid_input("M-competition MASE requires more training rows than the seasonality");
  const double scale = sum / static_cast<double>(count);
  // A constant history gives a zero scale, which MASE would have to divide by, so it is refused.
  if (!(scale > 0.0)) return invalid_input("M-competition MASE scale is zero");
  return scale;
}

CoreResult<CompetitionMetricSet> competition_forecast_metrics(std::span<const std::vector<double>> training_series,
                                                              std::span<const double> actuals,
                                                              std::span<const double> forecasts,
                                                              std::uint64_t seasonality,
                                                              std::optional<std::pair<double, double>> baselines) {
  if (seasonality == 0) return invalid_input("competition seasonality must be positive");
  if (actuals.empty()) return invalid_input("competition metrics require at least one actual value");
  if (actuals.size() != forecasts.size()) return invalid_input("competition actual and forecast lengths must match");
  // All actuals and forecasts are checked before any arithmetic.
  const auto all_finite = [](std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  if (!all_finite(actuals) || !all_finite(forecasts))
    return invalid_input("competition actual and forecast values must be finite");
  double abs_sum = 0.0, smape_sum = 0.0;
  std::size_t smape_count = 0;
  for (std::size_t i = 0; i < actuals.size(); ++i) {
    const double a = actuals[i], f = forecasts[i];
    const double err = std::fabs(a - f);
    abs_sum += err;
    const double denom = std::fabs(a) + std::fabs(f);
    // Pairs with both values zero are skipped, so sMAPE averages only the remaining pairs and is 0
    // when every pair is skipped. Example: a = 10, f = 8 adds 2 * 2 / 18 ≈ 0.111.
    if (denom > 0.0) {
      smape_sum += 2.0 * err / denom;
      ++smape_count;
    }
  }
  CompetitionMetricSet out;
  out.smape = smape_count == 0 ? 0.0 : smape_sum / static_cast<double>(smape_count);
  // The scale comes after the forecast checks, so a bad forecast is reported before a bad training
  // series.
  OSTREL_TRY(double scale, competition_mase_scale(training_series, seasonality));
  // MASE is the mean absolute error over the scale. Example: errors 2 and 4 with scale 2.5 give 3
  // / 2.5 = 1.2.
  out.mase = (abs_sum / static_cast<double>(actuals.size())) / scale;
  if (baselines) {
    const auto [base_smape, base_mase] = *baselines;
    if (!finite_non_negative(base_smape) || !finite_non_negative(base_mase))
      return invalid_input("competition baseline metrics must be finite and non-negative");
    // A zero baseline is clamped to 1e-12, so the ratio is large but finite rather than a division
    // by zero.
    out.smape_ratio_to_baseline = out.smape / std::max(base_smape, 1e-12);
    out.mase_ratio_to_baseline = out.mase / std::max(base_mase, 1e-12);
    out.owa = (*out.smape_ratio_to_baseline + *out.mase_ratio_to_baseline) * 0.5;
  }
  return out;
}

CoreResult<double> rmsse_scale(std::span<const double> train, std::uint64_t seasonal_period) {
  if (seasonal_period == 0) return invalid_input("RMSSE seasonal_period must be positive");
  // At least m + 1 values are needed, so the divisor train.size() - m is at least 1.
  if (train.size() <= seasonal_period) return invalid_input("RMSSE training history must be longer than seasonal_period");
  for (double v : train)
    if (!std::isfinite(v)) return invalid_input("RMSSE training values must be finite");
  const std::size_t m = static_cast<std::size_t>(seasonal_period);
  double sum = 0.0;
  // Example: {1, 2, 4} with m = 1 gives squared differences 1 and 4, so the scale is 5 / 2 = 2.5.
  for (std::size_t i = 0; i + m < train.size(); ++i) {
    const double d = train[i + m] - train[i];
    sum += d * d;
  }
  const double scale = sum / static_cast<double>(train.size() - m);
  if (!(scale > 0.0)) return invalid_input("RMSSE scale is zero");
  // Finite inputs can still produce an infinite sum; an infinite scale passes the zero test above
  // and is refused here.
  if (!std::isfinite(scale)) return invalid_input("RMSSE scale is not finite");
  return scale;
}

namespace {

struct ScaledError {
  double scale = 0.0;
  double rmsse = 0.0;
};

// The checks of one series in their order, then its scale and RMSSE.
CoreResult<ScaledError> wrmsse_series_score(const WrmsseSeriesView& s, std::uint64_t seasonal_period) {
  // Checks run in this order: id, horizon, lengths, finiteness, weight, then the training history
  // inside rmsse_scale.
  if (common::is_blank(s.series_id)) return invalid_input("WRMSSE series ids must be non-empty");
  if (s.actual.empty()) return invalid_input("WRMSSE actual values must contain at least one horizon");
  if (s.actual.size() != s.forecast.size())
    return invalid_input(fmt::format("WRMSSE actual and forecast lengths differ for series '{}'", s.series_id));
  for (std::span<const double> list : {s.actual, s.forecast})
    for (double v : list)
      if (!std::isfinite(v)) return invalid_input("WRMSSE actual and forecast values must be finite");
  if (!finite_non_negative(s.weight)) return invalid_input("WRMSSE weights must be finite and non-negative");
  OSTREL_TRY(double scale, rmsse_scale(s.train, seasonal_period));
  double sq = 0.0;
  for (std::size_t h = 0; h < s.actual.size(); ++h) {
    const double e = s.actual[h] - s.forecast[h];
    sq += e * e;
  }
  // RMSSE is sqrt(MSE / scale). Example: actual {3, 5} and forecast {2, 3} give squared errors 1 +
  // 4, so MSE is 2.5; with scale 2.5 the RMSSE is 1.
  return ScaledError{scale, std::sqrt(sq / static_cast<double>(s.actual.size()) / scale)};
}

}  // namespace

CoreResult<WrmsseResult> weighted_rmsse(std::span<const WrmsseSeries> series, std::uint64_t seasonal_period) {
  std::vector<WrmsseSeriesView> views;
  views.reserve(series.size());
  // The views borrow from `series` only for the duration of this call; the result copies each id
  // into its own string.
  for (const WrmsseSeries& s : series) views.push_back({s.series_id, s.train, s.actual, s.forecast, s.weight});
  return weighted_rmsse(std::span<const WrmsseSeriesView>(views), seasonal_period);
}

CoreResult<WrmsseResult> weighted_rmsse(std::span<const WrmsseSeriesView> series, std::uint64_t seasonal_period) {
  if (series.empty()) return invalid_input("WRMSSE requires at least one series");
  if (seasonal_period == 0) return invalid_input("WRMSSE seasonal_period must be positive");
  // Series are scored in parallel (M5 has tens of thousands of long ones);
  // the first failure in input order is the result, as in a serial pass.
  const auto scored = common::map_indices<CoreResult<ScaledError>>(
      series.size(), [&](std::size_t k) { return wrmsse_series_score(series[k], seasonal_period); });
  double total_weight = 0.0;
  for (std::size_t k = 0; k < series.size(); ++k) {
    // Results are read in input order, so the failure with the lowest index is returned, whichever
    // finished first in parallel.
    if (!scored[k]) return std::unexpected(scored[k].error());
    total_weight += series[k].weight;
  }
  // Normalization divides by this sum, so all-zero weights are refused.
  if (!(total_weight > 0.0)) return invalid_input("WRMSSE weights must sum to a positive value");
  WrmsseResult out;
  out.series.reserve(series.size());
  for (std::size_t k = 0; k < series.size(); ++k) {
    const WrmsseSeriesView& s = series[k];
    const auto [scale, rmsse] = *scored[k];
    // Example: weights 1 and 3 normalize to 0.25 and 0.75; with RMSSEs 2 and 1 the total is 0.5 +
    // 0.75 = 1.25.
    const double normalized = s.weight / total_weight;
    out.series.push_back({std::string(s.series_id), s.weight, normalized, scale, rmsse, normalized * rmsse});
    out.wrmsse += normalized * rmsse;
  }
  return out;
}

CoreResult<AggregateWrmsseResult> aggregate_equal_level_wrmsse(
    std::span<const std::pair<std::string, double>> level_scores) {
  if (level_scores.empty()) return invalid_input("aggregate WRMSSE requires at least one hierarchy level");
  for (const auto& [name, value] : level_scores) {
    if (name.empty()) return invalid_input("hierarchy level names must be non-empty");
    if (!finite_non_negative(value)) return invalid_input("hierarchy level WRMSSE values must be finite and non-negative");
  }
  // Example: four levels each get 0.25.
  const double weight = 1.0 / static_cast<double>(level_scores.size());
  AggregateWrmsseResult out;
  for (const auto& [name, value] : level_scores) {
    out.levels.push_back({name, value, weight, weight * value});
    out.wrmsse += weight * value;
  }
  return out;
}

CoreResult<std::map<std::string, double>> ordered_nonnegative_weights(
    std::span<const std::string> ids, std::span<const std::pair<std::string, double>> raw_weights) {
  if (ids.empty()) return invalid_input("ordered weights require at least one id");
  std::map<std::string, double> by_id;
  for (const auto& [id, weight] : raw_weights) {
    if (common::is_blank(id)) return invalid_input("ordered weight ids must be non-empty");
    if (!std::isfinite(weight)) return invalid_input("ordered weights must be finite");
    // A later raw weight for the same id replaces the earlier one.
    by_id.insert_or_assign(id, weight);
  }
  std::map<std::string, double> out;
  double sum = 0.0;
  for (const std::string& id : ids) {
    auto it = by_id.find(id);
    // An id with no raw weight, or with a weight of zero or below, gets 0.
    const double w = it != by_id.end() && it->second > 0.0 ? it->second : 0.0;
    out.insert_or_assign(id, w);
    sum += w;  // an id listed twice counts twice
  }
  // Example: ids {a, b} with the single raw pair (c, 5) leave a and b at 0, so the sum is 0 and
  // both become 1.0.
  if (by_id.empty() || !(sum > 0.0))
    for (auto& [id, w] : out) w = 1.0;
  return out;
}

}  // namespace ostrel::forecast
