// The piecewise-linear seasonal forecaster end to end (fit on frames,
// predict with intervals, save and load) and its uncertainty arithmetic,
// checked against NumPy rebuilds committed as constants.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "common/time/text.hpp"
#include "data_test_util.hpp"
#include "forecast/normal_quantile.hpp"
#include "forecast/pwlinear/check.hpp"
#include "forecast/pwlinear/components.hpp"
#include "forecast/pwlinear/forecaster.hpp"
#include "forecast/pwlinear/predict.hpp"
#include "forecast/pwlinear/uncertainty.hpp"
#include "pwlinear_predict_fixture.hpp"

namespace ostrel::forecast::testing {
namespace {

// Two daily series with a weekly wave; s2 ends in a row whose target is missing.
ForecastFrame predict_frame() {
  ForecastFrame f;
  f.frequency = Frequency::Daily;
  // Series a gets days 0 to 29 and series b days 0 to 24, and then one more b row on day 25 whose
  // target is NaN, for 56 rows in all.
  for (int d = 0; d < 30; ++d) f.rows.push_back(row("a", day(d), 10.0 + 0.5 * d + std::sin(d * 0.9) + 0.1 * (d % 3)));
  for (int d = 0; d < 25; ++d) f.rows.push_back(row("b", day(d), 3.0 - 0.2 * d + std::cos(d * 1.3)));
  f.rows.push_back(row("b", day(25), kNaN));
  // Without this flag the NaN-target row would not be allowed to stay in the frame, and the
  // expectations below count that row in the history but not in the fitted frame.
  f.metadata.allow_missing_targets = true;
  return f;
}

// Two interval levels give each prediction two intervals, so 6 predictions carry 12 intervals. 200
// samples make the samples document for 2 series and 2 steps hold 800 records.
PiecewiseLinearSeasonalConfig predict_config() {
  PiecewiseLinearSeasonalConfig c;
  c.changepoints = 3;
  c.weekly_fourier_order = 0;  // raised to 3 by the 14-day rule
  c.interval_levels = {0.8, 0.95};
  c.uncertainty_samples = 200;
  return c;
}

TEST(PiecewisePredict, FitPredictWithIntervalsAndArtifactRoundTrip) {
  PiecewiseLinearSeasonalForecaster f(predict_config(), std::nullopt);
  ASSERT_TRUE(f.fit(predict_frame()));
  // The history spans 29 days, past the 14-day threshold checked in
  // AutomaticFourierOrdersAtInclusiveThresholds, so fitting writes weekly order 3 back into the
  // forecaster's own config.
  EXPECT_EQ(f.config.weekly_fourier_order, 3u);
  ASSERT_TRUE(f.fitted->history_frame);
  // The history keeps all 56 rows, including b's NaN row, while the fitted frame holds the 55 rows
  // with observed targets.
  EXPECT_EQ(f.fitted->history_frame->rows.size(), 56u);
  EXPECT_EQ(f.fitted->frame.rows.size(), 55u);
  // The anchor of b is its last row even though that target is missing, so b's forecasts start on
  // day 26 rather than day 25.
  EXPECT_EQ(f.fitted->anchor_timestamp_by_series.at("b"), day(25));

  auto r = f.predict(3);
  ASSERT_TRUE(r) << r.error().display();
  // 2 series times 3 steps, with series a first; the index-3 check for b relies on that order.
  ASSERT_EQ(r->predictions.size(), 6u);
  ASSERT_EQ(r->intervals.size(), 12u);
  EXPECT_EQ(r->predictions[0].timestamp, day(30));
  EXPECT_EQ(r->predictions[3].series_id, "b");
  EXPECT_EQ(r->predictions[3].timestamp, day(26));  // one step after the missing row
  for (const auto& p : r->predictions) EXPECT_EQ(p.model, "piecewise_linear_seasonal");
  // Intervals are laid out prediction by prediction with two levels each, so interval i belongs to
  // prediction i / 2. Index 0 is the 0.8 level and index 1 the 0.95 level of the first prediction.
  for (std::size_t i = 0; i < r->intervals.size(); ++i) {
    const auto& iv = r->intervals[i];
    const auto& p = r->predictions[i / 2];
    EXPECT_LT(iv.lower, p.mean);
    EXPECT_GT(iv.upper, p.mean);
  }
  // Wider at the higher level.
  EXPECT_LT(r->intervals[1].lower, r->intervals[0].lower);

  // Saving and reloading must reproduce predictions, intervals, samples and history components
  // exactly, so all of them must be fully determined by what the saved text carries.
  auto text = f.to_json();
  ASSERT_TRUE(text) << text.error().display();
  auto loaded = PiecewiseLinearSeasonalForecaster::from_json(*text);
  ASSERT_TRUE(loaded) << loaded.error().display();
  auto again = loaded->predict(3);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->predictions, r->predictions);
  EXPECT_EQ(again->intervals, r->intervals);
  auto s1 = piecewise_linear_seasonal_samples(f, 2);
  auto s2 = piecewise_linear_seasonal_samples(*loaded, 2);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->to_compact(), s2->to_compact());
  auto h1 = piecewise_linear_seasonal_history_components(f);
  auto h2 = piecewise_linear_seasonal_history_components(*loaded);
  ASSERT_TRUE(h1 && h2);
  EXPECT_EQ(h1->to_compact(), h2->to_compact());
}

