// Forecast accuracy measures from Python: the RMSSE scale of one series, the
// weighted RMSSE of a set of series and the equal-weight average over
// hierarchy levels (both as JSON breakdowns), ordered non-negative weights,
// sMAPE / MASE / OWA, and the metric set of a ForecastResult. Each converts with the interpreter lock held,
// computes without it and converts back; refusals read "invalid input: ...".
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "forecast/io/report_json.hpp"
#include "forecast/metrics/competition_metrics.hpp"
#include "py/bindings/forecast/common.hpp"
#include "py/runtime/float_list.hpp"
#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;
namespace forecast = ostrel::forecast;

using FloatRows = std::vector<std::vector<double>>;
// NumPy float64 rows are read in place: M5-sized inputs hold hundreds of MB.
using SeriesTuple = std::tuple<std::string, FloatList, FloatList, FloatList, double>;
using NamedValue = std::tuple<std::string, double>;

// Moves each (name, value) tuple into a pair, keeping input order and any duplicate names, because
// the metric functions take pairs. The argument is taken by rvalue so the name strings are moved
// rather than copied, which leaves the caller's tuples holding emptied names.
std::vector<std::pair<std::string, double>> metric_pairs_from(std::vector<NamedValue>&& tuples) {
  std::vector<std::pair<std::string, double>> pairs;
  // Reserving the full size up front means the loop below never reallocates.
  pairs.reserve(tuples.size());
  for (auto& [name, value] : tuples) pairs.emplace_back(std::move(name), value);
  return pairs;
}

// The first line, then "--" and a blank line, is the layout CPython reads as a text signature, so
// help() shows the parameters. The subscripts below look up arguments by the names written here,
// so renaming a parameter means editing this text and every subscript that uses it.
constexpr Signature kRmsseScale =
    "rmsse_scale_value(train, seasonal_period=1)\n--\n\n"
    "The RMSSE scale of a training series: the mean squared difference between values seasonal_period\n"
    "steps apart (no square root).";
// Arguments are read in order and OSTREL_TRY hands the first conversion failure back to Python, so
// a bad train is reported before seasonal_period is looked at.
PyResult<Ref> rmsse_scale_value(Args& a) {
  OSTREL_TRY(auto train, a.get<FloatList>(kRmsseScale["train"]));
  OSTREL_TRY(std::uint64_t period, a.get<std::uint64_t>(kRmsseScale["seasonal_period"]));
  // release_gil runs the lambda and returns its result before it returns, so capturing train and
  // period by reference is valid. Any failure from rmsse_scale is passed back through OSTREL_TRY
  // before to_py is reached.
  OSTREL_TRY(double scale, release_gil([&] { return forecast::rmsse_scale(train, period); }));
  return to_py(scale);
}

constexpr Signature kWrmsse =
    "wrmsse_value(series, seasonal_period=1)\n--\n\n"
    "The weighted RMSSE of (series_id, train, actual, forecast, weight) tuples, the weights normalised\n"
    "to sum to 1. Returns compact JSON {\"series\": [{\"contribution\", \"normalized_weight\", \"rmsse\",\n"
    "\"scale\", \"series_id\", \"weight\"}, ...], \"wrmsse\"}.";
// Converts every tuple with the lock held, then computes and serialises without it, so only the
// finished JSON text is converted back into a Python object.
PyResult<Ref> wrmsse_value(Args& a) {
  OSTREL_TRY(auto tuples, a.get<std::vector<SeriesTuple>>(kWrmsse["series"]));
  OSTREL_TRY(std::uint64_t period, a.get<std::uint64_t>(kWrmsse["seasonal_period"]));
  // series is built from the members of tuples, so tuples has to stay in scope for as long as
  // series is used, including inside the lambda below.
  std::vector<forecast::WrmsseSeriesView> series;
  series.reserve(tuples.size());
  // The structured binding reads each tuple in its declared order (id, train, actual, forecast,
  // weight), so a Python caller who swaps actual and forecast gets no error, only different
  // numbers.
  for (const auto& [id, train, actual, prediction, weight] : tuples)
    series.push_back({id, train.values(), actual.values(), prediction.values(), weight});
  // The explicit CoreResult<std::string> return type lets the early return from OSTREL_TRY and the
  // JSON text share one type. Without it the lambda's return type could not be deduced.
  OSTREL_TRY(auto text, release_gil([&]() -> ostrel::boosting::CoreResult<std::string> {
               OSTREL_TRY(auto result,
                          forecast::weighted_rmsse(std::span<const forecast::WrmsseSeriesView>(series), period));
               // Serialising inside the lambda keeps the result object out of the locked section;
               // only the compact string crosses back to the thread that holds the lock.
               return forecast::wrmsse_json(result).to_compact();
             }));
  return to_py(text);
}

