// The rank_ and portfolio_ functions: rank buckets, hit rates, the extreme
// long-short portfolio and its summary as Python lists and dicts; rank
// probability calibration, scored assets and the portfolio report as compact
// JSON texts; the decision loss as a float. The metrics run without the
// interpreter lock; their refusals read "invalid input: ...".
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "boosting/metrics/rank_portfolio.hpp"
#include "boosting/metrics/rank_portfolio_json.hpp"
#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;
namespace boosting = ostrel::boosting;

using AssetTuple = std::tuple<std::string, double, double>;
using DecisionTuple = std::tuple<std::string, double, double, double>;
using BucketPair = std::tuple<std::uint64_t, std::uint64_t>;
using Calibration = std::vector<std::vector<double>>;

// Consumes the tuples: each id string is moved into its row, so the caller's vector is left
// holding moved-from strings. The tuple order (id, actual, predicted) is the order that every
// asset_rows argument in this file follows.
std::vector<boosting::RankAssetRow> asset_rows_from(std::vector<AssetTuple>&& tuples) {
  std::vector<boosting::RankAssetRow> rows;
  rows.reserve(tuples.size());
  for (auto& [id, actual, predicted] : tuples) rows.push_back({std::move(id), actual, predicted});
  return rows;
}

// A dict of float values; the keys are given in the order they are inserted.
PyResult<Ref> float_dict(std::initializer_list<std::pair<const char*, double>> items) {
  // steal takes ownership of the new reference. A null result means the allocation failed and a
  // Python error is already set, which fetch turns into the returned failure.
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return fail(PendingPyError::fetch());
  for (const auto& [key, value] : items) {
    // If one value fails to convert, the early return drops the partly filled dict through its
    // Ref.
    OSTREL_TRY(auto v, to_py(value));
    // PyDict_SetItemString does not steal v, so v's Ref still releases its own reference when the
    // loop step ends.
    if (PyDict_SetItemString(dict.get(), key, v.get()) != 0) return fail(PendingPyError::fetch());
  }
  return dict;
}

// The output order is id, side name, weight, actual return, predicted return. It leads with the
// id, unlike the input tuples of portfolio_summary_value, and the side is written back as its
// name.
PyResult<Ref> decision_tuple(const boosting::PortfolioDecision& d) {
  return tuple_of(to_py(d.series_id), to_py(boosting::portfolio_side_name(d.side)), to_py(d.weight),
                  to_py(d.actual_return), to_py(d.predicted_return));
}

// ---- plain forms ---------------------------------------------------------------

constexpr Signature kRankBuckets = "rank_buckets_value(values, bucket_count=5)\n--\n\n";
// Every argument is converted into a C++ value while the lock is held, so the lambda given to
// release_gil reads only C++ data. The same pattern runs through each function below.
PyResult<Ref> rank_buckets_value(Args& a) {
  OSTREL_TRY(auto values, a.get<std::vector<double>>(kRankBuckets["values"]));
  OSTREL_TRY(auto bucket_count, a.get<std::uint64_t>(kRankBuckets["bucket_count"]));
  OSTREL_TRY(auto buckets, release_gil([&] { return boosting::rank_buckets(values, bucket_count); }));
  return to_py(buckets);
}

// The "\n--\n\n" after the call form is CPython's text-signature marker. Indexing the constant
// with a parameter name selects that parameter for Args::get, and bucket_count falls back to 5
// when omitted.
constexpr Signature kHitRates = "rank_hit_rates_value(asset_rows, bucket_count=5)\n--\n\n";
PyResult<Ref> rank_hit_rates_value(Args& a) {
  // Here each asset row is a pair of bucket indices (observed, predicted), not the (id, actual,
  // predicted) triple the other functions take.
  OSTREL_TRY(auto tuples, a.get<std::vector<BucketPair>>(kHitRates["asset_rows"]));
  OSTREL_TRY(auto bucket_count, a.get<std::uint64_t>(kHitRates["bucket_count"]));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  pairs.reserve(tuples.size());
  // Repacked from tuples into std::pair, the element type that compute_rank_hit_rates is given.
  for (const auto& [observed, predicted] : tuples) pairs.emplace_back(observed, predicted);
  OSTREL_TRY(auto rates, release_gil([&] { return boosting::compute_rank_hit_rates(pairs, bucket_count); }));
  // The counts are cast to double, so Python sees floats throughout, for example 12 assets
  // reported as 12.0.
  return float_dict({
      {"asset_count", static_cast<double>(rates.asset_count)},
      {"directional_extreme_count", static_cast<double>(rates.directional_extreme_count)},
      {"directional_extreme_rate", rates.directional_extreme_rate},
      {"exact_bucket_rate", rates.exact_bucket_rate},
      {"within_one_bucket_rate", rates.within_one_bucket_rate},
  });
}

