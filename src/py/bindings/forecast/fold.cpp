// ForecastFold, BacktestFoldResult and BacktestResult: read-only records of
// splits and backtests. Python cannot create them; every property that
// gives an object or a list builds it from a copy on each read.
#include "forecast/io/records.hpp"
#include "py/bindings/forecast/common.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

using Fold = fc::ForecastFold;

PyResult<Ref> fold_id(const Fold& f) { return to_py(f.fold_id); }
PyResult<Ref> fold_train_indices(const Fold& f) { return to_py(f.train_indices); }
PyResult<Ref> fold_validation_indices(const Fold& f) { return to_py(f.validation_indices); }
// The four time bounds convert with fraction_timestamp, unlike the ForecastFrame rows, which
// convert with seconds_timestamp.
PyResult<Ref> fold_train_start(const Fold& f) { return fraction_timestamp(f.train_start); }
PyResult<Ref> fold_train_end(const Fold& f) { return fraction_timestamp(f.train_end); }
PyResult<Ref> fold_validation_start(const Fold& f) { return fraction_timestamp(f.validation_start); }
PyResult<Ref> fold_validation_end(const Fold& f) { return fraction_timestamp(f.validation_end); }
PyResult<Ref> fold_horizon(const Fold& f) { return to_py(f.horizon); }
PyResult<Ref> fold_step(const Fold& f) { return to_py(f.step); }
// metadata_json serializes only the metadata member, while to_json serializes the whole fold
// including it, so the two texts differ in scope.
PyResult<Ref> fold_metadata_json(const Fold& f) { return to_py(fc::serialize_forecast_fold_metadata(f.metadata)); }
PyResult<Ref> fold_to_json(const Fold& f) { return to_py(fc::serialize_forecast_fold(f)); }

PyResult<Ref> fold_result_fold(const fc::BacktestFoldResult& r) {
  // Copying r.fold gives the new wrapper a Fold of its own, independent of the result record it
  // was read from.
  return ForecastFoldClass::create_instance(Fold(r.fold));
}
PyResult<Ref> fold_result_metrics(const fc::BacktestFoldResult& r) {
  // Same pattern as the fold property: the wrapper receives its own ForecastMetricSet built from
  // r.metrics.
  return ForecastMetricSetClass::create_instance(fc::ForecastMetricSet(r.metrics));
}
// Predictions come back through the shared prediction_tuples helper, with the same true flag for
// every fold result.
PyResult<Ref> fold_result_predictions(const fc::BacktestFoldResult& r) { return prediction_tuples(r.predictions, true); }
PyResult<Ref> fold_result_to_json(const fc::BacktestFoldResult& r) {
  return to_py(fc::serialize_backtest_fold_result(r));
}

PyResult<Ref> backtest_folds(const fc::BacktestResult& r) {
  // The list is created at full length and filled slot by slot; if a fold fails to convert, the
  // early return drops the list with its later slots still NULL, which CPython's list deallocation
  // skips over.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(r.folds.size())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < r.folds.size(); ++i) {
    OSTREL_TRY(auto item, BacktestFoldResultClass::create_instance(fc::BacktestFoldResult(r.folds[i])));
    // PyList_SET_ITEM steals the reference, so release() hands ownership to the list instead of
    // letting item decrement it at scope exit.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}
PyResult<Ref> backtest_metrics(const fc::BacktestResult& r) {
  // Absent metrics give Python None rather than an empty ForecastMetricSet.
  if (!r.metrics) return none();
  return ForecastMetricSetClass::create_instance(fc::ForecastMetricSet(*r.metrics));
}
PyResult<Ref> backtest_to_json(const fc::BacktestResult& r) { return to_py(fc::serialize_backtest_result(r)); }

}  // namespace

std::span<const MemberDef> ForecastFoldClass::members() {
  using C = ForecastFoldClass;
  // A function-local static array is built once, on the first call, and outlives every call, so
  // the returned span never dangles.
  static const MemberDef m[] = {
      property<C, &fold_id>("fold_id"),
      property<C, &fold_train_indices>("train_indices"),
      property<C, &fold_validation_indices>("validation_indices"),
      property<C, &fold_train_start>("train_start"),
      property<C, &fold_train_end>("train_end"),
      property<C, &fold_validation_start>("validation_start"),
      property<C, &fold_validation_end>("validation_end"),
      property<C, &fold_horizon>("horizon"),
      property<C, &fold_step>("step"),
      noargs_method<C, &fold_metadata_json>("metadata_json", "metadata_json($self)\n--\n\n"),
      noargs_method<C, &fold_to_json>("to_json", "to_json($self)\n--\n\n"),
  };
  return m;
}

std::span<const MemberDef> BacktestFoldResultClass::members() {
  using C = BacktestFoldResultClass;
  // fold, metrics and predictions are properties even though each builds a new object per read;
  // only to_json is a method.
  static const MemberDef m[] = {
      property<C, &fold_result_fold>("fold"),
      property<C, &fold_result_metrics>("metrics"),
      property<C, &fold_result_predictions>("predictions"),
      noargs_method<C, &fold_result_to_json>("to_json", "to_json($self)\n--\n\n"),
  };
  return m;
}

std::span<const MemberDef> BacktestResultClass::members() {
  using C = BacktestResultClass;
  static const MemberDef m[] = {
      property<C, &backtest_folds>("folds"),
      property<C, &backtest_metrics>("metrics"),
      noargs_method<C, &backtest_to_json>("to_json", "to_json($self)\n--\n\n"),
  };
  return m;
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(ForecastFold, ::ostrel::py::forecast_bindings::ForecastFoldClass)
OSTREL_PY_EXPORT_CLASS(BacktestFoldResult, ::ostrel::py::forecast_bindings::BacktestFoldResultClass)
OSTREL_PY_EXPORT_CLASS(BacktestResult, ::ostrel::py::forecast_bindings::BacktestResultClass)
