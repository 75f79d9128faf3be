// The prob_ score functions: pinball loss, interval coverage and width, Brier
// score, CRPS approximation, weighted interval score and the PIT histogram.
// Each converts its arguments, runs the score without the interpreter lock
// and returns a float (the histogram as compact JSON text).
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "prob/records.hpp"
#include "prob/scores.hpp"
#include "py/runtime/float_list.hpp"
#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;
namespace prob = ostrel::prob;

using Floats = FloatList;  // arrays are read in place
using OptionalFloats = std::optional<FloatList>;
using OptionalText = std::optional<std::string>;
using Rows = FloatRows;  // a 2-D array is read in place
using IntervalTuple = std::tuple<double, FloatList, FloatList>;

// A None backend stays nullopt, which the docstrings here define as "cpu". A given name is
// converted to prob::Backend from the caller's string.
prob::Backend backend_of(const OptionalText& b) { return b ? prob::Backend(*b) : std::nullopt; }
// Weights are built from the FloatList's values(), so the optional they come from must outlive the
// score call. None becomes nullopt.
prob::Weights weights_of(const OptionalFloats& w) { return w ? prob::Weights(w->values()) : std::nullopt; }
// Two input shapes lead to one QuantileRows. When matrix() is non-null, the rows are passed as one
// block with rows() and width(); otherwise they are passed as the per-row lists from lists().
prob::QuantileRows rows_of(const Rows& r) {
  return r.matrix() ? prob::QuantileRows(r.matrix(), r.rows(), r.width()) : prob::QuantileRows(r.lists());
}

// Worked loss: q = 0.9, actual 10 and prediction 8 give e = 2 and max(1.8, -0.2) = 1.8. Prediction
// 12 gives e = -2 and max(-1.8, 0.2) = 0.2, so at this level under-prediction costs nine times as
// much as over-prediction.
constexpr Signature kPinball =
    "prob_pinball_loss_value(actual, prediction, quantile, backend=None, sample_weight=None)\n--\n\n"
    "Mean pinball loss max(q * e, (q - 1) * e), e = actual - prediction, weighted by sample_weight when\n"
    "given. backend None means \"cpu\", not automatic selection.";
PyResult<Ref> prob_pinball_loss_value(Args& a) {
  OSTREL_TRY(auto actual, a.get<Floats>(kPinball["actual"]));
  OSTREL_TRY(auto prediction, a.get<Floats>(kPinball["prediction"]));
  OSTREL_TRY(double quantile, a.get<double>(kPinball["quantile"]));
  OSTREL_TRY(auto backend, a.get<OptionalText>(kPinball["backend"]));
  OSTREL_TRY(auto weight, a.get<OptionalFloats>(kPinball["sample_weight"]));
  // Conversion is complete before the lock is released. Inside the lambda, only the converted
  // locals and the views made by the helpers are used.
  OSTREL_TRY(double loss, release_gil([&] {
               return prob::pinball_loss(actual, prediction, quantile, backend_of(backend), weights_of(weight));
             }));
  return to_py(loss);
}

// Example: lower 1, upper 3 and actual 3 count as covered, while actual 3.0001 does not. With
// weights 1 and 3 on those two rows, the coverage is 1 / 4 = 0.25.
constexpr Signature kCoverage =
    "prob_interval_coverage_value(actual, lower, upper, backend=None, sample_weight=None)\n--\n\n"
    "Weighted share of rows with lower <= actual <= upper (both bounds count as covered).";
PyResult<Ref> prob_interval_coverage_value(Args& a) {
  OSTREL_TRY(auto actual, a.get<Floats>(kCoverage["actual"]));
  OSTREL_TRY(auto lower, a.get<Floats>(kCoverage["lower"]));
  OSTREL_TRY(auto upper, a.get<Floats>(kCoverage["upper"]));
  OSTREL_TRY(auto backend, a.get<OptionalText>(kCoverage["backend"]));
  OSTREL_TRY(auto weight, a.get<OptionalFloats>(kCoverage["sample_weight"]));
  OSTREL_TRY(double coverage, release_gil([&] {
               return prob::interval_coverage(actual, lower, upper, backend_of(backend), weights_of(weight));
             }));
  return to_py(coverage);
}

