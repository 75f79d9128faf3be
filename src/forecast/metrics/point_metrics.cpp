// Point metrics: predictions and actuals matched by hashed keys, so scoring
// is linear; the hash only finds equal keys, so it changes no result.
#include "forecast/metrics/point_metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time/text.hpp"

namespace ostrel::forecast {

using boosting::invalid_input;

namespace {

// Mixes the hash of the series id with the seconds, the nanoseconds and the horizon, one step
// each. The result only picks the first probe slot; equality is always decided by same().
std::size_t key_hash(std::string_view series_id, const common::DateTime& t, std::uint64_t horizon) {
  std::uint64_t h = std::hash<std::string_view>{}(series_id);
  const auto mix = [&h](std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdULL;
  };
  mix(static_cast<std::uint64_t>(t.unix_seconds()));
  mix(t.nanos());
  mix(horizon);
  // Folds the high bits into the low ones, because the table keeps only the low bits through
  // mask_.
  return static_cast<std::size_t>(h ^ (h >> 33));
}

// The predictions by forecast key: an open-addressing table of prediction
// positions (no node per entry), plus one matched flag per prediction, so a
// second actual for a key is the one that finds its prediction matched. (An
// actual without a prediction fails at once, so an earlier actual of the
// same key has always matched.)
class PredictionIndex {
 public:
  // Capacity is the smallest power of two that is at least 16 and at least twice the prediction
  // count, so the table is at most half full and probing always reaches an empty slot. For
  // example, 20 predictions give 16, then 32, then 64.
  explicit PredictionIndex(const std::vector<ForecastPrediction>& p) : p_(p), matched_(p.size(), 0) {
    std::size_t cap = 16;
    while (cap < 2 * p.size()) cap <<= 1;
    slots_.assign(cap, kEmpty);
    mask_ = cap - 1;
  }
  // The position of an equal key already present, or kEmpty after inserting.
  std::size_t insert(std::size_t i) {
    const ForecastPrediction& x = p_[i];
    // Linear probing wraps around through the mask. The loop ends because an empty slot always
    // exists.
    for (std::size_t s = key_hash(x.series_id, x.timestamp, x.horizon) & mask_;; s = (s + 1) & mask_) {
      if (slots_[s] == kEmpty) {
        slots_[s] = i;
        return kEmpty;
      }
      if (same(p_[slots_[s]], x.series_id, x.timestamp, x.horizon)) return slots_[s];
    }
  }
  // Returns the position of the prediction with the same key, or kEmpty if the probe reaches an
  // empty slot first.
  std::size_t find(const ForecastActual& a) const {
    for (std::size_t s = key_hash(a.series_id, a.timestamp, a.horizon) & mask_;; s = (s + 1) & mask_) {
      if (slots_[s] == kEmpty || same(p_[slots_[s]], a.series_id, a.timestamp, a.horizon)) return slots_[s];
    }
  }
  // Hands back a mutable reference; the caller sets the flags while it scores.
  std::vector<char>& matched() { return matched_; }
  // The largest size_t never matches a prediction position, so it marks both empty slots and the
  // "not found" result.
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);

 private:
  // Compares the integer horizon and the timestamp before the string.
  static bool same(const ForecastPrediction& p, std::string_view id, const common::DateTime& t, std::uint64_t h) {
    return p.horizon == h && p.timestamp == t && p.series_id == id;
  }
  // Only a reference is kept, so the prediction vector must outlive the index.
  const std::vector<ForecastPrediction>& p_;
  std::vector<char> matched_;
  std::vector<std::size_t> slots_;
  std::size_t mask_ = 0;
};

std::string key_tail(std::string_view series_id, const common::DateTime& t, std::uint64_t horizon) {
  return fmt::format("series {}, timestamp {}, horizon {}", series_id, common::display_text(t), horizon);
}

// Groups the training rows by series and sorts each group by timestamp; the sort is stable, so
// equal timestamps keep their input order. It then averages |y[i+m] - y[i]| over all groups
// together. For example, one series 1, 3, 6, 10 with m = 1 gives differences 2, 3 and 4, so the
// scale is 9 / 3 = 3. A series with m or fewer rows adds nothing.
CoreResult<double> pooled_mase_scale(std::span<const ForecastActual> training, std::uint64_t m) {
  if (m == 0) return invalid_input("MASE seasonality must be positive");
  if (training.empty()) return invalid_input("MASE requires training actuals");
  // The keys view the series ids inside `training`, which outlives this map.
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
  // A series that repeats its value every m steps gives exactly zero here and is refused.
  if (scale == 0.0) return invalid_input("MASE scale must be non-zero");
  return scale;
}

}  // namespace

