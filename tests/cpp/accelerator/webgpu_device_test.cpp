// The WebGPU backend on a real device: wgpu-native on whatever adapter this
// machine has (on CI Mesa's llvmpipe, a Vulkan adapter of type CPU). Each
// kernel is checked against the CPU backend within 4 * 2^-24 of the sum of
// the magnitudes of its terms (the device sums in 32-bit floats, in its own
// order). A missing device fails these tests when OSTREL_REQUIRE_WEBGPU
// names an adapter (device_guard.hpp).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <random>
#include <thread>

#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"
#include "accelerator/webgpu/device.hpp"
#include "accelerator/device_guard.hpp"

namespace acc = ostrel::accelerator;
namespace wg = ostrel::accelerator::webgpu;

namespace webgpu_device_tests {
namespace {

using F32 = std::vector<float>;
using U32 = std::vector<std::uint32_t>;
using Rows = std::vector<std::vector<float>>;

const acc::BackendSelection kWebGpu{"webgpu", "webgpu", {"cpu", "webgpu"}};
const acc::BackendSelection kOnCpu{"cpu", "cpu", {"cpu"}};
constexpr double kUlp = 1.0 / (1 << 24);

const char* required_adapter() { return ostrel::test::required_webgpu_adapter(); }

using ostrel::test::in_child;

F32 random_f32(std::mt19937& rng, std::size_t n, float lo = -1.0f, float hi = 1.0f) {
  std::uniform_real_distribution<float> d(lo, hi);
  F32 out(n);
  for (auto& v : out) v = d(rng);
  return out;
}

TEST(WebGpuDevice, AdapterListingAndSelection) {
  OSTREL_NEED_WEBGPU();
  const auto shared = wg::shared_webgpu_device();
  ASSERT_TRUE(shared.has_value());
  const auto info = shared->device->adapter_info();
  if (const char* name = required_adapter()) {
    EXPECT_NE(info.name.find(name), std::string::npos) << info.name;
    EXPECT_EQ(info.type, "cpu");
    EXPECT_EQ(info.backend, "vulkan");
  }
  const auto listed = acc::available_backends();
  EXPECT_EQ(listed.back(), "webgpu");
  // Auto never picks a CPU adapter; an explicit request does.
  auto automatic = acc::select_backend_for_operation(std::nullopt, acc::AcceleratorOperation::Dense);
  ASSERT_TRUE(automatic.has_value());
  EXPECT_EQ(automatic->selected, info.is_cpu() ? "cpu" : "webgpu");
  EXPECT_EQ(acc::auto_backend_selection().selected, info.is_cpu() ? "cpu" : "webgpu");
  auto explicit_choice = acc::select_backend_for_operation("WebGPU", acc::AcceleratorOperation::Dense);
  ASSERT_TRUE(explicit_choice.has_value());
  EXPECT_EQ(explicit_choice->selected, "webgpu");
  EXPECT_EQ(explicit_choice->available, listed);
  // The standard's default limits were requested.
  EXPECT_EQ(shared->device->limits().max_storage_buffer_binding_size, 134'217'728u);
  EXPECT_EQ(shared->device->limits().max_workgroups_per_dimension, 65'535u);
}

TEST(WebGpuDevice, SelfCheck) {
  OSTREL_NEED_WEBGPU();
  for (const auto& [len, sum] : {std::pair<std::uint64_t, double>{0, 0.0}, {1, 0.0}, {4096, 16'773'120.0}}) {
    auto report = acc::dispatch_report("webgpu", len);
    ASSERT_TRUE(report.has_value()) << report.error().display();
    EXPECT_EQ(report->selected, "webgpu");
    EXPECT_EQ(report->len, std::max<std::uint64_t>(len, 1));
    EXPECT_EQ(report->checksum, sum);
    EXPECT_EQ(report->expected_checksum, sum);
    EXPECT_TRUE(report->accelerated);
    EXPECT_GE(report->elapsed_ms, 0.0);
  }
}

TEST(WebGpuDevice, DenseLayerMatchesCpu) {
  OSTREL_NEED_WEBGPU();
  std::mt19937 rng(7);
  // 9 x 3 spans two workgroups of 8 rows; 1 x 17 spans three of 8 outputs.
  for (const auto& [rows, cols, outs] : {std::tuple{9, 4, 3}, {1, 1, 17}, {33, 5, 9}, {64, 2, 1}}) {
    Rows x(rows);
    for (auto& row : x) row = random_f32(rng, cols);
    const F32 w = random_f32(rng, cols * outs), b = random_f32(rng, outs);
    auto gpu = acc::dense_layer(kWebGpu, acc::row_block(x).view(), w, b);
    auto cpu = acc::dense_layer(kOnCpu, acc::row_block(x).view(), w, b);
    ASSERT_TRUE(gpu.has_value()) << gpu.error().display();
    ASSERT_EQ(gpu->rows(), x.size());
    ASSERT_EQ(gpu->columns(), static_cast<std::size_t>(outs));
    for (int r = 0; r < rows; ++r) {
      for (int o = 0; o < outs; ++o) {
        double terms = std::abs(b[o]);
        for (int k = 0; k < cols; ++k) terms += std::abs(double(x[r][k]) * w[k * outs + o]);
        EXPECT_LE(std::abs(double((*gpu)[r][o]) - (*cpu)[r][o]), 4 * kUlp * terms) << rows << "x" << outs;
      }
    }
  }
  auto one = acc::dense_layer(kWebGpu, acc::row_block(Rows{{1, 2}}).view(), F32{1, 0, 0, 1}, F32{0.5f, -0.5f});
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, acc::row_block(Rows{{1.5f, 1.5f}}));
}

// A block with padded rows is uploaded packed: the device sees the rows it
// would see from a packed block (and never the NaN padding).
TEST(WebGpuDevice, PaddedRowsUploadAsPackedRows) {
  OSTREL_NEED_WEBGPU();
  std::mt19937 rng(19);
  constexpr std::size_t rows = 6, cols = 3, stride = 5;
  const F32 packed_values = random_f32(rng, rows * cols);
  F32 padded_values(rows * stride, std::numeric_limits<float>::quiet_NaN());
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) padded_values[r * stride + c] = packed_values[r * cols + c];
  const acc::MatrixView<const float> packed(packed_values.data(), rows, cols);
  const acc::MatrixView<const float> padded(padded_values.data(), rows, cols, stride);

