// geostats_empirical_semivariogram_value and geostats_fit_variogram_wls_value:
// the semivariogram of scattered values as JSON bins, and the weighted
// least-squares choice of a variogram model for such bins.
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "py/bindings/geostats/common.hpp"
#include "spatial/geostats/semivariogram.hpp"
#include "spatial/geostats/variogram_fit.hpp"

namespace {

using namespace ostrel::py;
using namespace ostrel::py::geostats_bindings;
namespace gs = ostrel::spatial::geostats;

// The docstring gives bin_count a default of 12 and max_distance a default of None; the optional
// max_distance is passed on empty when None.
constexpr Signature kSemivariogram =
    "geostats_empirical_semivariogram_value(coords, values, bin_count=12, max_distance=None, "
    "anisotropy_angle_degrees=0.0, anisotropy_scaling=1.0, backend=None)\n--\n\n"
    "Empirical semivariogram of values at planar (n, 2) coordinates: every pair of points, its lag after the\n"
    "anisotropic transform and half its squared value difference, averaged in bin_count equal-width bins from 0\n"
    "to max_distance (or to the largest lag). Returns the non-empty bins as a compact JSON array of objects\n"
    "with lag_start, lag_end, lag_center, semivariance and pair_count. backend=None means \"cpu\".";
// Unlike the other backend arguments, None here is documented as automatic selection; this binding
// passes it through as an empty optional.
constexpr Signature kFitWls =
    "geostats_fit_variogram_wls_value(bins, kernels, range_candidates, sill_candidates, nugget_candidates, "
    "backend=None)\n--\n\n"
    "Weighted least-squares variogram fit over the grid of kernels x ranges x sills x nuggets: each candidate is\n"
    "scored by the pair-count-weighted squared error at the bins' lag centres and the smallest score wins (the\n"
    "first listed on ties). bins are dicts as returned by geostats_empirical_semivariogram_value; an empty\n"
    "kernels list means the exponential kernel. Unlike the other geostats_ functions, backend=None means\n"
    "automatic selection (\"auto\"). Returns a compact JSON object with kernel, nugget, range, sill and\n"
    "weighted_sse.";

// Converts every argument and both arrays with the lock held. The binning and JSON writing then
// run in one lambda without the lock, so only the finished string crosses back.
PyResult<Ref> geostats_empirical_semivariogram_value(Args& a) {
  OSTREL_TRY(auto coords, a.get<ArrayF64x2>(kSemivariogram["coords"]));
  OSTREL_TRY(auto values, a.get<ArrayF64x1>(kSemivariogram["values"]));
  OSTREL_TRY(auto bin_count, a.get<std::uint64_t>(kSemivariogram["bin_count"]));
  OSTREL_TRY(auto max_distance, a.get<std::optional<double>>(kSemivariogram["max_distance"]));
  OSTREL_TRY(auto angle, a.get<double>(kSemivariogram["anisotropy_angle_degrees"]));
  OSTREL_TRY(auto scaling, a.get<double>(kSemivariogram["anisotropy_scaling"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kSemivariogram["backend"]));
  OSTREL_TRY(auto points, points_from_array(coords));
  OSTREL_TRY(auto observed, values_from_array("values", std::move(values)));
  // The lambda's return type is spelled out so that the early return from OSTREL_TRY and the JSON
  // result share the type SpatialResult<std::string>.
  OSTREL_TRY(auto text, release_gil([&]() -> ostrel::spatial::SpatialResult<std::string> {
               // The request refers to points and observed from the enclosing frame, which stay
               // alive until release_gil returns.
               const gs::SemivariogramRequest rq{points, observed, bin_count, max_distance, angle, scaling};
               OSTREL_TRY(auto bins, gs::empirical_semivariogram(rq, backend));
               return gs::semivariogram_json(bins);
             }));
  return to_py(text);
}

using BinDicts = std::vector<std::map<std::string, double>>;

// Keys other than the five are ignored. The first missing key in kKeys order is the one reported,
// so a dict lacking both lag_end and pair_count gives "variogram bin missing lag_end".
PyResult<gs::VariogramBin> read_variogram_bin(const std::map<std::string, double>& fields) {
  double v[5];
  static constexpr const char* kKeys[] = {"lag_start", "lag_end", "lag_center", "semivariance", "pair_count"};
  for (int i = 0; i < 5; ++i) {
    auto it = fields.find(kKeys[i]);
    if (it == fields.end()) return fail(value_error(std::string("variogram bin missing ") + kKeys[i]));
    v[i] = it->second;
  }
  // pair_count truncates toward zero; negative or NaN gives 0, too large the maximum.
  std::uint64_t count = 0;
  // 18446744073709551616.0 is 2^64. The range tests come before the cast because converting a
  // double outside the uint64 range is undefined. For example, 3.9 becomes 3, 0.5 becomes 0 and
  // 1e30 becomes the maximum.
  if (v[4] >= 18446744073709551616.0) count = std::numeric_limits<std::uint64_t>::max();
  else if (v[4] >= 1.0) count = static_cast<std::uint64_t>(v[4]);
  return gs::VariogramBin{v[0], v[1], v[2], v[3], count};
}

// Bins are converted in list order, and the first bad bin stops the call. Kernel names are then
// parsed one by one, and an empty list yields an empty kernels vector for the engine to handle.
PyResult<Ref> geostats_fit_variogram_wls_value(Args& a) {
  OSTREL_TRY(auto bin_maps, a.get<BinDicts>(kFitWls["bins"]));
  OSTREL_TRY(auto kernel_names, a.get<std::vector<std::string>>(kFitWls["kernels"]));
  OSTREL_TRY(auto ranges, a.get<std::vector<double>>(kFitWls["range_candidates"]));
  OSTREL_TRY(auto sills, a.get<std::vector<double>>(kFitWls["sill_candidates"]));
  OSTREL_TRY(auto nuggets, a.get<std::vector<double>>(kFitWls["nugget_candidates"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kFitWls["backend"]));
  std::vector<gs::VariogramBin> bins;
  bins.reserve(bin_maps.size());
  for (const auto& m : bin_maps) {
    OSTREL_TRY(auto bin, read_variogram_bin(m));
    bins.push_back(bin);
  }
  std::vector<gs::GpKernel> kernels;
  for (const auto& name : kernel_names) {
    OSTREL_TRY(auto k, gs::parse_gp_kernel(name));
    kernels.push_back(k);
  }
  OSTREL_TRY(auto fit, release_gil([&] {
               // The braces build the fit request from bins, kernels, ranges, sills and nuggets in
               // that order; the search over this grid runs without the lock.
               return gs::fit_variogram_wls({bins, kernels, ranges, sills, nuggets}, backend);
             }));
  // The winning fit is written to JSON text with the lock held again.
  return to_py(gs::variogram_fit_json(fit));
}

}  // namespace

OSTREL_PY_EXPORT_FUNCTION(geostats_empirical_semivariogram_value,
                          function<&geostats_empirical_semivariogram_value>("geostats_empirical_semivariogram_value",
                                                                            kSemivariogram.doc))
OSTREL_PY_EXPORT_FUNCTION(geostats_fit_variogram_wls_value,
                          function<&geostats_fit_variogram_wls_value>("geostats_fit_variogram_wls_value", kFitWls.doc))
