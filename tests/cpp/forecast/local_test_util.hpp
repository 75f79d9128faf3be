// Frame builders shared by the local forecaster tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "data_test_util.hpp"
#include "forecast/data/frame.hpp"

namespace ostrel::forecast::testing {

// A daily frame: each series' values from day 0 on (NaN: a missing target).
inline ForecastFrame daily_frame(const std::map<std::string, std::vector<double>>& series,
                                 ForecastFrameMetadata metadata = {}) {
  std::vector<ForecastRow> rows;
  bool missing = false;
  for (const auto& [id, values] : series)
    for (std::size_t i = 0; i < values.size(); ++i) {
      rows.push_back(row(id, day(static_cast<int>(i)), values[i]));
      missing = missing || values[i] != values[i];
    }
  if (missing) metadata.allow_missing_targets = true;
  auto frame = new_forecast_frame(std::move(rows), Frequency::Daily, std::move(metadata));
  EXPECT_TRUE(frame.has_value()) << (frame ? "" : frame.error().message);
  return frame.value_or(ForecastFrame{});
}

// The means of a result's rows of one series, in step order.
inline std::vector<double> means_of(const ForecastResult& result, const std::string& series) {
  std::vector<double> out;
  for (const ForecastPrediction& p : result.predictions)
    if (p.series_id == series) out.push_back(p.mean);
  return out;
}

}  // namespace ostrel::forecast::testing
