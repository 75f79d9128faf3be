// Encoders to and from their artifact document, its text and its file.
//
// A document is checked for the structure the encoders index with before
// any encoder is made of it (layer count and chained widths, list lengths,
// finite values, HinSAGE triples in relation order), and the same checks
// run before a save, so a hand-edited file is refused with InvalidArgument
// and nothing is written that could not be read back.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/size_math.hpp"
#include "neural/graph/engine.hpp"
#include "neural/graph/records.hpp"
#include "neural/graph/sage.hpp"

namespace ostrel::neural {

namespace {

// Returns InvalidArgument naming `what` at the first NaN or infinity; an empty span passes.
NeuralResult<void> check_finite(std::span<const float> values, std::string_view what) {
  for (float v : values)
    if (!std::isfinite(v)) return neural_invalid(fmt::format("{} holds a non-finite value", what));
  return {};
}

// `expected` comes from the document's own widths, so a list that was cut short or padded in a
// hand-edited file is refused here, before any encoder indexes it by those widths.
NeuralResult<void> check_length(std::size_t actual, std::uint64_t expected, std::string_view what) {
  if (actual != expected) return neural_invalid(fmt::format("{} holds {} values, expected {}", what, actual, expected));
  return {};
}

// Only finiteness is required here, so a zero or negative rate still passes this check.
NeuralResult<void> check_rates(float learning_rate, float l2_regularization) {
  if (!std::isfinite(learning_rate)) return neural_invalid("config learning_rate is not finite");
  if (!std::isfinite(l2_regularization)) return neural_invalid("config l2_regularization is not finite");
  return {};
}

// Widths chain from input_dim through hidden_dims; every list has the
// length its widths give and holds finite values.
template <class Layer>
NeuralResult<void> check_layers_of(std::uint64_t input_dim, std::uint64_t output_dim,
                                   std::span<const std::uint64_t> hidden_dims, std::span<const Layer> layers,
                                   std::uint64_t relation_count) {
  // Hidden widths must all be positive (check_hidden_dims), and there must be exactly one stored
  // layer per hidden width.
  if (input_dim == 0) return neural_invalid("input_dim must be positive");
  OSTREL_TRY_VOID(sage_detail::check_hidden_dims(hidden_dims));
  if (layers.size() != hidden_dims.size())
    return neural_invalid(
        fmt::format("the encoder holds {} layers but hidden_dims names {}", layers.size(), hidden_dims.size()));
  // `width` is the in_dim the next layer must have. For example, input_dim 8 and hidden_dims {16,
  // 4} require layer 0 to be 8 to 16 and layer 1 to be 16 to 4, and then output_dim must be 4.
  std::uint64_t width = input_dim;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const Layer& L = layers[l];
    if (L.in_dim != width) return neural_invalid(fmt::format("layer {} has in_dim {}, expected {}", l, L.in_dim, width));
    if (L.out_dim != hidden_dims[l])
      return neural_invalid(fmt::format("layer {} has out_dim {}, expected {}", l, L.out_dim, hidden_dims[l]));
    // Every weight matrix holds in_dim * out_dim values, row-major. Widths 3 and 4 give 12.
    const std::uint64_t mat = common::saturating_mul(L.in_dim, L.out_dim);
    OSTREL_TRY_VOID(check_length(L.self_weight.size(), mat, fmt::format("layer {} self_weight", l)));
    // A homogeneous layer has a single neigh_weight matrix, and relation_count plays no part for
    // it. A hetero layer has one matrix per relation instead.
    if constexpr (requires { L.neigh_weight; }) {
      OSTREL_TRY_VOID(check_length(L.neigh_weight.size(), mat, fmt::format("layer {} neigh_weight", l)));
      OSTREL_TRY_VOID(check_finite(L.neigh_weight, fmt::format("layer {} neigh_weight", l)));
    } else {
      if (L.relation_weights.size() != relation_count)
        return neural_invalid(fmt::format("layer {} holds {} relation matrices, expected {}", l,
                                          L.relation_weights.size(), relation_count));
      for (std::size_t r = 0; r < L.relation_weights.size(); ++r) {
        const std::string what = fmt::format("layer {} relation_weights {}", l, r);
        OSTREL_TRY_VOID(check_length(L.relation_weights[r].size(), mat, what));
        OSTREL_TRY_VOID(check_finite(L.relation_weights[r], what));
      }
    }
    // The bias has one value per output unit.
    OSTREL_TRY_VOID(check_length(L.bias.size(), L.out_dim, fmt::format("layer {} bias", l)));
    OSTREL_TRY_VOID(check_finite(L.self_weight, fmt::format("layer {} self_weight", l)));
    OSTREL_TRY_VOID(check_finite(L.bias, fmt::format("layer {} bias", l)));
    width = L.out_dim;
  }
  // With no layers, `width` stays input_dim, so output_dim must equal input_dim.
  if (output_dim != width)
    return neural_invalid(fmt::format("output_dim {} does not match the last layer width {}", output_dim, width));
  return {};
}

// A homogeneous body passes relation count 1. It is not read, because the layer type takes the
// neigh_weight branch.
NeuralResult<void> check_body(const HomogeneousGraphSageEncoderArtifact& b) {
  OSTREL_TRY_VOID(check_rates(b.config.learning_rate, b.config.l2_regularization));
  OSTREL_TRY_VOID(check_layers_of<GraphSageLayer>(b.input_dim, b.output_dim, b.config.hidden_dims, b.layers, 1));
  return check_finite(b.loss_curve, "loss_curve");
}

// A hetero body with zero relations is refused before the layers are checked.
NeuralResult<void> check_body(const HeteroGraphSageEncoderArtifact& b) {
  if (b.relation_count == 0) return neural_invalid("relation_count must be positive for a hetero model");
  OSTREL_TRY_VOID(check_rates(b.config.learning_rate, b.config.l2_regularization));
  OSTREL_TRY_VOID(
      check_layers_of<HeteroGraphSageLayer>(b.input_dim, b.output_dim, b.config.hidden_dims, b.layers, b.relation_count));
  return check_finite(b.loss_curve, "loss_curve");
}

// Triple i must carry relation id i, so the triples list the relations in order, 0 to
// relation_count - 1, each once. Their node types must be below node_type_count. A zero
// relation_count is refused by the inner hetero check at the end.
NeuralResult<void> check_body(const HinSageEncoderArtifact& b) {
  if (b.node_type_count == 0) return neural_invalid("node_type_count must be positive for a HinSAGE encoder");
  if (b.edge_type_triples.size() != b.relation_count)
    return neural_invalid(fmt::format("edge_type_triples holds {} triples, expected relation_count {}",
                                      b.edge_type_triples.size(), b.relation_count));
  for (std::size_t i = 0; i < b.edge_type_triples.size(); ++i) {
    const auto& t = b.edge_type_triples[i];
    if (t.relation != i) return neural_invalid("edge_type_triples relation ids must be zero-based and ordered");
    if (t.source_type >= b.node_type_count || t.target_type >= b.node_type_count)
      return neural_invalid("edge_type_triples contain out-of-range node type ids");
  }
  // neighbor_samples is read from the config copy, not from the body field of the same name.
  if (!b.config.neighbor_samples.empty() && b.config.neighbor_samples.size() != b.relation_count)
    return neural_invalid("neighbor_samples must be empty or have one entry per relation");
  OSTREL_TRY_VOID(check_rates(b.config.learning_rate, b.config.l2_regularization));
  // The outer sizes must agree with the inner hetero body, and the inner body is then checked in
  // full.
  if (b.inner.relation_count != b.relation_count || b.inner.input_dim != b.input_dim ||
      b.inner.output_dim != b.output_dim)
    return neural_invalid("inner encoder sizes do not match the HinSAGE encoder");
  return check_body(b.inner);
}

// `kind` is the variant index of the body: 0 homogeneous, 1 heterogeneous, 2 HinSAGE. Checking it
// first lets callers use std::get with that index without a bad_variant_access.
NeuralResult<void> check_header(const GraphSageEncoderArtifact& a, std::size_t kind, std::string_view kind_text) {
  if (a.artifact_type != kGraphSageEncoderArtifactType)
    return neural_invalid(fmt::format("unsupported artifact type {}", a.artifact_type));
  if (a.artifact_version != 1) return neural_invalid(fmt::format("unsupported artifact version {}", a.artifact_version));
  if (a.model.body.index() != kind) return neural_invalid(fmt::format("artifact model kind is not {}", kind_text));
  return {};
}

// Builds the type and version that check_header accepts, so every artifact made here passes that
// check.
GraphSageEncoderArtifact envelope() {
  GraphSageEncoderArtifact a;
  a.artifact_type = std::string(kGraphSageEncoderArtifactType);
  a.artifact_version = 1;
  return a;
}

HeteroGraphSageEncoderArtifact hetero_body(const HeteroGraphSageEncoder& e) {
  HeteroGraphSageEncoderArtifact b;
  b.input_dim = e.input_dim;
  b.output_dim = e.output_dim;
  b.relation_count = e.relation_count;
  b.config = e.config;
  b.layers = e.layers;
  b.loss_curve = e.loss_curve;
  return b;
}

// Takes the body by value so its vectors can be moved. The scalar fields read after the moves are
// unaffected by them.
HeteroGraphSageEncoder hetero_from_body(HeteroGraphSageEncoderArtifact b) {
  HeteroGraphSageEncoder e;
  e.config = std::move(b.config);
  e.layers = std::move(b.layers);
  e.loss_curve = std::move(b.loss_curve);
  e.input_dim = b.input_dim;
  e.output_dim = b.output_dim;
  e.relation_count = b.relation_count;
  return e;
}

// The builders set the alternative `Body`, so std::get cannot throw. The body gets the same check
// a load would run, and text is produced only when it passes. The header needs no check because
// envelope made it.
template <class Body>
NeuralResult<std::string> checked_text(const GraphSageEncoderArtifact& a) {
  OSTREL_TRY_VOID(check_body(std::get<Body>(a.model.body)));
  return common::json::to_text(a, common::json::Layout::Pretty);
}

// Parses only; the structural checks are left to the kind-specific *_from_artifact call.
NeuralResult<GraphSageEncoderArtifact> read_file_artifact(std::string_view path) {
  OSTREL_TRY(std::string text, common::read_file(path));
  return read_graph_encoder_artifact_text(text);
}

}  // namespace