constexpr Signature kLevelAggregate =
    "aggregate_equal_level_wrmsse_value(level_scores)\n--\n\n"
    "The average of the WRMSSE of each (level, wrmsse) pair, every level weighing equally. Returns\n"
    "compact JSON {\"levels\": [{\"contribution\", \"level\", \"level_weight\", \"wrmsse\"}, ...], \"wrmsse\"}.";
// Follows the same path as wrmsse_value: the pairs are converted with the lock held, then the
// score and its JSON are built without it.
PyResult<Ref> aggregate_equal_level_wrmsse_value(Args& a) {
  OSTREL_TRY(auto tuples, a.get<std::vector<NamedValue>>(kLevelAggregate["level_scores"]));
  // levels is const and built from moved tuples, which are not used again afterwards. The level
  // names keep the order the caller gave them.
  const auto levels = metric_pairs_from(std::move(tuples));
  OSTREL_TRY(auto text, release_gil([&]() -> ostrel::boosting::CoreResult<std::string> {
               // A refusal from aggregate_equal_level_wrmsse leaves the lambda early, so no JSON
               // is written for it.
               OSTREL_TRY(auto result, forecast::aggregate_equal_level_wrmsse(levels));
               return forecast::aggregate_wrmsse_json(result).to_compact();
             }));
  return to_py(text);
}

constexpr Signature kOrderedWeights =
    "ordered_nonnegative_weights_value(ids, raw_weights)\n--\n\n"
    "A weight for every distinct id (dict in ascending id order): its last (id, weight) pair clipped at\n"
    "0, or 0 without one; every id 1.0 when no raw weight is given or none is positive. Not normalised.";
// ids and raw_weights are both converted before any work starts, so a conversion error in either
// argument is reported before weights are computed.
PyResult<Ref> ordered_nonnegative_weights_value(Args& a) {
  OSTREL_TRY(auto ids, a.get<std::vector<std::string>>(kOrderedWeights["ids"]));
  OSTREL_TRY(auto tuples, a.get<std::vector<NamedValue>>(kOrderedWeights["raw_weights"]));
  const auto raw = metric_pairs_from(std::move(tuples));
  // The ids vector and the raw pairs are captured by reference. Their result is passed to to_py as
  // it is, so the Python container type comes from that conversion and not from this file.
  OSTREL_TRY(auto weights, release_gil([&] { return forecast::ordered_nonnegative_weights(ids, raw); }));
  return to_py(weights);
}

constexpr Signature kCompetition =
    "competition_forecast_metrics_value(training_series, actuals, forecasts, seasonality, baseline_smape=None, "
    "baseline_mase=None)\n--\n\n"
    "sMAPE (a fraction between 0 and 2) and MASE (scaled by the mean absolute seasonal difference pooled\n"
    "over training_series) of one forecast; with both baselines also their ratios and the OWA, their mean.\n"
    "Returns compact JSON {\"smape\", \"mase\", \"smape_ratio_to_baseline\", \"mase_ratio_to_baseline\",\n"
    "\"owa\"}, the last three null without baselines.";
