// The Metal runners and kernels run end to end on the shim platform (the
// kernel sources compiled as C++) and are checked against the CPU backend;
// every case runs with the grid threads in order and in reverse order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "accelerator/cpu/kernels.hpp"
#include "accelerator/metal/operations.hpp"
#include "accelerator/metal/sources.hpp"
#include "accelerator/metal/testing.hpp"
#include "accelerator/row_block.hpp"
#include "accelerator_test_util.hpp"
#include "metal_shim.hpp"

namespace {

using metal_shim::ShimPlatform;
namespace mtl = ostrel::accelerator::metal;

// Selection passed to every accelerated call under test. The CPU results it is compared against
// come from calls made with kCpu.
const acc::BackendSelection kMetal{"metal", "metal", {"cpu", "metal"}};
using Rows = std::vector<std::vector<float>>;
using U32 = std::vector<std::uint32_t>;

// |got - want| <= tol * max(1, |want|), element by element.
void expect_close(std::span<const float> got, std::span<const float> want, double tol, const std::string& what) {
  // A failed ASSERT returns from this void function, so the loop below never indexes past the
  // shorter span when the sizes differ.
  ASSERT_EQ(got.size(), want.size()) << what;
  // The bound is absolute below |want| = 1 and relative above it. With tol 1e-5, want 200 allows
  // 0.002, while want 0.1 still allows 1e-5.
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_LE(std::abs(double(got[i]) - double(want[i])), tol * std::max(1.0, std::abs(double(want[i]))))
        << what << " at " << i << ": " << got[i] << " vs " << want[i];
}

// Both vectors are narrowed to float and passed to the float overload, so double results are
// judged at float precision.
void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol,
                  const std::string& what) {
  expect_close(std::vector<float>(got.begin(), got.end()), std::vector<float>(want.begin(), want.end()), tol, what);
}

// Each value is drawn from [lo, hi) in sequence, so the shared generator's state decides every
// later draw in a test.
F32 random_floats(std::mt19937& rng, std::size_t n, float lo = -1.0f, float hi = 1.0f) {
  std::uniform_real_distribution<float> d(lo, hi);
  F32 out(n);
  for (float& v : out) v = d(rng);
  return out;
}

// Rows are filled one after another from the same generator, so each later draw depends on how
// many values came before.
Rows random_rows(std::mt19937& rng, std::size_t rows, std::size_t cols) {
  Rows out(rows);
  for (auto& r : out) r = random_floats(rng, cols);
  return out;
}

// A CSR graph with some empty rows.
struct Csr {
  // The leading 0 makes indptr end with nodes + 1 entries. Row r's edges are indices[indptr[r]] up
  // to but not including indices[indptr[r + 1]].
  U32 indptr{0};
  U32 indices;
  F32 weights;
};

// Callers pass at least one node, since the node range ends at nodes - 1. Rows with r % 3 == 1
// never get edges. Other rows get 0 to max_degree sources, and these may repeat or point at the
// row itself. There is one weight in [0, 2) per edge.
Csr random_csr(std::mt19937& rng, std::uint32_t nodes, std::uint32_t max_degree) {
  Csr g;
  std::uniform_int_distribution<std::uint32_t> degree(0, max_degree), node(0, nodes - 1);
  for (std::uint32_t r = 0; r < nodes; ++r) {
    const std::uint32_t k = r % 3 == 1 ? 0 : degree(rng);
    for (std::uint32_t e = 0; e < k; ++e) g.indices.push_back(node(rng));
    g.indptr.push_back(static_cast<std::uint32_t>(g.indices.size()));
  }
  g.weights = random_floats(rng, g.indices.size(), 0.0f, 2.0f);
  return g;
}

// Each test gets a fresh ShimPlatform from the field initializer below, so run logs and counters
// start empty. SetUp installs it before any accelerated call.
class MetalShim : public ::testing::Test {
 protected:
  void SetUp() override { mtl::testing::install_platform(platform); }
  void TearDown() override {
    // Every problem the shim recorded during the test becomes a failure here. Only then is the
    // platform uninstalled.
    for (const std::string& p : platform->problems) ADD_FAILURE() << p;
    mtl::testing::install_platform(nullptr);
  }

  // Runs `f` with the grid threads in order, then in reverse order.
  template <class F>
  auto both_orders(F&& f) {
    // f is called twice: once with the shim running grid threads forward, once backward. Reverse
    // is reset afterwards, so later calls in the test run forward. Callers compare the pair
    // exactly, so a kernel whose output depends on thread order fails.
    platform->reverse = false;
    auto forward = f();
    platform->reverse = true;
    auto reverse = f();
    platform->reverse = false;
    return std::pair{std::move(forward), std::move(reverse)};
  }

  std::shared_ptr<ShimPlatform> platform = std::make_shared<ShimPlatform>();
};

// On error this records a failure carrying the error text and returns a default T, so the test
// keeps going. The streamed r.error() is only evaluated when the expectation fails.
template <class T>
T ok_value(acc::AcceleratorResult<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r ? std::move(*r) : T{};
}

// ---- scoring, dense and vector add ----

