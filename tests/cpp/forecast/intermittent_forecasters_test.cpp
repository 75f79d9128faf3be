// The single-method intermittent forecasters and the per-series
// selection forecaster.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "data_test_util.hpp"
#include "forecast/intermittent/forecasters.hpp"
#include "local_test_util.hpp"

namespace ostrel::forecast {
namespace {

using testing::daily_frame;
using testing::means_of;
using testing::refusal_of;

// Tests the single-method Croston, SBA and TSB forecasters and the per-series selection forecaster
// through their fit, predict and metadata calls, on small daily frames whose expected values can
// be worked by hand. The selector helper fixes alpha and beta at 0.2 and the ADIDA bucket at 7,
// which the worked numbers in the comments rely on, and leaves the validation window and objective
// to each test. state_of reads one series' fitted state after a fit. Several tests pin call order:
// predict before any fit is refused, and a refused fit leaves the earlier fitted state in place.
IntermittentDemandForecaster selector(std::optional<std::uint64_t> window = std::nullopt,
                                      ForecastObjective objective = ForecastObjective::Wape) {
  IntermittentDemandConfig c;
  c.alpha = 0.2;
  c.beta = 0.2;
  c.adida_bucket_size = 7;
  c.validation_window = window;
  c.objective = objective;
  auto f = new_intermittent_demand_forecaster(c);
  EXPECT_TRUE(f);
  return *f;
}

// fitted() is dereferenced without a check and .at throws for an unknown id, so call this only
// after a fit that succeeded and for a series that was in its frame.
const IntermittentSeriesState& state_of(const IntermittentDemandForecaster& f, const std::string& id) {
  return f.fitted()->series.at(id);
}

TEST(IntermittentForecasters, Constructors) {
  EXPECT_EQ(refusal_of(new_croston_forecaster(0.0)), "alpha must be in (0, 1]");
  EXPECT_EQ(refusal_of(new_sba_forecaster(1.5)), "alpha must be in (0, 1]");
  EXPECT_EQ(refusal_of(new_tsb_forecaster(0.2, 0.0)), "beta must be in (0, 1]");
  // With both rates bad the alpha message comes back, so alpha is checked before beta; NaN also
  // fails the (0, 1] range test.
  EXPECT_EQ(refusal_of(new_tsb_forecaster(testing::kNaN, 0.0)), "alpha must be in (0, 1]");
  IntermittentDemandConfig c;
  c.alpha = 2;
  c.beta = 0;
  // The same order holds for the selection config: alpha 2 is reported while beta is still 0.
  EXPECT_EQ(refusal_of(new_intermittent_demand_forecaster(c)), "alpha must be in (0, 1]");
  c.alpha = 0.2;
  EXPECT_EQ(refusal_of(new_intermittent_demand_forecaster(c)), "beta must be in (0, 1]");
  c.beta = 0.2;
  c.adida_bucket_size = 0;
  c.validation_window = 0;
  // Bucket size and validation window are both 0 here; the bucket size is reported first, and the
  // window message only appears once the bucket is 7 again.
  EXPECT_EQ(refusal_of(new_intermittent_demand_forecaster(c)), "intermittent demand ADIDA bucket_size must be positive");
  c.adida_bucket_size = 7;
  EXPECT_EQ(refusal_of(new_intermittent_demand_forecaster(c)), "intermittent demand validation_window must be positive");
}

TEST(IntermittentForecasters, SingleMethodLevelsAndMetadata) {
  auto croston = *new_croston_forecaster(0.2);
  auto sba = *new_sba_forecaster(0.2);
  auto tsb = *new_tsb_forecaster(0.2, 0.2);
  // Before any fit the series count is null rather than 0.
  EXPECT_EQ(croston.metadata_json().to_compact(), R"({"alpha":0.2,"mode":"croston","series_count":null})");
  EXPECT_EQ(tsb.metadata_json().to_compact(), R"({"alpha":0.2,"beta":0.2,"mode":"tsb","series_count":null})");
  EXPECT_EQ(sba.name(), "sba");
  // One row per series: y for Croston, (1 - 0.1) y for SBA, beta y for TSB; 0 for a zero target.
  const auto frame = daily_frame({{"a", {5.0}}, {"b", {0.0}}});
  ASSERT_TRUE(croston.fit(frame));
  ASSERT_TRUE(sba.fit(frame));
  ASSERT_TRUE(tsb.fit(frame));
  EXPECT_EQ(croston.fitted()->levels.at("a"), 5.0);
  EXPECT_DOUBLE_EQ(sba.fitted()->levels.at("a"), 4.5);
  EXPECT_DOUBLE_EQ(tsb.fitted()->levels.at("a"), 1.0);
  for (auto* f : {static_cast<IntermittentMethodForecaster*>(&croston), static_cast<IntermittentMethodForecaster*>(&sba),
                  static_cast<IntermittentMethodForecaster*>(&tsb)})
    EXPECT_EQ(f->fitted()->levels.at("b"), 0.0);
  // After the fit the metadata counts the two series.
  EXPECT_EQ(croston.metadata_json().to_compact(), R"({"alpha":0.2,"mode":"croston","series_count":2})");
  auto result = croston.predict(3);
  ASSERT_TRUE(result);
  // Three horizons for each of the two series give six rows, a's three first and then b's.
  ASSERT_EQ(result->predictions.size(), 6u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result->predictions[i].series_id, "a");
    EXPECT_EQ(result->predictions[i].horizon, i + 1);
    // The single-row frame ends on day 0, so horizon h is stamped day h.
    EXPECT_EQ(result->predictions[i].timestamp, testing::day(static_cast<int>(i) + 1));
    EXPECT_EQ(result->predictions[i].model, "croston");
    EXPECT_EQ(result->predictions[i].mean, 5.0);
    // Series b, all zeros, forecasts a flat 0 at every horizon.
    EXPECT_EQ(result->predictions[i + 3].mean, 0.0);
  }
}

TEST(IntermittentForecasters, SingleMethodRefusalsKeepTheFit) {
  auto tsb = *new_tsb_forecaster(0.2, 0.2);
  // The horizon is checked before the fitted state, so predict(0) gives the horizon message even
  // on an unfitted forecaster.
  EXPECT_EQ(refusal_of(tsb.predict(0)), "forecast horizon must be positive");
  EXPECT_EQ(refusal_of(tsb.predict(1)), "tsb forecaster must be fitted");
  // This fit succeeds and is the one the refused fits below must leave untouched.
  ASSERT_TRUE(tsb.fit(daily_frame({{"a", {0, 2, 0, 3}}})));
  const auto nan_frame = daily_frame({{"a", {0, testing::kNaN, 1}}});
  EXPECT_EQ(refusal_of(tsb.fit(nan_frame)),
            "tsb requires observed finite targets; drop missing target rows or use a model that supports "
            "allow_missing_targets");
  ForecastFrameMetadata irregular;
  irregular.allow_irregular = true;
  EXPECT_EQ(refusal_of(tsb.fit(daily_frame({{"a", {1, 2}}}, irregular))),
            "tsb requires a regular ForecastFrame; use a regularized frame or a model that supports irregular history");
  // Row numbers count across the whole frame: a's two rows are 0 and 1, so b's -2 is row 3.
  EXPECT_EQ(refusal_of(tsb.fit(daily_frame({{"a", {1, 2}}, {"b", {1, -2}}}))),
            "intermittent demand target at row 3 must be non-negative");
  ForecastFrame inf_frame = daily_frame({{"a", {1, 2}}});
  inf_frame.rows[1].target = testing::kInf;
  // Infinity gets its own finite-target message with the row index, unlike the NaN frame above,
  // which gets the missing-target message.
  EXPECT_EQ(refusal_of(tsb.fit(inf_frame)), "intermittent demand target at row 1 must be finite");
  // The earlier fit still answers.
  auto again = tsb.predict(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->predictions.size(), 1u);
  // A state without the series' level is refused at predict.
  IntermittentLevelState broken{daily_frame({{"a", {1}}}), {}};
  EXPECT_EQ(refusal_of(predict_intermittent_levels("croston", broken, 1)),
            "missing intermittent fitted level for series a");
}

// A frame assembled by hand need not hold each series as one run in id
// order: its rows are grouped by series all the same, for both kinds of fit.
TEST(IntermittentForecasters, RowsOutOfSeriesOrderAreGroupedBySeries) {
  // The levels depend on the order of values within each series, so smoothing the rows in frame
  // order instead of per series would give different levels.
  const std::vector<double> a = {3, 0, 0, 4, 0, 1, 0, 0, 2, 5};
  const std::vector<double> b = {1, 2, 0, 0, 0, 6, 0, 1, 0, 3};
  const ForecastFrame sorted = daily_frame({{"a", a}, {"b", b}});
  ForecastFrame mixed{{}, Frequency::Daily, {}};
  for (std::size_t i = 0; i < a.size(); ++i) {
    // b's row is pushed before a's on each day, so the two series alternate with b first.
    mixed.rows.push_back(testing::row("b", testing::day(static_cast<int>(i)), b[i]));
    mixed.rows.push_back(testing::row("a", testing::day(static_cast<int>(i)), a[i]));
  }
  auto tsb_sorted = *new_tsb_forecaster(0.3, 0.2);
  // Copied before either fit, so both start unfitted with the same rates.
  auto tsb_mixed = tsb_sorted;
  ASSERT_TRUE(tsb_sorted.fit(sorted));
  ASSERT_TRUE(tsb_mixed.fit(mixed));
  EXPECT_EQ(tsb_mixed.fitted()->levels, tsb_sorted.fitted()->levels);
  ASSERT_EQ(tsb_mixed.fitted()->levels.size(), 2u);
  auto select_sorted = selector(2);
  auto select_mixed = selector(2);
  ASSERT_TRUE(select_sorted.fit(sorted));
  ASSERT_TRUE(select_mixed.fit(mixed));
  // For selection the whole per-series metadata, methods, losses and levels included, must match
  // between the two row orders.
  EXPECT_EQ(select_mixed.metadata_json().to_compact(), select_sorted.metadata_json().to_compact());
}

TEST(IntermittentForecasters, DefaultHoldoutLengths) {
  // Each pair is a history length and the default holdout it gets; the rows fit one fifth of the
  // length, rounded down, kept between 1 and 8.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> table{{2, 1}, {4, 1}, {5, 1}, {9, 1}, {10, 2},
                                                                   {25, 5}, {40, 8}, {1000, 8}};
  for (auto [m, h] : table) EXPECT_EQ(intermittent_default_holdout(m), h) << m;
  auto f = selector();
  ASSERT_TRUE(f.fit(daily_frame({{"a", std::vector<double>(25, 1.0)}, {"b", std::vector<double>(30, 2.0)}})));
  // 5 matches the 25-row series; the 30-row series alone would give 6, so the holdout follows the
  // shorter history.
  EXPECT_EQ(f.fitted()->holdout_length, 5u);
}

