/*
 * Tests the synthetic difference-in-differences estimator. It is created with an intervention
 * time, a seed and a backend, fitted on a validated panel, and then read through the summary,
 * placebo runs and JSON texts. Fitting must succeed before the summary, JSON or placebo calls
 * work, and a failed refit leaves the earlier fitted state in place. Placebo runs are rebuilt with
 * synthetic_did_core on seeded control draws and must not depend on run count or thread-pool size.
 * synthetic_did_core is also called directly with an explicit CPU selection where one fit is
 * enough.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "accelerator/device_guard.hpp"
#include "causal/panel_layout.hpp"
#include "causal/records.hpp"
#include "causal/synthetic_did.hpp"
#include "causal_test_util.hpp"
#include "common/pool.hpp"

namespace ostrel::causal {
namespace {

using testing::obs;

// Eight units over six periods (intervention at "p3"), unit u0 treated.
GeoCausalPanel eight_unit_panel() {
  std::vector<GeoCausalRow> rows;
  for (int u = 0; u < 8; ++u) {
    for (int t = 0; t < 6; ++t) {
      // The outcome is 10, plus 0.7 per unit and 0.3 per period, plus 0.11 × ((7u + 3t) mod 5),
      // plus 2 for u0 from p3 on.
      const double y = 10.0 + u * 0.7 + t * 0.3 + ((u * 7 + t * 3) % 5) * 0.11 + (u == 0 && t >= 3 ? 2.0 : 0.0);
      rows.push_back(obs("u" + std::to_string(u), "p" + std::to_string(t), y, u == 0));
    }
  }
  return testing::make_panel(std::move(rows));
}

TEST(SyntheticDid, ThreeUnitExample) {
  // The arguments are intervention time, seed and backend name. With no backend given, cpu is
  // recorded as requested and selected.
  auto e = new_synthetic_did_estimator("3", 0, std::nullopt);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->backend().requested, "cpu");
  EXPECT_EQ(e->backend().selected, "cpu");
  ASSERT_TRUE(fit_synthetic_did_estimator(*e, testing::three_unit_panel()).has_value());
  auto s = synthetic_did_summary(*e);
  ASSERT_TRUE(s.has_value());
  EXPECT_DOUBLE_EQ(s->pre_treated_mean, 10.0);
  // With weights of about 2/3 and 1/3, the pre synthetic mean is 2/3·9 + 1/3·12 = 10, which
  // matches T's pre mean.
  EXPECT_NEAR(s->unit_weights.at("c1"), 0.6666666, 1e-6);
  EXPECT_NEAR(s->unit_weights.at("c2"), 0.3333334, 1e-6);
  EXPECT_EQ(s->time_weights, (std::map<std::string, double>{{"1", 0.5}, {"2", 0.5}}));
  EXPECT_NEAR(s->pre_synthetic_mean, 10.0000003, 1e-6);
  // The post synthetic mean is 2/3·10 + 1/3·12 ≈ 10.667.
  EXPECT_NEAR(s->synthetic_post_mean, 10.6666669, 1e-6);
  EXPECT_DOUBLE_EQ(s->treated_post_mean, 15.0);
  // The effect is (15 − 10) − (10.667 − 10) ≈ 4.333.
  EXPECT_NEAR(s->effect, 4.3333334, 1e-6);
  // Exact equality pins the effect to this difference of differences.
  EXPECT_EQ(s->effect, (s->treated_post_mean - s->pre_treated_mean) - (s->synthetic_post_mean - s->pre_synthetic_mean));
  EXPECT_TRUE(s->placebo_estimates.empty());
  EXPECT_EQ(s->assumptions.size(), 4u);
  EXPECT_TRUE(s->warnings.empty());
}

TEST(SyntheticDid, FitFailuresInOrder) {
  struct Case {
    std::vector<GeoCausalRow> rows;
    std::string time;
    std::string message;
  };
  // Failures come in this order: no intervention time, no treated unit, no control, an empty pre
  // or post period, then missing unit/time cells. Time "0" has nothing before it, and "9" has
  // nothing at or after it.
  const std::vector<Case> cases = {
      {{obs("a", "1", 1, true), obs("b", "2", 1)}, "", "intervention_time must be provided"},
      // No treated row is checked before the missing controls.
      {{obs("a", "1", 1), obs("a", "2", 1)}, "2", "at least one treated unit is required"},
      {{obs("a", "1", 1, true), obs("a", "2", 1, true)}, "2", "at least one control unit is required"},
      {{obs("a", "1", 1, true), obs("b", "1", 1)}, "0", "synthetic DID requires non-empty pre and post periods"},
      {{obs("a", "1", 1, true), obs("b", "1", 1)}, "9", "synthetic DID requires non-empty pre and post periods"},
      // A control observed only after the intervention.
      {{obs("a", "1", 1, true), obs("a", "2", 1, true), obs("b", "2", 1)}, "2",
       "panel is missing required unit/time observations"},
  };
  for (const Case& c : cases) {
    auto e = new_synthetic_did_estimator(c.time, 0, std::nullopt);
    ASSERT_TRUE(e.has_value());
    auto fit = fit_synthetic_did_estimator(*e, testing::make_panel(c.rows));
    ASSERT_FALSE(fit.has_value()) << c.message;
    EXPECT_EQ(fit.error().display(), c.message);
    // A failed fit leaves a fresh estimator unfitted.
    EXPECT_FALSE(e->fitted());
  }
}

TEST(SyntheticDid, MatchingControlDominatesWithoutFailing) {
  // a matches T's pre values exactly while b sits at 20, so a should take nearly all the weight.
  auto p = testing::make_panel({obs("T", "1", 10, true), obs("T", "2", 11, true), obs("a", "1", 10),
                                obs("a", "2", 10), obs("b", "1", 20), obs("b", "2", 20)});
  auto s = synthetic_did_core(p, "2", std::nullopt, {}, testing::cpu_selection());
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->unit_weights.at("a"), 0.99999);
}

TEST(SyntheticDid, EstimatorStates) {
  auto e = new_synthetic_did_estimator("3", 1, std::nullopt);
  ASSERT_TRUE(e.has_value());
  // All three calls refuse an unfitted estimator with the same message.
  for (auto err : {synthetic_did_summary(*e).error(), synthetic_did_summary_json(*e).error(),
                   run_placebo_estimates(*e, 1).error()}) {
    EXPECT_EQ(err.display(), "SyntheticDIDEstimator must be fit first");
  }
  ASSERT_TRUE(fit_synthetic_did_estimator(*e, testing::three_unit_panel()).has_value());
  const double effect = synthetic_did_summary(*e)->effect;
  // A failed refit keeps the earlier state.
  auto bad = fit_synthetic_did_estimator(*e, testing::make_panel({obs("a", "1", 1), obs("a", "5", 1)}));
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(synthetic_did_summary(*e)->effect, effect);
  // One treated unit and two controls: placebo runs succeed.
  auto runs = run_placebo_estimates(*e, 2);
  ASSERT_TRUE(runs.has_value());
  // Placebo runs are stored in the summary.
  EXPECT_EQ(synthetic_did_summary(*e)->placebo_estimates, *runs);
  // One treated unit and one control: refused, also for zero runs.
  ASSERT_TRUE(fit_synthetic_did_estimator(
                  *e, testing::make_panel({obs("T", "1", 1, true), obs("T", "3", 2, true), obs("c", "1", 1),
                                           obs("c", "3", 1)}))
                  .has_value());
  // Even zero runs are refused, because the control count is checked before the number of runs
  // matters.
  for (std::uint64_t n : {0u, 3u}) {
    auto refused = run_placebo_estimates(*e, n);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "placebo tests require treated units and more control units than treated units");
  }
  // An unavailable backend is refused when the estimator is created.
  EXPECT_EQ(new_synthetic_did_estimator("3", 0, "cuda").error().display(),
            "requested compute backend cuda is not available in this build; available backends: " +
                ostrel::test::available_backends_text());
}

TEST(SyntheticDid, PlaceboRunsDependOnlyOnTheirSeed) {
  const GeoCausalPanel panel = eight_unit_panel();
  auto effects_of = [&](std::uint64_t runs, std::uint64_t seed) {
    auto e = new_synthetic_did_estimator("p3", seed, std::nullopt);
    EXPECT_TRUE(fit_synthetic_did_estimator(*e, panel).has_value());
    auto r = run_placebo_estimates(*e, runs);
    EXPECT_TRUE(r.has_value());
    return *r;
  };
  // A single run takes the sequential path and three runs use pool tasks, yet run 0 must match.
  const auto one = effects_of(1, 40);   // sequential
  const auto many = effects_of(3, 40);  // pool tasks
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(many.size(), 3u);
  EXPECT_EQ(one[0], many[0]);
  // Run r is the core estimate on seeded_unit_order(controls, E, seed + r),
  // with the genuinely treated unit among the controls.
  const auto controls = panel.controls(panel.treated_units());
  for (std::size_t r = 0; r < 3; ++r) {
    // Each draw holds one unit, the number of treated units, with seed 40 + r.
    auto list = seeded_unit_order(controls, 1, 40 + r);
    auto fit = synthetic_did_core(panel, "p3", list, {}, testing::cpu_selection());
    ASSERT_TRUE(fit.has_value());
    EXPECT_TRUE(fit->unit_weights.contains("u0"));
    EXPECT_EQ(fit->effect, many[r]);
  }
  // Seeds wrap modulo 2^64.
  EXPECT_EQ(effects_of(2, ~0ULL)[1], effects_of(1, 0)[0]);
  // Whatever the pool size.
  common::ThreadPool single(1), several(4);
  // 64 runs on a one-thread pool and on a four-thread pool must give identical vectors.
  const auto a = single.run([&] { return effects_of(64, 9); });
  const auto b = several.run([&] { return effects_of(64, 9); });
  EXPECT_EQ(a, b);
}

TEST(SyntheticDid, SummaryTexts) {
  auto e = new_synthetic_did_estimator("3", 0, std::nullopt);
  ASSERT_TRUE(fit_synthetic_did_estimator(*e, testing::three_unit_panel()).has_value());
  const std::string text = *synthetic_did_summary_json(*e);
  // The summary JSON begins with "effect", so its members are not in key order.
  EXPECT_EQ(text.rfind("{\n  \"effect\": ", 0), 0u) << text;
  EXPECT_NE(text.find("\n  \"placebo_estimates\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"time_weights\": {\n    \"1\": 0.5,\n    \"2\": 0.5\n  },\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"warnings\": []\n}"), std::string::npos) << text;

  // with_backend_members inserts backend_requested and backend_selected and writes the members in
  // key order, so "assumptions" now leads.
  auto report = with_backend_members(text, e->backend());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->rfind("{\n  \"assumptions\": [\n    \"causal interpretation", 0), 0u) << *report;
  const auto req = report->find("\n  \"backend_requested\": \"cpu\",\n  \"backend_selected\": \"cpu\",\n  \"effect\": ");
  EXPECT_NE(req, std::string::npos) << *report;
  // Members already present are replaced, not repeated.
  auto twice = with_backend_members(*report, e->backend());
  // A second pass over the merged text changes nothing.
  EXPECT_EQ(*twice, *report);
}

}  // namespace
}  // namespace ostrel::causal
