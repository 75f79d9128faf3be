#include <cmath>

#include <gtest/gtest.h>

#include "common/json/json.hpp"
#include "neural/forecasting/neural_panel/components.hpp"
#include "panel_test_util.hpp"

namespace ostrel::neural {
namespace {

TEST(NeuralPanelQuantilesReport, PathsUnderTheirSeries) {
  NeuralPanelConfig c = testing::small_config();
  c.quantiles = {0.9, 0.1};
  auto f = *new_neural_panel_forecaster(c);
  EXPECT_EQ(neural_panel_quantiles_json(f, 2).error(), "NeuralPanelForecaster must be fit before predict");
  const auto frame = testing::daily_panel({{"b", 20}, {"a", 20}}, [](int s, int i) { return 5.0 + s + std::sin(i * 0.7); });
  ASSERT_TRUE(fit_neural_panel(f, frame).has_value());
  const auto text = neural_panel_quantiles_json(f, 3);
  ASSERT_TRUE(text.has_value()) << text.error();
  const auto paths = *forecast_quantile_paths(f, 3, nullptr);
  EXPECT_EQ(text->rfind("{\n  \"quantile_levels\": [\n    0.1,\n    0.5,\n    0.9\n  ],\n  \"series\": {\n    \"a\": [\n", 0),
            0u)
      << *text;
  const auto v = *common::json::parse_text(*text);
  const auto& a = v.find("series")->find("a")->as_array();
  ASSERT_EQ(a.size(), 3u);
  for (std::size_t h = 0; h < 3; ++h)
    for (std::size_t q = 0; q < 3; ++q) EXPECT_EQ(a[h].as_array()[q].as_f64(), paths.at("a")[h][q]);
  // Horizon 0: every series with an empty list.
  EXPECT_EQ(*common::json::parse_text(*neural_panel_quantiles_json(f, 0)),
            *common::json::parse_text(R"({"quantile_levels":[0.1,0.5,0.9],"series":{"a":[],"b":[]}})"));
}

}  // namespace
}  // namespace ostrel::neural
