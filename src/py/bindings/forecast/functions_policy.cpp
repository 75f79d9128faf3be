// The candidate policy from Python: the choice of a candidate from validation
// scores, the magnitude guard, the fallbacks, complexity ranks, validation
// ensemble weights, the candidate lists, validation cutoffs and the
// displacement guards. Each converts, runs its rule without the interpreter
// lock and converts back; refusals read "invalid input: ...".
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "forecast/policy/candidate_policy.hpp"
#include "py/runtime/float_list.hpp"
#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;
namespace forecast = ostrel::forecast;

using Scores = std::map<std::string, double>;
using OptionalCount = std::optional<std::uint64_t>;

// The policy of the choice functions: fixed tolerance and gain, so only a
// blank source can be refused.
constexpr double kRobustRelativeTolerance = 0.05;
// Both constants are passed positionally to new_candidate_selection_policy, tolerance first and
// gain second. Because they share a type, swapping them changes the policy without any compile
// error.
constexpr double kMinRelativeGain = 0.03;

// ---- candidate choice -----------------------------------------------------------

constexpr Signature kChoice =
    "forecast_candidate_choice_value(source, candidate_scores, inner_origin_count=None)\n--\n\n"
    "The candidate to keep for a validation source, from lower-is-better scores.";
// The policy is built fresh on every call from source, inner_origin_count and the two fixed
// constants, and then applied to the scores. Both steps run without the lock.
PyResult<Ref> forecast_candidate_choice_value(Args& a) {
  OSTREL_TRY(auto source, a.get<std::string>(kChoice["source"]));
  OSTREL_TRY(auto scores, a.get<Scores>(kChoice["candidate_scores"]));
  OSTREL_TRY(auto inner, a.get<OptionalCount>(kChoice["inner_origin_count"]));
  OSTREL_TRY(auto chosen, release_gil([&]() -> ostrel::boosting::CoreResult<std::string> {
               // source is moved into the policy and not used again afterwards. If building the
               // policy fails, OSTREL_TRY leaves the lambda before choose_candidate runs.
               OSTREL_TRY(auto policy, forecast::new_candidate_selection_policy(std::move(source), inner,
                                                                                kRobustRelativeTolerance,
                                                                                kMinRelativeGain));
               // The scores arrive as a std::map, so the candidates reach choose_candidate sorted
               // by name, whatever order the Python dict had.
               return forecast::choose_candidate(policy, scores);
             }));
  return to_py(chosen);
}

constexpr Signature kMagnitude =
    "forecast_magnitude_guard_allows_value(forecast_max_abs, training_max_abs)\n--\n\n"
    "Whether a forecast magnitude stays within max(100 * max(training magnitude, 1), 1000).";
// Going by the rule in the doc, training_max_abs 50 gives a limit of max(5000, 1000) = 5000, and
// 0.2 gives max(100, 1000) = 1000, because the training magnitude is raised to 1 first.
PyResult<Ref> forecast_magnitude_guard_allows_value(Args& a) {
  OSTREL_TRY(double forecast_max_abs, a.get<double>(kMagnitude["forecast_max_abs"]));
  OSTREL_TRY(double training_max_abs, a.get<double>(kMagnitude["training_max_abs"]));
  // The bool is wrapped in OSTREL_TRY, so magnitude_guard_allows returns a result that can fail
  // rather than a plain bool.
  OSTREL_TRY(bool allowed,
             release_gil([&] { return forecast::magnitude_guard_allows(forecast_max_abs, training_max_abs); }));
  return to_py(allowed);
}

constexpr Signature kStableChoice =
    "forecast_stable_magnitude_candidate_choice_value(selected_candidate, candidate_scores, "
    "candidate_forecast_max_abs, training_max_abs, inner_origin_count=None)\n--\n\n"
    "The selected candidate when its forecast passes the magnitude guard, else the hierarchical choice\n"
    "among the candidates that pass it, else \"ostrel_lag\".";
