// The holdout stage of the rectified-recursive forecaster: the last rows of
// every series are held out, a one-step lag model is fitted on the rest, and
// recursive forecasts of that model are replayed from the last prefix row and
// every held-out row. Entry i of list h - 1 is the forecast made from frame
// row i (visiting order) h steps ahead, when there is one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "boosting/config/training_config.hpp"
#include "boosting/error.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/lag/lag_features.hpp"
#include "forecast/lag/lag_rows.hpp"

namespace ostrel::forecast {

struct RectifiedBaselines {
  std::vector<std::vector<std::optional<double>>> baselines;  // H lists, one entry per frame row
  std::uint64_t validation_window = 0;
};

// The rows held out of every series, from the shortest series length, the
// lag configuration's required prior observations and H.
CoreResult<std::uint64_t> rectified_validation_window(std::uint64_t shortest, std::uint64_t required,
                                                      std::uint64_t horizon);

CoreResult<RectifiedBaselines> build_rectified_baselines(const ForecastFrame& frame, const LagFeatureBuilder& builder,
                                                         const boosting::TrainingConfig& training,
                                                         std::uint64_t horizon, std::string_view backend);
// Same, over the frame's rows already grouped by series.
CoreResult<RectifiedBaselines> build_rectified_baselines(const ForecastFrame& frame, const GroupedSeriesRows& series,
                                                         const LagFeatureBuilder& builder,
                                                         const boosting::TrainingConfig& training,
                                                         std::uint64_t horizon, std::string_view backend);

}  // namespace ostrel::forecast
