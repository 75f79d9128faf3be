// The embedding-table trainer: one f32 vector per distinct u64 id from
// (id, target) samples, by alternating closed-form steps (no gradients).
//
// Model: an id's mean target ~ bias + <vector, direction>, each vector pulled
// toward its seeded start with weight prior_strength against the id's sample
// count. 24 rounds of: exact per-id vector updates (parallel over ids), the
// bias, and a dim x dim ridge for the shared direction (on the host, or on
// the compute service's dense operation for large inputs on a GPU backend).
// Only the vectors, clamped to [-1, 1], reach the table.
//
// Ids are visited in ascending order, so the result depends neither on hash
// order nor on the thread count. The direction's ridge is solved by the
// trainer's own Gauss-Jordan elimination; a round whose system is singular
// keeps the previous direction.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "neural/embedding/table.hpp"
#include "neural/error.hpp"

namespace ostrel::neural {

inline constexpr std::uint64_t kEmbeddingTrainerDefaultSeed = 0x6a09e667f3bcc909ULL;
inline constexpr int kEmbeddingTrainerIterations = 24;
// records x dim beyond this is refused before the vectors are allocated
// (two f32 vectors per id: 2 GiB at the limit).
inline constexpr std::uint64_t kEmbeddingTrainerMaxValues = std::uint64_t{1} << 28;

struct EmbeddingTrainingRecord {
  std::vector<float> prior_vector;  // the seeded start, fixed
  std::vector<float> vector;        // the trained embedding
  std::uint64_t id = 0;
  double mean = 0.0;
  double count = 0.0;
};

// Uniform draws in (0, 1) of a SplitMix64 stream started from x: the state is
// SplitMix64's first output for x; a draw is the next output times 2^-64
// (correctly rounded), drawn once more when that is exactly 0.
class EmbeddingDrawStream {
 public:
  explicit EmbeddingDrawStream(std::uint64_t x);
  double next();

 private:
  std::uint64_t state_;
};

// Fails (InvalidArgument) on a backend refusal, dim 0, a prior_strength that
// is not positive and finite, unequal lengths, a non-finite target, too many
// values, or a dense-operation failure; table builder errors pass unchanged.
NeuralResult<EmbeddingTable> fit_embedding_table(std::uint64_t dim, std::span<const std::uint64_t> ids,
                                                 std::span<const float> targets, double prior_strength,
                                                 ArtifactFallbackKind fallback,
                                                 std::optional<std::uint64_t> random_state,
                                                 std::optional<std::string_view> backend);

// The exact minimiser of c (m - b - <w, v>)^2 + p ||v - prior||^2 in v.
void update_id_vector(EmbeddingTrainingRecord& record, std::span<const float> direction, double bias,
                      double prior_strength);

namespace embedding_trainer {
// Gauss-Jordan with partial pivoting (the first row on equal magnitudes);
// nothing when a pivot is 1e-12 or less in magnitude. Rows whose entry is
// 1e-12 or less in magnitude are not eliminated.
std::optional<std::vector<double>> solve_linear_system(std::vector<std::vector<double>> a, std::vector<double> y);
}  // namespace embedding_trainer

}  // namespace ostrel::neural
