// The GraphSAGE, heterogeneous GraphSAGE and HinSAGE encoders: graphs,
// construction, training, encoding, the service branch and determinism.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"
#include "neural/graph/engine.hpp"
#include "neural/graph/sage.hpp"
#include "neural_test_util.hpp"

namespace ostrel::neural {
namespace {

using sage_detail::Route;

// Each entry is sin(0.7i + 1.3k + phase). The phase lets the gradient test use rows that differ
// from the other tests' rows.
FeatureRows features(std::size_t n, std::size_t w, float phase = 0.0f) {
  FeatureRows rows(n, std::vector<float>(w));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < w; ++k) rows[i][k] = std::sin(0.7f * float(i) + 1.3f * float(k) + phase);
  return rows;
}

// Each node links to i+1 and i+3 mod n, plus a self loop at 0 and the edge 2→1 twice, so
// duplicates and loops reach the graph builder. For n = 3, i+3 mod 3 is i itself, so every node
// gets a self loop; for n = 6 the edge list has 12 + 3 = 15 entries.
std::vector<Edge> ring_edges(std::size_t n) {
  std::vector<Edge> e;
  for (std::size_t i = 0; i < n; ++i) {
    e.push_back({i, (i + 1) % n});
    e.push_back({i, (i + 3) % n});
  }
  e.push_back({0, 0});
  e.push_back({2, 1});
  e.push_back({2, 1});
  return e;
}

// Sets the hidden widths, epochs and CPU backend; every other field keeps its default.
GraphSageConfig config(std::vector<std::uint64_t> hidden, std::uint64_t epochs) {
  GraphSageConfig c;
  c.hidden_dims = std::move(hidden);
  c.epochs = epochs;
  c.backend = testing::cpu_selection();
  return c;
}

std::string error_of(const NeuralError& e) { return e.display(); }

// Copies node i's neighbour span into a vector so EXPECT_EQ can compare and print it.
std::vector<std::uint64_t> list(const NeighborLists& l, std::size_t i) {
  auto s = l.list(i);
  return {s.begin(), s.end()};
}

// Lists are per source: the duplicate 0→1 appears once, the self loop 0→0 stays, and node 1 has no
// outgoing edge, so its list is empty. The raw edge list keeps all 3. add_self_loops adds i only
// where it is missing: node 0 is unchanged and node 1 gets {1}.
TEST(GraphSageGraph, ListsAreSortedUniqueAndEdgesKept) {
  const std::vector<Edge> edges{{0, 1}, {0, 1}, {0, 0}};
  auto g = build_homogeneous_graph(2, edges);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(list(g->neighbors, 0), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(list(g->neighbors, 1).empty());
  EXPECT_EQ(g->edges.size(), 3u);
  const NeighborLists looped = add_self_loops(g->neighbors);
  EXPECT_EQ(list(looped, 0), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(list(looped, 1), (std::vector<std::uint64_t>{1}));

  const std::vector<Edge> bad{{0, 5}};
  EXPECT_EQ(error_of(build_homogeneous_graph(3, bad).error()), "invalid argument: node id 5 exceeds graph size 3");
  // Both ends are range-checked, and the source is checked first: 7 is reported, not 9.
  const std::vector<Edge> bad_source{{7, 9}};
  EXPECT_EQ(error_of(build_homogeneous_graph(3, bad_source).error()),
            "invalid argument: node id 7 exceeds graph size 3");
  EXPECT_EQ(error_of(build_homogeneous_graph(0, {}).error()),
            "invalid argument: node_count must be positive for a homogeneous graph");
  // 2^62 nodes are refused by a memory check before any allocation.
  auto huge = build_homogeneous_graph(std::uint64_t{1} << 62, {});
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(error_of(huge.error()).find("needs more memory than this machine has"), std::string::npos);
}

TEST(GraphSageEncoder, ConstructionChecksInOrder) {
  struct Case {
    std::vector<std::uint64_t> hidden;
    std::uint64_t input_dim;
    std::string selected;
    std::string message;
  };
  // Every case after the first fixes the earlier fault, while the bad backend "foo" is present in
  // all of them. So the input width is checked first, then hidden_dims, then the backend.
  const Case cases[] = {
      {{8}, 0, "foo", "invalid argument: input feature dimension must be positive"},
      {{8, 0}, 3, "foo", "invalid argument: hidden_dims must contain only positive values"},
      {{8}, 3, "foo", "invalid argument: backend foo does not implement GraphSAGE dense propagation"},
  };
  for (const auto& c : cases) {
    GraphSageConfig cfg = config(c.hidden, 1);
    cfg.backend.selected = c.selected;
    auto r = new_graphsage_encoder(cfg, c.input_dim);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_of(r.error()), c.message);
  }
  // 2^40 by 2^30 is 2^70 weights per matrix, which is refused with a memory message.
  auto huge = new_graphsage_encoder(config({std::uint64_t{1} << 40}, 1), std::uint64_t{1} << 30);
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(error_of(huge.error()).find("needs more memory"), std::string::npos);
}

// The published initialisation, transcribed independently.
TEST(GraphSageEncoder, InitialWeightsFollowTheSeededStream) {
  // Each weight is a 64-bit draw scaled by 2^-64 into the unit interval, mapped to [-1, 1], then
  // times 1/sqrt(in_dim) and 0.1. Draws alternate self then neigh for each index, layer by layer.
  // For layer 0 with in_dim 4 the scale is 0.5, so weights lie within ±0.05.
  auto enc = new_graphsage_encoder(config({3, 2}, 1), 4);
  ASSERT_TRUE(enc.has_value());
  common::SplitMix64 rng(kGraphSageDefaultSeed);
  auto draw = [&](std::uint64_t in) {
    const float s = 1.0f / std::sqrt(float(in));
    float w = float(rng.next_u64()) * 0x1p-64f;
    w = w * 2.0f - 1.0f;
    return (w * s) * 0.1f;
  };
  for (const auto& layer : enc->layers) {
    for (std::size_t i = 0; i < layer.in_dim * layer.out_dim; ++i) {
      const float a = draw(layer.in_dim);
      const float b = draw(layer.in_dim);
      EXPECT_EQ(layer.self_weight[i], a);
      EXPECT_EQ(layer.neigh_weight[i], b);
    }
    EXPECT_EQ(layer.bias, std::vector<float>(layer.out_dim, 0.0f));
  }
  EXPECT_EQ(enc->output_dim, 2u);
  EXPECT_FALSE(enc->is_fitted());

  // The heterogeneous encoder draws from its own seed in a different order: all relation matrices
  // in turn, then self_weight, rather than interleaving. For in_dim 3 the scale is 1/sqrt(3).
  HeteroGraphSageConfig hc;
  hc.hidden_dims = {2};
  hc.backend = testing::cpu_selection();
  auto het = new_hetero_graphsage_encoder(hc, 3, 2);
  ASSERT_TRUE(het.has_value());
  common::SplitMix64 hr(kHeteroGraphSageDefaultSeed);
  const float s = 1.0f / std::sqrt(3.0f);
  auto hdraw = [&] { return ((float(hr.next_u64()) * 0x1p-64f * 2.0f - 1.0f) * s) * 0.1f; };
  const auto& L = het->layers[0];
  for (const auto& m : L.relation_weights)
    for (float w : m) EXPECT_EQ(w, hdraw());
  for (float w : L.self_weight) EXPECT_EQ(w, hdraw());
}

TEST(GraphSageEncoder, WithoutLayersFeaturesPassThrough) {
  auto g = build_homogeneous_graph(4, ring_edges(4));
  // With no hidden widths the embeddings are the input rows, every epoch records loss 0,
  // output_dim is the input width 2, and the encoder still counts as fitted.
  auto fit = fit_graphsage_encoder(config({}, 3), 2, *g, features(4, 2));
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(testing::rows_of(fit->embeddings), features(4, 2));
  EXPECT_EQ(fit->encoder.loss_curve, std::vector<float>(3, 0.0f));
  EXPECT_TRUE(fit->encoder.is_fitted());
  EXPECT_EQ(fit->encoder.output_dim, 2u);
}

TEST(GraphSageEncoder, WithoutEdgesNothingMoves) {
  // With no edges there are no loss terms, so all 3 epochs record 0, the weights stay those of a
  // new encoder, and the ReLU output is never negative.
  auto g = build_homogeneous_graph(5, {});
  auto fresh = new_graphsage_encoder(config({4, 3}, 3), 2);
  auto fit = fit_graphsage_encoder(config({4, 3}, 3), 2, *g, features(5, 2));
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->encoder.loss_curve, std::vector<float>(3, 0.0f));
  EXPECT_EQ(fit->encoder.layers, fresh->layers);
  EXPECT_EQ(fit->embeddings, *graphsage_encode_graph(*fresh, *g, features(5, 2)));
  for (const float v : fit->embeddings.flat()) EXPECT_GE(v, 0.0f);
}

TEST(GraphSageEncoder, InputChecks) {
  auto g = build_homogeneous_graph(3, ring_edges(3));
  auto enc = new_graphsage_encoder(config({2}, 1), 2);
  // The row count must equal the graph's node count, 3.
  EXPECT_EQ(error_of(train_graphsage_encoder(*enc, *g, features(2, 2)).error()),
            "invalid argument: expected 3 rows of features, got 2");
  FeatureRows ragged = features(3, 2);
  ragged[1].push_back(0.0f);
  // A ragged row is reported by its index and width.
  EXPECT_EQ(error_of(graphsage_encode_graph(*enc, *g, ragged).error()),
            "invalid argument: row 1 has width 3, expected 2");
  FeatureRows nan = features(3, 2);
  nan[2][0] = std::nanf("");
  // A NaN is refused both when training and when encoding without a graph.
  EXPECT_EQ(error_of(train_graphsage_encoder(*enc, *g, nan).error()),
            "invalid argument: dense layer inputs must be finite and rectangular");
  EXPECT_EQ(error_of(graphsage_encode(*enc, nan).error()),
            "invalid argument: dense layer inputs must be finite and rectangular");
}

TEST(GraphSageEncoder, EncodeUsesFittedListsOnlyForTheSameRowCount) {
  auto g = build_homogeneous_graph(5, ring_edges(5));
  auto fit = fit_graphsage_encoder(config({3, 2}, 2), 2, *g, features(5, 2));
  ASSERT_TRUE(fit.has_value());
  // With the training row count, encode reuses the fitted lists and reproduces the fit's
  // embeddings.
  EXPECT_EQ(*graphsage_encode(fit->encoder, features(5, 2)), fit->embeddings);
  // Four rows: no neighbours, so each layer is ReLU(h W_self + b).
  const FeatureRows x = features(4, 2);
  auto got = graphsage_encode(fit->encoder, x);
  ASSERT_TRUE(got.has_value());
  // A reference forward pass: weights are stored row-major as in_dim x out_dim, so entry (k, j)
  // sits at k*out_dim + j.
  FeatureRows h = x;
  for (const auto& L : fit->encoder.layers) {
    FeatureRows next(h.size(), std::vector<float>(L.out_dim));
    for (std::size_t v = 0; v < h.size(); ++v)
      for (std::size_t j = 0; j < L.out_dim; ++j) {
        float y = L.bias[j];
        for (std::size_t k = 0; k < L.in_dim; ++k) y = y + h[v][k] * L.self_weight[k * L.out_dim + j];
        // The neighbour term with a zero aggregate leaves y unchanged for finite weights.
        for (std::size_t k = 0; k < L.in_dim; ++k) y = y + 0.0f * L.neigh_weight[k * L.out_dim + j];
        next[v][j] = y > 0.0f ? y : 0.0f;
      }
    h = next;
  }
  EXPECT_EQ(testing::rows_of(*got), h);
  // Zero rows give an empty result, not an error.
  EXPECT_TRUE(graphsage_encode(fit->encoder, FeatureRows{})->empty());
}

TEST(GraphSageEncoder, SingleNodeTrainsWithoutNegatives) {
  const std::vector<Edge> edges{{0, 0}, {0, 0}};
  auto g = build_homogeneous_graph(1, edges);
  GraphSageConfig c = config({2}, 1);
  // There is no node other than 0 to draw as a negative, so even 1000 requested negatives add no
  // terms.
  c.negative_samples = 1000;
  auto fit = fit_graphsage_encoder(c, 2, *g, features(1, 2));
  ASSERT_TRUE(fit.has_value());
  // Two positive terms of one pair and nothing else.
  auto fresh = new_graphsage_encoder(c, 2);
  // The recorded loss comes from the untrained encoder's embedding, so the loss of the first epoch
  // is taken before its update.
  const auto z = *graphsage_encode_graph(*fresh, *g, features(1, 2));
  // The score is z·z, p = sigmoid(score), and -log p is taken with p clamped to [eps, 1-eps],
  // where eps = 1.1920929e-7 is the float epsilon. Both copies of edge (0,0) add one such term.
  float s = 0.0f;
  for (float v : z[0]) s = s + v * v;
  const float p = 1.0f / (1.0f + std::exp(-s));
  const float term = -std::log(std::min(std::max(p, 1.1920929e-7f), 1.0f - 1.1920929e-7f));
  EXPECT_EQ(fit->encoder.loss_curve, std::vector<float>{term + term});
}

// The gradient the backward pass applies matches finite differences of the
// recorded loss (same negatives: the stream restarts at the seed).
template <class Fit, class Perturb, class Read>
void check_gradients(Fit fit, Perturb perturb, Read read, float c, int weights) {
  // The base run gives the step actually applied. Each perturbed run restarts from the same seed,
  // so the negatives drawn match and the central difference with h = 0.01, scaled by c, is the
  // comparable gradient. The tolerance is 1e-5 plus 5%.
  auto base = fit([](auto&) {});
  for (int i = 0; i < weights; ++i) {
    const float before = read(*base.initial, i);
    const float after = read(base.trained, i);
    const float applied = (before - after) / base.lr;  // decay 0
    const float h = 1e-2f;
    const float up = fit([&](auto& e) { perturb(e, i, h); }).loss;
    const float down = fit([&](auto& e) { perturb(e, i, -h); }).loss;
    const float numeric = c * (up - down) / (2 * h);
    EXPECT_NEAR(applied, numeric, 1e-5f + 0.05f * std::fabs(numeric)) << "weight " << i;
  }
}

TEST(GraphSageEncoder, BackwardMatchesFiniteDifferences) {
  const std::size_t n = 6;
  auto g = build_homogeneous_graph(n, ring_edges(n));
  GraphSageConfig c = config({5, 3}, 1);
  // A small rate keeps the one-epoch step close to first order, and zero decay makes (before -
  // after)/lr exactly the gradient.
  c.learning_rate = 1e-3f;
  c.l2_regularization = 0.0f;
  c.negative_samples = 2;
  const FeatureRows x = features(n, 3, 0.4f);
  struct Run {
    std::optional<GraphSageEncoder> initial;
    GraphSageEncoder trained;
    float loss = 0.0f;
    float lr = 0.0f;
  };
  auto fit = [&](auto tweak) {
    Run r;
    auto enc = new_graphsage_encoder(c, 3);
    for (auto& L : enc->layers)
      for (float& b : L.bias) b = 0.05f;
    tweak(*enc);
    r.initial = *enc;
    EXPECT_TRUE(train_graphsage_encoder(*enc, *g, x).has_value());
    r.loss = enc->loss_curve[0];
    r.trained = std::move(*enc);
    r.lr = c.learning_rate;
    return r;
  };
  // Weights of both layers, self and neighbour matrices.
  auto slot = [](GraphSageEncoder& e, int i) -> float& {
    auto& L = e.layers[i % 2];
    auto& w = (i / 2) % 2 ? L.neigh_weight : L.self_weight;
    return w[(i * 7) % w.size()];
  };
  // Each edge carries one positive and 2 negative terms. ring_edges(6) has 15 edges, so the
  // applied gradient must equal the finite difference of the recorded loss divided by 45.
  const float scale = 1.0f / float(g->edges.size() * 3);
  check_gradients(
      fit, [&](GraphSageEncoder& e, int i, float h) { slot(e, i) += h; },
      [&](const GraphSageEncoder& e, int i) { return slot(const_cast<GraphSageEncoder&>(e), i); }, scale, 8);
}

TEST(GraphSageEncoder, FitsAreIdenticalAtAnyThreadCount) {
  const std::size_t n = 700;
  std::vector<Edge> edges;
  common::SplitMix64 rng(3);
  // 4200 random edges on 700 nodes, which may include self loops and repeats.
  for (std::size_t i = 0; i < 6 * n; ++i) edges.push_back({rng.next_u64() % n, rng.next_u64() % n});
  auto g = build_homogeneous_graph(n, edges);
  const FeatureRows x = features(n, 12);
  auto run = [&] { return fit_graphsage_encoder(config({24, 8}, 3), 12, *g, x); };
  common::ThreadPool one(1);
  // One run inside a one-thread pool and two outside it must agree bit for bit in layers, loss
  // curve and embeddings.
  auto a = one.run(run);
  auto b = run();
  auto c = run();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->encoder.layers, b->encoder.layers);
  EXPECT_EQ(a->encoder.loss_curve, b->encoder.loss_curve);
  EXPECT_EQ(a->embeddings, b->embeddings);
  EXPECT_EQ(b->embeddings, c->embeddings);
}

