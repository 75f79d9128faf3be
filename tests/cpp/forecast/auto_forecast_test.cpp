// Fit, blended prediction, metadata and the unfitted copy of the automatic
// forecaster.
#include <gtest/gtest.h>

#include <cmath>

#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "data_test_util.hpp"
#include "direct_test_util.hpp"
#include "forecast/auto/auto_forecast.hpp"

namespace ostrel::forecast {

// Reaches the model's fitted_ and refit_ members directly. install puts a fitted state in place
// without fitting, and fail_refit replaces the refit step with one that always refuses.
struct AutoForecastTestAccess {
  static void install(AutoForecastModel& m, FittedAutoForecastState s) { m.fitted_ = std::move(s); }
  static void fail_refit(AutoForecastModel& m) {
    m.refit_ = [](std::span<const std::string>, const AutoForecastConfig&,
                  const ForecastFrame&) -> CoreResult<RefittedAutoMembers> {
      return boosting::invalid_input("injected refit failure");
    };
  }
};

namespace {

using testing::refusal_of;

// Compact JSON text, so metadata can be compared as plain strings.
std::string auto_text(const common::json::Value& v) { return common::json::to_text(v, common::json::Layout::Compact); }

// Candidates defaults to 1 to keep the menu to a single candidate; nullopt lifts the cap to the
// full menu.
AutoForecastConfig fast_config(std::optional<std::uint64_t> candidates = 1) {
  AutoForecastConfig c;
  c.training = direct_testing::small_training();
  c.lag_config = direct_testing::lags_of({1, 2});
  c.max_candidate_count = candidates;
  return c;
}

// Each configuration used here is expected to validate; a refusal is recorded as a test failure.
AutoForecastModel model_of(AutoForecastConfig c) {
  auto m = validate_auto_forecast_config(std::move(c));
  EXPECT_TRUE(m.has_value());
  return std::move(m).value();
}

template <class F>
ForecastFrame auto_panel(std::vector<std::string> ids, std::size_t length, F f, ForecastFrameMetadata meta = {}) {
  std::vector<ForecastRow> rows;
  for (std::size_t s = 0; s < ids.size(); ++s)
    for (std::size_t t = 0; t < length; ++t)
      rows.push_back(testing::row(ids[s], testing::day(static_cast<int>(t)), f(s, t)));
  return direct_testing::frame_of(std::move(rows), std::move(meta));
}

// Smooth positive target: a per-series offset of 3, a sine with a period of about 7 days, and a
// slight upward drift.
double wave(std::size_t s, std::size_t t) { return 10.0 + 3.0 * s + 2.0 * std::sin(0.9 * t) + 0.05 * t; }

TEST(AutoForecastFitTest, HistoryChecks) {
  auto m = model_of(fast_config());
  // Five rows and no window: w = 1, so at most one origin.
  EXPECT_EQ(refusal_of(m.fit(auto_panel({"a"}, 5, wave))),
            "auto forecast validation_origin_count must be <= 1 for validation_window=1 while retaining 4 training "
            "rows per series; got 2");
  // Four rows per series is exactly the minimum history, and a holdout needs more than that.
  EXPECT_EQ(refusal_of(m.fit(auto_panel({"a", "b"}, 4, wave))),
            "auto forecast requires more than 4 rows per series for a real holdout; minimum history is 4");
  // One short series decides for all: a window of m - 3 fails naming m - 4.
  std::vector<ForecastRow> rows;
  for (int t = 0; t < 30; ++t) rows.push_back(testing::row("long", testing::day(t), wave(0, t)));
  for (int t = 0; t < 10; ++t) rows.push_back(testing::row("short", testing::day(t), wave(1, t)));
  const auto uneven = direct_testing::frame_of(std::move(rows));
  auto windowed = fast_config();
  windowed.validation_window = 7;
  // The short series has 10 rows; keeping 4 for training leaves a window of at most 6, whatever
  // the long series allows.
  EXPECT_EQ(refusal_of(model_of(windowed).fit(uneven)),
            "auto forecast validation_window must be <= 6 to retain 4 training rows per series; got 7");
  windowed.validation_window = 6;
  windowed.validation_origin_count = 1;
  // An empty refusal text means the fit succeeded: window 6 with one origin fits the 10-row
  // series.
  EXPECT_EQ(refusal_of(model_of(windowed).fit(uneven)), "");

  // NaN first even when missing targets are allowed; irregular before any history check.
  ForecastFrameMetadata missing;
  missing.allow_missing_targets = true;
  EXPECT_EQ(refusal_of(m.fit(auto_panel({"a"}, 3, [](std::size_t, std::size_t t) { return t == 1 ? testing::kNaN : 1.0; },
                                        missing))),
            "ostrel_auto_forecast requires observed finite targets; drop missing target rows or use a model that "
            "supports allow_missing_targets");
  ForecastFrameMetadata irregular;
  irregular.allow_irregular = true;
  EXPECT_EQ(refusal_of(m.fit(auto_panel({"a"}, 3, wave, irregular))),
            "ostrel_auto_forecast requires a regular ForecastFrame; use a regularized frame or a model that supports "
            "irregular history");
  // None of the refused fits above left a fitted state behind.
  EXPECT_FALSE(m.fitted().has_value());
}

TEST(AutoForecastFitTest, OriginsOf44Rows) {
  const auto frame = auto_panel({"a", "b"}, 44, wave);
  // For 44 rows, window 8 and 2 origins, the cuts fall at 28 and 36. Each origin validates 8 days
  // per series, so 16 rows, with all of series a before b.
  const auto origins = *build_validation_origins(frame, 8, 2);
  ASSERT_EQ(origins.size(), 2u);
  EXPECT_EQ(origins[0].train.rows.size(), 2u * 28);
  EXPECT_EQ(origins[1].train.rows.size(), 2u * 36);
  ASSERT_EQ(origins[0].validation_rows.size(), 16u);
  EXPECT_EQ(origins[0].validation_rows.front().timestamp, testing::day(28));
  EXPECT_EQ(origins[0].validation_rows[7].timestamp, testing::day(35));
  EXPECT_EQ(origins[0].validation_rows[8].series_id, "b");
  EXPECT_EQ(origins[1].validation_rows.front().timestamp, testing::day(36));
  EXPECT_EQ(origins[1].validation_rows.back().timestamp, testing::day(43));

  auto m = model_of(fast_config());
  ASSERT_EQ(refusal_of(m.fit(frame)), "");
  // Without a configured window or origin count, fitting this 44-row frame chooses window 8 and
  // two origins on its own.
  EXPECT_EQ(m.fitted()->validation_window, 8u);
  EXPECT_EQ(m.fitted()->validation_origin_count, 2u);
  EXPECT_EQ(m.fitted()->weights, (WeightMap{{"ostrel_lag", 1.0}}));
}

// Fits the full menu once on one thread and once on four, expecting identical metadata text and
// predictions.
TEST(AutoForecastFitTest, FullMenuIsDeterministicAcrossPools) {
  auto config = fast_config(std::nullopt);
  config.max_direct_horizon = 4;
  const auto frame = auto_panel({"a", "b", "c"}, 60, wave);
  auto fit_in = [&](std::size_t threads) {
    common::ThreadPool pool(threads);
    return pool.run([&] {
      auto m = model_of(config);
      auto r = m.fit(frame);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
      return std::make_pair(auto_text(m.metadata_json()), m.predict(6));
    });
  };
  const auto [one_meta, one_pred] = fit_in(1);
  const auto [four_meta, four_pred] = fit_in(4);
  EXPECT_EQ(one_meta, four_meta);
  ASSERT_TRUE(one_pred.has_value()) << one_pred.error().display();
  ASSERT_TRUE(four_pred.has_value());
  EXPECT_EQ(one_pred->predictions, four_pred->predictions);
  // 3 series times horizon 6 gives 18 prediction rows.
  EXPECT_EQ(one_pred->predictions.size(), 18u);
  for (const auto& p : one_pred->predictions) EXPECT_EQ(p.model, "ostrel_auto_forecast");

  // Every candidate that applies was scored; per-series weights exist (3 series, w * k = 16).
  const auto meta = common::json::from_text<common::json::Value>(one_meta);
  ASSERT_TRUE(meta.has_value());
  const auto& object = meta->as_object();
  // Finds a metadata key by name; a missing key is reported as a failure and the first member is
  // returned so the test can go on.
  auto member = [&](std::string_view key) -> const common::json::Value& {
    for (const auto& [k, v] : object)
      if (k == key) return v;
    ADD_FAILURE() << key;
    return object.front().second;
  };
  EXPECT_EQ(member("series_weights").as_object().size(), 3u);
  // One horizon-weight entry per validation horizon, 8 here.
  EXPECT_EQ(member("horizon_weights").as_object().size(), 8u);
  std::set<std::string> scored;
  // The first member of each score row is taken to be the expert name.
  for (const auto& row : member("validation_scores").as_array()) scored.insert(row.as_object().front().second.as_string());
  for (const char* name : {"ostrel_lag", "scaled_lag", "delta_lag", "ostrel_direct", "ostrel_rectified_recursive",
                           "log1p_scaled_lag", "lag_plus"})
    EXPECT_TRUE(scored.count(name)) << name;
  EXPECT_FALSE(scored.count("intermittent_demand"));
}

TEST(AutoForecastFitTest, BaselineAndFailedRefit) {
  auto config = fast_config(3);
  config.baseline_displacement_gain = 1.0;  // nothing can displace ostrel_lag
  auto m = model_of(config);
  const auto frame = auto_panel({"a", "b"}, 30, wave);
  ASSERT_EQ(refusal_of(m.fit(frame)), "");
  EXPECT_EQ(m.fitted()->weights, (WeightMap{{"ostrel_lag", 1.0}}));
  // Every horizon falls back to the baseline alone, like the overall weights.
  for (const auto& [h, w] : m.fitted()->horizon_weights) EXPECT_EQ(w, (WeightMap{{"ostrel_lag", 1.0}}));
  const auto before = auto_text(m.metadata_json());
  const auto predicted = m.predict(3);

  // Every refit from here on is refused.
  AutoForecastTestAccess::fail_refit(m);
  EXPECT_EQ(refusal_of(m.fit(auto_panel({"a", "b"}, 40, wave))), "injected refit failure");
  // The failed fit leaves metadata and predictions exactly as they were, so the earlier fitted
  // state survives.
  EXPECT_EQ(auto_text(m.metadata_json()), before);
  EXPECT_EQ(m.predict(3)->predictions, predicted->predictions);

  // The copy keeps the configuration only.
  const auto copy = unfitted_auto_forecast_copy(m);
  EXPECT_FALSE(copy.fitted().has_value());
  EXPECT_EQ(copy.config().baseline_displacement_gain, 1.0);
}

// Flat forecasts of fixed means per series for horizons 1..h; `drop_last`
// leaves out the last row.
class FixedMember final : public CandidateForecaster {
 public:
  FixedMember(std::map<std::string, double> means, bool drop_last = false)
      : means_(std::move(means)), drop_last_(drop_last) {}
  CoreResult<void> fit(const ForecastFrame&) override { return {}; }
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override {
    std::vector<ForecastPrediction> rows;
    for (const auto& [id, mean] : means_)
      for (std::uint64_t h = 1; h <= horizon; ++h)
        rows.push_back(testing::pred(id, testing::day(static_cast<int>(h)), h, "fixed", mean));
    // Dropping the last row gives this member a different index from the others, which the blended
    // predict rejects.
    if (drop_last_) rows.pop_back();
    return forecast_result_from_predictions(std::move(rows));
  }
  std::string_view name() const override { return "fixed"; }
  common::json::Value metadata_json() const override { return common::json::Value::object(); }

