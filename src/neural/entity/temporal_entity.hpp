// The temporal entity model: several aligned series (entities, the columns
// of a panel whose rows are time steps) forecast together. Per entity and
// forecast step a ridge decoder is fitted in closed form over a small
// feature vector (the entity's last value, the last cross-entity mean, a
// constant, and attention pools of the entity series and of the mean series
// under fixed queries and keys); forecasts are recursive, each row feeding
// the next step's window.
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

// The forecast refuses more steps times entities than this before
// allocating ("temporal entity forecast would hold more than {} values").
inline constexpr std::uint64_t kMaxTemporalForecastValues = std::uint64_t{1} << 28;

// m = the shortest of the three; z_i = tanh(q_i v_i + k_i); the softmax of z
// (sum floored at 1e-12) pools v. 0 for m = 0.
double attention_pool(std::span<const double> v, std::span<const double> q, std::span<const double> k);

// Gauss-Jordan with partial pivoting (first row on ties); a pivot below
// 1e-12 in magnitude skips its column, entries below 1e-12 are not
// eliminated. Never fails.
std::vector<double> entity_gauss_jordan_solve(std::vector<std::vector<double>> g, std::vector<double> b);

// The 2A + 3 features of entity `entity` over `window` (A = query rows).
std::vector<double> temporal_entity_features(std::span<const std::vector<double>> window, std::size_t entity,
                                             std::span<const std::vector<double>> queries,
                                             std::span<const std::vector<double>> keys);

// Checks in order: the dense selection for `backend` (automatic when none),
// "panel matrix must be non-empty", "panel rows must be finite and have the
// same width", "lookback and horizon must be positive", "panel history must
// exceed lookback", "panel history must exceed lookback plus horizon". On
// the CPU selection the entities are fitted in parallel, each with one Gram
// matrix shared by its steps (the Gram does not depend on the step); other
// selections form the products with two dense calls per entity.
NeuralResult<DeepTemporalEntityArtifact> deep_temporal_entity_fit(std::span<const std::vector<double>> panel,
                                                                  std::uint64_t lookback, std::uint64_t horizon,
                                                                  std::optional<std::string_view> backend);

// `horizon` 0: the artifact's. Refuses, in order, "temporal entity artifact
// last window does not match lookback", an artifact whose other shapes do
// not fit together ("temporal entity artifact shapes do not fit together":
// no entity, a lookback of 0, window rows of another width than entity_count, no decoder
// step, a step with fewer rows than entities, fewer key rows than query
// rows) and a forecast beyond kMaxTemporalForecastValues.
NeuralResult<std::vector<std::vector<double>>> deep_temporal_entity_predict(const DeepTemporalEntityArtifact& artifact,
                                                                            std::uint64_t horizon);

// Text in, compact text out (the artifact; the forecast rows).
NeuralResult<std::string> deep_temporal_entity_fit_value(std::string_view y_json, std::uint64_t lookback,
                                                         std::uint64_t horizon, std::optional<std::string_view> backend);
NeuralResult<std::string> deep_temporal_entity_predict_value(std::string_view artifact_json, std::uint64_t horizon);

namespace detail {
// The fit and forecast with the route chosen by the caller (tests run the
// dense routes on the CPU backend against the host routes).
NeuralResult<DeepTemporalEntityArtifact> temporal_entity_fit_routed(std::span<const std::vector<double>> panel,
                                                                    std::uint64_t lookback, std::uint64_t horizon,
                                                                    accelerator::BackendSelection selection,
                                                                    bool dense_route);
NeuralResult<std::vector<std::vector<double>>> temporal_entity_predict_routed(const DeepTemporalEntityArtifact& artifact,
                                                                              std::uint64_t horizon, bool force_dense);
}  // namespace detail

}  // namespace ostrel::neural
