// The stored state of the graph forecasters: their configurations and the
// fitted records that their model files and JSON texts hold. The forecasters'
// own types are the records (included here); the graph transformer's
// configuration and profile live here until its forecaster does. Member order is
// the JSON order; default member values are those of a model made by its
// constructor with the default arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph_st/backend.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/delay/delay.hpp"
#include "graph_st/io/dcrnn_model.hpp"
#include "graph_st/transformer/config.hpp"
#include "graph_st/transformer/step.hpp"
#include "graph_st/window/graph_wavenet.hpp"
#include "graph_st/window/staeformer.hpp"

namespace ostrel::graph_st {

// The graph transformer's profile is the step's (transformer/step.hpp):
// stored as "heterogeneous_mo_e", "efficient_high_order", "long_short_fusion",
// "gated_graph_temporal" and "spatial_shift_graphon_mo_e"; the constructor's
// names "heterogeneous_moe" and "spatial_shift_graphon_moe" are read too.
// The graph transformer's configuration is its forecaster's
// (transformer/config.hpp).

}  // namespace ostrel::graph_st