// The compute-service branch (forced on a CPU selection) gives the native
// branch's bits, forward and training alike, for one and for three relations.
TEST(GraphSageEngine, ServiceBranchMatchesNative) {
  const std::size_t n = 60, in = 5;
  for (std::size_t R : {1u, 3u}) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    std::vector<Edge> edges;
    common::SplitMix64 rng(R);
    for (std::size_t i = 0; i < 5 * n; ++i) {
      const std::uint64_t s = rng.next_u64() % n, t = rng.next_u64() % n, r = rng.next_u64() % R;
      // Row s*R + r holds node s's targets under relation r. For example, s = 4, r = 2, R = 3
      // gives row 14; with R = 1 the row is s.
      pairs.push_back({s * R + r, t});
      edges.push_back({s, t});
    }
    const NeighborLists lists = sage_detail::lists_from_pairs(n * R, pairs);
    const NeighborLists targets = sage_detail::lists_from_pairs(n, edges);
    HeteroGraphSageConfig hc;
    hc.hidden_dims = {7, 4};
    hc.backend = testing::cpu_selection();
    auto make = [&] { return *new_hetero_graphsage_encoder(hc, in, R); };
    const FeatureBlock block(features(n, in));
    const auto flat = *sage_detail::checked_values(block, in);
    // Both routes train a new encoder from the same seed and settings, so only the route differs
    // between the two results compared.
    auto train_on = [&](Route route) {
      auto enc = make();
      auto views = *sage_detail::views_of(std::span<const HeteroGraphSageLayer>(enc.layers));
      sage_detail::TrainingRun run;
      run.epochs = 2;
      run.learning_rate = 0.1f;
      run.l2_regularization = 1e-3f;
      run.negative_samples = 2;
      run.seed = 9;
      run.selection = &hc.backend;
      run.route = route;
      std::vector<float> curve;
      auto z = sage_detail::train(views, flat, n, in, lists, R, edges, targets, run, curve);
      EXPECT_TRUE(z.has_value());
      return std::make_pair(enc.layers, *z);
    };
    EXPECT_EQ(train_on(Route::Service), train_on(Route::Native)) << R << " relations";
    auto enc = make();
    auto views = *sage_detail::views_of(std::span<const HeteroGraphSageLayer>(enc.layers));
    auto a = sage_detail::forward(flat, n, in, views, lists, R, hc.backend, Route::Service);
    auto b = sage_detail::forward(flat, n, in, views, lists, R, hc.backend, Route::Native);
    EXPECT_EQ(a->outputs, b->outputs);
  }
  // A selection other than "cpu" sends large work to the service only.
  const auto gpu = testing::cuda_selection();
  // With a non-CPU selection, small work stays native and large work goes to the service. A CPU
  // selection never goes to the service on Auto, even at sizes near 2^40.
  EXPECT_FALSE(sage_detail::use_service(Route::Auto, gpu, {10, 1, 5}));
  EXPECT_TRUE(sage_detail::use_service(Route::Auto, gpu, {4096, 1, 4}));
  EXPECT_TRUE(sage_detail::use_service(Route::Auto, gpu, {std::uint64_t{1} << 40, std::uint64_t{1} << 40}));
  EXPECT_FALSE(sage_detail::use_service(Route::Auto, testing::cpu_selection(), {std::uint64_t{1} << 40}));
}