// Example: bounds (1, 3) and (0, 4) with weights 1 and 3 give (2 * 1 + 4 * 3) / 4 = 3.5.
constexpr Signature kWidth =
    "prob_mean_interval_width_value(lower, upper, backend=None, sample_weight=None)\n--\n\n"
    "Weighted mean of upper - lower. The lower bounds stand in for the actual values, so the\n"
    "messages call them \"actual\" (for example \"actual and upper must have the same length\").";
PyResult<Ref> prob_mean_interval_width_value(Args& a) {
  OSTREL_TRY(auto lower, a.get<Floats>(kWidth["lower"]));
  OSTREL_TRY(auto upper, a.get<Floats>(kWidth["upper"]));
  OSTREL_TRY(auto backend, a.get<OptionalText>(kWidth["backend"]));
  OSTREL_TRY(auto weight, a.get<OptionalFloats>(kWidth["sample_weight"]));
  OSTREL_TRY(double width, release_gil([&] {
               // lower goes first, into the slot the other scores use for actual.
               return prob::mean_interval_width(lower, upper, backend_of(backend), weights_of(weight));
             }));
  return to_py(width);
}

// Example: probability 0.8 with target 1 scores 0.04, and with target 0 it scores 0.64. The
// unweighted mean of the two is 0.34.
constexpr Signature kBrier =
    "prob_brier_score_value(targets, probabilities, backend=None, sample_weight=None)\n--\n\n"
    "Weighted mean of (probability - target)^2; targets are 0 or 1, probabilities in [0, 1].";
PyResult<Ref> prob_brier_score_value(Args& a) {
  OSTREL_TRY(auto targets, a.get<Floats>(kBrier["targets"]));
  OSTREL_TRY(auto probabilities, a.get<Floats>(kBrier["probabilities"]));
  OSTREL_TRY(auto backend, a.get<OptionalText>(kBrier["backend"]));
  OSTREL_TRY(auto weight, a.get<OptionalFloats>(kBrier["sample_weight"]));
  OSTREL_TRY(double score, release_gil([&] {
               return prob::brier_score(targets, probabilities, backend_of(backend), weights_of(weight));
             }));
  return to_py(score);
}

// Worked factor: one row with levels 0.1 and 0.9 gives 2 / (1 * 2) = 1, so the result is just the
// sum of the two pinball losses.
constexpr Signature kCrps =
    "prob_crps_approximation_value(actual, quantiles, predictions, backend=None)\n--\n\n"
    "2 / (n K) times the sum of the pinball losses over all rows and levels; the levels are not\n"
    "weighted by their spacing and need not be sorted. An empty quantiles list is refused.";
PyResult<Ref> prob_crps_approximation_value(Args& a) {
  OSTREL_TRY(auto actual, a.get<Floats>(kCrps["actual"]));
  OSTREL_TRY(auto quantiles, a.get<Floats>(kCrps["quantiles"]));
  // predictions is read in place as a 2-D array and is turned into QuantileRows by rows_of inside
  // the lambda.
  OSTREL_TRY(auto predictions, a.get<Rows>(kCrps["predictions"]));
  OSTREL_TRY(auto backend, a.get<OptionalText>(kCrps["backend"]));
  OSTREL_TRY(double crps, release_gil([&] {
               return prob::crps_approximation(actual, quantiles, rows_of(predictions), backend_of(backend));
             }));
  return to_py(crps);
}

// Worked normaliser: intervals with alpha 0.2 and 0.5 give 1/2 + 0.7 / 2 = 0.85, where J + 1/2
// would give 2.5.
constexpr Signature kWis =
    "prob_weighted_interval_score_value(actual, median, intervals, backend=None)\n--\n\n"
    "Weighted interval score of a median and central intervals given as (alpha, lower, upper)\n"
    "tuples. The normaliser is 1/2 + sum(alpha) / 2, not J + 1/2.";
