/*
 * Checks the forecasting routines that pick rows per series out of a ForecastFrame, window lagged
 * covariates, turn numerator and denominator sums into feature effects, seed key offsets,
 * standardize values and build future feature matrices. Most cases share the small four-row frame
 * below, so the expected counts and values can be traced by hand. Results follow the order of the
 * requested ids, and the tests pin what happens on absent, repeated and moved-in inputs.
 */
#include "neural/forecasting/routines.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/pool.hpp"

namespace ostrel::neural {
namespace {

// Midnight of day d in a fixed first month. The result of from_civil is dereferenced unchecked, so
// d must be a valid day.
common::DateTime day(unsigned d) { return *common::DateTime::from_civil({2024, 1, d, 0, 0, 0, 0}); }

// Series a has rows on days 1 to 3 and carries covariate x only on days 1 and 3. Series b has one
// row on day 1. The rows are interleaved, so a's last row is at index 3, not at the end of its own
// run.
forecast::ForecastFrame frame() {
  forecast::ForecastFrame f;
  f.rows.push_back({"a", day(1), 1.0, {{"x", 10.0}}});
  f.rows.push_back({"b", day(1), 5.0, {}});
  f.rows.push_back({"a", day(2), 2.0, {}});
  f.rows.push_back({"a", day(3), 3.0, {{"x", 30.0}}});
  return f;
}

TEST(ForecastRoutines, RowsCountsAndLastRowsPerSeries) {
  const auto f = frame();
  // The ids are out of frame order and include an id with no rows, so each result must follow this
  // list rather than the frame.
  const std::vector<std::string> ids{"b", "none", "a"};
  const auto counts = series_row_counts(f, ids);
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0].count, 1u);
  EXPECT_EQ(counts[1].count, 1u);  // absent series count 1
  EXPECT_EQ(counts[2].count, 3u);
  // An absent id still gets an entry, with no rows.
  const auto rows = collect_series_rows(f, ids);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[1].rows.empty());
  EXPECT_EQ(rows[2].rows.back(), f.rows[3]);
  // Here absent ids are dropped, so three ids give two entries.
  const auto last = last_series_rows(f, std::span<const std::string>(ids));
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].series_id, "b");
  EXPECT_EQ(last[1].series_id, "a");
  EXPECT_EQ(last[1].row, f.rows[3]);
  // Rows moved out of a frame given up equal the copies; a repeated id
  // gets its rows once.
  const std::vector<std::string> repeated{"a", "b", "a"};
  // The temporary frame takes the rvalue overload, which moves the rows out instead of copying
  // them.
  const auto moved = collect_series_rows(forecast::ForecastFrame(f), repeated);
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[0].rows, rows[2].rows);
  EXPECT_EQ(moved[1].rows, rows[0].rows);
  EXPECT_EQ(moved[2].series_id, "a");
  EXPECT_TRUE(moved[2].rows.empty());
  // The rvalue id list must give the same rows as the span overload.
  auto consumed = last_series_rows(f, std::vector<std::string>(ids));
  ASSERT_EQ(consumed.size(), 2u);
  EXPECT_EQ(consumed[1].row, last[1].row);
}

TEST(ForecastRoutines, LaggedWindows) {
  const auto f = frame();
  // Window 0 asks for nothing, and 9 is longer than series a's three rows.
  const std::map<std::string, std::uint64_t> windows{{"x", 2}, {"y", 0}, {"z", 9}};
  const std::vector<std::string> ids{"a"};
  const auto lag = series_lagged_covariates(f, ids, windows);
  ASSERT_EQ(lag.size(), 1u);
  const auto& w = lag[0].second;
  ASSERT_EQ(w.size(), 3u);
  // Series a's last two rows are day 2, which has no x, and day 3, where x is 30. The gap shows up
  // as nullopt rather than being skipped.
  EXPECT_EQ(w[0].second, (std::vector<std::optional<double>>{std::nullopt, 30.0}));
  EXPECT_TRUE(w[1].second.empty());
  EXPECT_EQ(w[2].second.size(), 3u);  // longer than the series: every row
  // With no windows requested, each series gets an empty list.
  EXPECT_TRUE(series_lagged_covariates(f, ids, {})[0].second.empty());
}

