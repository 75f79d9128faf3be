// ForecastFrame: the rows a forecaster fits on. The constructor converts
// every argument with the interpreter lock held, parses the frequency, then
// builds, merges, validates and sorts the rows without it; the accessors
// copy the frame back into Python values on every call.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/time/text.hpp"
#include "forecast/io/frame_json.hpp"
#include "forecast/time/frequency.hpp"
#include "py/bindings/forecast/common.hpp"
#include "py/runtime/float_list.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

constexpr Signature kInit = ForecastFrameClass::doc;

using CovariateMaps = std::vector<std::map<std::string, double>>;
using Names = std::optional<std::vector<std::string>>;

// An omitted name list and an empty one end up identical in the metadata, both as an empty vector.
std::vector<std::string> names_or_empty(Names n) { return n ? std::move(*n) : std::vector<std::string>{}; }

// Which builder the optional lists select, and its refusals, in order.
fc::CoreResult<fc::ForecastFrame> build_frame(std::vector<RowTuple> rows, std::optional<CovariateMaps> covariates,
                                              const std::optional<FloatList>& weights,
                                              const std::optional<std::string>& weight_col, fc::Frequency frequency,
                                              fc::ForecastFrameMetadata metadata) {
  // With no row_covariates the plain-row builder is used; sample_weights are refused first because
  // only the covariate path can carry them, and sample_weight_col is not consulted.
  if (!covariates) {
    if (weights) return boosting::invalid_input("sample_weights require row_covariates");
    std::vector<fc::ForecastTextRow> items;
    items.reserve(rows.size());
    // rows is owned by value, so each id and timestamp string is moved into its text row rather
    // than copied.
    for (auto& [id, ts, target] : rows) items.push_back({std::move(id), std::move(ts), target});
    return fc::forecast_frame_from_rows(std::move(items), frequency, std::move(metadata));
  }
  // The length check runs before any row is moved; for example, 3 rows with 2 covariate maps are
  // refused without building anything.
  if (covariates->size() != rows.size()) return boosting::invalid_input("row_covariates length must match rows length");
  std::vector<fc::ForecastCovariateTextRow> items;
  items.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row i takes covariate map i, so the pairing is purely by position.
    auto& [id, ts, target] = rows[i];
    items.push_back({std::move(id), std::move(ts), std::move((*covariates)[i]), target});
  }
  // Covariates without weights use the unweighted covariate builder; with weights, the weight
  // values and column name are passed on here without any check of their own.
  if (!weights) return fc::forecast_frame_from_covariate_rows(std::move(items), frequency, std::move(metadata));
  return fc::forecast_frame_from_weighted_rows(std::move(items), weights->values(), weight_col, frequency,
                                               std::move(metadata));
}

// The size is widened to uint64 so to_py receives a fixed-width unsigned count.
PyResult<Ref> row_count(const fc::ForecastFrame& f) { return to_py(static_cast<std::uint64_t>(f.rows.size())); }

PyResult<Ref> frequency(const fc::ForecastFrame& f) { return to_py(frequency_name(f.frequency)); }

PyResult<Ref> series_ids(const fc::ForecastFrame& f) { return to_py(fc::frame_series_ids(f)); }

PyResult<Ref> metadata_json(const fc::ForecastFrame& f) { return to_py(fc::frame_metadata_json(f)); }

// Each row becomes a (series_id, timestamp, target) tuple; a failing row returns early and the
// partly filled list is released with its NULL slots.
PyResult<Ref> rows(const fc::ForecastFrame& f) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(f.rows.size())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < f.rows.size(); ++i) {
    const fc::ForecastRow& r = f.rows[i];
    OSTREL_TRY(auto item, tuple_of(to_py(r.series_id), seconds_timestamp(r.timestamp), to_py(r.target)));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<Ref> row_covariates(const fc::ForecastFrame& f) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(f.rows.size())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < f.rows.size(); ++i) {
    // Every row gets its own dict, which is empty when the row has no covariates.
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return fail(PendingPyError::fetch());
    // The map is ordered by name, so the dict's insertion order is ascending.
    for (const auto& [name, value] : f.rows[i].covariates) {
      OSTREL_TRY(auto v, to_py(value));
      OSTREL_TRY(auto k, to_py(name));
      // PyDict_SetItem does not steal references, unlike PyList_SET_ITEM, so k and v still drop
      // their own references when the loop body ends.
      if (PyDict_SetItem(dict.get(), k.get(), v.get()) != 0) return fail(PendingPyError::fetch());
    }
    // dict.release() passes the dict's reference to the list slot.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), dict.release());
  }
  return list;
}

}  // namespace

