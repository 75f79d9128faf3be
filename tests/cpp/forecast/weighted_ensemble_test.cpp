// The weighted ensemble: weight normalisation, member checks, the weighted
// combination with its index checks and details, all-or-nothing fits, and an
// ensemble of boosted members over several horizons.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <tuple>

#include "direct_test_util.hpp"
#include "forecast/direct/direct_forecaster.hpp"
#include "forecast/ensemble/weighted_ensemble.hpp"
#include "forecast/lag/lag_forecaster.hpp"

namespace ostrel::forecast {
namespace {

using testing::day;
using testing::pred;
using testing::refusal_of;

// A member with fixed rows; its means move up by 100 with every fit, so a
// refit shows in its forecasts.
struct FakeMember final : CandidateForecaster {
  // The forecast rows before each fit's +100 shift.
  std::vector<ForecastPrediction> rows;
  std::vector<ForecastIntervalPrediction> intervals;
  std::vector<ForecastPredictionDetail> details;
  bool fail_fit = false;
  int fits = 0;
  // clone() copies this pointer, so every copy counts into one total. The test can then see
  // whether the ensemble touched a member at all.
  std::shared_ptr<int> calls = std::make_shared<int>(0);  // fits and predicts of every copy

  // A call is counted even when the fit then fails; fits counts only successful fits.
  CoreResult<void> fit(const ForecastFrame&) override {
    ++*calls;
    if (fail_fit) return boosting::invalid_input("fake fit failed");
    ++fits;
    return {};
  }
  CoreResult<ForecastResult> predict(std::uint64_t) const override {
    ++*calls;
    auto moved = rows;
    // After n successful fits each mean is raised by 100 * n.
    for (auto& p : moved) p.mean += 100.0 * fits;
    return forecast_result_with_details(std::move(moved), intervals, details);
  }
  std::string_view name() const override { return "fake"; }
  common::json::Value metadata_json() const override { return common::json::Value::object(); }
  // The copy keeps rows, intervals, details, fail_fit, fits and the shared call counter.
  CandidateForecasterBox clone() const override { return std::make_unique<FakeMember>(*this); }
};

// Two horizons per id, taking means in order: a h1, a h2, b h1, b h2. means.at throws if too few
// values are given.
std::unique_ptr<FakeMember> fake(std::vector<double> means, std::vector<std::string> ids = {"a", "b"}) {
  auto m = std::make_unique<FakeMember>();
  std::size_t k = 0;
  for (const auto& id : ids)
    for (std::uint64_t h = 1; h <= 2; ++h)
      m->rows.push_back(pred(id, day(static_cast<int>(h)), h, "fake", means.at(k++)));
  return m;
}

EnsembleMember member(std::string name, CandidateForecasterBox f, double weight) {
  return EnsembleMember{std::move(name), std::move(f), weight};
}

// Builds the vector by moving each member in, because an initializer list would need copies and
// the members hold unique_ptr boxes.
template <class... M>
std::vector<EnsembleMember> members_of(M&&... m) {
  std::vector<EnsembleMember> out;
  (out.push_back(std::move(m)), ...);
  return out;
}

std::vector<double> weights_of(const WeightedEnsemble& e) {
  std::vector<double> out;
  for (const auto& m : e.members) out.push_back(m.weight);
  return out;
}

TEST(WeightedEnsembleTest, WeightNormalisation) {
  const double nan = testing::kNaN;
  const double inf = testing::kInf;
  struct Case {
    std::vector<double> raw;
    std::vector<double> expected;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{2, 2}, {0.5, 0.5}, ""},
           {{1e308, 1e308}, {0.5, 0.5}, ""},
           {{0, 3}, {0, 1}, ""},
           {{-0.0, 1}, {0, 1}, ""},
           {{1, 3}, {0.25, 0.75}, ""},
           {{0, 0}, {}, "weighted ensemble requires at least one positive weight"},
           {{-1, 2}, {}, "weighted ensemble weights must be finite and non-negative"},
           {{nan, 2}, {}, "weighted ensemble weights must be finite and non-negative"},
           {{inf, 2}, {}, "weighted ensemble weights must be finite and non-negative"},
       }) {
    std::vector<EnsembleMember> members;
    for (std::size_t i = 0; i < c.raw.size(); ++i)
      members.push_back(EnsembleMember{"m" + std::to_string(i), fake({1, 2, 3, 4}), c.raw[i]});
    auto e = create_weighted_ensemble(std::move(members), "cpu");
    // For the accepted cases refusal_of gives the empty text, so one comparison covers both
    // outcomes.
    EXPECT_EQ(refusal_of(e), c.message) << c.raw[0];
    if (e) { EXPECT_EQ(weights_of(*e), c.expected) << c.raw[0]; }
  }
}

