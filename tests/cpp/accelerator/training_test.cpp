/*
 * Exercises the CPU AdamW step, row-wise layer normalisation and the tanh-MLP trainer, using
 * worked numbers and the exact error each refused input produces. The MLP tests rely on the
 * parameter layout seen in their recomputations. For width w and hidden width h, there are h*w
 * input weights grouped by hidden unit, then h hidden biases, h output weights and one output
 * bias. Refused calls must leave parameters as they were, and ChecksInOrder pins which check wins
 * when several fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"
#include "accelerator_test_util.hpp"

namespace acc = ostrel::accelerator;

namespace {

TEST(AdamW, OneStep) {
  struct Case {
    float decay, m, v;
  };
  // With decay 1 and p = 1 the effective gradient is 1 + 1*1 = 2, so m = 0.1*2 = 0.2 and v =
  // 0.001*4 = 0.004. The bias-corrected ratio is 1 either way, so p still lands on 0.9.
  for (const Case c : {Case{0.0f, 0.1f, 0.001f}, Case{1.0f, 0.2f, 0.004f}}) {
    F32 p{1}, m{0}, v{0};
    const F32 g{1};
    ASSERT_TRUE(acc::adamw_step(kCpu, p, m, v, g, 1, 0.1f, c.decay).has_value());
    EXPECT_FLOAT_EQ(m[0], c.m);
    EXPECT_FLOAT_EQ(v[0], c.v);
    EXPECT_NEAR(p[0], 0.9f, 1e-6);
  }
}

TEST(AdamW, InvalidStateLeavesArrays) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* label;
    F32 p, m, v, g;
    std::uint64_t step;
    float lr, wd;
  };
  // 2^31 is one past the largest accepted step. A gradient shorter than the parameters, empty
  // arrays, a zero rate, infinite decay and a NaN gradient all share one message.
  const Case cases[] = {
      {"step 0", {1}, {0}, {0}, {1}, 0, 0.1f, 0},
      {"step 2^31", {1}, {0}, {0}, {1}, 2147483648ull, 0.1f, 0},
      {"short gradient", {1, 2}, {0, 0}, {0, 0}, {1}, 1, 0.1f, 0},
      {"empty", {}, {}, {}, {}, 1, 0.1f, 0},
      {"lr zero", {1}, {0}, {0}, {1}, 1, 0.0f, 0},
      {"wd inf", {1}, {0}, {0}, {1}, 1, 0.1f, INFINITY},
      {"nan gradient", {1}, {0}, {0}, {nan}, 1, 0.1f, 0},
  };
  for (auto c : cases) {
    const F32 p0 = c.p;
    auto r = acc::adamw_step(kCpu, c.p, c.m, c.v, c.g, c.step, c.lr, c.wd);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().display(), "invalid AdamW tensor state") << c.label;
    // The parameters must equal their old values exactly, so every check runs before any write.
    EXPECT_EQ(c.p, p0) << c.label;
  }
}

TEST(AdamW, LargeStepPowers) {
  // 0.9^step underflows to 0 for large steps: the bias corrections become 1.
  F32 p{1}, m{0}, v{0};
  const F32 g{1};
  // 2147483647 is the largest accepted step. With both corrections at 1, the step is lr * m /
  // (sqrt(v) + 1e-8), where m = 0.1 and v = 0.001.
  ASSERT_TRUE(acc::adamw_step(kCpu, p, m, v, g, 2147483647, 0.1f, 0).has_value());
  EXPECT_NEAR(p[0], 1.0f - 0.1f * 0.1f / (std::sqrt(0.001f) + 1e-8f), 1e-6);
}

TEST(LayerNorm, Rows) {
  // Two rows of width 2. [1, 3] has mean 2 and variance 1, so it maps to -1/d and 1/d with d =
  // sqrt(1 + 1e-5), before gamma 1 and beta 0 or 0.25 apply.
  auto y = acc::layer_norm(kCpu, F32{1, 3, 5, 5}, 2, 2, F32{1, 1}, F32{0, 0.25f});
  ASSERT_TRUE(y.has_value());
  const float d = std::sqrt(1.0f + 1e-5f);
  EXPECT_EQ((*y)[0], -1.0f / d);
  EXPECT_EQ((*y)[1], 1.0f / d + 0.25f);
  // A constant row normalises to its biases.
  EXPECT_EQ((*y)[2], 0.0f);
  EXPECT_EQ((*y)[3], 0.25f);
}

TEST(LayerNorm, InvalidShapes) {
  struct Case {
    const char* label;
    F32 values;
    std::uint64_t rows, width;
    F32 gamma, beta;
  };
  // Zero width, zero rows, a value count other than rows*width, a short gamma, a rows*width that
  // overflows and a NaN value all get one message.
  const Case cases[] = {
      {"width 0", {}, 1, 0, {}, {}},
      {"rows 0", {}, 0, 2, {1, 1}, {0, 0}},
      {"count", {1, 2, 3}, 2, 2, {1, 1}, {0, 0}},
      {"gamma", {1, 2}, 1, 2, {1}, {0, 0}},
      {"overflow", {}, std::numeric_limits<std::uint64_t>::max(), 2, {1, 1}, {0, 0}},
      {"nan", {1, NAN}, 1, 2, {1, 1}, {0, 0}},
  };
  for (const auto& c : cases) {
    auto y = acc::layer_norm(kCpu, c.values, c.rows, c.width, c.gamma, c.beta);
    ASSERT_FALSE(y.has_value()) << c.label;
    EXPECT_EQ(y.error().display(), "invalid layer-normalization tensor shape or values") << c.label;
  }
}

TEST(TanhMlp, ParameterCount) {
  const std::vector<F32> x{{1, 2, 3}};
  const F32 y{0};
  // Width 3 with 2 hidden units needs 3*2 + 2 + 2 + 1 = 11 parameters; one fewer or one more is
  // refused.
  for (std::size_t count : {10u, 12u}) {
    F32 p(count, 0.1f);
    auto r = acc::train_tanh_mlp(kCpu, acc::row_block(x).view(), y, 2, 1, 0.1f, p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "tanh-MLP parameter vector has an invalid shape or non-finite value");
  }
  F32 p(11, 0.1f);
  EXPECT_TRUE(acc::train_tanh_mlp(kCpu, acc::row_block(x).view(), y, 2, 1, 0.1f, p).has_value());
}

TEST(TanhMlp, ChecksInOrder) {
  const std::string aligned = "tanh-MLP training inputs and targets must be non-empty and aligned";
  const std::string positive = "tanh-MLP input width, hidden width, epochs, and learning rate must be positive";
  const std::string rect = "tanh-MLP training inputs and targets must be finite and rectangular";
  struct Case {
    const char* label;
    std::vector<F32> x;
    F32 y;
    std::uint64_t hidden, epochs;
    float lr;
    std::string error;
  };
  // Non-empty and aligned inputs are checked first. Next come the positive sizes and rate, where
  // NaN counts as not positive and a single empty row means width 0. Then come finiteness and
  // equal row lengths, and the parameter count last.
  const Case cases[] = {
      {"no rows", {}, {}, 1, 1, 0.1f, aligned},
      {"targets", {{1}}, {1, 2}, 1, 1, 0.1f, aligned},
      {"epochs", {{1}}, {1}, 1, 0, 0.1f, positive},
      {"hidden", {{1}}, {1}, 0, 1, 0.1f, positive},
      {"width", {{}}, {1}, 1, 1, 0.1f, positive},
      {"lr", {{1}}, {1}, 1, 1, NAN, positive},
      {"ragged", {{1}, {1, 2}}, {1, 1}, 1, 1, 0.1f, rect},
      {"target nan", {{1}}, {NAN}, 1, 1, 0.1f, rect},
  };
  for (const auto& c : cases) {
    F32 p(1);  // wrong count too: the earlier checks decide
    auto r = acc::train_tanh_mlp(kCpu, acc::row_block(c.x).view(), c.y, c.hidden, c.epochs, c.lr, p);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().display(), c.error) << c.label;
  }
}

TEST(TanhMlp, ExactTargetLeavesParameters) {
  const std::vector<F32> x{{0.5f, -1.0f}};
  F32 p{0.1f, 0.2f, -0.3f, 0.4f, 0.05f, -0.05f, 0.7f, -0.2f, 0.3f};
  // Output of the untouched network for this sample.
  float out = p[8];
  for (int k = 0; k < 2; ++k) {
    float z = p[k * 2] * x[0][0] + p[4 + k];
    z = z + p[k * 2 + 1] * x[0][1];
    out = out + std::tanh(z) * p[6 + k];
  }
  const F32 before = p;
  ASSERT_TRUE(acc::train_tanh_mlp(kCpu, acc::row_block(x).view(), F32{out}, 2, 1, 0.1f, p).has_value());
  EXPECT_EQ(p, before);
}

TEST(TanhMlp, LearnsALine) {
  std::vector<F32> x;
  F32 y;
  for (int i = 0; i < 20; ++i) {
    const float v = static_cast<float>(i) / 10.0f - 1.0f;
    x.push_back({v});
    y.push_back(0.5f * v);
  }
  F32 p{0.3f, -0.2f, 0.1f, 0.1f, 0.2f, -0.1f, 0.0f};  // h = 2, w = 1
  auto loss = [&] {
    double s = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      float out = p[6];
      for (int k = 0; k < 2; ++k) out += std::tanh(p[k] * x[i][0] + p[2 + k]) * p[4 + k];
      s += (out - y[i]) * (out - y[i]);
    }
    return s;
  };
  const double before = loss();
  ASSERT_TRUE(acc::train_tanh_mlp(kCpu, acc::row_block(x).view(), y, 2, 200, 0.05f, p).has_value());
  // 200 epochs at rate 0.05 must cut the squared error below 5% of its starting value.
  EXPECT_LT(loss(), before * 0.05);
}

}  // namespace

namespace {

TEST(TanhMlp, TrainingOptions) {
  const std::vector<F32> x{{1.0f}, {-1.0f}};
  const F32 y{1.0f, 0.0f};
  // One hidden unit on width 1: p[0] is the input weight, p[1] the hidden bias, p[2] the output
  // weight and p[3] the output bias.
  F32 p(4, 0.1f);  // h = 1, w = 1
  struct Case {
    acc::TanhMlpTrainingOptions options;
    std::string error;
  };
  const F32 one_offset{0.5f};
  const F32 nan_offsets{0.5f, NAN};
  // Options hold the loss, the weight decay and per-row offsets. Decay must be finite and at least
  // 0, and offsets, when given, need one finite value per row, here 2.
  const Case cases[] = {
      {{acc::TanhMlpLoss::SquaredError, -1e-4f, {}}, "tanh-MLP weight decay must be finite and non-negative"},
      {{acc::TanhMlpLoss::SquaredError, NAN, {}}, "tanh-MLP weight decay must be finite and non-negative"},
      {{acc::TanhMlpLoss::LogLoss, 0.0f, one_offset}, "tanh-MLP offsets must be finite, one per training row"},
      {{acc::TanhMlpLoss::LogLoss, 0.0f, nan_offsets}, "tanh-MLP offsets must be finite, one per training row"},
  };
  for (const auto& c : cases) {
    auto r = acc::train_tanh_mlp(kCpu, acc::row_block(x).view(), y, 1, 1, 0.1f, p, c.options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.error);
  }
  // On log-loss the output is a logit: it moves towards the labels' sides.
  ASSERT_TRUE(
      acc::train_tanh_mlp(kCpu, acc::row_block(x).view(), y, 1, 300, 0.5f, p, {acc::TanhMlpLoss::LogLoss, 1e-4f, {}}));
  // Recomputes the raw output, with no offset, from the trained parameters; x = 1 carries label 1
  // and x = -1 carries label 0.
  auto logit = [&](float v) { return p[3] + std::tanh(p[0] * v + p[1]) * p[2]; };
  EXPECT_GT(logit(1.0f), 1.0f);
  EXPECT_LT(logit(-1.0f), -1.0f);
}

}  // namespace
