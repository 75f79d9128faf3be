// The five standalone regressors: construction, fit, prediction and the
// conversions to and from their documents.
//
// A fit builds everything aside (fresh encoder, rows, booster) and commits
// only when the booster has been fitted, so no failure leaves a half-updated
// regressor. Row building is one parallel pass over fixed row blocks; the
// lowest failing row decides the error, whatever the thread count.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "boosting/artifacts/structure_checks.hpp"
#include "boosting/booster/regressor.hpp"
#include "common/memory.hpp"
#include "common/pool.hpp"
#include "common/size_math.hpp"
#include "neural/embedding/trainer.hpp"
#include "neural/graph/features.hpp"
#include "neural/standalone/detail.hpp"
#include "neural/standalone/standalone.hpp"

namespace ostrel::neural {

namespace {

// Bin count of the one histogram splitter that every standalone booster gets in
// standalone_training_config. It is not a member of StandaloneBoosterConfig, so no document stores
// it, and a loaded booster_config fits with this value again.
constexpr std::uint64_t kStandaloneHistogramBins = 256;

// Builds the shared length error. For example ("dense", 3, "ids", 4) gives "dense length 3 does
// not match ids length 4"; the first pair names the input that disagrees.
std::string length_mismatch(std::string_view a, std::size_t a_len, std::string_view b, std::size_t b_len) {
  return fmt::format("{} length {} does not match {} length {}", a, a_len, b, b_len);
}

// An empty target is refused before any value is looked at. After that, one NaN or infinite value
// refuses the whole target, so the booster never sees a non-finite y.
NeuralResult<void> check_targets(std::span<const double> y) {
  if (y.empty()) return neural_invalid("target must not be empty");
  for (const double v : y)
    if (!std::isfinite(v)) return neural_invalid("target values must be finite");
  return {};
}

// Steps 1 and 2 of every graph fit.
NeuralResult<void> check_graph_rows(std::span<const double> y, std::span<const std::uint64_t> row_nodes,
                                    OptionalIds row_targets) {
  // Targets are checked first, so an empty or non-finite target is reported even when the lengths
  // also disagree. row_targets is compared only when it is given.
  OSTREL_TRY_VOID(check_targets(y));
  if (row_nodes.size() != y.size())
    return neural_invalid(length_mismatch("row_nodes", row_nodes.size(), "target", y.size()));
  if (row_targets && row_targets->size() != y.size())
    return neural_invalid(length_mismatch("row_targets", row_targets->size(), "target", y.size()));
  return {};
}

// Moves a boosting result across. An error goes through core_error_to_neural_error, which keeps
// interruptions apart from invalid arguments; a value is moved out.
template <class T>
NeuralResult<T> from_core(boosting::CoreResult<T> r) {
  if (!r) return std::unexpected(core_error_to_neural_error(r.error()));
  return std::move(*r);
}

// Matrix, resolved configuration, booster: steps 6 to 8 of a fit.
NeuralResult<boosting::Model> fit_booster(const boosting::DenseMatrix& matrix, std::span<const double> y,
                                          const StandaloneBoosterConfig& booster) {
  // The standalone fields are laid over the default training configuration, and the backend is
  // then resolved against it. A resolve failure ends the fit before fit_regressor runs. The fourth
  // fit_regressor argument is left empty.
  OSTREL_TRY(boosting::TrainingConfigMetadata resolved,
             from_core(boosting::resolve_training_backend(standalone_training_config(booster), booster.backend)));
  return from_core(boosting::fit_regressor(resolved, matrix, y, std::nullopt));
}

// Predict steps 1 to 3 of the graph members.
NeuralResult<void> check_predict_request(const std::optional<boosting::Model>& model, EmbeddingRegressionMode mode,
                                         std::uint64_t dense_width, OptionalIds row_targets, OptionalDense dense) {
  // The checks run in this order: fitted model, then mode, then dense width. A model fitted with
  // row_targets (Pair) refuses a call without them, and a Node model refuses a call with them,
  // because the two modes lay out their rows differently.
  if (!model) return neural_invalid("model is not fitted");
  if (mode == EmbeddingRegressionMode::Pair && !row_targets)
    return neural_invalid("model was fitted for pair regression but row_targets were not provided");
  if (mode == EmbeddingRegressionMode::Node && row_targets)
    return neural_invalid("model was fitted for node regression but pair targets were provided");
  // A null or empty dense input has width 0, so a model fitted without dense features accepts only
  // a null or empty one here. Uneven dense rows are refused before the width comparison.
  OSTREL_TRY(std::uint64_t width, dense_feature_width(dense));
  if (width != dense_width) return neural_invalid("dense feature width does not match fitted model");
  return {};
}

// Whether row_targets is present is the only thing that picks the mode; a present but empty
// row_targets still means Pair.
EmbeddingRegressionMode mode_of(OptionalIds row_targets) {
  return row_targets ? EmbeddingRegressionMode::Pair : EmbeddingRegressionMode::Node;
}

// A loaded regressor's booster must read rows of exactly the layout its
// members describe: a hand-edited count would otherwise index past a row.
// A stored null reads back as NaN; a leaf or base prediction that is not a
// number would make every prediction NaN, so the file is refused instead.
NeuralResult<void> check_loaded_model_values(const boosting::Model& model) {
  if (!std::isfinite(model.init_prediction)) return neural_invalid("stored model init_prediction is not finite");
  for (std::size_t t = 0; t < model.trees.size(); ++t) {
    // Walks every tree depth first with an explicit stack instead of recursion, so tree depth does
    // not bound the call stack. The right child is pushed before the left, so the left subtree is
    // visited first.
    std::vector<const boosting::Node*> stack{&model.trees[t].root};
    while (!stack.empty()) {
      const boosting::Node* node = stack.back();
      stack.pop_back();
      if (const auto* branch = std::get_if<boosting::BranchNode>(&node->variant())) {
        stack.push_back(branch->right.get());
        stack.push_back(branch->left.get());
      } else if (const auto* leaf = std::get_if<boosting::LeafNode>(&node->variant())) {
        if (!std::isfinite(leaf->value))
          return neural_invalid(fmt::format("stored model tree {} has a leaf whose value is not finite", t));
      } else if (const auto* linear = std::get_if<boosting::LinearLeafNode>(&node->variant())) {
        // A linear leaf is refused when its intercept or any coefficient is not finite; the &&
        // keeps finite false once one value fails. A node that is none of these three kinds is
        // passed over.
        bool finite = std::isfinite(linear->model.intercept);
        for (double c : linear->model.coefficients) finite = finite && std::isfinite(c);
        if (!finite)
          return neural_invalid(fmt::format("stored model tree {} has a linear leaf that is not finite", t));
      }
    }
  }
  return {};
}

NeuralResult<void> check_loaded_model(const boosting::Model& model, std::uint64_t dense_width,
                                      std::uint64_t embedding_width, EmbeddingRegressionMode mode) {
  // Structure is checked first, so the value walk and the width comparison below run only on a
  // model that check_model_structure accepted.
  if (auto checked = boosting::check_model_structure(model); !checked)
    return std::unexpected(core_error_to_neural_error(checked.error()));
  OSTREL_TRY_VOID(check_loaded_model_values(model));
  // Worked example: Pair mode with dense_width 3 and embedding_width 8 expects 3 + 4 * 8 = 35
  // features; Node mode with the same widths expects 3 + 8 = 11. Saturating arithmetic keeps a
  // huge stored width from wrapping round to a small count that could match.
  const std::uint64_t blocks = mode == EmbeddingRegressionMode::Pair ? 4 : 1;
  const std::uint64_t expected = common::saturating_add(dense_width, common::saturating_mul(blocks, embedding_width));
  if (model.feature_count != expected)
    return neural_invalid(fmt::format(
        "stored model reads {} features, but dense_width {} and {} embedding blocks of width {} give {}",
        model.feature_count, dense_width, blocks, embedding_width, expected));
  return {};
}

}  // namespace

namespace standalone_detail {

// Message example: ("dim", 16, 32) gives "stored dim 16 does not match the encoder's 32". Equal
// values pass.
NeuralResult<void> check_stored_count(std::string_view what, std::uint64_t stored, std::uint64_t encoder) {
  if (stored != encoder)
    return neural_invalid(fmt::format("stored {} {} does not match the encoder's {}", what, stored, encoder));
  return {};
}

// Edge values go into the document as the id pairs it holds, in a copied vector.
std::vector<std::pair<std::uint64_t, std::uint64_t>> stored_edges(const std::vector<Edge>& edges) { return edges; }
// Type triples are stored as (source_type, relation, target_type). check_loaded_hinsage_members
// compares them with the encoder's triples in this same field order.
std::vector<StoredTriple> stored_triples(const std::vector<EdgeTypeTriple>& triples) {
  std::vector<StoredTriple> out;
  out.reserve(triples.size());
  for (const auto& t : triples) out.push_back({t.source_type, t.relation, t.target_type});
  return out;
}
// Typed edges use a different slot order, (source, target, relation), so first and second are node
// ids. typed_edges reads them back with the same mapping, and the loaded-member check range-checks
// those two slots.
std::vector<StoredTriple> stored_edges(const std::vector<HeteroTypedEdge>& edges) {
  std::vector<StoredTriple> out;
  out.reserve(edges.size());
  for (const auto& e : edges) out.push_back({e.source, e.target, e.relation});
  return out;
}
std::vector<HeteroTypedEdge> typed_edges(const std::vector<StoredTriple>& edges) {
  std::vector<HeteroTypedEdge> out;
  out.reserve(edges.size());
  for (const auto& e : edges) out.push_back({e.first, e.second, e.third});
  return out;
}

// Checks a HinSAGE document against the encoder rebuilt from it. input_dim and node_type_count
// must match, the triples must match, every node type must be below node_type_count, and both ends
// of every edge must index node_types. Example: with node_type_count 3, a node type of 3 is
// refused; with 5 stored node types, edge (5, 0) is refused.
NeuralResult<void> check_loaded_hinsage_members(const HinSageEncoder& encoder, std::uint64_t input_dim,
                                                std::uint64_t node_type_count,
                                                const std::vector<StoredTriple>& triples,
                                                const std::vector<std::uint64_t>& node_types,
                                                const std::vector<StoredTriple>& edges) {
  OSTREL_TRY_VOID(check_stored_count("input_dim", input_dim, encoder.input_dim()));
  OSTREL_TRY_VOID(check_stored_count("node_type_count", node_type_count, encoder.node_type_count));
  // Sizes are compared first, then the triples pair by pair. The loop stops at the first
  // difference, so the same triples in another order count as different.
  bool same = triples.size() == encoder.edge_type_triples.size();
  for (std::size_t i = 0; same && i < triples.size(); ++i) {
    const EdgeTypeTriple& t = encoder.edge_type_triples[i];
    same = triples[i] == StoredTriple{t.source_type, t.relation, t.target_type};
  }
  if (!same) return neural_invalid("stored edge_type_triples do not match the encoder's");
  for (const std::uint64_t t : node_types)
    if (t >= node_type_count)
      return neural_invalid(fmt::format("stored node type {} exceeds node_type_count {}", t, node_type_count));
  for (const StoredTriple& e : edges)
    if (e.first >= node_types.size() || e.second >= node_types.size())
      return neural_invalid(
          fmt::format("stored edge ({}, {}) names a node beyond the {} node types", e.first, e.second, node_types.size()));
  return {};
}

}  // namespace standalone_detail

using standalone_detail::check_loaded_hinsage_members;
using standalone_detail::check_stored_count;
using standalone_detail::stored_edges;
using standalone_detail::stored_triples;
using standalone_detail::typed_edges;

// ---- shared pieces --------------------------------------------------------------

NeuralResult<void> validate_standalone_booster_config(const StandaloneBoosterConfig& c) {
  // Each check refuses a zero or non-finite setting. The negated form also catches a NaN
  // learning_rate, which a plain learning_rate <= 0 test would let through. min_gain may be zero
  // or negative; only its finiteness is checked.
  if (c.n_estimators == 0) return neural_invalid("n_estimators must be positive");
  if (!(std::isfinite(c.learning_rate) && c.learning_rate > 0.0))
    return neural_invalid("learning_rate must be positive and finite");
  if (c.max_depth == 0) return neural_invalid("max_depth must be positive");
  if (c.min_samples_leaf == 0) return neural_invalid("min_samples_leaf must be positive");
  if (!std::isfinite(c.min_gain)) return neural_invalid("min_gain must be finite");
  return {};
}

// Only five fields and the splitter list differ from boosting::default_training_config, and the
// list becomes one histogram splitter of kStandaloneHistogramBins bins. The backend is not set
// here: fit_booster resolves it separately from booster.backend.
boosting::TrainingConfig standalone_training_config(const StandaloneBoosterConfig& c) {
  boosting::TrainingConfig t = boosting::default_training_config();
  t.n_estimators = c.n_estimators;
  t.learning_rate = c.learning_rate;
  t.max_depth = c.max_depth;
  t.min_samples_leaf = c.min_samples_leaf;
  t.min_gain = c.min_gain;
  t.splitters = {boosting::AxisHistogramSplitter{kStandaloneHistogramBins}};
  return t;
}

// An interrupted core error keeps its kind, so callers can tell an interrupted fit from bad input.
// Every other error becomes invalid_argument carrying the core error's display text.
NeuralError core_error_to_neural_error(const boosting::CoreError& error) {
  if (boosting::is_interrupted(error)) return NeuralError::interrupted();
  return NeuralError::invalid_argument(error.display());
}

// Returns the width of the first dense row after checking it against every row. A null pointer or
// zero rows gives 0; [[1, 2], [3]] is refused; [[1, 2], [3, 4]] gives 2.
NeuralResult<std::uint64_t> dense_feature_width(const OptionalDense& dense) {
  if (dense == nullptr || dense->empty()) return std::uint64_t{0};
  const std::size_t width = dense->front().size();
  for (const auto& row : *dense)
    if (row.size() != width) return neural_invalid("dense rows must have a consistent width");
  return std::uint64_t{width};
}

namespace {

// The lengths, then a matrix plainly beyond the machine. Pair rows carry four
// embedding blocks each: refuse a matrix the machine cannot hold (the rows,
// then the booster's copy) before allocating it.
NeuralResult<void> check_feature_rows_request(common::MatrixView<const float> embeddings, std::size_t n,
                                              OptionalIds row_targets, OptionalDense dense) {
  if (dense != nullptr && dense->size() != n)
    return neural_invalid(length_mismatch("dense", dense->size(), "row_nodes", n));
  if (row_targets && row_targets->size() != n)
    return neural_invalid(length_mismatch("row_targets", row_targets->size(), "row_nodes", n));
  // Worked example: 1000 pair rows with 16-wide embeddings and 2 dense columns give 2 + 4 * 16 =
  // 66 columns and 66000 values, checked at 16 bytes each. Only the first dense row's width is
  // counted, and the saturating products keep the count from wrapping to a small value.
  const std::uint64_t width = embeddings.empty() ? 0 : embeddings.columns();
  const std::uint64_t dense_width = (dense != nullptr && !dense->empty()) ? dense->front().size() : 0;
  const std::uint64_t columns = common::saturating_add(dense_width, common::saturating_mul(row_targets ? 4 : 1, width));
  const std::uint64_t values = common::saturating_mul(n, columns);
  if (!common::fits_in_memory(values, 2 * sizeof(double)))
    return neural_invalid(fmt::format("feature matrix values {} needs more memory than this machine has", values));
  return {};
}

// Returns true when every row has the first row's size. An empty span gives true without calling
// front(), because the loop body never runs.
template <class Row>
bool equal_widths(std::span<const Row> rows) {
  for (const auto& row : rows)
    if (row.size() != rows.front().size()) return false;
  return true;
}

// The booster matrix of build_embedding_feature_rows, written straight into
// one row-major block. Rows of unequal widths (uneven dense rows) keep the
// nested path, whose matrix reader refuses them with its own message.
NeuralResult<boosting::DenseMatrix> embedding_feature_matrix(common::MatrixView<const float> embeddings,
                                                             std::span<const std::uint64_t> row_nodes,
                                                             OptionalIds row_targets, OptionalDense dense) {
  // Uneven dense rows take the nested builder, which runs the length and memory checks itself.
  // Even rows, or no dense input, take the direct path below.
  if (dense != nullptr && !equal_widths(std::span<const std::vector<double>>(*dense))) {
    OSTREL_TRY(DenseRows rows, build_embedding_feature_rows(embeddings, row_nodes, row_targets, dense));
    return from_core(boosting::dense_matrix_from_rows(std::move(rows)));
  }
  const std::size_t n = row_nodes.size();
  OSTREL_TRY_VOID(check_feature_rows_request(embeddings, n, row_targets, dense));
  // Layout of row i: the dense values in columns [0, side), then one embedding (Node) or the row
  // from write_link_pair_row (Pair). Example: side 2 and width 8 in Node mode give 10 columns,
  // with the embedding in columns 2 to 9.
  const std::size_t width = embeddings.empty() ? 0 : embeddings.columns();
  const std::size_t side = (dense != nullptr && !dense->empty()) ? dense->front().size() : 0;
  const std::size_t cols = side + (row_targets ? link_pair_width(width, width) : width);
  const std::uint64_t node_count = embeddings.rows();
  // Allocated only after the memory check. Each row slot is written only by the block that covers
  // it, so blocks never write the same element.
  std::vector<double> values(n * cols);
  common::LowestFailure failure(n);
  // One error slot per 1024-row block: block k owns rows [1024k, 1024k + 1024) and writes only
  // errors[k]. For example, 2500 rows make 3 blocks, and the last one holds 452 rows.
  std::vector<std::string> errors(common::block_count(n, 1024));
  common::parallel_blocks(n, 1024, [&](std::size_t k, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // Leaves this block once after_failure reports a failure noted before row i, so rows past a
      // known error are not built.
      if (failure.after_failure(i)) return;
      const std::uint64_t a = row_nodes[i];
      // Ids are checked against the number of embedding rows before indexing, so id 10 with 10
      // fitted nodes is refused. The block records the message in its own slot, notes the row and
      // stops.
      if (a >= node_count) {
        errors[k] = "row node id exceeds fitted node count";
        failure.note(i);
        return;
      }
      double* row = values.data() + i * cols;
      // Copies this row's dense values into columns [0, side). The width check at the top ensures
      // that every dense row has side values.
      if (dense != nullptr) std::copy((*dense)[i].begin(), (*dense)[i].end(), row);
      const std::span<const float> ea = embeddings[a];
      // A Node row ends after the embedding, so continue skips the target lookup.
      if (!row_targets) {
        std::copy(ea.begin(), ea.end(), row + side);
        continue;
      }
      // The target is checked after the source id, so a row with both ids out of range reports the
      // source id.
      const std::uint64_t b = (*row_targets)[i];
      if (b >= node_count) {
        errors[k] = "row target id exceeds fitted node count";
        failure.note(i);
        return;
      }
      write_link_pair_row<double>(ea, embeddings[b], row + side);
    }
  });
  // Each block stops at its first failure, so the lowest failing block
  // holds the lowest failing row's message.
  for (const std::string& e : errors)
    if (!e.empty()) return neural_invalid(e);
  // Moves the n rows of cols values each into the booster matrix in one piece.
  return from_core(boosting::dense_matrix_from_parts(n, cols, std::move(values)));
}

}  // namespace

