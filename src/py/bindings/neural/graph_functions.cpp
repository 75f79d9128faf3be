// The graph utility functions: directional node features, the metapath
// check and pair-node materialisation. Arguments are converted in signature
// order, the native work runs without the interpreter lock, and results come
// back as plain tuples, lists and str.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "neural/graph/graph_functions.hpp"
#include "py/bindings/neural/common.hpp"

namespace {

using namespace ostrel::py;
using namespace ostrel::py::neural_bindings;
namespace neural = ostrel::neural;

// Timestamps relative to the middle of their finite range, narrowed to f32.
std::vector<float> centred_timestamps(const std::vector<double>& t) {
  // Starting lo at +inf and hi at -inf lets the first finite value set both. NaN and infinite
  // entries are skipped here but still shifted below, so they stay NaN or infinite.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (const double v : t)
    if (std::isfinite(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  // lo + (hi - lo) / 2 avoids the overflow lo + hi could reach near the double limit. With no
  // finite value, lo stays above hi and the centre is 0. For example, 1700000000 and 1700000100
  // give centre 1700000050 and outputs -50 and 50, both exact as floats.
  const double centre = lo <= hi ? lo + (hi - lo) / 2.0 : 0.0;
  std::vector<float> out(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) out[i] = static_cast<float>(t[i] - centre);
  return out;
}

constexpr Signature kDirectional =
    "graph_compute_directional_features(node_count, edges, embeddings, edge_weights=None, edge_timestamps=None, "
    "feature_prefix=\"graph\", requested_features=None, backend=None)\n--\n\n"
    "Per-node directional features of a directed graph: a tuple (rows, names) with one row per node\n"
    "and the column names \"{feature_prefix}_{name}\" (all 23 unless requested_features names some).\n"
    "Several names carry one value: source_outbound_strength, forward_flow_weight,\n"
    "source_out_degree_weighted, origin_outbound_strength and forward_flow_volume_30d are the\n"
    "outbound weight sum; target_inbound_strength, reverse_flow_weight, target_in_degree_weighted,\n"
    "destination_inbound_strength and reverse_flow_volume_30d the inbound one; od_forward_similarity\n"
    "repeats source_target_embedding, od_reverse_similarity target_source_embedding,\n"
    "directional_market_drift directed_temporal_drift, directional_acceptance_rate\n"
    "source_target_affinity and directional_price_pressure flow_imbalance_ratio. NaN edge weights\n"
    "are not refused: they reach the strengths.";

PyResult<Ref> graph_compute_directional_features(Args& a) {
  OSTREL_TRY(auto node_count, a.get<std::uint64_t>(kDirectional["node_count"]));
  OSTREL_TRY(auto edges, edge_list(a, kDirectional["edges"]));
  OSTREL_TRY(auto embeddings, feature_block(a, kDirectional["embeddings"]));
  OSTREL_TRY(auto weights64, a.get<std::optional<std::vector<double>>>(kDirectional["edge_weights"]));
  // Unix seconds as f32 step by 128 s: centre them on the middle of their
  // finite range in f64 before the engine narrows them.
  OSTREL_TRY(auto timestamps64, a.get<std::optional<std::vector<double>>>(kDirectional["edge_timestamps"]));
  OSTREL_TRY(auto prefix, a.get<std::string>(kDirectional["feature_prefix"]));
  OSTREL_TRY(auto requested, a.get<std::optional<std::vector<std::string>>>(kDirectional["requested_features"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kDirectional["backend"]));
  std::optional<std::vector<float>> weights;
  // Weights are only narrowed element by element; unlike the timestamps, they get no shift.
  if (weights64) weights.emplace(weights64->begin(), weights64->end());
  std::optional<std::vector<float>> timestamps;
  if (timestamps64) timestamps.emplace(centred_timestamps(*timestamps64));
  // None becomes an empty list, so requested_features=[] reaches the engine the same as None.
  const std::vector<std::string> names = requested ? std::move(*requested) : std::vector<std::string>();
  OSTREL_TRY(auto table, release_gil([&] {
               // The optional spans are made inside the lambda over vectors in this frame. A None
               // argument leaves its span empty rather than pointing at an empty vector.
               std::optional<std::span<const float>> w;
               if (weights) w = *weights;
               std::optional<std::span<const float>> t;
               if (timestamps) t = *timestamps;
               return neural::compute_directional_features(node_count, edges, embeddings.block(), w, t, prefix, names,
                                                           name_view(backend));
             }));
  // rows_to_py and to_py build the two parts with the lock held, and tuple_of combines their
  // results into the (rows, names) pair.
  return tuple_of(rows_to_py(table.rows), to_py(table.names));
}

constexpr Signature kMetapath =
    "graph_validate_directed_metapath(steps, edge_types)\n--\n\n"
    "Checks that steps (node type, relation, node type, ...) follow declared (source type, relation,\n"
    "target type) edge types; returns None or raises ValueError.";

PyResult<Ref> graph_validate_directed_metapath(Args& a) {
  OSTREL_TRY(auto steps, a.get<std::vector<std::string>>(kMetapath["steps"]));
  OSTREL_TRY(auto triples,
             (a.get<std::vector<std::tuple<std::string, std::string, std::string>>>(kMetapath["edge_types"])));
  std::vector<neural::TypedEdgeSchema> edge_types;
  edge_types.reserve(triples.size());
  // Each (source type, relation, target type) triple is moved into a TypedEdgeSchema in that
  // order. This differs from the (source, target, relation) order of the pair-node edges below.
  for (auto& [s, r, t] : triples) edge_types.push_back({std::move(s), std::move(r), std::move(t)});
  // Validation touches no Python object, so it runs without the lock; only its success or error
  // comes back.
  OSTREL_TRY_VOID(release_gil([&] { return neural::validate_directed_metapath(steps, edge_types); }));
  return none();
}

constexpr Signature kPairNodes =
    "graph_materialize_source_target_pair_nodes(edges, source_to_pair_relation=\"source_to_pair\", "
    "pair_to_target_relation=\"pair_to_target\", pair_node_prefix=\"od_pair\", include_original_edges=True)\n"
    "--\n\n"
    "Rewrites each (source, target, relation) edge through a pair node \"{pair_node_prefix}:{source}:{target}\";\n"
    "returns a tuple (edges, pair_nodes). Ids may hold ':'; two different pairs whose names would\n"
    "coincide (\"a:b\" -> \"c\" and \"a\" -> \"b:c\") raise ValueError naming both.";

PyResult<Ref> graph_materialize_source_target_pair_nodes(Args& a) {
  OSTREL_TRY(auto triples,
             (a.get<std::vector<std::tuple<std::string, std::string, std::string>>>(kPairNodes["edges"])));
  OSTREL_TRY(auto to_pair, a.get<std::string>(kPairNodes["source_to_pair_relation"]));
  OSTREL_TRY(auto to_target, a.get<std::string>(kPairNodes["pair_to_target_relation"]));
  OSTREL_TRY(auto prefix, a.get<std::string>(kPairNodes["pair_node_prefix"]));
  OSTREL_TRY(auto include, a.get<bool>(kPairNodes["include_original_edges"]));
  std::vector<neural::LabelledEdge> edges;
  edges.reserve(triples.size());
  // Here the triple order is (source, target, relation), matching LabelledEdge's field order.
  for (auto& [s, t, r] : triples) edges.push_back({std::move(s), std::move(t), std::move(r)});
  OSTREL_TRY(auto graph, release_gil([&] {
               return neural::materialize_pair_nodes(edges, to_pair, to_target, prefix, include);
             }));
  // The returned edges are rebuilt as (source, target, relation) tuples. PyList_SET_ITEM steals
  // each tuple's reference, handed over by release.
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(graph.edges.size())));
  if (!list) return fail(PendingPyError::fetch());
  for (std::size_t i = 0; i < graph.edges.size(); ++i) {
    const auto& e = graph.edges[i];
    OSTREL_TRY(auto item, tuple_of(to_py(e.source), to_py(e.target), to_py(e.relation)));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  // The finished list is wrapped as a PyResult so that tuple_of receives two results of the same
  // kind.
  return tuple_of(PyResult<Ref>(std::move(list)), to_py(graph.pair_nodes));
}

}  // namespace

OSTREL_PY_EXPORT_FUNCTION(graph_compute_directional_features,
                          function<&graph_compute_directional_features>("graph_compute_directional_features",
                                                                        kDirectional.doc))
OSTREL_PY_EXPORT_FUNCTION(graph_validate_directed_metapath,
                          function<&graph_validate_directed_metapath>("graph_validate_directed_metapath",
                                                                      kMetapath.doc))
OSTREL_PY_EXPORT_FUNCTION(graph_materialize_source_target_pair_nodes,
                          function<&graph_materialize_source_target_pair_nodes>(
                              "graph_materialize_source_target_pair_nodes", kPairNodes.doc))
