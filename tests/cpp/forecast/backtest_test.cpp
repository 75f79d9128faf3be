/*
 * Tests the rolling-origin splitter and the backtest loop built on it, using small daily panels
 * whose targets encode series and day. The splitter's folds are reduced to day numbers, so tests
 * can check the train and validation windows, the row positions each fold selects, how timestamps
 * are pooled across series, and the fold JSON. The backtest tests feed stub models to run_backtest
 * inside thread pools. They check that validation horizons are timestamp ranks, how fold metrics
 * are averaged, that the output does not depend on thread count, which error wins when folds fail,
 * and that prediction counts must match validation rows.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "data_test_util.hpp"
#include "forecast/backtest/backtest.hpp"
#include "forecast/backtest/rolling_origin.hpp"
#include "forecast/io/records.hpp"
#include "forecast/time/frequency.hpp"

namespace ostrel::forecast {
namespace {

using testing::day;
using testing::refusal_of;
using testing::row;

// Series with `days` daily rows each; series k starts `starts[k]` days in.
ForecastFrame panel(const std::vector<std::string>& ids, int days, const std::vector<int>& starts = {}) {
  // Rows are appended series by series, so each series' rows are contiguous. The target 10*k + d
  // encodes both series and day: series 1 on day 2 has 12.
  std::vector<ForecastRow> rows;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const int s = starts.empty() ? 0 : starts[k];
    for (int d = s; d < days; ++d) rows.push_back(row(ids[k], day(d), 10.0 * static_cast<double>(k) + d));
  }
  return *forecast_frame_with_default_metadata(std::move(rows), Frequency::Daily);
}

// Defaults give an expanding window with no maximum training size and no limit on the number of
// splits.
RollingOriginSplitter splitter(std::uint64_t h, std::uint64_t step, std::uint64_t min_train,
                               std::optional<std::uint64_t> max_train = std::nullopt,
                               std::optional<std::uint64_t> n_splits = std::nullopt,
                               ForecastWindow w = ForecastWindow::Expanding) {
  auto s = new_rolling_origin_splitter(h, step, min_train, max_train, n_splits, w);
  EXPECT_TRUE(s) << s.error().message;
  return *s;
}

// (train timestamps as day numbers first..last, validation first..last) per fold.
std::vector<std::array<int, 4>> windows(const std::vector<ForecastFold>& folds) {
  std::vector<std::array<int, 4>> out;
  // Whole days from a fixed base, at 86400 seconds per day. The expected windows start at 0, so
  // the base lines up with day(0).
  const auto d = [](const common::DateTime& t) { return static_cast<int>((t.unix_seconds() - 1704067200) / 86400); };
  for (const auto& f : folds) out.push_back({d(f.train_start), d(f.train_end), d(f.validation_start), d(f.validation_end)});
  return out;
}

// The first case has both horizon and step at zero but expects the horizon message, so each case
// shows the first failing check in the constructor's order.
TEST(RollingOrigin, SplitterChecksInOrder) {
  using W = ForecastWindow;
  struct Case {
    std::uint64_t h, step, min_train;
    std::optional<std::uint64_t> max_train, n_splits;
    W window;
    std::string message;
  };
  const std::vector<Case> cases{
      {0, 0, 1, {}, {}, W::Expanding, "forecast horizon must be positive"},
      {1, 0, 1, {}, {}, W::Expanding, "rolling-origin step must be positive"},
      {1, 1, 0, {}, {}, W::Expanding, "min_train_size must be positive"},
      {1, 1, 3, 2, {}, W::Expanding, "max_train_size must be greater than or equal to min_train_size"},
      {1, 1, 1, {}, {}, W::Sliding, "sliding forecast windows require max_train_size"},
      {1, 1, 1, {}, 0, W::Expanding, "n_splits must be positive when provided"},
      {1, 1, 1, 5, {}, W::Expanding, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal_of(new_rolling_origin_splitter(c.h, c.step, c.min_train, c.max_train, c.n_splits, c.window)),
              c.message);
  EXPECT_EQ(parse_forecast_window("sliding").value(), W::Sliding);
  // Parsing is case-sensitive: "Expanding" with a capital letter is refused.
  auto bad = parse_forecast_window("Expanding");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "forecast window must be 'expanding' or 'sliding'");
}

TEST(RollingOrigin, WorkedExample) {
  const ForecastFrame f = panel({"s"}, 10);
  auto expanding = split_rolling_origin(splitter(2, 2, 4), f);
  ASSERT_TRUE(expanding);
  // With 10 days, horizon 2, step 2 and min_train 4, the first training window is days 0-3 and its
  // validation window is days 4-5. The origin then moves on by 2, giving training ends 3, 5 and 7;
  // the last fold validates on days 8-9.
  EXPECT_EQ(windows(*expanding), (std::vector<std::array<int, 4>>{{0, 3, 4, 5}, {0, 5, 6, 7}, {0, 7, 8, 9}}));
  EXPECT_EQ((*expanding)[0].train_indices, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ((*expanding)[0].validation_indices, (std::vector<std::uint64_t>{4, 5}));
  // The origin is the last training timestamp, day 3 here, and fold ids are zero-padded to four
  // digits.
  EXPECT_EQ((*expanding)[0].metadata.origin_timestamp, day(3));
  EXPECT_EQ((*expanding)[2].fold_id, "fold_0002");

  // The example's sliding variant pairs min_train_size 4 with
  // max_train_size 3, which the constructor refuses (and no fold could hold
  // 4 timestamps); a sliding window of 3 from min_train_size 3:
  auto sliding = split_rolling_origin(splitter(2, 2, 3, 3, std::nullopt, ForecastWindow::Sliding), f);
  ASSERT_TRUE(sliding);
  // The window holds 3 days and slides by the step: training 0-2, then 2-4, then 4-6. Another fold
  // would need day 10, which the frame lacks.
  EXPECT_EQ(windows(*sliding), (std::vector<std::array<int, 4>>{{0, 2, 3, 4}, {2, 4, 5, 6}, {4, 6, 7, 8}}));
  EXPECT_EQ((*sliding)[1].metadata.train_timestamp_count, 3u);

  auto trimmed = split_rolling_origin(splitter(2, 2, 4, std::nullopt, 2), f);
  ASSERT_TRUE(trimmed);
  // n_splits 2 keeps the last two folds, the latest origins, and renumbers their ids from
  // fold_0000.
  EXPECT_EQ(windows(*trimmed), (std::vector<std::array<int, 4>>{{0, 5, 6, 7}, {0, 7, 8, 9}}));
  EXPECT_EQ((*trimmed)[0].fold_id, "fold_0000");
  EXPECT_EQ((*trimmed)[1].fold_id, "fold_0001");
}

TEST(RollingOrigin, EdgeCases) {
  // A split needs more distinct timestamps than the horizon, so 3 timestamps are refused for
  // horizon 3, while 4 give one fold: training day 0 and validation days 1-3.
  EXPECT_EQ(refusal_of(split_rolling_origin(splitter(3, 1, 1), panel({"s"}, 3))),
            "rolling-origin split requires more than 3 distinct timestamps for horizon 3, got 3");
  auto one = split_rolling_origin(splitter(3, 1, 1), panel({"s"}, 4));
  ASSERT_TRUE(one);
  EXPECT_EQ(windows(*one), (std::vector<std::array<int, 4>>{{0, 0, 1, 3}}));
  // min_train 4 plus horizon 2 needs 6 timestamps, so 5 give no fold at all.
  EXPECT_EQ(refusal_of(split_rolling_origin(splitter(2, 1, 4), panel({"s"}, 5))),
            "rolling-origin split produced no folds: 5 timestamps cannot satisfy min_train_size 4 and horizon 2");
  // A step of 100 still leaves the first fold. With min_train 7 and horizon 1, training can end on
  // days 6, 7 or 8, so n_splits 99 still gives only those 3 folds.
  EXPECT_EQ(split_rolling_origin(splitter(1, 100, 2), panel({"s"}, 10))->size(), 1u);
  EXPECT_EQ(split_rolling_origin(splitter(1, 1, 7, std::nullopt, 99), panel({"s"}, 10))->size(), 3u);
  auto capped = split_rolling_origin(splitter(1, 1, 2, 5), panel({"s"}, 10));
  for (const auto& f : *capped) EXPECT_LE(f.metadata.train_timestamp_count, 5u);
}

TEST(RollingOrigin, PanelPoolsTimestamps) {
  // b starts on day 4: rows a0..a7 are positions 0..7, b4..b7 are 8..11.
  const ForecastFrame f = panel({"a", "b"}, 8, {0, 4});
  auto folds = split_rolling_origin(splitter(2, 2, 2), f);
  ASSERT_TRUE(folds);
  ASSERT_EQ(folds->size(), 3u);
  EXPECT_EQ((*folds)[0].validation_indices, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ((*folds)[0].metadata.series_count, 1u);
  EXPECT_EQ((*folds)[1].validation_indices, (std::vector<std::uint64_t>{4, 5, 8, 9}));
  EXPECT_EQ((*folds)[1].metadata.series_count, 2u);
  // The third fold trains on days 0-5: a0 to a5 plus b4 and b5, 8 rows in all. Its validation days
  // 6-7 hold 4 rows.
  EXPECT_EQ((*folds)[2].train_indices, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 8, 9}));
  EXPECT_EQ((*folds)[2].metadata.train_size, 8u);
  EXPECT_EQ((*folds)[2].metadata.validation_size, 4u);
}

// The distinct timestamps are the sorted set of all rows' timestamps, in
// whatever order the rows come (series runs, staggered starts, reversed).
TEST(RollingOrigin, DistinctTimestampsOfAnyRowOrder) {
  // The expected result: a std::set both sorts the timestamps and removes repeats.
  const auto sorted_set = [](std::span<const ForecastRow> rows) {
    std::set<common::DateTime> all;
    for (const ForecastRow& r : rows) all.insert(r.timestamp);
    return std::vector<common::DateTime>(all.begin(), all.end());
  };
  std::vector<std::string> ids;
  std::vector<int> starts;
  for (int k = 0; k < 40; ++k) {
    ids.push_back(fmt::format("s{:02}", k));
    // Starts of (k*7) % 23 spread the series' first days from 0 to 22 in a scrambled order.
    starts.push_back((k * 7) % 23);
  }
  const ForecastFrame staggered = panel(ids, 60, starts);
  std::vector<ForecastRow> reversed(staggered.rows.rbegin(), staggered.rows.rend());
  std::vector<ForecastRow> interleaved;
  for (int d = 0; d < 60; d += 3)
    for (int k = 0; k < 5; ++k) interleaved.push_back(row(ids[k], day((d * (k + 1)) % 61), 1.0));
  // Later series that reach past the first one, or fall between its days.
  std::vector<int> late_first(starts.rbegin(), starts.rend());
  // Reversing the starts and setting the first to 30 puts a late-starting series before series
  // that reach back earlier.
  late_first.front() = 30;
  std::vector<ForecastRow> between;
  for (const char* id : {"a", "b", "c"})
    for (int d = 0; d < 40; ++d) between.push_back(row(id, day(2 * d + (id[0] == 'b')), 1.0));
  // The inputs include a single series and an empty row list.
  for (const std::vector<ForecastRow>& rows : {staggered.rows, reversed, interleaved, panel(ids, 60, late_first).rows,
                                               between, panel({"a"}, 30).rows, std::vector<ForecastRow>{}})
    EXPECT_EQ(distinct_frame_timestamps(rows), sorted_set(rows));
}

// For each splitter, a fold's indices must be every row position whose timestamp is inside the
// closed window, with both ends included, whatever the series' spans.
TEST(RollingOrigin, FoldRowsAreEveryRowInsideTheirWindows) {
  // Series that start and end on different days.
  std::vector<ForecastRow> rows;
  for (int k = 0; k < 12; ++k)
    for (int d = (k * 5) % 13; d < 50 - (k * 3) % 11; ++d) rows.push_back(row(fmt::format("s{:02}", k), day(d), d));
  const ForecastFrame f = *forecast_frame_with_default_metadata(std::move(rows), Frequency::Daily);
  const auto inside = [&](const common::DateTime& a, const common::DateTime& b) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < f.rows.size(); ++i)
      if (!(f.rows[i].timestamp < a) && !(b < f.rows[i].timestamp)) out.push_back(i);
    return out;
  };
  for (const RollingOriginSplitter& s :
       {splitter(3, 2, 5), splitter(7, 7, 14), splitter(4, 3, 6, 8, std::nullopt, ForecastWindow::Sliding),
        splitter(2, 5, 1, std::nullopt, 3)}) {
    auto folds = split_rolling_origin(s, f);
    ASSERT_TRUE(folds);
    for (const ForecastFold& fold : *folds) {
      EXPECT_EQ(fold.train_indices, inside(fold.train_start, fold.train_end)) << fold.fold_id;
      EXPECT_EQ(fold.validation_indices, inside(fold.validation_start, fold.validation_end)) << fold.fold_id;
    }
  }
}

TEST(RollingOrigin, FoldJson) {
  auto folds = split_rolling_origin(splitter(1, 1, 2, std::nullopt, 1), panel({"s"}, 3));
  ASSERT_TRUE(folds);
  // Timestamps are written without a time zone, and the metadata is a nested object after the
  // window fields.
  EXPECT_EQ(serialize_forecast_fold((*folds)[0]),
            R"({"fold_id":"fold_0000","train_indices":[0,1],"validation_indices":[2],)"
            R"("train_start":"2024-01-01T00:00:00","train_end":"2024-01-02T00:00:00",)"
            R"("validation_start":"2024-01-03T00:00:00","validation_end":"2024-01-03T00:00:00","horizon":1,"step":1,)"
            R"("metadata":{"origin_timestamp":"2024-01-02T00:00:00","train_size":2,"validation_size":1,)"
            R"("train_timestamp_count":2,"validation_timestamp_count":1,"series_count":1}})");
}

TEST(Backtest, ValidationHorizonsAreTimestampRanks) {
  // A's validation rows are t1, t2 and B's t2, t3: B gets horizons 2 and 3.
  const ForecastFrame f = panel({"A", "B"}, 4, {0, 1});  // A: 0..3 at days 0-3, B: 4..6 at days 1-3
  const std::vector<std::uint64_t> positions{1, 2, 5, 6};
  const auto a = validation_actuals(f, positions);
  std::vector<std::uint64_t> horizons;
  for (const auto& x : a) horizons.push_back(x.horizon);
  EXPECT_EQ(horizons, (std::vector<std::uint64_t>{1, 2, 2, 3}));
  EXPECT_EQ(a[2], (ForecastActual{"B", day(2), 2, 12.0}));
  // Training actuals keep the order of the positions given, and every training row has horizon 1.
  const auto t = training_actuals(f, std::vector<std::uint64_t>{3, 0});
  EXPECT_EQ(t[0], (ForecastActual{"A", day(3), 1, 3.0}));
  EXPECT_EQ(t[1].horizon, 1u);
  EXPECT_EQ(refusal_of(with_mase_seasonality({}, 0)), "MASE seasonality must be positive");
  EXPECT_EQ(with_mase_seasonality({}, 7)->mase_seasonality, 7u);
}

// rmse is set to twice mae, so averaging can be checked on two metrics at once.
BacktestFoldResult fold_with(double mae, std::optional<double> mase) {
  BacktestFoldResult r;
  r.metrics.mae = mae;
  r.metrics.rmse = 2 * mae;
  r.metrics.mase = mase;
  return r;
}

TEST(Backtest, AveragesFoldMetrics) {
  // mae averages (1 + 2 + 3) / 3 = 2 and rmse 4. mase averages only the folds that have it, (1 +
  // 3) / 2 = 2.
  const std::vector<BacktestFoldResult> three{fold_with(1, 1.0), fold_with(2, std::nullopt), fold_with(3, 3.0)};
  EXPECT_EQ(present_mase_values(three), (std::vector<double>{1.0, 3.0}));
  auto avg = average_fold_metrics(three);
  ASSERT_TRUE(avg);
  EXPECT_EQ(avg->mae, 2.0);
  EXPECT_EQ(avg->rmse, 4.0);
  EXPECT_EQ(avg->mase, 2.0);
  const std::vector<BacktestFoldResult> none{fold_with(1, std::nullopt)};
  EXPECT_TRUE(present_mase_values(none).empty());
  // With no fold carrying mase, the average has none. No folds at all give no average, and an
  // empty result serialises its metrics as null.
  EXPECT_FALSE(average_fold_metrics(none)->mase);
  EXPECT_FALSE(average_fold_metrics({}));
  EXPECT_EQ(serialize_backtest_result(BacktestResult{}), R"({"folds":[],"metrics":null})");
}

// A stub model: per series, the last training target plus the step.
CoreResult<ForecastResult> last_value_forecast(const ForecastFrame& train, std::uint64_t horizon) {
  // Each series forecasts its last training target plus 2 per step, so against a series rising by
  // 1 a day the error at step h is h.
  std::vector<ForecastPrediction> p;
  for (const std::string& id : frame_series_ids(train)) {
    const ForecastRow& last = *rows_for_series(train, id).back();
    for (std::uint64_t h = 1; h <= horizon; ++h) {
      auto t = advance_timestamp(train.frequency, last.timestamp, h);
      if (!t) return std::unexpected(t.error());
      p.push_back(ForecastPrediction{id, *t, h, "last", last.target + 2.0 * static_cast<double>(h)});
    }
  }
  // A single interval is attached to the first prediction, so tests can check that intervals are
  // left out of the backtest output.
  ForecastIntervalPrediction iv{p[0].series_id, p[0].timestamp, 1, "last", 0.9, 0.0, 100.0};
  return forecast_result_with_intervals(std::move(p), {iv});
}

TEST(Backtest, FoldLoopIsIndependentOfThreads) {
  const auto last_value_model = [](const ForecastFrame& t, std::uint64_t h) { return last_value_forecast(t, h); };
  const ForecastFrame f = panel({"x", "y", "z"}, 12);
  // With 12 days, horizon 2, step 1 and min_train 3, n_splits 2 keeps the last two folds.
  const RollingOriginSplitter s = splitter(2, 1, 3, std::nullopt, 2);
  auto settings = with_mase_seasonality({}, 1);
  ASSERT_TRUE(settings);
  std::vector<std::string> texts;
  // The same backtest runs on one and on four threads, and the two serialised results must be
  // identical.
  for (std::size_t threads : {1u, 4u}) {
    common::ThreadPool pool(threads);
    auto r = pool.run([&] { return run_backtest(f, s, *settings, last_value_model); });
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->folds.size(), 2u);
    EXPECT_EQ(r->folds[0].fold.fold_id, "fold_0000");
    EXPECT_EQ(r->folds[1].fold.fold_id, "fold_0001");
    EXPECT_EQ(r->folds[0].predictions.size(), 6u);  // horizon 2, three series
    // Series rise by 1 a day and the stub by 2 a step: errors 1 and 2, and
    // the one-step differences of the training rows (the MASE scale) are 1.
    EXPECT_DOUBLE_EQ(r->folds[0].metrics.mae, 1.5);
    EXPECT_DOUBLE_EQ(*r->metrics->mase, 1.5);
    texts.push_back(serialize_backtest_result(*r));
  }
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(texts[0].find("prediction_lower"), std::string::npos);
  EXPECT_EQ(texts[0].find("\"level\""), std::string::npos);  // intervals are not kept
}

TEST(Backtest, ReportsTheFirstFailingFold) {
  const ForecastFrame f = panel({"x"}, 12);
  const RollingOriginSplitter s = splitter(1, 1, 3);
  // Atomic because with several threads the model may be called from more than one at once.
  std::atomic<int> calls{0};
  auto failing = [&](const ForecastFrame& train, std::uint64_t) -> CoreResult<ForecastResult> {
    ++calls;
    return boosting::invalid_input("fold with " + std::to_string(train.rows.size()) + " rows failed");
  };
  common::ThreadPool pool(4);
  // Training windows grow by one day from 3 rows, giving 9 folds. With four threads some later
  // folds may run too, but the error reported is the first fold's.
  auto r = pool.run([&] { return run_backtest(f, s, {}, failing); });
  EXPECT_EQ(refusal_of(r), "fold with 3 rows failed");
  EXPECT_LE(calls.load(), 9);
  // On one thread the folds run in order and nothing starts after the first failure.
  calls = 0;
  common::ThreadPool one(1);
  EXPECT_EQ(refusal_of(one.run([&] { return run_backtest(f, s, {}, failing); })), "fold with 3 rows failed");
  EXPECT_EQ(calls.load(), 1);
  // Only the later folds fail: the error is still the first of them in fold order.
  auto late = [&](const ForecastFrame& train, std::uint64_t h) -> CoreResult<ForecastResult> {
    if (train.rows.size() >= 7) return boosting::invalid_input("fold with " + std::to_string(train.rows.size()) + " rows failed");
    return last_value_forecast(train, h);
  };
  EXPECT_EQ(refusal_of(pool.run([&] { return run_backtest(f, s, {}, late); })), "fold with 7 rows failed");
  auto throwing = [&](const ForecastFrame& train, std::uint64_t h) -> CoreResult<ForecastResult> {
    if (train.rows.size() == 5) throw std::bad_alloc();
    return last_value_forecast(train, h);
  };
  // An exception from the model is not turned into a refusal; it reaches the caller of the pool.
  EXPECT_THROW(pool.run([&] { return run_backtest(f, s, {}, throwing); }), std::bad_alloc);
  // A split that cannot be made is refused before the model is called.
  EXPECT_EQ(refusal_of(run_backtest(f, splitter(20, 1, 1), {}, failing)),
            "rolling-origin split requires more than 20 distinct timestamps for horizon 20, got 12");
}

TEST(Backtest, PredictionCountMustMatchValidationRows) {
  const ForecastFrame f = panel({"x", "y"}, 8);
  // One prediction too many in every fold (an extra step of the first series).
  auto extra = [](const ForecastFrame& train, std::uint64_t h) -> CoreResult<ForecastResult> {
    auto r = last_value_forecast(train, h + 1);
    if (!r) return r;
    std::vector<ForecastPrediction> kept;
    for (auto& p : r->predictions)
      if (p.horizon <= h || p.series_id == "x") kept.push_back(p);
    return forecast_result_from_predictions(std::move(kept));
  };
  EXPECT_EQ(refusal_of(run_backtest(f, splitter(2, 2, 4), {}, extra)),
            "fold fold_0000 produced 5 predictions for 4 validation rows");
  // A series without training rows in a fold gets no forecast there.
  const ForecastFrame ragged = panel({"x", "y"}, 8, {0, 5});
  EXPECT_EQ(refusal_of(run_backtest(ragged, splitter(2, 2, 4), {}, [](const ForecastFrame& t, std::uint64_t h) { return last_value_forecast(t, h); })),
            "fold fold_0000 produced 2 predictions for 3 validation rows");
}

}  // namespace
}  // namespace ostrel::forecast