TEST_F(MetalShim, ScoringAndDenseMatchCpu) {
  // Every test seeds its own generator, so inputs are the same on each run.
  std::mt19937 rng(1);
  for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{1, 1}, {5, 3}, {37, 7}}) {
    std::vector<std::vector<double>> x(rows);
    // The affine scorer takes double rows, so the float draws are widened here.
    for (auto& r : x)
      for (float v : random_floats(rng, cols, -3, 3)) r.push_back(v);
    std::vector<double> means, weights, intercepts;
    for (float v : random_floats(rng, cols)) means.push_back(v);
    for (float v : random_floats(rng, cols)) weights.push_back(v);
    for (float v : random_floats(rng, rows)) intercepts.push_back(v);
    auto [fwd, rev] = both_orders(
        [&] { return ok_value(acc::affine_scores(kMetal, acc::row_block(x).view(), means, weights, intercepts)); });
    // Forward and reverse grid orders must agree bit for bit, not just within tolerance.
    EXPECT_EQ(fwd, rev);
    expect_close(fwd, ok_value(acc::affine_scores(kCpu, acc::row_block(x).view(), means, weights, intercepts)), 1e-5,
                 "affine");
  }
  // out is the number of dense outputs: w holds cols * out weights and b holds out biases.
  for (const auto& [rows, cols, out] : {std::tuple<std::size_t, std::size_t, std::size_t>{1, 2, 1}, {9, 5, 3},
                                       {40, 6, 17}}) {
    const Rows x = random_rows(rng, rows, cols);
    const F32 w = random_floats(rng, cols * out), b = random_floats(rng, out);
    auto [fwd, rev] = both_orders([&] { return ok_value(acc::dense_layer(kMetal, acc::row_block(x).view(), w, b)); });
    EXPECT_EQ(fwd, rev);
    const auto want = ok_value(acc::dense_layer(kCpu, acc::row_block(x).view(), w, b));
    // The row count is checked first so the flat comparison covers a result of the expected shape.
    ASSERT_EQ(fwd.rows(), rows);
    expect_close(fwd.flat(), want.flat(), 1e-5, "dense");
    // Pairwise distances run through the dense layer.
    const Rows right = random_rows(rng, out, cols);
    const auto d =
        ok_value(acc::pairwise_squared_distances(kMetal, acc::row_block(x).view(), acc::row_block(right).view()));
    const auto d_cpu =
        ok_value(acc::pairwise_squared_distances(kCpu, acc::row_block(x).view(), acc::row_block(right).view()));
    expect_close(d.flat(), d_cpu.flat(), 1e-5, "pairwise");
  }
  const Rows emb = random_rows(rng, 6, 5);
  // The pairs include self-pairs (2, 2) and (1, 1) and a reversed index order (5, 0).
  const std::vector<acc::RowPair> pairs{{0, 1}, {2, 2}, {5, 0}, {3, 4}, {1, 1}};
  auto [fwd, rev] =
      both_orders([&] { return ok_value(acc::pair_sigmoid_scores(kMetal, acc::row_block(emb).view(), pairs)); });
  EXPECT_EQ(fwd, rev);
  expect_close(fwd, ok_value(acc::pair_sigmoid_scores(kCpu, acc::row_block(emb).view(), pairs)), 1e-6, "pairs");

  // One threadgroup per four rows: the dense grid spreads rows over x.
  const auto runs = platform->runs;
  // The search runs from the back, so it finds the last dense_layer_f32 run. That run belongs to
  // the final loop shape, 40 rows by 17 outputs.
  const auto dense = std::find_if(runs.rbegin(), runs.rend(), [](auto& r) { return r.entry == "dense_layer_f32"; });
  ASSERT_NE(dense, runs.rend());
  // The grid x is the 40 rows and y is the 17 outputs. The threadgroup is 4 wide along x and 1
  // along y.
  EXPECT_EQ(dense->dispatch.threads_per_grid, (std::array<std::uint64_t, 3>{40, 17, 1}));
  EXPECT_EQ(dense->dispatch.threads_per_threadgroup, (std::array<std::uint64_t, 3>{4, 1, 1}));
}

TEST_F(MetalShim, SinglePointsAndEmptyPairs) {
  // intercept + (x - mean) * weight through 32-bit arithmetic.
  const std::vector<std::vector<double>> x{{2.5}};
  // Worked value: 0.25 + (2.5 - 0.5) * 3 = 6.25. This is exact in float, so the result is compared
  // with plain equality.
  const double means[] = {0.5}, weights[] = {3.0}, intercepts[] = {0.25};
  EXPECT_EQ(ok_value(acc::affine_scores(kMetal, acc::row_block(x).view(), means, weights, intercepts)),
            std::vector<double>{6.25});
  // Pair scoring with no pairs never touches the device.
  const Rows emb{{1, 2}};
  EXPECT_TRUE(ok_value(acc::pair_sigmoid_scores(kMetal, acc::row_block(emb).view(), {})).empty());
  // The flag is set before reinstalling, so the next call sees a platform without a device. An
  // empty pair list still succeeds.
  platform->has_device = false;
  mtl::testing::install_platform(platform);
  EXPECT_TRUE(ok_value(acc::pair_sigmoid_scores(kMetal, acc::row_block(emb).view(), {})).empty());
  // The only logged run is the affine one from the start of the test.
  EXPECT_TRUE(platform->runs.size() == 1);  // only the affine run
}

TEST_F(MetalShim, VectorAddChecksum) {
  // Worked checksum: n = 4096 gives 4096 * 4095 = 16773120. The report's own expected value must
  // match it exactly.
  for (const std::uint64_t n : {1u, 2u, 4096u}) {
    const auto report = ok_value(mtl::vector_dispatch(kMetal, n));
    EXPECT_EQ(report.len, n);
    EXPECT_EQ(report.checksum, double(n) * double(n - 1));
    EXPECT_EQ(report.expected_checksum, report.checksum);
    EXPECT_EQ(report.operation, "vector_add_f32");
    EXPECT_TRUE(report.accelerated);
    EXPECT_EQ(report.selected, "metal");
  }
}

// ---- graph-transformer kernels ----

