/*
 * Supplies the numeric pieces a boosting fit uses for regression losses. It covers residuals per
 * loss variant, a weighted mean, median or quantile as the starting prediction, and pinball or
 * absolute leaf losses centred on the leaf's weighted quantile. It also has a log transform of
 * targets, an expm1 output transform, the in-place prediction update after each tree, and
 * Huber-style down-weights. `weighted_quantile` sits under the median, the quantile start and both
 * leaf losses. Several loops run through common::for_each_index or for_blocks.
 */
#include "boosting/loss/regression_loss.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "common/pool.hpp"
#include "boosting/tree/evaluate.hpp"
#include "boosting/numeric.hpp"

namespace ostrel::boosting {

namespace {

// The residual is chosen by the variant index: index 2 clips y - p to [-delta, delta], and any
// index above 3 returns the quantile sign term. For example, with alpha 0.9, y = 5 and p = 3 give
// 0.9, and y = 2 gives -0.1.
double residual(const LossConfig& loss, double y, double p) {
  switch (loss.index()) {
    case 0:  // L2
    case 1:  // L1: the leaf rule, not the residual, makes it absolute
    case 3:  // LogL2 (on transformed targets)
      return y - p;
    case 2: {  // Huber
      const double delta = std::get<HuberLossConfig>(loss).delta;
      return std::min(std::max(y - p, -delta), delta);
    }
    default: {  // Quantile
      const double alpha = std::get<QuantileLossConfig>(loss).alpha;
      return y > p ? alpha : alpha - 1.0;
    }
  }
}

}  // namespace

// A present but empty span with n = 0 passes and returns an empty vector.
CoreResult<std::vector<double>> resolve_sample_weights(OptionalWeights weights, std::size_t n) {
  if (!weights) return std::vector<double>(n, 1.0);
  if (weights->size() != n) return invalid_input("sample_weight length must match y");
  for (double w : *weights) {
    if (!finite_non_negative(w)) return invalid_input("sample weights must be finite and non-negative");
  }
  return std::vector<double>(weights->begin(), weights->end());
}

void loss_residuals(const LossConfig& loss, std::span<const double> targets, std::span<const double> predictions,
                    std::span<double> out) {
  const std::size_t n = std::min({targets.size(), predictions.size(), out.size()});
  common::for_each_index(n, [&](std::size_t i) { out[i] = residual(loss, targets[i], predictions[i]); });
}

// Targets are checked for every loss. Weight length and values are checked here only for indices
// 0, 3 and 4; indices 1 and 2 pass weights on unchecked.
CoreResult<double> initial_prediction(const LossConfig& loss, std::span<const double> targets,
                                      OptionalWeights weights) {
  for (double y : targets) {
    if (!std::isfinite(y)) return invalid_input("objective targets must be finite");
  }
  const auto tag = loss.index();
  if (const auto* q = std::get_if<QuantileLossConfig>(&loss)) {
    if (!(std::isfinite(q->alpha) && q->alpha > 0.0 && q->alpha < 1.0)) {
      return invalid_input("quantile alpha must be finite and in (0, 1)");
    }
  }
  if (weights && (tag == 0 || tag == 3 || tag == 4)) {
    if (weights->size() != targets.size()) {
      return invalid_input(
          fmt::format("objective weight length {} does not match {} targets", weights->size(), targets.size()));
    }
    for (double w : *weights) {
      if (!finite_non_negative(w)) return invalid_input("objective weights must be finite and non-negative");
    }
  }
  switch (tag) {
    case 1: return weighted_median(targets, weights);
    case 4: {
      const double alpha = std::get<QuantileLossConfig>(loss).alpha;
      if (weights) return weighted_quantile(targets, *weights, alpha);
      const std::vector<double> ones(targets.size(), 1.0);
      return weighted_quantile(targets, ones, alpha);
    }
    default: {
      // Outside indices 1 and 4, the start is the weighted mean. It is 0 for empty targets or a
      // zero total weight.
      if (targets.empty()) return 0.0;
      if (weights) {
        double sw = 0.0, swy = 0.0;
        const std::size_t n = std::min(targets.size(), weights->size());
        for (std::size_t i = 0; i < n; ++i) {
          swy += (*weights)[i] * targets[i];
          sw += (*weights)[i];
        }
        return sw == 0.0 ? 0.0 : swy / sw;
      }
      double s = 0.0;
      for (double y : targets) s += y;
      return s / static_cast<double>(targets.size());
    }
  }
}

// Rows with non-finite values, non-finite weights, or weights at or below zero are dropped. The
// result is the first value in sorted order whose running weight reaches q times the total. For
// example, values {3,1,2} with unit weights and q = 0.5 give target 1.5; the running sums 1, 2
// over 1, 2, 3 return 2. If nothing is kept, the result is 0.
double weighted_quantile(std::span<const double> values, std::span<const double> weights, double q) {
  if (values.empty()) return 0.0;
  const std::size_t n = std::min(values.size(), weights.size());
  // (total-order key, input position) pairs are distinct, so sorting them is
  // the stable sort by value: equal values keep their input order. Held per
  // thread: leaves and split scores call this for every node.
  thread_local std::vector<std::pair<std::int64_t, std::size_t>> keyed;
  keyed.clear();
  keyed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = values[i];
    const double w = weights[i];
    if (std::isfinite(v) && std::isfinite(w) && w > 0.0) keyed.emplace_back(total_order_key(v), i);
  }
  if (keyed.empty()) return 0.0;
  // Whole weights summing below 2^53 add exactly in any order: the total and
  // every running sum are then the sorted walk's own, and the crossing can be
  // found by selection (linear) instead of a full sort.
  {
    double total = 0.0;
    bool whole = true;
    for (const auto& k : keyed) {
      const double w = weights[k.second];
      whole = whole && w == std::trunc(w);
      total += w;
    }
    if (whole && total < 9007199254740992.0) {
      // q is clamped to [0, 1] before scaling, so q outside that range acts like the nearest end.
      const double target = std::min(1.0, std::max(0.0, q)) * total;
      // Every position before lo has a running sum below target; base is
      // the running sum just before lo.
      std::size_t lo = 0, hi = keyed.size();
      double base = 0.0;
      // Bisection by selection: nth_element places position mid so that everything in [lo, mid)
      // sorts before it. The weights of that part plus base give the running sum before mid, which
      // decides whether the crossing is left of, at, or right of mid. Ranges of 32 or fewer are
      // simply sorted.
      while (hi - lo > 32) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const auto first = keyed.begin();
        std::nth_element(first + static_cast<std::ptrdiff_t>(lo), first + static_cast<std::ptrdiff_t>(mid),
                         first + static_cast<std::ptrdiff_t>(hi));
        double below = base;
        for (std::size_t j = lo; j < mid; ++j) below += weights[keyed[j].second];
        if (below >= target) {
          hi = mid;
          continue;
        }
        const double through = below + weights[keyed[mid].second];
        if (through >= target) return values[keyed[mid].second];
        base = through;
        lo = mid + 1;
      }
      std::sort(keyed.begin() + static_cast<std::ptrdiff_t>(lo), keyed.begin() + static_cast<std::ptrdiff_t>(hi));
      double running = base;
      for (std::size_t j = lo; j < hi; ++j) {
        running += weights[keyed[j].second];
        if (running >= target) return values[keyed[j].second];
      }
      return values.back();
    }
  }
  // General path, used for fractional weights or large totals: a full sort, then one walk that
  // finds the crossing.
  std::sort(keyed.begin(), keyed.end());
  double total = 0.0;
  for (const auto& k : keyed) total += weights[k.second];
  const double target = std::min(1.0, std::max(0.0, q)) * total;
  double running = 0.0;
  for (const auto& k : keyed) {
    running += weights[k.second];
    if (running >= target) return values[k.second];
  }
  return values.back();
}