// The parallel edge loss gives the plain loop's bits; the integer draw
// index is fmod's.
TEST(GraphSageEngine, ParallelEdgeLossMatchesTheSequentialLoop) {
  // The cases include values that double cannot hold exactly, so draw_index must match fmod on
  // rounded doubles rather than integer %. For example, 2^53+1 rounds to 2^53, which is 4 mod 7,
  // while integer % gives 5.
  for (std::uint64_t r : {std::uint64_t{0}, std::uint64_t{12345}, ~std::uint64_t{0}, ~std::uint64_t{0} - 1000,
                          std::uint64_t{1} << 63, (std::uint64_t{1} << 53) + 1})
    for (std::uint64_t n : {1u, 2u, 7u, 1000u, 99991u})
      EXPECT_EQ(sage_detail::draw_index(r, n),
                static_cast<std::uint64_t>(std::fmod(static_cast<double>(r), static_cast<double>(n))))
          << r << " " << n;
  const std::size_t n = 300, d = 5;
  std::vector<Edge> edges;
  common::SplitMix64 rng(4);
  for (std::size_t i = 0; i < 4000; ++i) edges.push_back({rng.next_u64() % n, rng.next_u64() % n});
  // Every node is a target of 7, so no negative can be drawn for an edge from 7. The self loop 3→3
  // covers a loop source.
  for (std::size_t v = 0; v < n; ++v) edges.push_back({7, v});  // node 7 reaches every node: no negatives
  edges.push_back({3, 3});
  const NeighborLists targets = sage_detail::lists_from_pairs(n, edges);
  std::vector<float> z(n * d);
  for (std::size_t i = 0; i < z.size(); ++i) z[i] = std::fabs(std::sin(0.37f * float(i)));
  // With 0 and then 3 negatives, both versions start from seed 9 and must agree on the loss, the
  // gradient and the generator's final state, so the parallel version consumes the draws in the
  // same order.
  for (std::uint64_t K : {0u, 3u}) {
    common::SplitMix64 a(9), b(9);
    std::vector<float> ga(n * d, 0.0f), gb(n * d, 0.0f);
    const float la = *sage_detail::edge_loss(z, n, d, edges, targets, K, 0.001f, a, ga);
    const float lb = *sage_detail::edge_loss_sequential(z, n, d, edges, targets, K, 0.001f, b, gb);
    EXPECT_EQ(la, lb);
    EXPECT_EQ(ga, gb);
    EXPECT_EQ(a.state, b.state);
  }
  // Many negatives per edge: Ctrl-C stops the draws inside the epoch.
  common::set_interrupt_hook([]() noexcept { return true; });
  for (auto* loss : {&sage_detail::edge_loss, &sage_detail::edge_loss_sequential}) {
    common::SplitMix64 r(9);
    std::vector<float> g(n * d, 0.0f);
    // A single edge with 2^20 negatives: the always-true hook must stop both versions with
    // Interrupted.
    auto stopped = (*loss)(z, n, d, std::span<const Edge>(edges).first(1), targets, std::uint64_t{1} << 20, 0.001f,
                           r, g);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().kind, NeuralError::Kind::Interrupted);
  }
  // Clearing the hook keeps later tests from being interrupted.
  common::set_interrupt_hook(nullptr);
}

