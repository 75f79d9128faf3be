/*
 * Turns each lane into a six-value feature row and standardises each position over the lanes. The
 * six values are the lane's midpoint, its direction vector and its two mean levels. When the
 * relationships yield at least one edge between known lanes, these rows and a directed lane graph
 * go to a GraphSAGE encoder on the requested backend, which gives one embedding row per lane.
 * Without edges the standardised rows are the result, and no backend is selected. Neural and
 * backend failures become graph errors, and interrupts stay interrupts.
 */
#include "graph_st/market/kernel.hpp"

#include <algorithm>
#include <cmath>

#include "accelerator/backend.hpp"
#include "common/f32.hpp"
#include "neural/graph/sage.hpp"

namespace ostrel::graph_st {

namespace {

// A neural failure inside the kernel: an interrupt stays an interrupt, any
// other failure carries the component's text behind the stage's prefix.
GraphForecastError kernel_error(const char* prefix, const neural::NeuralError& e) {
  // Checked first so that an interrupt during encoder building or training comes back as
  // Interrupted rather than as invalid-frame text.
  if (neural::is_interrupted(e)) return GraphForecastError::interrupted();
  return GraphForecastError::invalid_frame(prefix + e.display());
}

}  // namespace

LaneEmbeddings market_lane_features(const MarketPanelFrame& frame, const std::vector<double>& primary_means,
                                    const std::vector<double>& secondary_means) {
  const std::size_t lanes = frame.coordinates.size();
  std::vector<std::array<double, 6>> raw(lanes);
  for (std::size_t l = 0; l < lanes; ++l) {
    const auto& c = frame.coordinates[l];
    // Narrowing the means first, as the six positions are 32-bit features.
    raw[l] = {(c[0] + c[2]) / 2.0, (c[1] + c[3]) / 2.0, c[2] - c[0], c[3] - c[1],
              common::round_to_f32(primary_means[l]), common::round_to_f32(secondary_means[l])};
    // Positions 0..3 are narrowed after their 64-bit arithmetic.
    for (std::size_t k = 0; k < 4; ++k) raw[l][k] = common::round_to_f32(raw[l][k]);
  }
  LaneEmbeddings out(lanes, std::vector<float>(6));
  const double n = static_cast<double>(lanes);
  for (std::size_t k = 0; k < 6; ++k) {
    double sum = 0.0;
    for (std::size_t l = 0; l < lanes; ++l) sum += raw[l][k];
    const double mean = sum / n;
    double ss = 0.0;
    for (std::size_t l = 0; l < lanes; ++l) ss += (raw[l][k] - mean) * (raw[l][k] - mean);
    // This is the population spread (divided by the lane count), floored at 1e-6 so that a
    // position equal on every lane maps to 0 instead of dividing by zero; e.g. raw values 1 and 3
    // give mean 2, sd 1, and outputs -1 and 1.
    const double sd = std::max(std::sqrt(ss / n), 1e-6);
    for (std::size_t l = 0; l < lanes; ++l) out[l][k] = static_cast<float>((raw[l][k] - mean) / sd);
  }
  return out;
}

GraphResult<LaneEmbeddings> fit_market_graph_kernel(const MarketPanelFrame& frame,
                                                    const std::vector<double>& primary_means,
                                                    const std::vector<double>& secondary_means,
                                                    const std::vector<std::vector<MarketRelationship>>& relationships,
                                                    std::uint64_t neural_hidden_dim, std::uint64_t neural_epochs,
                                                    const std::string& backend) {
  auto features = market_lane_features(frame, primary_means, secondary_means);
  LaneIndex index;
  // Filled by assignment, so a repeated lane id maps to its last position.
  for (std::size_t l = 0; l < frame.lane_ids.size(); ++l) index[frame.lane_ids[l]] = l;
  std::vector<neural::Edge> edges;
  RelationshipLanePairs pairs(relationships, index);
  while (auto p = pairs.next_relationship_lane_pair()) edges.emplace_back(p->first, p->second);
  // Reaching the encoder needs an edge, and an edge needs a known lane, so features.front() below
  // is never read on an empty list.
  if (edges.empty()) return features;

  auto graph = neural::build_homogeneous_graph(frame.lane_ids.size(), edges);
  if (!graph) return std::unexpected(kernel_error("invalid learned market graph: ", graph.error()));
  auto selection = accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
  if (!selection) {
    // A backend-selection interrupt keeps its kind; every other selection failure becomes an
    // invalid-backend message.
    if (selection.error().kind == accelerator::AcceleratorError::Kind::Interrupted)
      return std::unexpected(GraphForecastError::interrupted());
    return graph_invalid("invalid market graph backend: " + selection.error().display());
  }
  auto config = neural::default_graphsage_config();
  config.hidden_dims = {neural_hidden_dim};
  config.epochs = neural_epochs;
  config.backend = std::move(*selection);
  // The encoder's input width is the feature row length, which is six here.
  const std::uint64_t input_dim = features.front().size();
  auto encoder = neural::new_graphsage_encoder(std::move(config), input_dim);
  if (!encoder) return std::unexpected(kernel_error("invalid market graph kernel: ", encoder.error()));
  auto embeddings = neural::train_graphsage_encoder(*encoder, *graph, features);
  if (!embeddings) return std::unexpected(kernel_error("market graph kernel fitting failed: ", embeddings.error()));
  // The model keeps one row per lane.
  LaneEmbeddings out(embeddings->rows());
  // Copies each encoder output row into a plain float vector, in the encoder's row order.
  for (std::size_t l = 0; l < out.size(); ++l) out[l].assign((*embeddings)[l].begin(), (*embeddings)[l].end());
  return out;
}

}  // namespace ostrel::graph_st
