// The service residual model: the shared tanh network learns the residual
// (actual value minus baseline) of a service-time estimate from a row's
// features; prediction adds it to new baselines with a central 80 % band
// from the spread of the training residuals.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "neural/deep/records.hpp"
#include "neural/error.hpp"

namespace ostrel::neural {

// The standard normal 0.9 quantile: the band is prediction -/+ this times
// residual_scale.
inline constexpr double kResidualBandQuantile = 1.2815515655446004;

// Trains on the rows that carry an actual value; the others only take part
// in the width check. residual_scale is the population spread of the raw
// training residuals about their mean (not of the fitted errors), so the
// band is calibrated when the features explain little of the residual.
NeuralResult<DeepServiceResidualArtifact> deep_service_residual_fit(std::span<const DeepServiceResidualRow> rows,
                                                                    std::optional<std::string_view> backend);

// No rows give no outputs.
NeuralResult<std::vector<DeepResidualOutput>> deep_service_residual_predict(
    const DeepServiceResidualArtifact& artifact, std::span<const DeepServiceResidualRow> rows);

NeuralResult<std::string> deep_service_residual_fit_value(std::string_view rows_json,
                                                          std::optional<std::string_view> backend);
NeuralResult<std::string> deep_service_residual_predict_value(std::string_view artifact_json,
                                                              std::string_view rows_json);

}  // namespace ostrel::neural