double weighted_median(std::span<const double> values, OptionalWeights weights) {
  if (weights) return weighted_quantile(values, *weights, 0.5);
  const std::vector<double> ones(values.size(), 1.0);
  return weighted_quantile(values, ones, 0.5);
}

namespace {
// Copies the leaf's residuals and weights and centres them at their weighted q-quantile. It then
// sums weight times term over each centred residual. An empty leaf gives 0.
template <class F>
double leaf_loss(std::span<const double> residuals, std::span<const double> weights,
                 std::span<const std::size_t> leaf_rows, double q, F&& term) {
  if (leaf_rows.empty()) return 0.0;
  std::vector<double> r, w;
  r.reserve(leaf_rows.size());
  w.reserve(leaf_rows.size());
  for (std::size_t i : leaf_rows) {
    r.push_back(residuals[i]);
    w.push_back(weights[i]);
  }
  const double center = weighted_quantile(r, w, q);
  double sum = 0.0;
  for (std::size_t k = 0; k < r.size(); ++k) sum += term(r[k] - center) * w[k];
  return sum;
}
}  // namespace

double quantile_leaf_loss(std::span<const double> residuals, std::span<const double> weights,
                          std::span<const std::size_t> leaf_rows, double alpha) {
  return leaf_loss(residuals, weights, leaf_rows, alpha,
                   [alpha](double d) { return (d >= 0.0 ? alpha : alpha - 1.0) * d; });
}