TEST(IntermittentForecasters, SelectionRefusals) {
  auto f = selector(3);
  // The window must be strictly smaller than the shortest history; a window of 3 on 3 rows would
  // leave no training values.
  EXPECT_EQ(refusal_of(f.fit(daily_frame({{"a", {1, 0, 2}}}))),
            "intermittent demand validation_window must be smaller than every series history; minimum history is 3, "
            "got 3");
  auto g = selector();
  // Without a window a series needs two rows, one to train on and one to hold out.
  EXPECT_EQ(refusal_of(g.fit(daily_frame({{"a", {1.0}}}))),
            "intermittent demand selection requires at least two rows per series for a real holdout");
  EXPECT_EQ(refusal_of(g.fit(ForecastFrame{})), "intermittent demand selection requires at least one series");
  // As for the single-method forecasters, the horizon is checked before whether a fit exists.
  EXPECT_EQ(refusal_of(g.predict(0)), "forecast horizon must be positive");
  EXPECT_EQ(refusal_of(g.predict(1)), "intermittent demand forecaster must be fitted");
  EXPECT_EQ(refusal_of(g.fit(daily_frame({{"a", {1, 2}}, {"b", {1, -2}}}))),
            "intermittent demand target at row 3 must be non-negative");
  // The selection forecaster names itself intermittent_demand in the missing-target message.
  EXPECT_EQ(refusal_of(g.fit(daily_frame({{"a", {1, testing::kNaN}}}))),
            "intermittent_demand requires observed finite targets; drop missing target rows or use a model that "
            "supports allow_missing_targets");
}

