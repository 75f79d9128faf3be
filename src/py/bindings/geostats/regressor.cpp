// NearestNeighborGPRegressor: the nearest-neighbour Gaussian-process model
// as a Python class. The configuration is fixed at construction; fits and
// predictions convert their arrays, then run without the interpreter lock.
#include <string>
#include <utility>
#include <vector>

#include "py/bindings/geostats/common.hpp"
#include "spatial/geostats/regressor.hpp"

namespace {

using namespace ostrel::py;
using namespace ostrel::py::geostats_bindings;
namespace gs = ostrel::spatial::geostats;

// The constructor's arguments as given; the kernel is parsed afterwards.
struct GpArguments {
  // Kept as text here and parsed into config.kernel only once every parameter has converted.
  std::string kernel;
  // Filled field by field through the nested rows of kParams; config.kernel has no row and is set
  // only by construct.
  gs::GpConfig config;
  // Handed as text to new_nearest_neighbor_gp, which chooses the backend.
  std::string backend;
};
using A = GpArguments;
using C = gs::GpConfig;

// Wraps a NearestNeighborGp value as a Python class: construct builds the value from the keyword
// arguments, and members() lists the methods that act on it.
struct Regressor : PyClass<Regressor, gs::NearestNeighborGp> {
  static constexpr const char* name = "NearestNeighborGPRegressor";
  static constexpr const char* doc =
      "NearestNeighborGPRegressor(kernel=\"exponential\", range=1.0, sill=1.0, nugget=1.0e-6, n_neighbors=16, "
      "anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, brute_force_threshold=2048, duplicate_tolerance=0.0, "
      "backend=\"cpu\")\n--\n\n";
  static ostrel::py::PyResult<gs::NearestNeighborGp> construct(Args& a);
  static std::span<const char* const> parameter_names();
  static std::span<const MemberDef> members();
};

// Each row maps one keyword to a field of GpArguments; a two-member row such as &A::config,
// &C::range writes into the nested config. The rows follow the order of the docstring.
constexpr auto kParams = parameter_table<GpArguments>(
    row<&A::kernel>("kernel"), row<&A::config, &C::range>("range"), row<&A::config, &C::sill>("sill"),
    row<&A::config, &C::nugget>("nugget"), row<&A::config, &C::n_neighbors>("n_neighbors"),
    row<&A::config, &C::anisotropy_angle_degrees>("anisotropy_angle_degrees"),
    row<&A::config, &C::anisotropy_scaling>("anisotropy_scaling"),
    row<&A::config, &C::brute_force_threshold>("brute_force_threshold"),
    row<&A::config, &C::duplicate_tolerance>("duplicate_tolerance"), row<&A::backend>("backend"));
OSTREL_PY_CHECK_PARAMETERS(kParams, Regressor::doc);
// The constructor's parameter names come from the same table that read_parameters fills, so the
// names and the fields stay paired.
std::span<const char* const> Regressor::parameter_names() { return kParams.parameter_names(); }

PyResult<gs::NearestNeighborGp> Regressor::construct(Args& a) {
  GpArguments args;
  // A failure to convert any keyword returns here, before the kernel name is parsed.
  OSTREL_TRY_VOID(read_parameters(kParams, a, args));
  // Reported in this order: kernel name, backend, configuration.
  OSTREL_TRY(args.config.kernel, gs::parse_gp_kernel(args.kernel));
  // The engine checks the backend and the configuration; its error reaches Python as the runtime's
  // default ValueError.
  OSTREL_TRY(auto model, gs::new_nearest_neighbor_gp(args.config, args.backend));
  return model;
}

constexpr Signature kFit = "fit($self, coords, y)\n--\n\n";
constexpr Signature kFitMatrix = "fit_from_distance_matrix($self, distances, y)\n--\n\n";
constexpr Signature kPredict = "predict($self, coords)\n--\n\n";
constexpr Signature kPredictMatrix = "predict_from_distance_matrix($self, distances)\n--\n\n";

// Converts coords and y, then fits m in place without the lock and returns None. This binding does
// not compare the lengths of points and targets.
PyResult<Ref> fit(gs::NearestNeighborGp& m, Args& a) {
  OSTREL_TRY(auto coords, a.get<ArrayF64x2>(kFit["coords"]));
  OSTREL_TRY(auto y, a.get<ArrayF64x1>(kFit["y"]));
  OSTREL_TRY(auto points, points_from_array(coords));
  OSTREL_TRY(auto targets, values_from_array("y", std::move(y)));
  OSTREL_TRY_VOID(release_gil([&] { return gs::fit_gp_from_coordinates(m, points, targets); }));
  return none();
}

// The distance matrix can have any column count here, because rows_from_array does not check for a
// square matrix; the fit function decides.
PyResult<Ref> fit_from_distance_matrix(gs::NearestNeighborGp& m, Args& a) {
  OSTREL_TRY(auto distances, a.get<ArrayF64x2>(kFitMatrix["distances"]));
  OSTREL_TRY(auto y, a.get<ArrayF64x1>(kFitMatrix["y"]));
  OSTREL_TRY(auto rows, rows_from_array(distances));
  OSTREL_TRY(auto targets, values_from_array("y", std::move(y)));
  OSTREL_TRY_VOID(release_gil([&] { return gs::fit_gp_from_distance_matrix(m, rows, targets); }));
  return none();
}

// Splits the predictions into three parallel lists and returns (means, variances, neighbors),
// where index i of each list comes from predictions[i]; an empty input gives three empty lists.
PyResult<Ref> predictions_to_py(const std::vector<gs::GpPrediction>& predictions) {
  std::vector<double> means, variances;
  std::vector<std::vector<std::uint64_t>> neighbors;
  means.reserve(predictions.size());
  variances.reserve(predictions.size());
  neighbors.reserve(predictions.size());
  for (const auto& p : predictions) {
    means.push_back(p.mean);
    variances.push_back(p.variance);
    neighbors.emplace_back(p.neighbors.begin(), p.neighbors.end());
  }
  return tuple_of(to_py(means), to_py(variances), to_py(neighbors));
}

// Takes the model as const; the prediction reads the fitted state without changing it.
PyResult<Ref> predict(const gs::NearestNeighborGp& m, Args& a) {
  OSTREL_TRY(auto coords, a.get<ArrayF64x2>(kPredict["coords"]));
  OSTREL_TRY(auto points, points_from_array(coords));
  OSTREL_TRY(auto predictions, release_gil([&] { return gs::predict_gp_from_coordinates(m, points); }));
  return predictions_to_py(predictions);
}

PyResult<Ref> predict_from_distance_matrix(const gs::NearestNeighborGp& m, Args& a) {
  OSTREL_TRY(auto distances, a.get<ArrayF64x2>(kPredictMatrix["distances"]));
  OSTREL_TRY(auto rows, rows_from_array(distances));
  OSTREL_TRY(auto predictions, release_gil([&] { return gs::predict_gp_from_distance_matrix(m, rows); }));
  return predictions_to_py(predictions);
}

// Serialises the configuration stored at construction, including the kernel parsed in construct.
PyResult<Ref> config_json(const gs::NearestNeighborGp& m) { return to_py(gs::gp_config_json(m.config)); }
// Reports the backend that new_nearest_neighbor_gp selected, not the name that was requested.
PyResult<Ref> backend(const gs::NearestNeighborGp& m) { return to_py(m.backend.selected); }
PyResult<Ref> uses_precomputed_distances(const gs::NearestNeighborGp& m) {
  return to_py(m.uses_precomputed_distances());
}

// The static list is built on the first call, and every later call returns that same list.
std::span<const MemberDef> Regressor::members() {
  static const auto m = member_list(
      method<Regressor, &fit>("fit", kFit.doc),
      method<Regressor, &fit_from_distance_matrix>("fit_from_distance_matrix", kFitMatrix.doc),
      method<Regressor, &predict>("predict", kPredict.doc),
      method<Regressor, &predict_from_distance_matrix>("predict_from_distance_matrix", kPredictMatrix.doc),
      noargs_method<Regressor, &config_json>("config_json", "config_json($self)\n--\n\n"),
      noargs_method<Regressor, &backend>("backend", "backend($self)\n--\n\n"),
      noargs_method<Regressor, &uses_precomputed_distances>("uses_precomputed_distances",
                                                            "uses_precomputed_distances($self)\n--\n\n"));
  return m;
}

}  // namespace

OSTREL_PY_EXPORT_CLASS(NearestNeighborGPRegressor, Regressor)