TEST(GraphSageEncoder, FailedFitLeavesNothingAndInterruptStops) {
  auto g = build_homogeneous_graph(3, ring_edges(3));
  FeatureRows nan = features(3, 2);
  nan[0][0] = std::nanf("");
  // A NaN input makes the whole fit fail rather than return a partial encoder.
  EXPECT_FALSE(fit_graphsage_encoder(config({2}, 2), 2, *g, nan).has_value());
  common::set_interrupt_hook([]() noexcept { return true; });
  auto stopped = fit_graphsage_encoder(config({2}, 2), 2, *g, features(3, 2));
  // The hook is cleared before the assertions, so a failed check cannot leave it set.
  common::set_interrupt_hook(nullptr);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, NeuralError::Kind::Interrupted);
}

// ---- heterogeneous ----

HeteroGraphSageConfig hetero_config(std::vector<std::uint64_t> hidden, std::uint64_t epochs) {
  HeteroGraphSageConfig c;
  c.hidden_dims = std::move(hidden);
  c.epochs = epochs;
  c.backend = testing::cpu_selection();
  return c;
}

// Relation 0 goes to i+1 and relation 1 to i+2, plus 1→0 on relation 1 twice. For n = 4 that gives
// 8 + 2 = 10 edges.
std::vector<HeteroTypedEdge> typed_edges(std::size_t n) {
  std::vector<HeteroTypedEdge> e;
  for (std::size_t i = 0; i < n; ++i) {
    e.push_back({i, (i + 1) % n, 0});
    e.push_back({i, (i + 2) % n, 1});
  }
  e.push_back({1, 0, 1});
  e.push_back({1, 0, 1});
  return e;
}

