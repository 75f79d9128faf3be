// The prob_ conformal functions: split, weighted, group, rolling-origin and
// nearest-neighbour residual quantiles. The first four sort on the calling
// thread with the interpreter lock held; the nearest-neighbour function
// releases it and works through the queries on the worker pool.
#include <optional>
#include <string>
#include <vector>

#include "prob/conformal.hpp"
#include "prob/records.hpp"
#include "py/runtime/float_list.hpp"
#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;
namespace prob = ostrel::prob;

using Floats = FloatList;  // arrays are read in place

// Appended to the docstring of each function here that takes the four split positions. The
// rolling-origin function has no positions and leaves it out.
#define OSTREL_PROB_SPLIT_DOC                                                                          \
  "The four positions describe the caller's split and are checked for their order only: they are\n" \
  "never compared with the number of rows and select no rows, so every row passed is calibration\n" \
  "data (pass only the calibration rows)."

// The split from the four position arguments of a signature.
template <const Signature& S>
PyResult<prob::ConformalSplit> split_of(Args& a) {
  // The template parameter lets one helper look these names up in each caller's own Signature, so
  // every signature that uses it must list all four. They are read in this order and fill
  // ConformalSplit positionally, so reordering that struct's fields would swap values without a
  // compile error.
  OSTREL_TRY(std::uint64_t train_end, a.get<std::uint64_t>(S["train_end_exclusive"]));
  OSTREL_TRY(std::uint64_t calibration_start, a.get<std::uint64_t>(S["calibration_start"]));
  OSTREL_TRY(std::uint64_t calibration_end, a.get<std::uint64_t>(S["calibration_end_exclusive"]));
  OSTREL_TRY(std::uint64_t test_start, a.get<std::uint64_t>(S["test_start"]));
  return prob::ConformalSplit{train_end, calibration_start, calibration_end, test_start};
}

// The text before "--" is the Python-visible signature, which CPython reads as the function's text
// signature; the rest is the docstring. Worked k: alpha = 0.1 and m = 9 give ceil(0.9 * 10) = 9.
// With m = 4 they give ceil(4.5) = 5, which is clamped to 4, so a small calibration set returns
// its largest residual.
constexpr Signature kSplit =
    "prob_split_conformal_residual_quantile_value(actual, prediction, alpha, train_end_exclusive, "
    "calibration_start, calibration_end_exclusive, test_start)\n--\n\n"
    "The k-th smallest |actual - prediction|, k = ceil((1 - alpha)(m + 1)) clamped to [1, m].\n" OSTREL_PROB_SPLIT_DOC;
PyResult<Ref> prob_split_conformal_residual_quantile_value(Args& a) {
  OSTREL_TRY(auto actual, a.get<Floats>(kSplit["actual"]));
  OSTREL_TRY(auto prediction, a.get<Floats>(kSplit["prediction"]));
  OSTREL_TRY(double alpha, a.get<double>(kSplit["alpha"]));
  OSTREL_TRY(auto split, split_of<kSplit>(a));
  // This call takes the split before alpha, while the weighted and group calls take alpha before
  // the split; keep each order when editing.
  OSTREL_TRY(double radius, prob::split_conformal_residual_quantile(actual, prediction, split, alpha));
  return to_py(radius);
}

// Worked example: sorted residuals 0.1, 0.3, 0.5 with weights 1, 1, 2 and alpha = 0.25 give a
// target of 0.75 * 4 = 3. The running weight goes 1, 2, 4 and first reaches 3 at 0.5, which is
// returned.
constexpr Signature kWeighted =
    "prob_weighted_conformal_residual_quantile_value(actual, prediction, weights, alpha, train_end_exclusive, "
    "calibration_start, calibration_end_exclusive, test_start)\n--\n\n"
    "The first residual, in ascending order, at which the running weight reaches (1 - alpha) times\n"
    "the total weight. There is no (m + 1) correction. " OSTREL_PROB_SPLIT_DOC;
PyResult<Ref> prob_weighted_conformal_residual_quantile_value(Args& a) {
  OSTREL_TRY(auto actual, a.get<Floats>(kWeighted["actual"]));
  OSTREL_TRY(auto prediction, a.get<Floats>(kWeighted["prediction"]));
  OSTREL_TRY(auto weights, a.get<Floats>(kWeighted["weights"]));
  OSTREL_TRY(double alpha, a.get<double>(kWeighted["alpha"]));
  OSTREL_TRY(auto split, split_of<kWeighted>(a));
  OSTREL_TRY(double radius, prob::weighted_conformal_residual_quantile(actual, prediction, weights, alpha, split));
  return to_py(radius);
}

// Ascending byte order puts uppercase before lowercase, so labels "B" and "a" come out with "B"
// first.
constexpr Signature kGroup =
    "prob_group_conformal_residual_quantiles_value(actual, prediction, groups, alpha, train_end_exclusive, "
    "calibration_start, calibration_end_exclusive, test_start)\n--\n\n"
    "The split radius of each group label, as a compact JSON object with the labels in ascending\n"
    "byte order. " OSTREL_PROB_SPLIT_DOC;