// Copies the encoder without checking it. Checks happen when it is turned into text or read back.
GraphSageEncoderArtifact graphsage_encoder_to_artifact(const GraphSageEncoder& e) {
  GraphSageEncoderArtifact a = envelope();
  HomogeneousGraphSageEncoderArtifact b;
  b.input_dim = e.input_dim;
  b.output_dim = e.output_dim;
  b.config = e.config;
  b.layers = e.layers;
  b.loss_curve = e.loss_curve;
  a.model.body = std::move(b);
  return a;
}

GraphSageEncoderArtifact hetero_graphsage_encoder_to_artifact(const HeteroGraphSageEncoder& e) {
  GraphSageEncoderArtifact a = envelope();
  a.model.body = hetero_body(e);
  return a;
}

// The dimensions come from the inner hetero encoder. The neighbour samples are stored twice, as a
// body field and inside the copied config.
GraphSageEncoderArtifact hinsage_encoder_to_artifact(const HinSageEncoder& e) {
  GraphSageEncoderArtifact a = envelope();
  HinSageEncoderArtifact b;
  b.input_dim = e.inner.input_dim;
  b.output_dim = e.inner.output_dim;
  b.node_type_count = e.node_type_count;
  b.relation_count = e.relation_count;
  b.edge_type_triples = e.edge_type_triples;
  b.neighbor_samples = e.config.neighbor_samples;
  b.config = e.config;
  b.inner = hetero_body(e.inner);
  a.model.body = std::move(b);
  return a;
}

