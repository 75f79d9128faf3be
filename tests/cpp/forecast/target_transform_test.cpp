// Relabelling, log1p rows, the scaler and log1p wrappers, and the objective parser.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "data_test_util.hpp"
#include "forecast/lag/lag_forecaster.hpp"
#include "forecast/transform/target_transform.hpp"

namespace ostrel::forecast {
namespace {

using testing::day;
using testing::refusal_of;
using testing::row;

// An inner forecaster that records the frames it is fitted with and forecasts
// a fixed mean per series (one step per horizon after day 100); it can be
// told to fail its next fit.
struct Recorded {
  // Each frame a successful fit received, in call order. It is shared through a shared_ptr so the
  // test can still read it after the forecaster has been moved into a wrapper.
  std::vector<ForecastFrame> frames;
  // While true, every fit refuses with "inner refused" and records nothing. It is never reset, so
  // each later fit refuses too.
  bool fail_next_fit = false;
};

class FixedInner final : public CandidateForecaster {
 public:
  // means gives one fixed forecast per series id; model is both the name() and the label put on
  // each prediction row.
  FixedInner(std::shared_ptr<Recorded> recorded, std::map<std::string, double> means, std::string model = "fixed")
      : recorded_(std::move(recorded)), means_(std::move(means)), model_(std::move(model)) {}
  CoreResult<void> fit(const ForecastFrame& frame) override {
    // The refusal returns before push_back, so a refused fit leaves frames as it was.
    if (recorded_->fail_next_fit) return boosting::invalid_input("inner refused");
    recorded_->frames.push_back(frame);
    return {};
  }
  // Ignores anything it was fitted with. Rows follow the std::map order of series ids, with
  // horizons 1..horizon inside each id at timestamps day(100 + h), so a horizon of 0 gives no
  // rows.
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override {
    std::vector<ForecastPrediction> out;
    for (const auto& [id, mean] : means_)
      for (std::uint64_t h = 1; h <= horizon; ++h) out.push_back({id, day(100 + static_cast<int>(h)), h, model_, mean});
    return forecast_result_from_predictions(std::move(out));
  }
  std::string_view name() const override { return model_; }
  common::json::Value metadata_json() const override {
    return common::json::Value::object({{"model", common::json::Value::string(model_)}});
  }

 private:
  std::shared_ptr<Recorded> recorded_;
  std::map<std::string, double> means_;
  std::string model_;
};

// Builds a daily frame in which each series starts at day(0), grouped in map key order. Because
// the function returns a value, it checks success with EXPECT rather than ASSERT.
ForecastFrame frame_with(const std::map<std::string, std::vector<double>>& series) {
  std::vector<ForecastRow> rows;
  for (const auto& [id, y] : series)
    for (std::size_t i = 0; i < y.size(); ++i) rows.push_back(row(id, day(static_cast<int>(i)), y[i]));
  auto f = new_forecast_frame(std::move(rows), Frequency::Daily, {});
  EXPECT_TRUE(f.has_value());
  return std::move(f).value();
}

// Targets in the frame's row order, e.g. a, a, b, b, b, c for the scaler test.
std::vector<double> targets(const ForecastFrame& f) {
  std::vector<double> out;
  for (const auto& r : f.rows) out.push_back(r.target);
  return out;
}

TEST(RelabelTest, KeepsOrderAndKeysAndMapsMeans) {
  const std::vector<ForecastPrediction> in = {{"b", day(3), 2, "inner", 1.5}, {"a", day(1), 1, "inner", -3.0},
                                              {"a", day(2), 1, "other", 0.0}};
  // An identity mapping shows that relabelling replaces only the model name. The input order (b
  // before a) is kept, not sorted.
  const auto same = relabel_predictions(in, "autostats_bank", [](double m) { return m; });
  ASSERT_EQ(same.size(), 3u);
  for (std::size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(same[i].series_id, in[i].series_id);
    EXPECT_EQ(same[i].timestamp, in[i].timestamp);
    EXPECT_EQ(same[i].horizon, in[i].horizon);
    EXPECT_EQ(same[i].model, "autostats_bank");
    EXPECT_EQ(same[i].mean, in[i].mean);
  }
  // clamped_expm1 inverts log1p and floors at zero: 1.5 gives expm1(1.5); -3 would give about
  // -0.95 and becomes 0; 0 stays 0; NaN also becomes 0.
  const auto clamped = relabel_predictions(in, "log1p_lag", clamped_expm1);
  EXPECT_DOUBLE_EQ(clamped[0].mean, std::expm1(1.5));
  EXPECT_EQ(clamped[1].mean, 0.0);  // not expm1(-3)
  EXPECT_EQ(clamped[2].mean, 0.0);
  EXPECT_EQ(clamped_expm1(testing::kNaN), 0.0);
}

TEST(RelabelTest, Log1pRows) {
  const std::vector<ForecastRow> rows = {row("a", day(0), 0.0, {{"p", 1.0}}), row("a", day(1), std::expm1(2.0)),
                                         row("a", day(2), testing::kNaN), row("a", day(3), -0.0)};
  // Zero maps to zero and covariates are carried over unchanged. NaN passes through, -0.0 keeps
  // its sign bit, and any negative target refuses the whole call.
  auto out = log1p_rows(rows);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)[0].target, 0.0);
  EXPECT_EQ((*out)[0].covariates, rows[0].covariates);
  EXPECT_DOUBLE_EQ((*out)[1].target, 2.0);
  EXPECT_TRUE(std::isnan((*out)[2].target));
  EXPECT_TRUE(std::signbit((*out)[3].target));
  EXPECT_EQ(refusal_of(log1p_rows({row("a", day(0), 1.0), row("a", day(1), -0.5)})),
            "log1p target transform requires nonnegative targets");
  // An empty series id comes back as "__single__".
  auto single = log1p_rows({row("", day(0), 1.0)});
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ((*single)[0].series_id, "__single__");
}

