/*
 * Scores candidate splits and derives leaf values under the configured loss. Scoring a split
 * routes the node's rows into per-position left and right route weights, rejects thin or
 * monotone-violating children, and takes the gain as parent loss minus both children's losses,
 * less any graph penalty. Leaf values come from one rule shared by leaves and scoring: a weighted
 * quantile for the L1 and quantile losses, a ridge-shrunk weighted mean otherwise. Per-thread
 * scratch vectors are borrowed and swapped back, so repeated scoring allocates nothing once they
 * have grown. ScoredFold keeps the best split offered and rebuilds its full candidate only on
 * materialize.
 */
#include "boosting/tree/builder/gain.hpp"

#include <algorithm>
#include <cmath>

#include "boosting/graph_regularization/graph.hpp"
#include "boosting/loss/regression_loss.hpp"
#include "boosting/tree/evaluate.hpp"

namespace ostrel::boosting {
namespace {

double lambda_l2(const TrainingConfig& c) {
  const double l = c.constant_lambda_l2;
  // Negative values give 0 as well, so the shrinkage denominator is never below W.
  return l > 0.0 ? l : 0.0;  // NaN counts as 0
}

double huber_term(double d, double delta) {
  const double a = std::fabs(d);
  // Quadratic within delta, linear beyond it, so the two pieces meet at |d| = delta; e.g. d = 3,
  // delta = 1 gives 1 * (3 - 0.5) = 2.5.
  return a <= delta ? 0.5 * (d * d) : delta * (a - 0.5 * delta);
}

// Per-thread buffers for gathering weighted targets, so scoring a candidate
// allocates nothing once they have grown.
struct Scratch {
  std::vector<double> values, weights;  // gathered targets and weights
  std::vector<double> left, right;      // route weights per node row position
  std::vector<double> assignment;       // graph penalty assignment, as long as w
};
Scratch& scratch() {
  // One instance per thread, so parallel evaluators never share these buffers.
  thread_local Scratch s;
  return s;
}

// A weighted row set given by visiting (row, weight) pairs in list order.
template <class Each>
double value_rule(const TrainingConfig& c, std::span<const double> y, Each&& each, std::optional<KnownSums> known) {
  // Index 1 takes the weighted median and index 4 the configured alpha quantile; every other loss,
  // Huber included, takes the shrunk mean below.
  switch (c.loss.index()) {
    case 1:
    case 4: {
      auto& s = scratch();
      std::vector<double> vals, wts;
      // The buffers are moved out for the call and swapped back before returning, so their
      // capacity is kept for the thread's next call.
      vals.swap(s.values);
      wts.swap(s.weights);
      vals.clear();
      wts.clear();
      each([&](RowIndex r, double w) {
        vals.push_back(y[r]);
        wts.push_back(w);
      });
      const double q = c.loss.index() == 1 ? 0.5 : std::get<QuantileLossConfig>(c.loss).alpha;
      const double v = weighted_quantile(vals, wts, q);
      vals.swap(s.values);
      wts.swap(s.weights);
      return v;
    }
    default: {
      double W = 0.0, WY = 0.0;
      // Known sums skip the visit over rows entirely.
      if (known) {
        W = known->weight_sum;
        WY = known->weighted_target_sum;
      } else {
        each([&](RowIndex r, double w) {
          W += w;
          WY += w * y[r];
        });
      }
      // Ridge shrinkage toward zero: W = 4, WY = 8, lambda 1 gives 8 / 5 = 1.6 rather than the
      // mean 2. No positive weight gives 0.
      return W > 0.0 ? WY / (W + lambda_l2(c)) : 0.0;
    }
  }
}

template <class Each>
double loss_of(const TrainingConfig& c, std::span<const double> y, Each&& each) {
  switch (c.loss.index()) {
    // Squared losses measure spread around the unshrunk weighted mean SY / W, not the
    // lambda-shrunk leaf value; this needs two passes over the rows.
    case 0:
    case 3: {
      double W = 0.0, SY = 0.0;
      each([&](RowIndex r, double w) {
        W += w;
        SY += y[r] * w;
      });
      // Also catches a NaN weight sum, since the negated comparison is true then.
      if (!(W > 0.0)) return 0.0;
      const double m = SY / W;
      double loss = 0.0;
      each([&](RowIndex r, double w) {
        const double d = y[r] - m;
        loss += w * (d * d);
      });
      return loss;
    }
    case 1:
    case 4: {
      const double alpha = c.loss.index() == 1 ? 0.5 : std::get<QuantileLossConfig>(c.loss).alpha;
      const double q = value_rule(c, y, each, std::nullopt);
      double loss = 0.0;
      each([&](RowIndex r, double w) {
        const double d = y[r] - q;
        if (c.loss.index() == 1) {
          loss += std::fabs(d) * w;
        } else {
          // Pinball loss: alpha 0.9 and d = -2 cost (0.9 - 1) * -2 = 0.2 per unit weight.
          loss += (d >= 0.0 ? alpha : alpha - 1.0) * d * w;
        }
      });
      return loss;
    }
    default: {  // Huber
      const double delta = std::get<HuberLossConfig>(c.loss).delta;
      // Huber deviations are taken from the shrunk mean that value_rule returns.
      const double b = value_rule(c, y, each, std::nullopt);
      double loss = 0.0;
      each([&](RowIndex r, double w) { loss += w * huber_term(y[r] - b, delta); });
      return loss;
    }
  }
}

bool contains_sorted(const std::vector<std::uint64_t>& group, std::uint64_t f) {
  if (group.empty()) return false;
  if (group.size() == 1) return group[0] == f;
  // binary_search needs each constraint group held in ascending order; groups of one skip it.
  return std::binary_search(group.begin(), group.end(), f);
}

Split wrap_if_fuzzy(const TrainingConfig& c, const Split& split) {
  if (fuzzy_active(c)) return Split(FuzzySplit{Box<Split>(split), c.fuzzy_bandwidth, c.fuzzy_kernel});
  return split;
}

// Routes the node rows through `split` into per-position route weights.
// Returns (left count, right count).
std::pair<std::size_t, std::size_t> route_rows(const Split& split, const DenseMatrix& matrix,
                                               std::span<const RowIndex> rows, std::vector<double>& left,
                                               std::vector<double>& right) {
  left.resize(rows.size());
  right.resize(rows.size());
  std::size_t nl = 0, nr = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Under a fuzzy split a row can take weight on both sides, so it then counts toward both
    // children.
    const auto [wl, wr] = split_route_weights(split, matrix, rows[i]);
    left[i] = wl;
    right[i] = wr;
    nl += wl > 0.0;
    nr += wr > 0.0;
  }
  return {nl, nr};
}

// The scorer's steps 3-6 over precomputed route weights.
std::optional<double> gain_from_routes(const TrainingConfig& c, const Split& used_split, const DenseMatrix& matrix,
                                       std::span<const double> y, double parent_loss, std::span<const double> w,
                                       std::span<const RowIndex> rows, std::span<const double> left,
                                       std::span<const double> right, std::size_t nl, std::size_t nr) {
  // Counts are of rows with positive route weight, not weight sums.
  if (nl < c.min_samples_leaf || nr < c.min_samples_leaf) return std::nullopt;
  auto each_side = [&](std::span<const double> route) {
    return [&, route](auto&& f) {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        // Each child sees a row with weight route * w, so a fuzzy split shares the row's weight
        // between the sides.
        if (route[i] > 0.0) f(rows[i], route[i] * w[rows[i]]);
      }
    };
  };
  auto each_left = each_side(left);
  auto each_right = each_side(right);
  std::optional<std::pair<double, double>> values;
  // Child values are computed at most once and shared by the monotone check and the graph penalty.
  auto child_values = [&] {
    if (!values) values = std::pair{value_rule(c, y, each_left, std::nullopt), value_rule(c, y, each_right, std::nullopt)};
    return *values;
  };
  if (const auto* axis = std::get_if<AxisSplit>(&used_split)) {
    if (axis->feature < c.monotonic_constraints.size() && c.monotonic_constraints[axis->feature] != 0) {
      const auto [vl, vr] = child_values();
      // A positive constraint needs the left value at most the right one, a negative one the
      // reverse, each with a 1e-12 tolerance.
      const bool ok = c.monotonic_constraints[axis->feature] > 0 ? vl <= vr + 1e-12 : vr <= vl + 1e-12;
      if (!ok) return std::nullopt;
    }
  }
  double gain = parent_loss - loss_of(c, y, each_left) - loss_of(c, y, each_right);
  if (c.graph_split_regularization && c.graph_split_regularization->lambda != 0.0) {
    const auto [vl, vr] = child_values();
    if (!std::isfinite(gain)) return std::nullopt;  // "ordinary split gain must be finite"
    auto& a = scratch().assignment;
    // The assignment spans every row of w; rows outside the node stay 0.
    a.assign(w.size(), 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (left[i] > 0.0) a[rows[i]] = vl;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Filled after the left side, so a row routed both ways ends up with the right value.
      if (right[i] > 0.0) a[rows[i]] = vr;
    }
    auto penalty = graph_split_penalty(*c.graph_split_regularization, a, w.size());
    // A penalty that cannot be computed rejects the split instead of scoring it unpenalised.
    if (!penalty) return std::nullopt;
    gain -= *penalty;
  }
  return gain;
}

}  // namespace