// Builds the design matrix of the embedding regressor, used by both its fit and its predict: each
// row is the dense values followed by the id's embedding row. Lengths and dim are checked first,
// so dim 0 is refused before any row is built.
NeuralResult<boosting::DenseMatrix> build_embedding_design_matrix(const EmbeddingTable& table,
                                                                  std::span<const std::uint64_t> ids,
                                                                  OptionalDense dense) {
  if (dense != nullptr && dense->size() != ids.size())
    return neural_invalid(length_mismatch("dense", dense->size(), "ids", ids.size()));
  const std::size_t dim = static_cast<std::size_t>(table.dim());
  if (dim == 0) return neural_invalid("embedding dimension must be greater than zero");
  const std::size_t n = ids.size();
  if (dense != nullptr && !equal_widths(std::span<const std::vector<double>>(*dense))) {
    // Uneven dense rows: the matrix reader refuses them with its own message.
    const std::vector<float> flat = lookup_embedding_rows(table, ids);
    // Each nested row is built by embedding_feature_row from the flat lookup, indexed by the row's
    // position a, not by its id.
    DenseRows rows(n);
    for (std::size_t a = 0; a < n; ++a) rows[a] = embedding_feature_row(a, dense, flat, dim);
    return from_core(boosting::dense_matrix_from_rows(std::move(rows)));
  }
  const std::size_t side = (dense != nullptr && !dense->empty()) ? dense->front().size() : 0;
  const std::size_t cols = side + dim;
  std::vector<double> values(n * cols);
  // Each index writes only its own row; 1024 is the grain given to for_each_index.
  common::for_each_index(
      n,
      [&](std::size_t a) {
        double* row = values.data() + a * cols;
        if (dense != nullptr) std::copy((*dense)[a].begin(), (*dense)[a].end(), row);
        // embedding_row_with_fallback returns a span, not a result, so this path refuses no id,
        // unlike the range check of the graph builders.
        const std::span<const float> e = embedding_row_with_fallback(table, ids[a]);
        std::copy(e.begin(), e.end(), row + side);
      },
      1024);
  return from_core(boosting::dense_matrix_from_parts(n, cols, std::move(values)));
}