TEST(ForecastRoutines, FeatureEffectsAtSmallDenominators) {
  std::vector<FutureFeatureSpec> specs(4);
  for (std::size_t i = 0; i < 4; ++i) specs[i].name = "f" + std::to_string(i);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The four denominators hit four edge cases in turn: zero, ordinary, NaN and one that vanishes
  // when added to 1e-6 in double.
  const std::vector<double> den{0.0, 1.0, nan, 1e-30};
  const std::vector<double> num{5.0, 2.0, 1.0, 1.0};
  // A NaN denominator yields nothing, like one too small to lift 1e-6.
  const auto g = global_feature_effects(specs, den, num);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].name, "f1");
  // Only f1 survives, at 2 / (1 + 1e-6).
  EXPECT_EQ(g[0].value, 2.0 / 1.000001);
  NeuralPanelConfig cfg;
  cfg.local_l2 = 0.0;
  const auto l0 = local_feature_effects(specs, den, num, cfg);
  ASSERT_EQ(l0.size(), 1u);
  // With local_l2 at 0 the local effects reduce to the global ones.
  EXPECT_EQ(l0[0].value, g[0].value);
  cfg.local_l2 = 1.0;
  const std::map<std::string, std::vector<double>> nums{{"s1", num}, {"s2", num}};
  const std::map<std::string, std::vector<double>> dens{{"s2", {1.0}}};
  // The results are ordered by map key, s1 then s2. s1 has no denominators, so each of its
  // features counts 0 + l2 = 1 and all four are kept.
  const auto per = series_local_feature_effects(specs, cfg, nums, dens);
  ASSERT_EQ(per.size(), 2u);
  ASSERT_EQ(per[0].second.size(), 4u);  // absent denominators count 0
  EXPECT_EQ(per[0].second[0].value, 5.0 / (1.0 + 1e-6));
  // s2's only denominator 1.0 belongs to f0 and adds to l2, giving 5 / 2.000001.
  EXPECT_EQ(per[1].second[0].value, 5.0 / (1.0 + 1.0 + 1e-6));
}

TEST(ForecastRoutines, KeyOffsetsAndStandardizedTails) {
  const std::vector<std::string> keys{"a", "b"};
  // With these arguments the k-th key, counting from 1, gets 0.01·sin(0.019·k).
  const auto o = initial_key_offsets(keys, 0, 0.019);
  EXPECT_EQ(o[0].value, 0.01 * std::sin(0.019));
  EXPECT_EQ(o[1].value, 0.01 * std::sin(0.038));
  EXPECT_EQ(o[1].key, "b");
  // Each value becomes (v − 1) / 2: (3 − 1) / 2 = 1 and (5 − 1) / 2 = 2.
  const auto s = standardize_series_values({{"k", {3.0, 5.0}}}, StandardScaler{1.0, 2.0});
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].values, (std::vector<double>{1.0, 2.0}));
}

}  // namespace
}  // namespace ostrel::neural

namespace ostrel::neural {
namespace {

TEST(ForecastRoutines, FutureFeatureRowsAndTheMissingRegressorText) {
  std::vector<FutureFeatureSpec> specs(2);
  specs[0].kind = FutureFeatureSpec::Kind::Event;
  specs[0].name = "promo";
  specs[1].kind = FutureFeatureSpec::Kind::Regressor;
  specs[1].name = "price";
  // The features come out in spec order, event first and then regressor.
  const NeuralPanelConfig cfg;
  std::vector<forecast::ForecastRow> rows;
  rows.push_back({"s", day(1), 1.0, {{"price", 2.5}}});
  rows.push_back({"s", day(2), 1.0, {{"price", 3.0}, {"promo", 1.0}}});
  auto ok = future_feature_rows(rows, specs, cfg);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(*ok, (std::vector<double>{0.0, 2.5, 1.0, 3.0}));  // row-major; a missing event is 0
  // A NaN regressor at index 2 comes before the row with no price at index 3. The _at variant must
  // report the first failure with its row index and the bare error.
  rows.push_back({"s", day(3), 1.0, {{"price", NAN}}});
  rows.push_back({"t", day(4), 1.0, {}});
  auto bad = future_feature_rows_at(rows, specs, cfg);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().row, 2u);
  EXPECT_EQ(bad.error().error,
            NeuralError::invalid_argument("covariate 'price' has a missing (NaN) value for series s at 2024-01-03 00:00:00"));
  // Once the NaN row is gone, the first failure is series t's missing price.
  rows.erase(rows.begin() + 2);
  auto missing = future_feature_rows(rows, specs, cfg);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), NeuralError::invalid_argument(
                                 "invalid input: invalid argument: missing required covariate 'price' for series t at "
                                 "2024-01-04 00:00:00"));
  const std::map<std::string, double> weights{{"price", 0.5}};
  // There is one entry per spec, in spec order: null where the spec's name has no weight,
  // otherwise a pointer to the weight.
  const auto refs = resolve_feature_spec_refs(weights, std::span<const FutureFeatureSpec>(specs));
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0], nullptr);
  EXPECT_EQ(*refs[1], 0.5);
}

}  // namespace
}  // namespace ostrel::neural
