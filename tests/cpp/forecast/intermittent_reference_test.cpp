// The intermittent kernels and the per-series selection against the NumPy
// reference of bench/intermittent_reference.py (fixtures/intermittent_reference.json):
// values to 1e-12 relative; the selected method, its loss and its level,
// where the reference's two best losses are more than 1e-9 apart (closer
// ones are ties decided by rounding).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/json/json.hpp"
#include "forecast/intermittent/forecasters.hpp"
#include "local_test_util.hpp"
#include "pwlinear_test_util.hpp"

namespace ostrel::forecast {
namespace {

namespace json = common::json;

// Compares the kernels and the per-series selection with values stored in a JSON fixture. Each
// case runs every method at horizon 1, requiring a refusal where the fixture stores null; then,
// for each objective whose stored margin exceeds 1e-9, it fits a fresh selection forecaster on a
// one-series daily frame and checks holdout length, chosen method, loss and level. expect_close's
// bound is 1e-12 absolute for references up to 1 in size and 1e-12 relative above that.
void expect_close(double ours, double reference, const std::string& what) {
  EXPECT_LE(std::fabs(ours - reference), 1e-12 * std::max(1.0, std::fabs(reference))) << what << ": " << ours
                                                                                      << " vs " << reference;
}

TEST(IntermittentReference, KernelsAndSelectionMatchNumPy) {
  auto doc = json::parse_text(testing::read_piecewise_fixture("intermittent_reference.json"));
  ASSERT_TRUE(doc);
  // Counts the selections actually compared, so a fixture whose margins all fall at or below 1e-9
  // cannot pass with nothing checked.
  std::size_t selections = 0;
  for (const json::Value& c : doc->find("cases")->as_array()) {
    std::vector<double> y;
    for (const json::Value& v : c.find("values")->as_array()) y.push_back(v.as_f64());
    IntermittentDemandConfig config;
    config.alpha = c.find("alpha")->as_f64();
    config.beta = c.find("beta")->as_f64();
    config.adida_bucket_size = c.find("k")->as_u64();
    // The first 60 characters of the case's compact JSON identify it in failure messages.
    const std::string label = c.to_compact().substr(0, 60);
    const std::vector<std::pair<const char*, IntermittentMethod>> methods{
        {"croston", IntermittentMethod::Croston}, {"sba", IntermittentMethod::Sba},
        {"tsb", IntermittentMethod::Tsb}, {"adida", IntermittentMethod::Adida}};
    for (const auto& [key, method] : methods) {
      auto r = forecast_intermittent_method(method, y, 1, config);
      const json::Value& expected = *c.find(key);
      if (expected.is_null()) {
        EXPECT_FALSE(r) << key;
        continue;
      }
      ASSERT_TRUE(r) << key << " " << r.error().message;
      expect_close(r->front(), expected.as_f64(), std::string(key) + " " + label);
    }
    for (const char* objective : {"rmse", "wape", "rmse_wape"}) {
      const json::Value& s = *c.find("selection")->find(objective);
      if (s.find("margin")->as_f64() <= 1e-9) continue;
      // The objective names that key the fixture's selection object are the ones
      // parse_forecast_objective takes.
      config.objective = *parse_forecast_objective(objective);
      // A new forecaster per objective, so no fitted state carries over from another objective's
      // fit.
      auto f = *new_intermittent_demand_forecaster(config);
      ASSERT_TRUE(f.fit(testing::daily_frame({{"a", y}})));
      const IntermittentSeriesState& state = f.fitted()->series.at("a");
      EXPECT_EQ(f.fitted()->holdout_length, c.find("holdout")->as_u64());
      EXPECT_EQ(intermittent_method_name(state.method), s.find("method")->as_string()) << objective << " " << label;
      expect_close(state.validation_loss, s.find("loss")->as_f64(), std::string("loss ") + objective);
      expect_close(state.level, s.find("level")->as_f64(), std::string("level ") + objective);
      ++selections;
    }
  }
  EXPECT_GE(selections, 60u);
}

}  // namespace
}  // namespace ostrel::forecast