// Builds the graph feature rows in nested form, with the same checks and the same lowest-row error
// as embedding_feature_matrix. Each row takes its own dense row's width, so uneven rows reach
// dense_matrix_from_rows, which refuses them.
NeuralResult<DenseRows> build_embedding_feature_rows(common::MatrixView<const float> embeddings,
                                                     std::span<const std::uint64_t> row_nodes,
                                                     OptionalIds row_targets, OptionalDense dense) {
  const std::size_t n = row_nodes.size();
  OSTREL_TRY_VOID(check_feature_rows_request(embeddings, n, row_targets, dense));
  const std::uint64_t node_count = embeddings.rows();
  DenseRows rows(n);
  common::LowestFailure failure(n);
  std::vector<std::string> errors(common::block_count(n, 1024));
  common::parallel_blocks(n, 1024, [&](std::size_t k, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (failure.after_failure(i)) return;
      const std::uint64_t a = row_nodes[i];
      if (a >= node_count) {
        errors[k] = "row node id exceeds fitted node count";
        failure.note(i);
        return;
      }
      const std::span<const float> ea = embeddings[a];
      std::vector<double>& row = rows[i];
      // Measured for each row rather than taken from the first row, so each nested row keeps the
      // length of its own dense row.
      const std::size_t side = dense != nullptr ? (*dense)[i].size() : 0;
      if (!row_targets) {
        row.reserve(side + ea.size());
        if (dense != nullptr) row.assign((*dense)[i].begin(), (*dense)[i].end());
        row.insert(row.end(), ea.begin(), ea.end());
        continue;
      }
      const std::uint64_t b = (*row_targets)[i];
      if (b >= node_count) {
        errors[k] = "row target id exceeds fitted node count";
        failure.note(i);
        return;
      }
      const std::span<const float> eb = embeddings[b];
      // A pair row is sized once, to the dense width plus link_pair_width, and filled in place:
      // dense values first, then the pair written from offset side.
      row.resize(side + link_pair_width(ea.size(), eb.size()));
      if (dense != nullptr) std::copy((*dense)[i].begin(), (*dense)[i].end(), row.begin());
      write_link_pair_row<double>(ea, eb, row.data() + side);
    }
  });
  // Each block stops at its first failure, so the lowest failing block
  // holds the lowest failing row's message.
  for (const std::string& e : errors)
    if (!e.empty()) return neural_invalid(e);
  return rows;
}