double absolute_leaf_loss(std::span<const double> residuals, std::span<const double> weights,
                          std::span<const std::size_t> leaf_rows) {
  return leaf_loss(residuals, weights, leaf_rows, 0.5, [](double d) { return std::fabs(d); });
}

// True if any target + offset is at or below zero, where log is undefined. The flag only ever
// changes from false to true, so relaxed loads serve only as an early stop for the other blocks.
bool targets_below_log_domain(std::span<const double> targets, double offset) {
  std::atomic<bool> found{false};
  common::for_blocks(targets.size(), 8192, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (found.load(std::memory_order_relaxed)) return;
      if (targets[i] + offset <= 0.0) {
        found.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  return found.load();
}

std::vector<double> log_transform_targets(std::span<const double> targets, double offset) {
  std::vector<double> out(targets.size());
  common::for_each_index(targets.size(), [&](std::size_t i) { out[i] = std::log(targets[i] + offset); });
  return out;
}

std::vector<double> apply_prediction_transform(PredictionTransform transform, std::span<const double> raw) {
  std::vector<double> out(raw.begin(), raw.end());
  // Any other transform value returns an unchanged copy.
  if (transform == PredictionTransform::Expm1) {
    common::for_each_index(out.size(), [&](std::size_t i) { out[i] = std::expm1(out[i]); });
  }
  return out;
}

void par_axpy(std::span<double> y, double a, std::span<const double> x) {
  const std::size_t n = std::min(y.size(), x.size());
  common::for_blocks(n, 16384, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) y[i] += a * x[i];
  });
}

void update_predictions(const Tree& tree, const DenseMatrix& matrix, std::span<double> predictions,
                        double learning_rate) {
  // All tree outputs are computed first, then added in one scaled pass, so predictions stays
  // untouched while rows are evaluated.
  std::vector<double> values(matrix.rows());
  common::for_each_index(matrix.rows(), [&](std::size_t r) { values[r] = predict_node_matrix_row(tree.root, matrix, r); });
  par_axpy(predictions, learning_rate, values);
}

std::vector<double> huber_weights(std::span<const double> residuals, double k) {
  std::vector<double> abs_finite;
  abs_finite.reserve(residuals.size());
  double sum_sq = 0.0;
  for (double r : residuals) {
    if (std::isfinite(r)) {
      abs_finite.push_back(std::fabs(r));
      sum_sq += r * r;
    }
  }
  double median = 0.0;
  const std::size_t m = abs_finite.size();
  if (m > 0) {
    std::sort(abs_finite.begin(), abs_finite.end());
    median = m % 2 == 1 ? abs_finite[m / 2] : (abs_finite[m / 2 - 1] + abs_finite[m / 2]) / 2.0;
  }
  double scale = 1.0;
  if (median > 0.0) {
    scale = std::max(1.4826 * median, 1e-12);
  } else if (m > 0 && sum_sq > 0.0) {
    scale = std::max(std::sqrt(sum_sq / static_cast<double>(m)), 1e-12);
  }
  const double t = k * scale;
  std::vector<double> out(residuals.size());
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    const double r = residuals[i];
    // Non-finite residuals take no part in the scale and keep full weight 1.
    if (!std::isfinite(r) || std::fabs(r) <= t) {
      out[i] = 1.0;
    } else {
      out[i] = std::clamp(t / std::fabs(r), 0.0, 1.0);
    }
  }
  return out;
}

}  // namespace ostrel::boosting
