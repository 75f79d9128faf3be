/*
 * Picks the winning configuration of each automatic search from its validation scores and writes
 * the scores as JSON. Theta and both Kalman searches take the earliest minimum of a lexicographic
 * key under IEEE comparison, and refuse a NaN met while choosing. ETS uses a total order that
 * ranks every value, NaN included. ARIMA returns every stable candidate ordered by mse and then by
 * order. Ties keep the earlier score, so the caller's list order breaks exact ties.
 */
#include "forecast/local/candidate_order.hpp"

#include <algorithm>
#include <array>
#include <compare>
#include <numeric>

namespace ostrel::forecast {

namespace json = common::json;

namespace {

// One message serves both an empty list and a NaN met while choosing.
constexpr const char* kUnorderedScores = "theta grid scores are finite";

// Lexicographic IEEE comparison of two keys; nullopt when a NaN is met
// before the keys are told apart.
template <std::size_t N>
std::optional<bool> key_less(const std::array<double, N>& a, const std::array<double, N>& b) {
  for (std::size_t i = 0; i < N; ++i) {
    // 0.0 and -0.0 compare equivalent, so the comparison moves on to the next key element.
    const std::partial_ordering c = a[i] <=> b[i];
    if (c == std::partial_ordering::unordered) return std::nullopt;
    // The first element that differs decides: with a = {1, NaN} and b = {2, 0} the result is true,
    // and the NaN is never read.
    if (c != std::partial_ordering::equivalent) return c == std::partial_ordering::less;
  }
  // Equal keys are not less, so the caller keeps its current best.
  return false;
}

// The earliest minimum of `key` over the list, scanning from the first.
template <class Score, class KeyFn>
CoreResult<std::size_t> earliest_minimum(std::span<const Score> scores, KeyFn key) {
  if (scores.empty()) return boosting::invalid_input(kUnorderedScores);
  std::size_t best = 0;
  // Only a strictly smaller key replaces best, so among equal keys the earlier index wins.
  for (std::size_t i = 1; i < scores.size(); ++i) {
    const std::optional<bool> less = key_less(key(scores[i]), key(scores[best]));
    // A NaN reached while comparing refuses the whole selection, even when that score would not
    // have won.
    if (!less) return boosting::invalid_input(kUnorderedScores);
    if (*less) best = i;
  }
  // A single candidate, or a NaN in the chosen one, is never compared.
  for (double v : key(scores[best]))
    if (v != v) return boosting::invalid_input(kUnorderedScores);
  return best;
}

json::Value num(double v) { return json::Value::number(v); }

}  // namespace

CoreResult<std::size_t> select_theta_score(std::span<const ThetaValidationScore> scores) {
  // theta and then alpha break ties in mse, smaller first.
  return earliest_minimum(scores, [](const ThetaValidationScore& s) { return std::array{s.mse, s.theta, s.alpha}; });
}

CoreResult<std::size_t> select_ets_score(std::span<const ETSValidationScore> scores) {
  if (scores.empty()) return boosting::invalid_input(kUnorderedScores);
  // Total order: every value is comparable, so a NaN cannot stop this one.
  auto less = [](const ETSValidationScore& a, const ETSValidationScore& b) {
    for (auto [x, y] : {std::pair{a.mse, b.mse}, std::pair{a.alpha, b.alpha}, std::pair{a.beta, b.beta},
                        std::pair{a.damping_phi, b.damping_phi}}) {
      // std::strong_order ranks -0.0 below 0.0, puts positive NaNs above +infinity and negative
      // ones below -infinity, so the only error left is the empty list.
      const std::strong_ordering c = std::strong_order(x, y);
      if (c != 0) return c < 0;
    }
    // A score without gamma ranks before one that has it.
    if (a.gamma.has_value() != b.gamma.has_value()) return !a.gamma.has_value();
    // Equal gammas are not less, which leaves the earlier score.
    return a.gamma && std::strong_order(*a.gamma, *b.gamma) < 0;
  };
  std::size_t best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i)
    if (less(scores[i], scores[best])) best = i;
  return best;
}

