// The response curve model: a response as the shared tanh network of a
// row's features plus one linear slope in a candidate value, whose sign an
// optional monotone mode fixes. The network is trained with the slope term
// as a fixed per-row offset, so the stored network (features only) is the
// one that was trained.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "neural/deep/records.hpp"
#include "neural/error.hpp"

namespace ostrel::neural {

// "response rows cannot be empty", "response rows must contain at least one
// feature", then per row "all response feature rows must be finite and have
// the same width", "candidate values must be finite", and with
// `require_response` "fit rows must include response values" and "response
// values must be finite".
NeuralResult<void> validate_response_rows(std::span<const DeepResponseRow> rows, bool require_response);

// `response_type` "binary" trains on the log-loss (a probability), any
// other text on squared error. `monotone`: none, "increasing" or
// "decreasing"; anything else fails with "unknown monotone mode {}".
NeuralResult<DeepResponseArtifact> deep_response_curve_fit(std::span<const DeepResponseRow> rows,
                                                           std::string_view response_type,
                                                           std::optional<std::string_view> monotone,
                                                           std::optional<std::string_view> backend);

NeuralResult<std::vector<DeepResponseOutputRow>> deep_response_curve_predict(const DeepResponseArtifact& artifact,
                                                                             std::span<const DeepResponseRow> rows);

NeuralResult<std::string> deep_response_curve_fit_value(std::string_view rows_json, std::string_view response_type,
                                                        std::optional<std::string_view> monotone,
                                                        std::optional<std::string_view> backend);
NeuralResult<std::string> deep_response_curve_predict_value(std::string_view artifact_json,
                                                            std::string_view rows_json);

}  // namespace ostrel::neural
