// Frames and selections shared by the window-forecaster tests.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "accelerator/backend.hpp"
#include "common/time/date_time.hpp"
#include "forecast/data/frame.hpp"

namespace ostrel::neural::nbeats_testing {

inline accelerator::BackendSelection cpu_selection() { return *accelerator::resolve_backend_selection("cpu"); }
// Reaches the compute service, which has no Metal device on this machine.
inline accelerator::BackendSelection metal_selection() { return {"metal", "metal", {"cpu", "metal"}}; }

inline common::DateTime day(int offset) {
  return common::DateTime::from_civil({2024, 1, 1, 0, 0, 0, 0})->checked_add_seconds(86400LL * offset).value();
}

// A daily panel: (series id, row count) pairs and target(series index, row).
inline forecast::ForecastFrame daily_frame(
    const std::vector<std::pair<std::string, int>>& series, const std::function<double(int, int)>& target,
    const std::function<forecast::Covariates(int, int)>& covariates = nullptr) {
  std::vector<forecast::ForecastRow> rows;
  for (int s = 0; s < static_cast<int>(series.size()); ++s)
    for (int i = 0; i < series[s].second; ++i)
      rows.push_back(forecast::new_forecast_row(series[s].first, day(i), target(s, i),
                                                covariates ? covariates(s, i) : forecast::Covariates{}));
  forecast::ForecastFrameMetadata meta;
  meta.allow_missing_covariates = true;
  auto frame = forecast::new_forecast_frame(std::move(rows), forecast::Frequency::Daily, meta);
  EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().display());
  return *std::move(frame);
}

}  // namespace ostrel::neural::nbeats_testing