PyResult<Ref> prob_weighted_interval_score_value(Args& a) {
  OSTREL_TRY(auto actual, a.get<Floats>(kWis["actual"]));
  OSTREL_TRY(auto median, a.get<Floats>(kWis["median"]));
  OSTREL_TRY(auto tuples, a.get<std::vector<IntervalTuple>>(kWis["intervals"]));
  OSTREL_TRY(auto backend, a.get<OptionalText>(kWis["backend"]));
  // Intervals are built in the given order while the lock is held. Each takes its lower and upper
  // values from its tuple's FloatLists, and those tuples stay in this frame until the score
  // returns.
  std::vector<prob::CentralInterval> intervals;
  intervals.reserve(tuples.size());
  for (const auto& [alpha, lower, upper] : tuples) intervals.push_back({alpha, lower.values(), upper.values()});
  OSTREL_TRY(double score, release_gil([&] {
               return prob::weighted_interval_score(actual, median, intervals, backend_of(backend));
             }));
  return to_py(score);
}

// Worked PIT: levels [0.1, 0.5, 0.9] with predictions [1, 2, 3] give 0.5 for actual 2.5, 0 for
// actual 0.5 and 0.9 for actual 4.
constexpr Signature kPit =
    "prob_pit_bins_value(actual, quantiles, predictions, bins, backend=None)\n--\n\n"
    "PIT histogram as compact JSON {\"edges\": [...], \"counts\": [...]}. A row's PIT value is the\n"
    "level of the last prediction at or below the actual, read in the given order (0 below the\n"
    "first), so an actual above every prediction gets the last level, not 1. An empty quantiles\n"
    "list is refused.";
PyResult<Ref> prob_pit_bins_value(Args& a) {
  OSTREL_TRY(auto actual, a.get<Floats>(kPit["actual"]));
  OSTREL_TRY(auto quantiles, a.get<Floats>(kPit["quantiles"]));
  OSTREL_TRY(auto predictions, a.get<Rows>(kPit["predictions"]));
  // bins is passed through to pit_bins without any check in this binding.
  OSTREL_TRY(std::uint64_t bins, a.get<std::uint64_t>(kPit["bins"]));
  OSTREL_TRY(auto backend, a.get<OptionalText>(kPit["backend"]));
  OSTREL_TRY(auto histogram, release_gil([&] {
               return prob::pit_bins(actual, quantiles, rows_of(predictions), bins, backend_of(backend));
             }));
  // The histogram is serialised to JSON text, so Python gets a str rather than the float the other
  // scores return.
  return to_py(prob::histogram_json(histogram));
}

}  // namespace

// Each export uses the same name as its Signature text, so that CPython reads the text before "--"
// as the signature.
OSTREL_PY_EXPORT_FUNCTION(prob_pinball_loss_value,
                          function<&prob_pinball_loss_value>("prob_pinball_loss_value", kPinball.doc))
OSTREL_PY_EXPORT_FUNCTION(prob_interval_coverage_value,
                          function<&prob_interval_coverage_value>("prob_interval_coverage_value", kCoverage.doc))
OSTREL_PY_EXPORT_FUNCTION(prob_mean_interval_width_value,
                          function<&prob_mean_interval_width_value>("prob_mean_interval_width_value", kWidth.doc))
OSTREL_PY_EXPORT_FUNCTION(prob_brier_score_value,
                          function<&prob_brier_score_value>("prob_brier_score_value", kBrier.doc))
OSTREL_PY_EXPORT_FUNCTION(prob_crps_approximation_value,
                          function<&prob_crps_approximation_value>("prob_crps_approximation_value", kCrps.doc))
OSTREL_PY_EXPORT_FUNCTION(prob_weighted_interval_score_value,
                          function<&prob_weighted_interval_score_value>("prob_weighted_interval_score_value",
                                                                        kWis.doc))
OSTREL_PY_EXPORT_FUNCTION(prob_pit_bins_value, function<&prob_pit_bins_value>("prob_pit_bins_value", kPit.doc))
