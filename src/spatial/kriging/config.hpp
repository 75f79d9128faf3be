// The kriging configuration every kriging routine and kriging forecaster is
// driven by: variogram model, nugget, sill and range, the drift of the mean,
// a geometric anisotropy and the neighbourhood limits.
//
// Kriging failures are the area's SpatialError: a check's message is shown
// to the user as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "spatial/error.hpp"

namespace ostrel::spatial::kriging {

enum class VariogramModel : std::uint8_t { Exponential, Gaussian, Spherical, Linear };
// Ordinary: a constant mean (drift basis [1]); Linear: a mean linear in the
// coordinates ([1, x, y]).
enum class KrigingDrift : std::uint8_t { Ordinary, Linear };

std::string_view variogram_model_name(VariogramModel model);
std::string_view drift_name(KrigingDrift drift);
// 1 for Ordinary, 3 for Linear.
std::size_t drift_term_count(KrigingDrift drift);

struct KrigingConfig {
  double range = 1.0;
  double nugget = 1.0e-6;
  double sill = 1.0;
  VariogramModel variogram_model = VariogramModel::Exponential;
  KrigingDrift drift = KrigingDrift::Ordinary;
  double anisotropy_angle_degrees = 0.0;
  double anisotropy_scaling = 1.0;
  std::optional<std::uint64_t> max_neighbors;
  std::uint64_t min_neighbors = 1;
  std::optional<double> max_distance;

  bool all_neighbors() const { return !max_neighbors && !max_distance; }
  friend bool operator==(const KrigingConfig&, const KrigingConfig&) = default;
};

struct KrigingPoint {
  double x = 0.0;
  double y = 0.0;
};

// The first failing rule's message; the configuration is returned unchanged.
SpatialResult<KrigingConfig> validate_kriging_config(const KrigingConfig& config);
// The defaults with this range and nugget, validated.
SpatialResult<KrigingConfig> kriging_config_with_defaults(double range, double nugget);
// Setters: change a validated configuration and validate it again.
SpatialResult<KrigingConfig> with_sill(KrigingConfig config, double sill);
SpatialResult<KrigingConfig> with_neighborhood(KrigingConfig config, std::optional<std::uint64_t> max_neighbors,
                                               std::uint64_t min_neighbors, std::optional<double> max_distance);
SpatialResult<KrigingConfig> with_anisotropy(KrigingConfig config, double angle_degrees, double scaling);

// Anisotropic lag distance between a and b.
double anisotropic_distance(const KrigingConfig& config, KrigingPoint a, KrigingPoint b);

// The model shape at `distance` (without the nugget).
double variogram_partial(const KrigingConfig& config, double distance);

struct Semivariance {
  double total = 0.0;    // nugget + partial
  double partial = 0.0;
};
Semivariance variogram_semivariance(const KrigingConfig& config, KrigingPoint a, KrigingPoint b);

}  // namespace ostrel::spatial::kriging
