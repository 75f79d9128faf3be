/*
 * Routes rows through trees and turns them into predictions. Three row adapters, over a plain
 * value span, a matrix row, and a flat row with per-column sparse offsets and ids, expose the same
 * dense, sparse_list and slice calls. goes_left, route_weights and predict_node are therefore
 * written once as templates and instantiated for each form. A hard split sends a row wholly to one
 * child, while a fuzzy split turns its base split's signed margin into left and right weights and
 * blends both subtrees. The public wrappers, stump application and per-tree output builders all
 * sit on these templates.
 */
#include "boosting/tree/evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/pool.hpp"

namespace ostrel::boosting {

namespace {

// ---- Row forms -------------------------------------------------------------
// dense(f, out): false when the value is missing (index beyond the width or
// not finite). sparse_list(split): -1 follow missing_goes_left, 0 right, 1 left.

bool ids_contain(std::span<const std::uint64_t> ids, std::uint64_t id) {
  // A linear scan, so the split's ids need no order.
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Any of `wanted` in the ascending list `row_ids`.
bool ascending_holds_any(std::span<const std::uint64_t> row_ids, std::span<const std::uint64_t> wanted) {
  // binary_search needs row_ids in ascending order; callers pass only lists meant to be sorted.
  for (std::uint64_t id : wanted) {
    if (std::binary_search(row_ids.begin(), row_ids.end(), id)) return true;
  }
  return false;
}

struct SliceRow {
  std::span<const double> v;
  // An index past the span or a non-finite value counts as missing.
  bool dense(std::uint64_t f, double& out) const {
    if (f >= v.size()) return false;
    out = v[f];
    return std::isfinite(out);
  }
  // A bare span carries no sparse columns, so every sparse-list split here follows
  // missing_goes_left.
  int sparse_list(const SparseListContainsAnySplit&) const { return -1; }
  std::span<const double> slice() const { return v; }
};

struct MatrixRow {
  const DenseMatrix& m;
  std::size_t r;
  bool dense(std::uint64_t f, double& out) const {
    if (f >= m.cols()) return false;
    out = m.value(r, f);
    return std::isfinite(out);
  }
  // An unknown sparse column, or a row past its stored rows, routes right (0) rather than as
  // missing.
  int sparse_list(const SparseListContainsAnySplit& s) const {
    if (s.sparse_feature >= m.sparse_set_count()) return 0;
    const auto& col = m.sparse_set_columns()[s.sparse_feature];
    if (r >= col.rows()) return 0;
    return ascending_holds_any(col.row(r), s.ids) ? 1 : 0;
  }
  std::span<const double> slice() const { return m.row(r); }
};

struct FlatRowView {
  const FlatRow& fr;
  bool dense(std::uint64_t f, double& out) const {
    if (f >= fr.cols) return false;
    out = fr.values[fr.row * fr.cols + f];
    return std::isfinite(out);
  }
  // The row's ids are ids[offsets[row], offsets[row + 1]), with the end clipped to ids.size(),
  // which needs at least row + 2 offsets. An empty or inverted range routes right. A sorted range
  // uses binary search; otherwise each of the row's ids is looked up in the split's ids.
  int sparse_list(const SparseListContainsAnySplit& s) const {
    if (s.sparse_feature >= fr.sparse_offsets.size() || s.sparse_feature >= fr.sparse_ids.size()) return 0;
    const auto offsets = fr.sparse_offsets[s.sparse_feature];
    const auto ids = fr.sparse_ids[s.sparse_feature];
    if (offsets.size() < fr.row + 2) return 0;
    std::uint64_t b = offsets[fr.row];
    std::uint64_t e = offsets[fr.row + 1];
    e = std::min<std::uint64_t>(e, ids.size());
    if (b >= e) return 0;
    const auto range = ids.subspan(b, e - b);
    if (std::is_sorted(range.begin(), range.end())) return ascending_holds_any(range, s.ids) ? 1 : 0;
    for (std::uint64_t id : range) {
      if (ids_contain(s.ids, id)) return 1;
    }
    return 0;
  }
  std::span<const double> slice() const { return fr.dense(); }
};

// ---- Margins and routing ---------------------------------------------------

double wrap_period(double a, double p) {
  // Maps a negative remainder into [0, |p|); wrap_period(-30, 360) is 330.
  double w = std::fmod(a, p);
  if (w < 0.0) w += std::fabs(p);
  return w;
}

// When e < s the interval wraps past zero: with s = 350 and e = 10, both 355 and 5 are inside.
bool periodic_inside(double v, double s, double e) { return e >= s ? (s <= v && v <= e) : (v >= s || v <= e); }

bool valid_period(double p) { return std::isfinite(p) && p > 0.0; }

// Margin of a base split on a dense slice; absent when the kind has none or a
// value is missing.
std::optional<double> margin_on(const Split& split, std::span<const double> slice) {
  SliceRow row{slice};
  return std::visit(
      [&](const auto& s) -> std::optional<double> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, AxisSplit>) {
          double x;
          if (!row.dense(s.feature, x)) return std::nullopt;
          return x - s.threshold;
        } else if constexpr (std::is_same_v<S, Diagonal2DSplit>) {
          double x, y;
          if (!row.dense(s.x_feature, x) || !row.dense(s.y_feature, y)) return std::nullopt;
          return x * s.normal_x + y * s.normal_y - s.threshold;
        } else if constexpr (std::is_same_v<S, Gaussian2DSplit>) {
          double x, y;
          if (!row.dense(s.x_feature, x) || !row.dense(s.y_feature, y)) return std::nullopt;
          const double dx = x - s.center_x;
          const double dy = y - s.center_y;
          return std::sqrt(dx * dx + dy * dy) - s.radius;
        } else if constexpr (std::is_same_v<S, PeriodicIntervalSplit>) {
          double x;
          if (!row.dense(s.feature, x)) return std::nullopt;
          const double p = s.period;
          // A NaN margin makes route_weights fall back to the hard test, which sends an invalid
          // period right.
          if (!valid_period(p)) return std::numeric_limits<double>::quiet_NaN();
          // Wrapping twice matters because a tiny negative remainder plus p can round to p itself,
          // and the second fmod maps that to 0.
          const double v = wrap_period(wrap_period(x, p), p);
          const double st = wrap_period(wrap_period(s.start, p), p);
          const double en = wrap_period(wrap_period(s.end, p), p);
          // The distance along the circle is the shorter of the two ways round.
          auto circ = [p](double a, double b) {
            const double d = std::fabs(a - b);
            return std::min(d, p - d);
          };
          const double d = std::min(circ(v, st), circ(v, en));
          // The margin is negative inside the arc and positive outside, sized by the distance to
          // the nearer endpoint. With period 360, start 350, end 10 and x = 5, the distances are
          // 15 and 5, so the margin is -5.
          return periodic_inside(v, st, en) ? -d : d;
        } else {
          return std::nullopt;
        }
      },
      split.variant());
}

template <class Row>
bool goes_left(const Split& split, const Row& row) {
  return std::visit(
      [&](const auto& s) -> bool {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, AxisSplit>) {
          double x;
          if (!row.dense(s.feature, x)) return s.missing_goes_left;
          // A value equal to the threshold goes left, matching a margin of at most 0.
          return x <= s.threshold;
        } else if constexpr (std::is_same_v<S, Diagonal2DSplit>) {
          double x, y;
          if (!row.dense(s.x_feature, x) || !row.dense(s.y_feature, y)) return s.missing_goes_left;
          return x * s.normal_x + y * s.normal_y - s.threshold <= 0.0;
        } else if constexpr (std::is_same_v<S, Gaussian2DSplit>) {
          double x, y;
          if (!row.dense(s.x_feature, x) || !row.dense(s.y_feature, y)) return s.missing_goes_left;
          const double dx = x - s.center_x;
          const double dy = y - s.center_y;
          return std::sqrt(dx * dx + dy * dy) - s.radius <= 0.0;
        } else if constexpr (std::is_same_v<S, PeriodicIntervalSplit>) {
          double x;
          if (!row.dense(s.feature, x)) return s.missing_goes_left;
          if (!valid_period(s.period)) return false;
          return periodic_inside(wrap_period(x, s.period), wrap_period(s.start, s.period),
                                 wrap_period(s.end, s.period));
        } else if constexpr (std::is_same_v<S, SparseSetContainsAnySplit>) {
          double x;
          if (!row.dense(s.feature, x)) return s.missing_goes_left;
          // A whole number in the unsigned 64-bit range; anything else is no id.
          if (x < 0.0 || x >= 18446744073709551616.0) return false;
          const auto id = static_cast<std::uint64_t>(x);
          if (static_cast<double>(id) != x) return false;
          return ids_contain(s.ids, id);
        } else if constexpr (std::is_same_v<S, SparseListContainsAnySplit>) {
          // An empty id list routes by missing_goes_left without reading the row.
          if (s.ids.empty()) return s.missing_goes_left;
          const int r = row.sparse_list(s);
          return r < 0 ? s.missing_goes_left : r == 1;
        } else {
          // Any remaining alternative carries a base split, and the row follows that base's hard
          // test.
          return goes_left(*s.base, row);
        }
      },
      split.variant());
}