// candidate_scores and candidate_forecast_max_abs are both name-to-number maps. Names are matched
// between them, so a candidate needs an entry in each to be judged.
PyResult<Ref> forecast_stable_magnitude_candidate_choice_value(Args& a) {
  OSTREL_TRY(auto selected, a.get<std::string>(kStableChoice["selected_candidate"]));
  OSTREL_TRY(auto scores, a.get<Scores>(kStableChoice["candidate_scores"]));
  OSTREL_TRY(auto magnitudes, a.get<Scores>(kStableChoice["candidate_forecast_max_abs"]));
  OSTREL_TRY(double training_max_abs, a.get<double>(kStableChoice["training_max_abs"]));
  OSTREL_TRY(auto inner, a.get<OptionalCount>(kStableChoice["inner_origin_count"]));
  // The lambda returns the call's result as it is; OSTREL_TRY unwraps it, or passes a failure back
  // to Python.
  OSTREL_TRY(auto chosen, release_gil([&] {
               return forecast::stable_magnitude_candidate_choice(selected, scores, magnitudes, training_max_abs,
                                                                  inner);
             }));
  return to_py(chosen);
}

constexpr Signature kUnavailable =
    "forecast_validation_unavailable_candidate_choice_value(model, validation_profile, "
    "available_candidates)\n--\n\n"
    "The candidate to use when no validation can be run.";
// The three strings are converted with the lock held and passed to the fallback rule unchanged.
// The available list keeps the order and any duplicates the caller gave.
PyResult<Ref> forecast_validation_unavailable_candidate_choice_value(Args& a) {
  OSTREL_TRY(auto model, a.get<std::string>(kUnavailable["model"]));
  OSTREL_TRY(auto profile, a.get<std::string>(kUnavailable["validation_profile"]));
  OSTREL_TRY(auto available, a.get<std::vector<std::string>>(kUnavailable["available_candidates"]));
  OSTREL_TRY(auto chosen, release_gil([&] {
               return forecast::validation_unavailable_candidate_choice(model, profile, available);
             }));
  return to_py(chosen);
}

constexpr Signature kRank =
    "forecast_candidate_complexity_rank_value(candidate)\n--\n\n"
    "The fixed complexity rank of a candidate name (lower is simpler; unknown names rank 20).";
// The rank is assigned straight to std::uint32_t with no OSTREL_TRY, so this call cannot fail once
// candidate has been converted, and every string gets a rank.
PyResult<Ref> forecast_candidate_complexity_rank_value(Args& a) {
  OSTREL_TRY(auto candidate, a.get<std::string>(kRank["candidate"]));
  const std::uint32_t rank = release_gil([&] { return forecast::candidate_complexity_rank(candidate); });
  return to_py(rank);
}

constexpr Signature kEnsembleWeights =
    "forecast_validation_ensemble_weights_value(candidate_scores)\n--\n\n"
    "Blend weights of the (at most four) best-scoring candidates, proportional to (best / score)^2.";
// Following the doc, scores a=1 and b=2 give raw weights (1/1)^2 = 1 and (1/2)^2 = 0.25, which
// become 0.8 and 0.2 when made proportional.
PyResult<Ref> forecast_validation_ensemble_weights_value(Args& a) {
  OSTREL_TRY(auto scores, a.get<Scores>(kEnsembleWeights["candidate_scores"]));
  OSTREL_TRY(auto weights, release_gil([&] { return forecast::validation_ensemble_weights(scores); }));
  return to_py(weights);
}

// ---- candidate lists and validation plans --------------------------------------------

constexpr Signature kSharedNames = "forecast_shared_candidate_names_value()\n--\n\n";
// Takes no Args and is registered with function_noargs below; the list is converted directly with
// no failure path.
PyResult<Ref> forecast_shared_candidate_names_value() {
  return to_py(release_gil([] { return forecast::shared_candidate_names(); }));
}

constexpr Signature kSelectable =
    "forecast_selectable_candidate_names_value(model, source)\n--\n\n"
    "The candidates a model may choose from for a validation source.";
// As in the two functions after it, the result goes straight to to_py without OSTREL_TRY, so only
// argument conversion can fail.
PyResult<Ref> forecast_selectable_candidate_names_value(Args& a) {
  OSTREL_TRY(auto model, a.get<std::string>(kSelectable["model"]));
  OSTREL_TRY(auto source, a.get<std::string>(kSelectable["source"]));
  return to_py(release_gil([&] { return forecast::selectable_candidate_names(model, source); }));
}

