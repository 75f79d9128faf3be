/*
 * Tests NeuralPanelConfig checks: the normal form of the quantile list, the order in which
 * validation reports its first failure, and exact matching of option texts. Validation also
 * rewrites the quantiles in place, which the last check of the second test relies on.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "neural/forecasting/neural_panel/config.hpp"

namespace ostrel::neural {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The normal form sorts the levels, removes duplicates and always adds 0.5, so an empty list
// becomes {0.5}. A value 1e-13 from 0.95 collapses onto 0.95. 1e-13 itself comes back as 0.0,
// although 0.0 is refused as input: the range check runs on the raw value.
TEST(NeuralPanelConfig, QuantilesTakeTheirNormalForm) {
  const std::vector<std::pair<std::vector<double>, std::vector<double>>> cases = {
      {{0.9, 0.1, 0.1}, {0.1, 0.5, 0.9}},
      {{0.5}, {0.5}},
      {{}, {0.5}},
      {{0.95, 0.9500000000001}, {0.5, 0.95}},
      {{1e-13}, {0.0, 0.5}},
  };
  for (const auto& [in, want] : cases) {
    auto got = normalize_panel_quantiles(in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
  // The interval is open: 0 and 1 are refused, as are NaN and negatives.
  for (double bad : {0.0, 1.0, kNaN, -0.2})
    EXPECT_EQ(normalize_panel_quantiles({bad}).error().display(),
              "invalid argument: quantiles must be finite values in (0, 1)");
}

TEST(NeuralPanelConfig, ValidationReportsTheFirstFailureInOrder) {
  using Edit = void (*)(NeuralPanelConfig&);
  // Cases that break two fields fix which check runs first: n_forecasts before epochs, and epochs
  // before quantiles. A message that names a seasonality quotes its name as given.
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](NeuralPanelConfig& c) { c.n_forecasts = 0; c.epochs = 0; }, "n_forecasts must be positive"},
      {[](NeuralPanelConfig& c) { c.changepoints_range = 0.0; }, "changepoints_range must be in (0, 1]"},
      {[](NeuralPanelConfig& c) { c.changepoints_range = 1.0000001; }, "changepoints_range must be in (0, 1]"},
      {[](NeuralPanelConfig& c) { c.changepoints_range = kNaN; }, "changepoints_range must be in (0, 1]"},
      {[](NeuralPanelConfig& c) { c.local_l2 = -1e-9; }, "local_l2 must be finite and non-negative"},
      {[](NeuralPanelConfig& c) { c.epochs = 0; c.quantiles = {1.0}; }, "epochs must be positive"},
      {[](NeuralPanelConfig& c) { c.learning_rate = 0.0; }, "learning_rate must be finite and positive"},
      {[](NeuralPanelConfig& c) { c.weight_decay = INFINITY; }, "weight_decay must be finite and non-negative"},
      {[](NeuralPanelConfig& c) { c.lagged_reg_layers = {3, 0}; }, "network layer sizes must be positive"},
      {[](NeuralPanelConfig& c) { c.custom_seasonalities["hourly"] = {24.0, 0}; },
       "custom seasonality 'hourly' must have positive period and order"},
      {[](NeuralPanelConfig& c) { c.custom_seasonalities["hourly"] = {-1.0, 2}; },
       "custom seasonality 'hourly' must have positive period and order"},
      {[](NeuralPanelConfig& c) { c.custom_seasonalities[""] = {24.0, 1}; },
       "custom seasonality names must not be empty"},
      {[](NeuralPanelConfig& c) { c.custom_seasonality_conditions[""] = std::nullopt; },
       "custom seasonality condition names must not be empty"},
      {[](NeuralPanelConfig& c) { c.custom_seasonality_conditions["peak"] = ""; },
       "custom seasonality 'peak' condition name must not be empty"},
      {[](NeuralPanelConfig& c) { c.lagged_regressors["x"] = 0; },
       "lagged regressors require non-empty names and positive lags"},
      {[](NeuralPanelConfig& c) { c.quantiles = {0.5, kNaN}; }, "quantiles must be finite values in (0, 1)"},
  };
  for (const auto& [edit, message] : cases) {
    NeuralPanelConfig c;
    edit(c);
    auto r = validate_neural_panel_config(c);
    ASSERT_FALSE(r.has_value()) << message;
    EXPECT_EQ(r.error().display(), "invalid argument: " + message);
  }
  // Boundary values that pass: zero lags, changepoints_range exactly 1, and local_l2 of -0.0,
  // which counts as non-negative. Validation stores the normalised quantiles back into the config.
  NeuralPanelConfig ok;
  ok.n_lags = 0;
  ok.changepoints_range = 1.0;
  ok.local_l2 = -0.0;
  ok.quantiles = {0.9, 0.1};
  ASSERT_TRUE(validate_neural_panel_config(ok).has_value());
  EXPECT_EQ(ok.quantiles, (std::vector<double>{0.1, 0.5, 0.9}));
}

// Matching is exact, so case and leading spaces count. "huber", "l2", "l1" and "quantile" map to
// SmoothL1, Mse, Mae and Pinball. A refused text is quoted with its quote, backslash and newline
// escaped.
TEST(NeuralPanelConfig, OptionTextsAreMatchedExactly) {
  EXPECT_EQ(parse_panel_trend("none").value(), PanelTrend::Off);
  EXPECT_EQ(parse_panel_trend("linear").value(), PanelTrend::PiecewiseLinear);
  EXPECT_EQ(parse_panel_component_mode("multiplicative").value(), PanelComponentMode::Multiplicative);
  EXPECT_EQ(parse_global_local_mode("glocal").value(), GlobalLocalMode::Glocal);
  EXPECT_EQ(parse_panel_loss("huber").value(), PanelLoss::SmoothL1);
  EXPECT_EQ(parse_panel_loss("l2").value(), PanelLoss::Mse);
  EXPECT_EQ(parse_panel_loss("l1").value(), PanelLoss::Mae);
  EXPECT_EQ(parse_panel_loss("quantile").value(), PanelLoss::Pinball);
  EXPECT_EQ(parse_panel_trend("Linear").error().message, "unknown NeuralPanel trend mode \"Linear\"");
  EXPECT_EQ(parse_panel_component_mode(" additive").error().message, "unknown NeuralPanel component mode \" additive\"");
  EXPECT_EQ(parse_global_local_mode("a\"b\\").error().message, "unknown NeuralPanel global/local mode \"a\\\"b\\\\\"");
  EXPECT_EQ(parse_panel_loss("l\n").error().message, "unknown NeuralPanel loss \"l\\n\"");
}

}  // namespace
}  // namespace ostrel::neural