TEST_F(MetalShim, CsrKernelsMatchCpu) {
  std::mt19937 rng(2);
  for (const auto& [nodes, channels, batches] :
       {std::tuple<std::uint32_t, std::uint64_t, std::size_t>{1, 1, 1}, {7, 1, 2}, {9, 3, 1}, {12, 4, 3}, {5, 2, 0}}) {
    const Csr g = random_csr(rng, nodes, 4);
    // Values hold batches * nodes * channels floats, and grad has the same length.
    const F32 values = random_floats(rng, batches * nodes * channels);
    const F32 grad = random_floats(rng, values.size());
    auto [fwd, rev] = both_orders(
        [&] { return ok_value(acc::csr_diffusion(kMetal, g.indptr, g.indices, g.weights, channels, values)); });
    EXPECT_EQ(fwd, rev);
    expect_close(fwd, ok_value(acc::csr_diffusion(kCpu, g.indptr, g.indices, g.weights, channels, values)), 1e-5,
                 "diffusion");
    auto [bf, br] = both_orders([&] {
      return ok_value(acc::csr_diffusion_backward(kMetal, g.indptr, g.indices, g.weights, channels, values, grad));
    });
    // Both gradients must match exactly across thread orders, as the forward result does.
    EXPECT_EQ(bf.value_grad, br.value_grad);
    EXPECT_EQ(bf.weight_grad, br.weight_grad);
    const auto want = ok_value(acc::csr_diffusion_backward(kCpu, g.indptr, g.indices, g.weights, channels, values, grad));
    expect_close(bf.value_grad, want.value_grad, 1e-5, "value grad");
    expect_close(bf.weight_grad, want.weight_grad, 1e-5, "weight grad");

    // One logit per edge, drawn from [-4, 4).
    const F32 logits = random_floats(rng, g.indices.size(), -4, 4);
    auto [sf, sr] = both_orders([&] { return ok_value(acc::csr_row_softmax(kMetal, g.indptr, logits)); });
    EXPECT_EQ(sf, sr);
    expect_close(sf, ok_value(acc::csr_row_softmax(kCpu, g.indptr, logits)), 1e-6, "softmax");
    // The upstream gradient has one entry per softmax output, so one per edge.
    const F32 out_grad = random_floats(rng, sf.size());
    auto [gf, gr] = both_orders([&] { return ok_value(acc::csr_row_softmax_backward(kMetal, g.indptr, sf, out_grad)); });
    EXPECT_EQ(gf, gr);
    expect_close(gf, ok_value(acc::csr_row_softmax_backward(kCpu, g.indptr, sf, out_grad)), 1e-6, "softmax grad");
  }
}

TEST_F(MetalShim, CsrEdgeCases) {
  // indptr [0, 1, 2], indices [1, 0], weights [2, 3], two batches.
  const U32 indptr{0, 1, 2}, indices{1, 0};
  const F32 weights{2, 3};
  // Row 0 reads node 1 with weight 2, and row 1 reads node 0 with weight 3. Batch [10, 20] gives
  // [2 * 20, 3 * 10] = [40, 30], and batch [1, 2] gives [4, 3].
  EXPECT_EQ(ok_value(acc::csr_diffusion(kMetal, indptr, indices, weights, 1, F32{10, 20, 1, 2})), (F32{40, 30, 4, 3}));
  // An empty node tensor: empty results and no diffusion dispatch.
  platform->clear_log();
  EXPECT_TRUE(ok_value(acc::csr_diffusion(kMetal, indptr, indices, weights, 1, F32{})).empty());
  const auto empty_grads = ok_value(acc::csr_diffusion_backward(kMetal, indptr, indices, weights, 1, F32{}, F32{}));
  EXPECT_TRUE(empty_grads.value_grad.empty());
  EXPECT_EQ(empty_grads.weight_grad, (F32{0, 0}));  // no batch contributes
  // Only the edge-gradient kernel runs. Neither the forward diffusion nor the value-gradient pass
  // is dispatched for an empty tensor.
  EXPECT_EQ(platform->entries_run(), std::vector<std::string>{"csr_edge_grad_f32"});
  EXPECT_EQ(platform->runs.back().dispatch.buffers[2]->length(), 1u);  // empty values: one byte, never read
  // A graph without edges: an empty edge gradient and zero diffusion.
  const U32 bare{0, 0, 0};
  // Two nodes with no edges and one channel, so values [1, 2] form one batch. Every value gradient
  // is zero and there is no edge to get a weight gradient.
  const auto bare_grads = ok_value(acc::csr_diffusion_backward(kMetal, bare, U32{}, F32{}, 1, F32{1, 2}, F32{1, 1}));
  EXPECT_EQ(bare_grads.value_grad, (F32{0, 0}));
  EXPECT_TRUE(bare_grads.weight_grad.empty());
  // Row softmax: one edge gives 1, equal logits share, empty rows write nothing.
  EXPECT_EQ(ok_value(acc::csr_row_softmax(kMetal, U32{0, 2, 2, 3}, F32{0, 0, 5})), (F32{0.5f, 0.5f, 1.0f}));
  // With one edge, s * (g - s * g) = 1 * (7 - 7) = 0.
  EXPECT_EQ(ok_value(acc::csr_row_softmax_backward(kMetal, U32{0, 1}, F32{1}, F32{7})), (F32{0}));
}

TEST_F(MetalShim, TransposedGraphListsRowsInIncreasingOrder) {
  // Rows 0..3 read sources 2, 0, 2 | (none) | 2, 1 | 2.
  const U32 indptr{0, 3, 3, 5, 6}, indices{2, 0, 2, 2, 1, 2};
  const F32 weights{1, 2, 3, 4, 5, 6};
  // Edges are regrouped by source node. Source 0 gets the weight-2 edge from row 0, source 1 gets
  // the weight-5 edge from row 2, and source 2 gets rows 0, 0, 2, 3 with weights 1, 3, 4, 6 in
  // that order. Source 3 has none, so its range is empty.
  const auto t = mtl::transpose_csr(indptr, indices, weights);
  EXPECT_EQ(t.indptr, (U32{0, 1, 2, 6, 6}));
  EXPECT_EQ(t.indices, (U32{0, 2, 0, 0, 2, 3}));
  EXPECT_EQ(t.weights, (F32{2, 5, 1, 3, 4, 6}));
  // edge_rows gives the original row of each original edge in input order: three edges in row 0,
  // two in row 2, one in row 3.
  EXPECT_EQ(t.edge_rows, (U32{0, 0, 0, 2, 2, 3}));
}

