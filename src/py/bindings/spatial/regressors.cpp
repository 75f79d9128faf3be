// The four spatial regressor classes: one state, one member table, one body
// per method, parameterised by the model kind. fit holds the object
// exclusively, the other methods share it; the native work runs on the
// global pool with the interpreter lock released, on a private copy of the
// weights.
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/pool.hpp"
#include "py/bindings/spatial/common.hpp"
#include "spatial/regression/regression.hpp"

namespace ostrel::py::spatial_bindings {

namespace {

using spatial::SpatialModelKind;
using Rows = std::vector<std::vector<double>>;

// Holds the backend name asked for at construction and, once fit or load has succeeded, the model.
// Every method that reads the model first checks that it is present and otherwise raises the
// kind's not-fitted RuntimeError.
struct RegressorState {
  // Kept as is when the constructor's backend argument is omitted or None, since construct
  // overwrites it only when the optional holds a value.
  std::string backend = "cpu";
  std::optional<spatial::SpatialRegressionModel> model;
};

// What fit and predict cost, kept as the model defines it.
#define OSTREL_SPATIAL_PREDICTION_NOTE                                                                             \
  "On a compute device, prediction for large weights uses a fixed-point iteration that stops after 512 steps at " \
  "a relative change of 2e-6, so it cannot converge for |rho| near the admissible bound."
// Cost note for the three likelihood kinds, appended after the fit signature line in kFit so that
// it becomes part of the method's docstring.
#define OSTREL_SPATIAL_REGRESSOR_NOTE                                                                              \
  "Each likelihood trial builds and factors a dense n x n matrix I - rho W: O(n^3) time in the worst case and "   \
  "n^2 memory per trial, 283 trials per maximum-likelihood fit; effects invert one dense n x n matrix. "          \
  OSTREL_SPATIAL_PREDICTION_NOTE
// Cost note used instead of the likelihood note when the kind is SpatialTwoStageLeastSquares;
// members() picks between kFit and kFitTwoStage per kind.
#define OSTREL_SPATIAL_TWO_STAGE_NOTE                                                                              \
  "The estimates take two sparse products with W (W y and W X, O(nnz k)) and two least-squares solves of "       \
  "2k + 1 and k + 2 columns (O(n k^2)); no likelihood is searched. The direct, indirect and total effects of "    \
  "rho invert one dense n x n matrix I - rho W: O(n^3) time and two n x n matrices of 64-bit floats, which "      \
  "dominate the fit beyond a few hundred rows. " OSTREL_SPATIAL_PREDICTION_NOTE

// Maps a model kind to its Python class name, the head of its docstring and its not-fitted
// message. Only these four specialisations exist, so Regressor can be instantiated for these kinds
// alone.
template <SpatialModelKind K>
struct KindTraits;
template <>
struct KindTraits<SpatialModelKind::SpatialLag> {
  static constexpr const char* name = "SpatialLagRegressor";
  static constexpr const char* doc = "SpatialLagRegressor(backend=None)\n--\n\n";
  static constexpr const char* not_fitted = "SpatialLagRegressor is not fitted";
};
template <>
struct KindTraits<SpatialModelKind::SpatialError> {
  static constexpr const char* name = "SpatialErrorRegressor";
  static constexpr const char* doc = "SpatialErrorRegressor(backend=None)\n--\n\n";
  static constexpr const char* not_fitted = "SpatialErrorRegressor is not fitted";
};
template <>
struct KindTraits<SpatialModelKind::SpatialDurbin> {
  static constexpr const char* name = "SpatialDurbinRegressor";
  static constexpr const char* doc = "SpatialDurbinRegressor(backend=None)\n--\n\n";
  static constexpr const char* not_fitted = "SpatialDurbinRegressor is not fitted";
};
template <>
struct KindTraits<SpatialModelKind::SpatialTwoStageLeastSquares> {
  static constexpr const char* name = "SpatialTwoStageLeastSquares";
  static constexpr const char* doc = "SpatialTwoStageLeastSquares(backend=None)\n--\n\n";
  static constexpr const char* not_fitted = "SpatialTwoStageLeastSquares is not fitted";
};

// One Python class per model kind. All four share RegressorState, the constructor and the method
// bodies below, and differ only through K and KindTraits<K>.
template <SpatialModelKind K>
struct Regressor : PyClass<Regressor<K>, RegressorState> {
  static constexpr const char* name = KindTraits<K>::name;
  static constexpr const char* doc = KindTraits<K>::doc;
  static PyResult<RegressorState> construct(Args& a);
  static std::span<const MemberDef> members();
};

// Each signature is parsed for parameter lookups: kInit["backend"] and the like give the argument
// index passed to Args::get. The member table reuses the .doc texts.
constexpr Signature kInit = "Regressor(backend=None)\n--\n\n";
// kFit and kFitTwoStage have the same signature line and parameter order, so fit<K> can index by
// kFit for every kind; only the appended cost note differs.
constexpr Signature kFit = "fit($self, x, y, spatial_weights)\n--\n\n" OSTREL_SPATIAL_REGRESSOR_NOTE;
constexpr Signature kFitTwoStage = "fit($self, x, y, spatial_weights)\n--\n\n" OSTREL_SPATIAL_TWO_STAGE_NOTE;
constexpr Signature kPredict = "predict($self, x, spatial_weights)\n--\n\n";
constexpr Signature kSave = "save($self, path)\n--\n\n";
constexpr Signature kLoad = "load($cls, path)\n--\n\n";

template <SpatialModelKind K>
PyResult<RegressorState> Regressor<K>::construct(Args& a) {
  // An omitted backend takes the signature default None, which leaves the optional empty and keeps
  // "cpu".
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kInit["backend"]));
  RegressorState s;
  if (backend) s.backend = std::move(*backend);
  return s;
}

