// Model files and JSON texts of the DCRNN, GraphWaveNet, STAEformer and
// propagation-delay forecasters, and the propagation-delay model's edge-delay report.
//
// Texts: to_json writes the compact form; save writes the two-space pretty
// form through the atomic file writer, so a failed save leaves the old file
// whole. A NaN or infinity anywhere in a record cannot be read back, so both
// refuse it with Serialization naming the member and write nothing.
//
// Reading: from_json and load read the record (parse_graph_artifact_text),
// then check what later code indexes with, before any model is made: each
// adjacency is valid CSR over the nodes of `node_ids`, `history` rows hold
// one value per node, weight rows have the configuration's width, one
// intercept per readout, propagation edges name known nodes and carry one
// weight each. Records whose members are merely unusable (unfitted, edited
// `epochs` or `lookback` 0, a delay prior of another length, two
// coefficients) still read; the forecasters refuse them when used.
#pragma once

#include <string>
#include <string_view>

#include "graph_st/error.hpp"
#include "graph_st/io/models.hpp"

namespace ostrel::graph_st {

GraphResult<std::string> dcrnn_to_json(const DcrnnForecaster& model);
GraphResult<DcrnnForecaster> dcrnn_from_json(std::string_view text);
GraphResult<std::string> graph_wavenet_to_json(const GraphWaveNetForecaster& model);
GraphResult<GraphWaveNetForecaster> graph_wavenet_from_json(std::string_view text);
GraphResult<std::string> propagation_delay_to_json(const DelayAwareGraphTransformer& model);
GraphResult<DelayAwareGraphTransformer> propagation_delay_from_json(std::string_view text);
GraphResult<std::string> staeformer_to_json(const STAEformerForecaster& model);
GraphResult<STAEformerForecaster> staeformer_from_json(std::string_view text);

// Writes the pretty text to `path` (Io on failure, the old file unchanged).
GraphResult<void> save_graph_model_json(const DcrnnForecaster& model, std::string_view path);
GraphResult<void> save_graph_model_json(const GraphWaveNetForecaster& model, std::string_view path);
GraphResult<void> save_graph_model_json(const DelayAwareGraphTransformer& model, std::string_view path);
GraphResult<void> save_graph_model_json(const STAEformerForecaster& model, std::string_view path);

// Reads the file whole as UTF-8 text (Io), then as from_json does. Defined
// for the four model records.
template <class T>
GraphResult<T> load_graph_model_json(std::string_view path);

// The checks from_json and load run on a record read without error; the
// first failure is Serialization naming the member.
GraphResult<void> check_dcrnn_record(const DcrnnForecaster& model);
GraphResult<void> check_graph_wavenet_record(const GraphWaveNetForecaster& model);
GraphResult<void> check_propagation_delay_record(const DelayAwareGraphTransformer& model);
// A fitted STAEformer (one with `weights`) also has A rows of L in both
// attention matrices, A spatial weights and more than L history rows, so
// prediction never reads outside them.
GraphResult<void> check_staeformer_record(const STAEformerForecaster& model);

// The compact text of `propagation_delay_edge_sensitivity`'s report (a non-finite coefficient is null).
std::string write_edge_delay_sensitivity(const EdgeDelaySensitivityReport& report);

}  // namespace ostrel::graph_st
