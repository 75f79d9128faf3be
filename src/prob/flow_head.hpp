// The conditional flow head: the distribution of a model's residual given a
// row of hidden features. Two linear models over the hidden row give a
// location mu and a raw log scale rho; the scale is
//   sigma = max(exp(rho), 1e-6) * residual_scale,
// with residual_scale the root mean square of the fitted residuals (at
// least 1e-9). Despite the name it is not an invertible flow (its metadata
// says so): prediction draws a fixed lattice of samples, reports logistic
// quantiles and, with observed values, the library's scores.
//
// Kept as stored artifacts and callers rely on it:
//  - the scale model is fitted to log1p(|r - mu|), not to a log variance;
//  - draws are a hash of (row, draw) on a lattice of step 0.0002 sigma from
//    mu - sigma to mu + 0.9998 sigma that repeats after 2,000 draws; they are
//    not random samples, so "joint_path_calibration" describes that lattice;
//  - quantiles use the logistic factor 0.5513 (not sqrt(3)/pi), clamped to
//    +-4 sigma;
//  - the tail keys "p05_mean" and "p95_mean" average the first and the last
//    level, whatever the levels are.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "common/json/fwd.hpp"
#include "common/json/writer.hpp"
#include "prob/checks.hpp"

namespace ostrel::prob {

struct ConditionalFlowDistributionHead {
  std::vector<double> quantiles;
  std::uint64_t sample_count = 0;
  std::vector<double> location_weights;  // intercept, then one per hidden column
  std::vector<double> scale_weights;     // same layout, for the raw log scale
  double residual_scale = 0.0;
  std::map<std::string, std::string> metadata;
  accelerator::BackendSelection backend;
  friend bool operator==(const ConditionalFlowDistributionHead&, const ConditionalFlowDistributionHead&) = default;
};
// A missing `backend` reads as the CPU selection; null is refused for every
// float; unknown members are skipped; the array form takes 6 or 7 values.
const common::json::RecordDesc& json_record(const ConditionalFlowDistributionHead*);

struct ConditionalFlowPrediction {
  std::vector<std::vector<double>> samples;               // n rows of S draws
  std::vector<double> log_likelihood;                     // n; zeros without actual
  std::vector<std::vector<double>> marginal_quantiles;    // n rows of Q
  std::vector<std::vector<double>> joint_scenario_paths;  // S paths of n
  std::map<std::string, double> tail_risk_metrics;
  std::map<std::string, double> metrics;  // empty without actual
};
const common::json::RecordDesc& json_record(const ConditionalFlowPrediction*);

using Rows = std::span<const std::vector<double>>;

// Selects the backend for [dense, affine] (absent: "auto") before looking at
// the inputs, checks them, and fits both models.
ProbResult<ConditionalFlowDistributionHead> fit_conditional_flow_head(Rows hidden, std::span<const double> residuals,
                                                                      std::span<const double> quantiles,
                                                                      std::uint64_t sample_count,
                                                                      std::optional<std::string_view> backend);
// The compact artifact text of the fitted head.
ProbResult<std::string> conditional_flow_fit(Rows hidden, std::span<const double> residuals,
                                             std::span<const double> quantiles, std::uint64_t sample_count,
                                             std::optional<std::string_view> backend);

// The head written in an artifact, read tolerantly and taken as it stands;
// prediction checks what it uses.
ProbResult<ConditionalFlowDistributionHead> read_conditional_flow_head(std::string_view text);

ProbResult<ConditionalFlowPrediction> predict_conditional_flow_head(const ConditionalFlowDistributionHead& head,
                                                                    Rows hidden,
                                                                    std::optional<std::span<const double>> actual);
// Reads the artifact, predicts and writes the compact prediction text, kept
// in pieces: it holds every draw twice and can run to hundreds of megabytes.
ProbResult<common::json::TextPieces> conditional_flow_predict(std::string_view artifact, Rows hidden,
                                                 std::optional<std::span<const double>> actual);

// The draw of row i at draw k on the unit lattice: u in [0, 1).
inline double flow_draw_unit(std::uint64_t i, std::uint64_t k) {
  const std::uint64_t h = i * 1103515245ULL + 1103725110ULL + 12345ULL * k;  // wraps
  return static_cast<double>(h % 10000) / 10000.0;
}

}  // namespace ostrel::prob
