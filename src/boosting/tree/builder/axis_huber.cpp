// Axis scan of the Huber loss that scores only the boundaries that can win.
//
// A child's value is its weighted mean WY / (W + lambda) and its loss the
// Huber terms of its targets around that value. Walking the boundaries in
// column order, rows move from the right child to the left one; Fenwick trees
// over the node's target ranks keep, per child, the sums of w, w*y and w*y^2,
// so the loss of either child around any value is two prefix queries and the
// child's running totals (the targets within delta of the value are one rank
// range). That gives every boundary's gain in O(log n), in double with a
// proven bound on its error.
//
// The fold is the reference scan's: a boundary takes over only with a gain
// above the holder's by more than 1e-12. A boundary whose upper bound cannot
// reach that, or stays below the lower bound of an earlier boundary, is
// never taken and is skipped; the others take part with the scorer's own
// gain, computed row by row where their bounds cannot settle a comparison,
// so the winner and its gain are the reference scan's, bit for bit.
#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>

#include "boosting/tree/builder/candidates.hpp"

namespace ostrel::boosting {
namespace {

struct HuberSums {
  double w = 0.0, wy = 0.0, wyy = 0.0;
};

// Prefix sums over ranks 0..n-1 with point updates.
class HuberFenwick {
 public:
  // Linear build from per-rank cells.
  void build(const std::vector<HuberSums>& cells) {
    const std::size_t n = cells.size();
    tree_.assign(n + 1, HuberSums{});
    for (std::size_t i = 1; i <= n; ++i) {
      HuberSums& t = tree_[i];
      t.w += cells[i - 1].w;
      t.wy += cells[i - 1].wy;
      t.wyy += cells[i - 1].wyy;
      const std::size_t up = i + (i & (~i + 1));
      if (up <= n) {
        tree_[up].w += t.w;
        tree_[up].wy += t.wy;
        tree_[up].wyy += t.wyy;
      }
    }
  }
  void add(std::size_t rank, const HuberSums& c, double sign) {
    for (std::size_t i = rank + 1; i < tree_.size(); i += i & (~i + 1)) {
      tree_[i].w += sign * c.w;
      tree_[i].wy += sign * c.wy;
      tree_[i].wyy += sign * c.wyy;
    }
  }
  // Sums over ranks [0, end).
  HuberSums prefix(std::size_t end) const {
    HuberSums s;
    for (std::size_t i = end; i > 0; i -= i & (~i + 1)) {
      s.w += tree_[i].w;
      s.wy += tree_[i].wy;
      s.wyy += tree_[i].wyy;
    }
    return s;
  }