// ---- construction -------------------------------------------------------------------

NeuralResult<StandaloneEmbeddingRegressor> new_standalone_embedding_regressor(
    std::uint64_t dim, ArtifactFallbackKind fallback, std::optional<std::uint64_t> random_state,
    double support_prior_strength, StandaloneBoosterConfig booster_config) {
  // Only dim and the booster config are validated here. support_prior_strength, fallback and
  // random_state are stored as given and passed to fit_embedding_table on each fit.
  if (dim == 0) return neural_invalid("dim must be positive");
  OSTREL_TRY_VOID(validate_standalone_booster_config(booster_config));
  StandaloneEmbeddingRegressor r;
  r.dim = dim;
  r.fallback = fallback;
  r.random_state = random_state;
  r.support_prior_strength = support_prior_strength;
  r.booster_config = std::move(booster_config);
  return r;
}

NeuralResult<StandaloneNode2VecRegressor> new_standalone_node2vec_regressor(Node2VecConfig config,
                                                                            StandaloneBoosterConfig booster_config) {
  OSTREL_TRY_VOID(validate_standalone_booster_config(booster_config));
  // The encoder is built here so that a bad configuration fails at construction. Each fit still
  // builds a fresh encoder from encoder_config.
  OSTREL_TRY(Node2VecEncoder encoder, new_node2vec_encoder(config, booster_config.backend));
  StandaloneNode2VecRegressor r;
  r.encoder_config = std::move(config);
  r.booster_config = std::move(booster_config);
  r.encoder = std::move(encoder);
  return r;
}

NeuralResult<StandaloneGraphSageRegressor> new_standalone_graphsage_regressor(GraphSageConfig config,
                                                                              std::uint64_t input_dim,
                                                                              StandaloneBoosterConfig booster_config) {
  OSTREL_TRY_VOID(validate_standalone_booster_config(booster_config));
  // As with Node2Vec, the encoder built here checks the configuration and input_dim now, and each
  // fit builds its own.
  OSTREL_TRY(GraphSageEncoder encoder, new_graphsage_encoder(config, input_dim));
  StandaloneGraphSageRegressor r;
  r.encoder_config = std::move(config);
  r.booster_config = std::move(booster_config);
  r.encoder = std::move(encoder);
  r.input_dim = input_dim;
  return r;
}

NeuralResult<StandaloneHeteroGraphSageRegressor> new_standalone_hetero_graphsage_regressor(
    HeteroGraphSageConfig config, std::uint64_t input_dim, std::uint64_t relation_count,
    StandaloneBoosterConfig booster_config) {
  OSTREL_TRY_VOID(validate_standalone_booster_config(booster_config));
  OSTREL_TRY(HeteroGraphSageEncoder encoder, new_hetero_graphsage_encoder(config, input_dim, relation_count));
  StandaloneHeteroGraphSageRegressor r;
  r.encoder_config = std::move(config);
  r.booster_config = std::move(booster_config);
  r.encoder = std::move(encoder);
  r.input_dim = input_dim;
  r.relation_count = relation_count;
  return r;
}