PyResult<fc::ForecastFrame> ForecastFrameClass::construct(Args& a) {
  const auto& s = kInit;
  // Arguments convert one by one in this order and the first failure is raised; nothing is parsed
  // or built until all of them succeed.
  OSTREL_TRY(auto row_list, a.get<std::vector<RowTuple>>(s["rows"]));
  OSTREL_TRY(auto frequency_text, a.get<std::string>(s["frequency"]));
  fc::ForecastFrameMetadata m;
  OSTREL_TRY(m.timestamp_col, a.get<std::optional<std::string>>(s["timestamp_col"]));
  OSTREL_TRY(m.target_col, a.get<std::optional<std::string>>(s["target_col"]));
  OSTREL_TRY(m.series_id_col, a.get<std::optional<std::string>>(s["series_id_col"]));
  OSTREL_TRY(auto static_names, a.get<Names>(s["static_covariates"]));
  OSTREL_TRY(auto known_names, a.get<Names>(s["known_future_covariates"]));
  OSTREL_TRY(auto historical_names, a.get<Names>(s["historical_covariates"]));
  OSTREL_TRY(auto covariates, a.get<std::optional<CovariateMaps>>(s["row_covariates"]));
  OSTREL_TRY(auto weights, a.get<std::optional<FloatList>>(s["sample_weights"]));
  OSTREL_TRY(auto weight_col, a.get<std::optional<std::string>>(s["sample_weight_col"]));
  OSTREL_TRY(m.allow_irregular, a.get<bool>(s["allow_irregular"]));
  OSTREL_TRY(m.allow_missing_targets, a.get<bool>(s["allow_missing_targets"]));
  OSTREL_TRY(m.allow_missing_covariates, a.get<bool>(s["allow_missing_covariates"]));
  m.static_covariates = names_or_empty(std::move(static_names));
  m.known_future_covariates = names_or_empty(std::move(known_names));
  m.historical_covariates = names_or_empty(std::move(historical_names));
  // The frequency text is parsed while the lock is still held and after all conversions, so a bad
  // frequency is reported only when every argument has converted.
  OSTREL_TRY(fc::Frequency f, fc::parse_forecast_frequency(frequency_text));
  // build_frame runs with the lock released; the lambda captures by reference, moving rows,
  // covariates and metadata into the call while weights and weight_col are only borrowed.
  OSTREL_TRY(auto frame, release_gil([&] {
               return build_frame(std::move(row_list), std::move(covariates), weights, weight_col, f, std::move(m));
             }));
  return frame;
}

std::span<const MemberDef> ForecastFrameClass::members() {
  using C = ForecastFrameClass;
  // The accessors are zero-argument methods, not properties, and each call rebuilds its result
  // from the frame.
  static const MemberDef m[] = {
      noargs_method<C, &row_count>("row_count", "row_count($self)\n--\n\n"),
      noargs_method<C, &frequency>("frequency", "frequency($self)\n--\n\n"),
      noargs_method<C, &series_ids>("series_ids", "series_ids($self)\n--\n\n"),
      noargs_method<C, &metadata_json>("metadata_json", "metadata_json($self)\n--\n\n"),
      noargs_method<C, &rows>("rows", "rows($self)\n--\n\n"),
      noargs_method<C, &row_covariates>("row_covariates", "row_covariates($self)\n--\n\n"),
  };
  return m;
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(ForecastFrame, ::ostrel::py::forecast_bindings::ForecastFrameClass)