TEST(IntermittentForecasters, ZeroHoldoutWinsAsSpecified) {
  // Demand only in the training part, a zero holdout: zero scores 0 and wins.
  for (auto objective : {ForecastObjective::Rmse, ForecastObjective::Wape, ForecastObjective::RmseWape}) {
    auto f = selector(std::nullopt, objective);
    // Four rows give a default holdout of 1, so the held-out value is the final 0 and training is
    // {3, 0, 4}.
    ASSERT_TRUE(f.fit(daily_frame({{"a", {3, 0, 4, 0}}})));
    EXPECT_EQ(state_of(f, "a").method, IntermittentMethod::Zero);
    // The zero forecast matches the zero holdout exactly under all three objectives, so its loss
    // is 0 for each.
    EXPECT_EQ(state_of(f, "a").validation_loss, 0.0);
    EXPECT_EQ(state_of(f, "a").level, 0.0);
    EXPECT_EQ(means_of(*f.predict(2), "a"), (std::vector<double>{0.0, 0.0}));
  }
  // An all-zero series: zero alone, loss 0, zero fraction 1.
  auto f = selector();
  ASSERT_TRUE(f.fit(daily_frame({{"z", {0, 0, 0, 0}}})));
  EXPECT_EQ(state_of(f, "z").zero_fraction, 1.0);
  // Every kernel returns 0 on an all-zero history, so all methods tie at loss 0 and Zero is the
  // one kept.
  EXPECT_EQ(state_of(f, "z").method, IntermittentMethod::Zero);
}