CoreResult<std::vector<std::size_t>> order_arima_candidates(std::span<const ArimaValidationScore> scores) {
  std::vector<std::size_t> stable;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // Unstable scores are dropped before the NaN check, so an unstable score with NaN mse does not
    // refuse the list.
    if (!scores[i].stable) continue;
    if (scores[i].mse != scores[i].mse) return boosting::invalid_input(kUnorderedScores);
    stable.push_back(i);
  }
  // stable_sort keeps input order among candidates equal in mse, p, d and q; -0.0 and 0.0 count as
  // equal mse.
  std::stable_sort(stable.begin(), stable.end(), [&](std::size_t x, std::size_t y) {
    const ArimaValidationScore& a = scores[x];
    const ArimaValidationScore& b = scores[y];
    if (a.mse != b.mse) return a.mse < b.mse;
    return std::tie(a.p, a.d, a.q) < std::tie(b.p, b.d, b.q);
  });
  // An empty list, or one without a stable score, gives an empty order rather than an error.
  return stable;
}

CoreResult<std::size_t> select_kalman_score(std::span<const KalmanValidationScore> scores) {
  return earliest_minimum(scores, [](const KalmanValidationScore& s) {
    // The likelihood decides first; mse and the variances only break its ties.
    return std::array{s.negative_log_likelihood, s.mse, s.level_process_variance, s.trend_process_variance,
                      s.observation_variance};
  });
}

CoreResult<std::size_t> select_local_level_kalman_score(std::span<const LocalLevelKalmanValidationScore> scores) {
  return earliest_minimum(scores, [](const LocalLevelKalmanValidationScore& s) {
    return std::array{s.negative_log_likelihood, s.mse, s.level_process_variance, s.observation_variance};
  });
}

json::Value validation_scores_json(std::span<const ThetaValidationScore> scores) {
  return json::Value::array_of(scores, [](const ThetaValidationScore& s) {
    // Keys are written in ascending order, the order value-tree objects keep; non-finite values
    // come out as null.
    return json::Value::object({{"alpha", num(s.alpha)}, {"mse", num(s.mse)}, {"theta", num(s.theta)}});
  });
}

json::Value validation_scores_json(std::span<const ETSValidationScore> scores) {
  return json::Value::array_of(scores, [](const ETSValidationScore& s) {
    return json::Value::object({{"alpha", num(s.alpha)},
                                {"beta", num(s.beta)},
                                {"damping_phi", num(s.damping_phi)},
                                {"gamma", s.gamma ? num(*s.gamma) : json::Value::null()},
                                {"mse", num(s.mse)}});
  });
}

json::Value validation_scores_json(std::span<const ArimaValidationScore> scores) {
  return json::Value::array_of(scores, [](const ArimaValidationScore& s) {
    return json::Value::object({{"ar_stable", json::Value::boolean(s.ar_stable)},
                                {"d", json::Value::pos_int(s.d)},
                                {"ma_invertible", json::Value::boolean(s.ma_invertible)},
                                {"mse", num(s.mse)},
                                {"p", json::Value::pos_int(s.p)},
                                {"q", json::Value::pos_int(s.q)},
                                {"stable", json::Value::boolean(s.stable)}});
  });
}

json::Value validation_scores_json(std::span<const KalmanValidationScore> scores) {
  return json::Value::array_of(scores, [](const KalmanValidationScore& s) {
    return json::Value::object({{"level_process_variance", num(s.level_process_variance)},
                                {"mse", num(s.mse)},
                                {"negative_log_likelihood", num(s.negative_log_likelihood)},
                                {"observation_variance", num(s.observation_variance)},
                                {"trend_process_variance", num(s.trend_process_variance)}});
  });
}

json::Value validation_scores_json(std::span<const LocalLevelKalmanValidationScore> scores) {
  return json::Value::array_of(scores, [](const LocalLevelKalmanValidationScore& s) {
    return json::Value::object({{"level_process_variance", num(s.level_process_variance)},
                                {"mse", num(s.mse)},
                                {"negative_log_likelihood", num(s.negative_log_likelihood)},
                                {"observation_variance", num(s.observation_variance)}});
  });
}

}  // namespace ostrel::forecast
