// How the five grid searches of the local forecasters choose among their
// scored candidates, and the "validation_scores" list each reports in its
// metadata (candidates in the order the fit produced them, members in
// ascending key order, non-finite numbers as null).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "boosting/error.hpp"
#include "common/json/value.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

struct ThetaValidationScore {
  double theta = 0.0;
  double alpha = 0.0;
  double mse = 0.0;
};

struct ETSValidationScore {
  std::optional<double> gamma;  // absent when the grid has no seasonal component
  double alpha = 0.0;
  double beta = 0.0;
  double damping_phi = 0.0;
  double mse = 0.0;
};

struct ArimaValidationScore {
  std::uint64_t p = 0;
  std::uint64_t d = 0;
  std::uint64_t q = 0;
  double mse = 0.0;
  bool ar_stable = false;
  bool ma_invertible = false;
  bool stable = false;
};

struct KalmanValidationScore {
  double level_process_variance = 0.0;
  double trend_process_variance = 0.0;
  double observation_variance = 0.0;
  double mse = 0.0;
  double negative_log_likelihood = 0.0;
};

struct LocalLevelKalmanValidationScore {
  double level_process_variance = 0.0;
  double observation_variance = 0.0;
  double mse = 0.0;
  double negative_log_likelihood = 0.0;
};

// The position of the minimum by (mse, theta, alpha); the earlier candidate
// wins a full tie. A NaN met by a comparison is refused with "theta grid
// scores are finite" (shared by every search below), as is an empty list.
CoreResult<std::size_t> select_theta_score(std::span<const ThetaValidationScore> scores);
// The minimum by (mse, alpha, beta, damping_phi, gamma) in IEEE total order,
// an absent gamma before any present one; the earlier wins a full tie.
CoreResult<std::size_t> select_ets_score(std::span<const ETSValidationScore> scores);
// The positions of the stable candidates sorted stably by (mse, p, d, q): the
// order in which the fit tries to refit them.
CoreResult<std::vector<std::size_t>> order_arima_candidates(std::span<const ArimaValidationScore> scores);
// The minimum by (negative_log_likelihood, mse, level, trend, observation).
CoreResult<std::size_t> select_kalman_score(std::span<const KalmanValidationScore> scores);
// The minimum by (negative_log_likelihood, mse, level, observation).
CoreResult<std::size_t> select_local_level_kalman_score(std::span<const LocalLevelKalmanValidationScore> scores);

common::json::Value validation_scores_json(std::span<const ThetaValidationScore> scores);
common::json::Value validation_scores_json(std::span<const ETSValidationScore> scores);
common::json::Value validation_scores_json(std::span<const ArimaValidationScore> scores);
common::json::Value validation_scores_json(std::span<const KalmanValidationScore> scores);
common::json::Value validation_scores_json(std::span<const LocalLevelKalmanValidationScore> scores);

}  // namespace ostrel::forecast