TEST(IntermittentForecasters, TieBreaksByMethodCode) {
  // Constant demand 2: Croston's rate is 2 (interval 1), SBA 1.8, TSB 2 x
  // (1 - 0.8^n) < 2; zero loses. Croston and ADIDA (rate of bucket sums 14 / 7)
  // tie at loss 0 and croston, the lower code, wins.
  auto f = selector(1);
  // A window of 1 leaves eight training values, enough for one complete ADIDA bucket of 7, so
  // ADIDA takes part in the tie.
  ASSERT_TRUE(f.fit(daily_frame({{"a", std::vector<double>(9, 2.0)}})));
  EXPECT_EQ(state_of(f, "a").method, IntermittentMethod::Croston);
  EXPECT_EQ(state_of(f, "a").validation_loss, 0.0);
  // The level is the Croston rate, the constant demand 2.
  EXPECT_EQ(state_of(f, "a").level, 2.0);
}

TEST(IntermittentForecasters, AdidaTakesPartFromTheBucketSize) {
  // Training 3, twelve zeros, 4: ADIDA's buckets are [3, 4] and its forecast
  // 3.2 / 7 = 0.457..., Croston's 3.2 / 3.4; a holdout of 0.45 picks ADIDA.
  std::vector<double> y(14, 0.0);
  y[0] = 3.0;
  y[13] = 4.0;
  // The fifteenth value is the single held-out point under window 1; the fourteen before it split
  // into exactly two buckets of 7 with sums 3 and 4.
  y.push_back(0.45);
  auto f = selector(1, ForecastObjective::Rmse);
  ASSERT_TRUE(f.fit(daily_frame({{"a", y}})));
  EXPECT_EQ(state_of(f, "a").method, IntermittentMethod::Adida);
  // With one holdout point RMSE is the absolute error, 3.2 / 7 - 0.45 ≈ 0.0071, below Croston's
  // 3.2 / 3.4 - 0.45 ≈ 0.49 and the zero forecast's 0.45.
  EXPECT_DOUBLE_EQ(state_of(f, "a").validation_loss, 3.2 / 7.0 - 0.45);
  // 8 values with a window of 1 leave 7 training values: adida takes part
  // (one bucket, 7 / 7 = 1, the holdout exactly); 7 values leave 6: it does not.
  const std::vector<double> eight{3, 0, 0, 0, 0, 0, 4, 1};
  // The same forecaster is refit; each successful fit replaces the per-series state.
  ASSERT_TRUE(f.fit(daily_frame({{"a", eight}})));
  EXPECT_EQ(state_of(f, "a").method, IntermittentMethod::Adida);
  EXPECT_EQ(state_of(f, "a").validation_loss, 0.0);
  const std::vector<double> seven{3, 0, 0, 0, 0, 4, 1};
  ASSERT_TRUE(f.fit(daily_frame({{"a", seven}})));
  // Six training values give no complete bucket of 7, so ADIDA is left out and another method is
  // chosen.
  EXPECT_NE(state_of(f, "a").method, IntermittentMethod::Adida);
}

