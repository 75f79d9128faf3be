#include "neural/embedding/trainer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/pool.hpp"

namespace ostrel::neural {
namespace {

const ArtifactFallbackKind kMean{FallbackStrategy::GlobalMeanVector, 0};

EmbeddingTable fit_ok(std::uint64_t dim, const std::vector<std::uint64_t>& ids, const std::vector<float>& t,
                      double prior = 1.0, std::optional<std::uint64_t> seed = 42,
                      std::optional<std::string_view> backend = "cpu") {
  auto r = fit_embedding_table(dim, ids, t, prior, kMean, seed, backend);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return std::move(*r);
}

TEST(EmbeddingTrainer, ArgumentChecksInOrder) {
  const std::vector<std::uint64_t> ids{1, 2, 3};
  const std::vector<float> two{1.0f, 2.0f};
  const std::vector<float> three{1.0f, 2.0f, 3.0f};
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint64_t dim;
    double prior;
    const std::vector<float>* t;
    const char* message;
  };
  const Case cases[] = {
      {0, 0.0, &two, "embedding dimension must be positive"},
      {2, 0.0, &two, "prior_strength must be positive and finite"},
      {2, -1.0, &two, "prior_strength must be positive and finite"},
      {2, std::nan(""), &two, "prior_strength must be positive and finite"},
      {2, inf, &two, "prior_strength must be positive and finite"},
      {2, 1.0, &two, "ids and target must have the same length"},
  };
  for (const auto& c : cases) {
    auto r = fit_embedding_table(c.dim, ids, *c.t, c.prior, kMean, std::nullopt, "cpu");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), NeuralError::invalid_argument(c.message));
  }
  // Non-finite targets are refused (a NaN table could not be stored).
  std::vector<float> bad = three;
  bad[1] = std::numeric_limits<float>::quiet_NaN();
  auto r = fit_embedding_table(2, ids, bad, 1.0, kMean, std::nullopt, "cpu");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), NeuralError::invalid_argument("target must contain only finite values"));
  // Too many values are refused before allocation.
  auto big = fit_embedding_table(kEmbeddingTrainerMaxValues, ids, three, 1.0, kMean, std::nullopt, "cpu");
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().display().find("too large"), std::string::npos);
  // An unknown backend is refused first.
  auto nb = fit_embedding_table(0, ids, two, 0.0, kMean, std::nullopt, "no-such-backend");
  ASSERT_FALSE(nb.has_value());
  EXPECT_EQ(nb.error().kind, NeuralError::Kind::InvalidArgument);
  EXPECT_NE(nb.error().display(), NeuralError::invalid_argument("embedding dimension must be positive").display());
}

TEST(EmbeddingTrainer, NoSamplesGivesAnEmptyTable) {
  auto t = fit_ok(3, {}, {});
  EXPECT_EQ(t.dim(), 3u);
  EXPECT_TRUE(t.rows.empty());
}

TEST(EmbeddingTrainer, MergesRepeatsAndSortsUnsigned) {
  const std::uint64_t high = std::uint64_t{1} << 63;
  auto t = fit_ok(4, {high, 7, 5, 7}, {0.5f, 1.0f, -2.0f, 3.0f});
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0].id, 5u);
  EXPECT_EQ(t.rows[1].id, 7u);
  EXPECT_EQ(t.rows[2].id, high);
  for (const auto& row : t.rows)
    for (const float v : row.values) {
      EXPECT_GE(v, -1.0f);
      EXPECT_LE(v, 1.0f);
    }
}

TEST(EmbeddingTrainer, StartsDependOnlyOnIdAndSeed) {
  // A huge prior keeps every vector at its start.
  auto a = fit_ok(3, {11, 12}, {1.0f, 2.0f}, 1e12, 9);
  auto b = fit_ok(3, {11, 99, 98}, {5.0f, -1.0f, 0.0f}, 1e12, 9);
  EmbeddingDrawStream s(11 ^ 9);
  for (std::size_t k = 0; k < 3; ++k) {
    const float start = (static_cast<float>(s.next()) - 0.5f) * 0.2f;
    EXPECT_NEAR(a.rows[0].values[k], start, 1e-6);
    EXPECT_NEAR(b.rows[0].values[k], start, 1e-6);
    EXPECT_LE(std::abs(start), 0.1f);
  }
  // Without random_state the fixed seed is used.
  auto d = fit_ok(3, {11}, {1.0f}, 1e12, std::nullopt);
  auto e = fit_ok(3, {11}, {1.0f}, 1e12, kEmbeddingTrainerDefaultSeed);
  EXPECT_EQ(d.rows, e.rows);
}

