// The simple candidate forecasts a Python workflow sets beside its learned
// models: trend extrapolation, seasonal naive, calendar profile and a
// weighted blend of two forecasts. Each computes without the interpreter
// lock; refusals read "invalid input: ...".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "forecast/policy/candidate_policy.hpp"
#include "py/runtime/float_list.hpp"
#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;
namespace forecast = ostrel::forecast;

// Each function has one Signature that supplies both the argument names looked up by a.get and the
// docstring passed at export.
constexpr Signature kTrendCandidate =
    "forecast_trend_candidate_value(values, step, season_length, mode)\n--\n\n"
    "The step-ahead value of a trend candidate; modes \"drift\", \"half_drift\", \"seasonal_drift\" and\n"
    "\"seasonal_cycle_drift_<percent>\".";
// Arguments convert in the order values, step, season_length, mode; a conversion failure is raised
// before any computation, and the mode text is handed on unchecked.
PyResult<Ref> forecast_trend_candidate_value(Args& a) {
  OSTREL_TRY(auto values, a.get<FloatList>(kTrendCandidate["values"]));
  OSTREL_TRY(std::uint64_t step, a.get<std::uint64_t>(kTrendCandidate["step"]));
  OSTREL_TRY(std::uint64_t season, a.get<std::uint64_t>(kTrendCandidate["season_length"]));
  OSTREL_TRY(auto mode, a.get<std::string>(kTrendCandidate["mode"]));
  // trend_candidate reads values with the lock released; a refusal comes back through its result,
  // and OSTREL_TRY turns it into the raised error.
  OSTREL_TRY(double value, release_gil([&] { return forecast::trend_candidate(values, step, season, mode); }));
  return to_py(value);
}

constexpr Signature kSeasonalNaiveCandidate =
    "forecast_seasonal_naive_candidate_value(values, season_length)\n--\n\n"
    "The value one season before the next step (the last value when the history is shorter).";
// Only values and season_length are taken; whether an empty history or a zero season is accepted
// is left to seasonal_naive_candidate.
PyResult<Ref> forecast_seasonal_naive_candidate_value(Args& a) {
  OSTREL_TRY(auto values, a.get<FloatList>(kSeasonalNaiveCandidate["values"]));
  OSTREL_TRY(std::uint64_t season, a.get<std::uint64_t>(kSeasonalNaiveCandidate["season_length"]));
  OSTREL_TRY(double value, release_gil([&] { return forecast::seasonal_naive_candidate(values, season); }));
  return to_py(value);
}

constexpr Signature kCalendarCandidate =
    "forecast_calendar_profile_candidate_value(values, day_of_months, target_day_of_month, mode, "
    "elapsed_phase_period=None)\n--\n\n"
    "The mean of the history at the target's calendar position: mode \"day_of_month\" (same day of\n"
    "month) or \"elapsed_phase\" (same phase of elapsed_phase_period).";
// mode and elapsed_phase_period are passed on as given; omitting the period yields std::nullopt.
PyResult<Ref> forecast_calendar_profile_candidate_value(Args& a) {
  OSTREL_TRY(auto values, a.get<FloatList>(kCalendarCandidate["values"]));
  OSTREL_TRY(auto days, a.get<std::vector<std::uint32_t>>(kCalendarCandidate["day_of_months"]));
  OSTREL_TRY(std::uint32_t target, a.get<std::uint32_t>(kCalendarCandidate["target_day_of_month"]));
  OSTREL_TRY(auto mode, a.get<std::string>(kCalendarCandidate["mode"]));
  OSTREL_TRY(auto period, a.get<std::optional<std::uint64_t>>(kCalendarCandidate["elapsed_phase_period"]));
  OSTREL_TRY(double value, release_gil([&] {
               return forecast::calendar_profile_candidate(values, days, target, mode, period);
             }));
  return to_py(value);
}

// Worked example from the formula: primary 10, secondary 20 and weight 0.25 give 20 * 0.75 + 10 *
// 0.25 = 17.5.
constexpr Signature kBlendCandidate =
    "forecast_weighted_blend_candidate_value(primary_forecast, secondary_forecast, primary_weight)\n--\n\n"
    "secondary * (1 - primary_weight) + primary * primary_weight at each position.";
PyResult<Ref> forecast_weighted_blend_candidate_value(Args& a) {
  OSTREL_TRY(auto primary, a.get<FloatList>(kBlendCandidate["primary_forecast"]));
  OSTREL_TRY(auto secondary, a.get<FloatList>(kBlendCandidate["secondary_forecast"]));
  OSTREL_TRY(double weight, a.get<double>(kBlendCandidate["primary_weight"]));
  // The blend yields a whole sequence rather than one value, and to_py below turns it into a
  // Python list.
  OSTREL_TRY(auto blended, release_gil([&] {
               return forecast::weighted_blend_candidate(primary, secondary, weight);
             }));
  return to_py(blended);
}

}  // namespace

// Each export pairs the Python-visible name with its wrapper and that wrapper's docstring; the
// name text repeats the one in the signature.
OSTREL_PY_EXPORT_FUNCTION(forecast_trend_candidate_value,
                          function<&forecast_trend_candidate_value>("forecast_trend_candidate_value",
                                                                    kTrendCandidate.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_seasonal_naive_candidate_value,
                          function<&forecast_seasonal_naive_candidate_value>(
                              "forecast_seasonal_naive_candidate_value", kSeasonalNaiveCandidate.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_calendar_profile_candidate_value,
                          function<&forecast_calendar_profile_candidate_value>(
                              "forecast_calendar_profile_candidate_value", kCalendarCandidate.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_weighted_blend_candidate_value,
                          function<&forecast_weighted_blend_candidate_value>(
                              "forecast_weighted_blend_candidate_value", kBlendCandidate.doc))
