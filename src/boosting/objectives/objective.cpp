/*
 * Provides the shared checks and numeric helpers of the boosting objectives, and the binary and
 * multiclass log-loss objectives built on them. Each objective entry point checks targets, raw
 * scores and weights first and returns the error of the first check that fails, so the arithmetic
 * runs only on checked input. Multiclass data is row-major with K values per row, for raw scores
 * and gradient pairs alike; newton_targets takes one output column out of those pairs and turns it
 * into weighted regression targets. transform_scores maps raw scores to probabilities for both
 * objectives.
 */
#include "boosting/objectives/objective.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/pool.hpp"
#include "common/size_math.hpp"

namespace ostrel::boosting {

// Newton step -G / (H + lambda); a non-positive denominator gives 0. Example: G = 4, H = 2, lambda
// = 2 gives -1.
double Objective::leaf_value(double gradient_sum, double hessian_sum, double lambda) const {
  const double d = hessian_sum + lambda;
  return d <= 0.0 ? 0.0 : -gradient_sum / d;
}

CoreResult<std::vector<double>> Objective::negative_gradients(std::span<const double> targets,
                                                              std::span<const double> raw_scores,
                                                              ObjectiveWeights weights,
                                                              GroupSizes group_sizes) const {
  // Any check error from the objective's gradients_hessians is returned unchanged.
  OSTREL_TRY(auto pairs, gradients_hessians(targets, raw_scores, weights, group_sizes));
  std::vector<double> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back(-p.gradient);
  return out;
}

CoreResult<void> check_targets_finite(std::span<const double> targets) {
  for (double y : targets) {
    if (!std::isfinite(y)) return invalid_input("objective targets must be finite");
  }
  return {};
}

CoreResult<void> check_binary_targets(std::span<const double> targets) {
  OSTREL_TRY_VOID(check_targets_finite(targets));
  for (double y : targets) {
    // A target within 1e-12 of 0 or 1 passes and is used as given, not rounded.
    if (!(std::fabs(y) <= 1e-12 || std::fabs(y - 1.0) <= 1e-12)) {
      return invalid_input("binary_logloss targets must be 0 or 1");
    }
  }
  return {};
}

CoreResult<void> check_class_ids(std::span<const double> targets, std::uint64_t n_classes) {
  OSTREL_TRY_VOID(check_targets_finite(targets));
  for (double y : targets) {
    // Example with 3 classes: 0, 1 and 2 pass; 3, -1 and 1.5 fail; -0.0 passes, since it is
    // integral and not below 0.
    if (std::trunc(y) != y || y < 0.0 || !(y < static_cast<double>(n_classes))) {
      return invalid_input(fmt::format("multiclass_logloss targets must be integer class ids in [0, {})", n_classes));
    }
  }
  return {};
}

CoreResult<void> check_raw_scores(std::span<const double> raw_scores, std::size_t n, std::uint64_t dim) {
  const std::optional<std::uint64_t> expected = common::checked_mul(n, dim);
  // raw_scores must hold exactly n × dim values; dim 0 and a product that overflows are rejected
  // before the length is compared.
  if (dim < 1 || !expected || *expected != raw_scores.size()) {
    return invalid_input(fmt::format("raw prediction length {} does not match {} targets with output dimension {}",
                                     raw_scores.size(), n, dim));
  }
  for (double z : raw_scores) {
    if (!std::isfinite(z)) return invalid_input("objective raw predictions must be finite");
  }
  return {};
}

CoreResult<void> check_weights(ObjectiveWeights weights, std::size_t n) {
  // Absent weights mean weight 1 for every row; given weights must match the row count, and -0.0
  // passes.
  if (!weights) return {};
  if (weights->size() != n) {
    return invalid_input(fmt::format("objective weight length {} does not match {} targets", weights->size(), n));
  }
  for (double w : *weights) {
    if (!std::isfinite(w) || w < 0.0) return invalid_input("objective weights must be finite and non-negative");
  }
  return {};
}

double stable_sigmoid(double z) {
  // Each branch only ever exponentiates a non-positive number, so exp cannot overflow on either
  // side of 0.
  if (z >= 0.0) return 1.0 / (1.0 + std::exp(-z));
  const double e = std::exp(z);
  return e / (1.0 + e);
}

namespace {
void softmax_row(const double* z, std::size_t width, double* out) {
  // Subtracting the largest non-NaN value keeps every exponent at or below 0 for finite rows and
  // makes the largest term exactly 1, so the sum is at least 1. Example: z = {1, 2, 3} gives the
  // terms e^-2, e^-1 and 1 before normalising.
  double m = -std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < width; ++j) {
    if (!std::isnan(z[j]) && z[j] > m) m = z[j];
  }
  double s = 0.0;
  for (std::size_t j = 0; j < width; ++j) {
    out[j] = std::exp(z[j] - m);
    s += out[j];
  }
  const double inv = 1.0 / s;
  for (std::size_t j = 0; j < width; ++j) out[j] = out[j] * inv;
}
}  // namespace

