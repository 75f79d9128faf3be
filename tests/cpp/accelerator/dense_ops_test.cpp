/*
 * Tests the CPU dense operations and the backend dispatch report: a dense layer y = xW + b, f64
 * affine scores, sigmoid scores of embedding-row pairs, and pairwise squared distances. Inputs are
 * built as nested vectors, turned into row blocks and passed as views; failures are compared by
 * their display text. The ChecksInOrder tests choose inputs that break two rules at once, which
 * pins down which check runs first. The dense layer is also compared bit for bit with a scalar
 * reference over shapes chosen to leave row and column tails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"
#include "accelerator_test_util.hpp"

namespace acc = ostrel::accelerator;

namespace {

// Used to build non-finite weights and embeddings for the rejection cases.
constexpr float kInf = std::numeric_limits<float>::infinity();

using Rows = std::vector<std::vector<float>>;

// Copies out the raw bit pattern, so the comparison tells +0 from -0 and needs exact rounding
// rather than float equality.
std::uint32_t bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// A request for zero elements is reported with a length of 1, and its checksum matches the
// expected value of 0.
TEST(DispatchReport, CpuChecksums) {
  auto report = acc::dispatch_report("cpu", 0);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->len, 1u);
  EXPECT_EQ(report->checksum, 0.0);
  EXPECT_EQ(report->expected_checksum, 0.0);
  EXPECT_EQ(report->operation, "vector_add_f32");
  EXPECT_FALSE(report->accelerated);

  // With no request, the report reads "auto", selects cpu and uses 4096 elements; the test checks
  // that the computed checksum equals the expected one.
  report = acc::dispatch_report(std::nullopt);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->requested, "auto");
  EXPECT_EQ(report->selected, "cpu");
  EXPECT_EQ(report->len, 4096u);
  EXPECT_EQ(report->checksum, 16773120.0);
  EXPECT_EQ(report->expected_checksum, 16773120.0);
  EXPECT_GE(report->elapsed_ms, 0.0);
}

// The refusal text lists the backends built in; webgpu, when present, is taken to be the last
// entry of available_backends.
TEST(DispatchReport, SelectionFailureUnchanged) {
  const bool webgpu = acc::available_backends().back() == "webgpu";
  auto report = acc::dispatch_report("rocm", 8);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().display(), std::string("requested compute backend rocm is not available in this build; "
                                                  "available backends: ") +
                                          (webgpu ? "cpu, webgpu" : "cpu"));
}

// W is stored input-major (index k*n + j) and is the identity here, so y = (1, 2) + (0.5, -0.5) =
// (1.5, 1.5).
TEST(DenseLayer, SmallExample) {
  const Rows x{{1, 2}};
  const std::vector<float> w{1, 0, 0, 1}, b{0.5f, -0.5f};
  auto y = acc::dense_layer(kCpu, acc::row_block(x).view(), w, b);
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(*y, acc::row_block(Rows{{1.5f, 1.5f}}));
}

// The order shown is: an empty feature list, then empty biases or an empty first row, then the
// weight count, and only then finiteness and raggedness. The NaN case has 3 weights where 2*2 = 4
// are needed, so it fails on the count.
TEST(DenseLayer, ChecksInOrder) {
  struct Case {
    const char* label;
    Rows x;
    std::vector<float> w, b;
    std::string error;
  };
  const std::string rect = "dense layer inputs must be finite and rectangular";
  const std::string wcount = "dense layer weights length must equal input width times output width";
  const Case cases[] = {
      {"no rows", {}, {1}, {1}, "dense layer features cannot be empty"},
      {"no biases", {{1}}, {}, {}, "dense layer features and biases must be non-empty"},
      {"empty first row", {{}}, {}, {1}, "dense layer features and biases must be non-empty"},
      {"weight count before finiteness", {{kNaN, 1}}, {1, 2, 3}, {0, 0}, wcount},
      {"ragged row", {{1, 2}, {1}}, {1, 2}, {0}, rect},
      {"nan feature", {{1, kNaN}}, {1, 2}, {0}, rect},
      {"inf weight", {{1, 2}}, {1, kInf}, {0}, rect},
      {"nan bias", {{1, 2}}, {1, 2}, {kNaN}, rect},
  };
  for (const auto& c : cases) {
    auto y = acc::dense_layer(kCpu, acc::row_block(c.x).view(), c.w, c.b);
    ASSERT_FALSE(y.has_value()) << c.label;
    EXPECT_EQ(y.error().display(), c.error) << c.label;
  }
}

// Every output starts at its bias and adds x*W in ascending k, f32, no
// fusion: the vectorised kernel must match this loop bit for bit.
Rows reference_dense(const Rows& x, const std::vector<float>& w, const std::vector<float>& b) {
  // The output width comes from the bias count, and weights are read at k*n + j.
  const std::size_t n = b.size();
  Rows out;
  for (const auto& row : x) {
    std::vector<float> y(n);
    for (std::size_t j = 0; j < n; ++j) {
      // Each output starts from its own bias, and the volatile variables make every product and
      // sum a separate f32 rounding, in ascending k.
      volatile float acc = b[j];
      for (std::size_t k = 0; k < row.size(); ++k) {
        volatile float p = row[k] * w[k * n + j];
        acc = acc + p;
      }
      y[j] = acc;
    }
    out.push_back(std::move(y));
  }
  return out;
}

// Shapes are rows by inputs by outputs; the error message names the shape and the first element
// that differs.
TEST(DenseLayer, MatchesReferenceBitForBit) {
  std::mt19937 gen(7);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  // Shapes around the tile sizes: row tails, column tails, one column.
  const std::size_t shapes[][3] = {{1, 1, 1}, {3, 5, 7}, {9, 17, 33}, {50, 64, 31}, {97, 13, 70}, {130, 40, 100}};
  // Each shape gets fresh normal samples from the same generator, so the data depends on the order
  // of the shapes.
  for (const auto& s : shapes) {
    Rows x(s[0], std::vector<float>(s[1]));
    for (auto& row : x)
      for (auto& v : row) v = dist(gen);
    std::vector<float> w(s[1] * s[2]), b(s[2]);
    for (auto& v : w) v = dist(gen);
    for (auto& v : b) v = dist(gen);
    auto y = acc::dense_layer(kCpu, acc::row_block(x).view(), w, b);
    ASSERT_TRUE(y.has_value());
    const Rows expected = reference_dense(x, w, b);
    ASSERT_EQ(y->rows(), expected.size());
    ASSERT_EQ(y->columns(), s[2]);
    for (std::size_t r = 0; r < expected.size(); ++r) {
      for (std::size_t j = 0; j < s[2]; ++j)
        ASSERT_EQ(bits((*y)[r][j]), bits(expected[r][j])) << s[0] << "x" << s[1] << "x" << s[2] << " at " << r << "," << j;
    }
  }
}

// Each row's score is the sum of (x - mean) times weight, plus that row's own intercept. Row 0
// gives 0*2 + 1*(-1) + 0.5 = -0.5, and row 1 gives 2*2 + 4*(-1) - 0.5 = -0.5.
TEST(AffineScores, ComputesInF64) {
  const std::vector<std::vector<double>> x{{1, 2}, {3, 5}};
  const std::vector<double> mean{1, 1}, weight{2, -1}, intercept{0.5, -0.5};
  auto s = acc::affine_scores(kCpu, acc::row_block(x).view(), mean, weight, intercept);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (std::vector<double>{-0.5, -0.5}));
}

// The order shown is: empty rows, mean and weight widths equal and nonzero, one intercept per row,
// finite parameters, and last the length and finiteness of each row. The intercept case holds a
// NaN mean but 2 intercepts for 3 rows, so the count error wins.
TEST(AffineScores, ChecksInOrder) {
  const double nan = std::nan("");
  struct Case {
    const char* label;
    std::vector<std::vector<double>> x;
    std::vector<double> mean, weight, intercept;
    std::string error;
  };
  const Case cases[] = {
      {"no rows", {}, {1}, {1}, {}, "affine score features cannot be empty"},
      {"width mismatch", {{1}}, {1, 2}, {1}, {0}, "affine score means and weights must have the same nonzero width"},
      {"empty width", {{1}}, {}, {}, {0}, "affine score means and weights must have the same nonzero width"},
      {"intercepts before finiteness", {{1}, {2}, {3}}, {nan}, {1}, {0, 0},
       "affine score intercepts length must match row count"},
      {"nan mean", {{1}}, {nan}, {1}, {0}, "affine score parameters must be finite"},
      {"inf intercept", {{1}}, {0}, {1}, {INFINITY}, "affine score parameters must be finite"},
      {"short row", {{1, 2}, {1}}, {0, 0}, {1, 1}, {0, 0},
       "affine score feature rows must be finite and match parameter width"},
      {"nan feature", {{nan}}, {0}, {1}, {0}, "affine score feature rows must be finite and match parameter width"},
  };
  for (const auto& c : cases) {
    auto s = acc::affine_scores(kCpu, acc::row_block(c.x).view(), c.mean, c.weight, c.intercept);
    ASSERT_FALSE(s.has_value()) << c.label;
    EXPECT_EQ(s.error().display(), c.error) << c.label;
  }
}

TEST(PairScoring, Results) {
  const Rows zeros{{0, 0}, {0, 0}};
  const std::vector<acc::RowPair> pair{{0, 1}};
  auto s = acc::pair_sigmoid_scores(kCpu, acc::row_block(zeros).view(), pair);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, std::vector<double>{0.5});

  const Rows e{{1, 2}, {0.5f, -1}};
  const std::vector<acc::RowPair> pairs{{0, 1}, {0, 0}};
  s = acc::pair_sigmoid_scores(kCpu, acc::row_block(e).view(), pairs);
  ASSERT_TRUE(s.has_value());
  EXPECT_DOUBLE_EQ((*s)[0], 1.0 / (std::exp(1.5) + 1.0));
  EXPECT_DOUBLE_EQ((*s)[1], 1.0 / (std::exp(-5.0) + 1.0));
}

// With no pairs, any selected backend returns an empty result at once, without checking the
// ragged, NaN-holding embeddings.
TEST(PairScoring, NoPairsSkipsChecks) {
  const Rows ragged{{1, kNaN}, {}};
  for (const char* backend : {"cpu", "metal", "webgpu"}) {
    const acc::BackendSelection sel{"cpu", backend, {"cpu"}};
    auto s = acc::pair_sigmoid_scores(sel, acc::row_block(ragged).view(), {});
    ASSERT_TRUE(s.has_value()) << backend;
    EXPECT_TRUE(s->empty());
  }
  // Refusals still apply.
  const acc::BackendSelection rocm{"rocm", "rocm", {"cpu"}};
  // A selection naming rocm is refused even with no pairs to score.
  auto s = acc::pair_sigmoid_scores(rocm, acc::row_block(ragged).view(), {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().display(), "ROCm pair scoring is not available in this build");
}

// The ragged case also carries out-of-range ids {9, 9}, yet it reports the shape error, so the
// shape check runs before the id check; the width check looks at the first row, which is empty in
// the zero-width case.
TEST(PairScoring, ChecksInOrder) {
  struct Case {
    const char* label;
    Rows e;
    std::vector<acc::RowPair> pairs;
    std::string error;
  };
  const Case cases[] = {
      {"no rows", {}, {}, "pair scoring embeddings cannot be empty"},
      {"zero width", {{}, {1}}, {{0, 0}}, "pair scoring embeddings must have nonzero width"},
      {"ragged", {{1}, {1, 2}}, {{9, 9}}, "pair scoring embeddings must be finite and rectangular"},
      {"inf", {{1}, {kInf}}, {{0, 0}}, "pair scoring embeddings must be finite and rectangular"},
      {"index", {{1}, {2}}, {{0, 2}}, "pair scoring node ids must be within the embedding table"},
  };
  for (const auto& c : cases) {
    auto s = acc::pair_sigmoid_scores(kCpu, acc::row_block(c.e).view(), c.pairs);
    ASSERT_FALSE(s.has_value()) << c.label;
    EXPECT_EQ(s.error().display(), c.error) << c.label;
  }
}

// The pair (0.1, 0.7, 0.3) to the origin gives 0.01 + 0.49 + 0.09, and (1, 2, 3) to the origin
// gives 1 + 4 + 9 = 14; the loop over flat() checks that no entry is negative.
TEST(PairwiseDistances, NeverNegativeAndCorrect) {
  const Rows left{{0.1f, 0.7f, 0.3f}, {1, 2, 3}};
  const Rows right{{0.1f, 0.7f, 0.3f}, {0, 0, 0}};
  auto d = acc::pairwise_squared_distances(kCpu, acc::row_block(left).view(), acc::row_block(right).view());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)[0][0], 0.0f);  // self distance, clamped if rounding goes below
  EXPECT_NEAR((*d)[0][1], 0.01f + 0.49f + 0.09f, 1e-6);
  EXPECT_NEAR((*d)[1][1], 14.0f, 1e-5);
  for (const float v : d->flat()) EXPECT_GE(v, 0.0f);
}

// A cuda selection still succeeds when either side is empty: the result is 3 by 0, or empty, so
// nothing reaches a backend.
TEST(PairwiseDistances, EmptySidesNeverDispatch) {
  const acc::BackendSelection cuda{"cuda", "cuda", {"cpu"}};
  const Rows three{{1}, {2}, {3}};
  auto d = acc::pairwise_squared_distances(cuda, acc::row_block(three).view(), acc::MatrixView<const float>{});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->rows(), 3u);
  EXPECT_EQ(d->columns(), 0u);
  d = acc::pairwise_squared_distances(cuda, acc::MatrixView<const float>{}, acc::row_block(three).view());
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->empty());
}

// Distances go through the dense layer, so its errors show up here unchanged. Squaring 1e20
// exceeds the f32 range, which makes the bias infinite, and a rocm selection draws the dense
// layer's own refusal text.
TEST(PairwiseDistances, Failures) {
  const std::string shape = "pairwise-distance inputs must be finite rectangular matrices with matching nonzero widths";
  struct Case {
    const char* label;
    Rows left, right;
    acc::BackendSelection sel;
    std::string error;
  };
  const Case cases[] = {
      {"zero width", {{}}, {{}}, kCpu, shape},
      {"width mismatch", {{1, 2}}, {{1}}, kCpu, shape},
      {"nan right", {{1}}, {{kNaN}}, kCpu, shape},
      // A bias that overflows to infinity fails the dense layer's check.
      {"overflowing bias", {{1}}, {{1e20f}}, kCpu, "dense layer inputs must be finite and rectangular"},
      {"dense refusal", {{1}}, {{1}}, {"rocm", "rocm", {}}, "ROCm dense layer scoring is not available in this build"},
  };
  for (const auto& c : cases) {
    auto d = acc::pairwise_squared_distances(c.sel, acc::row_block(c.left).view(), acc::row_block(c.right).view());
    ASSERT_FALSE(d.has_value()) << c.label;
    EXPECT_EQ(d.error().display(), c.error) << c.label;
  }
}

}  // namespace