TEST(HeteroGraphSage, GraphChecks) {
  const std::vector<HeteroTypedEdge> bad_relation{{0, 1, 2}};
  EXPECT_EQ(error_of(build_hetero_graph(5, 2, bad_relation).error()),
            "invalid argument: relation id 2 exceeds relation count 2");
  const std::vector<HeteroTypedEdge> bad_target{{0, 5, 0}};
  EXPECT_EQ(error_of(build_hetero_graph(5, 2, bad_target).error()),
            "invalid argument: node id 5 exceeds graph size 5");
  EXPECT_EQ(error_of(build_hetero_graph(0, 2, {}).error()),
            "invalid argument: node_count must be positive for a heterogeneous graph");
  EXPECT_EQ(error_of(build_hetero_graph(2, 0, {}).error()),
            "invalid argument: relation_count must be positive for a heterogeneous graph");
  auto g = build_hetero_graph(4, 2, typed_edges(4));
  // Lists are indexed node*relation_count + relation, so row 3 is node 1 under relation 1. Its
  // targets are 3 from (1+2)%4 and 0 from the two extra edges, deduplicated and sorted to {0, 3}.
  EXPECT_EQ(list(g->neighbors, 1 * 2 + 1), (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(g->edges.size(), 10u);
  // 2^40 nodes times 2^30 relations is refused by naming the product.
  auto huge = build_hetero_graph(std::uint64_t{1} << 40, std::uint64_t{1} << 30, {});
  EXPECT_NE(error_of(huge.error()).find("node_count x relation_count"), std::string::npos);
  EXPECT_EQ(error_of(new_hetero_graphsage_encoder(hetero_config({2}, 1), 3, 0).error()),
            "invalid argument: relation_count must be positive for a hetero model");
}

TEST(HeteroGraphSage, TrainsEncodesAndChecksRelations) {
  auto g = build_hetero_graph(6, 2, typed_edges(6));
  const FeatureRows x = features(6, 3);
  auto fit = fit_hetero_graphsage_encoder(hetero_config({4, 2}, 3), 3, 2, *g, x);
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(fit->encoder.loss_curve.size(), 3u);
  EXPECT_EQ(*hetero_graphsage_encode(fit->encoder, x), fit->embeddings);
  EXPECT_EQ(*hetero_graphsage_encode_graph(fit->encoder, *g, x), fit->embeddings);
  auto again = fit_hetero_graphsage_encoder(hetero_config({4, 2}, 3), 3, 2, *g, x);
  EXPECT_EQ(again->encoder.layers, fit->encoder.layers);

  auto three = build_hetero_graph(6, 3, {});
  // A 3-relation graph is refused against a 2-relation encoder, both when encoding and when
  // fitting.
  EXPECT_EQ(error_of(hetero_graphsage_encode_graph(fit->encoder, *three, x).error()),
            "invalid argument: relation count must match hetero neighbor tensor");
  EXPECT_EQ(error_of(fit_hetero_graphsage_encoder(hetero_config({4}, 1), 3, 2, *three, x).error()),
            "invalid argument: relation count must match hetero neighbor tensor");

  auto zero = fit_hetero_graphsage_encoder(hetero_config({4}, 0), 3, 2, *g, x);
  EXPECT_TRUE(zero->encoder.loss_curve.empty());
  EXPECT_EQ(zero->embeddings, *hetero_graphsage_encode_graph(*new_hetero_graphsage_encoder(hetero_config({4}, 0), 3, 2),
                                                             *g, x));
  auto no_edges = build_hetero_graph(6, 2, {});
  auto still = fit_hetero_graphsage_encoder(hetero_config({4}, 2), 3, 2, *no_edges, x);
  EXPECT_EQ(still->encoder.loss_curve, std::vector<float>(2, 0.0f));
  EXPECT_EQ(still->encoder.layers, zero->encoder.layers);
}

// ---- HinSAGE ----

TEST(HinSage, GraphAndEncoderChecks) {
  const std::vector<EdgeTypeTriple> triples{{0, 0, 1}, {1, 1, 0}};
  // The first triple names relation 1, so relation ids do not run 0, 1 in order.
  EXPECT_EQ(error_of(new_hinsage_encoder(HinSageConfig{}, 3, 2, {{0, 1, 1}, {1, 0, 0}}).error()),
            "invalid argument: edge_type_triples relation ids must be zero-based and ordered");
  EXPECT_EQ(error_of(new_hinsage_encoder(HinSageConfig{}, 3, 0, triples).error()),
            "invalid argument: node_type_count must be positive for a HinSAGE encoder");
  HinSageConfig bad_samples;
  bad_samples.neighbor_samples = {1};
  bad_samples.backend = testing::cpu_selection();
  EXPECT_EQ(error_of(new_hinsage_encoder(bad_samples, 3, 2, triples).error()),
            "invalid argument: neighbor_samples must be empty or have one entry per relation");
  // Node 4 has type 1 but relation 1 starts at type 1 ... and ends at type 0.
  auto bad = build_hinsage_graph({0, 0, 1, 1, 1}, 2, 2, triples, {{4, 0, 1}, {4, 2, 1}});
  EXPECT_EQ(error_of(bad.error()),
            "invalid argument: edge HeteroTypedEdge { source: 4, target: 2, relation: 1 } does not match relation "
            "type triple (1, 1, 0)");
  EXPECT_EQ(error_of(build_hinsage_graph({0, 3}, 2, 2, triples, {}).error()),
            "invalid argument: node type id 3 exceeds node_type_count 2");
  EXPECT_EQ(error_of(build_hinsage_graph({0}, 2, 3, triples, {}).error()),
            "invalid argument: edge_type_triples length must match relation_count");
}

TEST(HinSage, SamplingKeepsTheSmallestTargets) {
  const std::vector<EdgeTypeTriple> triples{{0, 0, 0}, {0, 1, 0}};
  // Node 0's relation-1 targets are 4, 2, 3, 2; its relation-0 targets are 3 and 1.
  std::vector<HeteroTypedEdge> edges{{0, 4, 1}, {0, 2, 1}, {0, 3, 1}, {0, 3, 0}, {0, 1, 0}, {0, 2, 1}, {1, 0, 0}};
  auto g = build_hinsage_graph(std::vector<std::uint64_t>(5, 0), 1, 2, triples, edges);
  ASSERT_TRUE(g.has_value());
  const std::vector<std::uint64_t> samples{0, 2};
  // A sample of 0 keeps every target: row 0 (node 0, relation 0) becomes {1, 3}. A sample of 2
  // keeps the two smallest unique targets: {2, 3, 4} becomes {2, 3} in row 1.
  auto s = sample_hinsage_neighbors(*g, samples);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(list(s->neighbors, 0), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(list(s->neighbors, 1), (std::vector<std::uint64_t>{2, 3}));
  // The five sampled edges are 0→1 and 0→3 on relation 0, 0→2 and 0→3 on relation 1, and 1→0 on
  // relation 0.
  EXPECT_EQ(s->edges.size(), 5u);  // duplicates once, node then relation then target
  EXPECT_EQ(s->edges[0], (HeteroTypedEdge{0, 1, 0}));
  // With no sample list, the edges come back unchanged, repeats and input order included.
  auto all = sample_hinsage_neighbors(*g, {});
  EXPECT_EQ(all->edges, edges);

  HinSageConfig c;
  c.hidden_dims = {3};
  c.epochs = 2;
  c.neighbor_samples = samples;
  c.backend = testing::cpu_selection();
  auto fit = fit_hinsage_encoder(c, 2, 1, triples, *g, features(5, 2));
  ASSERT_TRUE(fit.has_value());
  EXPECT_EQ(*hinsage_encode(fit->encoder, features(5, 2)), fit->embeddings);
  EXPECT_EQ(*hinsage_encode_graph(fit->encoder, *g, features(5, 2)), fit->embeddings);
  auto other = build_hinsage_graph(std::vector<std::uint64_t>(5, 0), 1, 2, {{0, 0, 0}, {0, 1, 0}}, {});
  // The graph's type count is changed after building, so that only the encode-time check can
  // refuse it.
  other->node_type_count = 2;
  EXPECT_EQ(error_of(hinsage_encode_graph(fit->encoder, *other, features(5, 2)).error()),
            "invalid argument: HinSAGE graph node_type_count does not match encoder");
}

TEST(HinSage, LinkEmbeddings) {
  // Each pair yields four blocks of the row width: the first node's row, the second's, their
  // difference and their element-wise product. Pair (0, 0) gives a zero difference and squares 1,
  // 4, 9, and pair (0, 1) has 3 - 0.5 = 2.5 at index 8.
  const FeatureRows e{{1.0f, -2.0f, 3.0f}, {0.5f, 0.5f, 0.5f}};
  const std::vector<Edge> pairs{{0, 0}, {0, 1}};
  auto rows = hinsage_link_embeddings(e, pairs);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(testing::rows_of(*rows)[0], (std::vector<float>{1, -2, 3, 1, -2, 3, 0, 0, 0, 1, 4, 9}));
  EXPECT_EQ(rows->columns(), 12u);
  EXPECT_EQ((*rows)[1][8], 2.5f);
  const std::vector<Edge> bad{{0, 2}};
  EXPECT_EQ(error_of(hinsage_link_embeddings(e, bad).error()), "invalid argument: node id 2 exceeds graph size 2");
  EXPECT_EQ(error_of(hinsage_link_embeddings(FeatureRows{}, pairs).error()),
            "invalid argument: embeddings must be non-empty with positive width");
  EXPECT_EQ(error_of(hinsage_link_embeddings(FeatureRows{{1.0f}, {1.0f, 2.0f}}, pairs).error()),
            "invalid argument: embedding rows must have consistent width");
}

}  // namespace
}  // namespace ostrel::neural
