/*
 * Answers every per-kind question about a classical expert (its text, complexity rank, minimum
 * training rows, JSON description and a new forecaster) by dispatching on the variant index. The
 * two lookup tables are indexed by spec.index(), so their entries must follow the alternative
 * order of ClassicalExpertSpec. The std::visit visitors have one overload per kind.
 * build_local_candidate calls each forecaster's constructor and wraps the result in a
 * CandidateForecasterBox through boxed or boxed_value. A constructor's error is passed on as it
 * is, while a failure of the fixed default settings becomes an InvalidInput "internal error"
 * rather than an abort.
 */
#include "forecast/bank/classical_expert.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <memory>
#include <string>

#include "forecast/kalman/kalman.hpp"
#include "forecast/local/arima.hpp"
#include "forecast/local/baselines.hpp"
#include "forecast/local/ets.hpp"
#include "forecast/local/kalman_forecasters.hpp"
#include "forecast/local/parameters.hpp"
#include "forecast/local/theta.hpp"

namespace ostrel::forecast {

namespace json = common::json;

namespace {

// Indexed by variant index, so the order here is the order of the variant alternatives; a new kind
// needs an entry here, one in kComplexityRank and a larger kClassicalExpertKindCount.
constexpr std::array<std::string_view, kClassicalExpertKindCount> kKindText{
    "naive", "seasonal_naive", "window_average", "seasonal_window_average", "theta", "optimized_theta", "ets",
    "seasonal_ets", "auto_ets", "auto_arima", "local_level_kalman", "kalman", "auto_local_level_kalman", "auto_kalman"};

// Entry i is the rank of variant index i: auto_ets (index 8) gets 5, which pushes optimized_theta,
// ets and seasonal_ets to 6, 7 and 8; every rank 0 to 13 is used once.
constexpr std::array<std::uint32_t, kClassicalExpertKindCount> kComplexityRank{0, 1, 2, 3, 4, 6, 7,
                                                                               8, 5, 9, 10, 11, 12, 13};

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Returns 2*s + plus, or nullopt when that would exceed uint64. For example, s = 2^63 - 1 with
// plus = 1 passes the check and gives exactly kMax, while s = 2^63 with plus = 0 is refused.
std::optional<std::uint64_t> twice_plus(std::uint64_t s, std::uint64_t plus) {
  if (s > (kMax - plus) / 2) return std::nullopt;
  return 2 * s + plus;
}

// Takes a constructor's CoreResult: an error is moved out unchanged; a value is moved onto the
// heap behind the box.
template <class F>
CoreResult<CandidateForecasterBox> boxed(CoreResult<F> made) {
  if (!made) return std::unexpected(std::move(made).error());
  return CandidateForecasterBox(std::make_unique<F>(std::move(*made)));
}

// For forecasters whose constructors return a plain value and so cannot fail.
template <class F>
CoreResult<CandidateForecasterBox> boxed_value(F made) {
  return CandidateForecasterBox(std::make_unique<F>(std::move(made)));
}

// An internal invariant that cannot fail (the default grids): reported as an
// error all the same, never an abort.
std::unexpected<boosting::CoreError> invariant_broken(std::string_view invariant, std::string_view detail) {
  // Produces "internal error: <invariant> (<detail>)" as an InvalidInput, so callers handle it
  // like any other bad input.
  return boosting::invalid_input(fmt::format("internal error: {} ({})", invariant, detail));
}

json::Value count(std::uint64_t v) { return json::Value::pos_int(v); }
json::Value rate(double v) { return json::Value::number(v); }
json::Value model(const ClassicalExpertSpec& spec) {
  return json::Value::string(std::string(classical_expert_kind_text(spec)));
}

}  // namespace

// Valid only while ClassicalExpertKind lists its enumerators in the variant's alternative order,
// since the index is cast directly.
ClassicalExpertKind classical_expert_kind(const ClassicalExpertSpec& spec) {
  return static_cast<ClassicalExpertKind>(spec.index());
}

std::string_view classical_expert_kind_text(ClassicalExpertKind kind) {
  return kKindText[static_cast<std::size_t>(kind)];
}

std::string_view classical_expert_kind_text(const ClassicalExpertSpec& spec) { return kKindText[spec.index()]; }

std::uint32_t classical_expert_complexity_rank(const ClassicalExpertSpec& spec) { return kComplexityRank[spec.index()]; }

// Parameters pass through unchecked, so a zero season length or window size gives 0 here rather
// than an error. Seasonal kinds scale with the season: a season of 12 needs 24 rows for
// seasonal_ets and 25 for auto_ets and seasonal optimized_theta.
std::optional<std::uint64_t> classical_expert_min_training_rows(const ClassicalExpertSpec& spec) {
  struct Visitor {
    std::optional<std::uint64_t> operator()(const NaiveExpert&) const { return 1; }
    std::optional<std::uint64_t> operator()(const SeasonalNaiveExpert& e) const { return e.season_length; }
    std::optional<std::uint64_t> operator()(const WindowAverageExpert& e) const { return e.window_size; }
    std::optional<std::uint64_t> operator()(const SeasonalWindowAverageExpert& e) const {
      // Refuses a product that overflows; the window_count check avoids dividing by zero, and a
      // zero count yields 0. Example: season 7 with 4 windows gives 28.
      if (e.window_count != 0 && e.season_length > kMax / e.window_count) return std::nullopt;
      return e.season_length * e.window_count;
    }
    std::optional<std::uint64_t> operator()(const ThetaExpert&) const { return 2; }
    std::optional<std::uint64_t> operator()(const OptimizedThetaExpert& e) const {
      // Without a season the fixed requirement is 3 rows; with one it is twice the season plus
      // one.
      if (!e.season_length) return 3;
      return twice_plus(*e.season_length, 1);
    }
    std::optional<std::uint64_t> operator()(const EtsExpert&) const { return 2; }
    std::optional<std::uint64_t> operator()(const SeasonalEtsExpert& e) const { return twice_plus(e.season_length, 0); }
    std::optional<std::uint64_t> operator()(const AutoEtsExpert& e) const { return twice_plus(e.season_length, 1); }
    std::optional<std::uint64_t> operator()(const AutoArimaExpert&) const { return 1; }
    std::optional<std::uint64_t> operator()(const LocalLevelKalmanExpert&) const { return 1; }
    std::optional<std::uint64_t> operator()(const KalmanExpert&) const { return 2; }
    std::optional<std::uint64_t> operator()(const AutoLocalLevelKalmanExpert&) const { return 2; }
    std::optional<std::uint64_t> operator()(const AutoKalmanExpert&) const { return 3; }
  };
  return std::visit(Visitor{}, spec);
}

namespace {

// Keeps the whole spec so every overload can write the kind text under "model". Each object lists
// its keys in ascending order ("alpha" < "beta" < "gamma" < "model" < "season_length"), which
// keeps the order in which they are written sorted.
struct ExpertJsonVisitor {
    const ClassicalExpertSpec& spec;
    json::Value operator()(const SeasonalNaiveExpert& e) const {
      return json::Value::object({{"model", model(spec)}, {"season_length", count(e.season_length)}});
    }
    json::Value operator()(const WindowAverageExpert& e) const {
      return json::Value::object({{"model", model(spec)}, {"window_size", count(e.window_size)}});
    }
    json::Value operator()(const SeasonalWindowAverageExpert& e) const {
      return json::Value::object({{"model", model(spec)},
                                  {"season_length", count(e.season_length)},
                                  {"window_count", count(e.window_count)}});
    }
    json::Value operator()(const ThetaExpert& e) const {
      return json::Value::object({{"alpha", rate(e.alpha)}, {"model", model(spec)}, {"theta", rate(e.theta)}});
    }
    json::Value operator()(const OptimizedThetaExpert& e) const {
      return json::Value::object(
          {{"model", model(spec)},
           {"season_length", e.season_length ? count(*e.season_length) : json::Value::null()}});
    }
    json::Value operator()(const EtsExpert& e) const {
      return json::Value::object({{"alpha", rate(e.alpha)}, {"beta", rate(e.beta)}, {"model", model(spec)}});
    }
    json::Value operator()(const SeasonalEtsExpert& e) const {
      return json::Value::object({{"alpha", rate(e.alpha)},
                                  {"beta", rate(e.beta)},
                                  {"gamma", rate(e.gamma)},
                                  {"model", model(spec)},
                                  {"season_length", count(e.season_length)}});
    }
    json::Value operator()(const AutoEtsExpert& e) const {
      return json::Value::object({{"model", model(spec)}, {"season_length", count(e.season_length)}});
    }
    json::Value operator()(const AutoArimaExpert& e) const {
      return json::Value::object({{"max_d", count(e.max_d)}, {"max_p", count(e.max_p)}, {"model", model(spec)}});
    }
    // naive and the four Kalman kinds: the model alone.
    json::Value operator()(const auto&) const { return json::Value::object({{"model", model(spec)}}); }
};

}  // namespace

json::Value classical_expert_json(const ClassicalExpertSpec& spec) {
  return std::visit(ExpertJsonVisitor{spec}, spec);
}

// Each overload runs its kind's parameter checks before constructing anything, so the first
// failing check decides the error message.
CoreResult<CandidateForecasterBox> build_local_candidate(const ClassicalExpertSpec& spec) {
  struct Visitor {
    CoreResult<CandidateForecasterBox> operator()(const NaiveExpert&) const { return boxed_value(NaiveForecaster{}); }
    CoreResult<CandidateForecasterBox> operator()(const SeasonalNaiveExpert& e) const {
      return boxed(new_seasonal_naive_forecaster(e.season_length));
    }
    CoreResult<CandidateForecasterBox> operator()(const WindowAverageExpert& e) const {
      // WindowAverageForecaster's constructor returns no result, so zero is rejected here instead.
      if (e.window_size < 1) return boosting::invalid_input("window_size must be positive");
      return boxed_value(WindowAverageForecaster(e.window_size));
    }
    CoreResult<CandidateForecasterBox> operator()(const SeasonalWindowAverageExpert& e) const {
      // Season length is checked before window count, so a value with both at zero reports the
      // season length.
      if (e.season_length < 1) return boosting::invalid_input("season_length must be positive");
      if (e.window_count < 1) return boosting::invalid_input("seasonal window_count must be positive");
      return boxed_value(SeasonalWindowAverageForecaster(e.season_length, e.window_count));
    }
    CoreResult<CandidateForecasterBox> operator()(const ThetaExpert& e) const {
      // Plain theta is built with no seasonality and the expert's fixed theta and alpha.
      return boxed(new_theta_forecaster(std::nullopt, e.theta, e.alpha));
    }
    CoreResult<CandidateForecasterBox> operator()(const OptimizedThetaExpert& e) const {
      std::optional<ThetaSeasonality> seasonality;
      if (e.season_length) {
        // OSTREL_TRY returns the seasonality error at once, so no forecaster is built for a bad
        // season length.
        OSTREL_TRY(ThetaSeasonality s, new_theta_seasonality(*e.season_length, ThetaSeasonalityMode::Additive));
        seasonality = s;
      }
      return boxed(new_optimized_theta_forecaster(kDefaultThetaGrid, kDefaultThetaAlphaGrid, seasonality));
    }
    CoreResult<CandidateForecasterBox> operator()(const EtsExpert& e) const {
      // Passing no gamma and no season length builds a non-seasonal ets forecaster; seasonal_ets
      // below uses the same constructor with both filled in.
      return boxed(new_ets_forecaster(std::nullopt, std::nullopt, e.alpha, e.beta));
    }
    CoreResult<CandidateForecasterBox> operator()(const SeasonalEtsExpert& e) const {
      return boxed(new_ets_forecaster(e.gamma, e.season_length, e.alpha, e.beta));
    }
    CoreResult<CandidateForecasterBox> operator()(const AutoEtsExpert& e) const {
      return boxed(default_auto_ets_forecaster(e.season_length));
    }
    CoreResult<CandidateForecasterBox> operator()(const AutoArimaExpert& e) const {
      return boxed(new_auto_arima_forecaster(e.max_p, e.max_d, 2));
    }
    CoreResult<CandidateForecasterBox> operator()(const LocalLevelKalmanExpert&) const {
      return boxed(new_local_level_kalman_forecaster(0.05, 1.0));
    }
    CoreResult<CandidateForecasterBox> operator()(const KalmanExpert&) const {
      // The variances are fixed, so a failure here can only be an internal one and goes through
      // invariant_broken instead of being passed on as a user error.
      auto variances = kalman::validate_kalman_variances(0.05, 0.005, 1.0);
      if (!variances) return invariant_broken("default kalman variances are valid", variances.error().message);
      return boxed_value(KalmanForecaster(*variances));
    }
    CoreResult<CandidateForecasterBox> operator()(const AutoLocalLevelKalmanExpert&) const {
      // The default grids cannot be changed by the caller, so any constructor error is reported as
      // an internal error.
      auto made = new_auto_local_level_kalman_forecaster(kDefaultLevelProcessVarianceGrid,
                                                         kDefaultObservationVarianceGrid, std::nullopt);
      if (!made) return invariant_broken("default auto_local_level_kalman grid is valid", made.error().message);
      // made has already been checked here, so boxed only takes the value path.
      return boxed(std::move(made));
    }
    CoreResult<CandidateForecasterBox> operator()(const AutoKalmanExpert&) const {
      auto made = new_auto_kalman_forecaster(kDefaultLevelProcessVarianceGrid, kDefaultTrendProcessVarianceGrid,
                                             kDefaultObservationVarianceGrid, std::nullopt);
      if (!made) return invariant_broken("default auto_kalman grid is valid", made.error().message);
      return boxed(std::move(made));
    }
  };
  return std::visit(Visitor{}, spec);
}

}  // namespace ostrel::forecast