// The weights argument, copied while the lock is held so that the native
// work touches no Python object.
PyResult<spatial::SpatialWeights> weights_argument(Args& a, std::size_t i) {
  OSTREL_TRY(auto held, SpatialWeightsClass::borrow_argument(a.raw(i), a.name(i)));
  return *held;
}

// Runs job() on the global pool without the interpreter lock.
template <class F>
auto run_released(F&& job) {
  // release_gil runs the lambda without the interpreter lock, and the pool's run executes job and
  // hands back its result. job is captured by reference, which holds up because run has to finish
  // job before it can return that result.
  return release_gil([&] { return common::global_pool().run(job); });
}

template <SpatialModelKind K>
PyResult<Ref> fit(RegressorState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<Rows>(kFit["x"]));
  OSTREL_TRY(auto y, a.get<std::vector<double>>(kFit["y"]));
  OSTREL_TRY(auto w, weights_argument(a, kFit["spatial_weights"]));
  // The released job reads this local copy rather than a field of s.
  const std::optional<std::string> backend = s.backend;
  // x and y are moved into the native fit. w is the copy made by weights_argument, passed by
  // reference into the job.
  OSTREL_TRY(auto model, run_released([&] {
               return spatial::fit_spatial_regression(K, std::move(x), std::move(y), w, backend);
             }));
  s.model = std::move(model);
  return none();
}

// Both arguments are converted before the fitted check, so a bad x or weights object is reported
// even on an unfitted regressor.
template <SpatialModelKind K>
PyResult<Ref> predict(const RegressorState& s, Args& a) {
  OSTREL_TRY(auto x, a.get<Rows>(kPredict["x"]));
  OSTREL_TRY(auto w, weights_argument(a, kPredict["spatial_weights"]));
  if (!s.model) return fail(runtime_error(KindTraits<K>::not_fitted));
  // Runs on the pool without the lock like fit. It reads *s.model through the const state and
  // moves x in.
  OSTREL_TRY(auto p, run_released([&] { return spatial::predict_spatial_regression(*s.model, std::move(x), w); }));
  return to_py(p);
}

template <SpatialModelKind K>
PyResult<Ref> intercept(const RegressorState& s) {
  if (!s.model) return fail(runtime_error(KindTraits<K>::not_fitted));
  return to_py(s.model->intercept);
}
template <SpatialModelKind K>
PyResult<Ref> coefficients(const RegressorState& s) {
  if (!s.model) return fail(runtime_error(KindTraits<K>::not_fitted));
  return to_py(s.model->coefficients);
}
// Registered for every kind, including those whose model may leave this field empty; it returns
// whatever the fitted model holds.
template <SpatialModelKind K>
PyResult<Ref> durbin_coefficients(const RegressorState& s) {
  if (!s.model) return fail(runtime_error(KindTraits<K>::not_fitted));
  return to_py(s.model->durbin_coefficients);
}
template <SpatialModelKind K>
PyResult<Ref> diagnostics_json(const RegressorState& s) {
  if (!s.model) return fail(runtime_error(KindTraits<K>::not_fitted));
  // Serialised while the lock is held. A serialiser error becomes a RuntimeError whose text
  // carries the error's display().
  auto text = spatial::write_spatial_diagnostics_json(s.model->diagnostics);
  if (!text) return fail(runtime_error("failed to serialize diagnostics: " + text.error().display()));
  return to_py(*text);
}
// Not a template because it raises no not-fitted error. Before any fit it reports the requested
// name; after fit or load it reports the backend the model records as selected, which can differ
// from the request.
PyResult<Ref> backend_name(const RegressorState& s) {
  return to_py(s.model ? s.model->backend.selected : s.backend);
}

