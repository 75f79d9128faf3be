// Bit-exact values of the CPU kernels' two Adam steps on fixed inputs (the
// AdamW operation, decay in the gradient, and the scalar-graph training
// step, decay beside the normalised step): a change to their order of
// floating-point operations, a constant or the bias correction shows here as
// a changed bit. The Metal kernels and the host's bias corrections for them
// follow the same order.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "accelerator_test_util.hpp"

namespace {

const F32 kAdamStart{0.5f, -1.25f, 3.0f, 0.001f};

std::vector<std::uint32_t> adam_bits(const F32& p, const F32& m, const F32& v) {
  std::vector<std::uint32_t> out;
  for (const F32* a : {&p, &m, &v})
    for (const float x : *a) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

TEST(AdamBits, AdamWOperation) {
  const F32 gradients[3] = {{0.3f, -25.0f, 0.0f, 1e-4f}, {-0.7f, 4.0f, 2.5f, 1e-4f}, {0.05f, -0.5f, -3.0f, 0.0f}};
  F32 p = kAdamStart, m(4, 0.0f), v(4, 0.0f);
  for (std::uint64_t t = 1; t <= 3; ++t) ASSERT_TRUE(acc::adamw_step(kCpu, p, m, v, gradients[t - 1], t, 0.05f, 0.1f));
  const auto got = adam_bits(p, m, v);
  const std::vector<std::uint32_t> expected = {
      0x3ef3b20a, 0xbf9346da, 0x403a2d83, 0x3cb39de2, 0xbcab749f, 0xbfdfb305,
      0x3ba203c0, 0xba0fa40a, 0x3a12da91, 0x3f253a83, 0x3c7993ee, 0x32d50a34};
  EXPECT_EQ(got, expected) << fmt::format("{{{:#010x}}}", fmt::join(got, ", "));
}

TEST(AdamBits, ScalarGraphTrainingStep) {
  // loss = p0 p1 + p2 p3: each parameter's gradient is its partner.
  const F32 values(7, 0.0f);
  const std::vector<std::uint8_t> opcodes{1, 1, 1, 1, 3, 3, 2};
  const std::vector<std::uint32_t> left{0, 0, 0, 0, 0, 2, 4}, right{0, 0, 0, 0, 1, 3, 5};
  const std::vector<std::uint32_t> ids{0, 1, 2, 3, 0, 0, 0};
  F32 p = kAdamStart, m(4, 0.0f), v(4, 0.0f);
  for (std::uint64_t t = 1; t <= 3; ++t)
    ASSERT_TRUE(acc::scalar_graph_train_step(kCpu, {values, opcodes, left, right}, ids, 6, p, m, v, t, 0.05f, 0.1f));
  const auto got = adam_bits(p, m, v);
  const std::vector<std::uint32_t> expected = {
      0x3f24550a, 0xbfb0bf35, 0x403eed00, 0xbe17c388, 0xbeb3ed9c, 0x3e18d645,
      0xbc68b042, 0x3f4d868b, 0x3ba47eb8, 0x3a6ca605, 0x374bcbcd, 0x3cd7b323};
  EXPECT_EQ(got, expected) << fmt::format("{{{:#010x}}}", fmt::join(got, ", "));
}

}  // namespace
