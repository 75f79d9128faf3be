/*
 * Tests the geo-lift design summary. Candidate test geos are ranked by pre-period balance, then
 * spatial exposure, then id. Placebo runs on seeded draws from the remaining units set the
 * detectable lift, refusals follow a fixed order, and the summary is written as pretty JSON.
 * Expected values are rebuilt from synthetic_did_core, seeded_unit_order and the panel's controls,
 * so design_summary is tied to those routines rather than to hand-entered numbers.
 * spatial_placebos is checked against the placebo runs of a fitted estimator.
 */
#include <gtest/gtest.h>

#include "causal/design.hpp"
#include "causal/panel_layout.hpp"
#include "causal/records.hpp"
#include "causal/synthetic_did.hpp"
#include "causal_test_util.hpp"

namespace ostrel::causal {
namespace {

using testing::obs;

// a, b and c with pre-period means 10, 12 and 8 (one pre row each at "1").
std::vector<GeoCausalRow> abc_rows() {
  // With intervention "2", only the rows at "1" are pre-period. a's value of 10 equals the
  // three-unit average (10 + 12 + 8) / 3, while b and c each sit 2 away.
  return {obs("a", "1", 10), obs("b", "1", 12), obs("c", "1", 8),
          obs("a", "2", 11), obs("b", "2", 12), obs("c", "2", 9)};
}

TEST(Design, RanksByBalanceThenExposureThenId) {
  // b and c tie on balance 2; equal exposure falls back to the id.
  auto tie = design_summary("2", 0, testing::make_panel(abc_rows()), 2, 0, std::nullopt);
  ASSERT_TRUE(tie.has_value()) << tie.error().display();
  // b and c tie on balance and exposure, so byte order of the id puts b first.
  EXPECT_EQ(tie->candidate_test_geos, (std::vector<std::string>{"a", "b"}));
  // An edge at b makes c the better candidate.
  auto exposed = design_summary("2", 0, testing::make_panel(abc_rows(), {{"b", "b", 1.0}}), 2, 0, std::nullopt);
  ASSERT_TRUE(exposed.has_value());
  EXPECT_EQ(exposed->candidate_test_geos, (std::vector<std::string>{"a", "c"}));

  auto one = design_summary("2", 0, testing::make_panel(abc_rows()), 1, 0, std::nullopt);
  ASSERT_TRUE(one.has_value());
  // With a candidate count of 1, only the best-balanced unit is kept.
  EXPECT_EQ(one->candidate_test_geos, std::vector<std::string>{"a"});
  // The design fit treats a: pre treated mean 10, synthetic from b and c.
  auto fit = synthetic_did_core(testing::make_panel(abc_rows()), "2", std::vector<std::string>{"a"}, {},
                                testing::cpu_selection());
  // Exact equality requires the summary's balance to be computed exactly as this core fit computes
  // it: the absolute gap between the pre treated and pre synthetic means.
  EXPECT_EQ(one->balance_score, std::abs(fit->pre_treated_mean - fit->pre_synthetic_mean));
  // With no backend given, cpu is recorded as both requested and selected, next to the affine
  // operation.
  EXPECT_EQ(one->metadata, (std::map<std::string, std::string>{{"accelerated_operation", "affine"},
                                                               {"backend_requested", "cpu"},
                                                               {"backend_selected", "cpu"}}));
}

// Each case trips only its first failing check. An unknown backend is reported even with a zero
// count and an empty pre-period. Time "0" and "" have no earlier label, so no pre rows exist.
// Three candidates out of three units leave no control.
TEST(Design, RefusalsInOrder) {
  auto panel = testing::make_panel(abc_rows());
  struct Case {
    std::string time;
    std::uint64_t count;
    std::optional<std::string_view> backend;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"0", 0, "tpu", "unknown compute backend tpu; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"},
      {"0", 0, std::nullopt, "candidate_count must be positive"},
      {"0", 1, std::nullopt, "design requires pre-period rows before intervention_time"},
      {"", 1, std::nullopt, "design requires pre-period rows before intervention_time"},
      {"2", 3, std::nullopt, "at least one control unit is required"},
  };
  for (const Case& c : cases) {
    // Seed 0 and four placebo runs stay fixed, so only the listed arguments vary between cases.
    auto d = design_summary(c.time, 0, panel, c.count, 4, c.backend);
    ASSERT_FALSE(d.has_value()) << c.message;
    EXPECT_EQ(d.error().display(), c.message);
  }
}

TEST(Design, PlaceboSpreadBecomesTheDetectableLift) {
  std::vector<GeoCausalRow> rows;
  for (int u = 0; u < 7; ++u) {
    // The outcome is 5 + u + 0.4·t·(u mod 3). Units with u mod 3 = 0 are flat, and the others
    // trend by 0.4 or 0.8 per period, so the placebo effects have a spread.
    for (int t = 0; t < 4; ++t) rows.push_back(obs("g" + std::to_string(u), std::to_string(t), 5.0 + u + 0.4 * t * (u % 3)));
  }
  const auto panel = testing::make_panel(rows);
  auto d = design_summary("2", 11, panel, 2, 5, std::nullopt);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  ASSERT_EQ(d->placebo_estimates.size(), 5u);
  // The runs are the core estimate on seeded draws from the non-candidates.
  std::vector<std::string> controls = panel.controls(d->candidate_test_geos);
  double mean = 0.0;
  for (std::size_t r = 0; r < 5; ++r) {
    auto fit = synthetic_did_core(panel, "2", seeded_unit_order(controls, 2, 11 + r), {}, testing::cpu_selection());
    EXPECT_EQ(fit->effect, d->placebo_estimates[r]);
    mean += fit->effect / 5.0;
  }
  double var = 0.0;
  // Population variance: the squared deviations are divided by 5, not 4.
  for (double x : d->placebo_estimates) var += (x - mean) * (x - mean) / 5.0;
  auto design_fit = synthetic_did_core(panel, "2", d->candidate_test_geos, {}, testing::cpu_selection());
  // The lift is 1.96 times the placebo standard deviation, as a fraction of the absolute pre
  // treated mean of the design's own fit.
  EXPECT_NEAR(d->estimated_detectable_lift, 1.96 * std::sqrt(var) / std::abs(design_fit->pre_treated_mean), 1e-12);

  auto single = design_summary("2", 11, panel, 2, 1, std::nullopt);
  EXPECT_EQ(single->placebo_estimates.size(), 1u);
  // One placebo estimate has zero variance, so the lift is 0.
  EXPECT_EQ(single->estimated_detectable_lift, 0.0);
  // As many candidates as controls: no runs.
  auto even = design_summary("2", 11, testing::make_panel({obs("a", "1", 1), obs("b", "1", 2), obs("c", "1", 3),
                                                            obs("d", "1", 4), obs("a", "2", 1), obs("b", "2", 2),
                                                            obs("c", "2", 3), obs("d", "2", 4)}),
                             2, 5, std::nullopt);
  ASSERT_TRUE(even.has_value());
  EXPECT_TRUE(even->placebo_estimates.empty());
  EXPECT_EQ(even->estimated_detectable_lift, 0.0);
}

TEST(Design, SpatialPlacebosEqualTheSummaryPlacebos) {
  std::vector<GeoCausalRow> rows;
  for (int u = 0; u < 6; ++u) {
    // Unit s2 is treated. Both paths use seed 3 and 4 runs and must give identical vectors.
    for (int t = 0; t < 4; ++t) rows.push_back(obs("s" + std::to_string(u), std::to_string(t), u * 1.5 + t, u == 2));
  }
  auto placebos = spatial_placebos("2", 3, testing::make_panel(rows), 4, std::nullopt);
  ASSERT_TRUE(placebos.has_value());
  auto e = new_synthetic_did_estimator("2", 3, std::nullopt);
  ASSERT_TRUE(fit_synthetic_did_estimator(*e, testing::make_panel(rows)).has_value());
  EXPECT_EQ(*run_placebo_estimates(*e, 4), *placebos);
}

TEST(Design, JsonLayout) {
  GeoLiftDesignSummary s;
  s.candidate_test_geos = {"a"};
  // NaN is written as null. Empty assumptions and warnings are written as [] on one line, and no
  // metadata member appears.
  s.placebo_estimates = {std::numeric_limits<double>::quiet_NaN(), 1.5};
  EXPECT_EQ(geo_lift_design_summary_json(s),
            "{\n  \"candidate_test_geos\": [\n    \"a\"\n  ],\n  \"balance_score\": 0.0,\n"
            "  \"estimated_detectable_lift\": 0.0,\n  \"placebo_estimates\": [\n    null,\n    1.5\n  ],\n"
            "  \"assumptions\": [],\n  \"warnings\": []\n}");
  // Metadata is a sorted map, so accelerated_operation prints first whatever the insertion order.
  // The member follows warnings only when it is non-empty.
  s.metadata = {{"backend_selected", "cpu"}, {"accelerated_operation", "affine"}};
  const std::string text = geo_lift_design_summary_json(s);
  EXPECT_NE(text.find("  \"warnings\": [],\n  \"metadata\": {\n    \"accelerated_operation\": \"affine\",\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace ostrel::causal