 private:
  std::map<std::string, double> means_;
  bool drop_last_;
};

FittedAutoForecastState fixed_state(bool drop_last = false) {
  FittedAutoForecastState s;
  s.members.push_back({"m1", std::make_unique<FixedMember>(std::map<std::string, double>{{"a", 1.0}, {"b", 1.0}})});
  s.members.push_back(
      {"m2", std::make_unique<FixedMember>(std::map<std::string, double>{{"a", 3.0}, {"b", 3.0}}, drop_last)});
  // Overall weights are half each. Horizon 1 uses only m2 and series a only m1; series b at
  // horizon 2 has no override.
  s.weights = {{"m1", 0.5}, {"m2", 0.5}};
  s.horizon_weights = {{1, {{"m2", 1.0}}}};
  s.series_weights = {{"a", {{"m1", 1.0}}}};
  s.validation_window = 1;
  s.validation_origin_count = 2;
  return s;
}

TEST(AutoForecastPredictTest, WeightsBySeriesThenHorizonThenOverall) {
  auto m = model_of(fast_config());
  // The horizon is checked before the fitted state, so an unfitted model still reports the horizon
  // error first.
  EXPECT_EQ(refusal_of(m.predict(0)), "forecast horizon must be positive");
  EXPECT_EQ(refusal_of(m.predict(1)), "auto forecast model must be fitted");
  AutoForecastTestAccess::install(m, fixed_state());
  const auto r = m.predict(2);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::vector<double> means;
  for (const auto& p : r->predictions) means.push_back(p.mean);
  // Series a: only m1 (its map omits m2). Series b: horizon 1 only m2, horizon 2 the overall blend.
  EXPECT_EQ(means, (std::vector<double>{1.0, 1.0, 3.0, 2.0}));
  EXPECT_EQ(r->predictions[0].series_id, "a");
  EXPECT_EQ(r->predictions[3].horizon, 2u);

  AutoForecastTestAccess::install(m, fixed_state(true));
  // Any member whose rows do not line up with the others fails the whole prediction, and the
  // message names that member.
  EXPECT_EQ(refusal_of(m.predict(2)), "auto forecast member 'm2' produced a mismatched forecast index");
}

TEST(AutoForecastPredictTest, NonNegativeClamp) {
  auto state_with = [](bool nonnegative) {
    FittedAutoForecastState s;
    s.members.push_back({"m1", std::make_unique<FixedMember>(std::map<std::string, double>{{"a", -0.2}})});
    s.weights = {{"m1", 1.0}};
    s.nonnegative_output = nonnegative;
    return s;
  };
  auto m = model_of(fast_config());
  AutoForecastTestAccess::install(m, state_with(true));
  // With nonnegative_output set, the -0.2 mean is clamped to 0; without it the raw value passes
  // through.
  EXPECT_EQ(m.predict(1)->predictions[0].mean, 0.0);
  AutoForecastTestAccess::install(m, state_with(false));
  EXPECT_EQ(m.predict(1)->predictions[0].mean, -0.2);
}

TEST(AutoForecastMetadataTest, UnfittedNullsAndFittedKeys) {
  auto m = model_of(fast_config());
  // Unfitted metadata holds the configuration defaults and null for every field a fit fills in;
  // keys appear in alphabetical order.
  EXPECT_EQ(auto_text(m.metadata_json()),
            R"({"baseline":"ostrel_lag","baseline_displacement_gain":0.03,"blend_bounds":{"max":0.85,"min":0.15},)"
            R"("effective_lag_config":null,"hard_winner_relative_gain":0.05,"horizon_weights":null,)"
            R"("max_direct_horizon":28,"members":null,"model":"ostrel_auto_forecast","nonnegative_output":null,)"
            R"("objective":"rmse_wape","season_length":7,"series_weight_min_validation_points":4,)"
            R"("series_weights":null,"validation_origin_count":null,"validation_scores":null,)"
            R"("validation_window":null,"weights":null})");
  auto s = fixed_state();
  // Horizons 2 to 10 are added so the text ordering of horizon keys can be seen.
  for (std::uint64_t h = 2; h <= 10; ++h) s.horizon_weights[h] = {{"m1", 1.0}};
  s.validation_scores = {expert_score_for_horizon("m1", 2, "rmse_wape", 0.5)};
  AutoForecastTestAccess::install(m, std::move(s));
  const auto text = auto_text(m.metadata_json());
  // Horizon keys are text: "10" sorts before "2".
  EXPECT_NE(text.find(R"("horizon_weights":{"1":{"m2":1.0},"10":{"m1":1.0},"2":)"), std::string::npos) << text;
  // A per-horizon score has a null series_id, and its keys are also written in alphabetical order.
  EXPECT_NE(text.find(R"("validation_scores":[{"expert":"m1","horizon":2,"metric":"rmse_wape","series_id":null,"value":0.5}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("validation_window":1,"weights":{"m1":0.5,"m2":0.5}})"), std::string::npos) << text;
}

TEST(AutoForecastMembersTest, DirectMemberPredictsEveryFitHorizon) {
  auto config = fast_config();
  config.validation_window = 3;
  config.max_direct_horizon = 6;
  const auto frame = auto_panel({"a", "b"}, 40, wave);
  // Builds and fits a single menu entry on the whole frame.
  auto member = refit_auto_forecast_member("ostrel_direct", config, frame);
  ASSERT_TRUE(member.has_value()) << member.error().display();
  const auto r = member->model->predict(6);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // 2 series times 6 horizons: the direct member predicts every horizon up to max_direct_horizon.
  EXPECT_EQ(r->predictions.size(), 12u);
  auto rectified = refit_auto_forecast_member("ostrel_rectified_recursive", config, frame);
  ASSERT_TRUE(rectified.has_value()) << rectified.error().display();
  EXPECT_TRUE(rectified->model->predict(6).has_value());
}

}  // namespace
}  // namespace ostrel::forecast
