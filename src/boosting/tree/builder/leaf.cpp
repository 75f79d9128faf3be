// A node that stops becomes a constant or linear leaf.
#include <algorithm>
#include <cmath>

#include "boosting/linear/linear_leaf.hpp"
#include "boosting/profile/fit_profile.hpp"
#include "boosting/tree/builder/builder.hpp"
#include "boosting/tree/builder/gain.hpp"

namespace ostrel::boosting {

// Sums the rows (or takes the caller's sums), gets a value from leaf_value_rule, clamps it, writes
// it to each row's output and measures the loss at the clamped value.
Node build_leaf(const TrainingConfig& c, const DenseMatrix& matrix, std::span<const double> y,
                std::span<const double> w, std::span<const RowIndex> rows, double lower, double upper,
                std::optional<NodeStats> known, std::span<double> outputs) {
  const auto start = ProfileClock::now();
  NodeStats s;
  // Sums already known to the caller skip the pass over the rows.
  if (known) {
    s = *known;
  } else {
    for (RowIndex r : rows) s.add_row(w[r], y[r]);
  }
  const double g = leaf_value_rule(c, y, w, rows, KnownSums{s.weight_sum, s.weighted_target_sum});
  // With lower 0, upper 1 and g 1.4, the leaf value m is 1.
  const double m = std::min(upper, std::max(lower, g));
  // An empty outputs span means the caller wants no per-row values.
  if (!outputs.empty()) {
    for (RowIndex r : rows) outputs[r] = m;
  }
  double loss = 0.0;
  switch (c.loss.index()) {
    case 0:
    case 3:
      // Unclamped, the loss comes from the node sums as Q - Y*Y/W; once clamped it is summed row
      // by row around m.
      if (m == g) {
        loss = s.weight_sum > 0.0
                   ? s.weighted_square_sum - s.weighted_target_sum * s.weighted_target_sum / s.weight_sum
                   : 0.0;
      } else {
        for (RowIndex r : rows) {
          const double d = y[r] - m;
          loss += w[r] * (d * d);
        }
      }
      break;
    case 1:
      for (RowIndex r : rows) loss += w[r] * std::fabs(y[r] - m);
      break;
    case 2: {
      const double delta = std::get<HuberLossConfig>(c.loss).delta;
      for (RowIndex r : rows) {
        const double d = y[r] - m;
        const double a = std::fabs(d);
        // Quadratic within delta, linear beyond: with delta 1 and d 3 the row adds 2.5 times its
        // weight.
        loss += w[r] * (a <= delta ? 0.5 * (d * d) : delta * (a - 0.5 * delta));
      }
      break;
    }
    default: {
      const double alpha = std::get<QuantileLossConfig>(c.loss).alpha;
      for (RowIndex r : rows) {
        const double d = y[r] - m;
        // With alpha 0.9, d 2 adds 1.8 and d -2 adds 0.2, each times the weight.
        loss += w[r] * d * (d >= 0.0 ? alpha : alpha - 1.0);
      }
      break;
    }
  }
  Node out(LeafNode{m, s.weight_sum, loss});
  if (c.leaf_predictor == LeafPredictorKind::Linear) {
    std::vector<std::uint64_t> features = c.linear_leaf_features;
    // An empty feature list fits the linear leaf on every matrix column.
    if (features.empty()) {
      features.resize(matrix.cols());
      for (std::size_t f = 0; f < features.size(); ++f) features[f] = f;
    }
    std::vector<std::span<const double>> leaf_rows;
    std::vector<double> targets, weights;
    leaf_rows.reserve(rows.size());
    targets.reserve(rows.size());
    weights.reserve(rows.size());
    for (RowIndex r : rows) {
      leaf_rows.push_back(matrix.row(r));
      targets.push_back(y[r]);
      weights.push_back(w[r]);
    }
    auto model = fit_linear_leaf(leaf_rows, targets, weights, c.linear_lambda_l2, std::move(features));
    // When the linear fit yields no model, the constant leaf stays.
    if (model) out = Node(LinearLeafNode{std::move(*model), s.weight_sum, loss});
  }
  add_phase_time(FitProfilePhase::Leaf, start);
  return out;
}

}  // namespace ostrel::boosting
