// Helpers of the direct, rectified, LagPlus and ensemble tests.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "boosting/config/training_config.hpp"
#include "data_test_util.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/lag/lag_features.hpp"
#include "forecast/time/frequency.hpp"

namespace ostrel::forecast::direct_testing {

// Booster settings for tests: 20 trees of depth at most 3, learning rate 0.2, at least 2 samples
// per leaf. Everything else keeps its default.
inline boosting::TrainingConfig small_training() {
  auto t = boosting::default_training_config();
  t.n_estimators = 20;
  t.learning_rate = 0.2;
  t.max_depth = 3;
  t.min_samples_leaf = 2;
  return t;
}

// A lag configuration with only target lags set; all other feature kinds stay at their defaults.
inline LagFeatureConfig lags_of(std::vector<std::uint64_t> lags) {
  LagFeatureConfig c;
  c.lags = std::move(lags);
  return c;
}

// Builds a daily frame. A construction failure is reported through EXPECT_TRUE with its message.
inline ForecastFrame frame_of(std::vector<ForecastRow> rows, ForecastFrameMetadata metadata = {}) {
  auto f = new_forecast_frame(std::move(rows), Frequency::Daily, std::move(metadata));
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message);
  return std::move(f).value();
}

// Appends one row per value on consecutive days from day 0, so every series built this way starts
// on the same day.
inline void add_series(std::vector<ForecastRow>& rows, const std::string& id, const std::vector<double>& y) {
  for (std::size_t i = 0; i < y.size(); ++i) rows.push_back(testing::row(id, testing::day(static_cast<int>(i)), y[i]));
}

// A seeded noisy weekly panel: `series` series of `length` days.
inline ForecastFrame weekly_panel(std::size_t series, std::size_t length) {
  std::vector<ForecastRow> rows;
  // The generator state is local and reset on each call, so the same series and length always give
  // the same panel.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto noise = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  for (std::size_t s = 0; s < series; ++s) {
    const std::string id = "s" + std::to_string(s);
    for (std::size_t t = 0; t < length; ++t) {
      // Series s is offset by 2s, with a period-7 sine of amplitude 5, a slope of 0.03 per day and
      // the noise term added.
      const double y = 20.0 + 2.0 * static_cast<double>(s) + 5.0 * std::sin(2.0 * 3.14159265358979 * t / 7.0) +
                       0.03 * static_cast<double>(t) + noise();
      rows.push_back(testing::row(id, testing::day(static_cast<int>(t)), y));
    }
  }
  return frame_of(std::move(rows));
}

inline std::vector<double> means_of(const ForecastResult& r) {
  std::vector<double> out;
  for (const auto& p : r.predictions) out.push_back(p.mean);
  return out;
}

}  // namespace ostrel::forecast::direct_testing