TEST(PiecewisePredict, RefusalsInOrder) {
  PiecewiseLinearSeasonalForecaster f(predict_config(), std::nullopt);
  // When unfitted, predict reports the missing fit before it looks at the horizon, whereas the
  // samples function checks the horizon first.
  EXPECT_EQ(f.predict(0).error().message, "forecaster must be fitted before predict");
  EXPECT_EQ(piecewise_linear_seasonal_samples(f, 0).error().message, "forecast horizon must be positive");
  ASSERT_TRUE(f.fit(predict_frame()));
  EXPECT_EQ(f.predict(0).error().message, "forecast horizon must be positive");
  // 3000000000 fails the plain horizon limit. 2147483647 passes that limit and is refused by the
  // later size check, whose message carries the record count.
  EXPECT_EQ(f.predict(3000000000ull).error().message, "forecast horizon is too large");
  // A count whose rows cannot exist is refused, never allocated.
  auto huge = f.predict(2147483647u);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().message.find("do not fit in memory"), std::string::npos);

  ForecastFrame all_missing = predict_frame();
  for (auto& r : all_missing.rows)
    if (r.series_id == "b") r.target = kNaN;
  // The forecaster is already fitted, so before holds the config with the weekly order already
  // raised, and a failing fit must leave that config unchanged.
  const auto before = f.config;
  auto failed = f.fit(all_missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "piecewise_linear_seasonal requires at least one observed target row for series b");
  EXPECT_TRUE(f.config == before);
}

TEST(PiecewisePredict, AutomaticFourierOrdersAtInclusiveThresholds) {
  struct Case {
    Frequency frequency;
    int span_steps;
    std::uint64_t yearly, weekly, daily;
  };
  // Each case puts one row at day 0 and another row span_steps steps later on a different series,
  // so the thresholds apply to the span of the whole frame. The thresholds are inclusive: 730 days
  // give yearly 10, 14 days give weekly 3 and 48 hours give daily 4, while one step less gives 0.
  // 105 weeks is 735 days.
  const std::vector<Case> cases = {{Frequency::Daily, 730, 10, 3, 0},
                                   {Frequency::Daily, 729, 0, 3, 0},
                                   {Frequency::Daily, 14, 0, 3, 0},
                                   {Frequency::Daily, 13, 0, 0, 0},
                                   {Frequency::Weekly, 105, 10, 0, 0},  // 735 days
                                   {Frequency::Hourly, 48, 0, 0, 4},
                                   {Frequency::Hourly, 47, 0, 0, 0}};
  PiecewiseLinearSeasonalConfig c;
  c.weekly_fourier_order = 0;
  for (const Case& k : cases) {
    // Step length in seconds: 3600 for hourly, 86400 for daily, and 604800 (seven days) otherwise.
    const std::int64_t step = k.frequency == Frequency::Hourly ? 3600 : k.frequency == Frequency::Daily ? 86400 : 604800;
    ForecastFrame f;
    f.frequency = k.frequency;
    f.rows = {row("x", day(0), 1.0), row("y", *day(0).checked_add_seconds(step * k.span_steps), 2.0)};
    const auto w = piecewise_fit_config(c, f);
    EXPECT_EQ(w.yearly_fourier_order, k.yearly) << k.span_steps;
    EXPECT_EQ(w.weekly_fourier_order, k.weekly) << k.span_steps;
    EXPECT_EQ(w.daily_fourier_order, k.daily) << k.span_steps;
  }
  // With automatic weekly seasonality off, a 20-day span keeps weekly order 0. With it on, an
  // order already set to 2 is kept rather than replaced by 3.
  c.auto_weekly_seasonality = false;
  ForecastFrame f;
  f.rows = {row("x", day(0), 1.0), row("x", day(20), 2.0)};
  EXPECT_EQ(piecewise_fit_config(c, f).weekly_fourier_order, 0u);
  c.weekly_fourier_order = 2;
  c.auto_weekly_seasonality = true;
  EXPECT_EQ(piecewise_fit_config(c, f).weekly_fourier_order, 2u);
}