 private:
  std::vector<HuberSums> tree_;
};

struct HuberScan {
  std::vector<RowIndex> rows;
  std::vector<double> values;
  std::vector<std::pair<double, std::uint32_t>> keyed;  // (target, entry)
  std::vector<std::pair<std::uint64_t, std::uint32_t>> radix, radix_other;
  std::vector<std::uint32_t> rank;                      // per entry
  std::vector<double> sorted_y;                         // per rank
  std::vector<HuberSums> cells, left_cells;             // per rank
  std::vector<std::uint8_t> kinds;
  std::vector<double> estimate;
  std::vector<HuberSums> suffix;                        // sums of sorted[i..n), added from the back
  std::vector<std::uint32_t> suffix_count;              // rows of positive weight in sorted[i..n)
  std::vector<double> node_x, node_w, node_y;           // the node's rows in node order
  HuberFenwick left, right;
};

thread_local std::unique_ptr<HuberScan> huber_buffers;

// std::partition_point of `before` over the ascending v (x < key gives
// std::lower_bound, !(key < x) std::upper_bound), searched from the index the
// previous search returned: a child's value moves little from one boundary
// to the next, so a few steps mostly find it.
constexpr int kNearSteps = 8;
template <class Before>
std::size_t seek(const std::vector<double>& v, std::size_t at, Before before) {
  const std::size_t n = v.size();
  if (at < n && before(v[at])) {
    for (int k = 0; k < kNearSteps; ++k) {
      if (++at == n || !before(v[at])) return at;
    }
    return static_cast<std::size_t>(
        std::partition_point(v.begin() + static_cast<std::ptrdiff_t>(at), v.end(), before) - v.begin());
  }
  for (int k = 0; k < kNearSteps; ++k) {
    if (at == 0 || before(v[at - 1])) return at;
    --at;
  }
  return static_cast<std::size_t>(
      std::partition_point(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), before) - v.begin());
}

// keyed[e] = (target of entry e, e) put in the order std::sort gives the
// pairs (equal targets, -0 and +0 among them, by entry): a stable radix sort
// on the targets' total-order keys, then the zeros of both signs merged by
// entry.
void sort_by_target(std::vector<std::pair<double, std::uint32_t>>& keyed,
                    std::vector<std::pair<std::uint64_t, std::uint32_t>>& a,
                    std::vector<std::pair<std::uint64_t, std::uint32_t>>& b) {
  const std::size_t n = keyed.size();
  a.resize(n);
  b.resize(n);
  std::uint32_t counts[8 * 256] = {};  // per digit: no allocation per column scan
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = static_cast<std::uint64_t>(total_order_key(keyed[i].first)) ^ (std::uint64_t{1} << 63);
    a[i] = {k, keyed[i].second};
    for (int d = 0; d < 8; ++d) ++counts[static_cast<std::size_t>(d) * 256 + ((k >> (8 * d)) & 0xff)];
  }
  for (int d = 0; d < 8; ++d) {
    std::uint32_t* c = counts + static_cast<std::size_t>(d) * 256;
    if (n == 0 || c[(a[0].first >> (8 * d)) & 0xff] == n) continue;  // every key has this digit
    std::uint32_t at = 0;
    for (int v = 0; v < 256; ++v) {
      const std::uint32_t here = c[v];
      c[v] = at;
      at += here;
    }
    for (std::size_t i = 0; i < n; ++i) b[c[(a[i].first >> (8 * d)) & 0xff]++] = a[i];
    a.swap(b);
  }
  // keyed[e] held entry e's target: read back by entry, bit for bit.
  for (std::size_t i = 0; i < n; ++i) b[i].first = std::bit_cast<std::uint64_t>(keyed[i].first);
  for (std::size_t i = 0; i < n; ++i) keyed[i] = {std::bit_cast<double>(b[a[i].second].first), a[i].second};
  auto zero = std::find_if(keyed.begin(), keyed.end(), [](const auto& e) { return e.first == 0.0; });
  auto past = std::find_if(zero, keyed.end(), [](const auto& e) { return e.first != 0.0; });
  if (past - zero > 1) std::sort(zero, past, [](const auto& x, const auto& y) { return x.second < y.second; });
}

}  // namespace

