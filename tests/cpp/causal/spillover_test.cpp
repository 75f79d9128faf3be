/*
 * Tests spillover_diagnostics. Distances are measured between treated and control units using each
 * unit's first located row, adjacency pairs and weight exposures come from the spatial-weight
 * edges, and one warning is added when any pair is adjacent. Backend refusal and the pretty JSON
 * layout are pinned too. A local haversine helper gives reference great-circle distances, and
 * treated_control_distances_km is checked on points only metres apart. The last check shows a NaN
 * coordinate passing validation and then making both the diagnostics and the synthetic DID fit
 * return errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "causal/records.hpp"
#include "causal/spillover.hpp"
#include "causal/synthetic_did.hpp"
#include "causal_test_util.hpp"

namespace ostrel::causal {
namespace {

using testing::located;
using testing::obs;

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
  // Degrees to radians, π/180.
  constexpr double r = 0.017453292519943295;
  const double a = std::pow(std::sin((lat2 - lat1) * r / 2), 2) +
                   std::cos(lat1 * r) * std::cos(lat2 * r) * std::pow(std::sin((lon2 - lon1) * r / 2), 2);
  // The factor is twice the mean Earth radius of 6371.0088 km. For one degree at the equator, a ≈
  // 7.615e-5 and asin(√a) ≈ 0.0087266 rad, which gives about 111.195 km.
  return 12742.0176 * std::asin(std::sqrt(a));
}

TEST(Spillover, OneDegreeOfEquatorIs111Km) {
  auto p = testing::make_panel({located(obs("t", "1", 1, true), 0, 0), located(obs("c", "1", 1), 0, 1)});
  auto d = spillover_diagnostics(p, std::nullopt);
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->min_treated_control_distance && d->mean_treated_control_distance);
  EXPECT_NEAR(*d->min_treated_control_distance, 111.195, 1e-3);
  // There is one treated-control pair, so the minimum and the mean are the same distance.
  EXPECT_EQ(*d->min_treated_control_distance, *d->mean_treated_control_distance);
}

TEST(Spillover, NearbyUnitsKeepTheirDistanceInThirtyTwoBits) {
  // A few km apart, far from the origin: without centring, the f32 norm
  // expansion cancels to nothing at this scale.
  const double lat = 45.0, lon = 10.0;
  for (double dlon : {0.001, 0.01, 0.03, 0.5}) {
    // Each one-point array gives a single treated-control distance.
    const std::array<double, 3> t[] = {unit_sphere_point(lat, lon)};
    const std::array<double, 3> c[] = {unit_sphere_point(lat, lon + dlon)};
    auto km = treated_control_distances_km(testing::cpu_selection(), t, c);
    ASSERT_TRUE(km.has_value());
    const double exact = haversine_km(lat, lon, lat, lon + dlon);
    // The smallest step, 0.001° at latitude 45, is about 79 m (111.195 × cos 45° × 0.001 km), and
    // it must still come back within 0.1 %.
    EXPECT_NEAR((*km)[0] / exact, 1.0, 1e-3) << dlon;
  }
}

TEST(Spillover, PairsAndExposuresFollowTheEdges) {
  // t1, t2 treated; c1, c2 controls.
  auto rows = [] {
    return std::vector<GeoCausalRow>{obs("t1", "1", 1, true), obs("t2", "1", 1, true), obs("c1", "1", 1),
                                     obs("c2", "1", 1)};
  };
  struct Case {
    std::vector<SpatialWeightEdge> edges;
    std::size_t pairs;
    double treated;
    double control;
  };
  const std::vector<Case> cases = {
      {{{"c1", "t1", 0.0}}, 1, 0.0, -0.0},   // zero weight still adjacent
      {{{"t1", "t2", 2.0}}, 0, 2.0, -0.0},   // treated-treated: exposure only
      {{{"c1", "c2", 3.0}}, 0, -0.0, 3.0},   // control-control
      {{{"t1", "c2", 4.0}}, 1, 4.0, -0.0},   // treated-control: treated side only
      {{{"t1", "t1", 1.5}, {"c1", "c1", 0.5}}, 0, 1.5, 0.5},
  };
  for (const Case& c : cases) {
    auto d = spillover_diagnostics(testing::make_panel(rows(), c.edges), "cpu");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->adjacent_treated_control_pairs.size(), c.pairs);
    EXPECT_EQ(d->treated_weight_exposure, c.treated);
    EXPECT_EQ(std::signbit(d->treated_weight_exposure), std::signbit(c.treated));
    EXPECT_EQ(d->control_weight_exposure, c.control);
    EXPECT_EQ(std::signbit(d->control_weight_exposure), std::signbit(c.control));
    // One warning is given if any pair is adjacent, however many pairs there are.
    EXPECT_EQ(d->warnings.size(), c.pairs ? 1u : 0u);
  }
  auto d = spillover_diagnostics(testing::make_panel(rows(), {{"c1", "t1", 0.0}}), "cpu");
  // The pair is stored as the edge was given, source first.
  EXPECT_EQ(d->adjacent_treated_control_pairs.front(), (SpatialWeightEdge{"c1", "t1", 0.0}));
  EXPECT_EQ(d->warnings.front(), kSpilloverWarning);
  // Without coordinates no distance exists, so both distance fields are empty.
  EXPECT_FALSE(d->min_treated_control_distance.has_value());
}

TEST(Spillover, FirstLocatedRowPlacesTheUnit) {
  // t's first row has no coordinates. Its first located row (10, 20) places it, not the later (30,
  // 40).
  auto p = testing::make_panel({obs("t", "0", 1, true), located(obs("t", "1", 1, true), 10, 20),
                                located(obs("t", "2", 1, true), 30, 40), located(obs("c", "1", 1), 10, 21)});
  auto d = spillover_diagnostics(p, "cpu");
  EXPECT_NEAR(*d->min_treated_control_distance, haversine_km(10, 20, 10, 21), 1e-3);
}

TEST(Spillover, BackendRefusalAndNonFiniteCoordinates) {
  auto plain = testing::make_panel({obs("t", "1", 1, true), obs("c", "1", 1)});
  auto refused = spillover_diagnostics(plain, "tpu");
  ASSERT_FALSE(refused.has_value());
  // An unknown backend name is refused before any diagnostics are computed.
  EXPECT_EQ(refused.error().display().rfind("unknown compute backend tpu", 0), 0u);

  // Coordinates are not range-checked, so a NaN latitude passes validation
  // and then makes the CPU distances fail: the estimate reports that as its
  // own error rather than aborting.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto p = testing::make_panel({located(obs("t", "1", 1, true), nan, 0), located(obs("t", "2", 2, true), nan, 0),
                                located(obs("c", "1", 1), 0, 1), located(obs("c", "2", 1), 0, 1)});
  EXPECT_FALSE(spillover_diagnostics(p, "cpu").has_value());
  auto e = new_synthetic_did_estimator("2", 0, std::nullopt);
  auto fit = fit_synthetic_did_estimator(*e, p);
  ASSERT_FALSE(fit.has_value());
  // The fit returns its own fixed message instead of the diagnostics error.
  EXPECT_EQ(fit.error().display(), "validated geographic panels always support CPU spillover diagnostics");
}

TEST(Spillover, PrettyJsonLayout) {
  // No coordinates, so both distances are null. The c->t edge counts as treated exposure 0.5, and
  // the control exposure stays −0.0 and is printed that way.
  auto p = testing::make_panel({obs("t", "1", 1, true), obs("c", "1", 1)}, {{"c", "t", 0.5}});
  const std::string text = spillover_diagnostics_json(*spillover_diagnostics(p, "cpu"));
  EXPECT_EQ(text,
            "{\n"
            "  \"adjacent_treated_control_pairs\": [\n"
            "    [\n"
            "      \"c\",\n"
            "      \"t\",\n"
            "      0.5\n"
            "    ]\n"
            "  ],\n"
            "  \"min_treated_control_distance\": null,\n"
            "  \"mean_treated_control_distance\": null,\n"
            "  \"treated_weight_exposure\": 0.5,\n"
            "  \"control_weight_exposure\": -0.0,\n"
            "  \"warnings\": [\n"
            "    \"treated and control units are adjacent under spatial weights; spillover may bias causal "
            "estimates\"\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace ostrel::causal