TEST(WeightedEnsembleTest, ConstructionRefusals) {
  // An unknown backend name gets the same error that the accelerator selection gives.
  const auto selection =
      accelerator::select_backend_for_operation(std::string_view("nope"), accelerator::AcceleratorOperation::Dense);
  ASSERT_FALSE(selection.has_value());
  // The backend is checked before anything about the members.
  EXPECT_EQ(refusal_of(create_weighted_ensemble({}, "nope")), selection.error().display());
  EXPECT_EQ(refusal_of(create_weighted_ensemble({}, "cpu")), "weighted ensemble requires at least one member");
  // A name made only of blanks, including U+3000, counts as empty. Duplicates are compared on the
  // raw names, so "a" and " a" are both allowed.
  EXPECT_EQ(refusal_of(create_weighted_ensemble(members_of(member(" \u3000", fake({1, 2, 3, 4}), 1.0)), "cpu")),
            "weighted ensemble member names must be non-empty");
  EXPECT_EQ(refusal_of(create_weighted_ensemble(
                members_of(member("a", fake({1, 2, 3, 4}), 1.0), member("a", fake({1, 2, 3, 4}), 1.0)), "cpu")),
            "duplicate weighted ensemble member name 'a'");
  EXPECT_TRUE(create_weighted_ensemble(
                  members_of(member("a", fake({1, 2, 3, 4}), 1.0), member(" a", fake({1, 2, 3, 4}), 1.0)), "cpu")
                  .has_value());
}

TEST(WeightedEnsembleTest, WeightedMeansInKeyOrderAndInactiveMembersUntouched) {
  auto a = fake({1.5, 2.25, -3.0, 4.0});
  auto b = fake({10.0, 20.5, 30.0, -40.125});
  auto idle = fake({0, 0, 0, 0});
  // Rows given in reverse key order by the members; the result is ordered.
  std::reverse(a->rows.begin(), a->rows.end());
  std::reverse(b->rows.begin(), b->rows.end());
  auto idle_calls = idle->calls;
  // Weights 1, 3 and 0 normalise to 0.25, 0.75 and 0. The zero-weight member must be neither
  // fitted nor asked to predict.
  auto e = create_weighted_ensemble(members_of(member("a", std::move(a), 1.0), member("b", std::move(b), 3.0),
                                               member("idle", std::move(idle), 0.0)),
                                    "cpu")
               .value();
  ASSERT_TRUE(fit_weighted_ensemble(e, direct_testing::weekly_panel(1, 5)).has_value());
  // A horizon of 0 is refused after a successful fit.
  EXPECT_EQ(refusal_of(predict_weighted_ensemble(e, 0)), "forecast horizon must be positive");
  auto r = predict_weighted_ensemble(e, 2);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // No fit or predict reached the idle member or any copy of it.
  EXPECT_EQ(*idle_calls, 0);
  const std::vector<double> am = {1.5, 2.25, -3.0, 4.0}, bm = {10.0, 20.5, 30.0, -40.125};
  ASSERT_EQ(r->predictions.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& p = r->predictions[i];
    // Although both members returned reversed rows, the result is ordered by series id and then
    // horizon.
    EXPECT_EQ(p.series_id, i < 2 ? "a" : "b");
    EXPECT_EQ(p.horizon, i % 2 + 1);
    EXPECT_EQ(p.model, "weighted_ensemble");
    // Each fake was fitted once, adding 100 to its means.
    const double expected = 0.25 * (am[i] + 100.0) + 0.75 * (bm[i] + 100.0);
    // The bound is relative to the expected value, with a floor of 1.
    EXPECT_NEAR(p.mean, expected, 1e-12 * std::max(1.0, std::abs(expected)));
  }
  // Neither member gave intervals or details, so the result has none.
  EXPECT_TRUE(r->details.empty());
  EXPECT_TRUE(r->intervals.empty());
  const auto meta = weighted_ensemble_metadata(e);
  const auto* weights = meta.find("weights");
  ASSERT_NE(weights, nullptr);
  EXPECT_EQ(weights->find("idle")->as_f64(), 0.0);
  EXPECT_EQ(weights->find("b")->as_f64(), 0.75);
  EXPECT_EQ(meta.find("model")->as_string(), "weighted_ensemble");
}