CoreResult<std::vector<double>> transform_scores(std::uint8_t code, std::span<const double> raw_scores,
                                                 std::size_t width) {
  // Codes other than 1 and 2 return an unchanged copy of the scores.
  std::vector<double> out(raw_scores.begin(), raw_scores.end());
  if (code == 1) {
    for (double& z : out) z = stable_sigmoid(z);
  } else if (code == 2) {
    if (width < 2 || raw_scores.size() % width != 0) {
      return invalid_input("softmax predictions must be a row-major matrix with at least two outputs");
    }
    for (std::size_t r = 0; r < raw_scores.size(); r += width) softmax_row(raw_scores.data() + r, width, out.data() + r);
  }
  return out;
}

// For output k of interleaved pairs (row i at pairs[i * dim + k]), writes target -g / h and weight
// h; the weighted mean of the targets over a leaf is then -sum(g) / sum(h), the Newton step with
// lambda 0.
void newton_targets(std::span<const GradientPair> pairs, std::size_t dim, std::size_t k, std::span<double> targets,
                    std::span<double> weights) {
  if (dim == 0) return;
  // Only rows that fit all three spans are written; each index writes only its own slot, so rows
  // can be handled in parallel.
  const std::size_t rows = std::min({pairs.size() / dim, targets.size(), weights.size()});
  common::for_each_index(rows, [&](std::size_t i) {
    const auto& p = pairs[i * dim + k];
    // A NaN or tiny hessian is raised to 1e-12, so the division stays finite for a finite g.
    // Example: g = 0.3 and h = 0.25 give target -1.2 and weight 0.25.
    const double h = std::isnan(p.hessian) ? 1e-12 : std::max(p.hessian, 1e-12);
    targets[i] = -p.gradient / h;
    weights[i] = h;
  });
}

// ---- Binary -----------------------------------------------------------------

CoreResult<std::vector<double>> BinaryLoglossObjective::initial_scores(std::span<const double> targets,
                                                                       ObjectiveWeights weights) const {
  OSTREL_TRY_VOID(check_binary_targets(targets));
  OSTREL_TRY_VOID(check_weights(weights, targets.size()));
  // p is the weighted or plain share of positive rows; zero total weight or no rows leaves it at
  // 0.
  double p = 0.0;
  if (weights) {
    double sw = 0.0, swy = 0.0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      swy += (*weights)[i] * targets[i];
      sw += (*weights)[i];
    }
    p = sw > 0.0 ? swy / sw : 0.0;
  } else if (!targets.empty()) {
    double s = 0.0;
    for (double y : targets) s += y;
    p = s / static_cast<double>(targets.size());
  }
  // Clamping keeps the log-odds finite: p = 0 gives about -27.6 instead of minus infinity.
  // Example: 3 positives out of 4 rows give p = 0.75 and score ln 3 ≈ 1.099.
  p = std::min(std::max(p, 1e-12), 1.0 - 1e-12);
  return std::vector<double>{std::log(p / (1.0 - p))};
}

CoreResult<std::vector<GradientPair>> BinaryLoglossObjective::gradients_hessians(std::span<const double> targets,
                                                                                 std::span<const double> raw_scores,
                                                                                 ObjectiveWeights weights,
                                                                                 GroupSizes) const {
  OSTREL_TRY_VOID(check_binary_targets(targets));
  OSTREL_TRY_VOID(check_raw_scores(raw_scores, targets.size(), 1));
  OSTREL_TRY_VOID(check_weights(weights, targets.size()));
  std::vector<GradientPair> out(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const double p = stable_sigmoid(raw_scores[i]);
    const double w = weights ? (*weights)[i] : 1.0;
    // Log-loss derivatives in the raw score, each scaled by the row's weight. Example: z = 0, y =
    // 1 gives p = 0.5, gradient -0.5 and hessian 0.25.
    out[i] = {w * (p - targets[i]), w * p * (1.0 - p)};
  }
  return out;
}

CoreResult<std::vector<double>> BinaryLoglossObjective::transform_predictions(std::span<const double> raw_scores) const {
  return transform_scores(1, raw_scores, 1);
}

