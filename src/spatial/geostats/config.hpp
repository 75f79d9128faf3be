// Covariance kernels, the configuration of the nearest-neighbour Gaussian
// process and the anisotropic change of coordinates that every geostatistics
// operation measures distances in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "spatial/geostats/error.hpp"

namespace ostrel::spatial::geostats {

// A planar point (x, y), or (u, v) after the anisotropic transform.
using Point = std::array<double, 2>;

enum class GpKernel : std::uint8_t { Exponential, SquaredExponential, Matern32, Matern52 };

// "exponential", "squared_exponential", "matern_3_2", "matern_5_2".
std::string_view kernel_name(GpKernel kernel);

// ASCII lower-cased with every '-' and '_' removed, then matched exactly
// ("exp", "rbf", "gaussian", "matern1.5", "matern5/2", ...).
SpatialResult<GpKernel> parse_gp_kernel(std::string_view name);

// rho(r) with r = distance / range; rho(0) = 1.
double kernel_correlation(GpKernel kernel, double r);

struct GpConfig {
  GpKernel kernel = GpKernel::Exponential;
  double range = 1.0;
  double sill = 1.0;
  double nugget = 1.0e-6;
  std::size_t n_neighbors = 16;
  double anisotropy_angle_degrees = 0.0;
  double anisotropy_scaling = 1.0;
  std::size_t brute_force_threshold = 2048;
  double duplicate_tolerance = 0.0;
};

// The configuration as a compact JSON object with its nine keys in
// ascending order, the kernel under its canonical name.
std::string gp_config_json(const GpConfig& config);

// The first broken rule as InvalidInput; kernel and brute_force_threshold
// are not checked.
SpatialResult<GpConfig> validate_gp_config(const GpConfig& config);

// (x cos t + y sin t, (y cos t - x sin t) / scaling), t in radians.
Point anisotropic_transform(Point p, double anisotropy_angle_degrees, double anisotropy_scaling);

}  // namespace ostrel::spatial::geostats
