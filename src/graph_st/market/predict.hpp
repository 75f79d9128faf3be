// Market prediction: the fitted structure run forward one step at a time
// from each lane's latest fitted state, each step's levels feeding the next,
// with the joint heads' corrections and the calibrated primary interval.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/matrix.hpp"
#include "common/matrix_view.hpp"
#include "graph_st/error.hpp"
#include "graph_st/market/lane_stats.hpp"
#include "graph_st/market/model.hpp"

namespace ostrel::graph_st {

// The most rows (lanes x horizon) one forecast may produce; a larger request
// is refused before anything is reserved.
inline constexpr std::uint64_t kMaxMarketForecastRows = 10'000'000;

// Rows step by step, lanes in lane order within a step: row (h - 1) * lanes
// + l is step h of lane l. `future_calendar` row h - 1 holds step h's
// calendar features; it is required when calendar features were fitted.
GraphResult<std::vector<MarketForecastRow>> predict_market_rows(const MarketStructureForecaster& model,
                                                                std::uint64_t horizon,
                                                                const std::optional<LaneRows>& future_calendar);

// The heads of every lane through one dense operation: per lane the outputs
// of primary_huber, secondary_huber and each primary quantile head, in f32.
// `features` are the lanes' feature rows in single precision.
GraphResult<common::Matrix<float>> dense_head_outputs(const accelerator::BackendSelection& selection,
                                                      common::MatrixView<const float> features,
                                                      const JointMarketHeads& heads);

}  // namespace ostrel::graph_st