NeuralResult<StandaloneHinSageRegressor> new_standalone_hinsage_regressor(HinSageConfig config,
                                                                          std::uint64_t input_dim,
                                                                          std::uint64_t node_type_count,
                                                                          std::vector<EdgeTypeTriple> edge_type_triples,
                                                                          StandaloneBoosterConfig booster_config) {
  OSTREL_TRY_VOID(validate_standalone_booster_config(booster_config));
  // The triples are passed with node_type_count to new_hinsage_encoder. The regressor keeps its
  // own copy to build graphs in fit and predict.
  OSTREL_TRY(HinSageEncoder encoder, new_hinsage_encoder(config, input_dim, node_type_count, edge_type_triples));
  StandaloneHinSageRegressor r;
  r.encoder_config = std::move(config);
  r.booster_config = std::move(booster_config);
  r.encoder = std::move(encoder);
  r.input_dim = input_dim;
  r.node_type_count = node_type_count;
  r.edge_type_triples = std::move(edge_type_triples);
  return r;
}

// ---- fits ---------------------------------------------------------------------------

NeuralResult<void> fit_standalone_embedding_regressor(StandaloneEmbeddingRegressor& r,
                                                      std::span<const std::uint64_t> ids, std::span<const double> y,
                                                      OptionalDense dense) {
  OSTREL_TRY_VOID(check_targets(y));
  if (ids.size() != y.size()) return neural_invalid("ids and target must have the same length");
  // The embedding table is fitted on a float copy of the targets, while the booster below is
  // fitted on the original doubles.
  std::vector<float> narrowed(y.begin(), y.end());
  OSTREL_TRY(EmbeddingTable table, fit_embedding_table(r.dim, ids, narrowed, r.support_prior_strength, r.fallback,
                                                       r.random_state, r.booster_config.backend));
  // The matrix is built from the new table, not from r.table, so the booster learns from the
  // embeddings that are committed together with it.
  OSTREL_TRY(boosting::DenseMatrix matrix, build_embedding_design_matrix(table, ids, dense));
  OSTREL_TRY(boosting::Model model, fit_booster(matrix, y, r.booster_config));
  // Computed after the booster has been fitted; uneven dense rows have already failed in the
  // matrix build. The result is the width that later predictions must match.
  OSTREL_TRY(std::uint64_t dense_width, dense_feature_width(dense));
  r.table = std::move(table);
  r.dense_width = dense_width;
  r.model = std::move(model);
  return {};
}

NeuralResult<void> fit_standalone_node2vec_regressor(StandaloneNode2VecRegressor& r, std::uint64_t node_count,
                                                     std::span<const Edge> edges,
                                                     std::span<const std::uint64_t> row_nodes,
                                                     std::span<const double> y, OptionalIds row_targets,
                                                     OptionalDense dense,
                                                     std::optional<std::span<const float>> edge_weights) {
  OSTREL_TRY_VOID(check_graph_rows(y, row_nodes, row_targets));
  // Builds a fresh encoder from the stored encoder_config. r.encoder keeps its old fit until the
  // final moves, and every refit starts from an untrained encoder.
  OSTREL_TRY(Node2VecEncoder encoder, new_node2vec_encoder(r.encoder_config, r.booster_config.backend));
  OSTREL_TRY_VOID(fit_node2vec_encoder(encoder, node_count, edges, edge_weights));
  // A fit that leaves no embeddings is refused here, with the same message predict uses, before
  // any matrix is built.
  if (encoder.embeddings().empty()) return neural_invalid("Node2VecEncoder must be fitted before encode");
  // Every row id is range-checked against the number of embedding rows the fitted encoder holds.
  OSTREL_TRY(boosting::DenseMatrix matrix, embedding_feature_matrix(encoder.embeddings().view(), row_nodes, row_targets, dense));
  OSTREL_TRY(boosting::Model model, fit_booster(matrix, y, r.booster_config));
  OSTREL_TRY(std::uint64_t dense_width, dense_feature_width(dense));
  r.encoder = std::move(encoder);
  r.model = std::move(model);
  r.mode = mode_of(row_targets);
  r.dense_width = dense_width;
  return {};
}

NeuralResult<void> fit_standalone_graphsage_regressor(StandaloneGraphSageRegressor& r,
                                                      const FeatureBlock& node_features,
                                                      std::span<const Edge> edges,
                                                      std::span<const std::uint64_t> row_nodes,
                                                      std::span<const double> y, OptionalIds row_targets,
                                                      OptionalDense dense) {
  OSTREL_TRY_VOID(check_graph_rows(y, row_nodes, row_targets));
  // The graph's node count comes from the number of rows in node_features, and the edges are read
  // against that count.
  OSTREL_TRY(HomogeneousGraph graph, build_homogeneous_graph(node_features.rows(), edges));
  OSTREL_TRY(GraphSageEncoder encoder, new_graphsage_encoder(r.encoder_config, r.input_dim));
  // Training returns the embeddings of every node. They are used only for the matrix and are not
  // stored, because predict encodes again.
  OSTREL_TRY(common::Matrix<float> embeddings, train_graphsage_encoder(encoder, graph, node_features));
  OSTREL_TRY(boosting::DenseMatrix matrix, embedding_feature_matrix(embeddings.view(), row_nodes, row_targets, dense));
  OSTREL_TRY(boosting::Model model, fit_booster(matrix, y, r.booster_config));
  OSTREL_TRY(std::uint64_t dense_width, dense_feature_width(dense));
  r.encoder = std::move(encoder);
  r.model = std::move(model);
  r.mode = mode_of(row_targets);
  r.dense_width = dense_width;
  // The fit's edges are kept because prediction rebuilds the graph from them with the caller's
  // features; the features themselves are not stored.
  r.edges.assign(edges.begin(), edges.end());
  return {};
}