  const F32 w = random_f32(rng, cols * 4), b = random_f32(rng, 4);
  auto dense = acc::dense_layer(kWebGpu, padded, w, b);
  ASSERT_TRUE(dense.has_value()) << dense.error().display();
  EXPECT_EQ(*dense, *acc::dense_layer(kWebGpu, packed, w, b));
  const std::vector<acc::RowPair> pairs{{0, 5}, {2, 3}, {4, 4}};
  auto pair = acc::pair_sigmoid_scores(kWebGpu, padded, pairs);
  ASSERT_TRUE(pair.has_value()) << pair.error().display();
  EXPECT_EQ(*pair, *acc::pair_sigmoid_scores(kWebGpu, packed, pairs));
  const F32 targets = random_f32(rng, rows);
  F32 on_padded(2 * cols + 2 * 2 + 1, 0.1f), on_packed = on_padded;
  ASSERT_TRUE(acc::train_tanh_mlp(kWebGpu, padded, targets, 2, 2, 0.05f, on_padded).has_value());
  ASSERT_TRUE(acc::train_tanh_mlp(kWebGpu, packed, targets, 2, 2, 0.05f, on_packed).has_value());
  EXPECT_EQ(on_padded, on_packed);
}

TEST(WebGpuDevice, AffineScoresMatchCpu) {
  OSTREL_NEED_WEBGPU();
  std::mt19937_64 rng(11);
  std::normal_distribution<double> d;
  // 64 rows fill one workgroup; 65 need a second.
  for (const std::size_t rows : {1u, 64u, 65u}) {
    const std::size_t cols = 3;
    std::vector<std::vector<double>> x(rows, std::vector<double>(cols));
    for (auto& row : x)
      for (auto& v : row) v = d(rng);
    std::vector<double> means(cols), weights(cols), intercepts(rows);
    for (auto& v : means) v = d(rng);
    for (auto& v : weights) v = d(rng);
    for (auto& v : intercepts) v = d(rng);
    auto gpu = acc::affine_scores(kWebGpu, acc::row_block(x).view(), means, weights, intercepts);
    auto cpu = acc::affine_scores(kOnCpu, acc::row_block(x).view(), means, weights, intercepts);
    ASSERT_TRUE(gpu.has_value()) << gpu.error().display();
    ASSERT_EQ(gpu->size(), rows);
    for (std::size_t r = 0; r < rows; ++r) {
      double terms = std::abs(intercepts[r]);
      for (std::size_t k = 0; k < cols; ++k) terms += std::abs((x[r][k] - means[k]) * weights[k]);
      EXPECT_LE(std::abs((*gpu)[r] - (*cpu)[r]), 4 * kUlp * terms) << rows << " rows, row " << r;
    }
  }
  // A finite 64-bit feature beyond the 32-bit range is infinite on the device.
  auto big = acc::affine_scores(kWebGpu, acc::row_block(std::vector<std::vector<double>>{{1e39, 1.0}}).view(),
                                std::vector<double>{0, 0}, std::vector<double>{1, 2}, std::vector<double>{0.5});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ((*big)[0], std::numeric_limits<double>::infinity());
}

TEST(WebGpuDevice, PairScoresMatchCpu) {
  OSTREL_NEED_WEBGPU();
  std::mt19937 rng(3);
  Rows emb(70);
  for (auto& row : emb) row = random_f32(rng, 6);
  emb[5].assign(6, 0.0f);
  std::vector<acc::RowPair> pairs;
  for (std::uint64_t i = 0; i < 70; ++i) pairs.emplace_back(i, (i * 37) % 70);
  pairs.emplace_back(5, 5);  // a zero embedding with itself: sigmoid(0)
  pairs.emplace_back(9, 9);  // a node with itself: sigmoid of its squared norm
  auto gpu = acc::pair_sigmoid_scores(kWebGpu, acc::row_block(emb).view(), pairs);
  auto cpu = acc::pair_sigmoid_scores(kOnCpu, acc::row_block(emb).view(), pairs);
  ASSERT_TRUE(gpu.has_value()) << gpu.error().display();
  ASSERT_EQ(gpu->size(), pairs.size());
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    double terms = 0;
    for (std::size_t k = 0; k < 6; ++k) terms += std::abs(double(emb[pairs[p].first][k]) * emb[pairs[p].second][k]);
    // The dot product's error, damped by the sigmoid's slope (at most 1/4),
    // plus the 32-bit rounding of the sigmoid itself.
    EXPECT_LE(std::abs((*gpu)[p] - (*cpu)[p]), 4 * kUlp * terms / 4 + 4 * kUlp) << p;
  }
  EXPECT_EQ(gpu->at(70), 0.5);
  double norm = 0;
  for (float v : emb[9]) norm += double(v) * v;
  EXPECT_NEAR(gpu->at(71), 1.0 / (1.0 + std::exp(-norm)), 8 * kUlp);
}