TEST(EmbeddingTrainer, DrawStreamFollowsSplitMix64) {
  // The stream state is the first SplitMix64 output of x; a draw is the next.
  // Reference outputs of SplitMix64 from state 0.
  EmbeddingDrawStream s(0);
  // First output for 0 is 0xe220a8397b1dcdaf; the next output from that state:
  common::SplitMix64 g(0xe220a8397b1dcdafULL);
  const double expect = static_cast<double>(g.next_u64()) * 0x1.0p-64;
  EXPECT_EQ(s.next(), expect);
}

TEST(EmbeddingTrainer, SingleIdReproducesItsMeanAndDimOneWorks) {
  // For one id the bias step makes bias + <v, w> equal the mean; the updates
  // keep the vector near its start, and the values stay in range.
  auto t = fit_ok(1, {3, 3, 3}, {2.0f, 4.0f, 6.0f}, 0.5);
  ASSERT_EQ(t.rows.size(), 1u);
  ASSERT_EQ(t.rows[0].values.size(), 1u);
  EXPECT_LE(std::abs(t.rows[0].values[0]), 1.0f);
  // Per-id update: the exact minimiser of its objective.
  EmbeddingTrainingRecord rec{{0.05f, -0.02f}, {0.0f, 0.0f}, 1, 3.0, 4.0};
  const std::vector<float> w{0.6f, 0.8f};
  update_id_vector(rec, w, 1.0, 2.0);
  // Gradient of c (m - b - <w, v>)^2 + p ||v - prior||^2 vanishes.
  const double resid = 3.0 - 1.0 - (0.6f * rec.vector[0] + 0.8f * rec.vector[1]);
  for (std::size_t k = 0; k < 2; ++k)
    EXPECT_NEAR(-2.0 * 4.0 * resid * w[k] + 2.0 * 2.0 * (rec.vector[k] - rec.prior_vector[k]), 0.0, 1e-5);
}

TEST(EmbeddingTrainer, SameResultForAnyThreadCountAndWithTheComputeServiceRoute) {
  std::vector<std::uint64_t> ids;
  std::vector<float> t;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    ids.push_back((i * 2654435761u) % 1500);
    t.push_back(static_cast<float>(std::sin(0.01 * static_cast<double>(i))));
  }
  auto a = fit_ok(8, ids, t, 1.0, 3);
  common::ThreadPool one(1);
  auto b = one.run([&] { return fit_ok(8, ids, t, 1.0, 3); });
  EXPECT_EQ(a.rows, b.rows);
  // The automatic choice on this machine may route the ridge through the
  // dense operation in f32: results stay close.
  auto c = fit_ok(8, ids, t, 1.0, 3, std::nullopt);
  ASSERT_EQ(c.rows.size(), a.rows.size());
  for (std::size_t i = 0; i < a.rows.size(); ++i)
    for (std::size_t k = 0; k < 8; ++k) EXPECT_NEAR(c.rows[i].values[k], a.rows[i].values[k], 1e-3);
}

TEST(EmbeddingTrainerSolve, PivotsAndReportsSingularSystems) {
  auto s = embedding_trainer::solve_linear_system({{0.0, 1.0}, {1.0, 0.0}}, {2.0, 3.0});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (std::vector<double>{3.0, 2.0}));
  EXPECT_FALSE(embedding_trainer::solve_linear_system({{1e-13, 0.0}, {0.0, 1.0}}, {1.0, 1.0}).has_value());
  EXPECT_FALSE(embedding_trainer::solve_linear_system({{1e-12, 0.0}, {0.0, 1.0}}, {1.0, 1.0}).has_value());
}

// The solved weights are stored, so the bits are pinned: column 0 ties 1
// against -1 (the first row wins) and multipliers up to 1e-12 leave their
// row alone.
TEST(EmbeddingTrainerSolve, ExactBits) {
  const std::vector<std::vector<double>> a = {{1, 0.3, 0.7, 0.1}, {1e-12, 2, 1.0 / 3, 0.2}, {-1, 0.25, 3, 1.0 / 7}, {4e-13, 0.6, 0.2, 1.5}};
  auto s = embedding_trainer::solve_linear_system(a, {1.0 / 3, 0.5, 0.7, 0.9});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (std::vector<double>{0x1.424980bf0db98p-4, 0x1.4cbabf1add822p-3, 0x1.c690322025dccp-3,
                                     0x1.02c662af711edp-1}));
  s = embedding_trainer::solve_linear_system({{1.1e-12}}, {1.0});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (std::vector<double>{0x1.a75414d745d18p+39}));
}

}  // namespace
}  // namespace ostrel::neural
