// The directional pair models: a numeric target for a directed pair of
// entities (source, target) from the pair's ids, an optional timestamp and
// numeric features. Four architectures behind one dispatch:
// "shrinkage_effects" (a global mean plus shrunk pair, source and target
// effects and one slope per feature), "pair_embedding_mlp" (id and hashed
// pair-bucket embeddings with a feature projection, one tanh hidden layer,
// trained per sample with AdamW on the host) and "pair_temporal_ssm" /
// "pair_regime_moe" (that network on rows with derived features appended).
//
// Ids holding the pair separator "->" are refused: the pair key
// "{source}->{target}" would let two different pairs share one effect.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "neural/deep/records.hpp"
#include "neural/error.hpp"

namespace ostrel::neural {

// "{source_id}->{target_id}".
std::string pair_key(std::string_view source_id, std::string_view target_id);

// 0 when bucket_count < 2, else text_hash64(pair key) mod (bucket_count - 1) + 1.
std::uint64_t pair_bucket_index(std::string_view source_id, std::string_view target_id, std::uint64_t bucket_count);

// A network larger than this many parameters is refused before anything is
// allocated (with its optimiser moments it would need 32 bytes each).
inline constexpr std::uint64_t kMaxPairNetworkParameters = std::uint64_t{1} << 26;

// ---- shrinkage effects ----

// Checks in order over all rows: "directional pair rows cannot be empty",
// "directional pair fit rows must include target values", "all directional
// pair feature rows must have the same width", then "directional pair
// features and targets must be finite" (an artifact holding a non-finite
// mean or slope could not be read back).
NeuralResult<DeepDirectionalPairArtifact> fit_shrinkage_effects(std::span<const DeepDirectionalPairRow> rows,
                                                                const DirectionalPairFitOptions& options);
// intercept + pair + source + target effects (0 for unseen keys), plus the
// feature correction through the affine operation when there are slopes.
NeuralResult<std::vector<double>> score_shrinkage_effects(const DeepDirectionalPairArtifact& artifact,
                                                          std::span<const DeepDirectionalPairRow> rows);

// ---- pair embedding network ----

struct PairForward {
  std::vector<double> z;  // network input: s, t, b, s - t, s * t, [projection]
  std::vector<double> h;  // hidden activations
  double prediction = 0.0;
};

// The forward pass in f64 with source index a, target index c, bucket k (an
// index beyond its table takes the table's first row).
PairForward pair_embedding_forward(const DeepDirectionalPairRow& row, std::span<const double> feature_means,
                                   std::uint64_t a, std::uint64_t c, std::uint64_t k, double output_bias,
                                   const DeepDirectionalPairArtifact& tables);

// Checks in order: the row checks ("directional pair rows cannot be empty",
// "... must include target values", "all directional pair feature rows must
// be finite and have the same width"), "embedding_dim, hidden_dim, and
// pair_bucket_count must be positive", "learning_rate, weight_decay, and
// gradient_clip must be finite and gradient_clip not negative", then the
// parameter count against kMaxPairNetworkParameters ("directional pair
// network would hold more than 67108864 parameters"). Every parameter keeps
// its own AdamW moments and step count; back-propagation reads the hidden
// weights as they were before the step's update. Stops between epochs for
// a pending interrupt.
NeuralResult<DeepDirectionalPairArtifact> fit_pair_embedding_network(std::span<const DeepDirectionalPairRow> rows,
                                                                     const DirectionalPairFitOptions& options);

// Scores through two dense operations (f32) on the artifact's backend, or
// on the CPU below 16384 hidden multiply-adds. Refuses tables that do not
// fit together ("directional pair artifact tables do not fit together") and
// rows of another feature count than the fitted one ("directional pair rows
// must have {} features, as the fitted model").
NeuralResult<std::vector<double>> score_pair_embedding_network(const DeepDirectionalPairArtifact& artifact,
                                                               std::span<const DeepDirectionalPairRow> rows);

// ---- row expansions ----

// "pair_temporal_ssm": d, sin(d / 7), cos(d / 7), sin(d / 30) appended, d the
// timestamp in days (0 without one); sin(d / 7) has a period of 2*pi*7 days,
// not a week. "pair_regime_moe": u(source), u(target), u(pair key), the mean
// absolute feature and the self-pair flag, u = text_hash64 * 2^-64. Other
// names: the rows unchanged.
std::vector<DeepDirectionalPairRow> expand_pair_rows(std::span<const DeepDirectionalPairRow> rows,
                                                     std::string_view architecture);
NeuralResult<DeepDirectionalPairArtifact> fit_expanded_pair_network(std::span<const DeepDirectionalPairRow> rows,
                                                                    const DirectionalPairFitOptions& options);

// ---- entry points ----

// The dense selection for `backend` (automatic when none), the architecture
// name (exact), the loss ("unsupported directional pair loss {}": every
// architecture minimises squared error), the ids, then the architecture's
// fit; the artifact carries the fit's selection.
NeuralResult<DeepDirectionalPairArtifact> deep_directional_pair_fit(std::span<const DeepDirectionalPairRow> rows,
                                                                    const DirectionalPairFitOptions& options,
                                                                    std::optional<std::string_view> backend);
// "directional pair rows cannot be empty", the architecture ("unknown
// directional pair architecture {}" for a name outside the four), the ids,
// then the architecture's scoring.
NeuralResult<std::vector<double>> deep_directional_pair_predict_artifact(const DeepDirectionalPairArtifact& artifact,
                                                                         std::span<const DeepDirectionalPairRow> rows);
// Fits the default options on the rows and scores the same rows.
NeuralResult<std::vector<double>> deep_directional_pair_predict(std::span<const DeepDirectionalPairRow> rows);

// Text in: rows, options (none: the defaults), artifact. The fit gives the
// compact artifact text.
NeuralResult<std::string> deep_directional_pair_fit_value(std::string_view rows_json,
                                                          std::optional<std::string_view> options_json,
                                                          std::optional<std::string_view> backend);
NeuralResult<std::vector<double>> deep_directional_pair_predict_artifact_value(std::string_view artifact_json,
                                                                               std::string_view rows_json);
NeuralResult<std::vector<double>> deep_directional_pair_predict_value(std::string_view rows_json);

}  // namespace ostrel::neural