NeuralResult<void> fit_standalone_hetero_graphsage_regressor(StandaloneHeteroGraphSageRegressor& r,
                                                             const FeatureBlock& node_features,
                                                             std::span<const HeteroTypedEdge> edges,
                                                             std::span<const std::uint64_t> row_nodes,
                                                             std::span<const double> y, OptionalIds row_targets,
                                                             OptionalDense dense) {
  OSTREL_TRY_VOID(check_graph_rows(y, row_nodes, row_targets));
  // The hetero graph is built against the relation_count fixed at construction.
  OSTREL_TRY(HeteroGraph graph, build_hetero_graph(node_features.rows(), r.relation_count, edges));
  OSTREL_TRY(HeteroGraphSageEncoder encoder,
             new_hetero_graphsage_encoder(r.encoder_config, r.input_dim, r.relation_count));
  OSTREL_TRY(common::Matrix<float> embeddings, train_hetero_graphsage_encoder(encoder, graph, node_features));
  OSTREL_TRY(boosting::DenseMatrix matrix, embedding_feature_matrix(embeddings.view(), row_nodes, row_targets, dense));
  OSTREL_TRY(boosting::Model model, fit_booster(matrix, y, r.booster_config));
  OSTREL_TRY(std::uint64_t dense_width, dense_feature_width(dense));
  r.encoder = std::move(encoder);
  r.model = std::move(model);
  r.mode = mode_of(row_targets);
  r.dense_width = dense_width;
  // Typed edges are kept for the same rebuild in predict_standalone_hetero_graphsage_regressor.
  r.edges.assign(edges.begin(), edges.end());
  return {};
}

NeuralResult<void> fit_standalone_hinsage_regressor(StandaloneHinSageRegressor& r,
                                                    const FeatureBlock& node_features,
                                                    std::span<const std::uint64_t> node_types,
                                                    std::span<const HeteroTypedEdge> edges,
                                                    std::span<const std::uint64_t> row_nodes,
                                                    std::span<const double> y, OptionalIds row_targets,
                                                    OptionalDense dense) {
  OSTREL_TRY_VOID(check_graph_rows(y, row_nodes, row_targets));
  // The relation count passed is the number of type triples. node_types and edges are copied into
  // vectors the graph owns.
  OSTREL_TRY(HinSageGraph graph,
             build_hinsage_graph({node_types.begin(), node_types.end()}, r.node_type_count,
                                 r.edge_type_triples.size(), r.edge_type_triples, {edges.begin(), edges.end()}));
  OSTREL_TRY(HinSageEncoder encoder,
             new_hinsage_encoder(r.encoder_config, r.input_dim, r.node_type_count, r.edge_type_triples));
  OSTREL_TRY(common::Matrix<float> embeddings, train_hinsage_encoder(encoder, graph, node_features));
  OSTREL_TRY(boosting::DenseMatrix matrix, embedding_feature_matrix(embeddings.view(), row_nodes, row_targets, dense));
  OSTREL_TRY(boosting::Model model, fit_booster(matrix, y, r.booster_config));
  OSTREL_TRY(std::uint64_t dense_width, dense_feature_width(dense));
  r.encoder = std::move(encoder);
  r.model = std::move(model);
  r.mode = mode_of(row_targets);
  r.dense_width = dense_width;
  // Node types and edges are taken from the built graph, not from the caller's spans, once the
  // graph build has accepted them; predict rebuilds its graph from these.
  r.node_types = std::move(graph.node_types);
  r.edges = std::move(graph.edges);
  return {};
}

// ---- predictions ----------------------------------------------------------------------

NeuralResult<std::vector<double>> predict_standalone_embedding_regressor(const StandaloneEmbeddingRegressor& r,
                                                                         std::span<const std::uint64_t> ids,
                                                                         OptionalDense dense) {
  // The embedding regressor has no mode. It checks the table and the model, then the dense width,
  // then builds the design matrix from the fitted table.
  if (!r.table || !r.model) return neural_invalid("model is not fitted");
  OSTREL_TRY(std::uint64_t width, dense_feature_width(dense));
  if (width != r.dense_width) return neural_invalid("dense feature width does not match fitted model");
  OSTREL_TRY(boosting::DenseMatrix matrix, build_embedding_design_matrix(*r.table, ids, dense));
  return from_core(boosting::predict_regressor(*r.model, matrix));
}

NeuralResult<std::vector<double>> predict_standalone_node2vec_regressor(const StandaloneNode2VecRegressor& r,
                                                                        std::span<const std::uint64_t> row_nodes,
                                                                        OptionalIds row_targets, OptionalDense dense) {
  OSTREL_TRY_VOID(check_predict_request(r.model, r.mode, r.dense_width, row_targets, dense));
  // Node2Vec predicts from the embeddings kept in its fitted encoder, with no re-encoding, so an
  // encoder without embeddings is refused.
  if (r.encoder.embeddings().empty()) return neural_invalid("Node2VecEncoder must be fitted before encode");
  OSTREL_TRY(boosting::DenseMatrix matrix, embedding_feature_matrix(r.encoder.embeddings().view(), row_nodes, row_targets, dense));
  return from_core(boosting::predict_regressor(*r.model, matrix));
}

NeuralResult<std::vector<double>> predict_standalone_graphsage_regressor(
    const StandaloneGraphSageRegressor& r, const FeatureBlock& node_features,
    std::span<const std::uint64_t> row_nodes, OptionalIds row_targets, OptionalDense dense) {
  OSTREL_TRY_VOID(check_predict_request(r.model, r.mode, r.dense_width, row_targets, dense));
  // The graph is rebuilt from the fit's edges with the features passed now, so its node count is
  // node_features.rows(). The fitted encoder then encodes it without training.
  OSTREL_TRY(HomogeneousGraph graph, build_homogeneous_graph(node_features.rows(), r.edges));
  OSTREL_TRY(common::Matrix<float> embeddings, graphsage_encode_graph(r.encoder, graph, node_features));
  OSTREL_TRY(boosting::DenseMatrix matrix, embedding_feature_matrix(embeddings.view(), row_nodes, row_targets, dense));
  return from_core(boosting::predict_regressor(*r.model, matrix));
}

NeuralResult<std::vector<double>> predict_standalone_hetero_graphsage_regressor(
    const StandaloneHeteroGraphSageRegressor& r, const FeatureBlock& node_features,
    std::span<const std::uint64_t> row_nodes, OptionalIds row_targets, OptionalDense dense) {
  OSTREL_TRY_VOID(check_predict_request(r.model, r.mode, r.dense_width, row_targets, dense));
  // The same rebuild as in the homogeneous case, using the stored relation_count and typed edges.
  OSTREL_TRY(HeteroGraph graph, build_hetero_graph(node_features.rows(), r.relation_count, r.edges));
  OSTREL_TRY(common::Matrix<float> embeddings, hetero_graphsage_encode_graph(r.encoder, graph, node_features));
  OSTREL_TRY(boosting::DenseMatrix matrix, embedding_feature_matrix(embeddings.view(), row_nodes, row_targets, dense));
  return from_core(boosting::predict_regressor(*r.model, matrix));
}

