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

// Unit separator byte that joins the four key fields in key texts. A series id or model that
// contains it can make different fields give one text, which same_key and PredictionKeys check
// for.
constexpr char kKeySeparator = '\x1f';
// Two interval levels on the same key that are closer than this count as one level. For example,
// 0.8 and 0.8 + 1e-13 are duplicates, while 0.8 and 0.9 are not.
constexpr double kLevelTolerance = 1e-12;

// Strict weak order over the key: series id and model compare byte-wise, timestamp and horizon by
// value. The second type parameter lets lower_bound compare a prediction with an interval or a
// detail.
template <class E, class F = E>
bool key_before(const E& a, const F& b) {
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

// Error text naming an element's key, shared by every duplicate and no-match message. The
// timestamp is shown through display_text, not as key text.
template <class E>
std::string key_message_tail(const E& e) {
  return fmt::format("series {}, timestamp {}, horizon {}, model {}", e.series_id, display_text(e.timestamp),
                     e.horizon, e.model);
}

// Whether an element's key text is the key text of a prediction. The
// predictions are sorted, so equal fields are found by a walk that follows
// the elements' usual order and falls back to a binary search; key texts are
// built only when a prediction's text field holds the separator itself (then
// different fields can give one key text).
class PredictionKeys {
 public:
  // One scan for the separator. If any prediction has it in its series id or model, every
  // prediction's key text is stored once and all lookups go by text, because field equality could
  // then miss texts that coincide.
  explicit PredictionKeys(const std::vector<ForecastPrediction>& predictions) : predictions_(predictions) {
    for (const ForecastPrediction& p : predictions)
      if (p.series_id.find(kKeySeparator) != std::string::npos || p.model.find(kKeySeparator) != std::string::npos) {
        texts_.reserve(predictions.size());
        for (const ForecastPrediction& q : predictions) texts_.insert(prediction_key_text(q));
        by_text_ = true;
        break;
      }
  }

  // Not const because it moves hint_. Elements sorted like the predictions usually hit at hint_ or
  // hint_ + 1. For example, intervals at levels 0.8 and 0.95 for each prediction both match at
  // hint_. The next prediction's first interval then matches at hint_ + 1 and advances the hint.
  template <class E>
  bool contains(const E& e) {
    if (by_text_) return texts_.contains(element_key_text(e));
    const auto equal = [&](std::size_t i) {
      const ForecastPrediction& p = predictions_[i];
      return p.horizon == e.horizon && p.timestamp == e.timestamp && p.series_id == e.series_id && p.model == e.model;
    };
    const std::size_t n = predictions_.size();
    if (hint_ < n && equal(hint_)) return true;
    if (hint_ + 1 < n && equal(hint_ + 1)) return ++hint_, true;
    // Fallback: find the first prediction not before the element; only an exact field match there
    // counts. A miss past the end leaves hint_ unchanged.
    auto it = std::lower_bound(predictions_.begin(), predictions_.end(), e,
                               [](const ForecastPrediction& p, const E& x) { return key_before<ForecastPrediction, E>(p, x); });
    if (it == predictions_.end()) return false;
    hint_ = static_cast<std::size_t>(it - predictions_.begin());
    return equal(hint_);
  }

 private:
  // Held by reference, so a PredictionKeys must not outlive the vector it reads. Both callers keep
  // it local to their validating loop.
  const std::vector<ForecastPrediction>& predictions_;
  bool by_text_ = false;
  std::unordered_set<std::string> texts_;
  std::size_t hint_ = 0;
};

}  // namespace

std::string forecast_timestamp_text(const common::DateTime& t) { return common::key_text(t); }

// Horizon is written in decimal. The reserve adds room beyond the two texts for the timestamp, the
// digits and the separators.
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

