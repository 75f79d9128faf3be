// The JSON forms of the geostatistics results: the semivariogram bins as a
// declared record (members in declaration order), the fit as a value tree
// (keys in ascending order).
#include <string>

#include "common/json/json.hpp"
#include "spatial/geostats/semivariogram.hpp"
#include "spatial/geostats/variogram_fit.hpp"

namespace ostrel::spatial::geostats {

namespace json = common::json;

// The pointer argument is never read; only its type picks this overload for VariogramBin.
const json::RecordDesc& json_record(const VariogramBin*) {
  // A function-local static, so the descriptor is built on the first call and every later call
  // returns the same one. The fields below are written in the order listed.
  static const auto d = json::record<VariogramBin>("VariogramBin", {
      json::field(&VariogramBin::lag_start, "lag_start"),
      json::field(&VariogramBin::lag_end, "lag_end"),
      json::field(&VariogramBin::lag_center, "lag_center"),
      json::field(&VariogramBin::semivariance, "semivariance"),
      json::field(&VariogramBin::pair_count, "pair_count"),
  });
  return d;
}

// Serialises the whole bin list in one call, each bin through the descriptor above.
std::string semivariogram_json(const std::vector<VariogramBin>& bins) { return json::to_text(bins); }

// The kernel is written as its name rather than its enum value, and the four numeric members as
// JSON numbers; the object is then rendered compact.
std::string variogram_fit_json(const VariogramFit& fit) {
  return json::Value::object({
                                 {"kernel", json::Value::string(std::string(kernel_name(fit.kernel)))},
                                 {"range", json::Value::number(fit.range)},
                                 {"sill", json::Value::number(fit.sill)},
                                 {"nugget", json::Value::number(fit.nugget)},
                                 {"weighted_sse", json::Value::number(fit.weighted_sse)},
                             })
      .to_compact();
}

// Only the two counts, brute_force_threshold and n_neighbors, go through pos_int. Every other
// setting is a JSON number, except the kernel, which is written by name.
std::string gp_config_json(const GpConfig& c) {
  return json::Value::object({
                                 {"anisotropy_angle_degrees", json::Value::number(c.anisotropy_angle_degrees)},
                                 {"anisotropy_scaling", json::Value::number(c.anisotropy_scaling)},
                                 {"brute_force_threshold", json::Value::pos_int(c.brute_force_threshold)},
                                 {"duplicate_tolerance", json::Value::number(c.duplicate_tolerance)},
                                 {"kernel", json::Value::string(std::string(kernel_name(c.kernel)))},
                                 {"n_neighbors", json::Value::pos_int(c.n_neighbors)},
                                 {"nugget", json::Value::number(c.nugget)},
                                 {"range", json::Value::number(c.range)},
                                 {"sill", json::Value::number(c.sill)},
                             })
      .to_compact();
}

}  // namespace ostrel::spatial::geostats