// The CSR examples, empty rows and zero batches through both backends.
TEST(WebGpuDevice, CsrKernelsMatchCpu) {
  OSTREL_NEED_WEBGPU();
  const U32 indptr{0, 1, 2}, indices{1, 0};
  const F32 weights{2, 3};
  for (const auto& [values, expected] : {std::pair{F32{10, 20}, F32{40, 30}},
                                         std::pair{F32{10, 20, 1, 2}, F32{40, 30, 4, 3}}, std::pair{F32{}, F32{}}}) {
    auto out = acc::csr_diffusion(kWebGpu, indptr, indices, weights, 1, values);
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(*out, expected);
  }
  auto back = acc::csr_diffusion_backward(kWebGpu, indptr, indices, weights, 1, F32{10, 20}, F32{1, 1});
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->value_grad, (F32{3, 2}));
  EXPECT_EQ(back->weight_grad, (F32{20, 10}));
  // Zero batches: an empty value gradient, and edge gradients of zero.
  back = acc::csr_diffusion_backward(kWebGpu, indptr, indices, weights, 1, F32{}, F32{});
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_TRUE(back->value_grad.empty());
  EXPECT_EQ(back->weight_grad, (F32{0, 0}));
  // No edges at all: zeros, and an empty edge gradient.
  back = acc::csr_diffusion_backward(kWebGpu, U32{0, 0, 0}, U32{}, F32{}, 1, F32{1, 2}, F32{1, 1});
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(back->value_grad, (F32{0, 0}));
  EXPECT_TRUE(back->weight_grad.empty());
  // Every edge reads node 1: only node 1's values get a gradient.
  back = acc::csr_diffusion_backward(kWebGpu, U32{0, 2, 3}, U32{1, 1, 1}, F32{1, 2, 3}, 1, F32{5, 7}, F32{1, 10});
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->value_grad, (F32{0, 33}));

  auto soft = acc::csr_row_softmax(kWebGpu, U32{0, 2, 2, 3}, F32{0, 0, 5});
  ASSERT_TRUE(soft.has_value()) << soft.error().display();
  EXPECT_EQ(*soft, (F32{0.5f, 0.5f, 1.0f}));
  auto soft_back = acc::csr_row_softmax_backward(kWebGpu, U32{0, 2}, F32{0.5f, 0.5f}, F32{1, 0});
  ASSERT_TRUE(soft_back.has_value());
  EXPECT_EQ(*soft_back, (F32{0.25f, -0.25f}));
  soft_back = acc::csr_row_softmax_backward(kWebGpu, U32{0, 1}, F32{1}, F32{3.5f});
  ASSERT_TRUE(soft_back.has_value());
  EXPECT_EQ(*soft_back, (F32{0}));
  // No edges: empty results, nothing read back.
  auto none = acc::csr_row_softmax(kWebGpu, U32{0, 0, 0}, F32{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// A random graph with empty rows, repeated sources and several batches and
// channels, against the CPU path.
TEST(WebGpuDevice, CsrRandomGraphMatchesCpu) {
  OSTREL_NEED_WEBGPU();
  std::mt19937 rng(5);
  const std::uint32_t nodes = 37, channels = 3, batches = 2;
  U32 indptr{0}, indices;
  for (std::uint32_t r = 0; r < nodes; ++r) {
    const std::uint32_t k = r % 5 == 0 ? 0 : rng() % 6;
    for (std::uint32_t e = 0; e < k; ++e) indices.push_back(rng() % nodes);
    indptr.push_back(static_cast<std::uint32_t>(indices.size()));
  }
  const F32 weights = random_f32(rng, indices.size(), 0.1f, 1.0f);
  const F32 values = random_f32(rng, batches * nodes * channels);
  const F32 grad = random_f32(rng, values.size());
  auto index = [&](std::uint32_t b, std::uint32_t n, std::uint32_t c) { return (b * nodes + n) * channels + c; };

  auto gpu = acc::csr_diffusion(kWebGpu, indptr, indices, weights, channels, values);
  auto cpu = acc::csr_diffusion(kOnCpu, indptr, indices, weights, channels, values);
  ASSERT_TRUE(gpu.has_value()) << gpu.error().display();
  for (std::uint32_t b = 0; b < batches; ++b)
    for (std::uint32_t r = 0; r < nodes; ++r)
      for (std::uint32_t c = 0; c < channels; ++c) {
        double terms = 0;
        for (auto e = indptr[r]; e < indptr[r + 1]; ++e) terms += std::abs(double(weights[e]) * values[index(b, indices[e], c)]);
        EXPECT_LE(std::abs(double((*gpu)[index(b, r, c)]) - (*cpu)[index(b, r, c)]), 4 * kUlp * terms);
      }

  auto gpu_back = acc::csr_diffusion_backward(kWebGpu, indptr, indices, weights, channels, values, grad);
  auto cpu_back = acc::csr_diffusion_backward(kOnCpu, indptr, indices, weights, channels, values, grad);
  ASSERT_TRUE(gpu_back.has_value()) << gpu_back.error().display();
  std::vector<double> value_terms(values.size(), 0.0), edge_terms(weights.size(), 0.0);
  for (std::uint32_t b = 0; b < batches; ++b)
    for (std::uint32_t r = 0; r < nodes; ++r)
      for (auto e = indptr[r]; e < indptr[r + 1]; ++e)
        for (std::uint32_t c = 0; c < channels; ++c) {
          value_terms[index(b, indices[e], c)] += std::abs(double(weights[e]) * grad[index(b, r, c)]);
          edge_terms[e] += std::abs(double(grad[index(b, r, c)]) * values[index(b, indices[e], c)]);
        }
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_LE(std::abs(double(gpu_back->value_grad[i]) - cpu_back->value_grad[i]), 4 * kUlp * value_terms[i]) << i;
  for (std::size_t e = 0; e < weights.size(); ++e)
    EXPECT_LE(std::abs(double(gpu_back->weight_grad[e]) - cpu_back->weight_grad[e]), 4 * kUlp * edge_terms[e]) << e;

  const F32 logits = random_f32(rng, indices.size(), -3.0f, 3.0f);
  auto gpu_soft = acc::csr_row_softmax(kWebGpu, indptr, logits);
  auto cpu_soft = acc::csr_row_softmax(kOnCpu, indptr, logits);
  ASSERT_TRUE(gpu_soft.has_value());
  const F32 edge_grad = random_f32(rng, indices.size());
  auto gpu_soft_back = acc::csr_row_softmax_backward(kWebGpu, indptr, *cpu_soft, edge_grad);
  auto cpu_soft_back = acc::csr_row_softmax_backward(kOnCpu, indptr, *cpu_soft, edge_grad);
  ASSERT_TRUE(gpu_soft_back.has_value());
  for (std::uint32_t r = 0; r < nodes; ++r) {
    double terms = 0;
    for (auto e = indptr[r]; e < indptr[r + 1]; ++e) terms += std::abs(double((*cpu_soft)[e]) * edge_grad[e]);
    for (auto e = indptr[r]; e < indptr[r + 1]; ++e) {
      // exp on the device is not correctly rounded: a few ulps of the weight.
      EXPECT_NEAR((*gpu_soft)[e], (*cpu_soft)[e], 8 * kUlp * (*cpu_soft)[e] + 1e-9) << e;
      EXPECT_LE(std::abs(double((*gpu_soft_back)[e]) - (*cpu_soft_back)[e]),
                4 * kUlp * ((*cpu_soft)[e] * (std::abs(edge_grad[e]) + terms)))
          << e;
    }
  }
}

TEST(WebGpuDevice, LimitsRefusedBeforeAnythingIsCreated) {
  OSTREL_NEED_WEBGPU();
  // 2^25 + 1 floats: one binding above 128 MiB.
  auto big = acc::dispatch_report("webgpu", (1u << 25) + 1);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().display(),
            "WebGPU buffer webgpu-vector-left needs 134217732 bytes, above the device's maximum storage buffer "
            "binding size of 134217728 bytes");
  // 65,536 workgroups of 64: one more than a dimension allows.
  auto wide = acc::dispatch_report("webgpu", 65'536u * 64);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().display(),
            "WebGPU dispatch needs 65536 workgroups in one dimension, above the device's limit of 65535 workgroups "
            "per dimension");
  // The largest allowed dispatch still runs.
  auto widest = acc::dispatch_report("webgpu", 65'535u * 64);
  ASSERT_TRUE(widest.has_value()) << widest.error().display();
  EXPECT_EQ(widest->checksum, widest->expected_checksum);
}

TEST(WebGpuDevice, LayerErrorsAreTextsNotAborts) {
  OSTREL_NEED_WEBGPU();
  auto shared = wg::shared_webgpu_device();
  wg::Device& device = *shared->device;
  auto buffer = device.create_buffer("probe", 16, wg::usage::kStorage | wg::usage::kCopyDst);
  std::vector<wg::Binding> bindings(4, wg::Binding{buffer, wg::BindingAccess::ReadOnly});
  auto ran = wg::with_error_scope(device, [&] {
    return wg::run_wgsl_kernel(device, "broken", "this is not WGSL", bindings, 1);
  });
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().display().rfind("WebGPU validation error: ", 0), 0u) << ran.error().display();
  // The device is still usable afterwards.
  auto report = acc::dispatch_report("webgpu", 64);
  ASSERT_TRUE(report.has_value()) << report.error().display();
}

// A layer error is reported by the call that caused it only. The device
// keeps one error-scope stack for all threads, so while one call's scope is
// open another thread's scoped call must wait: otherwise the first call's
// pop would take the second one's error.
TEST(WebGpuDevice, LayerErrorsStayWithTheirCall) {
  OSTREL_NEED_WEBGPU();
  auto shared = wg::shared_webgpu_device();
  wg::Device& device = *shared->device;
  auto buffer = device.create_buffer("probe", 16, wg::usage::kStorage | wg::usage::kCopyDst);
  std::atomic<bool> a_inside{false}, b_failed{false}, a_done{false};
  acc::AcceleratorResult<void> a_outcome, b_outcome;
  std::thread a([&] {
    a_outcome = wg::with_error_scope(device, [&]() -> acc::AcceleratorResult<void> {
      a_inside = true;
      // Give the other thread time to fail inside this scope, if it could.
      for (int i = 0; i < 200 && !b_failed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    });
    a_done = true;
  });
  std::thread b([&] {
    while (!a_inside) std::this_thread::yield();
    b_outcome = wg::with_error_scope(device, [&]() -> acc::AcceleratorResult<void> {
      const std::vector<std::byte> too_long(32);
      device.write_buffer(*buffer, too_long);  // 32 bytes into a 16-byte buffer
      b_failed = true;
      // Keep this scope open until the other call has closed its own.
      for (int i = 0; i < 200 && !a_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    });
  });
  a.join();
  b.join();
  EXPECT_TRUE(a_outcome.has_value()) << a_outcome.error().display();
  ASSERT_FALSE(b_outcome.has_value());
  EXPECT_NE(b_outcome.error().display().find("overrunning"), std::string::npos) << b_outcome.error().display();
}

TEST(WebGpuDevice, TwoThreadsEachGetTheirResults) {
  OSTREL_NEED_WEBGPU();
  std::atomic<int> good{0};
  auto work = [&](float scale) {
    for (int round = 0; round < 5; ++round) {
      const Rows x{{scale, 2 * scale}, {3 * scale, 4 * scale}};
      auto y = acc::dense_layer(kWebGpu, acc::row_block(x).view(), F32{1, 0, 0, 1}, F32{0, 0});
      if (y && *y == acc::row_block(x)) ++good;
    }
  };
  std::thread a(work, 1.0f), b(work, 10.0f);
  a.join();
  b.join();
  EXPECT_EQ(good.load(), 10);
}

// In a forked child the device cell starts afresh: concurrent first callers
// there make one device, and the child's device runs kernels.
TEST(WebGpuDevice, ForkedChildMakesOneDeviceOfItsOwn) {
  OSTREL_NEED_WEBGPU();
  in_child([] {
    std::vector<std::thread> threads;
    std::vector<wg::Device*> seen(4, nullptr);
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&seen, i] {
        if (auto s = wg::shared_webgpu_device()) seen[i] = s->device.get();
      });
    for (auto& t : threads) t.join();
    for (auto* d : seen)
      if (d == nullptr || d != seen[0]) return 1;
    auto report = acc::dispatch_report("webgpu", 4096);
    return report && report->checksum == 16'773'120.0 ? 0 : 2;
  });
}

// ---- scalar graphs, AdamW, layer norm and tanh-MLP against the CPU ----
//
// Allowed differences follow the Vulkan precision of the built-ins: + - * and
// max exact (a fused multiply-add may round once less), division 2.5 ulp, exp
// 3 + 2|x| ulp, sqrt ~3 ulp, sin/cos 2^-11 absolute on [-pi, pi], tanh
// derived from exp (absolute, as it is a quotient of differences). The
// AdamW bias corrections use the device's pow (3 + 2|x| ulp after a log2
// good to 2^-21): 1 - 0.999^step magnifies its error about a thousandfold at
// step 1, so a parameter's update may differ by 2^-11 of its size.
constexpr double kPowStep = 1.0 / (1 << 11);

// |gpu - cpu| within `ulps` of |cpu| plus `absolute`; non-finite values must
// be the same (NaN matching NaN).
::testing::AssertionResult close_to(float gpu, float cpu, double ulps, double absolute) {
  if (!std::isfinite(cpu)) {
    if ((std::isnan(cpu) && std::isnan(gpu)) || gpu == cpu) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "gpu " << gpu << " cpu " << cpu;
  }
  const double bound = ulps * kUlp * std::abs(double(cpu)) + absolute;
  if (std::abs(double(gpu) - cpu) <= bound) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "gpu " << gpu << " cpu " << cpu << " differ by "
                                       << std::abs(double(gpu) - cpu) << " > " << bound;
}

struct GraphCase {
  const char* label;
  F32 values;
  std::vector<std::uint8_t> opcodes;
  U32 left, right;
  double ulps, absolute;  // allowance for every node
};

const std::vector<GraphCase>& graph_cases() {
  constexpr std::uint32_t kAny = 4294967295u;  // the unused right index of a unary node
  static const std::vector<GraphCase> cases = {
      {"add", {2, 3, 0}, {0, 0, 2}, {0, 0, 0}, {0, 0, 1}, 0, 0},
      {"multiply", {2, -3.5f, 0}, {0, 0, 3}, {0, 0, 0}, {0, 0, 1}, 0, 0},
      {"divide", {2, 3, 0}, {0, 0, 4}, {0, 0, 0}, {0, 0, 1}, 3, 0},
      {"divide by 0", {1, 0, 0}, {0, 0, 4}, {0, 0, 0}, {0, 0, 1}, 3, 0},
      {"divide by a negative", {1, -2, 0}, {0, 0, 4}, {0, 0, 0}, {0, 0, 1}, 3, 0},
      {"tanh", {0.5f, 0}, {0, 5}, {0, 0}, {0, kAny}, 0, 1.0 / (1 << 20)},
      {"tanh of 50", {50, 0}, {0, 5}, {0, 0}, {0, kAny}, 0, 0},
      {"tanh of -50", {-50, 0}, {0, 5}, {0, 0}, {0, kAny}, 0, 0},
      {"exp", {2, 0}, {0, 6}, {0, 0}, {0, 0}, 7, 0},
      {"exp overflows", {100, 0}, {0, 6}, {0, 0}, {0, 0}, 0, 0},
      {"sqrt", {2, 0}, {0, 7}, {0, 0}, {0, 0}, 5, 0},
      {"sqrt of -4", {-4, 0}, {0, 7}, {0, 0}, {0, 0}, 5, 0},
      {"sin", {2, 0}, {0, 8}, {0, 0}, {0, 0}, 0, 1.0 / (1 << 11)},
      {"sigmoid", {2, 0}, {0, 9}, {0, 0}, {0, 0}, 10, 0},
      {"sigmoid of -100", {-100, 0}, {0, 9}, {0, 0}, {0, 0}, 0, 0},
      {"max", {1, 2, 0}, {0, 0, 10}, {0, 0, 0}, {0, 0, 1}, 0, 0},
      {"max of equal operands", {3, 3, 0}, {0, 0, 10}, {0, 0, 0}, {0, 0, 1}, 0, 0},
      {"copy", {-7.25f, 0}, {0, 11}, {0, 0}, {0, 0}, 0, 0},
      // exp(100) * 0 is NaN: max gives the other operand, a divide by it
      // divides by the clamp.
      {"NaN operands", {100, 0, 1, 0, 0, 0, 0}, {0, 0, 0, 6, 3, 10, 4}, {0, 0, 0, 0, 3, 4, 2},
       {0, 0, 0, 0, 1, 2, 4}, 3, 0},
      {"leaves only", {1, -2, 3.5f, 1e30f}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0},
      // x, tanh x, exp, sqrt, sin, sigmoid, x / sin, max(x, sin)
      {"chain", {0.75f, 0, 0, 0, 0, 0, 0, 0}, {0, 5, 6, 7, 8, 9, 4, 10}, {0, 0, 1, 2, 3, 4, 0, 0},
       {0, 0, 0, 0, 0, 0, 4, 4}, 16, 1.0 / (1 << 10)},
      // a, b, a*a, a*b, a*a + a*b, (a*a + a*b) * a: operands shared by later nodes
      {"shared operands", {1.5f, -0.5f, 0, 0, 0, 0}, {0, 0, 3, 3, 2, 3}, {0, 0, 0, 0, 2, 4}, {0, 0, 0, 1, 3, 0}, 2,
       0},
  };
  return cases;
}

TEST(WebGpuKernels, ScalarGraphMatchesCpu) {
  OSTREL_NEED_WEBGPU();
  for (const auto& c : graph_cases()) {
    const acc::ScalarGraphView graph{c.values, c.opcodes, c.left, c.right};
    auto gpu = acc::scalar_graph(kWebGpu, graph);
    auto cpu = acc::scalar_graph(kOnCpu, graph);
    ASSERT_TRUE(gpu.has_value()) << c.label << ": " << gpu.error().display();
    ASSERT_EQ(gpu->size(), cpu->size()) << c.label;
    for (std::size_t i = 0; i < gpu->size(); ++i)
      EXPECT_TRUE(close_to((*gpu)[i], (*cpu)[i], c.ulps, c.absolute)) << c.label << ", node " << i;
  }
  // The documented values themselves.
  const F32 values{2, 3, 0};
  const std::vector<std::uint8_t> add{0, 0, 2};
  const U32 left{0, 0, 0}, right{0, 0, 1};
  EXPECT_EQ(*acc::scalar_graph(kWebGpu, {values, add, left, right}), (F32{2, 3, 5}));
  const F32 negative{-4, 0};
  const std::vector<std::uint8_t> root{0, 7};
  const U32 zeros{0, 0};
  auto clamped = acc::scalar_graph(kWebGpu, {negative, root, zeros, zeros});
  EXPECT_TRUE(close_to((*clamped)[1], 1e-6f, 5, 0));
}

struct TrainCase {
  const char* label;
  F32 values;
  std::vector<std::uint8_t> opcodes;
  U32 left, right, ids;
  std::uint64_t loss;
  F32 parameters, first, second;
  std::uint64_t step;
  float weight_decay;
};

TEST(WebGpuKernels, ScalarGraphTrainingMatchesCpu) {
  OSTREL_NEED_WEBGPU();
  // (p0 * x + p1 - y)^2: nodes p0, x, p0*x, p1, add, -y, add, square.
  const F32 fit_values{0, 1.5f, 0, 0, 0, -2, 0, 0};
  const std::vector<std::uint8_t> fit_ops{1, 0, 3, 1, 2, 0, 2, 3};
  const U32 fit_left{0, 0, 0, 0, 2, 0, 4, 6}, fit_right{0, 0, 1, 0, 3, 0, 5, 6}, fit_ids{0, 0, 0, 1, 0, 0, 0, 0};
  const TrainCase cases[] = {
      {"parameter is the loss", {9}, {1}, {0}, {0}, {0}, 0, {0.25f}, {0}, {0}, 1, 0},
      {"copy of a parameter", {0, 0}, {1, 11}, {0, 0}, {0, 0}, {0, 0}, 1, {1}, {0}, {0}, 1, 0},
      {"regression", fit_values, fit_ops, fit_left, fit_right, fit_ids, 7, {0.5f, -0.25f}, {0, 0}, {0, 0}, 1, 0},
      {"regression with decay", fit_values, fit_ops, fit_left, fit_right, fit_ids, 7, {0.5f, -0.25f},
       {0.1f, -0.2f}, {0.01f, 0.02f}, 7, 0.1f},
      // tanh(p0) * p0 + sin(p1), with a parameter nobody uses, at step 10,000
      {"nonlinear, unused parameter", {0, 0, 0, 0, 0, 0}, {1, 1, 5, 3, 8, 2}, {0, 0, 0, 2, 1, 3},
       {0, 0, 0, 0, 0, 4}, {0, 1, 0, 0, 0, 0}, 5, {0.8f, -1.1f, 3}, {0.01f, 0.02f, 0.5f}, {0.001f, 0.002f, 0.25f},
       10'000, 0.01f},
  };
  for (const auto& c : cases) {
    const acc::ScalarGraphView graph{c.values, c.opcodes, c.left, c.right};
    F32 gp = c.parameters, gm = c.first, gv = c.second;
    F32 cp = c.parameters, cm = c.first, cv = c.second;
    auto gpu = acc::scalar_graph_train_step(kWebGpu, graph, c.ids, c.loss, gp, gm, gv, c.step, 0.1f, c.weight_decay);
    auto cpu = acc::scalar_graph_train_step(kOnCpu, graph, c.ids, c.loss, cp, cm, cv, c.step, 0.1f, c.weight_decay);
    ASSERT_TRUE(gpu.has_value()) << c.label << ": " << gpu.error().display();
    // The loss is the forward value before the update.
    EXPECT_TRUE(close_to(*gpu, *cpu, 4, 1.0 / (1 << 20))) << c.label;
    for (std::size_t k = 0; k < gp.size(); ++k) {
      EXPECT_TRUE(close_to(gm[k], cm[k], 16, 1e-9)) << c.label << ", m " << k;
      EXPECT_TRUE(close_to(gv[k], cv[k], 16, 1e-12)) << c.label << ", v " << k;
      const double update = std::abs(double(cp[k]) - c.parameters[k]);
      EXPECT_TRUE(close_to(gp[k], cp[k], 4, update * kPowStep)) << c.label << ", parameter " << k;
    }
  }
  // A parameter that is the loss: gradient 1, so the step moves it by the
  // learning rate; the loss is its value before.
  F32 p{0.25f}, m{0}, v{0};
  const F32 nine{9};
  const std::vector<std::uint8_t> parameter{1};
  const U32 zero{0};
  auto loss = acc::scalar_graph_train_step(kWebGpu, {nine, parameter, zero, zero}, zero, 0, p, m, v, 1, 0.1f, 0);
  EXPECT_EQ(*loss, 0.25f);
  EXPECT_NEAR(m[0], 0.1f, 1e-7);
  EXPECT_NEAR(p[0], 0.15f, 0.1 * kPowStep);
}

TEST(WebGpuKernels, AdamWMatchesCpu) {
  OSTREL_NEED_WEBGPU();
  std::mt19937 rng(17);
  // 130 elements span three workgroups of 64.
  const F32 p0 = random_f32(rng, 130), m0 = random_f32(rng, 130, -0.1f, 0.1f), g = random_f32(rng, 130, -2, 2);
  F32 v0 = random_f32(rng, 130, 0.0f, 0.01f);
  for (const std::uint64_t step : {1u, 2u, 10'000u})
    for (const float decay : {0.0f, 0.05f}) {
      F32 gp = p0, gm = m0, gv = v0, cp = p0, cm = m0, cv = v0;
      ASSERT_TRUE(acc::adamw_step(kWebGpu, gp, gm, gv, g, step, 0.01f, decay).has_value());
      ASSERT_TRUE(acc::adamw_step(kOnCpu, cp, cm, cv, g, step, 0.01f, decay).has_value());
      for (std::size_t k = 0; k < p0.size(); ++k) {
        EXPECT_TRUE(close_to(gm[k], cm[k], 4, 1e-12)) << step << " " << decay << " m " << k;
        EXPECT_TRUE(close_to(gv[k], cv[k], 4, 1e-15)) << step << " " << decay << " v " << k;
        const double update = std::abs(double(cp[k]) - p0[k]);
        EXPECT_TRUE(close_to(gp[k], cp[k], 4, update * kPowStep)) << step << " " << decay << " p " << k;
      }
    }
}

TEST(WebGpuKernels, LayerNormMatchesCpu) {
  OSTREL_NEED_WEBGPU();
  std::mt19937 rng(23);
  struct Case {
    const char* label;
    std::uint64_t rows, width;
    float offset, spread;
  };
  for (const Case c : {Case{"random", 5, 13, 0, 1}, Case{"constant rows", 3, 7, 2.5f, 0},
                       Case{"large offset", 4, 9, 1e4f, 0.5f}, Case{"one column", 70, 1, 0, 3}}) {
    F32 x = random_f32(rng, c.rows * c.width, -c.spread, c.spread);
    for (auto& v : x) v += c.offset;
    const F32 gamma = random_f32(rng, c.width, 0.5f, 2), beta = random_f32(rng, c.width);
    auto gpu = acc::layer_norm(kWebGpu, x, c.rows, c.width, gamma, beta);
    auto cpu = acc::layer_norm(kOnCpu, x, c.rows, c.width, gamma, beta);
    ASSERT_TRUE(gpu.has_value()) << c.label << ": " << gpu.error().display();
    ASSERT_EQ(gpu->size(), cpu->size());
    for (std::size_t i = 0; i < gpu->size(); ++i) {
      // The same sums in the same order; a fused multiply-add in the variance
      // or the scaling moves the result by a few ulps of each term.
      const double scaled = std::abs(double((*cpu)[i]) - beta[i % c.width]);
      EXPECT_TRUE(close_to((*gpu)[i], (*cpu)[i], 0, 4 * kUlp * (c.width * scaled + std::abs(beta[i % c.width]))))
          << c.label << ", element " << i;
    }
    if (c.spread == 0) {
      for (std::size_t i = 0; i < gpu->size(); ++i) EXPECT_EQ((*gpu)[i], beta[i % c.width]) << c.label;
    }
  }
}

// Squared error of the trained network over the rows (in f64).
double mlp_loss(const Rows& x, const F32& y, std::size_t hidden, const F32& p) {
  const std::size_t w = x[0].size();
  double total = 0;
  for (std::size_t r = 0; r < x.size(); ++r) {
    double out = p[hidden * w + 2 * hidden];
    for (std::size_t k = 0; k < hidden; ++k) {
      double z = p[hidden * w + k];
      for (std::size_t i = 0; i < w; ++i) z += double(p[k * w + i]) * x[r][i];
      out += std::tanh(z) * p[hidden * w + hidden + k];
    }
    total += (out - y[r]) * (out - y[r]);
  }
  return total;
}

TEST(WebGpuKernels, TanhMlpMatchesCpu) {
  OSTREL_NEED_WEBGPU();
  std::mt19937 rng(29);
  const std::size_t rows = 12, width = 3, hidden = 4;
  Rows x(rows);
  for (auto& row : x) row = random_f32(rng, width);
  const F32 y = random_f32(rng, rows), offsets = random_f32(rng, rows, -0.5f, 0.5f);
  F32 probabilities(rows);
  for (std::size_t r = 0; r < rows; ++r) probabilities[r] = r % 3 == 0 ? 1.0f : r % 3 == 1 ? 0.0f : 0.25f;
  const F32 p0 = random_f32(rng, hidden * width + 2 * hidden + 1, -0.5f, 0.5f);
  struct Case {
    const char* label;
    acc::TanhMlpTrainingOptions options;
    const F32* targets;
  };
  const Case cases[] = {
      {"squared error", {}, &y},
      {"weight decay", {acc::TanhMlpLoss::SquaredError, 0.01f, {}}, &y},
      {"offsets", {acc::TanhMlpLoss::SquaredError, 0.0f, offsets}, &y},
      {"log loss", {acc::TanhMlpLoss::LogLoss, 0.001f, offsets}, &probabilities},
  };
  for (const auto& c : cases) {
    // One epoch: every parameter within a few ulps of its size, or of the
    // learning rate's step.
    F32 gp = p0, cp = p0;
    ASSERT_TRUE(
        acc::train_tanh_mlp(kWebGpu, acc::row_block(x).view(), *c.targets, hidden, 1, 0.05f, gp, c.options).has_value())
        << c.label;
    ASSERT_TRUE(
        acc::train_tanh_mlp(kOnCpu, acc::row_block(x).view(), *c.targets, hidden, 1, 0.05f, cp, c.options).has_value());
    for (std::size_t k = 0; k < gp.size(); ++k)
      EXPECT_TRUE(close_to(gp[k], cp[k], 64, 1e-6)) << c.label << ", parameter " << k;
  }
  // Fifty epochs: the rounding differences do not grow into another model.
  F32 gp = p0, cp = p0;
  ASSERT_TRUE(acc::train_tanh_mlp(kWebGpu, acc::row_block(x).view(), y, hidden, 50, 0.05f, gp).has_value());
  ASSERT_TRUE(acc::train_tanh_mlp(kOnCpu, acc::row_block(x).view(), y, hidden, 50, 0.05f, cp).has_value());
  const double gpu_loss = mlp_loss(x, y, hidden, gp), cpu_loss = mlp_loss(x, y, hidden, cp);
  EXPECT_LT(cpu_loss, mlp_loss(x, y, hidden, p0));
  EXPECT_NEAR(gpu_loss, cpu_loss, 1e-3 * cpu_loss);
  // One row whose target is the initial output (computed as the CPU does):
  // nothing moves beyond the device's rounding of that output.
  const Rows one{{0.5f, -1, 2}};
  float out = p0.back();
  for (std::size_t k = 0; k < hidden; ++k) {
    float z = p0[k * width] * one[0][0] + p0[hidden * width + k];
    for (std::size_t i = 1; i < width; ++i) z = z + p0[k * width + i] * one[0][i];
    out = out + std::tanh(z) * p0[hidden * width + hidden + k];
  }
  F32 moved = p0;
  ASSERT_TRUE(acc::train_tanh_mlp(kWebGpu, acc::row_block(one).view(), F32{out}, hidden, 1, 0.05f, moved).has_value());
  for (std::size_t k = 0; k < p0.size(); ++k) EXPECT_TRUE(close_to(moved[k], p0[k], 4, 1e-6)) << k;
}

// ---- lengths past 65,535 ----
//
// llvmpipe silently ends an invocation's loops once it has made 65,535 loop
// iterations in all; every long dimension of each kernel runs past that here.
// Integer-valued data keeps every partial sum exact where the device adds in
// the CPU's order, so those results must equal the CPU's.

constexpr std::size_t kPastCap = 100'000;

// Small integers, varied along i, so that a lost or repeated term shows.
float small_int(std::size_t i, std::size_t salt) { return static_cast<float>((i * 7 + salt * 3) % 5) - 2.0f; }

TEST(WebGpuLongLoops, DenseAffineAndPairsOverLongRows) {
  OSTREL_NEED_WEBGPU();
  const std::size_t cols = kPastCap, out = 3;
  Rows x(2, F32(cols));
  std::vector<std::vector<double>> xd(2, std::vector<double>(cols));
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t c = 0; c < cols; ++c) xd[r][c] = x[r][c] = small_int(c, r);
  F32 w(cols * out);
  for (std::size_t k = 0; k < w.size(); ++k) w[k] = small_int(k, 5);
  const F32 b{0.5f, -1, 2};
  auto gpu = acc::dense_layer(kWebGpu, acc::row_block(x).view(), w, b);
  ASSERT_TRUE(gpu.has_value()) << gpu.error().display();
  EXPECT_EQ(*gpu, *acc::dense_layer(kOnCpu, acc::row_block(x).view(), w, b));

  const std::vector<double> means(cols, 0.0), intercepts{1.0, -3.0};
  std::vector<double> weights(cols);
  for (std::size_t c = 0; c < cols; ++c) weights[c] = small_int(c, 1);
  auto scores = acc::affine_scores(kWebGpu, acc::row_block(xd).view(), means, weights, intercepts);
  ASSERT_TRUE(scores.has_value()) << scores.error().display();
  EXPECT_EQ(*scores, *acc::affine_scores(kOnCpu, acc::row_block(xd).view(), means, weights, intercepts));

  // A dot product of -2 over 100,002 components: +1 over the first 50,000,
  // -1 after; cut at 65,535 terms it would saturate the sigmoid.
  Rows e{F32(kPastCap + 2, 1.0f), F32(kPastCap + 2, 1.0f)};
  for (std::size_t c = kPastCap / 2; c < e[1].size(); ++c) e[1][c] = -1.0f;
  const std::vector<acc::RowPair> pairs{{0, 1}, {1, 0}};
  auto pair = acc::pair_sigmoid_scores(kWebGpu, acc::row_block(e).view(), pairs);
  ASSERT_TRUE(pair.has_value()) << pair.error().display();
  for (const double score : *pair) EXPECT_NEAR(score, 1.0 / (1.0 + std::exp(2.0)), 1e-6);

  // 70,000 rows (pairs, outputs): one invocation each, past 65,535.
  const std::size_t many = 70'000;
  Rows tall(many, F32(2));
  std::vector<std::vector<double>> tall_d(many, std::vector<double>(2));
  std::vector<acc::RowPair> tall_pairs(many);
  for (std::size_t r = 0; r < many; ++r) {
    for (std::size_t c = 0; c < 2; ++c) tall_d[r][c] = tall[r][c] = small_int(r, c);
    tall_pairs[r] = {r, many - 1 - r};
  }
  const F32 w2{1, -2, 3, 0.5f};
  auto dense_tall = acc::dense_layer(kWebGpu, acc::row_block(tall).view(), w2, F32{0.25f, -1});
  ASSERT_TRUE(dense_tall.has_value()) << dense_tall.error().display();
  EXPECT_EQ(*dense_tall, *acc::dense_layer(kOnCpu, acc::row_block(tall).view(), w2, F32{0.25f, -1}));
  const Rows one_row{F32{1.5f, -2}};
  F32 wide_w(2 * many);
  for (std::size_t k = 0; k < wide_w.size(); ++k) wide_w[k] = small_int(k, 3);
  const F32 wide_b(many, 0.5f);
  auto dense_wide = acc::dense_layer(kWebGpu, acc::row_block(one_row).view(), wide_w, wide_b);
  ASSERT_TRUE(dense_wide.has_value()) << dense_wide.error().display();
  EXPECT_EQ(*dense_wide, *acc::dense_layer(kOnCpu, acc::row_block(one_row).view(), wide_w, wide_b));
  const std::vector<double> m2{0, 0}, w2d{2, -1}, ones(many, 1.0);
  auto affine_tall = acc::affine_scores(kWebGpu, acc::row_block(tall_d).view(), m2, w2d, ones);
  ASSERT_TRUE(affine_tall.has_value()) << affine_tall.error().display();
  EXPECT_EQ(*affine_tall, *acc::affine_scores(kOnCpu, acc::row_block(tall_d).view(), m2, w2d, ones));
  auto pair_tall = acc::pair_sigmoid_scores(kWebGpu, acc::row_block(tall).view(), tall_pairs);
  ASSERT_TRUE(pair_tall.has_value()) << pair_tall.error().display();
  const auto pair_cpu = *acc::pair_sigmoid_scores(kOnCpu, acc::row_block(tall).view(), tall_pairs);
  for (std::size_t k = 0; k < many; ++k) ASSERT_NEAR((*pair_tall)[k], pair_cpu[k], 1e-6) << k;
}

TEST(WebGpuLongLoops, AdamWOverManyElements) {
  OSTREL_NEED_WEBGPU();
  std::mt19937 rng(41);
  const std::size_t n = 70'000;
  const F32 p0 = random_f32(rng, n), g = random_f32(rng, n, -2, 2);
  F32 gp = p0, gm(n, 0.0f), gv(n, 0.0f), cp = p0, cm = gm, cv = gv;
  ASSERT_TRUE(acc::adamw_step(kWebGpu, gp, gm, gv, g, 1, 0.01f, 0).has_value());
  ASSERT_TRUE(acc::adamw_step(kOnCpu, cp, cm, cv, g, 1, 0.01f, 0).has_value());
  for (std::size_t k = 0; k < n; ++k) {
    ASSERT_TRUE(close_to(gm[k], cm[k], 4, 1e-12)) << k;
    ASSERT_TRUE(close_to(gp[k], cp[k], 4, std::abs(double(cp[k]) - p0[k]) * kPowStep)) << k;
  }
}

TEST(WebGpuLongLoops, CsrKernelsOverHighDegrees) {
  OSTREL_NEED_WEBGPU();
  const std::uint32_t n = kPastCap;
  F32 weights(n), values(n), grad(n);
  for (std::size_t i = 0; i < n; ++i) {
    weights[i] = small_int(i, 0);
    values[i] = small_int(i, 1);
    grad[i] = small_int(i, 2);
  }
  // Node 0 reads every node (out-degree 100,000) ...
  U32 hub_indptr(n + 1, n), everyone(n);
  hub_indptr[0] = 0;
  for (std::uint32_t i = 0; i < n; ++i) everyone[i] = i;
  auto diffused = acc::csr_diffusion(kWebGpu, hub_indptr, everyone, weights, 1, values);
  ASSERT_TRUE(diffused.has_value()) << diffused.error().display();
  EXPECT_EQ(*diffused, *acc::csr_diffusion(kOnCpu, hub_indptr, everyone, weights, 1, values));

  // ... and every node reads node 0 (in-degree 100,000), for the value
  // gradient; 70,000 channels of one self-loop for the edge gradient.
  U32 chain_indptr(n + 1);
  for (std::uint32_t i = 0; i <= n; ++i) chain_indptr[i] = i;
  const U32 zeros(n, 0);
  auto backward = acc::csr_diffusion_backward(kWebGpu, chain_indptr, zeros, weights, 1, values, grad);
  ASSERT_TRUE(backward.has_value()) << backward.error().display();
  auto reference = acc::csr_diffusion_backward(kOnCpu, chain_indptr, zeros, weights, 1, values, grad);
  EXPECT_EQ(backward->value_grad, reference->value_grad);
  EXPECT_EQ(backward->weight_grad, reference->weight_grad);
  const std::size_t channels = 70'000;
  const U32 loop_indptr{0, 1}, self{0};
  const F32 one_weight{2};
  const F32 wide_values(values.begin(), values.begin() + channels), wide_grad(grad.begin(), grad.begin() + channels);
  auto wide = acc::csr_diffusion_backward(kWebGpu, loop_indptr, self, one_weight, channels, wide_values, wide_grad);
  ASSERT_TRUE(wide.has_value()) << wide.error().display();
  auto wide_cpu = acc::csr_diffusion_backward(kOnCpu, loop_indptr, self, one_weight, channels, wide_values, wide_grad);
  EXPECT_EQ(wide->value_grad, wide_cpu->value_grad);
  EXPECT_EQ(wide->weight_grad, wide_cpu->weight_grad);
}

// The row reductions combine partial sums in a tree, not in the CPU's order:
// relative agreement to a few ulps per level of the sum.
void expect_near_rows(const F32& gpu, const F32& cpu, double relative, double absolute, const char* label) {
  ASSERT_EQ(gpu.size(), cpu.size()) << label;
  std::size_t bad = 0;
  for (std::size_t i = 0; i < gpu.size(); ++i)
    if (!(std::abs(double(gpu[i]) - cpu[i]) <= relative * std::abs(double(cpu[i])) + absolute) && bad++ < 5)
      ADD_FAILURE() << label << ", element " << i << ": gpu " << gpu[i] << " cpu " << cpu[i];
}

TEST(WebGpuLongLoops, RowKernelsAndLayerNormOverLongAndManyRows) {
  OSTREL_NEED_WEBGPU();
  std::mt19937 rng(87);
  const std::uint32_t long_row = 70'000;
  struct Shape {
    const char* label;
    U32 indptr;
  };
  // Rows of up to 16,384 edges go one per invocation, graphs with a longer
  // row one row per workgroup: one row of 70,000 edges; 70,000 rows of 0 to
  // 2 edges; the same with a first row of 20,000 (70,000 workgroups, past
  // 65,535 in x).
  U32 many(long_row + 1, 0), many_and_long(long_row + 1, 0);
  for (std::uint32_t r = 0; r < long_row; ++r) {
    many[r + 1] = many[r] + r % 3;
    many_and_long[r + 1] = many_and_long[r] + (r == 0 ? 20'000 : r % 3);
  }
  for (const Shape& shape : {Shape{"one long row", {0, long_row}}, Shape{"many rows", many},
                             Shape{"many rows and a long one", many_and_long},
                             Shape{"the longest row for one invocation", {0, 16'384, 16'390}}}) {
    const F32 logits = random_f32(rng, shape.indptr.back(), -3, 3);
    auto soft = acc::csr_row_softmax(kWebGpu, shape.indptr, logits);
    ASSERT_TRUE(soft.has_value()) << shape.label << ": " << soft.error().display();
    const F32 soft_cpu = *acc::csr_row_softmax(kOnCpu, shape.indptr, logits);
    expect_near_rows(*soft, soft_cpu, 1e-5, 0, shape.label);
    const F32 g = random_f32(rng, logits.size());
    auto back = acc::csr_row_softmax_backward(kWebGpu, shape.indptr, soft_cpu, g);
    ASSERT_TRUE(back.has_value()) << shape.label << ": " << back.error().display();
    expect_near_rows(*back, *acc::csr_row_softmax_backward(kOnCpu, shape.indptr, soft_cpu, g), 1e-4, 1e-9,
                     shape.label);
  }
  struct Norm {
    const char* label;
    std::uint64_t rows, width;
  };
  // Past 65,535 workgroups of 64 rows: 4,200,000 rows of one value.
  for (const Norm c : {Norm{"wide rows", 2, long_row}, Norm{"many rows", long_row, 3},
                       Norm{"the widest rows for one invocation", 2, 16'384},
                       Norm{"rows past 65,535 x 64", 4'200'000, 1}}) {
    const F32 x = random_f32(rng, c.rows * c.width, -2, 2);
    const F32 gamma = random_f32(rng, c.width, 0.5f, 2), beta = random_f32(rng, c.width);
    auto gpu = acc::layer_norm(kWebGpu, x, c.rows, c.width, gamma, beta);
    ASSERT_TRUE(gpu.has_value()) << c.label << ": " << gpu.error().display();
    expect_near_rows(*gpu, *acc::layer_norm(kOnCpu, x, c.rows, c.width, gamma, beta), 1e-4, 1e-5, c.label);
  }
}

TEST(WebGpuLongLoops, ScalarGraphsOfManyNodes) {
  OSTREL_NEED_WEBGPU();
  // Node 0 = 0.001, node 1 = 1, node 2 = node 0 + node 1, node i = node i-1
  // + node 1: the same additions in the same order as the CPU.
  const std::size_t n = kPastCap;
  F32 values(n, 0.0f);
  values[0] = 0.001f;
  values[1] = 1.0f;
  std::vector<std::uint8_t> ops(n, 2);
  ops[0] = ops[1] = 0;
  U32 left(n, 0), right(n, 1);
  for (std::size_t i = 3; i < n; ++i) left[i] = static_cast<std::uint32_t>(i - 1);
  const acc::ScalarGraphView graph{values, ops, left, right};
  auto gpu = acc::scalar_graph(kWebGpu, graph);
  ASSERT_TRUE(gpu.has_value()) << gpu.error().display();
  EXPECT_EQ(*gpu, *acc::scalar_graph(kOnCpu, graph));
  EXPECT_NEAR(gpu->back(), n - 2 + 0.001, 0.01);

  // A wide graph (evaluated a level at a time): 300 columns of 40 levels
  // cycling through the opcodes, each node reading the column's node above
  // and its neighbour's.
  const std::size_t columns = 300, depth = 40;
  F32 wide_values(columns * depth, 0.0f);
  std::vector<std::uint8_t> wide_ops(columns * depth, 0);
  U32 wide_left(columns * depth, 0), wide_right(columns * depth, 0);
  std::mt19937 rng(5);
  for (std::size_t c = 0; c < columns; ++c) wide_values[c] = random_f32(rng, 1, 0.5f, 1.5f)[0];
  const std::uint8_t cycle[] = {2, 3, 5, 9, 7, 4, 10, 11, 8, 6};
  for (std::size_t k = 1; k < depth; ++k)
    for (std::size_t c = 0; c < columns; ++c) {
      const std::size_t i = k * columns + c;
      wide_ops[i] = cycle[(k + c) % 10];
      wide_left[i] = static_cast<std::uint32_t>(i - columns);
      wide_right[i] = static_cast<std::uint32_t>((k - 1) * columns + (c + 1) % columns);
    }
  const acc::ScalarGraphView wide_graph{wide_values, wide_ops, wide_left, wide_right};
  auto wide_gpu = acc::scalar_graph(kWebGpu, wide_graph);
  ASSERT_TRUE(wide_gpu.has_value()) << wide_gpu.error().display();
  const F32 wide_cpu = *acc::scalar_graph(kOnCpu, wide_graph);
  for (std::size_t i = 0; i < wide_cpu.size(); ++i)
    // Values reach 1e26 through 40 levels of device exp and tanh: a relative
    // 1e-3, where an operand read before its level ran would be far off.
    ASSERT_TRUE(close_to((*wide_gpu)[i], wide_cpu[i], 1e-3 / kUlp, 1e-3)) << "node " << i;

  // Training a wide graph (a level at a time): 400 parameters, each heading
  // a column of 40 levels of products and squashing functions (every value
  // stays within [-1, 1]), the last level added up in a tree into the loss.
  {
    const std::size_t width = 400, levels = 40;
    std::vector<std::uint8_t> ops(width * levels, 1);
    U32 lhs(width * levels, 0), rhs(width * levels, 0), ids(width * levels, 0);
    const std::uint8_t train_cycle[] = {3, 5, 9, 10, 11, 8};
    for (std::size_t c = 0; c < width; ++c) ids[c] = static_cast<std::uint32_t>(c);
    for (std::size_t k = 1; k < levels; ++k)
      for (std::size_t c = 0; c < width; ++c) {
        const std::size_t i = k * width + c;
        ops[i] = train_cycle[(k + c) % 6];
        lhs[i] = static_cast<std::uint32_t>(i - width);
        rhs[i] = static_cast<std::uint32_t>((k - 1) * width + (c + 1) % width);
      }
    U32 layer(width);
    for (std::size_t c = 0; c < width; ++c) layer[c] = static_cast<std::uint32_t>((levels - 1) * width + c);
    while (layer.size() > 1) {
      U32 next;
      for (std::size_t j = 0; j + 1 < layer.size(); j += 2) {
        next.push_back(static_cast<std::uint32_t>(ops.size()));
        ops.push_back(2);
        lhs.push_back(layer[j]);
        rhs.push_back(layer[j + 1]);
        ids.push_back(0);
      }
      if (layer.size() % 2 == 1) next.push_back(layer.back());
      layer = next;
    }
    const F32 values(ops.size(), 0.0f);
    const F32 p0 = random_f32(rng, width, -0.5f, 0.5f);
    F32 gp = p0, gm(width, 0.0f), gv(width, 0.0f), cp = p0, cm = gm, cv = gv;
    const acc::ScalarGraphView g{values, ops, lhs, rhs};
    auto gpu_loss = acc::scalar_graph_train_step(kWebGpu, g, ids, ops.size() - 1, gp, gm, gv, 3, 0.01f, 0);
    ASSERT_TRUE(gpu_loss.has_value()) << gpu_loss.error().display();
    auto cpu_loss = acc::scalar_graph_train_step(kOnCpu, g, ids, ops.size() - 1, cp, cm, cv, 3, 0.01f, 0);
    EXPECT_TRUE(close_to(*gpu_loss, *cpu_loss, 1024, 1e-4));
    for (std::size_t k = 0; k < width; ++k) {
      ASSERT_TRUE(close_to(gm[k], cm[k], 1024, 1e-6)) << "m " << k;
      ASSERT_TRUE(close_to(gv[k], cv[k], 2048, 1e-9)) << "v " << k;
      ASSERT_TRUE(close_to(gp[k], cp[k], 64, 0.01 * kPowStep)) << "parameter " << k;
    }
  }

  // Training: node 0 is the parameter, nodes 2 on add 1 each to it, and the
  // last node multiplies by the parameter: loss p * (p + n - 3), whose
  // gradient reaches the parameter only through the whole chain.
  const std::size_t m = 70'000;
  F32 train_values(m, 0.0f);
  train_values[1] = 1.0f;
  std::vector<std::uint8_t> train_ops(m, 2);
  train_ops[0] = 1;
  train_ops[1] = 0;
  train_ops[m - 1] = 3;
  U32 train_left(m, 0), train_right(m, 1);
  for (std::size_t i = 3; i < m; ++i) train_left[i] = static_cast<std::uint32_t>(i - 1);
  train_right[m - 1] = 0;
  const U32 ids(m, 0);
  const acc::ScalarGraphView train_graph{train_values, train_ops, train_left, train_right};
  F32 gp{0.5f}, gm{0}, gv{0}, cp{0.5f}, cm{0}, cv{0};
  auto loss = acc::scalar_graph_train_step(kWebGpu, train_graph, ids, m - 1, gp, gm, gv, 1, 0.1f, 0);
  ASSERT_TRUE(loss.has_value()) << loss.error().display();
  auto cpu_loss = acc::scalar_graph_train_step(kOnCpu, train_graph, ids, m - 1, cp, cm, cv, 1, 0.1f, 0);
  EXPECT_EQ(*loss, *cpu_loss);
  EXPECT_NEAR(*loss, 0.5 * (0.5 + m - 3), 0.01);
  // Gradient 2p + n - 3 = 69,998: the first moment is a tenth of it.
  EXPECT_TRUE(close_to(gm[0], cm[0], 4, 0));
  EXPECT_NEAR(gm[0], 6999.8, 1e-2);
  EXPECT_TRUE(close_to(gv[0], cv[0], 4, 0));
  EXPECT_TRUE(close_to(gp[0], cp[0], 4, 0.1 * kPowStep));
}

TEST(WebGpuLongLoops, TanhMlpEpochsAndWideHiddenLayers) {
  OSTREL_NEED_WEBGPU();
  std::mt19937 rng(31);
  struct Case {
    const char* label;
    std::size_t rows, width, hidden;
    std::uint64_t epochs;
  };
  // 200 x 8 with 16 units is past the cap within one epoch; 70 units spread
  // past one thread each; 70,000 rows of one input.
  for (const Case c : {Case{"one epoch", 200, 8, 16, 1}, Case{"five epochs", 200, 8, 16, 5},
                       Case{"wide hidden layer", 20, 3, 70, 3}, Case{"many rows", 70'000, 1, 2, 1}}) {
    Rows x(c.rows);
    for (auto& row : x) row = random_f32(rng, c.width);
    const F32 y = random_f32(rng, c.rows);
    const F32 p0 = random_f32(rng, c.hidden * c.width + 2 * c.hidden + 1, -0.3f, 0.3f);
    F32 gp = p0, cp = p0;
    auto trained = acc::train_tanh_mlp(kWebGpu, acc::row_block(x).view(), y, c.hidden, c.epochs, 0.01f, gp);
    ASSERT_TRUE(trained.has_value()) << c.label << ": " << trained.error().display();
    ASSERT_TRUE(acc::train_tanh_mlp(kOnCpu, acc::row_block(x).view(), y, c.hidden, c.epochs, 0.01f, cp).has_value());
    const double gpu_loss = mlp_loss(x, y, c.hidden, gp), cpu_loss = mlp_loss(x, y, c.hidden, cp);
    EXPECT_LT(cpu_loss, mlp_loss(x, y, c.hidden, p0)) << c.label;
    EXPECT_NEAR(gpu_loss, cpu_loss, 1e-4 * cpu_loss) << c.label;
    for (std::size_t k = 0; k < gp.size(); ++k)
      EXPECT_TRUE(close_to(gp[k], cp[k], 0, 1e-4)) << c.label << ", parameter " << k;
  }
}

// Under auto the single-invocation kernels stay on the CPU, even when auto
// chose "webgpu"; an explicit "webgpu" runs them on the device (here there is
// none, so it fails), and so does auto for the element-wise kernels.
TEST(WebGpuKernels, AutoKeepsSingleInvocationKernelsOnTheCpu) {
  in_child([] {
    setenv("OSTREL_WEBGPU_LIBRARY", "", 1);
    const acc::BackendSelection automatic{"auto", "webgpu", {"cpu", "webgpu"}};
    const F32 values{2, 3, 0};
    const std::vector<std::uint8_t> ops{0, 0, 3};
    const U32 left{0, 0, 0}, right{0, 0, 1};
    const acc::ScalarGraphView graph{values, ops, left, right};
    auto on_auto = acc::scalar_graph(automatic, graph);
    if (!on_auto || *on_auto != F32{2, 3, 6}) return 1;
    auto explicit_run = acc::scalar_graph(kWebGpu, graph);
    if (explicit_run || explicit_run.error().display() != "failed to initialize the shared WebGPU device") return 2;
    F32 p{1}, m{0}, v{0};
    const std::vector<std::uint8_t> copy{1, 11};
    const F32 leaves{0, 0};
    const U32 zeros{0, 0};
    if (!acc::scalar_graph_train_step(automatic, {leaves, copy, zeros, zeros}, zeros, 1, p, m, v, 1, 0.1f, 0)) return 3;
    F32 mlp{0.1f, 0.2f, 0.3f, 0.4f};
    if (!acc::train_tanh_mlp(automatic, acc::row_block(Rows{{1}}).view(), F32{1}, 1, 1, 0.1f, mlp)) return 4;
    if (acc::adamw_step(automatic, p, m, v, F32{1}, 1, 0.1f, 0)) return 5;
    return 0;
  });
}

// A selection sees the same backend list as a listing, whichever comes
// first in the process: stored selections do not depend on call history.
TEST(WebGpuDevice, SelectionsListWhatAListingLists) {
  in_child([] {
    auto before = acc::select_backend_for_operation("cpu", acc::AcceleratorOperation::Dense);
    const auto automatic = acc::auto_backend_selection();
    const auto listed = acc::available_backends();
    auto after = acc::select_backend_for_operation("cpu", acc::AcceleratorOperation::Dense);
    if (!before || !after || before->available != listed || after->available != listed) return 1;
    if (automatic != acc::auto_backend_selection()) return 2;
    if (wg::webgpu_device_available() != (listed.back() == "webgpu")) return 3;
    return 0;
  });
}

// OSTREL_WEBGPU_LIBRARY wins over the handed-over path; empty disables.
TEST(WebGpuDevice, LibraryPathSources) {
  in_child([] {
    wg::set_webgpu_library_path("/from/the/module/libwgpu_native-release.so");
    setenv("OSTREL_WEBGPU_LIBRARY", "/from/the/environment.so", 1);
    if (wg::webgpu_library_path() != "/from/the/environment.so") return 1;
    setenv("OSTREL_WEBGPU_LIBRARY", "", 1);
    if (wg::webgpu_library_path().has_value()) return 2;
    unsetenv("OSTREL_WEBGPU_LIBRARY");
    if (wg::webgpu_library_path() != "/from/the/module/libwgpu_native-release.so") return 3;
    return 0;
  });
}

// Without a library, with a file that is not wgpu-native, or with another
// major version of it, "webgpu" is not listed and every WebGPU operation
// fails with the documented text.
TEST(WebGpuDevice, MissingOrWrongLibraryLeavesWebGpuUnlisted) {
  for (const char* library : {"", "/nonexistent/libwgpu_native.so", "libm.so.6", OSTREL_FAKE_WGPU_28}) {
    in_child([library] {
      setenv("OSTREL_WEBGPU_LIBRARY", library, 1);
      if (acc::available_backends() != std::vector<std::string>{"cpu"}) return 1;
      const std::string reason = wg::webgpu_unavailable_reason();
      if (reason.empty()) return 2;
      if (std::string_view(library) == OSTREL_FAKE_WGPU_28 &&
          reason.find("is wgpu-native 28.0.1; this build needs 29.x") == std::string::npos)
        return 7;
      const Rows x{{1, 2}};
      auto dense = acc::dense_layer(kWebGpu, acc::row_block(x).view(), F32{1, 0, 0, 1}, F32{0, 0});
      if (dense || dense.error().display() != "failed to initialize the shared WebGPU device") return 3;
      auto soft = acc::csr_row_softmax(kWebGpu, U32{0, 1}, F32{1});
      if (soft || soft.error().display() != "failed to initialize the shared WebGPU device") return 4;
      // An empty pair list never needs the device.
      if (!acc::pair_sigmoid_scores(kWebGpu, acc::row_block(x).view(), {})) return 5;
      auto selected = acc::resolve_backend_selection("webgpu");
      if (selected || selected.error().display() !=
                          "requested compute backend webgpu is not available in this build; available backends: cpu")
        return 6;
      return 0;
    });
  }
}

}  // namespace
}  // namespace webgpu_device_tests