// The path is converted before the fitted check. The write then runs with the lock released,
// directly on the calling thread rather than on the pool.
template <SpatialModelKind K>
PyResult<Ref> save(const RegressorState& s, Args& a) {
  OSTREL_TRY(auto path, a.get<FsPath>(kSave["path"]));
  if (!s.model) return fail(runtime_error(KindTraits<K>::not_fitted));
  OSTREL_TRY_VOID(release_gil([&] { return spatial::save_spatial_regression_model(*s.model, path.text); }));
  return none();
}

// Bound as a class method. It reads the artifact without the lock, then rejects a model of another
// kind with a ValueError naming both kinds, for example a SpatialErrorRegressor artifact passed to
// SpatialLagRegressor.load.
template <SpatialModelKind K>
PyResult<Ref> load(Args& a) {
  OSTREL_TRY(auto path, a.get<FsPath>(kLoad["path"]));
  OSTREL_TRY(auto model, release_gil([&] { return spatial::load_spatial_regression_model(path.text); }));
  if (model.kind != K)
    return fail(value_error(fmt::format("artifact contains {}, but {} requires {}",
                                        spatial::spatial_model_kind_name(model.kind), KindTraits<K>::name,
                                        spatial::spatial_model_kind_name(K))));
  RegressorState s;
  // Copies the selected backend into the state so that backend() and any later fit on this
  // instance use the backend the artifact was fitted with.
  s.backend = model.backend.selected;
  s.model = std::move(model);
  return Regressor<K>::create_instance(std::move(s));
}

// Builds the member table once as a function-local static for each K and returns a span over it.
// fit's docstring is the two-stage note only for SpatialTwoStageLeastSquares.
template <SpatialModelKind K>
std::span<const MemberDef> Regressor<K>::members() {
  using C = Regressor<K>;
  static const MemberDef m[] = {
      method<C, &fit<K>>("fit", K == SpatialModelKind::SpatialTwoStageLeastSquares ? kFitTwoStage.doc : kFit.doc),
      method<C, &predict<K>>("predict", kPredict.doc),
      noargs_method<C, &diagnostics_json<K>>("diagnostics_json", "diagnostics_json($self)\n--\n\n"),
      noargs_method<C, &coefficients<K>>("coefficients", "coefficients($self)\n--\n\n"),
      noargs_method<C, &durbin_coefficients<K>>("durbin_coefficients", "durbin_coefficients($self)\n--\n\n"),
      noargs_method<C, &intercept<K>>("intercept", "intercept($self)\n--\n\n"),
      noargs_method<C, &backend_name>("backend", "backend($self)\n--\n\n"),
      method<C, &save<K>>("save", kSave.doc),
      classmethod<&load<K>>("load", kLoad.doc),
  };
  return m;
}

}  // namespace
}  // namespace ostrel::py::spatial_bindings

// Exports each of the four instantiations under its Python class name.
OSTREL_PY_EXPORT_CLASS(SpatialLagRegressor,
                       ostrel::py::spatial_bindings::Regressor<ostrel::spatial::SpatialModelKind::SpatialLag>)
OSTREL_PY_EXPORT_CLASS(SpatialErrorRegressor,
                       ostrel::py::spatial_bindings::Regressor<ostrel::spatial::SpatialModelKind::SpatialError>)
OSTREL_PY_EXPORT_CLASS(SpatialDurbinRegressor,
                       ostrel::py::spatial_bindings::Regressor<ostrel::spatial::SpatialModelKind::SpatialDurbin>)
OSTREL_PY_EXPORT_CLASS(
    SpatialTwoStageLeastSquares,
    ostrel::py::spatial_bindings::Regressor<ostrel::spatial::SpatialModelKind::SpatialTwoStageLeastSquares>)