// Takes the artifact by value so its vectors move into the encoder. The header is checked before
// std::get<0> and the body before any field is used.
NeuralResult<GraphSageEncoder> graphsage_encoder_from_artifact(GraphSageEncoderArtifact a) {
  OSTREL_TRY_VOID(check_header(a, 0, "homogeneous"));
  auto& b = std::get<0>(a.model.body);
  OSTREL_TRY_VOID(check_body(b));
  GraphSageEncoder e;
  e.config = std::move(b.config);
  e.layers = std::move(b.layers);
  e.loss_curve = std::move(b.loss_curve);
  e.input_dim = b.input_dim;
  e.output_dim = b.output_dim;
  return e;
}

NeuralResult<HeteroGraphSageEncoder> hetero_graphsage_encoder_from_artifact(GraphSageEncoderArtifact a) {
  OSTREL_TRY_VOID(check_header(a, 1, "heterogeneous"));
  auto& b = std::get<1>(a.model.body);
  OSTREL_TRY_VOID(check_body(b));
  return hetero_from_body(std::move(b));
}

// The inner body is loaded through the full hetero path (header and body checks) before the outer
// checks run. It is then written back from the loaded encoder so check_body can compare its sizes
// with the outer ones. This means the inner layers are checked twice.
NeuralResult<HinSageEncoder> hinsage_encoder_from_artifact(GraphSageEncoderArtifact a) {
  OSTREL_TRY_VOID(check_header(a, 2, "hinsage"));
  auto& b = std::get<2>(a.model.body);
  // The inner body is rebuilt as a complete hetero artifact would be.
  GraphSageEncoderArtifact inner = envelope();
  inner.model.body = std::move(b.inner);
  OSTREL_TRY(HeteroGraphSageEncoder hetero, hetero_graphsage_encoder_from_artifact(std::move(inner)));
  b.inner = hetero_body(hetero);
  OSTREL_TRY_VOID(check_body(b));
  HinSageEncoder e;
  e.config = std::move(b.config);
  e.edge_type_triples = std::move(b.edge_type_triples);
  e.node_type_count = b.node_type_count;
  e.relation_count = b.relation_count;
  e.inner = std::move(hetero);
  return e;
}