// Each prediction is checked in input order, and the first failing one gives the error before any
// sorting. Input that is already sorted skips the sort. The stable sort keeps equal keys in input
// order, and duplicates then sit next to each other, so one pass finds them and reports the later
// copy.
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
  // Intervals are checked only against predictions already validated and sorted. An empty interval
  // list returns the bare result.
  OSTREL_TRY(ForecastResult result, forecast_result_from_predictions(std::move(predictions)));
  if (intervals.empty()) return result;
  PredictionKeys keys(result.predictions);
  for (const ForecastIntervalPrediction& iv : intervals) {
    if (iv.horizon == 0) return invalid_input("forecast interval horizon values must be positive");
    // The negated form also rejects a NaN level, because NaN fails every comparison.
    if (!(std::isfinite(iv.level) && iv.level > 0.0 && iv.level < 1.0))
      return invalid_input("forecast interval levels must be finite and in (0, 1)");
    if (!std::isfinite(iv.lower) || !std::isfinite(iv.upper))
      return invalid_input("forecast interval bounds must be finite");
    if (iv.lower > iv.upper) return invalid_input("forecast interval lower bounds must not exceed upper bounds");
    // Matching uses the full key, including model, so an interval for another model at the same
    // step fails here.
    if (!keys.contains(iv))
      return invalid_input("forecast interval has no matching prediction for " + key_message_tail(iv));
  }
  // Orders by key, then by level, so one key's intervals sit together in ascending level and
  // near-equal levels become neighbours for the tolerance check.
  const auto before = [](const ForecastIntervalPrediction& a, const ForecastIntervalPrediction& b) {
    if (key_before(a, b)) return true;
    if (key_before(b, a)) return false;
    return a.level < b.level;
  };
  if (!std::is_sorted(intervals.begin(), intervals.end(), before))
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
  // Details come last: any failure in predictions or intervals is the error before details are
  // looked at.
  OSTREL_TRY(ForecastResult result, forecast_result_with_intervals(std::move(predictions), std::move(intervals)));
  if (details.empty()) return result;
  PredictionKeys keys(result.predictions);
  for (const ForecastPredictionDetail& d : details) {
    if (d.horizon == 0) return invalid_input("forecast detail horizon values must be positive");
    // Each optional value that is present must be finite; absent ones are skipped, and the field
    // name goes into the message.
    const std::pair<const std::optional<double>*, const char*> values[] = {
        {&d.base_mean, "base_mean"}, {&d.spatial_correction, "spatial_correction"}, {&d.kriging_variance, "kriging_variance"}};
    for (const auto& [v, name] : values)
      if (*v && !std::isfinite(**v)) return invalid_input(fmt::format("forecast detail {} values must be finite", name));
    // Runs after the finiteness loop, so a NaN variance is reported as not finite rather than as
    // negative.
    if (d.kriging_variance && *d.kriging_variance < 0.0)
      return invalid_input("forecast detail kriging_variance values must be nonnegative");
    if (!keys.contains(d))
      return invalid_input("forecast detail has no matching prediction for " + key_message_tail(d));
  }
  // Details have no level, so two details for one key are always duplicates; their other fields
  // are not compared.
  if (!std::is_sorted(details.begin(), details.end(), key_before<ForecastPredictionDetail>))
    std::stable_sort(details.begin(), details.end(), key_before<ForecastPredictionDetail>);
  for (std::size_t i = 1; i < details.size(); ++i)
    if (same_key(details[i - 1], details[i]))
      return invalid_input("duplicate forecast detail for " + key_message_tail(details[i]));
  result.details = std::move(details);
  return result;
}

// The map iterates in tuple order, which matches the result order because every row shares one
// model. forecast_result_from_predictions therefore finds the rows sorted and skips the sort.
std::vector<ForecastPrediction> auto_forecast_prediction_rows(const BlendedMeans& means, bool non_negative) {
  std::vector<ForecastPrediction> rows;
  rows.reserve(means.size());
  for (const auto& [key, mean] : means) {
    const auto& [series_id, timestamp, horizon] = key;
    // std::fmax would turn NaN into 0; a NaN must reach the result check.
    const double value = (non_negative && mean < 0.0) ? 0.0 : mean;
    // A -0.0 mean is not below 0.0 and passes through unchanged. The model name is fixed, so keys
    // stay unique exactly when the map's keys are.
    rows.push_back(ForecastPrediction{series_id, timestamp, horizon, "ostrel_auto_forecast", value});
  }
  return rows;
}

}  // namespace ostrel::forecast
