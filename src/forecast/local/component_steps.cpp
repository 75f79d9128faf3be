/*
 * Each helper is a standalone computation over its arguments, except sort_member_predictions,
 * which reorders its vector in place. None keeps state between calls, so they can be called in any
 * order.
 */
#include "forecast/local/component_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace ostrel::forecast {

std::vector<double> reference_path_forward_terms(std::span<const double> previous, std::span<const double> axis,
                                                 std::size_t k, double transition_penalty) {
  // axis is read at k and at every i below previous.size(), so axis must be at least that long and
  // k must be a valid index. For example, previous = {0, 0}, axis = {0, 2}, k = 1 and penalty 0.5
  // give c = {0 - 0.5 * 4, 0} = {-2, 0}.
  std::vector<double> c(previous.size());
  for (std::size_t i = 0; i < previous.size(); ++i) {
    const double d = axis[k] - axis[i];
    c[i] = previous[i] - transition_penalty * (d * d);
  }
  return c;
}

std::vector<double> reference_path_backward_terms(std::span<const double> next, std::span<const double> axis,
                                                  std::span<const double> signal, std::size_t k,
                                                  double transition_penalty, std::optional<double> y_next,
                                                  double emission_scale, double student_t_df) {
  std::vector<double> c(next.size());
  for (std::size_t i = 0; i < next.size(); ++i) {
    const double d = axis[i] - axis[k];
    double emission = 0.0;
    if (y_next) {
      // emission_scale divides here, so it must be nonzero. With r = 1 and student_t_df = 1, the
      // penalty is 1 * ln 2, about 0.693.
      const double r = (*y_next - signal[i]) / emission_scale;
      emission = ((student_t_df + 1.0) / 2.0) * std::log(1.0 + r * r / student_t_df);
    }
    c[i] = next[i] - transition_penalty * (d * d) - emission;
  }
  return c;
}

std::vector<std::pair<std::string, double>> ordered_nonnegative_weight_pairs(
    std::span<const std::string> ids, const std::map<std::string, double>& weights) {
  std::vector<std::pair<std::string, double>> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    auto it = weights.find(id);
    // A NaN weight fails the > 0.0 test, so it becomes 0 like a missing id. Ids are not
    // de-duplicated, so a repeated id yields repeated pairs.
    out.emplace_back(id, it != weights.end() && it->second > 0.0 ? it->second : 0.0);
  }
  return out;
}

CoreResult<std::vector<std::pair<std::string, common::DateTime>>> last_history_timestamps(
    const std::map<std::string, std::vector<ForecastRow>>& history) {
  std::vector<std::pair<std::string, common::DateTime>> out;
  out.reserve(history.size());
  for (const auto& [id, rows] : history) {
    // The error returns at once and drops the entries already collected. Because of map order, the
    // reported series is the first empty one by key.
    if (rows.empty()) return boosting::invalid_input(fmt::format("series {} has no history", id));
    out.emplace_back(id, rows.back().timestamp);
  }
  return out;
}

std::size_t longest_history(std::size_t start, const std::map<std::string, std::vector<double>>& history) {
  // An empty map returns start unchanged.
  for (const auto& [id, values] : history) start = std::max(start, values.size());
  return start;
}

void sort_member_predictions(std::vector<ForecastPrediction>& predictions) {
  std::stable_sort(predictions.begin(), predictions.end(), [](const ForecastPrediction& a, const ForecastPrediction& b) {
    // std::tie compares lexicographically, and stable_sort keeps the input order of predictions
    // whose three keys are all equal.
    return std::tie(a.series_id, a.timestamp, a.horizon) < std::tie(b.series_id, b.timestamp, b.horizon);
  });
}

}  // namespace ostrel::forecast