// Each *_json call fails with InvalidArgument instead of producing text that a load would refuse.
NeuralResult<std::string> graphsage_encoder_to_artifact_json(const GraphSageEncoder& e) {
  return checked_text<HomogeneousGraphSageEncoderArtifact>(graphsage_encoder_to_artifact(e));
}
NeuralResult<std::string> hetero_graphsage_encoder_to_artifact_json(const HeteroGraphSageEncoder& e) {
  return checked_text<HeteroGraphSageEncoderArtifact>(hetero_graphsage_encoder_to_artifact(e));
}
NeuralResult<std::string> hinsage_encoder_to_artifact_json(const HinSageEncoder& e) {
  return checked_text<HinSageEncoderArtifact>(hinsage_encoder_to_artifact(e));
}

// The text is built and checked before write_file_atomic is called, so a failed check writes
// nothing.
NeuralResult<void> save_graph_encoder_artifact(const GraphSageEncoder& e, std::string_view path) {
  OSTREL_TRY(std::string text, graphsage_encoder_to_artifact_json(e));
  OSTREL_TRY_VOID(common::write_file_atomic(path, text));
  return {};
}
NeuralResult<void> save_graph_encoder_artifact(const HeteroGraphSageEncoder& e, std::string_view path) {
  OSTREL_TRY(std::string text, hetero_graphsage_encoder_to_artifact_json(e));
  OSTREL_TRY_VOID(common::write_file_atomic(path, text));
  return {};
}
NeuralResult<void> save_graph_encoder_artifact(const HinSageEncoder& e, std::string_view path) {
  OSTREL_TRY(std::string text, hinsage_encoder_to_artifact_json(e));
  OSTREL_TRY_VOID(common::write_file_atomic(path, text));
  return {};
}

// Only parses the JSON into the document type. Structural checks are not run here.
NeuralResult<GraphSageEncoderArtifact> read_graph_encoder_artifact_text(std::string_view text) {
  OSTREL_TRY(GraphSageEncoderArtifact a, common::json::from_text<GraphSageEncoderArtifact>(text));
  return a;
}

// Reads the file, parses it, then applies the homogeneous header and body checks. The hetero and
// HinSAGE loaders below differ only in the converter they call.
NeuralResult<GraphSageEncoder> load_graphsage_encoder_artifact(std::string_view path) {
  OSTREL_TRY(GraphSageEncoderArtifact a, read_file_artifact(path));
  return graphsage_encoder_from_artifact(std::move(a));
}
NeuralResult<HeteroGraphSageEncoder> load_hetero_graphsage_encoder_artifact(std::string_view path) {
  OSTREL_TRY(GraphSageEncoderArtifact a, read_file_artifact(path));
  return hetero_graphsage_encoder_from_artifact(std::move(a));
}
NeuralResult<HinSageEncoder> load_hinsage_encoder_artifact(std::string_view path) {
  OSTREL_TRY(GraphSageEncoderArtifact a, read_file_artifact(path));
  return hinsage_encoder_from_artifact(std::move(a));
}

}  // namespace ostrel::neural
