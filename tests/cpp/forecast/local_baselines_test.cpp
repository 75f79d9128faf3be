/*
 * Tests the shared machinery behind the local baseline forecasters, and the baselines themselves.
 * build_fitted_local_state groups a frame's rows into per-series histories plus anchor timestamps.
 * borrow_series_rows lends per-series runs of a frame without copying, and observed_target_frame
 * drops missing targets. The naive, seasonal naive, window average and seasonal window average
 * forecasters check a frame on fit, keep a FittedLocalState, and read that state on predict.
 * fit_predict_rows fits and predicts over chosen rows without changing the model, and must give
 * the same result or error as fitting a copy of those rows.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "common/pool.hpp"
#include "forecast/backtest/backtest.hpp"
#include "forecast/io/records.hpp"
#include "forecast/io/result_json.hpp"
#include "forecast/local/baselines.hpp"
#include "forecast/local/fitted_local_state.hpp"
#include "forecast/local/predict_rows.hpp"
#include "local_test_util.hpp"

namespace ostrel::forecast {
namespace {

using testing::daily_frame;
using testing::day;
// Missing targets are written as NaN.
constexpr double kMissing = testing::kNaN;
using testing::means_of;
using testing::refusal_of;
using V = std::vector<double>;

TEST(FittedLocalState, GroupsRowsBySeriesAndLastAnchorRowWins) {
  ForecastFrame frame;
  frame.rows = {testing::row("b", day(0), 1), testing::row("a", day(0), 2), testing::row("b", day(1), 3)};
  const std::vector<ForecastRow> anchors = {testing::row("a", day(5), 0), testing::row("a", day(3), 0),
                                            testing::row("c", day(9), 0)};
  const FittedLocalState s = build_fitted_local_state(frame, anchors);
  ASSERT_EQ(s.history_by_series.size(), 2u);
  // Histories are keyed in id order, so a comes first even though b's row leads the frame.
  EXPECT_EQ(s.history_by_series.begin()->first, "a");
  EXPECT_EQ(s.history_by_series.at("b").size(), 2u);
  // Within a series, rows keep frame order.
  EXPECT_EQ(s.history_by_series.at("b")[1].target, 3.0);
  // The later anchor row wins even though it is the earlier day.
  EXPECT_EQ(s.anchor_timestamp_by_series.at("a"), day(3));
  EXPECT_EQ(s.anchor_timestamp_by_series.at("c"), day(9));  // anchor without history
  EXPECT_FALSE(s.history_by_series.contains("c"));
}

TEST(BorrowSeriesRows, LendsEachSeriesRunAndRefusesGaps) {
  // Rows 0-4 are a, 5-7 b, 8-11 c.
  const ForecastFrame f = daily_frame({{"a", V{1, 2, 3, 4, 5}}, {"b", V{6, 7, 8}}, {"c", V{9, 10, 11, 12}}});
  const struct {
    std::vector<std::uint64_t> positions;
    std::optional<std::vector<std::pair<std::size_t, std::size_t>>> runs;  // (first row, rows) per series
  } cases[] = {
      {{1, 2, 3, 5, 6, 8, 9, 10}, {{{1, 3}, {5, 2}, {8, 3}}}},  // lengths differ from one series to the next
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {{{0, 5}, {5, 3}, {8, 4}}}},
      {{4, 5, 11}, {{{4, 1}, {5, 1}, {11, 1}}}},
      {{6, 7, 8, 9}, {{{6, 2}, {8, 2}}}},
      {{}, {std::vector<std::pair<std::size_t, std::size_t>>{}}},
      {{0, 2}, std::nullopt},         // a gap inside a series
      {{5, 6, 8, 10}, std::nullopt},  // a gap in the last series
      {{0, 0, 2}, std::nullopt},      // a repeat that spans as many rows as a run
      {{10, 11, 12}, std::nullopt},   // past the last row
  };
  for (const auto& c : cases) {
    // Positions must rise, and each series' chosen rows must form one unbroken run, which may
    // start and end anywhere inside that series.
    const auto got = borrow_series_rows(f, c.positions);
    // A refusal comes back as an empty optional, while empty positions give an empty list rather
    // than a refusal.
    ASSERT_EQ(got.has_value(), c.runs.has_value()) << c.positions.size();
    if (!got) continue;
    ASSERT_EQ(got->size(), c.runs->size());
    for (std::size_t k = 0; k < got->size(); ++k) {
      const auto [first, count] = (*c.runs)[k];
      EXPECT_EQ((*got)[k].rows.data(), f.rows.data() + first);  // the frame's own rows, not a copy
      EXPECT_EQ((*got)[k].rows.size(), count);
      // The series id points at the id string of the first lent row.
      EXPECT_EQ((*got)[k].series_id, &f.rows[first].series_id);
    }
  }
}

TEST(ObservedTargetFrame, DropsMissingRowsAndMarksTheFrameIrregular) {
  const ForecastFrame full = daily_frame({{"a", V{1, 2, 3}}, {"b", V{4, 5}}});
  auto same = observed_target_frame(full, "naive");
  ASSERT_TRUE(same);
  // With nothing missing, the rows come back unchanged and the frame stays regular.
  EXPECT_EQ(same->rows, full.rows);
  EXPECT_FALSE(same->metadata.allow_irregular);

  auto dropped = observed_target_frame(daily_frame({{"a", V{1, kMissing, 3}}, {"b", V{kMissing, 5}}}), "naive");
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->rows.size(), 3u);
  // a keeps days 0 and 2 and b keeps day 1; a's rows come first, so row 1 is a's day-2 row.
  EXPECT_EQ(dropped->rows[1].timestamp, day(2));
  // Dropping rows leaves gaps in the spacing, so the frame is marked irregular.
  EXPECT_TRUE(dropped->metadata.allow_irregular);

  // Both series are all missing, and the message names a, the first series by id, although b comes
  // first in the literal.
  EXPECT_EQ(refusal_of(observed_target_frame(daily_frame({{"b", V{kMissing}}, {"a", V{kMissing, kMissing}}}), "window_average")),
            "window_average requires at least one observed target row for series a");
}

TEST(Baselines, ForecastTheDocumentedMeans) {
  struct Case {
    const char* what;
    CandidateForecaster* forecaster;
    V history;
    std::uint64_t horizon;
    V expected;
  };
  NaiveForecaster naive;
  SeasonalNaiveForecaster seasonal(3);
  WindowAverageForecaster window(2);
  SeasonalWindowAverageForecaster seasonal_window(2, 2);
  // Worked means: seasonal naive with season 3 repeats 3, 4, 5. Window average 2 gives (2 + 4) / 2
  // = 3. Seasonal window average with season 2 and two windows averages 3 with 5 and 4 with 6,
  // giving 4, 5, repeating.
  const Case cases[] = {
      {"naive", &naive, {1, 2, 7}, 3, {7, 7, 7}},
      {"seasonal naive", &seasonal, {1, 2, 3, 4, 5}, 5, {3, 4, 5, 3, 4}},
      {"window average", &window, {1, 2, 4}, 2, {3, 3}},
      {"seasonal window average", &seasonal_window, {1, 2, 3, 4, 5, 6}, 3, {4, 5, 4}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.forecaster->fit(daily_frame({{"s", c.history}}))) << c.what;
    auto r = c.forecaster->predict(c.horizon);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(means_of(*r, "s"), c.expected) << c.what;
    ASSERT_EQ(r->predictions.size(), c.horizon);
    EXPECT_EQ(r->predictions[0].model, c.forecaster->name());
    const auto last = day(static_cast<int>(c.history.size()) - 1);
    // The first step is one day, 86400 seconds, after the last history row.
    EXPECT_EQ(r->predictions[0].timestamp.unix_seconds(), last.unix_seconds() + 86400) << c.what;
    // Horizons count from 1, so the last row carries the horizon itself.
    EXPECT_EQ(r->predictions.back().horizon, c.horizon);
  }
}

TEST(Baselines, NaiveSkipsMissingTargetsButAnchorsOnTheLastRow) {
  NaiveForecaster naive;
  ASSERT_TRUE(naive.fit(daily_frame({{"s", V{1, 2, 5, kMissing, kMissing}}})));
  auto r = naive.predict(1);
  ASSERT_TRUE(r);
  // Missing trailing targets are skipped for the value, so the forecast is 5, the last observed
  // target, on day 2.
  EXPECT_EQ(r->predictions[0].mean, 5.0);
  // The timestamp follows the last row, day 4, not the last observed one.
  EXPECT_EQ(r->predictions[0].timestamp, day(5));

  SeasonalNaiveForecaster seasonal(2);
  EXPECT_EQ(refusal_of(seasonal.fit(daily_frame({{"s", V{1, 2, 5, kMissing, kMissing}}}))),
            "seasonal_naive requires observed finite targets; drop missing target rows or use a model that "
            "supports allow_missing_targets");
  ForecastFrameMetadata irregular;
  irregular.allow_irregular = true;
  // Allowing irregular spacing in the metadata is enough to be refused, even though these rows are
  // evenly spaced.
  EXPECT_EQ(refusal_of(seasonal.fit(daily_frame({{"s", V{1, 2}}}, irregular))),
            "seasonal_naive requires a regular ForecastFrame; use a regularized frame or a model that supports "
            "irregular history");
}

TEST(Baselines, MinimumHistoryNamesTheFirstShortSeries) {
  WindowAverageForecaster window(7);
  // a has enough rows, and b is the first short series, so b is named.
  EXPECT_EQ(refusal_of(window.fit(daily_frame({{"a", V(10, 1.0)}, {"b", V(6, 1.0)}}))),
            "series b has 6 rows; window_average requires at least 7 rows for the requested averaging window");
  // Exactly seven rows are enough.
  EXPECT_TRUE(window.fit(daily_frame({{"a", V(7, 1.0)}})));
  SeasonalNaiveForecaster seasonal(3);
  EXPECT_EQ(refusal_of(seasonal.fit(daily_frame({{"a", V(2, 1.0)}}))),
            "series a has 2 rows; seasonal_naive requires at least 3 rows for one complete requested season");
  EXPECT_TRUE(seasonal.fit(daily_frame({{"a", V(3, 1.0)}})));
  SeasonalWindowAverageForecaster swa(3, 2);
  // A season of 3 times two windows needs 6 rows.
  EXPECT_EQ(refusal_of(swa.fit(daily_frame({{"a", V(5, 1.0)}}))),
            "series a has 5 rows; seasonal_window_average requires at least 6 rows for the requested number of "
            "complete seasonal windows");
  // 2^40 × 2^40 = 2^80 rows would be needed, which overflows a 64-bit size, and the refusal says
  // so instead of using a wrapped count.
  SeasonalWindowAverageForecaster huge(std::uint64_t{1} << 40, std::uint64_t{1} << 40);
  EXPECT_NE(refusal_of(huge.fit(daily_frame({{"a", V(5, 1.0)}}))).find("overflowed the unsigned size type"),
            std::string::npos);
}

TEST(Baselines, FailedFitKeepsThePreviousStateAndRefitReplacesIt) {
  NaiveForecaster naive;
  // The horizon is checked before the fitted state.
  EXPECT_EQ(refusal_of(naive.predict(0)), "forecast horizon must be positive");
  EXPECT_EQ(refusal_of(naive.predict(1)), "forecaster must be fitted before predict");
  ASSERT_TRUE(naive.fit(daily_frame({{"a", V{1, 2}}})));
  // b has only a missing target, so this fit is refused and a's state stays.
  EXPECT_FALSE(naive.fit(daily_frame({{"b", V{kMissing}}})));
  EXPECT_EQ(means_of(*naive.predict(1), "a"), V{2});
  ASSERT_TRUE(naive.fit(daily_frame({{"b", V{4}}})));
  auto r = naive.predict(2);
  ASSERT_TRUE(r);
  // The successful refit replaces the state outright, so a no longer appears.
  EXPECT_TRUE(means_of(*r, "a").empty());
  EXPECT_EQ(means_of(*r, "b"), (V{4, 4}));
}

// A fit that takes its frame over checks targets and spacing as the fit on
// a borrowed frame does, and keeps the same state.
TEST(Baselines, FitOnAnOwnedFrameMatchesTheBorrowedFit) {
  const std::string missing =
      "seasonal_naive requires observed finite targets; drop missing target rows or use a model that supports "
      "allow_missing_targets";
  const std::string irregular =
      "seasonal_naive requires a regular ForecastFrame; use a regularized frame or a model that supports irregular "
      "history";
  ForecastFrameMetadata loose;
  loose.allow_irregular = true;
  const struct {
    ForecastFrame frame;
    std::string message;
  } cases[] = {
      {daily_frame({{"a", V{1, 2, 3}}, {"b", V{4, kMissing, 6}}}), missing},
      {daily_frame({{"a", V{1, 2, 3}}, {"b", V{4, 5, kMissing}}}, loose), missing},
      {daily_frame({{"a", V{1, 2, 3}}, {"b", V{4, 5, 6}}}, loose), irregular},
      {daily_frame({{"a", V{1, 2, 3}}, {"b", V{4, 5}}}), "series b has 2 rows; seasonal_naive requires at least 3 rows "
                                                       "for one complete requested season"},
      {daily_frame({{"a", V{1, 2, 3}}, {"b", V{4, 5, 6, 7}}}), ""},
  };
  // Both fits must give the same outcome. The second case has both a missing target and irregular
  // spacing, and the missing-target refusal comes first.
  for (const auto& c : cases) {
    SeasonalNaiveForecaster borrowed(3);
    SeasonalNaiveForecaster owned(3);
    EXPECT_EQ(refusal_of(borrowed.fit(c.frame)), c.message);
    // The copy is moved into the owning fit, so both fits see identical rows.
    ForecastFrame copy = c.frame;
    EXPECT_EQ(refusal_of(owned.fit(std::move(copy))), c.message);
    ASSERT_EQ(owned.fitted().has_value(), borrowed.fitted().has_value());
    if (!owned.fitted()) continue;
    EXPECT_EQ(owned.fitted()->frame.rows, borrowed.fitted()->frame.rows);
    EXPECT_EQ(owned.fitted()->history_by_series, borrowed.fitted()->history_by_series);
    EXPECT_EQ(owned.fitted()->anchor_timestamp_by_series, borrowed.fitted()->anchor_timestamp_by_series);
  }
}

// fit on a frame of the rows at `positions`, then predict: the reference for
// fit_predict_rows.
template <class Model>
std::string fit_copy_then_predict(Model fresh, const ForecastFrame& f, std::span<const std::uint64_t> positions,
                                  std::uint64_t horizon) {
  // Copies the chosen rows into a new frame; a bad position set fails here with frame_subset's
  // message.
  auto own = frame_subset(f, positions);
  if (!own) return own.error().message;
  // `fresh` is a by-value copy, so the caller's model is never changed.
  if (auto fit = fresh.fit(std::move(*own)); !fit) return fit.error().message;
  auto r = fresh.predict(horizon);
  // Both outcomes become strings, so results and refusals are compared the same way.
  return r ? *forecast_result_to_json(*r) : r.error().message;
}

template <class Model>
std::string fit_predict_rows_text(const Model& m, const ForecastFrame& f, std::span<const std::uint64_t> positions,
                                  std::uint64_t horizon) {
  auto r = m.fit_predict_rows(f, positions, horizon);
  return r ? *forecast_result_to_json(*r) : r.error().message;
}

TEST(Baselines, FitPredictRowsGivesTheResultAndErrorsOfAFitOnTheRows) {
  ForecastFrameMetadata loose;
  loose.allow_irregular = true;
  ForecastFrameMetadata lenient;
  lenient.allow_missing_targets = true;
  // a: 6 rows (0-5), b: 4 rows (6-9); one series starts later in `late`.
  const struct {
    const char* what;
    ForecastFrame frame;
  } frames[] = {
      {"complete", daily_frame({{"a", V{1, 2, 3, 4, 5, 6}}, {"b", V{7, 8, 9, 10}}})},
      {"missing target", daily_frame({{"a", V{1, 2, kMissing, 4, 5, 6}}, {"b", V{7, 8, 9, 10}}})},
      {"missing allowed, none missing", daily_frame({{"a", V{1, 2, 3, 4, 5, 6}}, {"b", V{7, 8, 9, 10}}}, lenient)},
      {"irregular allowed", daily_frame({{"a", V{1, 2, 3, 4, 5, 6}}, {"b", V{7, 8, 9, 10}}}, loose)},
  };
  // The position sets include a gap, a repeat, index 10 past the ten rows and an empty set, so
  // refusals must match as well as results.
  const std::vector<std::vector<std::uint64_t>> position_sets = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {3, 4, 5, 7, 8, 9}, {0, 1, 6, 7}, {5, 9}, {0, 2, 6}, {}, {0, 0, 2}, {8, 9, 10}};
  for (const auto& f : frames)
    for (const auto& positions : position_sets)
      for (std::uint64_t horizon : {0u, 1u, 5u}) {
        SCOPED_TRACE(::testing::Message() << f.what << ", " << positions.size() << " rows, horizon " << horizon);
        for (std::uint64_t season : {1u, 2u, 3u}) {
          // Seasons 2 and 3 exceed some subsets; for example, {5, 9} gives one row per series.
          const SeasonalNaiveForecaster m(season);
          EXPECT_EQ(fit_predict_rows_text(m, f.frame, positions, horizon),
                    fit_copy_then_predict(m, f.frame, positions, horizon));
        }
        EXPECT_EQ(fit_predict_rows_text(NaiveForecaster(), f.frame, positions, horizon),
                  fit_copy_then_predict(NaiveForecaster(), f.frame, positions, horizon));
      }
  // The model itself is left as it was.
  SeasonalNaiveForecaster fitted(2);
  ASSERT_TRUE(fitted.fit(frames[0].frame));
  const std::vector<std::uint64_t> few = {0, 1, 6, 7};
  ASSERT_TRUE(fitted.fit_predict_rows(frames[0].frame, few, 3));
  // fit_predict_rows leaves the fitted rows as the earlier fit left them.
  EXPECT_EQ(fitted.fitted()->frame.rows, frames[0].frame.rows);
}

TEST(Baselines, BacktestOnBorrowedRowsMatchesTheCopyingRun) {
  std::vector<ForecastRow> rows;
  for (int k = 0; k < 5; ++k)
    for (int d = k * 3; d < 40; ++d) rows.push_back(testing::row("s" + std::to_string(k), day(d), (d * 7 + k) % 11));
  const ForecastFrame ragged = *forecast_frame_with_default_metadata(std::move(rows), Frequency::Daily);
  const auto s = new_rolling_origin_splitter(4, 3, 14, std::nullopt, std::nullopt, ForecastWindow::Expanding);
  ASSERT_TRUE(s);
  const auto mase = with_mase_seasonality({}, 2);
  ASSERT_TRUE(mase);
  // Serialises a result or gives its error message, so both runs compare as one string.
  const auto text = [](const CoreResult<BacktestResult>& r) { return r ? serialize_backtest_result(*r) : r.error().message; };
  common::ThreadPool pool(3);
  for (std::uint64_t season : {1u, 3u, 12u}) {
    const SeasonalNaiveForecaster m(season);
    // Reference runner: a new model per fold, fitted on the moved training copy.
    auto copying = [&](ForecastFrame&& train, std::uint64_t h) -> CoreResult<ForecastResult> {
      SeasonalNaiveForecaster fresh(season);
      OSTREL_TRY_VOID(fresh.fit(std::move(train)));
      return fresh.predict(h);
    };
    // Borrowing runner: the one shared model predicts straight from the fold's positions in the
    // full frame.
    auto borrowing = [&](const FoldTraining& t, std::uint64_t h) { return m.fit_predict_rows(t.frame, t.positions, h); };
    const std::string expected = text(pool.run([&] { return run_backtest(ragged, *s, *mase, copying); }));
    EXPECT_EQ(text(pool.run([&] { return run_borrowed_backtest(ragged, *s, *mase, borrowing); })), expected) << season;
  }
}

TEST(Baselines, MetadataReportsConfigurationOnly) {
  // Metadata holds only the configuration, never fitted data.
  EXPECT_EQ(NaiveForecaster().metadata_json().to_compact(), R"({"model":"naive"})");
  EXPECT_EQ(SeasonalNaiveForecaster(7).metadata_json().to_compact(), R"({"model":"seasonal_naive","season_length":7})");
  EXPECT_EQ(WindowAverageForecaster(3).metadata_json().to_compact(), R"({"model":"window_average","window_size":3})");
  EXPECT_EQ(SeasonalWindowAverageForecaster(4, 2).metadata_json().to_compact(),
            R"({"model":"seasonal_window_average","season_length":4,"window_count":2})");
  // The factory refuses a season of zero, and 1 is accepted.
  EXPECT_EQ(refusal_of(new_seasonal_naive_forecaster(0)), "season_length must be positive");
  EXPECT_TRUE(new_seasonal_naive_forecaster(1));
}

TEST(Baselines, IntervalLevelsAreCheckedOnly) {
  EXPECT_TRUE(check_prediction_interval_levels(V{0.5, 0.95}));
  // 0 and 1 are excluded, as are negatives and NaN; only finite values strictly between them pass.
  for (double bad : {0.0, 1.0, -0.1, kMissing})
    EXPECT_EQ(refusal_of(check_prediction_interval_levels(V{0.8, bad})),
              "prediction interval levels must be finite values between 0 and 1");
}

// States read from files skip fit: the restore checks keep predict from
// reading outside a history.
TEST(Baselines, RestoredStatesAreCheckedLikeFits) {
  FittedLocalState state = build_fitted_local_state(daily_frame({{"a", V{1, 2}}}), {});
  // from_state runs the same season and row-count checks as fit.
  EXPECT_EQ(refusal_of(SeasonalNaiveForecaster::from_state(0, state)), "season_length must be positive");
  EXPECT_EQ(refusal_of(SeasonalNaiveForecaster::from_state(3, state)),
            "series a has 2 rows; seasonal_naive requires at least 3 rows for one complete requested season");
  auto ok = SeasonalNaiveForecaster::from_state(2, state);
  ASSERT_TRUE(ok);
  // A season of 2 over {1, 2} repeats 1, 2.
  EXPECT_EQ(means_of(*ok->predict(3), "a"), (V{1, 2, 1}));
  // No state means an unfitted forecaster, accepted for a positive season.
  EXPECT_TRUE(SeasonalNaiveForecaster::from_state(5, std::nullopt));

  // An empty history is refused on restore.
  state.history_by_series["z"] = {};
  EXPECT_EQ(refusal_of(NaiveForecaster::from_state(state)), "empty series history");
}

TEST(PredictRows, HugeHorizonsFailCleanly) {
  NaiveForecaster naive;
  ASSERT_TRUE(naive.fit(daily_frame({{"a", V{1, 2}}})));
  // 2^31 is refused by the horizon bound with this exact message.
  EXPECT_EQ(refusal_of(naive.predict(std::uint64_t{2147483648})), "forecast horizon is too large");
  // 2^31 - 1 rows are more than this machine holds: refused before any row
  // is built, never an abort.
  auto r = naive.predict(2147483647);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("forecast horizon is too large"), std::string::npos) << r.error().message;
  // The largest size times 2 overflows the row count; 29 is the length of "forecast horizon is too
  // large".
  EXPECT_EQ(refusal_of(reserve_prediction_rows(std::numeric_limits<std::size_t>::max(), 2)).substr(0, 29),
            "forecast horizon is too large");
  // A horizon that fits in memory but not in the calendar.
  EXPECT_EQ(refusal_of(naive.predict(96'000'000)), "forecast timestamp overflow");
}

}  // namespace
}  // namespace ostrel::forecast