TEST_F(MetalShim, AdamWAndLayerNormMatchCpu) {
  std::mt19937 rng(3);
  // Step 2147483647 drives both bias corrections toward 1, alongside the small steps 1 and 7.
  for (const std::uint64_t step : {1u, 7u, 2147483647u})
    for (const float decay : {0.0f, 0.3f}) {
      const F32 p0 = random_floats(rng, 13), m0 = random_floats(rng, 13, 0, 0.1f), v0 = random_floats(rng, 13, 0, 0.1f),
                g = random_floats(rng, 13);
      auto run = [&](const acc::BackendSelection& s) {
        // Each backend starts from copies of the same initial state, because adamw_step updates p,
        // m and v in place.
        F32 p = p0, m = m0, v = v0;
        EXPECT_TRUE(acc::adamw_step(s, p, m, v, g, step, 0.01f, decay).has_value());
        return std::tuple{p, m, v};
      };
      auto [fwd, rev] = both_orders([&] { return run(kMetal); });
      EXPECT_EQ(fwd, rev);
      const auto want = run(kCpu);
      expect_close(std::get<0>(fwd), std::get<0>(want), 1e-6, "adamw parameters");
      expect_close(std::get<1>(fwd), std::get<1>(want), 1e-6, "adamw first moment");
      expect_close(std::get<2>(fwd), std::get<2>(want), 1e-6, "adamw second moment");
    }
  // A width of 1 gives rows with a single element, where each value equals its row mean.
  for (const auto& [rows, width] : {std::pair<std::uint64_t, std::uint64_t>{1, 2}, {5, 7}, {9, 1}}) {
    const F32 x = random_floats(rng, rows * width, -5, 5), g = random_floats(rng, width), b = random_floats(rng, width);
    auto [fwd, rev] = both_orders([&] { return ok_value(acc::layer_norm(kMetal, x, rows, width, g, b)); });
    EXPECT_EQ(fwd, rev);
    expect_close(fwd, ok_value(acc::layer_norm(kCpu, x, rows, width, g, b)), 1e-5, "layer norm");
  }
  // A constant row normalises to the biases; [1, 3] to about [-1, 1].
  EXPECT_EQ(ok_value(acc::layer_norm(kMetal, F32{4, 4, 4}, 1, 3, F32{2, 2, 2}, F32{0.5f, -1, 3})), (F32{0.5f, -1, 3}));
  // Mean 2 and population variance 1 give (x - 2) / 1 = [-1, 1]. The 1e-4 tolerance leaves room
  // for the rest of the computation.
  expect_close(ok_value(acc::layer_norm(kMetal, F32{1, 3}, 1, 2, F32{1, 1}, F32{0, 0})), F32{-1, 1}, 1e-4, "row");
  // Step 1, no decay: each parameter moves by about lr * sign(g).
  F32 p{1, 1}, m{0, 0}, v{0, 0};
  // At step 1 the moments are 0.1 * g and 0.001 * g², the values the scalar-graph test below
  // checks. Correcting by 0.1 and 0.001 gives g / |g|, so the parameters move by 0.1 to 0.9 and
  // 1.1.
  ASSERT_TRUE(acc::adamw_step(kMetal, p, m, v, F32{0.5f, -2}, 1, 0.1f, 0).has_value());
  expect_close(p, F32{0.9f, 1.1f}, 1e-5, "adamw step 1");
}

// ---- scalar graphs ----

struct ShimGraph {
  // parameter_ids is left out of view(); the training step takes it as a separate argument.
  F32 values;
  std::vector<std::uint8_t> opcodes;
  U32 left, right, parameter_ids;
  acc::ScalarGraphView view() const { return {values, opcodes, left, right}; }
};

// A graph is accepted when every value is finite with magnitude under 1e4.
bool finite_bounded(const F32& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v) && std::abs(v) < 1e4f; });
}

// A random valid graph whose CPU evaluation stays finite and moderate.
ShimGraph random_graph(std::mt19937& rng, std::size_t n, std::size_t parameters) {
  // Whole graphs are drawn until the CPU reference passes finite_bounded; the loop has no other
  // exit.
  for (;;) {
    ShimGraph g;
    std::uniform_int_distribution<int> op(2, 11), leaf(0, 1);
    std::uniform_real_distribution<float> val(-1.5f, 1.5f);
    for (std::size_t i = 0; i < n; ++i) {
      // The first three nodes are always leaves (opcode 0 or 1). Later nodes are leaves about one
      // time in four, otherwise an opcode in 2 to 11.
      const bool is_leaf = i < 3 || rng() % 4 == 0;
      const std::uint8_t o = is_leaf ? static_cast<std::uint8_t>(leaf(rng)) : static_cast<std::uint8_t>(op(rng));
      g.opcodes.push_back(o);
      g.values.push_back(val(rng));
      // rng() % i is below i, so every operand is an earlier node and the graph is acyclic in
      // index order. Node 0 gets 0.
      g.left.push_back(i == 0 ? 0 : static_cast<std::uint32_t>(rng() % i));
      g.right.push_back(i == 0 ? 0 : static_cast<std::uint32_t>(rng() % i));
      g.parameter_ids.push_back(static_cast<std::uint32_t>(rng() % parameters));
    }
    // Only the CPU result is checked; the Metal run must then reproduce it.
    if (finite_bounded(ostrel::accelerator::cpu::scalar_graph(g.view()))) return g;
  }
}

