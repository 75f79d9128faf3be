// The kriging utility functions: ordinary kriging at targets, the empirical
// variogram, the variogram grid fit and leave-one-out cross-validation.
// Arguments and options are read with the interpreter lock held; the
// kriging numerics run without it; documents are JSON value trees written
// compact, keys ascending. Every kriging failure raises ValueError
// "invalid input: <message>".
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "boosting/error.hpp"
#include "common/json/value.hpp"
#include "py/bindings/geo/common.hpp"
#include "py/bindings/geo/kriging_options.hpp"
#include "spatial/kriging/leave_one_out.hpp"
#include "spatial/kriging/ordinary.hpp"
#include "spatial/kriging/variogram.hpp"

namespace ostrel::py::geo_bindings {

namespace {

namespace kr = spatial::kriging;
using common::json::Value;

// Each Signature serves both as the Python docstring and as a name-to-position table.
// read_observations and read_targets depend on observations being at position 0 and targets at
// position 1 in every signature that has them.
constexpr Signature kPredict =
    "utility_ordinary_kriging_predict(observations, targets, range=1.0, nugget=1.0e-6, backend=\"cpu\")\n--\n\n"
    "Ordinary kriging with an exponential variogram (sill 1) of (x, y, value) observations at (x, y) targets.\n"
    "Returns one (x, y, mean, weights) tuple per target.";
constexpr Signature kPredictDetailed =
    "utility_ordinary_kriging_predict_detailed(observations, targets, range=1.0, nugget=1.0e-6, sill=1.0, "
    "variogram_model=\"exponential\", drift=\"ordinary\", anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, "
    "max_neighbors=None, min_neighbors=1, max_distance=None, backend=\"cpu\")\n--\n\n"
    "Kriging with every option; one (x, y, mean, variance, weights, neighbor_indices) tuple per target.";
constexpr Signature kEmpiricalVariogram =
    "utility_empirical_variogram(observations, bin_count=10, max_distance=None, anisotropy_angle_degrees=0.0, "
    "anisotropy_scaling=1.0, backend=\"cpu\")\n--\n\n"
    "The empirical variogram of (x, y, value) observations as compact JSON: {\"bins\": [...]}, non-empty bins only.";
constexpr Signature kFitVariogram =
    "utility_fit_ordinary_kriging_variogram(observations, variogram_models=None, range_candidates=None, "
    "nugget_candidates=None, sill_candidates=None, bin_count=10, anisotropy_angle_degrees=0.0, "
    "anisotropy_scaling=1.0, backend=\"cpu\")\n--\n\n"
    "The grid candidate whose variogram fits the empirical bins best (pair-count-weighted squared error), as\n"
    "compact JSON with bins, config and weighted_sse. Empty or None candidate lists use grids from the bins.";
constexpr Signature kLeaveOneOut =
    "utility_ordinary_kriging_leave_one_out(observations, range=1.0, nugget=1.0e-6, sill=1.0, "
    "variogram_model=\"exponential\", drift=\"ordinary\", anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, "
    "max_neighbors=None, min_neighbors=1, max_distance=None, backend=\"cpu\")\n--\n\n"
    "Each observation kriged from the others: one (x, y, mean, variance, weights, neighbor_indices) per observation.\n"
    "Without max_neighbors or max_distance each of the n observations solves its own system of the other n - 1:\n"
    "O(n^4) time over the cores (minutes from a few thousand observations).";
constexpr Signature kLeaveOneOutDiagnostics =
    "utility_ordinary_kriging_leave_one_out_diagnostics(observations, range=1.0, nugget=1.0e-6, sill=1.0, "
    "variogram_model=\"exponential\", drift=\"ordinary\", anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, "
    "max_neighbors=None, min_neighbors=1, max_distance=None, backend=\"cpu\")\n--\n\n"
    "Leave-one-out predictions with their error summary, as compact JSON with diagnostics and predictions.\n"
    "Costs as utility_ordinary_kriging_leave_one_out: O(n^4) time without max_neighbors or max_distance.";

using Triple = std::tuple<double, double, double>;
using Pair = std::tuple<double, double>;

// Kriging messages reach Python as the core library's refused input.
PendingPyError kriging_failure(const ostrel::spatial::SpatialError& error) {
  // Interruption is checked first, so an interrupted kriging run raises the interrupt error
  // instead of the ValueError "invalid input" that other failures raise.
  if (ostrel::spatial::is_interrupted(error)) return interrupted_error();
  return to_py_error(boosting::CoreError::invalid_input(error.message));
}
// Unwraps a kriging result: on failure it converts the error with kriging_failure, otherwise it
// moves the value out.
template <class T>
PyResult<T> kriging_value(ostrel::spatial::SpatialResult<T> r) {
  if (!r) return fail(kriging_failure(r.error()));
  return std::move(*r);
}

// Each (x, y, value) triple becomes a KrigingObservation in input order. A row that is not three
// floats fails inside a.get before any kriging runs.
PyResult<std::vector<kr::KrigingObservation>> read_observations(Args& a) {
  OSTREL_TRY(auto rows, a.get<std::vector<Triple>>(0));
  std::vector<kr::KrigingObservation> out;
  out.reserve(rows.size());
  for (const auto& [x, y, v] : rows) out.push_back({x, y, v});
  return out;
}

// Only predict and predict_detailed call this, because those are the only signatures with targets
// at position 1.
PyResult<std::vector<kr::KrigingPoint>> read_targets(Args& a) {
  OSTREL_TRY(auto rows, a.get<std::vector<Pair>>(1));
  std::vector<kr::KrigingPoint> out;
  out.reserve(rows.size());
  for (const auto& [x, y] : rows) out.push_back({x, y});
  return out;
}

// The ten options, which follow the leading arguments in the same order in
// every signature that takes them.
PyResult<kr::KrigingConfig> read_options(Args& a, std::size_t first) {
  // Reads positions first to first + 9 in signature order. For predict_detailed, first is 2, so
  // range is position 2, model is 5, min_neighbors is 10 and max_distance is 11.
  OSTREL_TRY(auto range, a.get<double>(first));
  OSTREL_TRY(auto nugget, a.get<double>(first + 1));
  OSTREL_TRY(auto sill, a.get<double>(first + 2));
  OSTREL_TRY(auto model, a.get<std::string>(first + 3));
  OSTREL_TRY(auto drift, a.get<std::string>(first + 4));
  OSTREL_TRY(auto angle, a.get<double>(first + 5));
  OSTREL_TRY(auto scaling, a.get<double>(first + 6));
  OSTREL_TRY(auto max_neighbors, a.get<std::optional<std::uint64_t>>(first + 7));
  OSTREL_TRY(auto min_neighbors, a.get<std::uint64_t>(first + 8));
  OSTREL_TRY(auto max_distance, a.get<std::optional<double>>(first + 9));
  // parse_kriging_options takes the model and drift words first. The argument order differs from
  // the read order, but every value is passed by name here.
  return parse_kriging_options(model, drift, range, nugget, sill, angle, scaling, max_neighbors, min_neighbors,
                               max_distance);
}
// These asserts fix the layout read_options assumes. Range sits at first, max_distance at first +
// 9 (2 to 11, 1 to 10), and backend comes right after. Reordering a signature without updating
// read_options therefore fails to compile. The diagnostics signature only has its range and
// backend checked.
static_assert(kPredictDetailed["range"] == 2 && kPredictDetailed["max_distance"] == 11 &&
              kPredictDetailed["backend"] == 12);
static_assert(kLeaveOneOut["range"] == 1 && kLeaveOneOut["max_distance"] == 10 && kLeaveOneOut["backend"] == 11);
static_assert(kLeaveOneOutDiagnostics["range"] == 1 && kLeaveOneOutDiagnostics["backend"] == 11);

// neighbor_indices is copied into std::uint64_t elements before to_py. The tuple order (x, y,
// mean, variance, weights, neighbor_indices) matches the docstrings.
PyResult<Ref> prediction_tuple(const kr::KrigingPrediction& p) {
  std::vector<std::uint64_t> indices(p.neighbor_indices.begin(), p.neighbor_indices.end());
  return tuple_of(to_py(p.x), to_py(p.y), to_py(p.mean), to_py(p.variance), to_py(p.weights), to_py(indices));
}

// Fills a list at full length, slot by slot, in the same way as manifest_folds. A tuple failure
// returns early with the remaining slots still NULL.
PyResult<Ref> prediction_list(const std::vector<kr::KrigingPrediction>& predictions) {
  GcPause pause;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(predictions.size())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    OSTREL_TRY(auto item, prediction_tuple(predictions[i]));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

// The keys are written in ascending order, so the JSON text keeps the ascending key order that the
// docstrings' compact output relies on.
Value bin_value(const kr::EmpiricalVariogramBin& b) {
  return Value::object({{"lag_center", Value::number(b.lag_center)},
                        {"lag_max", Value::number(b.lag_max)},
                        {"lag_min", Value::number(b.lag_min)},
                        {"mean_distance", Value::number(b.mean_distance)},
                        {"pair_count", Value::pos_int(b.pair_count)},
                        {"semivariance", Value::number(b.semivariance)}});
}

Value bins_value(const std::vector<kr::EmpiricalVariogramBin>& bins) { return Value::array_of(bins, &bin_value); }

// An unset max_distance or max_neighbors is written as JSON null, not dropped. drift and
// variogram_model are written as the kriging library's names, not as the words the caller typed.
Value config_value(const kr::KrigingConfig& c) {
  return Value::object(
      {{"anisotropy_angle_degrees", Value::number(c.anisotropy_angle_degrees)},
       {"anisotropy_scaling", Value::number(c.anisotropy_scaling)},
       {"drift", Value::string(std::string(kr::drift_name(c.drift)))},
       {"max_distance", c.max_distance ? Value::number(*c.max_distance) : Value::null()},
       {"max_neighbors", c.max_neighbors ? Value::pos_int(*c.max_neighbors) : Value::null()},
       {"min_neighbors", Value::pos_int(c.min_neighbors)},
       {"nugget", Value::number(c.nugget)},
       {"range", Value::number(c.range)},
       {"sill", Value::number(c.sill)},
       {"variogram_model", Value::string(std::string(kr::variogram_model_name(c.variogram_model)))}});
}

// Used only for the diagnostics document, and holds the same fields as prediction_tuple under
// named keys.
Value prediction_value(const kr::KrigingPrediction& p) {
  return Value::object({{"mean", Value::number(p.mean)},
                        {"neighbor_indices", Value::array_of(p.neighbor_indices,
                                                             [](std::size_t i) { return Value::pos_int(i); })},
                        {"variance", Value::number(p.variance)},
                        {"weights", Value::array_of(p.weights, &Value::number)},
                        {"x", Value::number(p.x)},
                        {"y", Value::number(p.y)}});
}

Value diagnostics_value(const kr::KrigingLeaveOneOutDiagnostics& d) {
  return Value::object({{"average_variance", Value::number(d.average_variance)},
                        {"interval_coverage_95", Value::number(d.interval_coverage_95)},
                        {"mae", Value::number(d.mae)},
                        {"max_abs_standardized_error", Value::number(d.max_abs_standardized_error)},
                        {"mean_error", Value::number(d.mean_error)},
                        {"mean_standardized_error", Value::number(d.mean_standardized_error)},
                        {"observation_count", Value::pos_int(d.observation_count)},
                        {"rmse", Value::number(d.rmse)},
                        {"rmse_standardized_error", Value::number(d.rmse_standardized_error)}});
}

// The config comes from range and nugget alone, so every other option keeps the value from
// kriging_config_with_defaults. The result tuples leave out variance and neighbor_indices.
PyResult<Ref> utility_ordinary_kriging_predict(Args& a) {
  const auto& s = kPredict;
  OSTREL_TRY(auto observations, read_observations(a));
  OSTREL_TRY(auto targets, read_targets(a));
  OSTREL_TRY(auto range, a.get<double>(s["range"]));
  OSTREL_TRY(auto nugget, a.get<double>(s["nugget"]));
  OSTREL_TRY(auto backend, a.get<std::string>(s["backend"]));
  OSTREL_TRY(auto config, kriging_value(kr::kriging_config_with_defaults(range, nugget)));
  // The lambda reads only the C++ vectors, config and backend captured by reference, so it touches
  // no Python object while the lock is released.
  OSTREL_TRY(auto predictions, kriging_value(release_gil(
                                   [&] { return kr::ordinary_kriging_predict_many(observations, targets, config, backend); })));
  GcPause pause;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(predictions.size())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    const kr::KrigingPrediction& p = predictions[i];
    OSTREL_TRY(auto item, tuple_of(to_py(p.x), to_py(p.y), to_py(p.mean), to_py(p.weights)));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<Ref> utility_ordinary_kriging_predict_detailed(Args& a) {
  OSTREL_TRY(auto observations, read_observations(a));
  OSTREL_TRY(auto targets, read_targets(a));
  // The ten options start at position 2 here, checked by the static_assert above.
  OSTREL_TRY(auto config, read_options(a, kPredictDetailed["range"]));
  OSTREL_TRY(auto backend, a.get<std::string>(kPredictDetailed["backend"]));
  OSTREL_TRY(auto predictions, kriging_value(release_gil(
                                   [&] { return kr::ordinary_kriging_predict_many(observations, targets, config, backend); })));
  return prediction_list(predictions);
}

// bin_count, max_distance, the anisotropy values and backend are passed through unchecked, and any
// refusal comes from empirical_variogram itself.
PyResult<Ref> utility_empirical_variogram(Args& a) {
  const auto& s = kEmpiricalVariogram;
  OSTREL_TRY(auto observations, read_observations(a));
  OSTREL_TRY(auto bin_count, a.get<std::uint64_t>(s["bin_count"]));
  OSTREL_TRY(auto max_distance, a.get<std::optional<double>>(s["max_distance"]));
  OSTREL_TRY(auto angle, a.get<double>(s["anisotropy_angle_degrees"]));
  OSTREL_TRY(auto scaling, a.get<double>(s["anisotropy_scaling"]));
  OSTREL_TRY(auto backend, a.get<std::string>(s["backend"]));
  OSTREL_TRY(auto bins, kriging_value(release_gil([&] {
               return kr::empirical_variogram(observations, bin_count, max_distance, angle, scaling, backend);
             })));
  // The compact JSON is returned as a Python str, not parsed into a dict.
  return to_py(Value::object({{"bins", bins_value(bins)}}).to_compact());
}

PyResult<Ref> utility_fit_ordinary_kriging_variogram(Args& a) {
  const auto& s = kFitVariogram;
  OSTREL_TRY(auto observations, read_observations(a));
  OSTREL_TRY(auto names, a.get<std::optional<std::vector<std::string>>>(s["variogram_models"]));
  OSTREL_TRY(auto ranges, a.get<std::optional<std::vector<double>>>(s["range_candidates"]));
  OSTREL_TRY(auto nuggets, a.get<std::optional<std::vector<double>>>(s["nugget_candidates"]));
  OSTREL_TRY(auto sills, a.get<std::optional<std::vector<double>>>(s["sill_candidates"]));
  OSTREL_TRY(auto bin_count, a.get<std::uint64_t>(s["bin_count"]));
  OSTREL_TRY(auto angle, a.get<double>(s["anisotropy_angle_degrees"]));
  OSTREL_TRY(auto scaling, a.get<double>(s["anisotropy_scaling"]));
  OSTREL_TRY(auto backend, a.get<std::string>(s["backend"]));
  // Model names are parsed while the lock is still held. The first unknown name raises ValueError
  // before any fitting. None and an empty list both leave models empty.
  std::vector<kr::VariogramModel> models;
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    OSTREL_TRY(auto model, parse_variogram_model(name));
    models.push_back(model);
  }
  // None becomes an empty vector. These locals outlive the lambda below, which captures them by
  // reference.
  const auto range_list = ranges.value_or(std::vector<double>{});
  const auto nugget_list = nuggets.value_or(std::vector<double>{});
  const auto sill_list = sills.value_or(std::vector<double>{});
  OSTREL_TRY(auto fit, kriging_value(release_gil([&] {
               return kr::fit_ordinary_kriging_variogram(observations, models, range_list, nugget_list, sill_list,
                                                         bin_count, angle, scaling, backend);
             })));
  // The winning fit is written as bins, config and weighted_sse, with the config holding the
  // chosen model, range, nugget and sill.
  return to_py(Value::object({{"bins", bins_value(fit.bins)},
                              {"config", config_value(fit.config)},
                              {"weighted_sse", Value::number(fit.weighted_sse)}})
                   .to_compact());
}

PyResult<Ref> utility_ordinary_kriging_leave_one_out(Args& a) {
  OSTREL_TRY(auto observations, read_observations(a));
  // The options start at position 1 because there are no targets, so max_distance is 10 and
  // backend is 11.
  OSTREL_TRY(auto config, read_options(a, kLeaveOneOut["range"]));
  OSTREL_TRY(auto backend, a.get<std::string>(kLeaveOneOut["backend"]));
  OSTREL_TRY(auto predictions, kriging_value(release_gil(
                                   [&] { return kr::ordinary_kriging_leave_one_out(observations, config, backend); })));
  return prediction_list(predictions);
}

PyResult<Ref> utility_ordinary_kriging_leave_one_out_diagnostics(Args& a) {
  OSTREL_TRY(auto observations, read_observations(a));
  OSTREL_TRY(auto config, read_options(a, kLeaveOneOutDiagnostics["range"]));
  OSTREL_TRY(auto backend, a.get<std::string>(kLeaveOneOutDiagnostics["backend"]));
  OSTREL_TRY(auto result, kriging_value(release_gil([&] {
               return kr::ordinary_kriging_leave_one_out_diagnostics(observations, config, backend);
             })));
  // The result holds the predictions and their diagnostics together, and they are written under
  // separate keys.
  const auto& [predictions, diagnostics] = result;
  return to_py(Value::object({{"diagnostics", diagnostics_value(diagnostics)},
                              {"predictions", Value::array_of(predictions, &prediction_value)}})
                   .to_compact());
}

}  // namespace

}  // namespace ostrel::py::geo_bindings

namespace gb = ::ostrel::py::geo_bindings;
// #name makes the exported Python name the same as the C++ function name. sig supplies the
// docstring.
#define OSTREL_KRIGING_FUNCTION(name, sig) \
  OSTREL_PY_EXPORT_FUNCTION(name, ::ostrel::py::function<&gb::name>(#name, gb::sig.doc))
OSTREL_KRIGING_FUNCTION(utility_ordinary_kriging_predict, kPredict)
OSTREL_KRIGING_FUNCTION(utility_ordinary_kriging_predict_detailed, kPredictDetailed)
OSTREL_KRIGING_FUNCTION(utility_empirical_variogram, kEmpiricalVariogram)
OSTREL_KRIGING_FUNCTION(utility_fit_ordinary_kriging_variogram, kFitVariogram)
OSTREL_KRIGING_FUNCTION(utility_ordinary_kriging_leave_one_out, kLeaveOneOut)
OSTREL_KRIGING_FUNCTION(utility_ordinary_kriging_leave_one_out_diagnostics, kLeaveOneOutDiagnostics)
#undef OSTREL_KRIGING_FUNCTION