TEST(IntermittentForecasters, SelectionPredictAndMetadata) {
  auto f = selector();
  // Before a fit both the per-series list and the validation window are null.
  EXPECT_EQ(f.metadata_json().to_compact(),
            R"({"adida_bucket_size":7,"alpha":0.2,"beta":0.2,"mode":"intermittent_demand","objective":"wape",)"
            R"("series":null,"validation_window":null})");
  // Series b is given first but a is reported first below; each series has ten values on days 0 to
  // 9.
  ASSERT_TRUE(f.fit(daily_frame({{"b", {0, 3, 0, 0, 2, 0, 1, 0, 0, 4}}, {"a", {1, 1, 0, 1, 1, 0, 1, 1, 1, 1}}})));
  auto result = f.predict(3);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->predictions.size(), 6u);
  EXPECT_EQ(result->predictions[0].series_id, "a");
  // Three horizons per series: a fills indices 0 to 2 and b indices 3 to 5.
  EXPECT_EQ(result->predictions[3].series_id, "b");
  EXPECT_EQ(result->predictions[5].horizon, 3u);
  // b's last history day is day 9, so horizon 3 falls on day 12.
  EXPECT_EQ(result->predictions[5].timestamp, testing::day(12));
  EXPECT_EQ(result->predictions[5].model, "intermittent_demand");
  // Every horizon repeats the series' fitted level.
  EXPECT_EQ(result->predictions[5].mean, state_of(f, "b").level);
  const auto meta = f.metadata_json();
  // With no window set, the metadata reports the default holdout actually used, 2 for ten-row
  // series.
  EXPECT_EQ(meta.find("validation_window")->as_u64(), 2u);
  const auto& series = meta.find("series")->as_array();
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].find("series_id")->as_string(), "a");
  // series[1] is b, whose ten values hold six zeros: 6 / 10 = 0.6.
  EXPECT_DOUBLE_EQ(series[1].find("zero_fraction")->as_f64(), 0.6);
  std::string keys;
  for (const auto& [k, v] : series[0].as_object()) keys += k + ",";
  // The keys come out in sorted order.
  EXPECT_EQ(keys, "level,method,series_id,validation_loss,zero_fraction,");
  // A failing refit keeps the state.
  EXPECT_FALSE(f.fit(daily_frame({{"a", {1.0}}})));
  EXPECT_EQ(f.fitted()->series.size(), 2u);
}

}  // namespace
}  // namespace ostrel::forecast