constexpr Signature kLagSpine = "forecast_requires_lag_spine_value(source, season_length, horizon)\n--\n\n";
// season_length and horizon are unsigned 64-bit counts and are passed on unchanged together with
// the source.
PyResult<Ref> forecast_requires_lag_spine_value(Args& a) {
  OSTREL_TRY(auto source, a.get<std::string>(kLagSpine["source"]));
  OSTREL_TRY(std::uint64_t season, a.get<std::uint64_t>(kLagSpine["season_length"]));
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kLagSpine["horizon"]));
  return to_py(release_gil([&] { return forecast::requires_lag_spine(source, season, horizon); }));
}

constexpr Signature kAutostats =
    "forecast_include_autostats_candidate_value(source, season_length, horizon)\n--\n\n";
// Takes the same three arguments as forecast_requires_lag_spine_value but asks a separate rule.
PyResult<Ref> forecast_include_autostats_candidate_value(Args& a) {
  OSTREL_TRY(auto source, a.get<std::string>(kAutostats["source"]));
  OSTREL_TRY(std::uint64_t season, a.get<std::uint64_t>(kAutostats["season_length"]));
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kAutostats["horizon"]));
  return to_py(release_gil([&] { return forecast::include_autostats_candidate(source, season, horizon); }));
}

constexpr Signature kCutoffs =
    "forecast_candidate_validation_cutoff_indices_value(timestamp_count, horizon, validation_profile=None)"
    "\n--\n\n"
    "Ascending indices of the first validation timestamp of each origin; each window is\n"
    "[cutoff, cutoff + horizon).";
// Following the doc, a cutoff of 90 with horizon 10 stands for the validation window of indices 90
// to 99.
PyResult<Ref> forecast_candidate_validation_cutoff_indices_value(Args& a) {
  OSTREL_TRY(std::uint64_t count, a.get<std::uint64_t>(kCutoffs["timestamp_count"]));
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kCutoffs["horizon"]));
  // validation_profile stays empty when Python passes None or leaves it out, and is forwarded as
  // an optional.
  OSTREL_TRY(auto profile, a.get<std::optional<std::string>>(kCutoffs["validation_profile"]));
  OSTREL_TRY(auto cutoffs, release_gil([&] {
               return forecast::candidate_validation_cutoff_indices(count, horizon, profile);
             }));
  return to_py(cutoffs);
}

constexpr Signature kLagGuard =
    "forecast_lag_origin_consistency_guard_value(candidate, source, lag_scores, candidate_scores)\n--\n\n"
    "None, or a compact JSON report when the candidate lost to the lag forecaster at an inner origin.";
// The guard's optional result becomes either None or the report text, so Python callers test for
// None before they parse.
PyResult<Ref> forecast_lag_origin_consistency_guard_value(Args& a) {
  OSTREL_TRY(auto candidate, a.get<std::string>(kLagGuard["candidate"]));
  OSTREL_TRY(auto source, a.get<std::string>(kLagGuard["source"]));
  OSTREL_TRY(auto lag_scores, a.get<FloatList>(kLagGuard["lag_scores"]));
  OSTREL_TRY(auto candidate_scores, a.get<FloatList>(kLagGuard["candidate_scores"]));
  // The report is serialised inside the lambda, so only an optional string, never the JSON object,
  // crosses back to the thread that holds the lock.
  auto report = release_gil([&]() -> std::optional<std::string> {
    auto value = forecast::lag_origin_consistency_guard(candidate, source, lag_scores, candidate_scores);
    // An empty guard result maps to an empty optional here, which to_py then converts.
    if (!value) return std::nullopt;
    return value->to_compact();
  });
  return to_py(report);
}

constexpr Signature kDisplacement =
    "forecast_relative_loss_displacement_allowed_value(baseline_loss, candidate_loss, min_relative_gain)"
    "\n--\n\n"
    "Whether the candidate improves on the baseline loss by at least min_relative_gain (relative).";
