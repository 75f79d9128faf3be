/*
 * Names, parses and evaluates the Gaussian-process covariance kernels, checks a GpConfig field by
 * field, and rotates and stretches points into the frame where distances are measured.
 * parse_gp_kernel and kernel_name map between text and GpKernel. kernel_correlation gives the
 * unit-sill correlation, which callers multiply by the sill. validate_gp_config returns the config
 * unchanged or the first broken rule.
 */
#include "spatial/geostats/config.hpp"

#include <cmath>
#include <string>

#include "common/json/number_format.hpp"

namespace ostrel::spatial::geostats {

std::string_view kernel_name(GpKernel kernel) {
  switch (kernel) {
    case GpKernel::Exponential:
      return "exponential";
    case GpKernel::SquaredExponential:
      return "squared_exponential";
    case GpKernel::Matern32:
      return "matern_3_2";
    case GpKernel::Matern52:
      return "matern_5_2";
  }
  // Reached only for a value outside the four enumerators; it falls back to the first kernel's
  // name.
  return "exponential";
}

SpatialResult<GpKernel> parse_gp_kernel(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  // Normalising before matching makes "Matern-5_2", "MATERN52" and "matern_5_2" all reduce to
  // "matern52". Bytes that are not ASCII letters are kept as they are.
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  struct Alias {
    std::string_view text;
    GpKernel kernel;
  };
  // Entries are compared with the normalised key, so each is written in lower case without '-' or
  // '_'. For example, "matern_3/2" reaches "matern3/2".
  static constexpr Alias kAliases[] = {
      {"exp", GpKernel::Exponential},         {"exponential", GpKernel::Exponential},
      {"rbf", GpKernel::SquaredExponential},  {"gaussian", GpKernel::SquaredExponential},
      {"squaredexponential", GpKernel::SquaredExponential},
      {"matern32", GpKernel::Matern32},       {"matern3/2", GpKernel::Matern32},
      {"matern1.5", GpKernel::Matern32},      {"matern52", GpKernel::Matern52},
      {"matern5/2", GpKernel::Matern52},      {"matern2.5", GpKernel::Matern52},
  };
  for (const auto& a : kAliases)
    if (a.text == key) return a.kernel;
  // The message quotes the normalised key, not the caller's text, so "Squared-Exp" is reported as
  // "squaredexp".
  return invalid_input("unknown covariance kernel " + common::json::display_string(key));
}

double kernel_correlation(GpKernel kernel, double r) {
  switch (kernel) {
    case GpKernel::Exponential:
      return std::exp(-r);
    case GpKernel::SquaredExponential:
      return std::exp(-r * r);
    case GpKernel::Matern32: {
      // The constant is sqrt(3), which gives (1 + sqrt3 r) exp(-sqrt3 r). At r = 0, a is 0 and the
      // value is 1.
      const double a = 1.7320508075688772 * r;
      return (a + 1.0) * std::exp(-a);
    }
    case GpKernel::Matern52: {
      // The constant is sqrt(5), and a*a/3 equals 5r²/3, which gives (1 + sqrt5 r + 5r²/3)
      // exp(-sqrt5 r).
      const double a = 2.23606797749979 * r;
      return (a * a / 3.0 + (a + 1.0)) * std::exp(-a);
    }
  }
  return std::exp(-r);
}

SpatialResult<GpConfig> validate_gp_config(const GpConfig& c) {
  const auto finite = [](double v) { return std::isfinite(v); };
  // Each check returns at once, so the order of the checks decides which message a config with
  // several faults gets.
  if (!finite(c.range) || !(c.range > 0.0)) return invalid_input("range must be finite and positive");
  if (!finite(c.sill) || !(c.sill > 0.0)) return invalid_input("sill must be finite and positive");
  if (!finite(c.nugget) || c.nugget < 0.0) return invalid_input("nugget must be finite and nonnegative");
  if (!finite(c.anisotropy_angle_degrees)) return invalid_input("anisotropy angle must be finite");
  if (!finite(c.anisotropy_scaling) || !(c.anisotropy_scaling > 0.0))
    return invalid_input("anisotropy scaling must be finite and positive");
  if (c.n_neighbors == 0) return invalid_input("n_neighbors must be positive");
  if (!finite(c.duplicate_tolerance) || c.duplicate_tolerance < 0.0)
    return invalid_input("duplicate_tolerance must be finite and nonnegative");
  return c;
}

Point anisotropic_transform(Point p, double anisotropy_angle_degrees, double anisotropy_scaling) {
  // The factor is pi/180 and turns degrees into radians. At 90 degrees, t = pi/2 and (x, y) maps
  // to (y, -x / scaling).
  const double t = anisotropy_angle_degrees * 0.017453292519943295;
  const double c = std::cos(t), s = std::sin(t);
  return {p[0] * c + p[1] * s, (p[1] * c - p[0] * s) / anisotropy_scaling};
}

}  // namespace ostrel::spatial::geostats
