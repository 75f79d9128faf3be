// SpatialWeights: the weights matrix of the spatial regressions, built from
// triplets with the interpreter lock held.
#include "py/bindings/spatial/common.hpp"

namespace ostrel::spatial {

// Maps a SpatialError to a pending Python exception: Io to io_error, OutOfMemory to MemoryError,
// Interrupted to interrupted_error, and every other kind to ValueError carrying display().
// Declared in ostrel::spatial, so an unqualified to_py_error(e) on a SpatialError finds it by
// argument-dependent lookup.
py::PendingPyError to_py_error(const SpatialError& e) {
  switch (e.kind) {
    case SpatialError::Kind::Io: return py::io_error(e.display());
    case SpatialError::Kind::OutOfMemory: return py::PendingPyError(PyExc_MemoryError, e.display());
    case SpatialError::Kind::Interrupted: return py::interrupted_error();
    default: return py::value_error(e.display());
  }
}

}  // namespace ostrel::spatial

namespace ostrel::py {

namespace spatial_bindings {

namespace {

// The class docstring is itself the constructor's signature, so parameter names are looked up in
// it.
constexpr Signature kWeightsInit = SpatialWeightsClass::doc;

PyResult<Ref> weights_n_rows(const spatial::SpatialWeights& w) { return to_py(w.n_rows()); }
PyResult<Ref> weights_isolated_rows(const spatial::SpatialWeights& w) { return to_py(w.isolated_rows()); }

}  // namespace

// All six arguments are converted first, in order. new_spatial_weights then checks the triplets
// against the dimensions, and its error is returned through OSTREL_TRY.
PyResult<spatial::SpatialWeights> SpatialWeightsClass::construct(Args& a) {
  const auto& s = kWeightsInit;
  OSTREL_TRY(auto n_rows, a.get<std::uint64_t>(s["n_rows"]));
  OSTREL_TRY(auto n_cols, a.get<std::uint64_t>(s["n_cols"]));
  OSTREL_TRY(auto rows, a.get<std::vector<std::uint64_t>>(s["rows"]));
  OSTREL_TRY(auto cols, a.get<std::vector<std::uint64_t>>(s["cols"]));
  OSTREL_TRY(auto values, a.get<std::vector<double>>(s["values"]));
  OSTREL_TRY(auto standardize, a.get<bool>(s["row_standardize"]));
  OSTREL_TRY(auto w, spatial::new_spatial_weights(n_rows, n_cols, std::move(rows), std::move(cols), std::move(values),
                                                  standardize));
  return w;
}

std::span<const MemberDef> SpatialWeightsClass::members() {
  using C = SpatialWeightsClass;
  static const MemberDef m[] = {
      property<C, &weights_n_rows>("n_rows"),
      noargs_method<C, &weights_isolated_rows>("isolated_rows", "isolated_rows($self)\n--\n\n"),
  };
  return m;
}

}  // namespace spatial_bindings
}  // namespace ostrel::py

OSTREL_PY_EXPORT_CLASS(SpatialWeights, ostrel::py::spatial_bindings::SpatialWeightsClass)