NeuralResult<std::vector<double>> predict_standalone_hinsage_regressor(
    const StandaloneHinSageRegressor& r, const FeatureBlock& node_features,
    std::span<const std::uint64_t> row_nodes, OptionalIds row_targets, OptionalDense dense) {
  OSTREL_TRY_VOID(check_predict_request(r.model, r.mode, r.dense_width, row_targets, dense));
  // Node types come from the fit, not from the caller; only the features are new.
  OSTREL_TRY(HinSageGraph graph, build_hinsage_graph(r.node_types, r.node_type_count, r.edge_type_triples.size(),
                                                     r.edge_type_triples, r.edges));
  OSTREL_TRY(common::Matrix<float> embeddings, hinsage_encode_graph(r.encoder, graph, node_features));
  OSTREL_TRY(boosting::DenseMatrix matrix, embedding_feature_matrix(embeddings.view(), row_nodes, row_targets, dense));
  return from_core(boosting::predict_regressor(*r.model, matrix));
}

// ---- artifacts ------------------------------------------------------------------------

// ---- documents ----------------------------------------------------------------------
//
// One conversion each way for all five regressors. What differs between
// them is the document type, its tag and the nested producer (an id table
// or an encoder, with its own conversions); every other member is copied
// when the document has it, and a load checks, in this order: the header,
// the nested rebuild, the stored counts against it, then the booster.

namespace {

// Maps each regressor to its document type and type tag; the graph regressors also carry the
// conversions of their encoder documents. The primary template is never defined, so an unlisted
// type fails to compile.
template <class R>
struct RegressorDocument;

// The embedding regressor needs no encoder conversions: regressor_to_artifact and
// embedding_regressor_from_artifact convert its id table directly.
template <>
struct RegressorDocument<StandaloneEmbeddingRegressor> {
  using Artifact = NeuralEmbeddingRegressorArtifact;
  static constexpr std::string_view kType = kStandaloneEmbeddingRegressorType;
};
template <>
struct RegressorDocument<StandaloneNode2VecRegressor> {
  using Artifact = Node2VecRegressorArtifact;
  static constexpr std::string_view kType = kStandaloneNode2VecRegressorType;
  static Node2VecEncoderArtifact to_encoder(const Node2VecEncoder& e) { return node2vec_encoder_to_artifact(e); }
  static NeuralResult<Node2VecEncoder> from_encoder(Node2VecEncoderArtifact a) {
    return node2vec_encoder_from_artifact(std::move(a));
  }
};
template <>
struct RegressorDocument<StandaloneGraphSageRegressor> {
  using Artifact = GraphSageRegressorArtifact;
  static constexpr std::string_view kType = kStandaloneGraphSageRegressorType;
  static GraphSageEncoderArtifact to_encoder(const GraphSageEncoder& e) { return graphsage_encoder_to_artifact(e); }
  static NeuralResult<GraphSageEncoder> from_encoder(GraphSageEncoderArtifact a) {
    return graphsage_encoder_from_artifact(std::move(a));
  }
};
template <>
struct RegressorDocument<StandaloneHeteroGraphSageRegressor> {
  using Artifact = HeteroGraphSageRegressorArtifact;
  static constexpr std::string_view kType = kStandaloneHeteroGraphSageRegressorType;
  // The hetero GraphSAGE and HinSAGE encoders both use GraphSageEncoderArtifact as their document
  // type, each with its own conversion functions.
  static GraphSageEncoderArtifact to_encoder(const HeteroGraphSageEncoder& e) {
    return hetero_graphsage_encoder_to_artifact(e);
  }
  static NeuralResult<HeteroGraphSageEncoder> from_encoder(GraphSageEncoderArtifact a) {
    return hetero_graphsage_encoder_from_artifact(std::move(a));
  }
};
template <>
struct RegressorDocument<StandaloneHinSageRegressor> {
  using Artifact = HinSageRegressorArtifact;
  static constexpr std::string_view kType = kStandaloneHinSageRegressorType;
  static GraphSageEncoderArtifact to_encoder(const HinSageEncoder& e) { return hinsage_encoder_to_artifact(e); }
  static NeuralResult<HinSageEncoder> from_encoder(GraphSageEncoderArtifact a) {
    return hinsage_encoder_from_artifact(std::move(a));
  }
};

// The encoders name their widths and configuration as members or as calls.
template <class Encoder>
std::uint64_t encoder_output_width(const Encoder& e) {
  // Chooses at compile time between an output_dim() call and an output_dim member, whichever the
  // encoder type has; encoder_configuration does the same for config.
  if constexpr (requires { e.output_dim(); }) return e.output_dim();
  else return e.output_dim;
}
template <class Encoder>
auto encoder_configuration(const Encoder& e) {
  if constexpr (requires { e.config(); }) return e.config();
  else return e.config;
}

// These overloads are chosen by the stored edge type: pairs come back as they are, and triples go
// through typed_edges with the (source, target, relation) slot order.
std::vector<Edge> loaded_edges(std::vector<std::pair<std::uint64_t, std::uint64_t>>&& edges) {
  return std::move(edges);
}
std::vector<HeteroTypedEdge> loaded_edges(std::vector<StoredTriple>&& edges) { return typed_edges(edges); }

template <class R>
NeuralResult<typename RegressorDocument<R>::Artifact> regressor_to_artifact(const R& r) {
  using D = RegressorDocument<R>;
  // Only the embedding regressor has a table, and it needs both table and model to be saved; the
  // graph regressors need only a model.
  if constexpr (requires { r.table; }) {
    if (!r.model || !r.table) return neural_invalid("model is not fitted");
  } else {
    if (!r.model) return neural_invalid("model is not fitted");
  }
  typename D::Artifact a;
  a.artifact_type = std::string(D::kType);
  a.artifact_version = kStandaloneArtifactVersion;
  a.dense_width = r.dense_width;
  a.booster_config = r.booster_config;
  // The booster is copied out of the optional, so the regressor is left unchanged.
  a.model = *r.model;
  if constexpr (requires { a.table; }) {
    a.dim = r.dim;
    // The table document is built from the table's dimension, rows, fallback and
    // parent_resolution. r.dim is stored beside it and must equal the table dimension on load.
    a.table = build_embedding_table_artifact(r.table->dim(), r.table->rows, r.table->fallback,
                                             r.table->parent_resolution);
  } else {
    a.mode = r.mode;
    a.encoder = D::to_encoder(r.encoder);
  }
  // Each optional member is written only when the document type has it. edge_type_triples and
  // edges are converted through the stored triple forms above.
  if constexpr (requires { a.input_dim; }) a.input_dim = r.input_dim;
  if constexpr (requires { a.relation_count; }) a.relation_count = r.relation_count;
  if constexpr (requires { a.node_type_count; }) a.node_type_count = r.node_type_count;
  if constexpr (requires { a.edge_type_triples; }) a.edge_type_triples = stored_triples(r.edge_type_triples);
  if constexpr (requires { a.node_types; }) a.node_types = r.node_types;
  if constexpr (requires { a.edges; }) a.edges = stored_edges(r.edges);
  return a;
}

NeuralResult<StandaloneEmbeddingRegressor> embedding_regressor_from_artifact(NeuralEmbeddingRegressorArtifact a) {
  // Load order for the embedding regressor: header tag and version, table rebuild, dim against the
  // rebuilt table, then the booster against one embedding block in Node mode.
  OSTREL_TRY_VOID(check_artifact_header(a.artifact_type, kStandaloneEmbeddingRegressorType, a.artifact_version));
  OSTREL_TRY(EmbeddingTable table, read_embedding_table(std::move(a.table)));
  OSTREL_TRY_VOID(check_stored_count("dim", a.dim, table.dim()));
  OSTREL_TRY_VOID(check_loaded_model(a.model, a.dense_width, table.dim(), EmbeddingRegressionMode::Node));
  StandaloneEmbeddingRegressor r;
  r.dim = a.dim;
  // The fallback is rebuilt from the loaded table's own fallback and parent_resolution.
  r.fallback = {table.fallback, table.parent_resolution};
  // support_prior_strength is not in the document, so every loaded regressor gets 1.0.
  // random_state is not stored either and keeps its default value.
  r.support_prior_strength = 1.0;
  r.booster_config = std::move(a.booster_config);
  r.table = std::move(table);
  r.model = std::move(a.model);
  r.dense_width = a.dense_width;
  return r;
}

template <class R>
NeuralResult<R> regressor_from_artifact(typename RegressorDocument<R>::Artifact a) {
  using D = RegressorDocument<R>;
  // The embedding regressor has its own loader; every other type takes the encoder path below.
  if constexpr (std::is_same_v<R, StandaloneEmbeddingRegressor>) {
    return embedding_regressor_from_artifact(std::move(a));
  } else {
    OSTREL_TRY_VOID(check_artifact_header(a.artifact_type, D::kType, a.artifact_version));
    // The encoder is rebuilt from its nested document first, because the member checks and the
    // booster width are measured against it.
    OSTREL_TRY(auto encoder, D::from_encoder(std::move(a.encoder)));
    // HinSAGE documents get the full member check; the others compare input_dim and relation_count
    // only when their document has those members.
    if constexpr (requires { a.node_type_count; }) {
      OSTREL_TRY_VOID(check_loaded_hinsage_members(encoder, a.input_dim, a.node_type_count, a.edge_type_triples,
                                                   a.node_types, a.edges));
    } else {
      if constexpr (requires { a.input_dim; })
        OSTREL_TRY_VOID(check_stored_count("input_dim", a.input_dim, encoder.input_dim));
      if constexpr (requires { a.relation_count; })
        OSTREL_TRY_VOID(check_stored_count("relation_count", a.relation_count, encoder.relation_count));
    }
    // The stored mode decides whether four embedding blocks or one are expected, with the block
    // width taken from the rebuilt encoder.
    OSTREL_TRY_VOID(check_loaded_model(a.model, a.dense_width, encoder_output_width(encoder), a.mode));
    R r;
    // The configuration, and for HinSAGE the triples, come from the encoder. The triples were just
    // checked equal to the stored ones. Both are read before the encoder is moved into r.
    r.encoder_config = encoder_configuration(encoder);
    r.booster_config = std::move(a.booster_config);
    if constexpr (requires { r.edge_type_triples; }) r.edge_type_triples = encoder.edge_type_triples;
    r.encoder = std::move(encoder);
    if constexpr (requires { r.input_dim; }) r.input_dim = a.input_dim;
    if constexpr (requires { r.relation_count; }) r.relation_count = a.relation_count;
    if constexpr (requires { r.node_type_count; }) r.node_type_count = a.node_type_count;
    r.model = std::move(a.model);
    if constexpr (requires { r.node_types; }) r.node_types = std::move(a.node_types);
    // Edges return to their in-memory form through the loaded_edges overload that matches the
    // stored type.
    if constexpr (requires { r.edges; }) r.edges = loaded_edges(std::move(a.edges));
    r.dense_width = a.dense_width;
    r.mode = a.mode;
    return r;
  }
}

}  // namespace

