#include <gtest/gtest.h>

#include <cmath>

#include "spatial/geostats/regressor.hpp"

namespace ostrel::spatial::geostats {
namespace {

NearestNeighborGp matrix_model(std::vector<std::vector<double>> d, std::vector<double> y, double nugget) {
  GpConfig c;
  c.nugget = nugget;
  auto m = new_nearest_neighbor_gp(c, "cpu");
  EXPECT_TRUE(m);
  EXPECT_TRUE(fit_gp_from_distance_matrix(*m, d, y));
  return std::move(*m);
}

TEST(GeostatsLocalGp, JitterScheduleAndItsFailureText) {
  // Second pivot 0 on the plain try; the first jitter (1e-11) succeeds.
  {
    std::vector<double> k = {1, 1, 1, 1};
    const std::vector<double> c = {0.5, 0.5};
    auto w = cholesky_solve_with_jitter(k, c);
    ASSERT_TRUE(w);
    EXPECT_EQ(k[0], 1.0 + 1e-11);
    EXPECT_NEAR((*w)[0], 0.25, 1e-9);
  }
  // Indefinite: the diagonal gains 1e-11, 1.1e-10, 1.11e-9, 1.111e-8 and the
  // error names the last jitter in plain decimals.
  {
    const double e = std::exp(-50.0);
    std::vector<double> k = {1, 1, 1, 1, 1, e, 1, e, 1};
    const std::vector<double> c = {1, 1, 1};
    auto w = cholesky_solve_with_jitter(k, c);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().display(), "linear solve failed: covariance matrix is not positive definite after jitter 0.00000001");
    EXPECT_DOUBLE_EQ(k[0], 1.0 + 1.111e-8);
  }
}

TEST(GeostatsLocalGp, DistanceModeCasesOfTheSolve) {
  // Two points at stored distance 0: the weights share the query's covariance.
  {
    const auto m = matrix_model({{0, 0}, {0, 0}}, {1.0, 3.0}, 0.0);
    const std::vector<double> row = {0.0, 0.0};
    auto p = predict_gp_query_from_distance_row(m, row);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->mean, 2.0, 1e-6);
    EXPECT_GE(p->variance, 0.0);
    EXPECT_LT(p->variance, 1e-9);
  }
  // D01 = D02 = 0, D12 = 50: indefinite through every attempt.
  {
    const auto m = matrix_model({{0, 0, 0}, {0, 0, 50}, {0, 50, 0}}, {1, 2, 3}, 0.0);
    auto p = predict_gp_from_distance_matrix(m, std::vector<std::vector<double>>{{1, 1, 1}});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().display(), "linear solve failed: covariance matrix is not positive definite after jitter 0.00000001");
  }
  // A query row the stored matrix cannot explain: the variance comes out
  // far below zero and the solve refuses it, naming value and tolerance.
  {
    const auto m = matrix_model({{0, 0}, {0, 0}}, {1, 2}, 0.0);
    auto p = predict_gp_from_distance_matrix(m, std::vector<std::vector<double>>{{0, 10}});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, SpatialError::Kind::LinearSolve);
    EXPECT_TRUE(p.error().message.starts_with("GP prediction variance is materially negative (-")) << p.error().message;
    // Plain decimals: no exponent in either number.
    const std::string& msg = p.error().message;
    EXPECT_NE(msg.find(", tolerance "), std::string::npos);
    EXPECT_EQ(msg.find_first_of("eE", msg.find('(')), msg.find("tolerance") + 3) << msg;
  }
}

TEST(GeostatsLocalGp, OneNeighbourClosedForms) {
  GpConfig c;
  c.nugget = 0.0;
  c.kernel = GpKernel::Matern52;
  auto m = new_nearest_neighbor_gp(c, "cpu");
  const std::vector<Point> pts = {{0, 0}};
  const std::vector<double> y = {4.0};
  ASSERT_TRUE(fit_gp_from_coordinates(*m, pts, y));
  auto on_top = solve_local_gp(*m, {0, 0}, {0});
  ASSERT_TRUE(on_top);
  EXPECT_EQ(on_top->mean, 4.0);
  EXPECT_EQ(on_top->variance, 0.0);

  // With a nugget: w = c / (sill + nugget), variance = prior - c w (about
  // 2e-6 on top of the point for nugget 1e-6).
  GpConfig c2;
  auto m2 = new_nearest_neighbor_gp(c2, "cpu");
  ASSERT_TRUE(fit_gp_from_coordinates(*m2, pts, y));
  auto p = solve_local_gp(*m2, {0, 0}, {0});
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->variance, 2e-6, 1e-11);
  auto far = solve_local_gp(*m2, {0.5, 0}, {0});
  const double cov = std::exp(-0.5), w = cov / (1.0 + 1e-6);
  EXPECT_DOUBLE_EQ(far->mean, 4.0);  // the only target is the mean
  EXPECT_NEAR(far->variance, 1.0 + 1e-6 - cov * w, 1e-15);
}

}  // namespace
}  // namespace ostrel::spatial::geostats