TEST(WeightedEnsembleTest, IndexAndIntervalMismatches) {
  auto check = [](CandidateForecasterBox first, CandidateForecasterBox second, const std::string& message) {
    auto e = create_weighted_ensemble(
                 members_of(member("first", std::move(first), 1.0), member("second", std::move(second), 1.0)), "cpu")
                 .value();
    EXPECT_EQ(refusal_of(predict_weighted_ensemble(e, 2)), message);
  };
  // The ids differ (b against c), so the second member's index does not match the first member's.
  check(fake({1, 2, 3, 4}), fake({1, 2, 3, 4}, {"a", "c"}),
        "ensemble member 'second' produced a mismatched forecast index");
  // Fewer rows is also an index mismatch.
  check(fake({1, 2, 3, 4}), fake({1, 2}, {"a"}), "ensemble member 'second' produced a mismatched forecast index");
  auto with_interval = fake({1, 2, 3, 4});
  with_interval->intervals.push_back({"a", day(1), 1, "fake", 0.9, 0.0, 2.0});
  // Only the first member has intervals, so the member without them, "second", is the one reported
  // as mismatched.
  check(std::move(with_interval), fake({1, 2, 3, 4}),
        "ensemble member 'second' produced mismatched interval levels or indices");
  auto nan_level_1 = fake({1, 2, 3, 4});
  auto nan_level_2 = fake({1, 2, 3, 4});
  nan_level_1->intervals.push_back({"a", day(1), 1, "fake", testing::kNaN, 0.0, 2.0});
  nan_level_2->intervals.push_back({"a", day(1), 1, "fake", testing::kNaN, 0.0, 2.0});
  // A NaN level never matches (the result checks would refuse it anyway).
  auto e = create_weighted_ensemble(
               members_of(member("x", std::move(nan_level_1), 1.0), member("y", std::move(nan_level_2), 1.0)), "cpu")
               .value();
  // Both members give the same interval with a NaN level, and the prediction is still refused.
  EXPECT_FALSE(predict_weighted_ensemble(e, 2).has_value());
}

TEST(WeightedEnsembleTest, IntervalsAndDetailsCombined) {
  auto a = fake({1, 2, 3, 4});
  auto b = fake({5, 6, 7, 8});
  for (auto* m : {a.get(), b.get()})
    for (const auto& p : m->rows)
      m->intervals.push_back({p.series_id, p.timestamp, p.horizon, "fake", 0.8, p.mean - 1, p.mean + 1});
  ForecastPredictionDetail d;
  d.series_id = "b";
  d.timestamp = day(2);
  d.horizon = 2;
  d.model = "fake";
  d.base_mean = 7.5;
  b->details.push_back(d);
  auto e = create_weighted_ensemble(members_of(member("a", std::move(a), 1.0), member("b", std::move(b), 1.0)), "cpu")
               .value();
  auto r = predict_weighted_ensemble(e, 2);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->intervals.size(), 4u);
  // The first key has means 1 and 5, so its lowers 0 and 4 average to 2. The last key has means 4
  // and 8, so its uppers 5 and 9 average to 7.
  EXPECT_EQ(r->intervals[0].lower, 0.5 * 0 + 0.5 * 4);
  EXPECT_EQ(r->intervals[3].upper, 0.5 * 5 + 0.5 * 9);
  EXPECT_EQ(r->intervals[0].model, "weighted_ensemble");
  // Each key's decomposition lists both members. A member with no detail for that key shows a null
  // detail.
  ASSERT_EQ(r->details.size(), 4u);  // every key, though one member gave one detail
  const auto& last = r->details[3];
  EXPECT_EQ(last.metadata->find("interval_aggregation")->as_string(), "weighted_quantile_average");
  const auto& decomposition = *last.component_decomposition;
  EXPECT_EQ(decomposition.find("aggregation")->as_string(), "weighted_member_contributions");
  const auto& contributions = decomposition.find("members")->as_array();
  ASSERT_EQ(contributions.size(), 2u);
  EXPECT_EQ(contributions[0].find("member")->as_string(), "a");
  EXPECT_TRUE(contributions[0].find("detail")->is_null());
  EXPECT_EQ(contributions[1].find("detail")->find("base_mean")->as_f64(), 7.5);
  // b's weighted_mean is 0.5 * 8 = 4.0. The members were never fitted, so b's mean for the last
  // key is the unshifted 8.
  EXPECT_EQ(contributions[1].find("weighted_mean")->as_f64(), 4.0);
  EXPECT_EQ(contributions[1].find("weight")->as_f64(), 0.5);
  EXPECT_TRUE(r->details[0].component_decomposition->find("members")->as_array()[1].find("detail")->is_null());
}

