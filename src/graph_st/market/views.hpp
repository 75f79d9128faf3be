// Read-only views over a fitted market structure forecaster: the nowcast
// (each lane's latest level split into market, seasonal, local-or-mix and
// residual parts, with a shift attribution), weekly rollups of the forecast
// rows and the explorer document. None of them changes the model.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/json/value.hpp"
#include "graph_st/error.hpp"
#include "graph_st/market/model.hpp"
#include "graph_st/market/records.hpp"

namespace ostrel::graph_st {

// One decomposition row per lane, in lane order; NotFit without lanes. The
// model is expected to hold the fitted shapes (the model file checks them on
// reading, the fit produces them).
GraphResult<std::vector<MarketDecompositionRow>> market_nowcast(const MarketStructureForecaster& model);

// Every lane's relationships as one list, lanes in lane order and each
// lane's in stored order; NotFit without lanes.
GraphResult<std::vector<MarketRelationship>> market_relationship_rows(const MarketStructureForecaster& model);

// One row per (lane id, week start) of the forecast rows, ordered by lane id
// (bytewise) and then week start: the means of the primary values and the
// sum of the secondary values of the week's rows.
std::vector<MarketWeeklyRollupRow> market_weekly_rollup_rows(const std::vector<MarketForecastRow>& forecasts);

// The rollups of `predict_market_rows(model, horizon, future_calendar)`;
// prediction's errors unchanged.
GraphResult<std::vector<MarketWeeklyRollupRow>> market_weekly_rollups(
    const MarketStructureForecaster& model, std::uint64_t horizon,
    const std::optional<std::vector<std::vector<double>>>& future_calendar);

// The explorer document with `horizon` forecast steps over the last fitted
// calendar row: NotFit without lanes, else the first error of the forecast
// or the nowcast.
GraphResult<common::json::Value> market_explorer(const MarketStructureForecaster& model, std::uint64_t horizon);

// The future calendar the explorer forecasts with: `horizon` copies of the
// last fitted calendar row, absent when that row is empty.
std::optional<std::vector<std::vector<double>>> market_explorer_calendar(const MarketStructureForecaster& model,
                                                                         std::uint64_t horizon);

// The explorer document around given forecast rows: "explanations" (the
// nowcast), "forecasts", "kernels" (every lane's relationships, flat),
// "lanes" and "target_names", every object with its keys in ascending order.
// NotFit without lanes; the nowcast's error otherwise.
GraphResult<common::json::Value> market_explorer_document(const MarketStructureForecaster& model,
                                                          const std::vector<MarketForecastRow>& forecasts);

}  // namespace ostrel::graph_st