// Going by the doc, baseline 1.0 with gain 0.03 allows a candidate loss of 0.96, a 4% improvement,
// and refuses 0.98, a 2% improvement. Unlike the choice functions, the gain comes from the caller
// here and not from kMinRelativeGain.
PyResult<Ref> forecast_relative_loss_displacement_allowed_value(Args& a) {
  OSTREL_TRY(double baseline, a.get<double>(kDisplacement["baseline_loss"]));
  OSTREL_TRY(double candidate, a.get<double>(kDisplacement["candidate_loss"]));
  OSTREL_TRY(double gain, a.get<double>(kDisplacement["min_relative_gain"]));
  OSTREL_TRY(bool allowed, release_gil([&] {
               return forecast::relative_loss_displacement_allowed(baseline, candidate, gain);
             }));
  return to_py(allowed);
}

constexpr Signature kRawConfident =
    "forecast_native_auto_raw_candidate_is_confident_value(selected_candidate=None, "
    "inner_raw_relative_rmse_gain=None)\n--\n\n";
// Both arguments are optional and are forwarded as optionals, so None reaches the rule as an empty
// value, not as an error.
PyResult<Ref> forecast_native_auto_raw_candidate_is_confident_value(Args& a) {
  OSTREL_TRY(auto selected, a.get<std::optional<std::string>>(kRawConfident["selected_candidate"]));
  OSTREL_TRY(auto gain, a.get<std::optional<double>>(kRawConfident["inner_raw_relative_rmse_gain"]));
  return to_py(release_gil([&] {
    // The string_view points into selected, which stays alive until release_gil returns, so the
    // view is valid for the whole call.
    return forecast::native_auto_raw_candidate_is_confident(
        selected ? std::optional<std::string_view>(*selected) : std::nullopt, gain);
  }));
}

}  // namespace

// forecast_shared_candidate_names_value is the only one registered with function_noargs, which
// matches its empty parameter list.
OSTREL_PY_EXPORT_FUNCTION(forecast_candidate_choice_value,
                          function<&forecast_candidate_choice_value>("forecast_candidate_choice_value", kChoice.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_magnitude_guard_allows_value,
                          function<&forecast_magnitude_guard_allows_value>("forecast_magnitude_guard_allows_value",
                                                                           kMagnitude.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_stable_magnitude_candidate_choice_value,
                          function<&forecast_stable_magnitude_candidate_choice_value>(
                              "forecast_stable_magnitude_candidate_choice_value", kStableChoice.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_validation_unavailable_candidate_choice_value,
                          function<&forecast_validation_unavailable_candidate_choice_value>(
                              "forecast_validation_unavailable_candidate_choice_value", kUnavailable.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_candidate_complexity_rank_value,
                          function<&forecast_candidate_complexity_rank_value>(
                              "forecast_candidate_complexity_rank_value", kRank.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_validation_ensemble_weights_value,
                          function<&forecast_validation_ensemble_weights_value>(
                              "forecast_validation_ensemble_weights_value", kEnsembleWeights.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_shared_candidate_names_value,
                          function_noargs<&forecast_shared_candidate_names_value>(
                              "forecast_shared_candidate_names_value", kSharedNames.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_selectable_candidate_names_value,
                          function<&forecast_selectable_candidate_names_value>(
                              "forecast_selectable_candidate_names_value", kSelectable.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_requires_lag_spine_value,
                          function<&forecast_requires_lag_spine_value>("forecast_requires_lag_spine_value",
                                                                       kLagSpine.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_include_autostats_candidate_value,
                          function<&forecast_include_autostats_candidate_value>(
                              "forecast_include_autostats_candidate_value", kAutostats.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_candidate_validation_cutoff_indices_value,
                          function<&forecast_candidate_validation_cutoff_indices_value>(
                              "forecast_candidate_validation_cutoff_indices_value", kCutoffs.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_lag_origin_consistency_guard_value,
                          function<&forecast_lag_origin_consistency_guard_value>(
                              "forecast_lag_origin_consistency_guard_value", kLagGuard.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_relative_loss_displacement_allowed_value,
                          function<&forecast_relative_loss_displacement_allowed_value>(
                              "forecast_relative_loss_displacement_allowed_value", kDisplacement.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_native_auto_raw_candidate_is_confident_value,
                          function<&forecast_native_auto_raw_candidate_is_confident_value>(
                              "forecast_native_auto_raw_candidate_is_confident_value", kRawConfident.doc))
