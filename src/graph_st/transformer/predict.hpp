// Prediction with a fitted graph transformer: the forward pass of one window
// (training off) and the recursive multi-pass prediction surface.
//
// Every profile but long_short_fusion forecasts changes from the last
// observed row: each row of one pass is added to the same base row. A
// horizon beyond the fitted one takes several passes, each seeing the rows
// predicted so far (and time-of-day phases advanced by 1 / periodicity).
// Predictions never change the forecaster.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "graph_st/backend.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/error.hpp"
#include "graph_st/transformer/config.hpp"
#include "graph_st/transformer/layout.hpp"
#include "graph_st/transformer/step.hpp"

namespace ostrel::graph_st {

struct StepScratch;

// `horizons` rows of N normalised forecasts for one window (row h: h + 1
// steps ahead). long_short_fusion builds the frozen cache over the rows
// first, and the service evaluates its tape on a non-"cpu" selection; the
// other profiles evaluate on the CPU whatever the backend. A tape larger
// than the machine's memory is refused before recording (InvalidFrame).
// `scratch`: a tape and window counts kept from the previous pass (a
// multi-pass prediction records every pass on one tape); nullptr: fresh ones.
GraphResult<std::vector<std::vector<double>>> paper_transformer_forward(
    const TrainableGraphTransformerState& state, GraphTransformerProfile profile,
    std::span<const std::vector<double>> rows, const CsrAdjacency& graph, std::uint64_t window_start,
    const ComputeBackendSelection& backend, std::span<const std::vector<double>> time_of_day,
    StepScratch* scratch = nullptr);

// `horizon` rows of N raw-unit forecasts. Refusals in order: horizon 0
// ("prediction horizon must be positive"), NotFit, a stored horizon of 0 or
// a history shorter than lookback (InvalidFrame: such a stored model cannot
// be predicted from). Checks for a pending interrupt between passes.
GraphResult<std::vector<std::vector<double>>> predict_paper_transformer(
    const PaperGraphTransformerForecaster& forecaster, std::uint64_t horizon);

// The same rows: the median forecast of the conformal intervals.
GraphResult<std::vector<std::vector<double>>> predict_paper_transformer_median(
    const PaperGraphTransformerForecaster& forecaster, std::uint64_t horizon);

// The prediction reduced to the owned nodes, in node order; InvalidFrame
// "artifact is missing the required owner mask; refit this model" when the
// mask's length differs from the node count (after a successful prediction).
GraphResult<std::vector<std::vector<double>>> predict_owned_nodes(const PaperGraphTransformerForecaster& forecaster,
                                                                  std::uint64_t horizon);

// Root-mean-square error of a prediction of |actual| rows against `actual`.
GraphResult<double> score_paper_transformer(const PaperGraphTransformerForecaster& forecaster,
                                            std::span<const std::vector<double>> actual);

}  // namespace ostrel::graph_st