PyResult<Ref> prob_group_conformal_residual_quantiles_value(Args& a) {
  OSTREL_TRY(auto actual, a.get<Floats>(kGroup["actual"]));
  OSTREL_TRY(auto prediction, a.get<Floats>(kGroup["prediction"]));
  // Group labels are converted to owned strings, unlike the float arrays, which are read in place.
  OSTREL_TRY(auto groups, a.get<std::vector<std::string>>(kGroup["groups"]));
  OSTREL_TRY(double alpha, a.get<double>(kGroup["alpha"]));
  OSTREL_TRY(auto split, split_of<kGroup>(a));
  OSTREL_TRY(auto radii, prob::group_conformal_residual_quantiles(actual, prediction, groups, alpha, split));
  // The radii are serialised to JSON text here, so Python receives a str and must parse it to get
  // a mapping.
  return to_py(prob::group_radii_json(radii));
}

// There are no split positions here: each cutoff defines its own calibration window. Example:
// cutoffs [5, 3] give two radii, the first over rows 0 to 4 and the second over rows 0 to 2.
constexpr Signature kRolling =
    "prob_rolling_origin_conformal_residual_quantiles_value(actual, prediction, cutoffs, alpha)\n--\n\n"
    "One split radius per cutoff c, in the given order, over rows 0 .. c - 1 (row 0 included).";
PyResult<Ref> prob_rolling_origin_conformal_residual_quantiles_value(Args& a) {
  OSTREL_TRY(auto actual, a.get<Floats>(kRolling["actual"]));
  OSTREL_TRY(auto prediction, a.get<Floats>(kRolling["prediction"]));
  OSTREL_TRY(auto cutoffs, a.get<std::vector<std::uint64_t>>(kRolling["cutoffs"]));
  OSTREL_TRY(double alpha, a.get<double>(kRolling["alpha"]));
  OSTREL_TRY(auto radii, prob::rolling_origin_conformal_residual_quantiles(actual, prediction, cutoffs, alpha));
  return to_py(radii);
}

constexpr Signature kNearest =
    "prob_nearest_conformal_residual_quantiles_value(actual, prediction, calibration_x, calibration_y, query_x, "
    "query_y, neighbor_count, alpha, train_end_exclusive, calibration_start, calibration_end_exclusive, "
    "test_start, backend=None)\n--\n\n"
    "For each query point, the conformal radius of the residuals of its neighbor_count nearest\n"
    "calibration points (ties in calibration order). backend None means \"cpu\". " OSTREL_PROB_SPLIT_DOC;
// This is the only function in this file that drops the interpreter lock, so every argument,
// including backend, is converted before that point.
PyResult<Ref> prob_nearest_conformal_residual_quantiles_value(Args& a) {
  OSTREL_TRY(auto actual, a.get<Floats>(kNearest["actual"]));
  OSTREL_TRY(auto prediction, a.get<Floats>(kNearest["prediction"]));
  OSTREL_TRY(auto calibration_x, a.get<Floats>(kNearest["calibration_x"]));
  OSTREL_TRY(auto calibration_y, a.get<Floats>(kNearest["calibration_y"]));
  OSTREL_TRY(auto query_x, a.get<Floats>(kNearest["query_x"]));
  OSTREL_TRY(auto query_y, a.get<Floats>(kNearest["query_y"]));
  OSTREL_TRY(std::uint64_t neighbor_count, a.get<std::uint64_t>(kNearest["neighbor_count"]));
  OSTREL_TRY(double alpha, a.get<double>(kNearest["alpha"]));
  OSTREL_TRY(auto split, split_of<kNearest>(a));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kNearest["backend"]));
  // The lambda captures the converted locals by reference. They live in this frame until after
  // release_gil returns, so the references stay valid for the whole computation.
  OSTREL_TRY(auto radii, release_gil([&] {
               // An absent backend is passed on as nullopt, which the docstring defines as "cpu".
               // A given name is passed as a view into the local string rather than as a copy.
               return prob::nearest_conformal_residual_quantiles(
                   actual, prediction, calibration_x, calibration_y, query_x, query_y, neighbor_count, alpha, split,
                   backend ? std::optional<std::string_view>(*backend) : std::nullopt);
             }));
  return to_py(radii);
}

}  // namespace

// Each export pairs the Python name with its Signature's doc. The name given here must match the
// one at the start of the signature text, or CPython will not recognise that text as the
// signature.
OSTREL_PY_EXPORT_FUNCTION(prob_split_conformal_residual_quantile_value,
                          function<&prob_split_conformal_residual_quantile_value>(
                              "prob_split_conformal_residual_quantile_value", kSplit.doc))
OSTREL_PY_EXPORT_FUNCTION(prob_weighted_conformal_residual_quantile_value,
                          function<&prob_weighted_conformal_residual_quantile_value>(
                              "prob_weighted_conformal_residual_quantile_value", kWeighted.doc))
OSTREL_PY_EXPORT_FUNCTION(prob_group_conformal_residual_quantiles_value,
                          function<&prob_group_conformal_residual_quantiles_value>(
                              "prob_group_conformal_residual_quantiles_value", kGroup.doc))
OSTREL_PY_EXPORT_FUNCTION(prob_rolling_origin_conformal_residual_quantiles_value,
                          function<&prob_rolling_origin_conformal_residual_quantiles_value>(
                              "prob_rolling_origin_conformal_residual_quantiles_value", kRolling.doc))
OSTREL_PY_EXPORT_FUNCTION(prob_nearest_conformal_residual_quantiles_value,
                          function<&prob_nearest_conformal_residual_quantiles_value>(
                              "prob_nearest_conformal_residual_quantiles_value", kNearest.doc))