template <class Row>
std::pair<double, double> route_weights(const Split& split, const Row& row) {
  const auto* fuzzy = std::get_if<FuzzySplit>(&split.variant());
  // Any split that is not fuzzy gives the full weight to one side.
  if (fuzzy == nullptr) return goes_left(split, row) ? std::pair{1.0, 0.0} : std::pair{0.0, 1.0};
  const Split& base = *fuzzy->base;
  const std::optional<double> margin = margin_on(base, row.slice());
  // No margin (kind without one, a missing value, or an invalid period): the
  // base's hard test decides.
  if (!margin || std::isnan(*margin)) return goes_left(base, row) ? std::pair{1.0, 0.0} : std::pair{0.0, 1.0};
  const double m = *margin;
  const double bw = fuzzy->bandwidth;
  // A bandwidth that is not finite and positive, or a margin at or beyond the band, falls back to
  // a hard decision by the sign of the margin.
  if (!(std::isfinite(bw) && bw > 0.0) || std::fabs(m) >= bw) {
    return m <= 0.0 ? std::pair{1.0, 0.0} : std::pair{0.0, 1.0};
  }
  const double t = std::clamp(m / bw, -1.0, 1.0);
  const double k = fuzzy_kernel_value(fuzzy->kernel, t);
  const double s = m <= 0.0 ? 1.0 : 0.0;
  // The weights blend the hard side with an even split by kernel weight k. Every kernel gives k =
  // 1 at t = 0, so a margin of 0 splits 0.5/0.5. With the linear kernel, m = -0.5 and bw = 1 give
  // t = -0.5 and k = 0.5, so wl = 0.75 and wr = 0.25.
  const double wl = (1.0 - k) * s + 0.5 * k;
  return {wl, 1.0 - wl};
}

