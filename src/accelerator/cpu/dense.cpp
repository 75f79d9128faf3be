// The dense layer on the CPU: weights packed into column panels, a register
// tile of R rows x 2 vectors, row blocks in parallel. Compiled for AVX-512,
// AVX2 and baseline x86-64 (or generic vectors elsewhere) and chosen at run
// time; all variants give identical results.
#include <cstring>
#include <span>
#include <vector>

#include "accelerator/cpu/kernels.hpp"
#include "common/pool.hpp"

namespace ostrel::accelerator::cpu {

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace avx512 {
typedef float V __attribute__((vector_size(64)));
constexpr std::size_t L = 16;
constexpr std::size_t R = 8;
#include "accelerator/cpu/dense_tile.inc"
}  // namespace avx512
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
typedef float V __attribute__((vector_size(32)));
constexpr std::size_t L = 8;
constexpr std::size_t R = 6;
#include "accelerator/cpu/dense_tile.inc"
}  // namespace avx2
#pragma GCC pop_options
#define OSTREL_DENSE_MULTI_ISA 1
#endif

namespace baseline {
typedef float V __attribute__((vector_size(16)));
constexpr std::size_t L = 4;
constexpr std::size_t R = 4;
#include "accelerator/cpu/dense_tile.inc"
}  // namespace baseline

namespace {

struct Variant {
  std::size_t (*panel_width)();
  void (*rows)(MatrixView<const float>, const float*, const float*, std::size_t, std::size_t,
               MatrixView<float>, std::size_t, std::size_t);
};

Variant pick_variant() {
#ifdef OSTREL_DENSE_MULTI_ISA
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {avx512::panel_width, avx512::dense_rows};
  if (__builtin_cpu_supports("avx2")) return {avx2::panel_width, avx2::dense_rows};
#endif
  return {baseline::panel_width, baseline::dense_rows};
}

}  // namespace

Matrix<float> dense_layer(MatrixView<const float> features, std::span<const float> weights,
                          std::span<const float> biases) {
  static const Variant variant = pick_variant();
  const std::size_t rows = features.rows();
  const std::size_t K = features.columns();
  const std::size_t N = biases.size();
  const std::size_t P = variant.panel_width();
  const std::size_t panels = (N + P - 1) / P;

  // Pack W into panels of P columns, K rows each, padded with zeros.
  std::vector<float> packed(panels * K * P, 0.0f);
  common::for_blocks(panels, 1, [&](std::size_t p0, std::size_t p1) {
    for (std::size_t p = p0; p < p1; ++p) {
      const std::size_t col0 = p * P;
      const std::size_t cols = N - col0 < P ? N - col0 : P;
      float* dst = packed.data() + p * K * P;
      for (std::size_t k = 0; k < K; ++k)
        std::memcpy(dst + k * P, weights.data() + k * N + col0, cols * sizeof(float));
    }
  });
  std::vector<float> padded_bias(panels * P, 0.0f);
  std::memcpy(padded_bias.data(), biases.data(), N * sizeof(float));

  Matrix<float> out(rows, N);
  const MatrixView<float> target = out.view();
  // Blocks of rows share each packed panel while it is in cache.
  constexpr std::size_t kRowBlock = 48;
  common::for_blocks(rows, kRowBlock, [&](std::size_t begin, std::size_t end) {
    variant.rows(features, packed.data(), padded_bias.data(), K, N, target, begin, end);
  });
  return out;
}

}  // namespace ostrel::accelerator::cpu