CoreResult<ForecastMetricSet> evaluate_forecast_metrics(const ForecastResult& forecast,
                                                        std::span<const ForecastActual> actuals,
                                                        std::span<const ForecastActual> training_actuals,
                                                        std::optional<std::uint64_t> mase_seasonality) {
  // This is checked first, so an empty actual list fails even when the predictions are also empty.
  if (actuals.empty()) return invalid_input("forecast metrics require at least one actual value");
  const auto& predictions = forecast.predictions;
  PredictionIndex index(predictions);
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    // The duplicate reported is the later of the two positions in prediction order.
    if (index.insert(i) != PredictionIndex::kEmpty) {
      const ForecastPrediction& p = predictions[i];
      return invalid_input("duplicate forecast for " + key_tail(p.series_id, p.timestamp, p.horizon));
    }
  }
  std::vector<char>& matched = index.matched();
  std::size_t matched_count = 0;
  double sum_abs = 0.0, sum_err = 0.0, sum_sq = 0.0, sum_abs_actual = 0.0, smape_sum = 0.0;
  std::uint64_t smape_count = 0;
  for (const ForecastActual& a : actuals) {
    if (!std::isfinite(a.actual)) return invalid_input("actual forecast values must be finite");
    const std::size_t at = index.find(a);
    // The duplicate check comes first, and an actual key that has no prediction stops the loop
    // right away.
    if (at != PredictionIndex::kEmpty && matched[at])
      return invalid_input("duplicate actual for " + key_tail(a.series_id, a.timestamp, a.horizon));
    if (at == PredictionIndex::kEmpty)
      return invalid_input("missing forecast for " + key_tail(a.series_id, a.timestamp, a.horizon));
    matched[at] = 1;
    ++matched_count;
    const double f = predictions[at].mean;
    // The error is forecast minus actual, so a positive bias means over-forecasting.
    const double e = f - a.actual;
    sum_abs += std::fabs(e);
    sum_err += e;
    sum_sq += e * e;
    sum_abs_actual += std::fabs(a.actual);
    // A row where both forecast and actual are zero is left out of sMAPE and its count. For
    // example, f = 12 and a = 10 add 2 * 2 / 22 ≈ 0.182.
    const double denom = std::fabs(f) + std::fabs(a.actual);
    if (denom > 0.0) {
      smape_sum += 2.0 * std::fabs(e) / denom;
      ++smape_count;
    }
  }
  // Each accepted actual matches a different prediction, so equal counts mean every prediction was
  // matched.
  if (matched_count < predictions.size()) {
    // Name the first unmatched prediction in prediction order.
    for (std::size_t i = 0; i < predictions.size(); ++i)
      if (!matched[i]) {
        const ForecastPrediction& p = predictions[i];
        return invalid_input("forecast has no matching actual for " + key_tail(p.series_id, p.timestamp, p.horizon));
      }
  }
  // Here n equals the number of matched predictions as well.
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
  // WAPE is 0 when every actual is zero, even if there are errors.
  out.wape = sum_abs_actual > 0.0 ? sum_abs / sum_abs_actual : 0.0;
  out.smape = smape_count != 0 ? smape_sum / static_cast<double>(smape_count) : 0.0;
  out.bias = sum_err / n;
  if (mase_seasonality) {
    // The MASE errors surface only after every other check has passed.
    OSTREL_TRY(const double scale, pooled_mase_scale(training_actuals, *mase_seasonality));
    out.mase = out.mae / scale;
  }
  return out;
}

}  // namespace ostrel::forecast
