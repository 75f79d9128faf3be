// Frames and configurations shared by the neural panel tests.
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/time/date_time.hpp"
#include "forecast/data/frame.hpp"
#include "neural/forecasting/neural_panel/config.hpp"

namespace ostrel::neural::testing {

inline common::DateTime day(int offset) {
  // Offset whole days after a fixed civil midnight, each day adding 86400 seconds.
  return common::DateTime::from_civil({2024, 1, 1, 0, 0, 0, 0})->checked_add_seconds(86400LL * offset).value();
}

// A daily panel: series id -> row count, target(series index, row), and
// covariates(series index, row).
inline forecast::ForecastFrame daily_panel(
    const std::vector<std::pair<std::string, int>>& series, const std::function<double(int, int)>& target,
    const std::function<forecast::Covariates(int, int)>& covariates = nullptr) {
  // Series are laid out one after another, and row i of each is dated day(i), so all series start
  // on the same day.
  std::vector<forecast::ForecastRow> rows;
  for (int s = 0; s < static_cast<int>(series.size()); ++s)
    for (int i = 0; i < series[s].second; ++i)
      rows.push_back(forecast::new_forecast_row(series[s].first, day(i), target(s, i),
                                                covariates ? covariates(s, i) : forecast::Covariates{}));
  forecast::ForecastFrameMetadata meta;
  // This lets rows without covariates into the frame.
  meta.allow_missing_covariates = true;
  auto frame = forecast::new_forecast_frame(std::move(rows), forecast::Frequency::Daily, meta);
  // Failures show the frame's error text in the test log.
  EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().display());
  return *std::move(frame);
}

inline accelerator::BackendSelection cpu_backend() { return *accelerator::resolve_backend_selection("cpu"); }

// A small, quick configuration on the CPU.
inline NeuralPanelConfig small_config() {
  NeuralPanelConfig c;
  c.n_lags = 3;
  c.n_forecasts = 2;
  c.n_changepoints = 2;
  c.epochs = 3;
  c.ar_layers = {4};
  c.backend = cpu_backend();
  return c;
}

}  // namespace ostrel::neural::testing