// NumPy rebuild (uint64 FNV-1a, SplitMix64 output, Acklam, Laplace quantile).
TEST(PiecewiseUncertainty, DrawsMatchNumpyBitForBit) {
  EXPECT_EQ(piecewise_series_hash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(piecewise_series_hash("s1"), 0x08d8ff07b578d149ull);
  EXPECT_EQ(piecewise_series_hash("store-42"), 0xd4ba5f134dcc729full);
  const std::uint64_t h = piecewise_series_hash("s1");
  const std::uint64_t seed = 14172296343723622691ull;
  struct Draw {
    std::uint64_t step, index;
    double normal, laplace;
  };
  // The draws depend only on series hash, step, seed, noise policy and sample index. Each row
  // compares both policies at the same inputs with exact equality, so any change in the order of
  // the arithmetic shows up.
  const std::vector<Draw> draws = {{1, 0, -1.1468313431784443, -1.3805058166514952},
                                   {1, 1, -1.6207553813252857, -2.2531274306764915},
                                   {4, 7, 0.6983256813457075, 0.7236609421272792},
                                   {30, 999, 0.10959292232210532, 0.09131273379665962}};
  for (const Draw& d : draws) {
    EXPECT_EQ(piecewise_trend_noise(h, d.step, seed, PiecewiseLinearNoise::Normal, d.index), d.normal);
    EXPECT_EQ(piecewise_trend_noise(h, d.step, seed, PiecewiseLinearNoise::Laplace, d.index), d.laplace);
  }
  const std::vector<std::pair<double, double>> acklam = {
      {1e-10, -6.36134089949508},   {0.01, -2.326347874388028}, {0.02425, -1.9729610490848712},
      {0.3, -0.5244005132792953},   {0.5, 0.0},                 {0.9, 1.2815515641401563},
      {0.99, 2.326347874388028},    {1 - 1e-12, 7.0344869026843035}};
  // inverse_normal_cdf is compared exactly across both tails and the centre. 0.02425 lies on the
  // boundary between the approximation's tail and central pieces, and 0.5 must give exactly 0.
  for (const auto& [p, z] : acklam) EXPECT_EQ(inverse_normal_cdf(p), z) << p;
  // Probabilities 0 and 1 map to the infinities, and a NaN input gives NaN.
  EXPECT_EQ(inverse_normal_cdf(0.0), -kInf);
  EXPECT_EQ(inverse_normal_cdf(1.0), kInf);
  EXPECT_TRUE(std::isnan(inverse_normal_cdf(kNaN)));
}

TEST(PiecewiseUncertainty, QuantilesAndBounds) {
  const std::vector<double> one = {4.0};
  // A single value is every quantile of itself.
  EXPECT_EQ(sample_quantile(one, 0.1), 4.0);
  const std::vector<double> v = {-1.0, 0.0, 3.0};
  // The result interpolates linearly on the sorted list at position q × (n − 1). Level 0.5 lands
  // on index 1 (0.0), and 0.75 lands on 1.5, halfway between 0 and 3, which gives 1.5. A level
  // above 1 returns the largest value.
  EXPECT_EQ(sample_quantile(v, 0.5), 0.0);
  EXPECT_EQ(sample_quantile(v, 0.75), 1.5);
  EXPECT_EQ(sample_quantile(v, 2.0), 3.0);
  std::vector<double> mixed = {1.0, -0.0, kNaN, 0.0, -kInf, -2.0};
  // The total order puts −inf first, −0.0 before +0.0, and NaN last, so the list becomes −inf, −2,
  // −0.0, 0.0, 1, NaN.
  sort_total_order(mixed);
  EXPECT_EQ(mixed[0], -kInf);
  EXPECT_TRUE(std::signbit(mixed[2]) && mixed[2] == 0.0);
  EXPECT_FALSE(std::signbit(mixed[3]));
  EXPECT_TRUE(std::isnan(mixed[5]));
  // Level 0 without draws is the point itself; logistic bounds stay inside.
  const auto [lo, hi] = link_interval_bounds({}, 10.0, 0.0, PiecewiseLinearGrowth::Logistic, 0.0, 1.0, 0.0);
  EXPECT_EQ(lo, 5.0);
  EXPECT_EQ(hi, 5.0);
  const auto [l2, h2] = link_interval_bounds({}, 10.0, 0.0, PiecewiseLinearGrowth::Logistic, 0.0, 1e6, 0.95);
  EXPECT_GE(l2, 0.0);
  EXPECT_LE(h2, 10.0);
  // 2.5 equals 10 × 0.5 × 0.5, the slope of the logistic curve at its midpoint for these
  // arguments, and linear growth has slope 1. ShockAdjustmentAndLogisticScale below sees the link
  // standard error scaled by that same 2.5.
  EXPECT_EQ(logistic_mean_slope(10.0, 0.0, PiecewiseLinearGrowth::Logistic, 0.0), 2.5);
  EXPECT_EQ(logistic_mean_slope(10.0, 0.0, PiecewiseLinearGrowth::Linear, 0.0), 1.0);
}

TEST(PiecewiseUncertainty, SelectedQuantilesAreThoseOfTheSortedDraws) {
  // Laplace-like draws of both signs with ties, long enough to be bucketed,
  // and lists that take the whole sort: short, non-finite, one value, a
  // range that overflows.
  std::vector<double> laplace;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    const double u = piecewise_uniform(i * 7919);
    // Inverse-Laplace transform of a uniform, scaled by 4 and rounded to hundredths so that many
    // draws tie.
    laplace.push_back(std::round((u < 0.5 ? std::log(2.0 * u) : -std::log(2.0 * (1.0 - u))) * 400.0) / 100.0);
  }
  std::vector<double> zeros(200, 0.0);
  // Every third zero is negative and one value is a tiny positive, so the selection must order
  // signed zeros the way the total order does.
  for (std::size_t i = 0; i < zeros.size(); i += 3) zeros[i] = -0.0;
  zeros[7] = 1e-300;
  std::vector<double> wide(laplace);
  // These two extremes make the range, maximum minus minimum, overflow to infinity.
  wide[3] = 1.7e308;
  wide[9] = -1.7e308;
  std::vector<double> with_nan(laplace);
  // NaN and −inf must land where the total order puts them.
  with_nan[100] = kNaN;
  with_nan[200] = -kInf;
  const std::vector<std::vector<double>> lists = {laplace, zeros, wide, with_nan, std::vector<double>(500, 2.5),
                                                  {3.0, -1.0, 2.0}, {5.0}};
  // 0.5004 sits just past the median, and levels 0 and 1 pick the extremes.
  const std::vector<double> levels = {0.0, 0.001, 0.025, 0.1, 0.25, 0.5, 0.5004, 0.75, 0.9, 0.975, 0.999, 1.0};
  for (std::size_t k = 0; k < lists.size(); ++k) {
    std::vector<double> sorted = lists[k];
    sort_total_order(sorted);
    const DrawQuantiles selected(lists[k], levels);
    for (const double q : levels) {
      const double want = sample_quantile(sorted, q);
      const double got = selected.at(q);
      // Bits are compared, so 0.0 and −0.0 differ, and any two NaNs count as equal.
      EXPECT_TRUE(std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want) ||
                  (std::isnan(got) && std::isnan(want)))
          << k << " " << q << ": " << got << " vs " << want;
    }
  }
  // An empty draw list yields no quantiles at all.
  EXPECT_TRUE(DrawQuantiles({}, levels).empty());
}

