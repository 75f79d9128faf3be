/*
 * Validates kriging configurations and evaluates their variogram. Each with_ setter writes fields
 * into a by-value copy and re-runs validate_kriging_config, so a successful result has passed
 * every check. variogram_semivariance measures the anisotropic distance, shapes it with
 * variogram_partial and adds the nugget on top.
 */
#include "spatial/kriging/config.hpp"

#include <cmath>

#include <fmt/format.h>

#include "spatial/kriging/anisotropy.hpp"

namespace ostrel::spatial::kriging {
namespace {

std::unexpected<SpatialError> config_fail(std::string message) {
  return std::unexpected(SpatialError(std::move(message)));
}

// NaN and infinities fail isfinite, so they are rejected along with zero and negatives.
bool config_positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

std::string positive_finite_message(std::string_view name) { return fmt::format("{} must be positive and finite", name); }

}  // namespace

std::string_view variogram_model_name(VariogramModel model) {
  switch (model) {
    case VariogramModel::Exponential: return "Exponential";
    case VariogramModel::Gaussian: return "Gaussian";
    case VariogramModel::Spherical: return "Spherical";
    case VariogramModel::Linear: return "Linear";
  }
  // Reached only for a value outside the four enumerators.
  return "Exponential";
}

std::string_view drift_name(KrigingDrift drift) { return drift == KrigingDrift::Linear ? "Linear" : "Ordinary"; }

// Relies on Ordinary being 0 and Linear 1: 2*0+1 = 1 constant term, and 2*1+1 = 3 terms for [1, x,
// y].
std::size_t drift_term_count(KrigingDrift drift) { return 2 * static_cast<std::size_t>(drift) + 1; }

// Checks run in a fixed order and the first failure's message is returned. The neighbour-count
// checks apply only when max_neighbors is set, and the max_distance check only when it is present.
SpatialResult<KrigingConfig> validate_kriging_config(const KrigingConfig& c) {
  if (!config_positive_finite(c.range)) return config_fail(positive_finite_message("range"));
  if (!std::isfinite(c.nugget) || c.nugget < 0.0) return config_fail("nugget must be finite and non-negative");
  if (!config_positive_finite(c.sill)) return config_fail(positive_finite_message("sill"));
  if (!std::isfinite(c.anisotropy_angle_degrees)) return config_fail("anisotropy_angle_degrees must be finite");
  if (!config_positive_finite(c.anisotropy_scaling)) return config_fail(positive_finite_message("anisotropy_scaling"));
  if (c.min_neighbors < 1) return config_fail("min_neighbors must be positive");
  if (c.max_neighbors) {
    const std::uint64_t k = *c.max_neighbors;
    if (k == 0) return config_fail("max_neighbors must be positive when provided");
    if (k < c.min_neighbors) return config_fail("min_neighbors must be <= max_neighbors");
    // A neighbourhood smaller than the drift basis cannot determine the drift. With Linear drift,
    // max_neighbors = 2 fails with "at least 3 for Linear kriging drift".
    const std::size_t terms = drift_term_count(c.drift);
    if (k < terms)
      return config_fail(fmt::format("max_neighbors must be at least {} for {} kriging drift", terms, drift_name(c.drift)));
  }
  if (c.max_distance && !config_positive_finite(*c.max_distance))
    return config_fail(positive_finite_message("max_distance"));
  return c;
}

SpatialResult<KrigingConfig> kriging_config_with_defaults(double range, double nugget) {
  // Every other field keeps its struct default: sill 1, Exponential model, Ordinary drift, no
  // anisotropy and no neighbourhood limits.
  KrigingConfig c;
  c.range = range;
  c.nugget = nugget;
  return validate_kriging_config(c);
}

SpatialResult<KrigingConfig> with_sill(KrigingConfig config, double sill) {
  config.sill = sill;
  return validate_kriging_config(config);
}

SpatialResult<KrigingConfig> with_neighborhood(KrigingConfig config, std::optional<std::uint64_t> max_neighbors,
                                               std::uint64_t min_neighbors, std::optional<double> max_distance) {
  config.max_neighbors = max_neighbors;
  config.min_neighbors = min_neighbors;
  config.max_distance = max_distance;
  return validate_kriging_config(config);
}

SpatialResult<KrigingConfig> with_anisotropy(KrigingConfig config, double angle_degrees, double scaling) {
  // Same checks and messages as the validator, made before either field is written.
  if (!std::isfinite(angle_degrees)) return config_fail("anisotropy_angle_degrees must be finite");
  if (!config_positive_finite(scaling)) return config_fail(positive_finite_message("anisotropy_scaling"));
  config.anisotropy_angle_degrees = angle_degrees;
  config.anisotropy_scaling = scaling;
  return validate_kriging_config(config);
}

double anisotropic_distance(const KrigingConfig& config, KrigingPoint a, KrigingPoint b) {
  return anisotropic_distance(a.x, a.y, b.x, b.y, config.anisotropy_angle_degrees, config.anisotropy_scaling);
}

double variogram_partial(const KrigingConfig& config, double distance) {
  // Lag in units of range. Distance 5 with range 10 gives g = 0.5, where Spherical yields sill *
  // (0.75 - 0.0625) = 0.6875 sill and Exponential yields sill * (1 - e^-0.5) ≈ 0.39 sill.
  const double g = distance / config.range;
  switch (config.variogram_model) {
    case VariogramModel::Exponential: return config.sill * (1.0 - std::exp(-g));
    case VariogramModel::Gaussian: return config.sill * (1.0 - std::exp(-(g * g)));
    case VariogramModel::Spherical:
      // Spherical reaches the sill exactly at g = 1 and stays there; Exponential and Gaussian only
      // approach it, and Linear has no ceiling.
      if (g >= 1.0) return config.sill;
      return config.sill * (1.5 * g - 0.5 * (g * g * g));
    case VariogramModel::Linear: return config.sill * g;
  }
  return 0.0;
}

Semivariance variogram_semivariance(const KrigingConfig& config, KrigingPoint a, KrigingPoint b) {
  const double partial = variogram_partial(config, anisotropic_distance(config, a, b));
  // Every model gives partial 0 at distance 0, so coincident points get a total equal to the
  // nugget.
  return {config.nugget + partial, partial};
}

}  // namespace ostrel::spatial::kriging
