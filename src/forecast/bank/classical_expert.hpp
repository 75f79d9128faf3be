// Classical experts: a plain value naming one classical
// forecaster and its few parameters (fourteen kinds), their tables (kind
// text, complexity rank, minimum training history), their JSON form, and
// build_local_candidate, which checks such a value and builds a new,
// unfitted forecaster behind the CandidateForecaster interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "common/json/value.hpp"
#include "forecast/local/candidate_forecaster.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

// Equality is the defaulted member-wise one: counts by value, floats by IEEE
// equality (a NaN parameter equals nothing), two absent season lengths equal.
struct NaiveExpert {
  friend bool operator==(const NaiveExpert&, const NaiveExpert&) = default;
};
struct SeasonalNaiveExpert {
  std::uint64_t season_length = 0;
  friend bool operator==(const SeasonalNaiveExpert&, const SeasonalNaiveExpert&) = default;
};
struct WindowAverageExpert {
  std::uint64_t window_size = 0;
  friend bool operator==(const WindowAverageExpert&, const WindowAverageExpert&) = default;
};
struct SeasonalWindowAverageExpert {
  std::uint64_t season_length = 0;
  std::uint64_t window_count = 0;
  friend bool operator==(const SeasonalWindowAverageExpert&, const SeasonalWindowAverageExpert&) = default;
};
struct ThetaExpert {
  double theta = 2.0;
  double alpha = 0.5;
  friend bool operator==(const ThetaExpert&, const ThetaExpert&) = default;
};
struct OptimizedThetaExpert {
  std::optional<std::uint64_t> season_length;
  friend bool operator==(const OptimizedThetaExpert&, const OptimizedThetaExpert&) = default;
};
struct EtsExpert {
  double alpha = 0.3;
  double beta = 0.1;
  friend bool operator==(const EtsExpert&, const EtsExpert&) = default;
};
struct SeasonalEtsExpert {
  double alpha = 0.3;
  double beta = 0.1;
  double gamma = 0.1;
  std::uint64_t season_length = 0;
  friend bool operator==(const SeasonalEtsExpert&, const SeasonalEtsExpert&) = default;
};
struct AutoEtsExpert {
  std::uint64_t season_length = 0;
  friend bool operator==(const AutoEtsExpert&, const AutoEtsExpert&) = default;
};
struct AutoArimaExpert {
  std::uint64_t max_p = 2;
  std::uint64_t max_d = 1;
  friend bool operator==(const AutoArimaExpert&, const AutoArimaExpert&) = default;
};
struct LocalLevelKalmanExpert {
  friend bool operator==(const LocalLevelKalmanExpert&, const LocalLevelKalmanExpert&) = default;
};
struct KalmanExpert {
  friend bool operator==(const KalmanExpert&, const KalmanExpert&) = default;
};
struct AutoLocalLevelKalmanExpert {
  friend bool operator==(const AutoLocalLevelKalmanExpert&, const AutoLocalLevelKalmanExpert&) = default;
};
struct AutoKalmanExpert {
  friend bool operator==(const AutoKalmanExpert&, const AutoKalmanExpert&) = default;
};

// The fourteen kinds in declaration order; the variant index is the kind code.
// std::variant's == compares the kind, then the parameters as above.
using ClassicalExpertSpec =
    std::variant<NaiveExpert, SeasonalNaiveExpert, WindowAverageExpert, SeasonalWindowAverageExpert, ThetaExpert,
                 OptimizedThetaExpert, EtsExpert, SeasonalEtsExpert, AutoEtsExpert, AutoArimaExpert,
                 LocalLevelKalmanExpert, KalmanExpert, AutoLocalLevelKalmanExpert, AutoKalmanExpert>;

enum class ClassicalExpertKind : std::uint8_t {
  Naive,
  SeasonalNaive,
  WindowAverage,
  SeasonalWindowAverage,
  Theta,
  OptimizedTheta,
  Ets,
  SeasonalEts,
  AutoEts,
  AutoArima,
  LocalLevelKalman,
  Kalman,
  AutoLocalLevelKalman,
  AutoKalman,
};
inline constexpr std::size_t kClassicalExpertKindCount = 14;

ClassicalExpertKind classical_expert_kind(const ClassicalExpertSpec& spec);
// "naive", "seasonal_naive", ... "auto_kalman" (not always the built
// forecaster's name: a seasonal_ets expert builds an "ets" forecaster).
std::string_view classical_expert_kind_text(ClassicalExpertKind kind);
std::string_view classical_expert_kind_text(const ClassicalExpertSpec& spec);
// The bank's second ranking key: declaration order, except that auto_ets
// (5) sits between theta (4) and optimized_theta (6).
std::uint32_t classical_expert_complexity_rank(const ClassicalExpertSpec& spec);
// Rows the shortest training part of any series needs before the expert is
// scored; absent when the requirement overflows (the expert lacks history).
std::optional<std::uint64_t> classical_expert_min_training_rows(const ClassicalExpertSpec& spec);

// {"model": kind text, parameters...} with keys ascending; counts as integers,
// rates as numbers (null when not finite), an absent optimized_theta season
// length as null. Never fails.
common::json::Value classical_expert_json(const ClassicalExpertSpec& spec);
// The name other callers use for the same description.
inline common::json::Value classical_expert_description(const ClassicalExpertSpec& spec) {
  return classical_expert_json(spec);
}

// A new unfitted forecaster for the expert, after the kind's checks in
// their order; InvalidInput with the constructor's message on failure.
CoreResult<CandidateForecasterBox> build_local_candidate(const ClassicalExpertSpec& spec);

}  // namespace ostrel::forecast