TEST_F(MetalShim, ScalarGraphsMatchCpu) {
  std::mt19937 rng(4);
  for (const std::size_t n : {1u, 5u, 40u, 200u}) {
    const ShimGraph g = random_graph(rng, n, 4);
    auto [fwd, rev] = both_orders([&] { return ok_value(acc::scalar_graph(kMetal, g.view())); });
    EXPECT_EQ(fwd, rev);
    expect_close(fwd, ok_value(acc::scalar_graph(kCpu, g.view())), 1e-6, "scalar graph");

    const F32 p0 = random_floats(rng, 4), m0 = random_floats(rng, 4, 0, 0.1f), v0 = random_floats(rng, 4, 0, 0.1f);
    // Worked: n = 40 gives 40 - 1 - 13 = 26, n = 5 gives 3, and n = 1 gives 0, the only node.
    const std::uint64_t loss = n - 1 - n / 3;  // nodes after the loss are visited too
    auto train = [&](const acc::BackendSelection& s) {
      F32 p = p0, m = m0, v = v0;
      // The arguments after the moments are step 3, learning rate 0.05 and decay 0.2, in the same
      // order as adamw_step.
      const float l = ok_value(acc::scalar_graph_train_step(s, g.view(), g.parameter_ids, loss, p, m, v, 3, 0.05f, 0.2f));
      return std::tuple{l, p, m, v};
    };
    auto [tf, tr] = both_orders([&] { return train(kMetal); });
    const auto want = train(kCpu);
    // The loss must equal the CPU loss exactly in both orders. Only the optimizer state below gets
    // a tolerance.
    EXPECT_EQ(std::get<0>(tf), std::get<0>(want));
    EXPECT_EQ(std::get<0>(tr), std::get<0>(want));
    // Atomic sums in another order may differ in the last bits.
    for (const auto* got : {&tf, &tr}) {
      expect_close(std::get<1>(*got), std::get<1>(want), 1e-4, "parameters");
      expect_close(std::get<2>(*got), std::get<2>(want), 1e-4, "first moment");
      expect_close(std::get<3>(*got), std::get<3>(want), 1e-4, "second moment");
    }
  }
}