bool loss_is_squared(const TrainingConfig& c) { return c.loss.index() == 0 || c.loss.index() == 3; }
bool fuzzy_active(const TrainingConfig& c) { return c.fuzzy && c.fuzzy_bandwidth > 0.0; }

double leaf_value_rule(const TrainingConfig& c, std::span<const double> y, std::span<const double> weights,
                       std::span<const RowIndex> rows, std::optional<KnownSums> known) {
  return value_rule(
      c, y,
      [&](auto&& f) {
        for (RowIndex r : rows) f(r, weights[r]);
      },
      known);
}

double node_loss(const TrainingConfig& c, std::span<const double> y, std::span<const double> weights,
                 std::span<const RowIndex> rows) {
  return loss_of(c, y, [&](auto&& f) {
    for (RowIndex r : rows) f(r, weights[r]);
  });
}

bool interaction_allowed(const TrainingConfig& c, std::span<const std::uint64_t> used,
                         std::span<const std::uint64_t> candidate) {
  if (c.interaction_constraints.empty()) return true;
  // Up to 24 features are merged on the stack; longer lists fall back to a heap vector.
  std::uint64_t buf[24];
  std::vector<std::uint64_t> big;
  std::span<std::uint64_t> list;
  const std::size_t n = used.size() + candidate.size();
  if (n <= 24) {
    std::copy(used.begin(), used.end(), buf);
    std::copy(candidate.begin(), candidate.end(), buf + used.size());
    list = std::span<std::uint64_t>(buf, n);
  } else {
    big.assign(used.begin(), used.end());
    big.insert(big.end(), candidate.begin(), candidate.end());
    list = big;
  }
  std::sort(list.begin(), list.end());
  // Duplicates between used and candidate features are dropped, so each feature is checked once
  // per group.
  list = list.first(static_cast<std::size_t>(std::unique(list.begin(), list.end()) - list.begin()));
  if (list.empty()) return true;
  // Allowed when any single group holds every feature of the merged list.
  for (const auto& group : c.interaction_constraints) {
    bool all = true;
    for (std::uint64_t f : list) {
      if (!contains_sorted(group, f)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

std::optional<double> score_split_gain(const TrainingConfig& c, const Split& split, const DenseMatrix& matrix,
                                       std::span<const double> y, double parent_loss, std::span<const double> w,
                                       std::span<const RowIndex> rows) {
  auto& s = scratch();
  std::vector<double> left, right;
  // Borrows the thread's route buffers; they are swapped back after scoring even when the gain is
  // absent.
  left.swap(s.left);
  right.swap(s.right);
  std::optional<double> gain;
  // Without fuzzy routing the split is scored as given, avoiding the wrapping copy.
  if (fuzzy_active(c)) {
    const Split used = wrap_if_fuzzy(c, split);
    const auto [nl, nr] = route_rows(used, matrix, rows, left, right);
    gain = gain_from_routes(c, used, matrix, y, parent_loss, w, rows, left, right, nl, nr);
  } else {
    const auto [nl, nr] = route_rows(split, matrix, rows, left, right);
    gain = gain_from_routes(c, split, matrix, y, parent_loss, w, rows, left, right, nl, nr);
  }
  left.swap(s.left);
  right.swap(s.right);
  return gain;
}

std::optional<SplitCandidate> score_split_candidate(const TrainingConfig& c, const Split& split,
                                                    const DenseMatrix& matrix, std::span<const double> y,
                                                    double parent_loss, std::span<const double> w,
                                                    std::span<const RowIndex> rows) {
  Split used = wrap_if_fuzzy(c, split);
  // Fresh vectors here, since their contents shape the returned candidate's rows and weights.
  std::vector<double> left, right;
  const auto [nl, nr] = route_rows(used, matrix, rows, left, right);
  auto gain = gain_from_routes(c, used, matrix, y, parent_loss, w, rows, left, right, nl, nr);
  if (!gain) return std::nullopt;
  SplitCandidate out;
  out.left_rows.reserve(nl);
  out.right_rows.reserve(nr);
  // Child weights are indexed by matrix row over the whole of w, 0 for rows outside that child.
  out.left_weights.emplace(w.size(), 0.0);
  out.right_weights.emplace(w.size(), 0.0);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const RowIndex r = rows[i];
    if (left[i] > 0.0) {
      out.left_rows.push_back(r);
      (*out.left_weights)[r] = left[i] * w[r];
    }
    if (right[i] > 0.0) {
      out.right_rows.push_back(r);
      (*out.right_weights)[r] = right[i] * w[r];
    }
  }
  // The stored split is the fuzzy-wrapped one when fuzzy routing is active, matching how the gain
  // was scored.
  out.split = std::move(used);
  out.gain = *gain;
  return out;
}

bool scored_challenger_wins(bool wrapped, const Split& c, double gc, const Split& b, double gb) {
  // A Fuzzy wrapping is neither oblique nor periodic.
  if (wrapped) return gc > gb + 1e-12;
  return challenger_wins(c, gc, b, gb);
}

ScoredFold::ScoredFold(const TrainingConfig& config) : wrapped_(fuzzy_active(config)) {}

void ScoredFold::offer(Split split, double gain) {
  // The first offer is always kept; under wrapping a later one with an equal gain leaves the
  // earlier split in place, so the offering order decides such ties.
  if (!split_ || scored_challenger_wins(wrapped_, split, gain, *split_, gain_)) {
    split_ = std::move(split);
    gain_ = gain;
  }
}

void ScoredFold::offer(const ScoredFold& other) {
  if (other.split_) offer(*other.split_, other.gain_);
}

std::optional<SplitCandidate> ScoredFold::materialize(const TrainingConfig& config, const DenseMatrix& matrix,
                                                      std::span<const double> y, double parent_loss,
                                                      std::span<const double> w,
                                                      std::span<const RowIndex> rows) const {
  if (!split_) return std::nullopt;
  // Only the winner is rebuilt, by running the full scorer again over the node's rows to get its
  // child rows and weights.
  return score_split_candidate(config, *split_, matrix, y, parent_loss, w, rows);
}

}  // namespace ostrel::boosting