// The order statistics picked from the draws' bits must be those of the
// whole drawn list, bit for bit, on both scales and both noise policies:
// many steps (a few of which nearly tie at a wanted rank and draw the list
// whole), lists of one, two and 63 draws, spreads that underflow to zero
// or overflow to infinity, and prediction-scale factors that leave no list.
TEST(PiecewiseUncertainty, TrendDrawQuantilesAreThoseOfTheWholeList) {
  const std::vector<double> levels = {0.0, 0.001, 0.025, 0.1, 0.25, 0.5, 0.5004, 0.75, 0.9, 0.975, 0.999, 1.0};
  struct Case {
    PiecewiseLinearNoise policy;
    std::uint64_t samples;
    std::uint64_t steps;
    double delta_scale;
    double slope;
  };
  const std::vector<Case> cases = {
      {PiecewiseLinearNoise::Laplace, 1000, 3000, 0.05, 1.0},  {PiecewiseLinearNoise::Normal, 1000, 1500, 0.05, 0.37},
      {PiecewiseLinearNoise::Laplace, 1, 20, 0.05, 1.0},        {PiecewiseLinearNoise::Normal, 2, 20, 0.05, 1.0},
      {PiecewiseLinearNoise::Laplace, 63, 200, 0.05, 2.5},      {PiecewiseLinearNoise::Laplace, 5000, 40, 0.05, 1.0},
      {PiecewiseLinearNoise::Laplace, 1000, 30, 1e-320, 1.0},   {PiecewiseLinearNoise::Normal, 1000, 30, 1e-320, 1.0},
      {PiecewiseLinearNoise::Laplace, 1000, 30, 1e306, 1.0},    {PiecewiseLinearNoise::Laplace, 1000, 5, 0.05, 0.0},
      {PiecewiseLinearNoise::Laplace, 1000, 5, 0.05, kNaN},     {PiecewiseLinearNoise::Laplace, 1000, 5, 0.05, kInf},
  };
  auto same = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b));
  };
  // One buffer is reused for every step, so each call to piecewise_trend_draws must leave in it
  // only that step's draws.
  PiecewiseTrendDraws whole;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& cs = cases[k];
    PiecewiseLinearSeasonalConfig c;
    c.uncertainty_samples = cs.samples;
    c.trend_uncertainty_policy = cs.policy;
    for (std::uint64_t step = 1; step <= cs.steps; ++step) {
      // Each case gets its own series hash and so draws its own noise.
      const PiecewiseTrendDrawInputs in{piecewise_series_hash("series-" + std::to_string(k)), step,
                                        100.0 + static_cast<double>(step), 100.0, cs.delta_scale, cs.slope};
      piecewise_trend_draws(in, c, whole);
      for (const bool prediction_scale : {false, true}) {
        // The response list holds the prediction-scale draws, and the link list holds the rest.
        const std::vector<double>& list = prediction_scale ? whole.response : whole.link;
        const DrawQuantiles want(list, levels);
        const DrawQuantiles got = piecewise_trend_draw_quantiles(in, c, prediction_scale, levels);
        // Both sides must agree on whether a list exists before any quantile is compared.
        ASSERT_EQ(got.empty(), want.empty()) << k << " " << step;
        if (want.empty()) continue;
        for (const double q : levels)
          ASSERT_TRUE(same(got.at(q), want.at(q)))
              << k << " step " << step << " q " << q << ": " << got.at(q) << " vs " << want.at(q);
      }
    }
  }
  // No spread, no draws.
  PiecewiseLinearSeasonalConfig flat;
  flat.growth = PiecewiseLinearGrowth::Flat;
  // Flat growth yields no trend draws even with a nonzero delta scale.
  EXPECT_TRUE(piecewise_trend_draw_quantiles({1, 1, 101.0, 100.0, 0.05, 1.0}, flat, false, levels).empty());
}

TEST(PiecewiseCheck, CustomSeasonalityMayNotTakeAFixedComponentKey) {
  // The three names come from the seasonal, event and trend families, and each is refused with the
  // same message shape.
  for (const char* key : {"yearly", "events", "trend_linear"}) {
    PiecewiseLinearSeasonalConfig c;
    c.custom_seasonalities = {{key, 30.0, 2, std::nullopt, std::nullopt, std::nullopt}};
    auto r = check_piecewise_linear_seasonal_config(c);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message,
              std::string("custom seasonality name ") + key + " is reserved for the fixed component key of that name");
  }
}