TEST(LocalScalerTest, StandardisesPerSeriesAndMapsForecastsBack) {
  auto rec = std::make_shared<Recorded>();
  LocalStandardScalerForecaster f(std::make_unique<FixedInner>(rec, std::map<std::string, double>{{"a", 0.5}, {"b", 2.0}}),
                                  "scaled_lag", 1e-6);
  // Series a {1, 3} has mean 2 and population scale sqrt((1 + 1) / 2) = 1, so its targets become
  // -1 and 1. Constant b and single-row c take the 1e-6 floor, so all of their rows become 0.
  ASSERT_TRUE(f.fit(frame_with({{"a", {1, 3}}, {"b", {4, 4, 4}}, {"c", {7}}})).has_value());
  ASSERT_EQ(rec->frames.size(), 1u);
  EXPECT_EQ(targets(rec->frames[0]), (std::vector<double>{-1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(f.stats().at("a"), (ScalerStats{2.0, 1.0}));
  EXPECT_EQ(f.stats().at("b"), (ScalerStats{4.0, 1e-6}));  // constant: the floor
  EXPECT_EQ(f.stats().at("c"), (ScalerStats{7.0, 1e-6}));  // one row: the floor
  // The inner model forecasts only a and b, so c gets no rows. The inverse is mean + scale *
  // inner: a is 2 + 1 * 0.5 = 2.5, and b is 4 + 1e-6 * 2.
  auto r = f.predict(1);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->predictions.size(), 2u);
  EXPECT_EQ(r->predictions[0].mean, 2.5);
  EXPECT_EQ(r->predictions[0].model, "scaled_lag");
  EXPECT_EQ(r->predictions[1].mean, 4.0 + 2.0 * 1e-6);

  // The keys are in sorted order, and the block records the floor, the number of series and every
  // series' stats.
  EXPECT_EQ(f.metadata_json().to_compact(),
            R"({"inner":{"model":"fixed"},"model":"scaled_lag","target_transform":{"min_scale":1e-6,"series_count":3,)"
            R"("stats":{"a":{"mean":2.0,"scale":1.0},"b":{"mean":4.0,"scale":1e-6},"c":{"mean":7.0,"scale":1e-6}},)"
            R"("transform":"local_standard_scaler"}})");

  ForecastFrameMetadata tolerant;
  tolerant.allow_missing_targets = true;
  // A frame that allows missing targets is refused by the scaler, and the message names the
  // wrapper's own model name.
  auto with_nan = new_forecast_frame({row("a", day(0), testing::kNaN), row("a", day(1), 1.0)}, Frequency::Daily, tolerant);
  ASSERT_TRUE(with_nan.has_value());
  EXPECT_EQ(refusal_of(f.fit(*with_nan)),
            "scaled_lag requires observed finite targets; drop missing target rows or use a model that supports "
            "allow_missing_targets");
  // The mean of 1e308 and -1e308 is finite, but the squared deviations overflow, so the stats
  // check refuses the fit.
  EXPECT_EQ(refusal_of(f.fit(frame_with({{"a", {1e308, -1e308}}}))), "local standard scaler produced non-finite stats");

  // A series the inner model forecasts but the scaler has no stats for.
  auto rec2 = std::make_shared<Recorded>();
  LocalStandardScalerForecaster g(std::make_unique<FixedInner>(rec2, std::map<std::string, double>{{"z", 1.0}}), "s", 1.0);
  ASSERT_TRUE(g.fit(frame_with({{"a", {1, 2}}})).has_value());
  // The fit succeeds, but the refusal comes at predict, when the inner model returns a series (z)
  // that has no stats.
  EXPECT_EQ(refusal_of(g.predict(1)), "missing local scale stats for series z");
}

// The stats that map forecasts back belong to the inner model that made them:
// a refit whose inner fit fails keeps both.
TEST(LocalScalerTest, FailedInnerFitKeepsTheOldStats) {
  auto rec = std::make_shared<Recorded>();
  LocalStandardScalerForecaster f(std::make_unique<FixedInner>(rec, std::map<std::string, double>{{"a", 0.5}}),
                                  "scaled_lag", 1e-6);
  ASSERT_TRUE(f.fit(frame_with({{"a", {1, 3}}})).has_value());
  // Two steps of a, with stats {2, 1} and an inner mean of 0.5.
  const auto before = f.predict(2).value();
  rec->fail_next_fit = true;
  // The new targets would give stats {200, 100}. The inner refusal is passed on unchanged.
  EXPECT_EQ(refusal_of(f.fit(frame_with({{"a", {100, 300}}}))), "inner refused");
  EXPECT_EQ(f.predict(2).value().predictions, before.predictions);
  EXPECT_EQ(f.stats().at("a"), (ScalerStats{2.0, 1.0}));
}

// The inner model forecasts -3 for a in log space, so expm1(-3) is negative and is clamped to 0.
// Series b's forecast of 1 maps back to expm1(1).
TEST(Log1pWrapperTest, FitsOnLogAndNeverForecastsBelowZero) {
  auto rec = std::make_shared<Recorded>();
  Log1pForecaster f(std::make_unique<FixedInner>(rec, std::map<std::string, double>{{"a", -3.0}, {"b", 1.0}}),
                    "log1p_lag");
  // The targets 0 and expm1(1) reach the inner model as 0 and 1.
  ASSERT_TRUE(f.fit(frame_with({{"a", {0.0, std::expm1(1.0)}}})).has_value());
  EXPECT_EQ(targets(rec->frames[0])[0], 0.0);
  EXPECT_DOUBLE_EQ(targets(rec->frames[0])[1], 1.0);
  auto r = f.predict(1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->predictions[0].mean, 0.0);
  EXPECT_DOUBLE_EQ(r->predictions[1].mean, std::expm1(1.0));
  EXPECT_EQ(r->predictions[1].model, "log1p_lag");
  // A negative target is refused before the inner model is fitted.
  EXPECT_EQ(refusal_of(f.fit(frame_with({{"a", {1.0, -0.5}}}))), "log1p target transform requires nonnegative targets");
  EXPECT_EQ(f.metadata_json().to_compact(),
            R"({"inner":{"model":"fixed"},"model":"log1p_lag","target_transform":)"
            R"({"inverse":"expm1_clamped_nonnegative","transform":"log1p"}})");
}

// Three layers: the log1p wrapper on the outside, the per-series scaler in the middle, and the lag
// model innermost. Each layer's metadata nests under "inner".
TEST(Log1pWrapperTest, NestsAroundAScaledLagForecaster) {
  LagFeatureConfig c;
  c.lags = {1, 2};
  auto training = boosting::default_training_config();
  training.n_estimators = 10;
  training.min_samples_leaf = 2;
  auto lag = new_lag_forecaster(c, training, LagTargetMode::level(), std::nullopt, std::nullopt);
  ASSERT_TRUE(lag.has_value());
  auto scaled = std::make_unique<LocalStandardScalerForecaster>(std::make_unique<OstrelLagForecaster>(std::move(*lag)),
                                                                "log1p_scaled_lag_transformed", 1e-6);
  Log1pForecaster f(std::move(scaled), "log1p_scaled_lag");
  std::vector<double> y;
  // Targets cycle through 5..9, so every forecast mapped back should stay nonnegative and below
  // 12.
  for (int t = 0; t < 30; ++t) y.push_back(5.0 + (t % 5));
  ASSERT_TRUE(f.fit(frame_with({{"a", y}, {"b", y}})).has_value());
  auto r = f.predict(3);
  ASSERT_TRUE(r.has_value());
  for (const auto& p : r->predictions) {
    EXPECT_EQ(p.model, "log1p_scaled_lag");
    EXPECT_GE(p.mean, 0.0);
    EXPECT_LT(p.mean, 12.0);
  }
  const auto meta = f.metadata_json();
  EXPECT_EQ(meta.find("inner")->find("model")->as_string(), "log1p_scaled_lag_transformed");
  EXPECT_EQ(meta.find("inner")->find("inner")->find("model")->as_string(), "ostrel_lag");
  // The scaler standardised the logged values: its stats are those of log1p(y).
  const auto& stats = dynamic_cast<const LocalStandardScalerForecaster&>(f.inner()).stats();
  EXPECT_LT(stats.at("a").mean, std::log1p(10.0));
}

// Only exact lower-case texts are accepted: case and surrounding blanks matter. In the refusal
// message the text is quoted, with the quote and newline escaped.
TEST(ForecastObjectiveTest, ParsesExactTexts) {
  EXPECT_EQ(parse_forecast_objective("rmse").value(), ForecastObjective::Rmse);
  EXPECT_EQ(parse_forecast_objective("wape").value(), ForecastObjective::Wape);
  for (const char* t : {"rmse_wape", "rmse+wape", "rmse-wape"})
    EXPECT_EQ(parse_forecast_objective(t).value(), ForecastObjective::RmseWape) << t;
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"RMSE", "\"RMSE\""}, {"rmse ", "\"rmse \""}, {"", "\"\""}, {"a\"b\n", "\"a\\\"b\\n\""}};
  for (const auto& [text, shown] : refused)
    EXPECT_EQ(refusal_of(parse_forecast_objective(text)),
              "unknown forecast objective " + shown + "; expected 'rmse', 'wape', or 'rmse_wape'");
}

}  // namespace
}  // namespace ostrel::forecast
