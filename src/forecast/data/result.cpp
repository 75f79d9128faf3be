// The validating constructors of forecast results.
#include "forecast/data/result.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "common/json/number_format.hpp"
#include "common/time/text.hpp"

namespace ostrel::forecast {

using boosting::invalid_input;
using common::display_text;

namespace {

constexpr char kKeySeparator = '\x1f';
constexpr double kLevelTolerance = 1e-12;

template <class E>
bool key_before(const E& a, const E& b) {
  if (int c = a.series_id.compare(b.series_id); c != 0) return c < 0;
  if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
  if (a.horizon != b.horizon) return a.horizon < b.horizon;
  return a.model.compare(b.model) < 0;
}

template <class E>
std::string element_key_text(const E& e) {
  return forecast_key_text(e.series_id, e.timestamp, e.horizon, e.model);
}

// Key texts are equal exactly when the fields are, unless a text field holds
// the separator itself; only then are the texts built and compared.
template <class E>
bool same_key(const E& a, const E& b) {
  const auto has_sep = [](const std::string& s) { return s.find(kKeySeparator) != std::string::npos; };
  if (has_sep(a.series_id) || has_sep(a.model) || has_sep(b.series_id) || has_sep(b.model))
    return element_key_text(a) == element_key_text(b);
  return a.horizon == b.horizon && a.timestamp == b.timestamp && a.series_id == b.series_id && a.model == b.model;
}

template <class E>
std::string key_message_tail(const E& e) {
  return fmt::format("series {}, timestamp {}, horizon {}, model {}", e.series_id, display_text(e.timestamp),
                     e.horizon, e.model);
}

std::unordered_set<std::string> prediction_key_set(const std::vector<ForecastPrediction>& predictions) {
  std::unordered_set<std::string> keys;
  keys.reserve(predictions.size());
  for (const ForecastPrediction& p : predictions) keys.insert(prediction_key_text(p));
  return keys;
}

}  // namespace

std::string forecast_timestamp_text(const common::DateTime& t) { return common::key_text(t); }

std::string forecast_key_text(std::string_view series_id, const common::DateTime& timestamp, std::uint64_t horizon,
                              std::string_view model) {
  std::string out;
  out.reserve(series_id.size() + model.size() + 48);
  out.append(series_id);
  out.push_back(kKeySeparator);
  common::append_key_text(out, timestamp);
  out.push_back(kKeySeparator);
  fmt::format_to(std::back_inserter(out), "{}", horizon);
  out.push_back(kKeySeparator);
  out.append(model);
  return out;
}

std::string prediction_key_text(const ForecastPrediction& p) {
  return forecast_key_text(p.series_id, p.timestamp, p.horizon, p.model);
}

CoreResult<ForecastResult> forecast_result_from_predictions(std::vector<ForecastPrediction> predictions) {
  if (predictions.empty()) return invalid_input("forecast result must contain at least one prediction");
  for (const ForecastPrediction& p : predictions) {
    if (p.horizon == 0) return invalid_input("forecast horizon values must be positive");
    if (!std::isfinite(p.mean)) return invalid_input("forecast means must be finite");
  }
  if (!std::is_sorted(predictions.begin(), predictions.end(), key_before<ForecastPrediction>))
    std::stable_sort(predictions.begin(), predictions.end(), key_before<ForecastPrediction>);
  for (std::size_t i = 1; i < predictions.size(); ++i)
    if (same_key(predictions[i - 1], predictions[i]))
      return invalid_input("duplicate forecast prediction for " + key_message_tail(predictions[i]));
  return ForecastResult{std::move(predictions), {}, {}};
}

CoreResult<ForecastResult> forecast_result_with_intervals(std::vector<ForecastPrediction> predictions,
                                                          std::vector<ForecastIntervalPrediction> intervals) {
  OSTREL_TRY(ForecastResult result, forecast_result_from_predictions(std::move(predictions)));
  if (intervals.empty()) return result;
  const auto keys = prediction_key_set(result.predictions);
  for (const ForecastIntervalPrediction& iv : intervals) {
    if (iv.horizon == 0) return invalid_input("forecast interval horizon values must be positive");
    if (!(std::isfinite(iv.level) && iv.level > 0.0 && iv.level < 1.0))
      return invalid_input("forecast interval levels must be finite and in (0, 1)");
    if (!std::isfinite(iv.lower) || !std::isfinite(iv.upper))
      return invalid_input("forecast interval bounds must be finite");
    if (iv.lower > iv.upper) return invalid_input("forecast interval lower bounds must not exceed upper bounds");
    if (!keys.contains(element_key_text(iv)))
      return invalid_input("forecast interval has no matching prediction for " + key_message_tail(iv));
  }
  const auto before = [](const ForecastIntervalPrediction& a, const ForecastIntervalPrediction& b) {
    if (key_before(a, b)) return true;
    if (key_before(b, a)) return false;
    return a.level < b.level;
  };
  std::stable_sort(intervals.begin(), intervals.end(), before);
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    const auto& a = intervals[i - 1];
    const auto& b = intervals[i];
    if (same_key(a, b) && std::fabs(a.level - b.level) < kLevelTolerance)
      return invalid_input(fmt::format("duplicate forecast interval level {} for {}",
                                       common::json::display_float(b.level), key_message_tail(b)));
  }
  result.intervals = std::move(intervals);
  return result;
}

CoreResult<ForecastResult> forecast_result_with_details(std::vector<ForecastPrediction> predictions,
                                                        std::vector<ForecastIntervalPrediction> intervals,
                                                        std::vector<ForecastPredictionDetail> details) {
  OSTREL_TRY(ForecastResult result, forecast_result_with_intervals(std::move(predictions), std::move(intervals)));
  if (details.empty()) return result;
  const auto keys = prediction_key_set(result.predictions);
  for (const ForecastPredictionDetail& d : details) {
    if (d.horizon == 0) return invalid_input("forecast detail horizon values must be positive");
    const std::pair<const std::optional<double>*, const char*> values[] = {
        {&d.base_mean, "base_mean"}, {&d.spatial_correction, "spatial_correction"}, {&d.kriging_variance, "kriging_variance"}};
    for (const auto& [v, name] : values)
      if (*v && !std::isfinite(**v)) return invalid_input(fmt::format("forecast detail {} values must be finite", name));
    if (d.kriging_variance && *d.kriging_variance < 0.0)
      return invalid_input("forecast detail kriging_variance values must be nonnegative");
    if (!keys.contains(element_key_text(d)))
      return invalid_input("forecast detail has no matching prediction for " + key_message_tail(d));
  }
  std::stable_sort(details.begin(), details.end(), key_before<ForecastPredictionDetail>);
  for (std::size_t i = 1; i < details.size(); ++i)
    if (same_key(details[i - 1], details[i]))
      return invalid_input("duplicate forecast detail for " + key_message_tail(details[i]));
  result.details = std::move(details);
  return result;
}

std::vector<ForecastPrediction> auto_forecast_prediction_rows(const BlendedMeans& means, bool non_negative) {
  std::vector<ForecastPrediction> rows;
  rows.reserve(means.size());
  for (const auto& [key, mean] : means) {
    const auto& [series_id, timestamp, horizon] = key;
    // std::fmax would turn NaN into 0; a NaN must reach the result check.
    const double value = (non_negative && mean < 0.0) ? 0.0 : mean;
    rows.push_back(ForecastPrediction{series_id, timestamp, horizon, "ostrel_auto_forecast", value});
  }
  return rows;
}

}  // namespace ostrel::forecast