TEST_F(MetalShim, ScalarGraphSchedule) {
  // Leaves only: the values come back unchanged and nothing is dispatched.
  ShimGraph leaves{{1, 2, 3}, {0, 1, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  // Aggregate order is values, opcodes, left, right, parameter_ids, the same in every ShimGraph
  // literal below.
  EXPECT_EQ(ok_value(acc::scalar_graph(kMetal, leaves.view())), (F32{1, 2, 3}));
  EXPECT_TRUE(platform->runs.empty());
  // A chain of k computed nodes: k levels of one node, dispatched in order,
  // each reading its schedule offset at byte 4k of slot 5.
  const std::size_t k = 5;
  // Node 0 is a leaf holding 0.5, and each appended node reads only the one before it.
  ShimGraph chain{{0.5f}, {0}, {0}, {0}, {0}};
  for (std::uint32_t i = 1; i <= k; ++i) {
    chain.values.push_back(0);
    chain.opcodes.push_back(5);  // tanh
    chain.left.push_back(i - 1);
    chain.right.push_back(4294967295u);  // never read by a unary node
  }
  const F32 out = ok_value(acc::scalar_graph(kMetal, chain.view()));
  EXPECT_EQ(out, ostrel::accelerator::cpu::scalar_graph(chain.view()));
  // One dispatch per level, with no run for the leaf level.
  ASSERT_EQ(platform->runs.size(), k);
  for (std::size_t level = 1; level <= k; ++level) {
    const auto& d = platform->runs[level - 1].dispatch;
    EXPECT_EQ(d.threads_per_grid[0], 1u);
    EXPECT_EQ(d.offset(5), 4 * level);
    EXPECT_EQ(d.offset(0), 0u);
  }
  const auto schedule = mtl::build_level_schedule(chain.opcodes, chain.left, chain.right);
  EXPECT_EQ(schedule.schedule, (U32{1, 2, 3, 4, 5}));
  // level_offsets[l] is where level l starts in the schedule. Level 0, the leaves, starts and ends
  // at 0, and levels 1 to 5 start at 0 to 4.
  EXPECT_EQ(schedule.level_offsets, (U32{0, 0, 1, 2, 3, 4}));
  // Two-operand nodes sit above their deeper operand; leaves stay out.
  const std::vector<std::uint8_t> ops{0, 1, 2, 6, 3, 2};
  // Nodes 2 and 5 read only leaves, so they form level 1. Node 3 reads node 2, giving level 2, and
  // node 4 reads node 3, giving level 3. Hence the schedule 2, 5, 3, 4 and level starts 0, 0, 2,
  // 3.
  const U32 l{0, 0, 0, 2, 3, 0}, r{0, 0, 1, 0, 0, 1};
  const auto mixed = mtl::build_level_schedule(ops, l, r);
  EXPECT_EQ(mixed.schedule, (U32{2, 5, 3, 4}));
  EXPECT_EQ(mixed.level_offsets, (U32{0, 0, 2, 3}));
}

TEST_F(MetalShim, ScalarGraphClampsAndNonFiniteResults) {
  // 1 / max(-3, 1e-12) and sqrt(max(-4, 1e-12)).
  ShimGraph clamps{{1, -3, 0, -4, 0}, {0, 0, 4, 0, 7}, {0, 0, 0, 0, 3}, {0, 0, 1, 0, 0}, {0, 0, 0, 0, 0}};
  // Both clamped results are finite, 1e12 and 1e-6, so the call succeeds.
  const F32 out = ok_value(acc::scalar_graph(kMetal, clamps.view()));
  EXPECT_FLOAT_EQ(out[2], 1.0f / 1e-12f);
  EXPECT_FLOAT_EQ(out[4], 1e-6f);
  // exp(100) overflows, and inf * 0 is NaN: either fails the whole call.
  for (const std::uint8_t last : {std::uint8_t{6}, std::uint8_t{3}}) {
    ShimGraph g{{100, 0, 0, 0}, {0, 0, 6, last}, {0, 0, 0, 2}, {0, 0, 0, 1}, {0, 0, 0, 0}};
    // With opcode 6 the last node reads node 0 directly, so it overflows on its own. With opcode 3
    // it combines node 2's overflow with node 1's zero.
    if (last == 6) g.left[3] = 0;
    const auto r = acc::scalar_graph(kMetal, g.view());
    ASSERT_FALSE(r.has_value());
    // The whole call fails and returns no partial values.
    EXPECT_EQ(r.error().display(), "Metal scalar-graph inference produced a non-finite value");
  }
}

TEST_F(MetalShim, TrainingStepCorrectionsAndDecay) {
  // [parameter 0, copy(0)], loss 1, parameter 1, zero moments, step 1.
  ShimGraph g{{5, 0}, {1, 11}, {0, 0}, {0, 0}, {0, 0}};
  // The graph is parameter 0 followed by a copy of it, and every parameter_ids entry is 0.
  for (const float decay : {0.0f, 0.5f}) {
    F32 p{1}, m{0}, v{0};
    platform->clear_log();
    // Loss node 1, step 1, learning rate 0.1; decay takes both values of the loop.
    const float loss = ok_value(acc::scalar_graph_train_step(kMetal, g.view(), g.parameter_ids, 1, p, m, v, 1, 0.1f, decay));
    EXPECT_EQ(loss, 1.0f);  // at the parameter, not the given 5
    // A gradient of 1 at step 1 gives m = 0.1 * 1 and v = 0.001 * 1².
    EXPECT_FLOAT_EQ(m[0], 0.1f);
    EXPECT_FLOAT_EQ(v[0], 0.001f);
    // The decay is decoupled, as on the CPU: 1 - (0.5 * 1 + 1) * 0.1.
    EXPECT_NEAR(p[0], decay == 0 ? 0.9f : 0.85f, 1e-6);
    F32 pc{1}, mc{0}, vc{0};
    ASSERT_TRUE(acc::scalar_graph_train_step(kCpu, g.view(), g.parameter_ids, 1, pc, mc, vc, 1, 0.1f, decay).has_value());
    EXPECT_NEAR(p[0], pc[0], 1e-6);
    // The corrections at step 1 are 0.1 and 0.001.
    const auto& update = platform->runs.back();
    ASSERT_EQ(update.entry, "adamw_scalar_graph_f32");
    float first, second;
    std::memcpy(&first, update.dispatch.buffers[6]->contents(), 4);
    std::memcpy(&second, update.dispatch.buffers[7]->contents(), 4);
    EXPECT_FLOAT_EQ(first, 0.1f);
    EXPECT_NEAR(second, 0.001f, 1e-7);  // 1 - 0.999f
    // With computed nodes present the four kernels run in this order: forward values, backward
    // pass, per-parameter gather, then the update.
    EXPECT_EQ(platform->entries_run(),
              (std::vector<std::string>{"evaluate_scalar_graph_f32", "backward_scalar_graph_f32",
                                        "gather_parameter_gradients_f32", "adamw_scalar_graph_f32"}));
  }
  // A parameter leaf as the loss: its seed reaches the parameter; the
  // update runs for every parameter, with or without a gradient.
  ShimGraph leaf{{0}, {1}, {0}, {0}, {1}};
  // The only node is a leaf reading parameter 1, which is 4, so the loss is 4. With no computed
  // nodes, the evaluate and backward kernels are skipped.
  F32 p{3, 4}, m{0, 0}, v{0, 0};
  platform->clear_log();
  EXPECT_EQ(ok_value(acc::scalar_graph_train_step(kMetal, leaf.view(), leaf.parameter_ids, 0, p, m, v, 1, 0.1f, 0)), 4.0f);
  EXPECT_EQ(platform->entries_run(),
            (std::vector<std::string>{"gather_parameter_gradients_f32", "adamw_scalar_graph_f32"}));
  EXPECT_NEAR(p[1], 3.9f, 1e-6);
  // Parameter 0 has no gradient and zero moments, so its update moves it by nothing.
  EXPECT_FLOAT_EQ(p[0], 3.0f);
  // A maximum of equal operands sends the whole gradient to the left one.
  ShimGraph tie{{0, 0, 0}, {1, 1, 10}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}};
  // The max node reads parameters 0 and 1, both 2, so the loss is 2. Only parameter 0's first
  // moment gets the 0.1 from the gradient.
  F32 q{2, 2}, qm{0, 0}, qv{0, 0};
  EXPECT_EQ(ok_value(acc::scalar_graph_train_step(kMetal, tie.view(), tie.parameter_ids, 2, q, qm, qv, 1, 0.1f, 0)),
            2.0f);
  EXPECT_EQ(qm, (F32{0.1f, 0}));
}

TEST_F(MetalShim, RefusedTrainingStepLeavesCallerArraysUnchanged) {
  // exp(100) overflows: the gradient, the moments and the step are not finite.
  ShimGraph g{{0, 0}, {1, 6}, {0, 0}, {0, 0}, {0, 0}};
  // Node 1 is exp of parameter 0, which is 100. The call at step 2 must leave all three arrays
  // exactly as given.
  F32 p{100}, m{0.5f}, v{0.25f};
  const auto r = acc::scalar_graph_train_step(kMetal, g.view(), g.parameter_ids, 1, p, m, v, 2, 0.1f, 0);
  ASSERT_FALSE(r.has_value());
  // Refusal happens after the update is computed and before anything is copied back to the caller.
  EXPECT_EQ(r.error().display(), "Metal scalar-graph optimizer produced non-finite state");
  EXPECT_EQ(p, F32{100});
  EXPECT_EQ(m, F32{0.5f});
  EXPECT_EQ(v, F32{0.25f});
}

TEST_F(MetalShim, TanhMlpMatchesCpu) {
  std::mt19937 rng(5);
  for (const auto& [rows, width, hidden, epochs] : {std::tuple<std::size_t, std::size_t, std::uint64_t, std::uint64_t>{
                                                       1, 1, 1, 1},
                                                   {6, 3, 2, 4},
                                                   {10, 5, 7, 3}}) {
    const Rows x = random_rows(rng, rows, width);
    // The parameter count is hidden * width + 2 * hidden + 1. For example, width 5 and hidden 7
    // give 35 + 14 + 1 = 50.
    const F32 y = random_floats(rng, rows), p0 = random_floats(rng, hidden * width + 2 * hidden + 1, -0.5f, 0.5f);
    auto run = [&](const acc::BackendSelection& s) {
      F32 p = p0;
      EXPECT_TRUE(acc::train_tanh_mlp(s, acc::row_block(x).view(), y, hidden, epochs, 0.05f, p).has_value());
      return p;
    };
    auto [fwd, rev] = both_orders([&] { return run(kMetal); });
    EXPECT_EQ(fwd, rev);
    expect_close(fwd, run(kCpu), 1e-6, "tanh-MLP");
  }
  // The last logged run comes from the final Metal training call, and its grid is a single thread.
  const auto& last = platform->runs.back().dispatch;
  EXPECT_EQ(last.threads_per_grid, (std::array<std::uint64_t, 3>{1, 1, 1}));
}

// ---- runtime ----

TEST_F(MetalShim, KernelsCompileOnceWithFastMathOff) {
  const Rows x{{1, 2}};
  const F32 w{1, 0, 0, 1}, b{0.5f, -0.5f};
  for (int i = 0; i < 3; ++i) {
    // The weights are an identity on two inputs, so [1, 2] + [0.5, -0.5] = [1.5, 1.5] in either
    // weight layout.
    EXPECT_EQ(ok_value(acc::dense_layer(kMetal, acc::row_block(x).view(), w, b)), acc::row_block(Rows{{1.5f, 1.5f}}));
    EXPECT_TRUE(acc::layer_norm(kMetal, F32{1, 3}, 1, 2, F32{1, 1}, F32{0, 0}).has_value());
  }
  // Three rounds of two operations give two compilations, one per kernel.
  EXPECT_EQ(mtl::kernel_cache().compilations(), 2u);
  // Another thread builds its own dense context but reuses the compiled kernel.
  const std::size_t queues = platform->queues_made;
  std::thread([&] { EXPECT_TRUE(acc::dense_layer(kMetal, acc::row_block(x).view(), w, b).has_value()); }).join();
  // The new thread adds one queue for its own context, while the compilation count stays the same.
  EXPECT_EQ(platform->queues_made, queues + 1);
  EXPECT_EQ(mtl::kernel_cache().compilations(), 2u);
  // Every compilation the shim recorded had fast math off.
  for (const bool fast : platform->compiled_with_fast_math) EXPECT_FALSE(fast);
}

TEST_F(MetalShim, ThreadsUseTheirOwnContexts) {
  // Node 2 multiplies node 0 by node 1: 1 * 2 = 2.
  const ShimGraph g{{1, 2, 0}, {0, 0, 3}, {0, 0, 0}, {0, 0, 1}, {0, 0, 0}};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) EXPECT_EQ(ok_value(acc::scalar_graph(kMetal, g.view())), (F32{1, 2, 2}));
    });
  for (auto& t : threads) t.join();
  // Four threads making 20 calls each create exactly four queues.
  EXPECT_EQ(platform->queues_made, 4u);  // one context per thread, kept across its calls
  EXPECT_EQ(mtl::kernel_cache().compilations(), 1u);
  // The threads have ended: their contexts released every slot buffer
  // (once the shim's log lets go of its copies).
  platform->clear_log();
  // The log holds references to dispatched buffers, so it must be cleared before the live count
  // can reach zero.
  EXPECT_EQ(platform->live_buffers.load(), 0);
}

