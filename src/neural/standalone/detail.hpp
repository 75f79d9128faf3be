// Helpers the regressor and link-predictor files share (one definition,
// in regressors.cpp, because the area compiles in unity batches).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "neural/standalone/standalone.hpp"

namespace ostrel::neural::standalone_detail {

std::vector<std::pair<std::uint64_t, std::uint64_t>> stored_edges(const std::vector<Edge>& edges);
std::vector<StoredTriple> stored_edges(const std::vector<HeteroTypedEdge>& edges);
std::vector<StoredTriple> stored_triples(const std::vector<EdgeTypeTriple>& triples);
std::vector<HeteroTypedEdge> typed_edges(const std::vector<StoredTriple>& edges);

// "stored {what} {stored} does not match the encoder's {encoder}".
NeuralResult<void> check_stored_count(std::string_view what, std::uint64_t stored, std::uint64_t encoder);

// A loaded HinSAGE document: counts and triples equal the encoder's, node
// types below node_type_count, edge ends below the number of node types.
NeuralResult<void> check_loaded_hinsage_members(const HinSageEncoder& encoder, std::uint64_t input_dim,
                                                std::uint64_t node_type_count,
                                                const std::vector<StoredTriple>& triples,
                                                const std::vector<std::uint64_t>& node_types,
                                                const std::vector<StoredTriple>& edges);

}  // namespace ostrel::neural::standalone_detail
