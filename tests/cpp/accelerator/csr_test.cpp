/*
 * Tests the CPU path of the CSR graph operations: a forward diffusion that sums weighted neighbour
 * values into each row, its backward pass giving value and weight gradients, and a per-row softmax
 * with its backward. Every operation is called through kCpu and returns an expected-style result,
 * so each test checks has_value and then compares either the values or the error's display text.
 * Large random graphs are compared with plain nested loops whose volatile temporaries round each
 * product and sum to f32 in a fixed order, which lets the comparison be exact. Invalid inputs go
 * to forward and backward alike, and both report one shared text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "accelerator/operations.hpp"
#include "accelerator_test_util.hpp"

namespace acc = ostrel::accelerator;

namespace {

using U32 = std::vector<std::uint32_t>;

// Two nodes with one edge each: row 0 reads node 1 with weight 2, and row 1 reads node 0 with
// weight 3. For values {10, 20} this gives out0 = 2*20 = 40 and out1 = 3*10 = 30.
TEST(CsrDiffusion, SmallGraph) {
  const U32 indptr{0, 1, 2}, indices{1, 0};
  const F32 weights{2, 3};
  // Values are laid out batch-major, then node, then channel, so their length must be a multiple
  // of nodes times channels.
  struct Case {
    F32 values;
    std::uint64_t channels;
    F32 expected;
  };
  // In the two-channel case node 0 holds (10, 1) and node 1 holds (20, 2), so row 0 is 2*(20, 2) =
  // (40, 4) and row 1 is 3*(10, 1) = (30, 3).
  const Case cases[] = {
      {{10, 20}, 1, {40, 30}},
      {{10, 20, 1, 2}, 1, {40, 30, 4, 3}},  // two batches
      {{}, 1, {}},                          // zero batches
      {{10, 1, 20, 2}, 2, {40, 4, 30, 3}},  // two channels
  };
  // One graph serves every case; only the channel count and the values change, and an empty values
  // vector counts as zero batches rather than as an error.
  for (const auto& c : cases) {
    auto out = acc::csr_diffusion(kCpu, indptr, indices, weights, c.channels, c.values);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.expected);
  }
  // A row without edges gives zeros.
  auto out = acc::csr_diffusion(kCpu, U32{0, 0, 1}, U32{0}, F32{5}, 1, F32{1, 2});
  ASSERT_TRUE(out.has_value());
  // With indptr {0, 0, 1}, row 0 owns no edges and stays 0, while row 1's single edge to node 0
  // with weight 5 gives 5*1 = 5.
  EXPECT_EQ(*out, (F32{0, 5}));
}

// Each case breaks one rule: at least one node (indptr length two or more), a first offset of
// zero, a last offset equal to the index count, one weight per index, nonzero channels, values a
// whole number of batches, nodes times channels within 64 bits, non-decreasing offsets, indices
// below the node count, and finite weights and values.
TEST(CsrDiffusion, InvalidInputs) {
  struct Case {
    const char* label;
    U32 indptr, indices;
    F32 weights;
    std::uint64_t channels;
    F32 values;
  };
  const Case cases[] = {
      {"no node", {0}, {}, {}, 1, {}},
      {"starts at 1", {1, 2}, {0}, {1}, 1, {1}},
      {"last offset", {0, 1}, {0, 0}, {1, 1}, 1, {1}},
      {"weights length", {0, 1}, {0}, {1, 2}, 1, {1}},
      {"zero channels", {0, 1}, {0}, {1}, 0, {1}},
      {"not a multiple", {0, 1, 2}, {1, 0}, {1, 1}, 1, {1, 2, 3}},
      {"nodes x channels overflow", {0, 0, 0}, {}, {}, std::numeric_limits<std::uint64_t>::max(), {}},
      {"decreasing", {0, 2, 1, 2}, {0, 0}, {1, 1}, 1, {1, 1, 1}},
      {"index equals node count", {0, 1}, {1}, {1}, 1, {1}},
      {"nan weight", {0, 1}, {0}, {kNaN}, 1, {1}},
      {"inf value", {0, 1}, {0}, {1}, 1, {INFINITY}},
  };
  // The backward call gets an empty output gradient yet still reports the input error, so the
  // input checks run before the gradient check that OutputGradientChecks reaches.
  for (const auto& c : cases) {
    auto out = acc::csr_diffusion(kCpu, c.indptr, c.indices, c.weights, c.channels, c.values);
    ASSERT_FALSE(out.has_value()) << c.label;
    EXPECT_EQ(out.error().display(), "invalid contiguous CSR diffusion tensor inputs") << c.label;
    auto back = acc::csr_diffusion_backward(kCpu, c.indptr, c.indices, c.weights, c.channels, c.values, F32{});
    ASSERT_FALSE(back.has_value()) << c.label;
    EXPECT_EQ(back.error().display(), "invalid contiguous CSR diffusion tensor inputs") << c.label;
  }
}

// A random graph, checked against a plain loop of the stated order.
TEST(CsrDiffusion, LargeGraphMatchesSequentialLoop) {
  // A fixed seed keeps the graph and values the same on every run.
  std::mt19937 gen(3);
  const std::uint32_t nodes = 5000;
  U32 indptr{0}, indices;
  F32 weights;
  for (std::uint32_t r = 0; r < nodes; ++r) {
    // Degrees run from 0 to 8, so some rows have no edges, and indices may repeat or point back at
    // their own row.
    const std::uint32_t degree = gen() % 9;
    for (std::uint32_t e = 0; e < degree; ++e) {
      indices.push_back(gen() % nodes);
      weights.push_back(static_cast<float>(gen() % 1000) / 997.0f);
    }
    indptr.push_back(static_cast<std::uint32_t>(indices.size()));
  }
  // One and three channels, with two batches each.
  for (std::uint64_t channels : {1u, 3u}) {
    F32 values(2 * nodes * channels);
    for (auto& v : values) v = static_cast<float>(gen() % 2000) / 1001.0f - 1.0f;
    auto out = acc::csr_diffusion(kCpu, indptr, indices, weights, channels, values);
    ASSERT_TRUE(out.has_value());
    F32 expected(values.size(), 0.0f);
    for (std::size_t b = 0; b < 2; ++b)
      for (std::size_t r = 0; r < nodes; ++r)
        for (std::uint32_t e = indptr[r]; e < indptr[r + 1]; ++e)
          for (std::size_t c = 0; c < channels; ++c) {
            float& o = expected[(b * nodes + r) * channels + c];
            // The volatile temporary forces the product to be rounded and stored before the add,
            // so a fused multiply-add cannot change the last bit of the reference.
            volatile float p = weights[e] * values[(b * nodes + indices[e]) * channels + c];
            o = o + p;
          }
    // Vector equality compares the floats exactly, so the kernel must add the edges of each row in
    // ascending order, just as the loop does.
    EXPECT_EQ(*out, expected);
  }
}

// Each value gradient collects weight times output gradient from every edge that reads it. In
// batch 0, node 0 gets 3*0.5 = 1.5 and node 1 gets 2*1 = 2; in batch 1 they get 3*4 = 12 and 2*2 =
// 4.
TEST(CsrDiffusionBackward, Gradients) {
  const U32 indptr{0, 1, 2}, indices{1, 0};
  const F32 weights{2, 3};
  // Two batches; out(b,0) = 2 v(b,1), out(b,1) = 3 v(b,0).
  const F32 values{10, 20, 1, 2}, grad{1, 0.5f, 2, 4};
  auto g = acc::csr_diffusion_backward(kCpu, indptr, indices, weights, 1, values, grad);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->value_grad, (F32{1.5f, 2, 12, 4}));
  // dL/dw0 = sum_b g(b,0) v(b,1) = 20 + 4; dL/dw1 = 0.5*10 + 4*1.
  EXPECT_EQ(g->weight_grad, (F32{24, 9}));
}

// The parallel backward keeps the sequential loop's order for every element.
TEST(CsrDiffusionBackward, LargeGraphMatchesSequentialLoop) {
  // Several edges may hit the same node, and every batch adds into every weight's gradient, so a
  // parallel kernel must still add in the loop's order of batch, row, edge and channel to give
  // equal bits.
  std::mt19937 gen(5);
  const std::uint32_t nodes = 6000;
  const std::size_t channels = 2, batches = 3;
  U32 indptr{0}, indices;
  F32 weights;
  for (std::uint32_t r = 0; r < nodes; ++r) {
    for (std::uint32_t e = 0, degree = gen() % 7; e < degree; ++e) {
      indices.push_back(gen() % nodes);
      weights.push_back(static_cast<float>(gen() % 1000) / 997.0f);
    }
    indptr.push_back(static_cast<std::uint32_t>(indices.size()));
  }
  F32 values(batches * nodes * channels), grad(values.size());
  for (auto& v : values) v = static_cast<float>(gen() % 2000) / 1001.0f - 1.0f;
  for (auto& v : grad) v = static_cast<float>(gen() % 2000) / 999.0f - 1.0f;
  auto got = acc::csr_diffusion_backward(kCpu, indptr, indices, weights, channels, values, grad);
  ASSERT_TRUE(got.has_value());
  F32 vg(values.size(), 0.0f), wg(weights.size(), 0.0f);
  for (std::size_t b = 0; b < batches; ++b)
    for (std::size_t r = 0; r < nodes; ++r)
      for (std::uint32_t e = indptr[r]; e < indptr[r + 1]; ++e)
        for (std::size_t c = 0; c < channels; ++c) {
          const float g = grad[(b * nodes + r) * channels + c];
          const std::size_t s = (b * nodes + indices[e]) * channels + c;
          // The separate volatile products p and q keep each addend rounded to f32 before it joins
          // its sum.
          volatile float p = weights[e] * g;
          vg[s] = vg[s] + p;
          volatile float q = g * values[s];
          wg[e] = wg[e] + q;
        }
  EXPECT_EQ(got->value_grad, vg);
  EXPECT_EQ(got->weight_grad, wg);
}

// The inputs are valid here; the gradients are too short, too long, or hold a NaN, and each one
// draws the gradient text.
TEST(CsrDiffusionBackward, OutputGradientChecks) {
  const U32 indptr{0, 1, 2}, indices{1, 0};
  const F32 weights{2, 3}, values{10, 20};
  for (const F32& grad : {F32{1}, F32{1, 2, 3}, F32{1, kNaN}}) {
    auto g = acc::csr_diffusion_backward(kCpu, indptr, indices, weights, 1, values, grad);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().display(), "CSR diffusion output gradient must be finite and match input shape");
  }
}

// For indptr {0, 2, 2, 3}, row 0's two equal logits get 0.5 each, the empty middle row adds no
// entries, and row 2's single logit gets 1.
TEST(CsrRowSoftmax, RowsWithAnEmptyMiddle) {
  auto out = acc::csr_row_softmax(kCpu, U32{0, 2, 2, 3}, F32{0, 0, 5});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, (F32{0.5f, 0.5f, 1.0f}));
  out = acc::csr_row_softmax(kCpu, U32{0, 3}, F32{1, 2, 3});
  ASSERT_TRUE(out.has_value());
  // The expected sum is taken after shifting the logits by their maximum of 3; this equals the
  // plain softmax mathematically, and EXPECT_FLOAT_EQ allows the few ulps of difference in the
  // order of operations.
  const float s = std::exp(-2.0f) + std::exp(-1.0f) + 1.0f;
  EXPECT_FLOAT_EQ((*out)[2], 1.0f / s);
}

// The cases are: no row, a first offset of 1, a last offset past the logits, decreasing offsets,
// and a NaN logit.
TEST(CsrRowSoftmax, InvalidRows) {
  const std::pair<U32, F32> cases[] = {
      {{0}, {}}, {{1, 1}, {0}}, {{0, 2}, {0}}, {{0, 2, 1, 3}, {0, 0, 0}}, {{0, 1}, {kNaN}},
  };
  for (const auto& [indptr, logits] : cases) {
    auto out = acc::csr_row_softmax(kCpu, indptr, logits);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), "invalid CSR row tensor inputs");
    // The logits double as the softmax output and the gradient, so only the row checks can fail
    // here.
    auto back = acc::csr_row_softmax_backward(kCpu, indptr, logits, logits);
    ASSERT_FALSE(back.has_value());
    EXPECT_EQ(back.error().display(), "invalid CSR row tensor inputs");
  }
}

// The gradient is y_i times (g_i minus the sum of y_j g_j); a lone edge has y = 1, so 123 - 123 =
// 0.
TEST(CsrRowSoftmaxBackward, Gradients) {
  // A single edge of weight 1 has zero gradient whatever the output gradient.
  auto g = acc::csr_row_softmax_backward(kCpu, U32{0, 1}, F32{1}, F32{123});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, F32{0});
  g = acc::csr_row_softmax_backward(kCpu, U32{0, 2}, F32{0.25f, 0.75f}, F32{1, 2});
  ASSERT_TRUE(g.has_value());
  // For y = (0.25, 0.75) and g = (1, 2), d = 0.25 + 1.5 = 1.75, which gives (-0.75*0.25,
  // 0.25*0.75).
  const float d = 0.25f * 1 + 0.75f * 2;
  EXPECT_EQ(*g, (F32{(1 - d) * 0.25f, (2 - d) * 0.75f}));
}

// One gradient entry against two edges fails the length check.
TEST(CsrRowSoftmaxBackward, GradientLengthChecked) {
  auto g = acc::csr_row_softmax_backward(kCpu, U32{0, 2}, F32{0.5f, 0.5f}, F32{1});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().display(), "CSR row-softmax output gradient must be finite and match edge shape");
}

}  // namespace