namespace json = common::json;

// The mean and timestamp text of step h of a daily series, computed apart
// from the JSON outputs.
struct ExpectedStep {
  double mean = 0.0;
  std::string timestamp;
};
// Rebuilds step h with piecewise_step_prediction directly, dating it a whole day per horizon after
// the last timestamp, so it fits only daily series. On any failure it records a non-fatal failure
// and returns an empty mean and timestamp, so the caller's comparisons fail as well.
ExpectedStep expected_step(const PiecewiseLinearSeasonalForecaster& f, const std::string& id, std::uint64_t h) {
  const auto& series = f.fitted->series.at(id);
  const auto layout = piecewise_seasonal_design_layout(f.config, series.changepoints.size(), id);
  EXPECT_TRUE(layout);
  if (!layout) return {};
  const PiecewiseSeriesContext ctx{&id, &series, &f.config, &*layout};
  std::vector<double> row(layout->feature_count);
  const auto ts = series.last_timestamp.checked_add_seconds(static_cast<std::int64_t>(h) * 86400);
  EXPECT_TRUE(ts);
  if (!ts) return {};
  const auto step = piecewise_step_prediction(ctx, *ts, h, row);
  EXPECT_TRUE(step);
  if (!step) return {};
  return {step->prediction.mean, common::seconds_text(*ts)};
}

// An output text read back; it must already be the canonical compact form
// (keys ascending, no whitespace).
json::Value read_output(const boosting::CoreResult<std::string>& text) {
  // A failed or unparseable text records a failure and yields a default value, whose lookups then
  // fail in the caller.
  if (!text) {
    ADD_FAILURE() << text.error().display();
    return json::Value();
  }
  auto doc = json::parse_text(*text);
  if (!doc) {
    ADD_FAILURE() << "unreadable output text";
    return json::Value();
  }
  // Re-serialising the parsed document and matching it to the text proves that the text was
  // already canonical.
  EXPECT_EQ(doc->to_compact(), *text);
  return std::move(*doc);
}

std::vector<std::string> member_keys(const json::Value& object) {
  std::vector<std::string> keys;
  // Keys come in the object's own iteration order; the expected lists are ascending, which matches
  // the canonical form.
  for (const auto& [key, value] : object.as_object()) keys.push_back(key);
  return keys;
}

// The quantiles text users get: records series by series, step by step, one
// per level in list order, carrying the step's mean and timestamp; within a
// step the prediction never falls as the level rises. The same for every
// growth, the configured, given and empty level lists, with and without
// draws, and several series written apart and joined.
TEST(PiecewiseOutputs, QuantilesTextRecordsInOrder) {
  PiecewiseLinearSeasonalForecaster two(predict_config(), std::nullopt);
  ASSERT_TRUE(two.fit(predict_frame()));
  // The fitted two-series forecaster, plus one single-series reference forecaster per growth.
  // models holds copies, so config changes made below leave two untouched.
  std::vector<PiecewiseLinearSeasonalForecaster> models = {two};
  for (auto growth : {PiecewiseLinearGrowth::Linear, PiecewiseLinearGrowth::Logistic, PiecewiseLinearGrowth::Flat})
    models.push_back(reference::piecewise_reference_forecaster(growth));
  const std::vector<double> given = {0.999, 0.001, 0.5, 0.5004};
  const std::vector<double> none;
  constexpr std::uint64_t kHorizon = 5;
  for (auto& f : models) {
    f.config.quantile_levels = {0.1, 0.5, 0.9};
    // With 0, 1 and 300 draws, the document must keep the same shape even with no draws.
    for (std::uint64_t samples : {0u, 1u, 300u}) {
      f.config.uncertainty_samples = samples;
      // Three level sources: none (the configured 0.1, 0.5, 0.9), an unsorted list with two levels
      // only 0.0004 apart, and an empty list that must produce no records.
      for (const auto& levels : {std::optional<std::span<const double>>(),
                                 std::optional<std::span<const double>>(given),
                                 std::optional<std::span<const double>>(none)}) {
        const std::vector<double> used =
            levels ? std::vector<double>(levels->begin(), levels->end()) : f.config.quantile_levels;
        const json::Value doc = read_output(piecewise_linear_seasonal_quantiles_json(f, kHorizon, levels));
        ASSERT_EQ(member_keys(doc), (std::vector<std::string>{"columns", "model", "quantile_levels", "records"}));
        EXPECT_EQ(doc.find("columns")->to_compact(),
                  R"(["series_id","timestamp","horizon","quantile","prediction","mean"])");
        EXPECT_EQ(doc.find("model")->as_string(), "piecewise_linear_seasonal");
        const auto& listed = doc.find("quantile_levels")->as_array();
        ASSERT_EQ(listed.size(), used.size());
        for (std::size_t j = 0; j < used.size(); ++j) EXPECT_EQ(listed[j].as_f64(), used[j]);
        const auto& records = doc.find("records")->as_array();
        // One record per series, step and level; for the two-series model with 3 levels that is 2
        // × 5 × 3 = 30.
        ASSERT_EQ(records.size(), f.fitted->series.size() * kHorizon * used.size());
        std::size_t at = 0;
        // Records follow the fitted series map's order, then steps, then levels in list order.
        for (const auto& [id, series] : f.fitted->series) {
          for (std::uint64_t h = 1; h <= kHorizon; ++h) {
            const ExpectedStep e = expected_step(f, id, h);
            for (std::size_t j = 0; j < used.size(); ++j) {
              const json::Value& r = records[at++];
              ASSERT_EQ(member_keys(r), (std::vector<std::string>{"horizon", "mean", "prediction", "quantile",
                                                                  "series_id", "timestamp"}));
              EXPECT_EQ(r.find("series_id")->as_string(), id);
              EXPECT_EQ(r.find("horizon")->as_u64(), h);
              EXPECT_EQ(r.find("timestamp")->as_string(), e.timestamp);
              EXPECT_EQ(r.find("mean")->as_f64(), e.mean);
              EXPECT_EQ(r.find("quantile")->as_f64(), used[j]);
              ASSERT_TRUE(r.find("prediction")->is_number());
            }
            // Levels rise and fall within a list; the predictions follow them.
            const std::size_t first = at - used.size();
            // Every pair is compared by level rather than only neighbours, so the check also holds
            // for the unsorted list.
            for (std::size_t i = 0; i < used.size(); ++i)
              for (std::size_t j = 0; j < used.size(); ++j)
                if (used[i] < used[j]) {
                  EXPECT_LE(records[first + i].find("prediction")->as_f64(),
                            records[first + j].find("prediction")->as_f64());
                }
          }
        }
      }
    }
  }
  // The refusals, in order: horizon, levels, fitted, then size.
  const std::vector<double> repeated = {0.5, 0.5};
  // Horizon 0 is reported even though the levels also repeat. With horizon 3, the repeat is
  // reported.
  EXPECT_EQ(piecewise_linear_seasonal_quantiles_json(two, 0, std::span<const double>(repeated)).error().message,
            "forecast horizon must be positive");
  EXPECT_EQ(piecewise_linear_seasonal_quantiles_json(two, 3, std::span<const double>(repeated)).error().message,
            "quantile levels must be unique");
  // 2 to the 40th steps passes the level check and fails the horizon limit.
  EXPECT_EQ(piecewise_linear_seasonal_quantiles_json(two, 1ull << 40, std::span<const double>(given)).error().message,
            "forecast horizon is too large");
  PiecewiseLinearSeasonalForecaster unfitted(predict_config(), std::nullopt);
  // An unfitted model with a valid horizon and the default levels reaches the fit check.
  EXPECT_EQ(piecewise_linear_seasonal_quantiles_json(unfitted, 3, std::nullopt).error().message,
            "forecaster must be fitted before predict");
}

}  // namespace
}  // namespace ostrel::forecast::testing

