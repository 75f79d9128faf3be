// Small per-item steps that live beside the local forecasters but serve
// other components: the candidate terms of the reference-path recursions
// (sequence tools), per-id metric weights, the last history timestamp per
// series (global lag forecaster), the longest history (LagPlus) and the
// order of ensemble member predictions.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "boosting/error.hpp"
#include "common/time/date_time.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/data/result.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

// c_i = previous[i] - transition_penalty (a_k - a_i)^2 over every state i,
// in index order, for the forward table entry of state k.
std::vector<double> reference_path_forward_terms(std::span<const double> previous, std::span<const double> axis,
                                                 std::size_t k, double transition_penalty);

// c_i = next[i] - transition_penalty (a_i - a_k)^2 - e(i), with the
// Student-t emission penalty e(i) = ((nu + 1) / 2) ln(1 + r^2 / nu),
// r = (y_next - s_i) / emission_scale, and e = 0 when y_next is missing.
std::vector<double> reference_path_backward_terms(std::span<const double> next, std::span<const double> axis,
                                                  std::span<const double> signal, std::size_t k,
                                                  double transition_penalty, std::optional<double> y_next,
                                                  double emission_scale, double student_t_df);

// (id, weight) for each id in order: the map's weight when above 0, else 0
// (missing, zero, negative and NaN weights alike).
std::vector<std::pair<std::string, double>> ordered_nonnegative_weight_pairs(
    std::span<const std::string> ids, const std::map<std::string, double>& weights);

// The timestamp of each series' last row, in map order; "series {} has no
// history" for the first series without rows.
CoreResult<std::vector<std::pair<std::string, common::DateTime>>> last_history_timestamps(
    const std::map<std::string, std::vector<ForecastRow>>& history);

// The larger of `start` and every series' number of history values.
std::size_t longest_history(std::size_t start, const std::map<std::string, std::vector<double>>& history);

// Stable sort by series id (bytes), timestamp, horizon.
void sort_member_predictions(std::vector<ForecastPrediction>& predictions);

}  // namespace ostrel::forecast