TEST_F(MetalShim, ScalarGraphSlotsOnlyGrow) {
  // big computes 1 + 2 = 3 and then 3 * 2 = 6. small copies 4 into its second node.
  const ShimGraph big{{1, 2, 0, 0}, {0, 0, 2, 3}, {0, 0, 0, 2}, {0, 0, 1, 1}, {0, 0, 0, 0}};
  const ShimGraph small{{4, 0}, {0, 11}, {0, 0}, {0, 0}, {0, 0}};
  EXPECT_EQ(ok_value(acc::scalar_graph(kMetal, big.view())), (F32{1, 2, 3, 6}));
  // slots refers to the thread's live buffer list, while first copies the buffer pointers as they
  // are now.
  const auto& slots = mtl::thread_slots().scalar_graph.context->buffers;
  const auto first = slots;
  const std::size_t made = platform->buffers_made;
  EXPECT_EQ(ok_value(acc::scalar_graph(kMetal, small.view())), (F32{4, 4}));
  EXPECT_EQ(platform->buffers_made, made);  // every slot reused
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], first[i]) << i;
  ShimGraph bigger = big;
  for (int i = 0; i < 4; ++i) {
    bigger.values.push_back(0);
    bigger.opcodes.push_back(2);
    bigger.left.push_back(3);
    // Each new node's right operand is the node appended just before it. The first push, for
    // example, gets size 5 - 2 = 3.
    bigger.right.push_back(static_cast<std::uint32_t>(bigger.opcodes.size() - 2));
  }
  EXPECT_EQ(ok_value(acc::scalar_graph(kMetal, bigger.view())), ostrel::accelerator::cpu::scalar_graph(bigger.view()));
  EXPECT_NE(slots[0], first[0]);
  // The grown graph has 8 nodes, so slot 0 is 8 four-byte elements, 32 bytes.
  EXPECT_EQ(slots[0]->length(), 4u * 8);  // replaced by an exactly sized buffer
}