TEST(WeightedEnsembleTest, FailedFitLeavesEveryMemberAsItWas) {
  auto good = fake({1, 2, 3, 4});
  auto bad = fake({1, 2, 3, 4});
  auto e = create_weighted_ensemble(
               members_of(member("good", std::move(good), 1.0), member("bad", std::move(bad), 1.0)), "cpu")
               .value();
  const auto frame = direct_testing::weekly_panel(1, 5);
  ASSERT_TRUE(fit_weighted_ensemble(e, frame).has_value());
  const auto before = predict_weighted_ensemble(e, 2).value();
  // Only the second member is made to fail, after one successful ensemble fit.
  static_cast<FakeMember&>(*e.members[1].forecaster).fail_fit = true;
  EXPECT_EQ(refusal_of(fit_weighted_ensemble(e, frame)), "fake fit failed");
  // The good member's refit was not installed: the blend is the one before.
  EXPECT_EQ(predict_weighted_ensemble(e, 2)->predictions, before.predictions);
  // The good member inside the ensemble still shows the single fit from before.
  EXPECT_EQ(static_cast<FakeMember&>(*e.members[0].forecaster).fits, 1);
}

TEST(WeightedEnsembleTest, DirectMemberPredictsItsFitHorizonThroughTheEnsemble) {
  const auto frame = direct_testing::weekly_panel(3, 60);
  auto c = direct_testing::lags_of({1, 7});
  // The direct forecaster is built for horizon 7 and is predicted at the same horizon through the
  // ensemble.
  auto direct = new_direct_forecaster(c, direct_testing::small_training(), std::nullopt, 7).value();
  auto lag = new_lag_forecaster(c, direct_testing::small_training(), LagTargetMode::level(), std::nullopt, std::nullopt)
                 .value();
  auto e = create_weighted_ensemble(members_of(member("direct", std::make_unique<OstrelDirectForecaster>(direct), 1.0),
                                               member("lag", std::make_unique<OstrelLagForecaster>(lag), 3.0)),
                                    "cpu")
               .value();
  ASSERT_TRUE(fit_weighted_ensemble(e, frame).has_value());
  auto r = predict_weighted_ensemble(e, 7);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Separately fitted copies of both models give the reference forecasts, which relies on fitting
  // being repeatable on the same frame.
  ASSERT_TRUE(fit_direct_forecaster(direct, frame, 7).has_value());
  ASSERT_TRUE(lag.fit(frame).has_value());
  const auto dm = direct.predict(7).value().predictions;
  const auto lm = lag.predict(7).value().predictions;
  // 3 series times 7 horizons gives 21 rows. The weights 1 and 3 normalise to 0.25 and 0.75.
  ASSERT_EQ(r->predictions.size(), 21u);
  for (std::size_t i = 0; i < 21; ++i) {
    const double expected = 0.25 * dm[i].mean + 0.75 * lm[i].mean;
    EXPECT_NEAR(r->predictions[i].mean, expected, 1e-12 * std::abs(expected));
  }
}

}  // namespace
}  // namespace ostrel::forecast
