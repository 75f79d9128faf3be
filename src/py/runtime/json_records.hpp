// JSON objects built from native result records for the JSON texts the
// bindings return. `V` is the JSON value type of the JSON engine
// (common::json::Value): V::object sorts members by key, V::number turns a
// NaN or infinite double into null, counts are unsigned integers. Records
// are read by the member names their families publish them under.
#pragma once

#include <cmath>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::py {

namespace json_detail {
template <class V>
std::pair<std::string, V> num(const char* key, double v) {
  return {key, V::number(v)};
}
template <class V>
std::pair<std::string, V> count(const char* key, std::uint64_t v) {
  return {key, V::pos_int(v)};
}
template <class V>
std::pair<std::string, V> text(const char* key, std::string v) {
  return {key, V::string(std::move(v))};
}
}  // namespace json_detail

// KalmanForecastStep {step, mean, variance, lower, upper}.
template <class V, class Step>
V forecast_step_to_json_value(const Step& s) {
  using namespace json_detail;
  return V::object({num<V>("lower", s.lower), num<V>("mean", s.mean), count<V>("step", s.step),
                    num<V>("upper", s.upper), num<V>("variance", s.variance)});
}

// LocalLevelKalmanStep {step, observed, prior_level, prior_variance, level,
// variance, innovation, innovation_variance, gain, log_likelihood}, plus the
// derived fitted (= prior_level), residual (= innovation) and
// standardized_innovation (innovation / sqrt(innovation_variance); null when
// that is not finite).
template <class V, class Step>
V local_level_estimate_to_json_value(const Step& s) {
  using namespace json_detail;
  const double standardized = s.innovation / std::sqrt(s.innovation_variance);
  return V::object({num<V>("fitted", s.prior_level), num<V>("gain", s.gain), num<V>("innovation", s.innovation),
                    num<V>("innovation_variance", s.innovation_variance), num<V>("level", s.level),
                    num<V>("log_likelihood", s.log_likelihood), num<V>("observed", s.observed),
                    num<V>("prior_level", s.prior_level), num<V>("prior_variance", s.prior_variance),
                    num<V>("residual", s.innovation), num<V>("standardized_innovation", standardized),
                    count<V>("step", s.step), num<V>("variance", s.variance)});
}

// LocalLevelSmoothedState {step, level, variance}.
template <class V, class State>
V smoothed_level_to_json_value(const State& s) {
  using namespace json_detail;
  return V::object({num<V>("level", s.level), count<V>("step", s.step), num<V>("variance", s.variance)});
}

// EmpiricalVariogramBin {lag_min, lag_max, lag_center, mean_distance,
// semivariance, pair_count}.
template <class V, class Bin>
V variogram_lag_bin_to_json_value(const Bin& b) {
  using namespace json_detail;
  return V::object({num<V>("lag_center", b.lag_center), num<V>("lag_max", b.lag_max), num<V>("lag_min", b.lag_min),
                    num<V>("mean_distance", b.mean_distance), count<V>("pair_count", b.pair_count),
                    num<V>("semivariance", b.semivariance)});
}

// {"available", "backend", "operations"}: available when the name is one of
// `available` (byte for byte); the operation names when the name is a known
// backend, else an empty array.
template <class V, class Names>
V backend_capability_to_json_value(const std::string& backend, const Names& available, bool known_backend,
                                   const std::vector<std::string>& operation_names) {
  bool is_available = false;
  for (const auto& name : available) is_available = is_available || std::string(name) == backend;
  std::vector<V> ops;
  if (known_backend) {
    ops.reserve(operation_names.size());
    for (const auto& op : operation_names) ops.push_back(V::string(op));
  }
  return V::object({{"available", V::boolean(is_available)}, {"backend", V::string(backend)},
                    {"operations", V::array(std::move(ops))}});
}

// PortfolioDecision {series_id, weight, actual_return, predicted_return}
// with its side given as a flag (set = short).
template <class V, class Decision>
V portfolio_decision_to_json_value(const Decision& d, bool short_side) {
  using namespace json_detail;
  return V::object({num<V>("actual_return", d.actual_return), num<V>("predicted_return", d.predicted_return),
                    text<V>("series_id", d.series_id), text<V>("side", short_side ? "short" : "long"),
                    num<V>("weight", d.weight)});
}

// WrmsseLevelScore {level, wrmsse, level_weight, contribution}.
template <class V, class Score>
V wrmsse_level_to_json_value(const Score& s) {
  using namespace json_detail;
  return V::object({num<V>("contribution", s.contribution), text<V>("level", s.level),
                    num<V>("level_weight", s.level_weight), num<V>("wrmsse", s.wrmsse)});
}

// WrmsseSeriesScore {series_id, weight, normalized_weight, scale, rmsse, contribution}.
template <class V, class Score>
V wrmsse_series_to_json_value(const Score& s) {
  using namespace json_detail;
  return V::object({num<V>("contribution", s.contribution), num<V>("normalized_weight", s.normalized_weight),
                    num<V>("rmsse", s.rmsse), num<V>("scale", s.scale), text<V>("series_id", s.series_id),
                    num<V>("weight", s.weight)});
}

// {"known_prefix_rows", "prediction_row_ids", "series_id"} of one sequence
// series: `validate()` gives the known-prefix row count and `row_ids()` the
// prediction row ids, each as std::expected<_, std::string>; the first error
// text is returned unchanged.
template <class V, class Validate, class RowIds>
std::expected<V, std::string> sequence_series_check_to_json_value(const std::string& series_id, Validate&& validate,
                                                                 RowIds&& row_ids) {
  auto prefix = validate();
  if (!prefix) return std::unexpected(std::move(prefix).error());
  auto ids = row_ids();
  if (!ids) return std::unexpected(std::move(ids).error());
  std::vector<V> id_values;
  id_values.reserve(ids->size());
  for (auto& id : *ids) id_values.push_back(V::string(std::move(id)));
  return V::object({{"known_prefix_rows", V::pos_int(static_cast<std::uint64_t>(*prefix))},
                    {"prediction_row_ids", V::array(std::move(id_values))},
                    {"series_id", V::string(series_id)}});
}

}  // namespace ostrel::py