constexpr Signature kPortfolioSummary = "portfolio_summary_value(decisions)\n--\n\n";
PyResult<Ref> portfolio_summary_value(Args& a) {
  OSTREL_TRY(auto tuples, a.get<std::vector<DecisionTuple>>(kPortfolioSummary["decisions"]));
  std::vector<boosting::PortfolioDecision> decisions;
  decisions.reserve(tuples.size());
  // Each tuple is (side, weight, actual, predicted) with no series id. The side text is parsed
  // before any metric runs, so one unknown side fails the whole call.
  for (const auto& [side_text, weight, actual, predicted] : tuples) {
    OSTREL_TRY(auto side, boosting::parse_portfolio_side(side_text));
    decisions.push_back({std::string(), weight, actual, predicted, side});
  }
  // The summary is computed without the lock. A refusal from portfolio_summary comes back through
  // OSTREL_TRY as the call's error.
  OSTREL_TRY(auto s, release_gil([&] { return boosting::portfolio_summary(decisions); }));
  // The keys are inserted in alphabetical order, which float_dict keeps as the dict's order.
  return float_dict({
      {"gross_exposure", s.gross_exposure},
      {"long_count", static_cast<double>(s.long_count)},
      {"long_return", s.long_return},
      {"net_exposure", s.net_exposure},
      {"net_return", s.net_return},
      {"short_count", static_cast<double>(s.short_count)},
      {"short_return", s.short_return},
  });
}

constexpr Signature kExtremeDecisions = "extreme_portfolio_decisions_value(asset_rows)\n--\n\n";
PyResult<Ref> extreme_portfolio_decisions_value(Args& a) {
  OSTREL_TRY(auto tuples, a.get<std::vector<AssetTuple>>(kExtremeDecisions["asset_rows"]));
  const auto rows = asset_rows_from(std::move(tuples));
  OSTREL_TRY(auto decisions, release_gil([&] { return boosting::extreme_portfolio_decisions(rows); }));
  // The list is created at its final length and each slot is filled by PyList_SET_ITEM, which
  // steals the released reference. If an item fails part way, the Ref drops a list whose later
  // slots are still NULL, which list deallocation tolerates.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(decisions.size())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    OSTREL_TRY(auto item, decision_tuple(decisions[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// ---- calibration ---------------------------------------------------------------

constexpr Signature kCalibration =
    "rank_probability_calibration_value(actual_buckets, predicted_buckets, bucket_count, validation_support)\n--\n\n";
// Both bucket vectors and the two counts are passed to rank_probability_calibration unchanged. The
// caller gets the calibration back as compact JSON text, not as nested lists.
PyResult<Ref> rank_probability_calibration_value(Args& a) {
  OSTREL_TRY(auto actual, a.get<std::vector<std::uint64_t>>(kCalibration["actual_buckets"]));
  OSTREL_TRY(auto predicted, a.get<std::vector<std::uint64_t>>(kCalibration["predicted_buckets"]));
  OSTREL_TRY(auto bucket_count, a.get<std::uint64_t>(kCalibration["bucket_count"]));
  OSTREL_TRY(auto support, a.get<std::uint64_t>(kCalibration["validation_support"]));
  OSTREL_TRY(auto calibration, release_gil([&] {
               return boosting::rank_probability_calibration(actual, predicted, bucket_count, support);
             }));
  return to_py(boosting::rank_probability_calibration_json(calibration));
}

constexpr Signature kCalibrated =
    "calibrated_rank_bucket_probabilities_value(predicted_bucket, bucket_count, calibration_probabilities, "
    "shrinkage)\n--\n\n";
PyResult<Ref> calibrated_rank_bucket_probabilities_value(Args& a) {
  OSTREL_TRY(auto predicted_bucket, a.get<std::uint64_t>(kCalibrated["predicted_bucket"]));
  OSTREL_TRY(auto bucket_count, a.get<std::uint64_t>(kCalibrated["bucket_count"]));
  // calibration_probabilities converts from a list of lists of floats. This is the nested shape
  // that calibrated_rank_bucket_probabilities and the scored-asset functions below consume.
  OSTREL_TRY(auto calibration, a.get<Calibration>(kCalibrated["calibration_probabilities"]));
  OSTREL_TRY(auto shrinkage, a.get<double>(kCalibrated["shrinkage"]));
  OSTREL_TRY(auto probabilities, release_gil([&] {
               return boosting::calibrated_rank_bucket_probabilities(predicted_bucket, bucket_count, calibration,
                                                                     shrinkage);
             }));
  // Unlike the calibration result, the probabilities are returned as a plain Python value, not as
  // JSON.
  return to_py(probabilities);
}

// ---- scored assets and the portfolio report ----------------------------------------

constexpr Signature kScoredAssets =
    "rank_scored_assets_value(asset_rows, bucket_count, calibration_probabilities, shrinkage)\n--\n\n";
PyResult<Ref> rank_scored_assets_value(Args& a) {
  OSTREL_TRY(auto tuples, a.get<std::vector<AssetTuple>>(kScoredAssets["asset_rows"]));
  OSTREL_TRY(auto bucket_count, a.get<std::uint64_t>(kScoredAssets["bucket_count"]));
  OSTREL_TRY(auto calibration, a.get<Calibration>(kScoredAssets["calibration_probabilities"]));
  OSTREL_TRY(auto shrinkage, a.get<double>(kScoredAssets["shrinkage"]));
  // The rows are built only after all four arguments have converted, so a bad later argument fails
  // before the tuples are consumed.
  const auto rows = asset_rows_from(std::move(tuples));
  OSTREL_TRY(auto assets, release_gil([&] {
               return boosting::rank_scored_assets(rows, bucket_count, calibration, shrinkage);
             }));
  // The scored assets are serialized to compact JSON by rank_scored_assets_json before being
  // handed to Python.
  return to_py(boosting::rank_scored_assets_json(assets));
}

constexpr Signature kPortfolioReport =
    "rank_portfolio_summary_value(asset_rows, bucket_count, calibration_probabilities, shrinkage)\n--\n\n";
// Takes the same four arguments as rank_scored_assets_value but returns the portfolio-level
// summary as JSON.
PyResult<Ref> rank_portfolio_summary_value(Args& a) {
  OSTREL_TRY(auto tuples, a.get<std::vector<AssetTuple>>(kPortfolioReport["asset_rows"]));
  OSTREL_TRY(auto bucket_count, a.get<std::uint64_t>(kPortfolioReport["bucket_count"]));
  OSTREL_TRY(auto calibration, a.get<Calibration>(kPortfolioReport["calibration_probabilities"]));
  OSTREL_TRY(auto shrinkage, a.get<double>(kPortfolioReport["shrinkage"]));
  const auto rows = asset_rows_from(std::move(tuples));
  OSTREL_TRY(auto summary, release_gil([&] {
               return boosting::rank_portfolio_summary(rows, bucket_count, calibration, shrinkage);
             }));
  return to_py(boosting::rank_portfolio_summary_json(summary));
}

constexpr Signature kDecisionLoss =
    "rank_portfolio_decision_loss_value(asset_rows, bucket_count, calibration_probabilities, shrinkage, "
    "rps_tiebreak_weight)\n--\n\n";
PyResult<Ref> rank_portfolio_decision_loss_value(Args& a) {
  OSTREL_TRY(auto tuples, a.get<std::vector<AssetTuple>>(kDecisionLoss["asset_rows"]));
  OSTREL_TRY(auto bucket_count, a.get<std::uint64_t>(kDecisionLoss["bucket_count"]));
  OSTREL_TRY(auto calibration, a.get<Calibration>(kDecisionLoss["calibration_probabilities"]));
  OSTREL_TRY(auto shrinkage, a.get<double>(kDecisionLoss["shrinkage"]));
  // rps_tiebreak_weight is the only extra argument. It is passed through unchanged as the fifth
  // parameter of rank_portfolio_decision_loss.
  OSTREL_TRY(auto tiebreak, a.get<double>(kDecisionLoss["rps_tiebreak_weight"]));
  const auto rows = asset_rows_from(std::move(tuples));
  // The loss is bound as a plain double, so the result reaches Python as a single float.
  OSTREL_TRY(double loss, release_gil([&] {
               return boosting::rank_portfolio_decision_loss(rows, bucket_count, calibration, shrinkage, tiebreak);
             }));
  return to_py(loss);
}

}  // namespace

