// WeightedEnsembleForecaster: named, weighted private copies of forecaster
// objects of this module, fitted together (all or nothing) and combined by
// weight. Bound to its creating thread, since the member copies are not
// meant to be handed between threads.
//
// A member object is recognised by trying the accepted classes in a fixed
// order, one row per class; a class bound later adds its row at its place
// in kMemberRows.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "forecast/ensemble/weighted_ensemble.hpp"
#include "py/bindings/forecast/lag_classes.hpp"
#include "py/bindings/forecast/pwlinear.hpp"
#include "py/bindings/forecast/statistical_classes.hpp"

namespace ostrel::py::forecast_bindings {

namespace {

struct EnsembleClass : PyClass<EnsembleClass, fc::WeightedEnsemble, true> {
  static constexpr const char* name = "WeightedEnsembleForecaster";
  static constexpr const char* native_name = "NativeWeightedEnsembleForecaster";
  static constexpr const char* doc =
      "WeightedEnsembleForecaster(members, backend=\"cpu\")\n--\n\n"
      "members are (name, forecaster, weight) tuples; each forecaster is copied (with its fit, if\n"
      "any), so later changes to it do not reach the ensemble. Weights are normalised to sum to 1.\n"
      "A fit refits every copy and keeps the new fits only when all succeed. The object may be used\n"
      "only on the thread that made it.";
  static PyResult<fc::WeightedEnsemble> construct(Args& a);
  static std::span<const MemberDef> members();
};

constexpr Signature kEnsembleInit = EnsembleClass::doc;

// ---- member recognition ----

// One row's answer: no match (try the next row), a copy, or an error that
// ends construction.
using MemberMatch = PyResult<std::optional<fc::CandidateForecasterBox>>;
using MemberRow = MemberMatch (*)(PyObject*);

// A copy of the object's native state (configuration and any fit) behind
// the forecaster interface. An object of the class that is held exclusively
// (a fit running on another thread) is refused as busy rather than taken
// for a foreign object.
template <class C>
MemberMatch copy_member(PyObject* object) {
  if (!C::is_instance(object)) return std::optional<fc::CandidateForecasterBox>();
  OSTREL_TRY(auto held, C::borrow_member(object));
  return std::optional<fc::CandidateForecasterBox>(std::make_unique<typename C::state_type>(*held));
}

// A class that is recognised but cannot be copied (AutoStatsBank): its
// own refusal, not the foreign-object one.
template <class C>
MemberMatch refuse_member(PyObject* object) {
  if (!C::is_instance(object)) return std::optional<fc::CandidateForecasterBox>();
  return fail(value_error(fmt::format("{} cannot be cloned into WeightedEnsembleForecaster", C::name)));
}

// The accepted classes in the order they are tried.
constexpr MemberRow kMemberRows[] = {
    &copy_member<NaiveForecasterClass>,
    &copy_member<SeasonalNaiveForecasterClass>,
    &copy_member<ThetaForecasterClass>,
    &copy_member<OptimizedThetaForecasterClass>,
    &copy_member<PiecewiseLinearSeasonalForecasterClass>,
    &copy_member<ETSForecasterClass>,
    &copy_member<ArimaForecasterClass>,
    &copy_member<AutoARIMAForecasterClass>,
    &refuse_member<AutoStatsBankClass>,
    &copy_member<KalmanForecasterClass>,
    &copy_member<OstrelLagForecasterClass>,
    &copy_member<OstrelDirectForecasterClass>,
    &copy_member<RectifiedRecursiveForecasterClass>,
};

PyResult<fc::CandidateForecasterBox> extract_ensemble_member(PyObject* object) {
  for (MemberRow row : kMemberRows) {
    OSTREL_TRY(auto copy, row(object));
    if (copy) return std::move(*copy);
  }
  return fail(value_error("WeightedEnsembleForecaster members must be native forecasting models"));
}

// ---- arguments ----

using MemberTuple = std::tuple<std::string, Ref, double>;

// A sequence (not a str) of (name, model, weight) tuples. A tuple of the
// wrong length is a TypeError like any other malformed item.
PyResult<std::vector<MemberTuple>> convert_members(PyObject* object) {
  OSTREL_TRY(auto n, sequence_length(object));
  OSTREL_TRY(auto it, sequence_iter(object));
  std::vector<MemberTuple> out;
  out.reserve(static_cast<std::size_t>(n));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item = Ref::steal(raw);
    if (!PyTuple_Check(item.get())) return fail(conversion_type_error(item.get(), "PyTuple"));
    if (const Py_ssize_t size = PyTuple_GET_SIZE(item.get()); size != 3)
      return fail(PendingPyError{PyExc_TypeError,
                                 fmt::format("expected tuple of length 3, but got tuple of length {}", size)});
    OSTREL_TRY(auto member, FromPy<MemberTuple>::convert(item.get()));
    out.push_back(std::move(member));
  }
  if (PyErr_Occurred()) return fail(PendingPyError::fetch());
  return out;
}

PyResult<std::vector<MemberTuple>> read_members(const Args& a) {
  PyObject* raw = a.raw(kEnsembleInit["members"]);
  auto members = convert_members(raw);
  if (!members) return fail(prefix_argument_error(std::move(members).error(), "members"));
  return members;
}

// ---- methods ----

PyResult<Ref> ensemble_fit(fc::WeightedEnsemble& e, Args& a) {
  OSTREL_TRY(auto frame, ForecastFrameClass::borrow_argument(a.raw(kFitDoc["frame"]), "frame"));
  OSTREL_TRY_VOID(run_pooled([&] { return fc::fit_weighted_ensemble(e, *frame); }));
  return none();
}

PyResult<Ref> ensemble_predict(const fc::WeightedEnsemble& e, Args& a) {
  OSTREL_TRY(std::uint64_t horizon, a.get<std::uint64_t>(kPredictDoc["horizon"]));
  OSTREL_TRY(auto result, run_pooled([&] { return fc::predict_weighted_ensemble(e, horizon); }));
  return ForecastResultClass::create_instance(std::move(result));
}

PyResult<Ref> ensemble_metadata_json(const fc::WeightedEnsemble& e) {
  return to_py(fc::weighted_ensemble_metadata(e).to_compact());
}

}  // namespace

// Members, then backend, convert first; then each member is copied in list
// order, and the core checks the backend, names and weights.
PyResult<fc::WeightedEnsemble> EnsembleClass::construct(Args& a) {
  OSTREL_TRY(auto items, read_members(a));
  OSTREL_TRY(auto backend, a.get<std::string>(kEnsembleInit["backend"]));
  std::vector<fc::EnsembleMember> members;
  members.reserve(items.size());
  for (auto& [name, object, weight] : items) {
    OSTREL_TRY(auto copy, extract_ensemble_member(object.get()));
    members.push_back(fc::EnsembleMember{std::move(name), std::move(copy), weight});
  }
  OSTREL_TRY(auto ensemble, fc::create_weighted_ensemble(std::move(members), std::string_view(backend)));
  return ensemble;
}

std::span<const MemberDef> EnsembleClass::members() {
  using C = EnsembleClass;
  static const MemberDef m[] = {
      method<C, &ensemble_fit>("fit", kFitDoc.doc),
      method<C, &ensemble_predict>("predict", kPredictDoc.doc),
      noargs_method<C, &ensemble_metadata_json>("metadata_json", kMetadataJsonDoc),
  };
  return m;
}

}  // namespace ostrel::py::forecast_bindings

OSTREL_PY_EXPORT_CLASS(WeightedEnsembleForecaster, ::ostrel::py::forecast_bindings::EnsembleClass)