template <class Row>
double predict_node(const Node& node, const Row& row) {
  const Node* n = &node;
  // Hard splits walk one path without recursion; fuzzy ones blend both children.
  while (true) {
    // Variant index 0 is a constant leaf and 1 a linear leaf; any other node is a branch.
    switch (n->index()) {
      case 0: return std::get<LeafNode>(n->variant()).value;
      case 1: return evaluate_linear_leaf(std::get<LinearLeafNode>(n->variant()).model, row.slice());
      default: break;
    }
    const auto& b = std::get<BranchNode>(n->variant());
    // A split other than variant index 6 is followed as a hard test in the loop; index 6 goes
    // through route_weights and may recurse into both children.
    if (b.split.index() != 6) {
      n = goes_left(b.split, row) ? b.left.get() : b.right.get();
      continue;
    }
    const auto [wl, wr] = route_weights(b.split, row);
    // A child with zero weight is never evaluated.
    if (wl == 0.0) return wr * predict_node(*b.right, row);
    const double left = predict_node(*b.left, row);
    if (wr == 0.0) return wl * left;
    return wr * predict_node(*b.right, row) + wl * left;
  }
}

}  // namespace

// The kernel is evaluated at |t| within the band. The Gaussian kernel is scaled so that t = ±1
// lies 2.5 standard deviations out. For example, Linear at t = 0.25 gives 0.75, and Tricube at t =
// 0.5 gives (1 - 0.125)^3, about 0.67.
double fuzzy_kernel_value(FuzzyKernel kernel, double t) {
  const double a = std::fabs(t);
  double k = 0.0;
  switch (kernel) {
    case FuzzyKernel::Linear: k = 1.0 - a; break;
    case FuzzyKernel::Gaussian: {
      const double z = 2.5 * a;
      k = std::exp(-0.5 * (z * z));
      break;
    }
    case FuzzyKernel::Exponential: k = std::exp(-3.0 * a); break;
    case FuzzyKernel::Bisquare: {
      const double q = 1.0 - t * t;
      k = q * q;
      break;
    }
    case FuzzyKernel::Epanechnikov: k = 1.0 - t * t; break;
    case FuzzyKernel::Tricube: {
      const double q = 1.0 - a * a * a;
      k = q * q * q;
      break;
    }
  }
  // The result is clamped to [0, 1]. A kernel value not listed in the switch leaves k at 0, which
  // makes route_weights use the hard side.
  return std::clamp(k, 0.0, 1.0);
}