CoreResult<std::pair<std::string, double>> BinaryLoglossObjective::loss(std::span<const double> targets,
                                                                        std::span<const double> raw_scores,
                                                                        GroupSizes) const {
  OSTREL_TRY_VOID(check_binary_targets(targets));
  OSTREL_TRY_VOID(check_raw_scores(raw_scores, targets.size(), 1));
  // The loss is an unweighted mean; no rows gives 0.
  if (targets.empty()) return std::pair<std::string, double>{"logloss", 0.0};
  double s = 0.0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Clamping to [1e-15, 1 - 1e-15] keeps both logs finite when the sigmoid rounds to 0 or 1.
    const double p = std::min(std::max(stable_sigmoid(raw_scores[i]), 1e-15), 1.0 - 1e-15);
    const double y = targets[i];
    s += y * std::log(p) + (1.0 - y) * std::log(1.0 - p);
  }
  return std::pair<std::string, double>{"logloss", -(1.0 / static_cast<double>(targets.size())) * s};
}

// ---- Multiclass -------------------------------------------------------------

CoreResult<std::vector<double>> MulticlassLoglossObjective::initial_scores(std::span<const double> targets,
                                                                           ObjectiveWeights weights) const {
  OSTREL_TRY_VOID(check_class_ids(targets, n_classes_));
  OSTREL_TRY_VOID(check_weights(weights, targets.size()));
  std::vector<double> counts(n_classes_, 0.0);
  double total = 0.0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const double w = weights ? (*weights)[i] : 1.0;
    // The class checks above make every target a valid index into counts.
    counts[static_cast<std::size_t>(targets[i])] += w;
    total += w;
  }
  std::vector<double> out(n_classes_, 0.0);
  // Zero total weight leaves every score at 0. Otherwise each score is the log of the class's
  // share, and an absent class is floored at a count of 1e-12. Example: counts {2, 1, 1} give ln
  // 0.5, ln 0.25 and ln 0.25.
  if (total > 0.0 || std::isnan(total)) {
    for (std::size_t k = 0; k < n_classes_; ++k) out[k] = std::log(std::max(counts[k], 1e-12) / total);
  }
  return out;
}

CoreResult<std::vector<GradientPair>> MulticlassLoglossObjective::gradients_hessians(
    std::span<const double> targets, std::span<const double> raw_scores, ObjectiveWeights weights, GroupSizes) const {
  OSTREL_TRY_VOID(check_class_ids(targets, n_classes_));
  OSTREL_TRY_VOID(check_raw_scores(raw_scores, targets.size(), n_classes_));
  OSTREL_TRY_VOID(check_weights(weights, targets.size()));
  const std::size_t k_n = n_classes_;
  std::vector<GradientPair> out(targets.size() * k_n);
  std::vector<double> p(k_n);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    softmax_row(raw_scores.data() + i * k_n, k_n, p.data());
    const double w = weights ? (*weights)[i] : 1.0;
    const auto y = static_cast<std::size_t>(targets[i]);
    for (std::size_t k = 0; k < k_n; ++k) {
      const double ind = k == y ? 1.0 : 0.0;
      // Softmax cross-entropy derivatives per class, with a diagonal hessian. Example: 3 classes
      // with all scores 0 and y = 0 give p = 1/3, gradient -2/3 for class 0 and 1/3 for the
      // others, and hessian 2/9 for each.
      out[i * k_n + k] = {w * (p[k] - ind), w * p[k] * (1.0 - p[k])};
    }
  }
  return out;
}

CoreResult<std::vector<double>> MulticlassLoglossObjective::transform_predictions(
    std::span<const double> raw_scores) const {
  // Fails for fewer than two classes, since softmax needs a width of at least 2.
  return transform_scores(2, raw_scores, n_classes_);
}

CoreResult<std::pair<std::string, double>> MulticlassLoglossObjective::loss(std::span<const double> targets,
                                                                            std::span<const double> raw_scores,
                                                                            GroupSizes) const {
  OSTREL_TRY_VOID(check_class_ids(targets, n_classes_));
  OSTREL_TRY_VOID(check_raw_scores(raw_scores, targets.size(), n_classes_));
  const std::size_t k_n = n_classes_;
  double sum = 0.0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const double* z = raw_scores.data() + i * k_n;
    double m = -std::numeric_limits<double>::infinity();
    // Log-sum-exp with the row maximum subtracted, so exp never overflows on the scores checked
    // finite above.
    for (std::size_t j = 0; j < k_n; ++j) m = std::max(m, z[j]);
    double s = 0.0;
    for (std::size_t j = 0; j < k_n; ++j) s += std::exp(z[j] - m);
    const double p = std::exp(z[static_cast<std::size_t>(targets[i])] - m) / s;
    // The probability is clamped below at 1e-15 so the log stays finite.
    sum += -std::log(std::min(1.0, std::max(p, 1e-15)));
  }
  // A divisor of 1 makes an empty target list score 0.
  const double n = targets.empty() ? 1.0 : static_cast<double>(targets.size());
  return std::pair<std::string, double>{"logloss", sum / n};
}

}  // namespace ostrel::boosting