// Public save entry points: each converts its regressor through the shared template, which refuses
// an unfitted regressor.
NeuralResult<NeuralEmbeddingRegressorArtifact> standalone_embedding_regressor_to_artifact(
    const StandaloneEmbeddingRegressor& r) {
  return regressor_to_artifact(r);
}
NeuralResult<Node2VecRegressorArtifact> standalone_node2vec_regressor_to_artifact(const StandaloneNode2VecRegressor& r) {
  return regressor_to_artifact(r);
}
NeuralResult<GraphSageRegressorArtifact> standalone_graphsage_regressor_to_artifact(
    const StandaloneGraphSageRegressor& r) {
  return regressor_to_artifact(r);
}
NeuralResult<HeteroGraphSageRegressorArtifact> standalone_hetero_graphsage_regressor_to_artifact(
    const StandaloneHeteroGraphSageRegressor& r) {
  return regressor_to_artifact(r);
}
NeuralResult<HinSageRegressorArtifact> standalone_hinsage_regressor_to_artifact(const StandaloneHinSageRegressor& r) {
  return regressor_to_artifact(r);
}

// Each loader takes its document by value and moves it through regressor_from_artifact, so its
// members are moved into the regressor rather than copied again.
NeuralResult<StandaloneEmbeddingRegressor> standalone_embedding_regressor_from_artifact(
    NeuralEmbeddingRegressorArtifact a) {
  return regressor_from_artifact<StandaloneEmbeddingRegressor>(std::move(a));
}
NeuralResult<StandaloneNode2VecRegressor> standalone_node2vec_regressor_from_artifact(Node2VecRegressorArtifact a) {
  return regressor_from_artifact<StandaloneNode2VecRegressor>(std::move(a));
}
NeuralResult<StandaloneGraphSageRegressor> standalone_graphsage_regressor_from_artifact(GraphSageRegressorArtifact a) {
  return regressor_from_artifact<StandaloneGraphSageRegressor>(std::move(a));
}
NeuralResult<StandaloneHeteroGraphSageRegressor> standalone_hetero_graphsage_regressor_from_artifact(
    HeteroGraphSageRegressorArtifact a) {
  return regressor_from_artifact<StandaloneHeteroGraphSageRegressor>(std::move(a));
}
NeuralResult<StandaloneHinSageRegressor> standalone_hinsage_regressor_from_artifact(HinSageRegressorArtifact a) {
  return regressor_from_artifact<StandaloneHinSageRegressor>(std::move(a));
}

}  // namespace ostrel::neural
