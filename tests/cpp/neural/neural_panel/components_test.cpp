/*
 * Tests the JSON reports of a fitted neural panel forecaster: quantile paths, per-step components
 * and per-row history components. Each test first checks the refusal before fit, then fits a small
 * daily panel. It then compares every report value with the direct call that should produce it:
 * forecast_quantile_paths, predict_neural_panel or fitted_rows. Other checks cover key order,
 * pretty-printed layout and the refusals for a zero or huge horizon and for missing fitted state.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "neural/forecasting/neural_panel/components.hpp"
#include "panel_test_util.hpp"

namespace ostrel::neural {
namespace {

// The levels {0.9, 0.1} come back sorted with 0.5 added. The series keys are sorted too, so "a"
// comes before "b" even though the frame lists "b" first.
TEST(NeuralPanelQuantilesReport, PathsUnderTheirSeries) {
  NeuralPanelConfig c = testing::small_config();
  c.quantiles = {0.9, 0.1};
  auto f = *new_neural_panel_forecaster(c);
  EXPECT_EQ(neural_panel_quantiles_json(f, 2).error().display(), "invalid input: NeuralPanelForecaster must be fit before predict");
  const auto frame = testing::daily_panel({{"b", 20}, {"a", 20}}, [](int s, int i) { return 5.0 + s + std::sin(i * 0.7); });
  ASSERT_TRUE(fit_neural_panel(f, frame).has_value());
  const auto text = neural_panel_quantiles_json(f, 3);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  const auto paths = *forecast_quantile_paths(f, 3, nullptr);
  // The exact prefix fixes the pretty layout: two-space indent, one number per line, and
  // "quantile_levels" before "series".
  EXPECT_EQ(text->rfind("{\n  \"quantile_levels\": [\n    0.1,\n    0.5,\n    0.9\n  ],\n  \"series\": {\n    \"a\": [\n", 0),
            0u)
      << *text;
  const auto v = *common::json::parse_text(*text);
  const auto& a = v.find("series")->find("a")->as_array();
  ASSERT_EQ(a.size(), 3u);
  // Each horizon holds one value per level, in level order. Each value must equal
  // forecast_quantile_paths exactly.
  for (std::size_t h = 0; h < 3; ++h)
    for (std::size_t q = 0; q < 3; ++q) EXPECT_EQ(a[h].as_array()[q].as_f64(), paths.at("a")[h][q]);
  // Horizon 0: every series with an empty list.
  EXPECT_EQ(*common::json::parse_text(*neural_panel_quantiles_json(f, 0)),
            *common::json::parse_text(R"({"quantile_levels":[0.1,0.5,0.9],"series":{"a":[],"b":[]}})"));
}

}  // namespace
}  // namespace ostrel::neural

namespace ostrel::neural {
namespace {

// Weekly order 1 in multiplicative mode adds one sin and one cos column, so there are two
// multiplicative contributions. The single promo event gives the one additive contribution.
TEST(NeuralPanelComponentsReport, StepsSplitThePrediction) {
  NeuralPanelConfig c = testing::small_config();
  c.quantiles = {0.1, 0.5, 0.9};
  c.weekly_fourier_order = 1;
  c.seasonality_mode = PanelComponentMode::Multiplicative;
  c.events["promo"] = {0};
  auto f = *new_neural_panel_forecaster(c);
  EXPECT_EQ(neural_panel_components_json(f, 2, nullptr).error().display(), "invalid input: NeuralPanelForecaster must be fit before predict");
  const auto frame = testing::daily_panel({{"a", 30}, {"b", 24}}, [](int s, int i) { return 8.0 + s + std::sin(i * 0.9); },
                                          [](int, int i) { return forecast::Covariates{{"event:promo:0", i % 4 == 0 ? 1.0 : 0.0}}; });
  ASSERT_TRUE(fit_neural_panel(f, frame).has_value());
  EXPECT_EQ(neural_panel_components_json(f, 0, nullptr).error().display(), "invalid input: forecast horizon must be positive");
  // 2^62 steps for 2 series fail the memory estimate. The message names both the horizon and the
  // series count.
  EXPECT_EQ(neural_panel_components_json(f, std::uint64_t{1} << 62, nullptr).error().message,
            "components report of horizon 4611686018427387904 for 2 series needs more than this machine's memory");
  // The copy loses only the target tail of "b", and the refusal names that series.
  auto no_tails = f;
  no_tails.target_tails.erase("b");
  EXPECT_EQ(neural_panel_components_json(no_tails, 1, nullptr).error().display(), "invalid input: missing fitted target tail for series 'b'");
  const auto text = neural_panel_components_json(f, 3, nullptr);
  ASSERT_TRUE(text.has_value()) << text.error().display();
  const auto v = *common::json::parse_text(*text);
  const auto predicted = *predict_neural_panel(f, 3);
  for (const auto& p : predicted.predictions) {
    const auto& rec = v.find("series")->find(p.series_id)->as_array()[p.horizon - 1];
    EXPECT_EQ(rec.find("horizon")->as_u64(), p.horizon);
    // The report's prediction is compared with predict_neural_panel only up to n_forecasts steps.
    // Index 1 of the three levels is the median, which must equal the prediction at every step.
    if (p.horizon <= c.n_forecasts) { EXPECT_EQ(rec.find("prediction")->as_f64(), p.mean) << p.series_id << p.horizon; }
    EXPECT_EQ(rec.find("quantiles")->as_array()[1].as_f64(), rec.find("prediction")->as_f64());
    const auto& mult = rec.find("feature_contributions")->find("multiplicative")->as_object();
    EXPECT_EQ(mult.size(), 2u);
    EXPECT_EQ(rec.find("feature_contributions")->find("additive")->as_object().size(), 1u);
  }
  // Keys of a step record in ascending order.
  const auto first = text->find("\"a\": [\n      {\n");
  ASSERT_NE(first, std::string::npos);
  std::string keys;
  // The parsed object lists keys in ascending order, and the raw text keeps that order as well.
  for (const auto& [k, x] : v.find("series")->find("a")->as_array()[0].as_object()) keys += k + ",";
  EXPECT_EQ(keys,
            "additive_total,ar_component,feature_contributions,horizon,lagged_regressor_component,median_scaled,"
            "multiplicative_total,prediction,quantiles,timestamp,trend,");
  EXPECT_LT(text->find("\"additive_total\""), text->find("\"trend\""));
}

}  // namespace
}  // namespace ostrel::neural

namespace ostrel::neural {
namespace {

// One lagged regressor x with two lags goes through one hidden layer of width 2. The history
// report has one record per fitted row. Its residual is actual minus fitted, and its prediction
// equals fitted.
TEST(NeuralPanelHistoryReport, RowsSplitTheFittedValue) {
  NeuralPanelConfig c = testing::small_config();
  c.quantiles = {0.25, 0.5};
  c.lagged_regressors["x"] = 2;
  c.lagged_reg_layers = {2};
  auto f = *new_neural_panel_forecaster(c);
  EXPECT_EQ(neural_panel_history_components_json(f).error().display(), "invalid input: NeuralPanelForecaster must be fit before predict");
  const auto frame = testing::daily_panel({{"a", 15}, {"b", 12}}, [](int s, int i) { return 3.0 + s + std::cos(i * 0.8); },
                                          [](int, int i) { return forecast::Covariates{{"x", std::sin(i * 0.3)}}; });
  ASSERT_TRUE(fit_neural_panel(f, frame).has_value());
  const auto v = neural_panel_history_components(f);
  ASSERT_TRUE(v.has_value()) << v.error().display();
  for (const char* id : {"a", "b"}) {
    const auto& recs = v->find("series")->find(id)->as_array();
    ASSERT_EQ(recs.size(), f.fitted_rows.at(id).size());
    for (std::size_t o = 0; o < recs.size(); ++o) {
      const auto& r = recs[o];
      EXPECT_EQ(r.find("index")->as_u64(), o);
      EXPECT_EQ(r.find("series_id")->as_string(), id);
      EXPECT_EQ(r.find("actual")->as_f64(), f.fitted_rows.at(id)[o].target);
      EXPECT_EQ(r.find("residual")->as_f64(), r.find("actual")->as_f64() - r.find("fitted")->as_f64());
      EXPECT_EQ(r.find("prediction")->as_f64(), r.find("fitted")->as_f64());
      // The first n_lags rows have no full lag window, so their autoregressive and
      // lagged-regressor parts are zero. The last row must have a nonzero AR part.
      if (o < c.n_lags) {
        EXPECT_EQ(r.find("ar_component")->as_f64(), 0.0);
        EXPECT_EQ(r.find("lagged_regressor_component")->as_f64(), 0.0);
      }
    }
    EXPECT_NE(recs.back().find("ar_component")->as_f64(), 0.0);
  }
  // The JSON text is exactly the pretty form of the value report.
  EXPECT_EQ(*neural_panel_history_components_json(f), v->to_pretty());
  auto no_rows = f;
  no_rows.fitted_rows.erase("b");
  EXPECT_EQ(neural_panel_history_components(no_rows).error().display(), "invalid input: missing fitted rows for series 'b'");
}

}  // namespace
}  // namespace ostrel::neural