TEST_F(MetalShim, AutoreleasePools) {
  // Scalar graphs and every graph-transformer run sit inside a pool, popped
  // on every exit; the scoring, dense, vector-add and tanh-MLP runs do not.
  const ShimGraph g{{1, 0}, {0, 5}, {0, 0}, {0, 0}, {0, 0}};
  F32 p{1}, m{0}, v{0};
  ASSERT_TRUE(acc::scalar_graph(kMetal, g.view()).has_value());
  ASSERT_TRUE(acc::scalar_graph_train_step(kMetal, g.view(), g.parameter_ids, 1, p, m, v, 1, 0.1f, 0).has_value());
  ASSERT_TRUE(acc::csr_diffusion_backward(kMetal, U32{0, 1}, U32{0}, F32{1}, 1, F32{2}, F32{3}).has_value());
  ASSERT_TRUE(acc::layer_norm(kMetal, F32{1, 3}, 1, 2, F32{1, 1}, F32{0, 0}).has_value());
  // pooled counts the runs from the four calls above. Every later run must be outside a pool.
  const std::size_t pooled = platform->runs.size();
  ASSERT_TRUE(acc::dense_layer(kMetal, acc::row_block(Rows{{1}}).view(), F32{1}, F32{0}).has_value());
  // The assignment gives four parameters, the count for width 1 and hidden 1: 1 + 2 + 1.
  ASSERT_TRUE(acc::train_tanh_mlp(kMetal, acc::row_block(Rows{{1}}).view(), F32{1}, 1, 1, 0.1f, p = F32{0, 0, 0, 0})
                  .has_value());
  for (std::size_t i = 0; i < platform->runs.size(); ++i)
    EXPECT_EQ(platform->runs[i].in_pool, i < pooled) << platform->runs[i].entry;
  // Every pool pushed by the calls above has been popped again.
  EXPECT_EQ(platform->open_pools.load(), 0);
  platform->has_device = false;
  mtl::testing::install_platform(platform);
  // The no-device failure exits early and still pops its pool.
  EXPECT_FALSE(acc::csr_row_softmax(kMetal, U32{0, 1}, F32{1}).has_value());
  EXPECT_EQ(platform->open_pools.load(), 0);
}

TEST_F(MetalShim, TanhMlpEpochsPast32BitsAreRefused) {
  // The kernel counts epochs in 32 bits: 2^32 + 1 would run one epoch.
  F32 p{0.1f, 0.2f, 0.3f, 0.4f};
  // The check happens before any dispatch: the run count and the parameters are compared unchanged
  // afterwards.
  const F32 before = p;
  const std::size_t runs = platform->runs.size();
  auto r =
      acc::train_tanh_mlp(kMetal, acc::row_block(Rows{{1}}).view(), F32{1}, 1, (std::uint64_t{1} << 32) + 1, 0.1f, p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Metal tanh-MLP training takes at most 4294967295 epochs in one call");
  EXPECT_EQ(p, before);
  EXPECT_EQ(platform->runs.size(), runs);
}

TEST_F(MetalShim, NoDeviceFailsAndCachesNothing) {
  platform->has_device = false;
  mtl::testing::install_platform(platform);
  const Rows x{{1}};
  for (int i = 0; i < 2; ++i) {
    const auto r = acc::dense_layer(kMetal, acc::row_block(x).view(), F32{1}, F32{0});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "no Metal device is available");
  }
  // The failed calls created no buffers.
  EXPECT_EQ(platform->buffers_made, 0u);
  platform->has_device = true;  // the next call tries again
  // With the device back, 2 * 1 + 1 = 3.
  EXPECT_EQ(ok_value(acc::dense_layer(kMetal, acc::row_block(x).view(), F32{2}, F32{1})), acc::row_block(Rows{{3}}));
}

TEST(MetalSources, EvaluationKernelIsTheTrainingOne) {
  const std::string_view eval = mtl::kScalarGraphSource, training = mtl::kScalarGraphTrainingSource;
  // The evaluation kernel's text, from its declaration to the end of its source, must appear
  // verbatim in the training source.
  const std::string_view kernel = eval.substr(eval.find("kernel void evaluate_scalar_graph_f32"));
  EXPECT_NE(training.find(kernel), std::string_view::npos);
  for (const auto source : {mtl::kAffineSource, mtl::kDenseSource, mtl::kPairScoringSource, mtl::kScalarGraphSource,
                            mtl::kScalarGraphTrainingSource, mtl::kVectorAddSource, mtl::kTanhMlpSource,
                            mtl::kCsrDiffusionSource, mtl::kCsrEdgeGradSource, mtl::kCsrSoftmaxSource,
                            mtl::kCsrSoftmaxBackwardSource, mtl::kAdamWSource, mtl::kLayerNormSource}) {
    std::string error;
    // An empty compile result means failure, and error then carries the shim compiler's message.
    EXPECT_FALSE(metal_shim::compile_source(source, error).empty()) << error;
    // Nothing the Metal compiler refuses: no standard library, no lambdas.
    EXPECT_EQ(source.find("std::"), std::string_view::npos);
    EXPECT_EQ(source.find("[&"), std::string_view::npos);
    EXPECT_EQ(source.find("[="), std::string_view::npos);
  }
}

}  // namespace