std::optional<ScoredFold> axis_scan_huber(const NodeInputs& in, double parent_loss, ColumnOrder order,
                                          std::size_t feature) {
  const TrainingConfig& c = in.config;
  const double delta = std::get<HuberLossConfig>(c.loss).delta;
  if (!(delta > 0.0) || !std::isfinite(delta)) return std::nullopt;
  const double lambda = c.constant_lambda_l2 > 0.0 ? c.constant_lambda_l2 : 0.0;  // NaN counts as 0
  if (!std::isfinite(lambda)) return std::nullopt;
  double t0 = 0.0, t1 = 0.0, t2 = 0.0, max_y = 0.0;
  for (RowIndex r : in.rows) {
    const double w = in.w[r], y = in.y[r];
    if (!std::isfinite(y) || !std::isfinite(w) || w < 0.0) return std::nullopt;
    t0 += w;
    t1 += w * std::fabs(y);
    t2 += w * y * y;
    max_y = std::max(max_y, std::fabs(y));
  }
  if (!std::isfinite(t2) || !std::isfinite(t1 * max_y) || !std::isfinite(t0 * max_y * max_y) ||
      !std::isfinite(t0 * delta * delta)) {
    return std::nullopt;
  }
  if (!huber_buffers) huber_buffers = std::make_unique<HuberScan>();
  HuberScan& s = *huber_buffers;
  s.rows.clear();
  s.values.clear();
  order.for_each(in.matrix, feature, [&](RowIndex r, double v) {
    if (std::isfinite(v)) {
      s.rows.push_back(r);
      s.values.push_back(v);
    }
  });
  ScoredFold fold(c);
  const std::size_t n = s.rows.size();
  if (n < 2) return fold;
  const std::size_t node_n = in.rows.size();
  if (node_n > n) {
    for (RowIndex r : in.rows) {
      if (!std::isfinite(in.matrix.value(r, feature))) s.rows.push_back(r);
    }
  }
  const std::size_t total_entries = s.rows.size();
  if (total_entries != node_n) return std::nullopt;
  // Ranks of the entries by target.
  s.keyed.resize(total_entries);
  for (std::size_t i = 0; i < total_entries; ++i) s.keyed[i] = {in.y[s.rows[i]], static_cast<std::uint32_t>(i)};
  sort_by_target(s.keyed, s.radix, s.radix_other);
  s.rank.resize(total_entries);
  s.sorted_y.resize(total_entries);
  s.cells.resize(total_entries);
  s.left_cells.resize(total_entries);
  for (std::size_t k = 0; k < total_entries; ++k) {
    const std::uint32_t e = s.keyed[k].second;
    const RowIndex r = s.rows[e];
    const double w = in.w[r], y = in.y[r];
    s.rank[e] = static_cast<std::uint32_t>(k);
    s.sorted_y[k] = y;
    const HuberSums cell{w, w * y, w * y * y};
    // Every rank is written once: its cell on its side, zero on the other.
    s.cells[k] = e < n ? cell : HuberSums{};
    s.left_cells[k] = e < n ? HuberSums{} : cell;
  }
  // Right children: sorted[i..n); left children: missing rows and sorted[0..i).
  // Their w and w*y sums are sums of additions only (a suffix, a running
  // prefix), so a child's w sum carries a relative error of at most n
  // roundings even when it is tiny.
  HuberSums left_tot;
  std::size_t left_count = 0;
  for (std::size_t e = n; e < total_entries; ++e) {
    const HuberSums& cell = s.left_cells[s.rank[e]];
    left_tot.w += cell.w;
    left_tot.wy += cell.wy;
    left_count += cell.w > 0.0;
  }
  s.suffix.assign(n + 1, HuberSums{});
  s.suffix_count.assign(n + 1, 0);
  for (std::size_t e = n; e-- > 0;) {
    const HuberSums& cell = s.cells[s.rank[e]];
    s.suffix[e].w = s.suffix[e + 1].w + cell.w;
    s.suffix[e].wy = s.suffix[e + 1].wy + cell.wy;
    s.suffix_count[e] = s.suffix_count[e + 1] + (cell.w > 0.0 ? 1 : 0);
  }
  s.right.build(s.cells);
  s.left.build(s.left_cells);

  // Error bound of an estimated child loss: every sum above is one of at
  // most total_entries + 64 roundings of terms bounded by the node's
  // absolute sums (Fenwick cells see at most every row once each way), and
  // the loss combines them with |value| <= max |y|; the scorer's own sums in
  // row order and its value's rounding stay within the same bound.
  constexpr double u = 0x1p-53;
  const double steps = 8.0 * static_cast<double>(total_entries) + 512.0;
  const double scale = t2 + 2.0 * max_y * t1 + max_y * max_y * t0 + 2.0 * delta * (t1 + max_y * t0) + delta * delta * t0;
  const double child_err = steps * u * scale;
  const double gain_err = 2.0 * child_err + 8.0 * u * (std::fabs(parent_loss) + 2.0 * scale);

  struct Cursor {
    std::size_t lo = 0, hi = 0;
  };
  Cursor left_at, right_at;
  auto child_estimate = [&](const HuberFenwick& tree, const HuberSums& tot, std::size_t count, Cursor& at) {
    if (count == 0) return 0.0;  // no positive weight: every term weighs 0
    const double m = tot.wy / (tot.w + lambda);
    const double below = m - delta, above = m + delta;
    const std::size_t lo = at.lo = seek(s.sorted_y, at.lo, [below](double x) { return x < below; });
    const std::size_t hi = at.hi = seek(s.sorted_y, at.hi, [above](double x) { return !(above < x); });
    // The child's totals are its running sums (a sum of additions, as the
    // bound above allows) rather than a third tree query.
    const HuberSums a = tree.prefix(lo), b = tree.prefix(hi), all = tot;
    const double in_w = b.w - a.w, in_wy = b.wy - a.wy, in_wyy = b.wyy - a.wyy;
    const double up_w = all.w - b.w, up_wy = all.wy - b.wy;
    const double quad = 0.5 * (in_wyy - 2.0 * m * in_wy + m * m * in_w);
    const double lin = delta * ((up_wy - m * up_w) + (m * a.w - a.wy)) - 0.5 * delta * delta * (up_w + a.w);
    return quad + lin;
  };

  const std::uint64_t min_leaf = c.min_samples_leaf;
  const std::size_t missing = node_n - n;
  s.kinds.assign(n, 0);
  s.estimate.assign(n, 0.0);
  for (std::size_t i = 1; i < n; ++i) {
    // Row i - 1 moves to the left child.
    const std::uint32_t k = s.rank[i - 1];
    const HuberSums cell = s.cells[k];
    s.right.add(k, cell, -1.0);
    s.left.add(k, cell, 1.0);
    left_tot.w += cell.w;
    left_tot.wy += cell.wy;
    left_count += cell.w > 0.0;
    const double a = s.values[i - 1], b = s.values[i];
    if (a == b) continue;
    const double t = midpoint(a, b);
    if (!(a <= t && t < b)) {
      s.kinds[i] = 2;
      continue;
    }
    if (missing + i < min_leaf || n - i < min_leaf) continue;
    s.kinds[i] = 1;
    s.estimate[i] = parent_loss - child_estimate(s.left, left_tot, left_count, left_at) -
                    child_estimate(s.right, s.suffix[i], s.suffix_count[i], right_at);
  }
  // The scorer's gain of a hard axis split (missing values left), with its
  // arithmetic in its order: w and w*y summed over each child's rows in node
  // order, the value WY / (W + lambda), the Huber terms summed in node order.
  s.node_x.resize(node_n);
  s.node_w.resize(node_n);
  s.node_y.resize(node_n);
  for (std::size_t k = 0; k < node_n; ++k) {
    const RowIndex r = in.rows[k];
    s.node_x[k] = in.matrix.value(r, feature);
    s.node_w[k] = in.w[r];
    s.node_y[k] = in.y[r];
  }
  auto exact_gain = [&](double t) -> std::optional<double> {
    std::size_t nl = 0;
    double wl = 0.0, wyl = 0.0, wr = 0.0, wyr = 0.0;
    for (std::size_t k = 0; k < node_n; ++k) {
      const double x = s.node_x[k], w = s.node_w[k];
      if (!std::isfinite(x) || x <= t) {
        ++nl;
        wl += w;
        wyl += w * s.node_y[k];
      } else {
        wr += w;
        wyr += w * s.node_y[k];
      }
    }
    if (nl < min_leaf || node_n - nl < min_leaf) return std::nullopt;
    const double bl = wl > 0.0 ? wyl / (wl + lambda) : 0.0;
    const double br = wr > 0.0 ? wyr / (wr + lambda) : 0.0;
    double loss_l = 0.0, loss_r = 0.0;
    for (std::size_t k = 0; k < node_n; ++k) {
      const double x = s.node_x[k];
      const bool left = !std::isfinite(x) || x <= t;
      const double d = s.node_y[k] - (left ? bl : br);
      const double a = std::fabs(d);
      const double term = s.node_w[k] * (a <= delta ? 0.5 * (d * d) : delta * (a - 0.5 * delta));
      if (left) {
        loss_l += term;
      } else {
        loss_r += term;
      }
    }
    return parent_loss - loss_l - loss_r;
  };
  // The fold of the reference scan over the boundaries the filters keep,
  // with the scorer's gain of a kept boundary computed only when its bounds
  // cannot settle a comparison: on a long rising stretch of gains every
  // boundary takes over from the last one, and scoring each of them row by
  // row would make the scan quadratic. A kept boundary's scorer gain lies
  // within its estimate's slack; rounding x + 1e-12 is monotone, so a
  // comparison against bounds that agree at both ends is the comparison of
  // the gains themselves.
  struct Holder {
    std::size_t at = 0;
    double lo = 0.0, hi = 0.0;
    std::optional<double> gain;  // the scorer's, once computed
  };
  std::optional<Holder> holder;
  bool refused = false;  // a scorer refusal where the bounds assumed a gain: redo eagerly
  auto settle = [&](Holder& h) {
    if (!h.gain) {
      const auto g = exact_gain(midpoint(s.values[h.at - 1], s.values[h.at]));
      if (!g) {
        refused = true;
        h.gain = 0.0;
      } else {
        h.gain = *g;
      }
    }
    return *h.gain;
  };
  double floor_best = -INFINITY;
  for (std::size_t i = 1; i < n && !refused; ++i) {
    const int kind = s.kinds[i];
    if (kind == 0) continue;
    Holder cand{i, 0.0, 0.0, std::nullopt};
    if (kind == 1) {
      const double g = s.estimate[i];
      const double slack = 2.0 * (gain_err + 4.0 * u * std::fabs(g));
      const double upper = g + slack;
      if (!(upper > floor_best)) continue;
      if (holder) {
        if (upper <= holder->lo + 1e-12) continue;
        if (!(upper > holder->hi + 1e-12) && upper <= settle(*holder) + 1e-12) continue;
      }
      floor_best = std::max(floor_best, g - slack);
      cand.lo = g - slack;
      cand.hi = upper;
    } else {
      const auto gain = exact_gain(midpoint(s.values[i - 1], s.values[i]));
      if (!gain) continue;
      floor_best = std::max(floor_best, *gain);
      cand.lo = cand.hi = *gain;
      cand.gain = *gain;
    }
    if (!holder) {
      holder = cand;
      continue;
    }
    // The comparison rule between two axis splits: above the holder's gain
    // by more than 1e-12.
    bool takes_over;
    if (cand.lo > holder->hi + 1e-12) {
      takes_over = true;
    } else if (!(cand.hi > holder->lo + 1e-12)) {
      takes_over = false;
    } else {
      const double hg = settle(*holder);
      takes_over = settle(cand) > hg + 1e-12;
    }
    if (takes_over) holder = cand;
  }
  if (holder && !refused) {
    const double g = settle(*holder);
    if (!refused) fold.offer(Split(AxisSplit{feature, midpoint(s.values[holder->at - 1], s.values[holder->at]), true}), g);
  }
  if (!refused) return fold;
  // Not expected (a kept boundary always has its minimum leaves): the
  // scorer on every kept boundary, in order.
  fold = ScoredFold(c);
  floor_best = -INFINITY;
  for (std::size_t i = 1; i < n; ++i) {
    const int kind = s.kinds[i];
    if (kind == 0) continue;
    if (kind == 1) {
      const double g = s.estimate[i];
      const double slack = 2.0 * (gain_err + 4.0 * u * std::fabs(g));
      const double upper = g + slack;
      if (!(upper > floor_best)) continue;
      if (!fold.empty() && upper <= fold.gain() + 1e-12) continue;
      floor_best = std::max(floor_best, g - slack);
    }
    const double t = midpoint(s.values[i - 1], s.values[i]);
    if (auto gain = exact_gain(t)) {
      Split split(AxisSplit{feature, t, true});
      if (kind == 2) floor_best = std::max(floor_best, *gain);
      fold.offer(std::move(split), *gain);
    }
  }
  return fold;
}

}  // namespace ostrel::boosting