namespace ostrel::forecast::testing {
namespace {

// A hand-made linear series: intercept 2, slope 0.5, no other columns.
struct StepFixture {
  PiecewiseLinearSeasonalConfig config;
  FittedPiecewiseLinearSeasonalSeries series;
  std::string id = "s";
  // Two coefficients, intercept then slope, with day 9 as the last observed day. There are no
  // changepoints, residuals or covariance unless a case sets them.
  StepFixture() {
    config.weekly_fourier_order = 0;
    series.start_timestamp = day(0);
    series.last_timestamp = day(9);
    series.last_elapsed_days = 9.0;
    series.coefficients = {2.0, 0.5};
    series.feature_count = 2;
  }
  // The layout is rebuilt on each call, so config changes made between calls take effect. Step h
  // is dated day 9 + h.
  PiecewiseStep run(std::uint64_t h) {
    auto layout = piecewise_seasonal_design_layout(config, 0, id);
    std::vector<double> row(layout->feature_count);
    const PiecewiseSeriesContext ctx{&id, &series, &config, &*layout};
    auto step = piecewise_step_prediction(ctx, day(9 + static_cast<int>(h)), h, row);
    EXPECT_TRUE(step) << step.error().display();
    return *step;
  }
};

TEST(PiecewiseStep, ShockAdjustmentAndLogisticScale) {
  StepFixture f;
  f.series.residuals = {9.0, 0.5, 0.3, 0.2};
  f.config.residual_shock_window = 3;
  f.config.residual_shock_scale = 1.0;
  f.config.residual_shock_decay = 0.5;
  // With window 3, scale 1 and decay 0.5, step 1 gives a shock of 1/3 and step 3 gives 1/12, which
  // is 1/3 × 0.5 × 0.5, one halving per step after the first. The small mixed-sign residuals that
  // follow give no shock.
  EXPECT_DOUBLE_EQ(f.run(1).shock, 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(f.run(3).shock, 1.0 / 12.0);
  f.series.residuals = {0.5, -0.3, 0.2};
  EXPECT_EQ(f.run(1).shock, 0.0);

  // Adjustments are keyed by step. The per-series map gives 3 at step 2, the shared map gives 2 at
  // step 1, and a step found in neither map, such as 4, gets factor 1.
  f.config.trend_adjustments_by_series["s"][2] = 3.0;
  f.config.trend_adjustments[1] = 2.0;
  const PiecewiseStep s1 = f.run(1);  // t = 10, T = 7, K from the shared map
  EXPECT_EQ(s1.adjustment, 2.0);
  // At t = 10 the trend is 2 + 0.5 × 10 = 7, and factor 2 makes the mean 7 + 2 × 7 − 7 = 14. The
  // expression is written in that order because the equality is exact.
  EXPECT_EQ(s1.prediction.mean, ((7.0 + 2.0 * 7.0) - 7.0));
  EXPECT_EQ(f.run(2).adjustment, 3.0);
  EXPECT_EQ(f.run(4).adjustment, 1.0);

  StepFixture g;
  g.config.growth = PiecewiseLinearGrowth::Logistic;
  g.config.cap = 10.0;
  g.series.coefficients = {0.0, 0.0};
  g.series.coefficient_covariance = {{1.0, 0.0}, {0.0, 0.0}};
  g.series.transformed_residual_scale = 0.5;
  const PiecewiseStep s = g.run(1);
  // Zero coefficients put the link at 0, so the logistic mean is halfway to the cap of 10.
  EXPECT_EQ(s.prediction.mean, 5.0);
  EXPECT_EQ(s.prediction.link_coefficient_std_error, 0.5);
  // The response-scale error is the link error times 2.5, the logistic slope at the midpoint for
  // cap 10.
  EXPECT_EQ(s.prediction.coefficient_std_error, 2.5 * 0.5);
  g.series.coefficient_covariance = {{1.0}};  // not square of the row
  // A 1 × 1 covariance does not match the two-column row, and the standard error then comes out as
  // 0.
  EXPECT_EQ(g.run(1).prediction.coefficient_std_error, 0.0);
}

TEST(PiecewiseComponents, EmptySumsAreNegativeZeroAndEventOffsetsKeyed) {
  PiecewiseLinearSeasonalConfig c;
  c.weekly_fourier_order = 0;
  const std::vector<double> x = {1.0, 2.0};
  const std::vector<double> b = {3.0, 0.5};
  auto v = decompose_piecewise_seasonal_components(x, b, 0, c);
  ASSERT_TRUE(v);
  // x · b = 1 × 3 + 2 × 0.5 = 4, all of it in trend_linear. Every sum with no terms prints as
  // −0.0, so empty sums start from negative zero.
  EXPECT_EQ(v->to_compact(),
            R"({"changepoint_delta":-0.0,"daily":-0.0,"event_total":-0.0,"event_window_offsets":{},"events":{},)"
            R"("non_trend_total":-0.0,"regressor_total":-0.0,"regressors":{},"seasonal_total":-0.0,)"
            R"("trend_linear":4.0,"weekly":-0.0,"yearly":-0.0})");
  // A promo event at day 3 with offsets −1 through +1 adds three columns after the two trend
  // columns.
  c.events = {{"promo", day(3), -1, 1}};
  const std::vector<double> xe = {1.0, 2.0, 0.0, 1.0, 0.0};
  const std::vector<double> be = {3.0, 0.5, 0.25, 0.75, 1.5};
  auto e = decompose_piecewise_seasonal_components(xe, be, 0, c);
  ASSERT_TRUE(e);
  // Only the middle event column is nonzero, so 1 × 0.75 lands on promo[+0], while the other two
  // give 0 × 0.25 and 0 × 1.5. Keys sort as text, so the '+' offsets come before '-'.
  EXPECT_EQ(e->find("event_window_offsets")->to_compact(), R"({"promo[+0]":0.75,"promo[+1]":0.0,"promo[-1]":0.0})");
  EXPECT_EQ(e->find("events")->to_compact(), R"({"promo":0.75})");
  // With the event configured, the two-column x no longer matches the feature count and is
  // refused.
  EXPECT_EQ(decompose_piecewise_seasonal_components(x, b, 0, c).error().message,
            "piecewise seasonal component decomposition received mismatched feature dimensions");
}

TEST(PiecewiseMetadata, KeysBeforeAndAfterFit) {
  PiecewiseLinearSeasonalForecaster f(predict_config(), std::nullopt);
  f.config.trend_adjustments[2] = 1.5;
  // Keys 2 and 10 show that adjustments are written under text keys, sorted as text so that "10"
  // comes before "2".
  f.config.trend_adjustments[10] = 2.0;
  const auto before = f.metadata_json();
  // The key count is the same before and after fitting; values that need a fit, such as
  // residual_rmse, are null until then.
  EXPECT_EQ(before.as_object().size(), 51u);
  EXPECT_TRUE(before.find("residual_rmse")->is_null());
  EXPECT_EQ(before.find("growth")->as_string(), "linear");
  EXPECT_EQ(before.find("trend_adjustments")->to_compact(), R"({"10":2.0,"2":1.5})");
  ASSERT_TRUE(f.fit(predict_frame()));
  const auto after = f.metadata_json();
  EXPECT_EQ(after.as_object().size(), 51u);
  EXPECT_TRUE(after.find("residual_rmse")->is_number());
  // The metadata reports the fitted config, including the weekly order the fit raised.
  EXPECT_EQ(after.find("weekly_fourier_order")->as_u64(), 3u);
}

TEST(PiecewiseOutputs, SamplesAndQuantilesJson) {
  PiecewiseLinearSeasonalForecaster f(predict_config(), std::nullopt);
  ASSERT_TRUE(f.fit(predict_frame()));
  const std::vector<double> bad = {0.5, 0.5};
  EXPECT_EQ(piecewise_linear_seasonal_quantiles(f, 2, std::span<const double>(bad)).error().message,
            "quantile levels must be unique");
  const std::vector<double> levels = {0.9, 0.1};
  auto q = piecewise_linear_seasonal_quantiles(f, 2, std::span<const double>(levels));
  ASSERT_TRUE(q);
  // Levels stay in the order given, not sorted.
  EXPECT_EQ(q->find("quantile_levels")->to_compact(), "[0.9,0.1]");
  const auto& records = q->find("records")->as_array();
  // 2 series × 2 steps × 2 levels. Record 0 is level 0.9 and record 1 is level 0.1 of the same
  // step, so the first must exceed the second.
  ASSERT_EQ(records.size(), 8u);
  EXPECT_GT(records[0].find("prediction")->as_f64(), records[1].find("prediction")->as_f64());
  auto a = piecewise_linear_seasonal_samples(f, 2);
  auto b = piecewise_linear_seasonal_samples(f, 2);
  ASSERT_TRUE(a && b);
  // Two calls give identical samples, so the draws repeat from call to call.
  EXPECT_EQ(a->to_compact(), b->to_compact());
  EXPECT_EQ(a->find("records")->as_array().size(), 2u * 2u * 200u);
  f.config.uncertainty_samples = 0;
  auto none = piecewise_linear_seasonal_samples(f, 2);
  ASSERT_TRUE(none);
  // With no samples the document still opens with its columns and keeps an empty records list.
  EXPECT_EQ(none->to_compact().substr(0, 11), R"({"columns":)");
  EXPECT_TRUE(none->find("records")->as_array().empty());
}

// The samples text users get: the draws of every series, step and sample in
// that order, each carrying the step's mean and timestamp; outside logistic
// growth a sample is the mean plus its three draws. The same for every
// growth and for several series written apart and joined.
TEST(PiecewiseOutputs, SamplesTextRecordsInOrder) {
  PiecewiseLinearSeasonalForecaster two(predict_config(), std::nullopt);
  ASSERT_TRUE(two.fit(predict_frame()));
  std::vector<PiecewiseLinearSeasonalForecaster> models = {two};
  for (auto growth : {PiecewiseLinearGrowth::Linear, PiecewiseLinearGrowth::Logistic, PiecewiseLinearGrowth::Flat})
    models.push_back(reference::piecewise_reference_forecaster(growth));
  constexpr std::uint64_t kHorizon = 4;
  for (auto& f : models) {
    const bool logistic = f.config.growth == PiecewiseLinearGrowth::Logistic;
    for (std::uint64_t samples : {0u, 1u, 37u}) {
      f.config.uncertainty_samples = samples;
      const json::Value doc = read_output(piecewise_linear_seasonal_samples_json(f, kHorizon));
      ASSERT_EQ(member_keys(doc), (std::vector<std::string>{"columns", "model", "records", "sample_count"}));
      EXPECT_EQ(doc.find("columns")->to_compact(),
                R"(["series_id","timestamp","horizon","sample","prediction","mean","residual_draw",)"
                R"("coefficient_draw","trend_draw"])");
      EXPECT_EQ(doc.find("model")->as_string(), "piecewise_linear_seasonal");
      // sample_count echoes the configured count, including 0.
      EXPECT_EQ(doc.find("sample_count")->as_u64(), samples);
      const auto& records = doc.find("records")->as_array();
      // For a reference forecaster with 37 samples this is 1 × 4 × 37 = 148 records.
      ASSERT_EQ(records.size(), f.fitted->series.size() * kHorizon * samples);
      std::size_t at = 0;
      for (const auto& [id, series] : f.fitted->series) {
        for (std::uint64_t h = 1; h <= kHorizon; ++h) {
          const ExpectedStep e = expected_step(f, id, h);
          for (std::uint64_t i = 0; i < samples; ++i) {
            const json::Value& r = records[at++];
            ASSERT_EQ(member_keys(r),
                      (std::vector<std::string>{"coefficient_draw", "horizon", "mean", "prediction", "residual_draw",
                                                "sample", "series_id", "timestamp", "trend_draw"}));
            EXPECT_EQ(r.find("series_id")->as_string(), id);
            EXPECT_EQ(r.find("horizon")->as_u64(), h);
            EXPECT_EQ(r.find("sample")->as_u64(), i);
            EXPECT_EQ(r.find("timestamp")->as_string(), e.timestamp);
            EXPECT_EQ(r.find("mean")->as_f64(), e.mean);
            if (!logistic) {
              // The sum is formed as residual, then coefficient, then trend, because the
              // comparison is exact.
              EXPECT_EQ(r.find("prediction")->as_f64(),
                        ((e.mean + r.find("residual_draw")->as_f64()) + r.find("coefficient_draw")->as_f64()) +
                            r.find("trend_draw")->as_f64());
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(piecewise_linear_seasonal_samples_json(two, 0).error().message, "forecast horizon must be positive");
  // A text that could not be held twice is refused before any record is made.
  two.config.uncertainty_samples = 1ull << 40;
  EXPECT_EQ(piecewise_linear_seasonal_samples_json(two, 5).error().message,
            "forecast horizon is too large: 2 x 5 x 1099511627776 records do not fit in memory");
}

}  // namespace
}  // namespace ostrel::forecast::testing