// Reads all six arguments first, then checks that the two baselines come as a pair, and only then
// releases the lock to compute and serialise.
PyResult<Ref> competition_forecast_metrics_value(Args& a) {
  // FloatRows is a vector of owned vectors, so the training rows are copied out of Python, unlike
  // actuals and forecasts, which are read as FloatList.
  OSTREL_TRY(auto training, a.get<FloatRows>(kCompetition["training_series"]));
  OSTREL_TRY(auto actuals, a.get<FloatList>(kCompetition["actuals"]));
  OSTREL_TRY(auto forecasts, a.get<FloatList>(kCompetition["forecasts"]));
  OSTREL_TRY(std::uint64_t seasonality, a.get<std::uint64_t>(kCompetition["seasonality"]));
  OSTREL_TRY(auto baseline_smape, a.get<std::optional<double>>(kCompetition["baseline_smape"]));
  OSTREL_TRY(auto baseline_mase, a.get<std::optional<double>>(kCompetition["baseline_mase"]));
  // Exactly one baseline is refused before any computation. For example, baseline_smape=0.1 with
  // baseline_mase=None fails here, while giving both or neither passes.
  if (baseline_smape.has_value() != baseline_mase.has_value())
    return fail(value_error("baseline_smape and baseline_mase must be provided together"));
  std::optional<std::pair<double, double>> baselines;
  // The check above guarantees baseline_mase is present whenever baseline_smape is, so
  // dereferencing it here is valid. The pair is stored as (smape, mase), in that order.
  if (baseline_smape) baselines.emplace(*baseline_smape, *baseline_mase);
  OSTREL_TRY(auto text, release_gil([&]() -> ostrel::boosting::CoreResult<std::string> {
               // baselines stays empty when neither baseline was given.
               OSTREL_TRY(auto metrics, forecast::competition_forecast_metrics(training, actuals, forecasts,
                                                                               seasonality, baselines));
               // serialize_competition_metrics already yields the text, so there is no to_compact
               // call here, unlike the WRMSSE paths.
               return forecast::serialize_competition_metrics(metrics);
             }));
  return to_py(text);
}

constexpr Signature kEvaluateMetrics =
    "forecast_evaluate_metrics(forecast, actuals, training_actuals=None, mase_seasonality=None)\n--\n\n"
    "The ForecastMetricSet of a ForecastResult against (series_id, timestamp, horizon, value) actual\n"
    "tuples, as ForecastMetricSet.evaluate gives it; training_actuals and mase_seasonality give the MASE.";
// This function itself never releases the interpreter lock: it borrows the forecast object,
// converts the tuples, evaluates and wraps the result all with the lock held.
PyResult<Ref> forecast_evaluate_metrics(Args& a) {
  namespace fb = ostrel::py::forecast_bindings;
  // The raw argument object is handed to borrow_argument, not a converted value, and the
  // "forecast" label goes with it. The result is dereferenced below, so evaluation works on the
  // ForecastResult inside the Python argument.
  OSTREL_TRY(auto forecast,
             fb::ForecastResultClass::borrow_argument(a.raw(kEvaluateMetrics["forecast"]), "forecast"));
  OSTREL_TRY(auto actuals, a.get<std::vector<fb::ActualTuple>>(kEvaluateMetrics["actuals"]));
  // The outer optional stays empty when training_actuals is None; it is passed on unchanged
  // together with mase_seasonality.
  OSTREL_TRY(auto training,
             a.get<std::optional<std::vector<fb::ActualTuple>>>(kEvaluateMetrics["training_actuals"]));
  OSTREL_TRY(auto seasonality, a.get<std::optional<std::uint64_t>>(kEvaluateMetrics["mase_seasonality"]));
  OSTREL_TRY(auto metrics, fb::evaluate_metrics_for_python(*forecast, actuals, training, seasonality));
  // The metric set is moved into a new Python ForecastMetricSet instance rather than serialised to
  // JSON as the other functions here are.
  return fb::ForecastMetricSetClass::create_instance(std::move(metrics));
}

}  // namespace

// Each line registers a function under the quoted Python name, using its Signature's doc. The
// quoted name and the C++ function name are written separately, so changing one does not change
// the other.
OSTREL_PY_EXPORT_FUNCTION(rmsse_scale_value, function<&rmsse_scale_value>("rmsse_scale_value", kRmsseScale.doc))
OSTREL_PY_EXPORT_FUNCTION(wrmsse_value, function<&wrmsse_value>("wrmsse_value", kWrmsse.doc))
OSTREL_PY_EXPORT_FUNCTION(aggregate_equal_level_wrmsse_value,
                          function<&aggregate_equal_level_wrmsse_value>("aggregate_equal_level_wrmsse_value",
                                                                        kLevelAggregate.doc))
OSTREL_PY_EXPORT_FUNCTION(ordered_nonnegative_weights_value,
                          function<&ordered_nonnegative_weights_value>("ordered_nonnegative_weights_value",
                                                                       kOrderedWeights.doc))
OSTREL_PY_EXPORT_FUNCTION(competition_forecast_metrics_value,
                          function<&competition_forecast_metrics_value>("competition_forecast_metrics_value",
                                                                        kCompetition.doc))
OSTREL_PY_EXPORT_FUNCTION(forecast_evaluate_metrics,
                          function<&forecast_evaluate_metrics>("forecast_evaluate_metrics", kEvaluateMetrics.doc))
