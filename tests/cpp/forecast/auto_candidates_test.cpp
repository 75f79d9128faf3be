// The automatic forecaster's candidate menu: building by name, lag limits,
// prepared and effective configurations, applicability and evaluation.
#include <gtest/gtest.h>

#include <cmath>

#include "data_test_util.hpp"
#include "direct_test_util.hpp"
#include "forecast/auto/candidate_runs.hpp"
#include "forecast/auto/candidates.hpp"
#include "forecast/bank/direct_candidate_adapter.hpp"
#include "forecast/bank/expert_bank.hpp"
#include "forecast/lag/lag_forecaster.hpp"

namespace ostrel::forecast {
namespace {

using testing::refusal_of;

// Shared base configuration with small training settings and lags 1, 2 and 7; each test copies it
// and overrides season, window, horizon or menu size.
AutoForecastConfig candidate_config() {
  AutoForecastConfig c;
  c.training = direct_testing::small_training();
  c.lag_config = direct_testing::lags_of({1, 2, 7});
  return c;
}

// `series` series of `length` days each, targets from f(series index, t).
template <class F>
ForecastFrame panel_of(std::size_t series, std::size_t length, F f) {
  // Rows come out grouped by series (ids s0, s1, ...) and ordered by day within each series.
  std::vector<ForecastRow> rows;
  for (std::size_t s = 0; s < series; ++s)
    for (std::size_t t = 0; t < length; ++t)
      rows.push_back(testing::row("s" + std::to_string(s), testing::day(static_cast<int>(t)), f(s, t)));
  return direct_testing::frame_of(std::move(rows));
}

TEST(AutoCandidatesTest, BuildsEveryNameWithItsReportedName) {
  const auto c = candidate_config();
  // The left name is the menu entry and the right one is what name() reports. The recency, delta,
  // seasonal-delta and ewm variants all report ostrel_lag, so only the menu name tells them apart.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"ostrel_lag", "ostrel_lag"},
      {"recency_weighted_lag", "ostrel_lag"},
      {"scaled_lag", "scaled_lag"},
      {"delta_lag", "ostrel_lag"},
      {"scaled_delta_lag", "scaled_delta_lag"},
      {"seasonal_delta_lag", "ostrel_lag"},
      {"scaled_seasonal_delta_lag", "scaled_seasonal_delta_lag"},
      {"ewm_lag", "ostrel_lag"},
      {"ostrel_direct", "ostrel_direct"},
      {"ostrel_rectified_recursive", "ostrel_rectified_recursive"},
      {"log1p_scaled_lag", "log1p_scaled_lag"},
      {"lag_plus", "lag_plus"},
      {"intermittent_demand", "intermittent_demand"},
  };
  for (const auto& [name, reported] : names) {
    // The third argument is the direct fit horizon; the two direct strategies refuse it at 0, as
    // checked below.
    auto built = build_auto_forecast_candidate(name, c, 3);
    ASSERT_TRUE(built.has_value()) << name << ": " << built.error().message;
    EXPECT_EQ((*built)->name(), reported) << name;
  }
  // The direct strategies are held through the adapter, whose metadata wraps
  // the forecaster's own.
  for (const char* name : {"ostrel_direct", "ostrel_rectified_recursive"}) {
    auto built = build_auto_forecast_candidate(name, c, 3);
    ASSERT_TRUE(built.has_value());
    const auto* adapter = dynamic_cast<const DirectCandidateAdapter*>(built->get());
    ASSERT_NE(adapter, nullptr) << name;
    EXPECT_EQ(adapter->fit_horizon(), 3u);
    const auto meta = (*built)->metadata_json();
    // Only the first 16 characters of the compact text are compared, so fit_horizon must be the
    // first key of the adapter's metadata.
    EXPECT_EQ(meta.to_compact().substr(0, 16), "{\"fit_horizon\":3") << name;
  }
  // Name lookup is exact: a change of case or a trailing space is refused, and the message quotes
  // the name as it was given.
  EXPECT_EQ(refusal_of(build_auto_forecast_candidate("Ostrel_lag", c, 3)), "unknown auto forecast candidate 'Ostrel_lag'");
  EXPECT_EQ(refusal_of(build_auto_forecast_candidate("ostrel_lag ", c, 3)), "unknown auto forecast candidate 'ostrel_lag '");
  EXPECT_EQ(refusal_of(build_auto_forecast_candidate("ostrel_direct", c, 0)), "auto direct fit horizon must be positive");
  EXPECT_EQ(refusal_of(build_auto_forecast_candidate("ostrel_rectified_recursive", c, 0)),
            "auto direct fit horizon must be positive");
}

TEST(AutoCandidatesTest, RecencyHalfLifeAndEwmList) {
  auto half_life = [](std::uint64_t season, std::optional<std::uint64_t> window) {
    auto c = candidate_config();
    c.season_length = season;
    c.validation_window = window;
    auto built = build_auto_forecast_candidate("recency_weighted_lag", c, 1);
    const auto& lag = dynamic_cast<const OstrelLagForecaster&>(**built);
    return lag.recency()->half_life;
  };
  // Observed half-lives: season 1 with no window gives 2, a window of 12 wins over season 7, and
  // season 7 with no window gives 7.
  EXPECT_EQ(half_life(1, std::nullopt), 2u);
  EXPECT_EQ(half_life(7, 12), 12u);
  EXPECT_EQ(half_life(7, std::nullopt), 7u);

  auto ewm = [](std::vector<std::uint8_t> percents) {
    auto c = candidate_config();
    c.lag_config.ewm_alpha_percents = std::move(percents);
    auto built = build_auto_forecast_candidate("ewm_lag", c, 1);
    return dynamic_cast<const OstrelLagForecaster&>(**built).builder().config().ewm_alpha_percents;
  };
  // The ewm alpha percents come back sorted ascending, and an empty list falls back to a single
  // alpha of 90.
  EXPECT_EQ(ewm({50, 90, 20}), (std::vector<std::uint8_t>{20, 50, 90}));
  EXPECT_EQ(ewm({}), (std::vector<std::uint8_t>{90}));
}

TEST(AutoCandidatesTest, LimitLagConfigToLookback) {
  LagFeatureConfig c;
  c.lags = {7, 1, 3, 3};
  c.rolling_std_windows = {1, 2};
  c.difference_lags = {3, 1};
  c.partial_rolling_mean_windows = {9, 0, 2};
  // With lookback 3, lags are sorted and deduplicated and 7 is dropped. Rolling std drops window 1
  // as well as keeping 2. Partial rolling means drop 0 but keep 9 above the lookback, so each list
  // is limited by its own rule.
  const auto three = limit_lag_config_to_lookback(c, 3);
  EXPECT_EQ(three.lags, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(three.rolling_std_windows, (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(three.difference_lags, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(three.partial_rolling_mean_windows, (std::vector<std::uint64_t>{2, 9}));
  // L = 0 keeps nothing, not even lag 1.
  const auto none = limit_lag_config_to_lookback(direct_testing::lags_of({1, 2}), 0);
  EXPECT_TRUE(none.lags.empty());
  // A configuration emptied at L >= 1 falls back to lag 1, unless another feature is left.
  EXPECT_EQ(limit_lag_config_to_lookback(direct_testing::lags_of({9}), 2).lags, (std::vector<std::uint64_t>{1}));
  auto with_calendar = direct_testing::lags_of({9});
  with_calendar.calendar_features = {CalendarFeature::of(CalendarFeature::Kind::DayOfWeek)};
  EXPECT_TRUE(limit_lag_config_to_lookback(with_calendar, 2).lags.empty());
}

TEST(AutoCandidatesTest, PrepareCandidateConfigLimitsDirectStrategies) {
  // Lags 1 to 40, so the last lag that survives shows the lookback L that preparation chose.
  std::vector<std::uint64_t> many(40);
  for (std::uint64_t i = 0; i < 40; ++i) many[i] = i + 1;
  auto c = candidate_config();
  c.lag_config = direct_testing::lags_of(many);
  const auto frame = panel_of(2, 40, [](std::size_t, std::size_t t) { return 1.0 + t; });
  // b = 40, no window, k = 2, H = 28: f = 38, L = min(12, 37).
  EXPECT_EQ(prepare_candidate_config("ostrel_direct", frame.rows, c).lag_config.lags.back(), 12u);
  // b = 40, w = 8, k = 2, H = 7: L = min(31, 15).
  c.validation_window = 8;
  c.max_direct_horizon = 7;
  EXPECT_EQ(prepare_candidate_config("ostrel_rectified_recursive", frame.rows, c).lag_config.lags.back(), 15u);
  // A non-direct candidate gets the lag configuration back unchanged, even with the window and
  // horizon set.
  EXPECT_EQ(prepare_candidate_config("ostrel_lag", frame.rows, c).lag_config, c.lag_config);

  // The two length helpers differ on empty input: shortest gives 0 while longest gives 1.
  EXPECT_EQ(shortest_series_length({}), 0u);
  EXPECT_EQ(longest_series_length({}), 1u);
  std::vector<ForecastRow> uneven = {testing::row("a", testing::day(0), 1), testing::row("b", testing::day(0), 1),
                                     testing::row("b", testing::day(1), 1)};
  // Lengths are counted per series id: series a has 1 row and b has 2.
  EXPECT_EQ(shortest_series_length(uneven), 1u);
  EXPECT_EQ(longest_series_length(uneven), 2u);
}

TEST(AutoCandidatesTest, EffectiveConfigAddsSeasonMultiples) {
  auto c = candidate_config();
  c.lag_config = direct_testing::lags_of({1});
  const auto sixty = panel_of(2, 60, [](std::size_t, std::size_t t) { return 1.0 + t; });
  // t = 60, w = 8, all 13 candidates: L = min(59, 51) = 51.
  const auto e = resolve_auto_forecast_config(c, sixty.rows, 8);
  EXPECT_EQ(e.validation_window, std::optional<std::uint64_t>(8));
  // Multiples of season 7 are added to the lags, rolling trend windows and difference lags. They
  // stop at 28 even though 35, 42 and 49 are still under L = 51.
  EXPECT_EQ(e.lag_config.lags, (std::vector<std::uint64_t>{1, 7, 14, 21, 28}));
  EXPECT_EQ(e.lag_config.rolling_trend_windows, (std::vector<std::uint64_t>{7, 14, 21, 28}));
  EXPECT_EQ(e.lag_config.difference_lags, (std::vector<std::uint64_t>{7, 14, 21, 28}));

  // The lag_plus step: with L = t - w - 1 = 5 < 7 no multiple fits; without lag_plus L = 13 fits 7.
  const auto fourteen = panel_of(1, 14, [](std::size_t, std::size_t t) { return 1.0 + t; });
  EXPECT_EQ(resolve_auto_forecast_config(c, fourteen.rows, 8).lag_config.lags, (std::vector<std::uint64_t>{1}));
  // A count of 11 is the menu without lag_plus, which raises L from 5 to 13 so lag 7 fits.
  c.max_candidate_count = 11;
  EXPECT_EQ(resolve_auto_forecast_config(c, fourteen.rows, 8).lag_config.lags, (std::vector<std::uint64_t>{1, 7}));
  const auto seven = panel_of(1, 7, [](std::size_t, std::size_t t) { return 1.0 + t; });
  // With only seven rows no multiple of 7 fits even without lag_plus, so only lag 1 remains.
  EXPECT_EQ(resolve_auto_forecast_config(c, seven.rows, 8).lag_config.lags, (std::vector<std::uint64_t>{1}));

  c.season_length = 1;
  c.lag_config = direct_testing::lags_of({14, 1, 7, 7});
  // Season 1 adds no multiples; the given lags {14, 1, 7, 7} are only sorted and deduplicated.
  EXPECT_EQ(resolve_auto_forecast_config(c, sixty.rows, 8).lag_config.lags, (std::vector<std::uint64_t>{1, 7, 14}));
}

TEST(AutoCandidatesTest, ApplicabilityRules) {
  const auto c = candidate_config();
  // One negative target.
  const auto negative = panel_of(2, 40, [](std::size_t s, std::size_t t) { return s == 1 && t == 3 ? -1.0 : 5.0 + t; });
  // A single negative value anywhere in the panel rules out the log1p and intermittent candidates,
  // while the baseline still applies.
  EXPECT_FALSE(auto_candidate_applies("log1p_scaled_lag", negative, c));
  EXPECT_FALSE(auto_candidate_applies("intermittent_demand", negative, c));
  EXPECT_TRUE(auto_candidate_applies("ostrel_lag", negative, c));
  // Exactly 25% zeros.
  const auto quarter = panel_of(2, 40, [](std::size_t, std::size_t t) { return t % 4 == 0 ? 0.0 : 3.0; });
  // A zero share of exactly 25% already qualifies for intermittent demand and already excludes
  // both direct strategies.
  EXPECT_TRUE(auto_candidate_applies("intermittent_demand", quarter, c));
  EXPECT_FALSE(auto_candidate_applies("ostrel_direct", quarter, c));
  EXPECT_FALSE(auto_candidate_applies("ostrel_rectified_recursive", quarter, c));
  // Direct: shortest 40 against H = 28 and H = 40; rectified: 30 against 28.
  const auto forty = panel_of(2, 40, [](std::size_t, std::size_t t) { return 5.0 + t; });
  EXPECT_TRUE(auto_candidate_applies("ostrel_direct", forty, c));
  auto h40 = c;
  h40.max_direct_horizon = 40;
  // Direct needs the shortest series to be longer than the horizon: 40 rows pass with H = 28 but
  // fail with H = 40.
  EXPECT_FALSE(auto_candidate_applies("ostrel_direct", forty, h40));
  const auto thirty = panel_of(2, 30, [](std::size_t, std::size_t t) { return 5.0 + t; });
  // Rectified asks more history than direct, so 30 rows fail for it while direct still passes.
  EXPECT_FALSE(auto_candidate_applies("ostrel_rectified_recursive", thirty, c));
  EXPECT_TRUE(auto_candidate_applies("ostrel_direct", thirty, c));

  // Recency: m = 7 (season 7), series of 14 rows; a shifted series jumps from 1 to 10.
  auto shifts = [&](std::size_t series, std::size_t shifted, std::size_t length) {
    return auto_candidate_applies(
        "recency_weighted_lag",
        panel_of(series, length, [&](std::size_t s, std::size_t t) { return s < shifted && t >= length - 7 ? 10.0 : 1.0; }),
        c);
  };
  // One shifted series of four lets recency weighting apply; one of five does not, and neither do
  // four of four at 13 rows.
  EXPECT_TRUE(shifts(4, 1, 14));
  EXPECT_FALSE(shifts(5, 1, 14));
  EXPECT_FALSE(shifts(4, 4, 13));
}

TEST(AutoCandidatesTest, EvaluationRowsAndOriginAverage) {
  auto c = candidate_config();
  c.lag_config = direct_testing::lags_of({1});
  c.validation_window = 2;
  c.max_direct_horizon = 2;
  const auto frame = panel_of(2, 20, [](std::size_t s, std::size_t t) { return 5.0 + s + std::sin(0.7 * t); });
  // Builds an origin by hand for the listed series: days before `cut` train and the next two days
  // validate.
  auto origin_at = [&](std::size_t cut, std::vector<std::string> ids) {
    std::vector<ForecastRow> train, validation;
    for (const auto& r : frame.rows) {
      if (std::find(ids.begin(), ids.end(), r.series_id) == ids.end()) continue;
      // Day index counted in 86400-second days from day 0.
      const auto pos = static_cast<std::size_t>((r.timestamp.unix_seconds() - testing::day(0).unix_seconds()) / 86400);
      if (pos < cut) train.push_back(r);
      else if (pos < cut + 2) validation.push_back(r);
    }
    return ValidationOrigin{direct_testing::frame_of(std::move(train)), std::move(validation)};
  };
  // Cuts at 16 and 18 give two adjacent two-day holdouts, the second ending on day 19, the last of
  // the 20 days.
  const std::vector<ValidationOrigin> both = {origin_at(16, {"s0", "s1"}), origin_at(18, {"s0", "s1"})};
  auto rows = evaluate_auto_forecast_candidate("ostrel_lag", frame, c, both, true);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_TRUE(rows->has_value());
  const auto& r = **rows;
  ASSERT_EQ(r.size(), 5u);  // overall, horizons 1 and 2, series s0 and s1
  // The overall row carries neither a horizon nor a series id.
  EXPECT_FALSE(r[0].horizon || r[0].series_id);
  EXPECT_EQ(r[1].horizon, std::optional<std::uint64_t>(1));
  EXPECT_EQ(r[2].horizon, std::optional<std::uint64_t>(2));
  EXPECT_EQ(r[3].series_id, std::optional<std::string>("s0"));
  EXPECT_EQ(r[4].series_id, std::optional<std::string>("s1"));
  EXPECT_EQ(r[0].metric, "rmse_wape");

  // The overall score is the mean of the two origins' scores.
  const auto first = **evaluate_auto_forecast_candidate("ostrel_lag", frame, c, {&both[0], 1}, true);
  const auto second = **evaluate_auto_forecast_candidate("ostrel_lag", frame, c, {&both[1], 1}, true);
  EXPECT_DOUBLE_EQ(r[0].value, (first[0].value + second[0].value) / 2.0);

  // One series: overall and per-horizon rows only.
  const std::vector<ValidationOrigin> single = {origin_at(16, {"s0"})};
  EXPECT_EQ((**evaluate_auto_forecast_candidate("ostrel_lag", frame, c, single, true)).size(), 3u);

  // A candidate that does not apply yields nothing; one that fails at an origin is wrapped.
  const auto none = evaluate_auto_forecast_candidate("intermittent_demand", frame, c, both, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto broken = both;
  // A validation row for an unknown series zz makes the second origin fail, and the error is
  // prefixed with the candidate name.
  broken[1].validation_rows.push_back(testing::row("zz", testing::day(18), 1.0));
  const auto failed = refusal_of(evaluate_auto_forecast_candidate("ostrel_lag", frame, c, broken, true));
  // rfind at position 0 checks that the message starts with the prefix.
  EXPECT_EQ(failed.rfind("auto forecast candidate ostrel_lag failed validation: invalid input: ", 0), 0u) << failed;
}

}  // namespace
}  // namespace ostrel::forecast

namespace ostrel::forecast {
namespace {

TEST(AutoCandidatesTest, ClassicalExpertBankCandidate) {
  auto bank_of = [](std::uint64_t season, std::optional<std::uint64_t> window) {
    auto c = candidate_config();
    c.season_length = season;
    c.validation_window = window;
    auto built = build_auto_forecast_candidate("classical_expert_bank", c, 1);
    EXPECT_TRUE(built.has_value());
    EXPECT_EQ((*built)->name(), "classical_expert_bank");
    const auto& bank = dynamic_cast<const ClassicalExpertBank&>(**built);
    return std::make_pair(bank.experts().size(), bank.validation_window());
  };
  // Season 1 gives 13 experts and season 7 gives 20. With no window the bank reports a window of
  // 1, otherwise the configured one.
  EXPECT_EQ(bank_of(1, std::nullopt), std::make_pair(std::size_t{13}, std::optional<std::uint64_t>(1)));
  EXPECT_EQ(bank_of(7, 5), std::make_pair(std::size_t{20}, std::optional<std::uint64_t>(5)));
}

TEST(AutoStatsBankTest, DefaultExpertsBySeasonLength) {
  for (std::uint64_t season : {0, 1}) {
    // The third argument is the smape_mase_average seasonality, left unset here.
    auto bank = new_auto_stats_bank(season, std::nullopt, std::optional<std::uint64_t>{});
    ASSERT_TRUE(bank.has_value());
    // Seasons 0 and 1 both give the 13 non-seasonal experts.
    EXPECT_EQ(bank->bank().experts().size(), 13u) << season;
    EXPECT_EQ(bank->name(), "autostats_bank");
  }
  auto bank = new_auto_stats_bank(7, 4, std::optional<std::uint64_t>{});
  ASSERT_TRUE(bank.has_value());
  const auto& experts = bank->bank().experts();
  ASSERT_EQ(experts.size(), 20u);
  EXPECT_EQ(bank->season_length(), 7u);
  // The first theta expert has alpha 0.2 here (the standard bank uses 0.3).
  EXPECT_EQ(std::get<ThetaExpert>(experts[3]), (ThetaExpert{2.0, 0.2}));
  EXPECT_EQ(std::get<ThetaExpert>(experts[4]), (ThetaExpert{2.0, 0.5}));
  EXPECT_EQ(std::get<ThetaExpert>(standard_classical_experts(7)[3]), (ThetaExpert{2.0, 0.3}));
  // The seasonal experts follow the 13 base ones in exactly this order, each built for season 7.
  const std::vector<ClassicalExpertSpec> seasonal = {
      SeasonalNaiveExpert{7},
      SeasonalWindowAverageExpert{7, 3},
      OptimizedThetaExpert{7},
      SeasonalEtsExpert{0.3, 0.1, 0.1, 7},
      SeasonalEtsExpert{0.5, 0.1, 0.1, 7},
      SeasonalEtsExpert{0.5, 0.1, 0.3, 7},
      AutoEtsExpert{7},
  };
  EXPECT_TRUE(std::equal(seasonal.begin(), seasonal.end(), experts.begin() + 13));
  EXPECT_EQ(bank->bank().validation_window(), std::optional<std::uint64_t>(4));
  // The bank's own checks pass through.
  EXPECT_EQ(testing::refusal_of(new_auto_stats_bank(7, 0, std::optional<std::uint64_t>{})),
            "validation_window must be positive when provided");
  EXPECT_EQ(testing::refusal_of(new_auto_stats_bank(7, std::nullopt, std::optional<std::uint64_t>{0})),
            "smape_mase_average seasonality must be positive");
}

}  // namespace
}  // namespace ostrel::forecast