bool split_goes_left(const Split& split, std::span<const double> features) {
  return goes_left(split, SliceRow{features});
}
bool split_goes_left(const Split& split, const DenseMatrix& matrix, std::size_t row) {
  return goes_left(split, MatrixRow{matrix, row});
}
bool split_goes_left(const Split& split, const FlatRow& row) { return goes_left(split, FlatRowView{row}); }

std::optional<double> split_margin(const Split& split, std::span<const double> features) {
  return margin_on(split, features);
}
// Only the flat row's dense values are read, since margins exist only for dense kinds.
std::optional<double> split_margin(const Split& split, const FlatRow& row) { return margin_on(split, row.dense()); }

std::pair<double, double> split_route_weights(const Split& split, std::span<const double> features) {
  return route_weights(split, SliceRow{features});
}
std::pair<double, double> split_route_weights(const Split& split, const DenseMatrix& matrix, std::size_t row) {
  return route_weights(split, MatrixRow{matrix, row});
}
std::pair<double, double> split_route_weights(const Split& split, const FlatRow& row) {
  return route_weights(split, FlatRowView{row});
}

double predict_node_features(const Node& node, std::span<const double> values) {
  return predict_node(node, SliceRow{values});
}
double predict_node_matrix_row(const Node& node, const DenseMatrix& matrix, std::size_t row) {
  return predict_node(node, MatrixRow{matrix, row});
}
double predict_node_row_sparse(const Node& node, std::size_t cols, std::span<const double> values,
                               std::span<const std::span<const std::uint64_t>> sparse_offsets,
                               std::span<const std::span<const std::uint64_t>> sparse_ids, std::size_t row) {
  const FlatRow fr{cols, values, sparse_offsets, sparse_ids, row};
  return predict_node(node, FlatRowView{fr});
}

// ---- Stumps and per-tree outputs ------------------------------------------

void apply_stump(const TreeStump& stump, const DenseMatrix& matrix, std::size_t row, double& output) {
  // A feature index past the matrix width is read as NaN, and so routes as missing.
  const double x = stump.feature < matrix.cols() ? matrix.value(row, stump.feature)
                                                 : std::numeric_limits<double>::quiet_NaN();
  double v;
  if (!std::isfinite(x)) {
    v = stump.missing_goes_left ? stump.left_value : stump.right_value;
  } else {
    v = x <= stump.threshold ? stump.left_value : stump.right_value;
  }
  output += v;
}

void apply_stump(const TreeStump& stump, const DenseMatrix& matrix, std::span<double> outputs) {
  // Only the first min(outputs.size(), rows) rows are updated, and each index writes only its own
  // output.
  const std::size_t n = std::min(outputs.size(), matrix.rows());
  common::for_each_index(n, [&](std::size_t r) { apply_stump(stump, matrix, r, outputs[r]); });
}

// Element 0 is the initial prediction, followed by one learning-rate-scaled output per tree,
// giving trees.size() + 1 values.
std::vector<double> per_tree_outputs(const Model& model, const FlatRow& row) {
  std::vector<double> out;
  out.reserve(model.trees.size() + 1);
  out.push_back(model.init_prediction);
  const FlatRowView view{row};
  for (const auto& tree : model.trees) out.push_back(model.learning_rate * predict_node(tree.root, view));
  return out;
}

// The leading values come first, then one output per tree, group by group in order, each narrowed
// to float after scaling.
std::vector<float> tree_output_features_f32(std::span<const double> leading,
                                            std::span<const std::span<const Tree>> tree_groups,
                                            double learning_rate, const DenseMatrix& matrix, std::size_t row) {
  std::vector<float> out;
  out.reserve(leading.size());
  for (double v : leading) out.push_back(static_cast<float>(v));
  for (const auto& group : tree_groups) {
    for (const auto& tree : group) {
      out.push_back(static_cast<float>(learning_rate * predict_node_matrix_row(tree.root, matrix, row)));
    }
  }
  return out;
}

// Only the first value of the result row is used, and an empty row gives 0. Expm1 returns exp(v) -
// 1; any other transform returns v unchanged.
double accelerated_prediction_value(std::span<const float> result_row, PredictionTransform transform) {
  const double v = result_row.empty() ? 0.0 : static_cast<double>(result_row.front());
  return transform == PredictionTransform::Expm1 ? std::expm1(v) : v;
}

}  // namespace ostrel::boosting
