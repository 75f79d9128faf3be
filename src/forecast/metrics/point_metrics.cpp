// Point metrics: predictions and actuals matched by hashed keys, so scoring
// is linear; the hash only tests membership, so its seed changes nothing.
#include "forecast/metrics/point_metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/time/text.hpp"

namespace ostrel::forecast {

using boosting::invalid_input;

namespace {

// Views into the caller's records, which outlive the call.
struct MetricKey {
  std::string_view series_id;
  common::DateTime timestamp;
  std::uint64_t horizon;
  bool operator==(const MetricKey&) const = default;
};

struct MetricKeyHash {
  std::size_t operator()(const MetricKey& k) const noexcept {
    std::size_t h = std::hash<std::string_view>{}(k.series_id);
    const auto mix = [&h](std::uint64_t v) { h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(static_cast<std::uint64_t>(k.timestamp.unix_seconds()));
    mix(k.timestamp.nanos());
    mix(k.horizon);
    return h;
  }
};

std::string key_tail(std::string_view series_id, const common::DateTime& t, std::uint64_t horizon) {
  return fmt::format("series {}, timestamp {}, horizon {}", series_id, common::display_text(t), horizon);
}

CoreResult<double> pooled_mase_scale(std::span<const ForecastActual> training, std::uint64_t m) {
  if (m == 0) return invalid_input("MASE seasonality must be positive");
  if (training.empty()) return invalid_input("MASE requires training actuals");
  std::map<std::string_view, std::vector<std::pair<common::DateTime, double>>> groups;
  for (const ForecastActual& a : training) {
    if (!std::isfinite(a.actual)) return invalid_input("training actual values must be finite");
    groups[a.series_id].emplace_back(a.timestamp, a.actual);
  }
  double sum = 0.0;
  std::uint64_t count = 0;
  for (auto& [id, values] : groups) {
    std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (values.size() <= m) continue;
    for (std::size_t i = 0; i + m < values.size(); ++i) sum += std::fabs(values[i + m].second - values[i].second);
    count += values.size() - m;
  }
  if (count == 0) return invalid_input("MASE requires more training rows than the seasonality");
  const double scale = sum / static_cast<double>(count);
  if (scale == 0.0) return invalid_input("MASE scale must be non-zero");
  return scale;
}

}  // namespace

CoreResult<ForecastMetricSet> evaluate_forecast_metrics(const ForecastResult& forecast,
                                                        std::span<const ForecastActual> actuals,
                                                        std::span<const ForecastActual> training_actuals,
                                                        std::optional<std::uint64_t> mase_seasonality) {
  if (actuals.empty()) return invalid_input("forecast metrics require at least one actual value");
  std::unordered_map<MetricKey, double, MetricKeyHash> means;
  means.reserve(forecast.predictions.size());
  for (const ForecastPrediction& p : forecast.predictions) {
    if (!means.try_emplace(MetricKey{p.series_id, p.timestamp, p.horizon}, p.mean).second)
      return invalid_input("duplicate forecast for " + key_tail(p.series_id, p.timestamp, p.horizon));
  }
  std::unordered_set<MetricKey, MetricKeyHash> seen;
  seen.reserve(actuals.size());
  double sum_abs = 0.0, sum_err = 0.0, sum_sq = 0.0, sum_abs_actual = 0.0, smape_sum = 0.0;
  std::uint64_t smape_count = 0;
  for (const ForecastActual& a : actuals) {
    if (!std::isfinite(a.actual)) return invalid_input("actual forecast values must be finite");
    const MetricKey key{a.series_id, a.timestamp, a.horizon};
    if (!seen.insert(key).second)
      return invalid_input("duplicate actual for " + key_tail(a.series_id, a.timestamp, a.horizon));
    const auto it = means.find(key);
    if (it == means.end()) return invalid_input("missing forecast for " + key_tail(a.series_id, a.timestamp, a.horizon));
    const double f = it->second;
    const double e = f - a.actual;
    sum_abs += std::fabs(e);
    sum_err += e;
    sum_sq += e * e;
    sum_abs_actual += std::fabs(a.actual);
    const double denom = std::fabs(f) + std::fabs(a.actual);
    if (denom > 0.0) {
      smape_sum += 2.0 * std::fabs(e) / denom;
      ++smape_count;
    }
  }
  if (seen.size() < means.size()) {
    // Name the first unmatched prediction in prediction order.
    for (const ForecastPrediction& p : forecast.predictions)
      if (!seen.contains(MetricKey{p.series_id, p.timestamp, p.horizon}))
        return invalid_input("forecast has no matching actual for " + key_tail(p.series_id, p.timestamp, p.horizon));
  }
  const double n = static_cast<double>(actuals.size());
  ForecastMetricSet out;
  out.mae = sum_abs / n;
  out.rmse = std::sqrt(sum_sq / n);
  const double mean_abs_actual = sum_abs_actual / n;
  // With every actual 0 an error still counts, divided by a tiny scale
  // rather than refused: kept as the established behaviour of this metric.
  if (mean_abs_actual > 0.0) out.normalized_rmse = out.rmse / mean_abs_actual;
  else if (sum_sq != 0.0) out.normalized_rmse = out.rmse / 1e-12;
  else out.normalized_rmse = 0.0;
  out.wape = sum_abs_actual > 0.0 ? sum_abs / sum_abs_actual : 0.0;
  out.smape = smape_count != 0 ? smape_sum / static_cast<double>(smape_count) : 0.0;
  out.bias = sum_err / n;
  if (mase_seasonality) {
    OSTREL_TRY(const double scale, pooled_mase_scale(training_actuals, *mase_seasonality));
    out.mase = out.mae / scale;
  }
  return out;
}

}  // namespace ostrel::forecast
