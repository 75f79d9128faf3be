// The graph transformer's JSON text and the guard every text and file runs.
//
// A model with a trainable state is compatible when the state's vectors have
// the length of the parameter layout of its own sizes and those sizes agree
// with the configuration, horizon, node ids, history, owner mask and time
// features. A stored text is not trusted beyond that either: the guard also
// re-runs the configuration rules, checks the adjacency as CSR over the
// nodes, and wants a horizon of at least 1, at least `lookback` history rows
// and finite parameters and moments, so that nothing read can make a later
// prediction or report loop or index outside the model. An unfitted model
// (no state) always passes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/fwd.hpp"
#include "graph_st/error.hpp"
#include "graph_st/transformer/config.hpp"

namespace ostrel::graph_st {

inline constexpr const char* kTimeOfDayRoleMissing =
    "artifact contains LSTTN covariates without a declared time_of_day role; refit with this Ostrel version";
inline constexpr const char* kPaperArtifactIncompatible =
    "paper graph-transformer artifact is incompatible with the current native architecture; refit and save the "
    "model with this Ostrel version";

// Whether the parameter layout of the state's sizes holds at most `total`
// values, decided without any of its products wrapping.
bool graph_transformer_layout_fits(const TrainableGraphTransformerState& state, std::uint64_t total);

// InvalidFrame with one of the two texts above; the time_of_day refusal
// comes first whenever it applies.
GraphResult<void> check_paper_artifact_compatibility(const PaperGraphTransformerForecaster& forecaster);

// The guard as the writers run it: finiteness is left to the writer, which
// names the member holding a NaN or infinity.
GraphResult<void> check_paper_artifact_for_writing(const PaperGraphTransformerForecaster& forecaster);

// The compact text of a compatible model; a NaN or infinity is refused with
// Serialization naming its member.
GraphResult<std::string> paper_transformer_to_json(const PaperGraphTransformerForecaster& forecaster);

// The text of a model as it stands, without the guard (a shard-local model
// cannot pass it); Serialization naming a non-finite member.
GraphResult<std::string> write_paper_transformer_text(const PaperGraphTransformerForecaster& forecaster,
                                                      common::json::Layout layout);

// Reads a text (Serialization), expands a shard-local state
// (expand_local_parameters), then runs the guard.
GraphResult<PaperGraphTransformerForecaster> paper_transformer_from_json(std::string_view text);

}  // namespace ostrel::graph_st
