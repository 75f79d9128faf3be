/*
 * Checks the Gaussian process configuration helpers: kernel name parsing after normalisation, the
 * closed forms of the four kernel correlations, the order in which validate_gp_config reports a
 * broken field, and the anisotropic coordinate transform.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "spatial/geostats/config.hpp"

namespace ostrel::spatial::geostats {
namespace {

TEST(GeostatsConfig, KernelNamesAreNormalisedBeforeMatching) {
  const struct {
    const char* name;
    GpKernel kernel;
  } cases[] = {{"EXP", GpKernel::Exponential},         {"Matern-5/2", GpKernel::Matern52},
               {"matern_1.5", GpKernel::Matern32},      {"RBF", GpKernel::SquaredExponential},
               {"Gaussian", GpKernel::SquaredExponential}, {"MATERN_3_2", GpKernel::Matern32},
               {"squared-exponential", GpKernel::SquaredExponential}};
  // Names are lower-cased and stripped of '-', '_' and '.' before matching, as the "cubicspline"
  // in the error text shows. So "matern_1.5" and "MATERN_3_2" both reach Matern32.
  for (const auto& c : cases) {
    auto k = parse_gp_kernel(c.name);
    ASSERT_TRUE(k) << c.name;
    EXPECT_EQ(*k, c.kernel) << c.name;
  }
  // display() adds the invalid input prefix, while message on the next line holds the bare text.
  EXPECT_EQ(parse_gp_kernel("Cubic_Spline").error().display(), "invalid input: unknown covariance kernel \"cubicspline\"");
  EXPECT_EQ(parse_gp_kernel("matern_7_2").error().message, "unknown covariance kernel \"matern72\"");
  // Printing uses one fixed underscore spelling, whichever alias was parsed.
  EXPECT_EQ(kernel_name(GpKernel::Matern32), "matern_3_2");
}

TEST(GeostatsConfig, CorrelationsMatchTheirClosedForms) {
  for (GpKernel k : {GpKernel::Exponential, GpKernel::SquaredExponential, GpKernel::Matern32, GpKernel::Matern52})
    EXPECT_EQ(kernel_correlation(k, 0.0), 1.0);
  // For a scaled distance of 2, the exponential gives exp(-2) and the squared exponential exp(-2
  // squared) = exp(-4).
  EXPECT_DOUBLE_EQ(kernel_correlation(GpKernel::Exponential, 2.0), std::exp(-2.0));
  EXPECT_DOUBLE_EQ(kernel_correlation(GpKernel::SquaredExponential, 2.0), std::exp(-4.0));
  const double s3 = std::sqrt(3.0) * 0.5, s5 = std::sqrt(5.0) * 0.5;
  EXPECT_DOUBLE_EQ(kernel_correlation(GpKernel::Matern32, 0.5), (1 + s3) * std::exp(-s3));
  EXPECT_DOUBLE_EQ(kernel_correlation(GpKernel::Matern52, 0.5), (1 + s5 + s5 * s5 / 3) * std::exp(-s5));
}

TEST(GeostatsConfig, FirstBrokenRuleIsReported) {
  const auto message = [](auto edit) {
    GpConfig c;
    edit(c);
    auto r = validate_gp_config(c);
    return r ? std::string("ok") : r.error().message;
  };
  // Both range and n_neighbors are broken, but only range, which is checked first, is named.
  EXPECT_EQ(message([](GpConfig& c) { c.range = 0.0; c.n_neighbors = 0; }), "range must be finite and positive");
  EXPECT_EQ(message([](GpConfig& c) { c.sill = -1.0; }), "sill must be finite and positive");
  // -0.0 compares equal to zero and passes the nonnegative test. -1e-300 below does not.
  EXPECT_EQ(message([](GpConfig& c) { c.nugget = -0.0; }), "ok");
  EXPECT_EQ(message([](GpConfig& c) { c.nugget = -1e-300; }), "nugget must be finite and nonnegative");
  EXPECT_EQ(message([](GpConfig& c) { c.anisotropy_angle_degrees = INFINITY; }), "anisotropy angle must be finite");
  EXPECT_EQ(message([](GpConfig& c) { c.anisotropy_scaling = NAN; }), "anisotropy scaling must be finite and positive");
  EXPECT_EQ(message([](GpConfig& c) { c.n_neighbors = 0; }), "n_neighbors must be positive");
  EXPECT_EQ(message([](GpConfig& c) { c.duplicate_tolerance = NAN; }), "duplicate_tolerance must be finite and nonnegative");
  EXPECT_EQ(message([](GpConfig& c) { c.brute_force_threshold = 0; }), "ok");
}

TEST(GeostatsConfig, AnisotropyKeepsTheAngleAxisAndShrinksTheOther) {
  // At 90 degrees with scaling 2, a length-2 vector along x shrinks to length 1, while one along y
  // keeps length 2.
  const Point along_x = anisotropic_transform({2.0, 0.0}, 90.0, 2.0);
  const Point along_y = anisotropic_transform({0.0, 2.0}, 90.0, 2.0);
  EXPECT_NEAR(std::hypot(along_x[0], along_x[1]), 1.0, 1e-15);
  EXPECT_NEAR(std::hypot(along_y[0], along_y[1]), 2.0, 1e-15);
  // Angle 0 with scaling 1 must return the point unchanged, bit for bit.
  const Point same = anisotropic_transform({3.5, -1.25}, 0.0, 1.0);
  EXPECT_EQ(same, (Point{3.5, -1.25}));
}

}  // namespace
}  // namespace ostrel::spatial::geostats