// Each export registers a function under the Python name given here, with the docstring taken from
// its Signature constant. The order of the exports differs from the order of the definitions
// above.
OSTREL_PY_EXPORT_FUNCTION(portfolio_summary_value,
                          function<&portfolio_summary_value>("portfolio_summary_value", kPortfolioSummary.doc))
OSTREL_PY_EXPORT_FUNCTION(extreme_portfolio_decisions_value,
                          function<&extreme_portfolio_decisions_value>("extreme_portfolio_decisions_value",
                                                                       kExtremeDecisions.doc))
OSTREL_PY_EXPORT_FUNCTION(rank_hit_rates_value,
                          function<&rank_hit_rates_value>("rank_hit_rates_value", kHitRates.doc))
OSTREL_PY_EXPORT_FUNCTION(rank_buckets_value, function<&rank_buckets_value>("rank_buckets_value", kRankBuckets.doc))
OSTREL_PY_EXPORT_FUNCTION(rank_scored_assets_value,
                          function<&rank_scored_assets_value>("rank_scored_assets_value", kScoredAssets.doc))
OSTREL_PY_EXPORT_FUNCTION(rank_portfolio_summary_value,
                          function<&rank_portfolio_summary_value>("rank_portfolio_summary_value",
                                                                  kPortfolioReport.doc))
OSTREL_PY_EXPORT_FUNCTION(rank_portfolio_decision_loss_value,
                          function<&rank_portfolio_decision_loss_value>("rank_portfolio_decision_loss_value",
                                                                        kDecisionLoss.doc))
OSTREL_PY_EXPORT_FUNCTION(rank_probability_calibration_value,
                          function<&rank_probability_calibration_value>("rank_probability_calibration_value",
                                                                        kCalibration.doc))
OSTREL_PY_EXPORT_FUNCTION(calibrated_rank_bucket_probabilities_value,
                          function<&calibrated_rank_bucket_probabilities_value>(
                              "calibrated_rank_bucket_probabilities_value", kCalibrated.doc))
