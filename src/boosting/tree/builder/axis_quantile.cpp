// Exact axis scan for the L1 and quantile losses in O(1) amortised work per
// row instead of O(n) per candidate.
//
// The scorer's gain of a boundary is parent - loss(left) - loss(right), each
// child's loss being the pinball (or absolute) loss of its targets around
// their weighted alpha-quantile. Here the node's targets are ranked once per
// column; each child is a linked list over the ranks of its rows, with a
// pointer at its quantile (the first rank whose weight prefix reaches
// alpha * W, as the weighted quantile walks its sorted pairs) and the sums of
// w and w*y below it, so its loss is the sums below and above the quantile.
// Walking the boundaries, rows only ever leave a child (right children from
// the front, left children from the back): an O(1) unlink, after which the
// pointer moves by a step or two. Sums are double-doubles, so the losses are
// the exact losses rounded about once; the reference scorer sums in row
// order and differs from them only in its own last bits.
//
// The reference scan (score_split_gain per candidate) stays the definition
// and the fallback: for monotone, fuzzy and graph-penalised splits, for
// weights or targets outside the finite non-negative range, and for a
// boundary whose midpoint does not separate its two values.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <memory>

#include "boosting/tree/builder/candidates.hpp"

namespace ostrel::boosting {
namespace {

std::atomic<bool> fast_scan_enabled{true};
std::atomic<bool> exact_sums_enabled{true};

// Double-double arithmetic (error-free transformations; fma is explicit).
struct DD {
  double hi = 0.0, lo = 0.0;
};
inline DD renorm(double s, double e) {
  const double h = s + e;
  return {h, e - (h - s)};
}
inline DD add(DD x, DD y) {
  const double s = x.hi + y.hi;
  const double bb = s - x.hi;
  const double err = (x.hi - (s - bb)) + (y.hi - bb);
  return renorm(s, err + x.lo + y.lo);
}
inline DD neg(DD x) { return {-x.hi, -x.lo}; }
inline DD mul(DD x, double q) {
  const double p = x.hi * q;
  return renorm(p, std::fma(x.hi, q, -p) + x.lo * q);
}
inline DD product(double a, double b) {
  const double p = a * b;
  return {p, std::fma(a, b, -p)};
}
inline double value(DD x) { return x.hi + x.lo; }

struct Cell {
  DD w, wy;
};
inline Cell add(const Cell& a, const Cell& b) { return {add(a.w, b.w), add(a.wy, b.wy)}; }
inline Cell sub(const Cell& a, const Cell& b) { return {add(a.w, neg(b.w)), add(a.wy, neg(b.wy))}; }

constexpr std::uint32_t kNone = 0xffffffffu;
using Fixed = __int128;

// One child's rows as a linked list over their target ranks, with the
// weighted quantile's rank k and the sums over the ranks below it. Rows only
// leave the list; each removal moves k by a few steps.
class QuantileTrack {
 public:
  // present[r]: rank r belongs to the child at the start.
  void reset(const std::vector<Cell>& cells, const std::vector<std::uint8_t>& present, double q) {
    cells_ = &cells;
    q_ = q;
    const std::size_t n = cells.size();
    prev_.assign(n, kNone);
    next_.assign(n, kNone);
    total_ = Cell{};
    below_ = Cell{};
    count_ = 0;
    std::uint32_t last = kNone;
    k_ = kNone;
    for (std::uint32_t r = 0; r < n; ++r) {
      if (!present[r]) continue;
      prev_[r] = last;
      if (last != kNone) next_[last] = r;
      if (k_ == kNone) k_ = r;
      last = r;
      total_ = add(total_, cells[r]);
      ++count_;
    }
    settle();
  }
  void erase(std::uint32_t d) {
    const Cell& c = (*cells_)[d];
    if (d < k_) {
      below_ = sub(below_, c);
    } else if (d == k_) {
      if (next_[d] != kNone) {
        k_ = next_[d];
      } else {
        k_ = prev_[d];
        if (k_ != kNone) below_ = sub(below_, (*cells_)[k_]);
      }
    }
    if (prev_[d] != kNone) next_[prev_[d]] = next_[d];
    if (next_[d] != kNone) prev_[next_[d]] = prev_[d];
    total_ = sub(total_, c);
    --count_;
    settle();
  }
  bool empty() const { return count_ == 0; }
  std::uint32_t rank() const { return k_; }
  const Cell& below() const { return below_; }
  const Cell& total() const { return total_; }

 private:
  // k becomes the first rank whose weight prefix through it reaches q * W
  // (the last rank when rounding leaves the total a hair short).
  void settle() {
    if (count_ == 0) {
      k_ = kNone;
      below_ = Cell{};
      total_ = Cell{};
      return;
    }
    const double target = q_ * value(total_.w);
    const auto& cells = *cells_;
    while (next_[k_] != kNone && value(add(below_.w, cells[k_].w)) < target) {
      below_ = add(below_, cells[k_]);
      k_ = next_[k_];
    }
    while (prev_[k_] != kNone && value(below_.w) >= target) {
      k_ = prev_[k_];
      below_ = sub(below_, cells[k_]);
    }
  }
  const std::vector<Cell>* cells_ = nullptr;
  std::vector<std::uint32_t> prev_, next_;
  std::uint32_t k_ = kNone;
  std::size_t count_ = 0;
  double q_ = 0.5;
  Cell below_, total_;
};

// A child's loss from its sums through the quantile b: lower = sum_{y<=b}
// w(b - y), whole = sum w(y - b); one expression for both scans, so equal
// sums give equal bits.
inline double dd_child_loss(const Cell& le, const Cell& total, double b, double lower_coef, double above_coef) {
  const DD lower = add(mul(le.w, b), neg(le.wy));
  const DD whole = add(total.wy, neg(mul(total.w, b)));
  return value(add(mul(lower, lower_coef), mul(whole, above_coef)));
}

// A rank's exact terms and target side by side, so a step of the walk
// touches one line.
struct RankSum {
  Fixed wy = 0;  // w*y in units of 2^quantum
  double w = 0.0;
  double y = 0.0;
};

// Neighbours in a child's rank list, side by side for the same reason.
struct Link {
  std::uint32_t prev = kNone, next = kNone;
};

// The same child as QuantileTrack with exact sums: w in double (exact by
// the node's check), w*y as fixed-point integers.
class ExactTrack {
 public:
  void reset(const RankSum* sums, const std::vector<std::uint8_t>& present, double q) {
    sums_ = sums;
    q_ = q;
    const std::size_t n = present.size();
    links_.resize(n);
    total_w_ = below_w_ = 0.0;
    total_wy_ = below_wy_ = 0;
    count_ = 0;
    std::uint32_t last = kNone;
    k_ = kNone;
    for (std::uint32_t r = 0; r < n; ++r) {
      if (!present[r]) continue;
      links_[r].prev = last;
      if (last != kNone) links_[last].next = r;
      if (k_ == kNone) k_ = r;
      last = r;
      total_w_ += sums[r].w;
      total_wy_ += sums[r].wy;
      ++count_;
    }
    if (last != kNone) links_[last].next = kNone;
    settle();
  }
  // sd: rank d's terms, read by the caller in column order (a sequential
  // read instead of a random one).
  void erase(std::uint32_t d, const RankSum& sd) {
    // Ranks leave in column order, at random against the quantile's: a
    // select instead of a branch.
    const Link ld = links_[d];
    const bool lower = d < k_;
    below_w_ -= lower ? sd.w : 0.0;
    below_wy_ -= lower ? sd.wy : Fixed{0};
    if (d == k_) {
      if (ld.next != kNone) {
        k_ = ld.next;
      } else {
        k_ = ld.prev;
        if (k_ != kNone) {
          below_w_ -= sums_[k_].w;
          below_wy_ -= sums_[k_].wy;
        }
      }
    }
    if (ld.prev != kNone) links_[ld.prev].next = ld.next;
    if (ld.next != kNone) links_[ld.next].prev = ld.prev;
    total_w_ -= sd.w;
    total_wy_ -= sd.wy;
    --count_;
    settle();
  }
  // Rank d leaves a few steps later: its links (and, through them, its
  // neighbours') are fetched ahead so the unlink does not wait on them.
  void prefetch(std::uint32_t d) const { __builtin_prefetch(&links_[d], 1); }
  void prefetch_neighbours(std::uint32_t d) const {
    const Link ld = links_[d];
    if (ld.prev != kNone) __builtin_prefetch(&links_[ld.prev], 1);
    if (ld.next != kNone) __builtin_prefetch(&links_[ld.next], 1);
  }
  bool empty() const { return count_ == 0; }
  std::uint32_t rank() const { return k_; }
  // Sums through the quantile (inclusive).
  double le_w() const { return below_w_ + sums_[k_].w; }
  double quantile() const { return sums_[k_].y; }
  Fixed le_wy() const { return below_wy_ + sums_[k_].wy; }

 private:
  void settle() {
    if (count_ == 0) {
      k_ = kNone;
      below_w_ = total_w_ = 0.0;
      below_wy_ = total_wy_ = 0;
      return;
    }
    const double target = q_ * total_w_;
    // One removal mostly moves the quantile by a step or none, which way
    // at random: the first step by selects, any further ones by loops.
    {
      const std::uint32_t nx = links_[k_].next;
      const bool step = (nx != kNone) & (below_w_ + sums_[k_].w < target);
      below_w_ += step ? sums_[k_].w : 0.0;
      below_wy_ += sums_[k_].wy & -static_cast<Fixed>(step);
      k_ = step ? nx : k_;
    }
    while (links_[k_].next != kNone && below_w_ + sums_[k_].w < target) {
      below_w_ += sums_[k_].w;
      below_wy_ += sums_[k_].wy;
      k_ = links_[k_].next;
    }
    {
      const std::uint32_t pv = links_[k_].prev;
      const bool step = (pv != kNone) & (below_w_ >= target);
      const std::uint32_t to = step ? pv : k_;
      below_w_ -= step ? sums_[to].w : 0.0;
      below_wy_ -= sums_[to].wy & -static_cast<Fixed>(step);
      k_ = to;
    }
    while (links_[k_].prev != kNone && below_w_ >= target) {
      k_ = links_[k_].prev;
      below_w_ -= sums_[k_].w;
      below_wy_ -= sums_[k_].wy;
    }
  }
  const RankSum* sums_ = nullptr;
  std::vector<Link> links_;
  std::uint32_t k_ = kNone;
  std::size_t count_ = 0;
  double q_ = 0.5;
  double below_w_ = 0.0, total_w_ = 0.0;
  Fixed below_wy_ = 0, total_wy_ = 0;
};

// A child's sums through its quantile b (le_w is 0 for an empty child: a
// child's quantile row has positive weight). Its totals over all its rows
// come from the entries' prefix sums.
struct ChildSums {
  Fixed le_wy = 0;
  double le_w = 0.0, b = 0.0;
};

struct Scan {
  std::vector<RowIndex> rows;            // node rows with a finite value, in column order, then the others
  std::vector<double> values;            // values of the first ones
  std::vector<std::uint32_t> rank;       // target rank per entry; kNone: no positive weight
  std::vector<std::uint32_t> entry_at;   // entry per rank
  std::vector<std::uint32_t> next_rank;  // per target group, its next free rank
  std::vector<Cell> cells;               // (w, w*y) per rank
  std::vector<double> target_at;         // y per rank
  std::vector<std::uint8_t> present, present_left;
  std::vector<std::uint8_t> kinds;       // per boundary: 0 none, 1 fast, 2 reference
  std::vector<double> right_loss, left_loss, gain;
  QuantileTrack track, track_left;
  ExactTrack exact, exact_left;
  std::vector<RankSum> sum_at;           // exact terms per rank (exact sums)
  std::vector<RankSum> entry_sum;        // the same per entry
  std::vector<ChildSums> right_sums, left_sums;  // per boundary (exact sums)
  std::vector<double> prefix_w;          // w over entries [0, i) (exact sums)
  std::vector<std::uint8_t> left_of_row;  // the winner's side per row (1: left)
  std::vector<Fixed> prefix_wy;
  // Stand-ins when the caller has not ranked the node's targets.
  TargetRanks own_ranks;
  std::vector<TargetTerm> own_terms;
};

// Held through a pointer: the module's static thread-local block is small.
thread_local std::unique_ptr<Scan> scan_buffers;
thread_local std::vector<std::pair<std::int64_t, RowIndex>> rank_keys;
thread_local std::vector<std::uint64_t> rank_marks;  // a node's positions in the tree's target order

// ---- exact fixed-point sums ------------------------------------------------
//
// When every term is a multiple of 2^Q and the sums stay far below
// 2^(Q + 106), every double-double addition above is exact and returns the
// canonical pair (the rounded sum, the exact remainder): the pair depends on
// the exact sum only, not on the order of the additions. The scan then keeps
// its sums as 128-bit integers in units of 2^Q (one add per step) and turns
// them into the same pairs wherever a loss is needed.

// Exponent of the lowest set bit of a finite non-zero double; false for
// subnormals, infinities and NaN.
bool lowest_bit(double x, int& out) {
  const auto b = std::bit_cast<std::uint64_t>(x);
  const int ex = static_cast<int>((b >> 52) & 0x7ff);
  if (ex == 0 || ex == 0x7ff) return false;
  const std::uint64_t m = (b & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  out = ex - 1075 + std::countr_zero(m);
  return true;
}

// x / 2^q as an integer; x must be a multiple of 2^q and below 2^(q + 120).
Fixed to_fixed(double x, int q) {
  if (x == 0.0) return 0;
  const auto b = std::bit_cast<std::uint64_t>(x);
  const int ex = static_cast<int>((b >> 52) & 0x7ff);
  const std::uint64_t m = (b & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int shift = ex - 1075 - q;
  const Fixed v = shift >= 0 ? static_cast<Fixed>(m) << shift : static_cast<Fixed>(m >> -shift);
  return (b >> 63) != 0 ? -v : v;
}

// The canonical double-double of v * 2^q: the rounded value and the exact rest.
// unit = 2^q, a normal number: the products are exact (the same as ldexp,
// without its call on every boundary).
DD dd_of_fixed(Fixed v, double unit) {
  const double h = static_cast<double>(v);  // rounded to nearest
  const double l = static_cast<double>(v - static_cast<Fixed>(h));
  return {h * unit, l * unit};
}

constexpr int kFixedDrop = 40;  // low bits dropped by the cheap estimate

void check_exact_sums(const NodeInputs& in, TargetRanks& out) {
  out.exact_sums = false;
  int qw = 1 << 20, q = 1 << 20;
  double wsum = 0.0, abs_sum = 0.0, ymax = 0.0;
  for (RowIndex r : in.rows) {
    const double w = in.w[r];
    if (!(w > 0.0)) continue;
    const double y = in.y[r];
    int lw = 0;
    if (!lowest_bit(w, lw)) return;
    qw = std::min(qw, lw);
    wsum += w;
    ymax = std::max(ymax, std::fabs(y));
    if (y == 0.0) continue;
    int ly = 0;
    if (!lowest_bit(y, ly) || lw + ly < -1000) return;
    const double p = w * y;
    const double e = std::fma(w, y, -p);
    int lp = 0;
    if (!lowest_bit(p, lp)) return;
    q = std::min(q, lp);
    if (e != 0.0) {
      int le = 0;
      if (!lowest_bit(e, le)) return;
      q = std::min(q, le);
    }
    abs_sum += std::fabs(p) + std::fabs(e);
  }
  if (q == (1 << 20)) q = 0;  // every target zero
  if (qw < -960 || q < -960 || qw > 960 || q > 900) return;
  // The running w sums are exact in double, the w*y sums fit 2^100 units.
  if (!(wsum < std::ldexp(1.0, qw + 52))) return;
  if (!(abs_sum * (1.0 + 0x1p-40) < std::ldexp(1.0, q + 100))) return;
  out.exact_sums = true;
  out.sum_quantum = q;
  out.weight_sum = wsum;
  out.abs_wy_sum = abs_sum * (1.0 + 0x1p-40);
  out.max_abs_y = ymax;
}

}  // namespace

void rank_node_targets(const NodeInputs& in, std::span<TargetTerm> terms_of_row, TargetRanks& out, bool root) {
  out.usable = false;
  out.exact_sums = false;
  out.start.clear();
  out.terms = terms_of_row;
  const std::size_t cols = in.matrix.cols();
  if (out.column_count != cols) {
    out.column_gains = std::make_unique<std::atomic<double>[]>(cols);
    out.column_count = cols;
  }
  for (std::size_t f = 0; f < cols; ++f) out.column_gains[f].store(NAN, std::memory_order_relaxed);
  auto& keyed = rank_keys;
  keyed.clear();
  const std::size_t all = terms_of_row.size();
  root = root && in.rows.size() == all && all <= 0xfffffffeu;
  if (root) {
    // The tree's order of every row by (target, row), whatever the rows'
    // weights, kept for the nodes below.
    for (RowIndex r : in.rows) keyed.emplace_back(total_order_key(in.y[r]), r);
    std::sort(keyed.begin(), keyed.end());
    for (std::size_t p = 0; p < all; ++p) {
      terms_of_row[keyed[p].second].order = static_cast<std::uint32_t>(p + 1);
      terms_of_row[p].row_at = keyed[p].second;
    }
  }
  bool ordered = !root;
  for (RowIndex r : in.rows) {
    if (!std::isfinite(in.y[r]) || !std::isfinite(in.w[r]) || in.w[r] < 0.0) return;
    ordered = ordered && terms_of_row[r].order != 0;
  }
  out.usable = true;
  if (root) {
    std::erase_if(keyed, [&](const std::pair<std::int64_t, RowIndex>& e) { return !(in.w[e.second] > 0.0); });
  } else if (ordered && in.rows.size() * 16 >= all) {
    // The node's rows of positive weight marked at their positions in the
    // tree's order and read back in it: the node's (target, row) order.
    auto& marks = rank_marks;
    marks.assign((all + 63) / 64, 0);
    for (RowIndex r : in.rows) {
      if (!(in.w[r] > 0.0)) continue;
      const std::uint32_t p = terms_of_row[r].order - 1;
      marks[p >> 6] |= std::uint64_t{1} << (p & 63);
    }
    for (std::size_t word = 0; word < marks.size(); ++word) {
      for (std::uint64_t m = marks[word]; m != 0; m &= m - 1) {
        const RowIndex r = terms_of_row[(word << 6) | static_cast<std::size_t>(std::countr_zero(m))].row_at;
        keyed.emplace_back(total_order_key(in.y[r]), r);
      }
    }
  } else {
    for (RowIndex r : in.rows) {
      if (in.w[r] > 0.0) keyed.emplace_back(total_order_key(in.y[r]), r);
    }
    std::sort(keyed.begin(), keyed.end());
  }
  for (std::size_t k = 0; k < keyed.size(); ++k) {
    if (k == 0 || keyed[k].first != keyed[k - 1].first) out.start.push_back(static_cast<std::uint32_t>(k));
    terms_of_row[keyed[k].second].group = static_cast<std::uint32_t>(out.start.size() - 1);
  }
  out.start.push_back(static_cast<std::uint32_t>(keyed.size()));
  if (exact_sums_enabled.load(std::memory_order_relaxed)) check_exact_sums(in, out);
  // Each row's w*y converted once for all the node's columns.
  for (RowIndex r : in.rows) {
    TargetTerm& t = terms_of_row[r];
    t.w = in.w[r];
    t.y = in.y[r];
    if (out.exact_sums && t.w > 0.0) {
      const DD p = product(t.w, t.y);
      t.wy = to_fixed(p.hi, out.sum_quantum) + to_fixed(p.lo, out.sum_quantum);
    }
  }
}

void set_fast_scored_axis_scan(bool on) { fast_scan_enabled.store(on, std::memory_order_relaxed); }
void set_exact_quantile_sums(bool on) { exact_sums_enabled.store(on, std::memory_order_relaxed); }

bool fast_scored_axis_scan_applies(const TrainingConfig& c, std::size_t feature) {
  if (!fast_scan_enabled.load(std::memory_order_relaxed)) return false;
  if (c.loss.index() != 1 && c.loss.index() != 2 && c.loss.index() != 4) return false;
  if (fuzzy_active(c)) return false;
  if (feature < c.monotonic_constraints.size() && c.monotonic_constraints[feature] != 0) return false;
  if (c.graph_split_regularization && c.graph_split_regularization->lambda != 0.0) return false;
  if (c.loss.index() == 4 && !std::isfinite(std::get<QuantileLossConfig>(c.loss).alpha)) return false;
  return true;
}

namespace {

// Gains of the boundaries with exact sums. A first walk estimates every
// child's loss in double with a proven error bound; a boundary whose upper
// bound does not reach the lower bound of an earlier boundary can never take
// over in the fold (it could only tie with or trail one already seen), so
// it is dropped (kind 0). A second walk evaluates the others exactly, as
// the double-double scan does (kind 1). Boundaries left to the scorer get
// its gain here (kind 3) or are dropped when it refuses them.
void exact_gains(Scan& s, const NodeInputs& in, const TargetRanks& ranked, double parent_loss, std::size_t feature,
                 std::size_t n, double q, double lower_coef, double above_coef) {
  const int quantum = ranked.sum_quantum;
  const double quantum_unit = std::ldexp(1.0, quantum);
  const double abs_sum = ranked.abs_wy_sum;
  const double scale = ranked.max_abs_y * ranked.weight_sum + abs_sum;  // bounds |b W| and |sum w y| of any child
  // The estimate reads the top ~61 bits of the fixed-point sums.
  const int top = abs_sum > 0.0 ? std::ilogb(abs_sum) - quantum + 2 : 0;
  const int drop = std::max(0, top - 61);
  const double unit = std::ldexp(1.0, quantum + drop);
  auto approx = [&](Fixed v) { return static_cast<double>(static_cast<std::int64_t>(v >> drop)) * unit; };
  constexpr double u = 0x1p-53;
  // |estimate - scan's loss|: the truncated sums (< unit each), a handful of
  // roundings of terms bounded by scale, the scan's own rounding.
  const double child_err = (lower_coef + above_coef) * (2.0 * unit + 16.0 * u * scale);
  const double gain_err = 2.0 * child_err + 8.0 * u * (std::fabs(parent_loss) + 6.0 * scale);
  // One walk over the boundaries records each child's sums where a
  // boundary may need them; the estimates and the few exact losses are then
  // read off the records.
  auto record = [&](const ExactTrack& t, ChildSums& out) {
    out = t.empty() ? ChildSums{} : ChildSums{t.le_wy(), t.le_w(), t.quantile()};
  };
  // A child's totals, exact whatever the order of the additions: the right
  // child at boundary i holds entries [i, n), the left one [0, i) and the
  // missing entries [n, end).
  const std::size_t end = s.rank.size();
  auto right_total = [&](std::size_t i) {
    return std::pair{s.prefix_w[n] - s.prefix_w[i], static_cast<Fixed>(s.prefix_wy[n] - s.prefix_wy[i])};
  };
  auto left_total = [&](std::size_t i) {
    return std::pair{s.prefix_w[i] + (s.prefix_w[end] - s.prefix_w[n]),
                     static_cast<Fixed>(s.prefix_wy[i] + (s.prefix_wy[end] - s.prefix_wy[n]))};
  };
  auto estimate = [&](const ChildSums& c, std::pair<double, Fixed> total) {
    if (!(c.le_w > 0.0)) return 0.0;
    const double lower = c.b * c.le_w - approx(c.le_wy);
    const double whole = approx(total.second) - c.b * total.first;
    return lower_coef * lower + above_coef * whole;
  };
  auto exact = [&](const ChildSums& c, std::pair<double, Fixed> total) {
    if (!(c.le_w > 0.0)) return 0.0;
    const Cell le{DD{c.le_w, 0.0}, dd_of_fixed(c.le_wy, quantum_unit)};
    const Cell whole{DD{total.first, 0.0}, dd_of_fixed(total.second, quantum_unit)};
    return dd_child_loss(le, whole, c.b, lower_coef, above_coef);
  };
  s.prefix_w.resize(end + 1);
  s.prefix_wy.resize(end + 1);
  {
    double pw = 0.0;
    Fixed pwy = 0;
    for (std::size_t i = 0; i < end; ++i) {
      s.prefix_w[i] = pw;
      s.prefix_wy[i] = pwy;
      if (s.rank[i] != kNone) {
        pw += s.entry_sum[i].w;
        pwy += s.entry_sum[i].wy;
      }
    }
    s.prefix_w[end] = pw;
    s.prefix_wy[end] = pwy;
  }
  // Right children sorted[i..n) lose rows from the front, left children
  // (missing rows and sorted[0..i)) from the back; the two walks are
  // independent, so they run interleaved.
  s.right_sums.resize(n);
  s.left_sums.resize(n);
  // The tracks walk as locals (their buffers moved in and back out): their
  // state then stays in registers instead of being reloaded after every
  // store the walk makes.
  ExactTrack right = std::move(s.exact), left = std::move(s.exact_left);
  right.reset(s.sum_at.data(), s.present, q);
  left.reset(s.sum_at.data(), s.present_left, q);
  const std::uint32_t* rank = s.rank.data();
  const std::uint8_t* kinds = s.kinds.data();
  const RankSum* entry_sum = s.entry_sum.data();
  ChildSums* right_sums = s.right_sums.data();
  ChildSums* left_sums = s.left_sums.data();
  constexpr std::size_t kAhead = 16, kNear = 8;
  for (std::size_t j = 1; j < n; ++j) {
    const std::size_t i = j;
    if (j + kAhead < n) {
      if (rank[i - 1 + kAhead] != kNone) right.prefetch(rank[i - 1 + kAhead]);
      if (rank[n - j - kAhead] != kNone) left.prefetch(rank[n - j - kAhead]);
    }
    if (j + kNear < n) {
      if (rank[i - 1 + kNear] != kNone) right.prefetch_neighbours(rank[i - 1 + kNear]);
      if (rank[n - j - kNear] != kNone) left.prefetch_neighbours(rank[n - j - kNear]);
    }
    if (i > 1 && rank[i - 1] != kNone) right.erase(rank[i - 1], entry_sum[i - 1]);
    if (kinds[i] == 1) record(right, right_sums[i]);
    const std::size_t li = n - j;
    if (li < n - 1 && rank[li] != kNone) left.erase(rank[li], entry_sum[li]);
    if (kinds[li] == 1) record(left, left_sums[li]);
  }
  s.exact = std::move(right);
  s.exact_left = std::move(left);
  double floor_best = -INFINITY;
  for (std::size_t i = 1; i < n; ++i) {
    const int k = s.kinds[i];
    if (k == 0) continue;
    if (k == 2) {
      const Split split(AxisSplit{feature, midpoint(s.values[i - 1], s.values[i]), true});
      const auto scored = score_split_gain(in.config, split, in.matrix, in.y, parent_loss, in.w, in.rows);
      s.kinds[i] = scored ? 3 : 0;
      if (scored) {
        s.gain[i] = *scored;
        floor_best = std::max(floor_best, *scored);
      }
      continue;
    }
    const auto lt = left_total(i), rt = right_total(i);
    const double g = parent_loss - estimate(s.left_sums[i], lt) - estimate(s.right_sums[i], rt);
    const double slack = 2.0 * (gain_err + 4.0 * u * std::fabs(g));
    if (!(g + slack > floor_best)) {
      s.kinds[i] = 0;
      continue;
    }
    floor_best = std::max(floor_best, g - slack);
    s.gain[i] = parent_loss - exact(s.left_sums[i], lt) - exact(s.right_sums[i], rt);
  }
}

std::optional<ScoredFold> quantile_scan_body(Scan& s, const NodeInputs& in, double parent_loss, ColumnOrder order,
                                             std::size_t feature) {
  const TrainingConfig& c = in.config;
  const bool l1 = c.loss.index() == 1;
  const double alpha = l1 ? 0.5 : std::get<QuantileLossConfig>(c.loss).alpha;
  const double q = std::min(1.0, std::max(0.0, alpha));
  // Loss = below_coef * sum_{y<=b} w(b - y) + above_coef * sum_{y>b} w(y - b)
  // with below_coef = 1 - alpha (1 for the absolute loss), above_coef = alpha
  // (1 for the absolute loss).
  const double above_coef = l1 ? 1.0 : alpha;
  const TargetRanks* ranked = order.target_ranks;
  if (ranked == nullptr) {
    s.own_terms.resize(in.y.size());
    rank_node_targets(in, s.own_terms, s.own_ranks);
    ranked = &s.own_ranks;
  }
  if (!ranked->usable) return std::nullopt;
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
  // Rows without a finite value in this column follow the missing side (left).
  const std::size_t node_n = in.rows.size();
  std::vector<RowIndex>& entries = s.rows;  // sorted rows first, then the missing ones
  if (node_n > n) {
    for (RowIndex r : in.rows) {
      if (!std::isfinite(in.matrix.value(r, feature))) entries.push_back(r);
    }
  }
  const std::size_t total_entries = entries.size();
  if (total_entries != node_n) return std::nullopt;  // the order does not cover the node as expected
  // Ranks by (target, entry): equal targets take consecutive ranks in entry
  // order, so numbering each group's rows as they come is that sort.
  const std::size_t ranks = ranked->start.back();
  s.next_rank.assign(ranked->start.begin(), ranked->start.end() - 1);
  s.rank.resize(total_entries);
  s.entry_at.resize(ranks);
  if (ranked->exact_sums) {
    s.sum_at.resize(ranks);
    s.entry_sum.resize(total_entries);
  } else {
    s.cells.resize(ranks);
    s.target_at.resize(ranks);
  }
  const TargetTerm* terms = ranked->terms.data();
  constexpr std::size_t kTermAhead = 16;  // rows of deep nodes sit far apart
  for (std::size_t i = 0; i < total_entries; ++i) {
    if (i + kTermAhead < total_entries) __builtin_prefetch(terms + entries[i + kTermAhead]);
    const TargetTerm& row = terms[entries[i]];
    const double wr = row.w;
    if (!(wr > 0.0)) {
      s.rank[i] = kNone;
      continue;
    }
    const std::uint32_t k = s.next_rank[row.group]++;
    const double yr = row.y;
    s.rank[i] = k;
    if (ranked->exact_sums) {
      const RankSum term{row.wy, wr, yr};
      s.sum_at[k] = term;
      s.entry_sum[i] = term;
    } else {
      s.entry_at[k] = static_cast<std::uint32_t>(i);
      s.cells[k] = Cell{DD{wr, 0.0}, product(wr, yr)};
      s.target_at[k] = yr;
    }
  }
  // With lower = sum_{y<=b} w(b - y) and whole = sum w(y - b) over the child,
  // the upper part is whole + lower, so the loss is
  // (below_coef + above_coef) * lower + above_coef * whole.
  const double lower_coef = l1 ? 2.0 : 1.0;
  auto child_loss = [&](const QuantileTrack& t) {
    if (t.empty()) return 0.0;  // no positive weight: value 0, every term weighs 0
    const std::uint32_t k = t.rank();
    return dd_child_loss(add(t.below(), s.cells[k]), t.total(), s.target_at[k], lower_coef, above_coef);
  };
  const std::uint64_t m = c.min_samples_leaf;
  const std::size_t missing = node_n - n;
  // A boundary the fast scan scores: distinct values, enough rows each side
  // and a midpoint strictly between the two values.
  auto kind = [&](std::size_t i) {  // 0: none, 1: fast, 2: reference
    const double a = s.values[i - 1], b = s.values[i];
    if (a == b) return 0;
    const double t = midpoint(a, b);
    if (!(a <= t && t < b)) return 2;
    if (missing + i < m || n - i < m) return 0;
    return 1;
  };
  s.kinds.resize(n);
  for (std::size_t i = 1; i < n; ++i) s.kinds[i] = static_cast<std::uint8_t>(kind(i));
  // Right children sorted[i..n) lose rows from the front, left children
  // (missing rows and sorted[0..i)) from the back. The two walks are
  // independent chains of dependent additions, so they run interleaved.
  s.present.assign(ranks, 0);
  s.present_left.assign(ranks, 0);
  for (std::size_t i = 1; i < n; ++i) {
    if (s.rank[i] != kNone) s.present[s.rank[i]] = 1;
  }
  for (std::size_t i = 0; i < total_entries; ++i) {
    if (i != n - 1 && s.rank[i] != kNone) s.present_left[s.rank[i]] = 1;
  }
  s.gain.assign(n, 0.0);
  if (ranked->exact_sums) {
    exact_gains(s, in, *ranked, parent_loss, feature, n, q, lower_coef, above_coef);
  } else {
  s.right_loss.assign(n, 0.0);
  s.left_loss.assign(n, 0.0);
  s.track.reset(s.cells, s.present, q);
  s.track_left.reset(s.cells, s.present_left, q);
  for (std::size_t j = 1; j < n; ++j) {
    const std::size_t i = j;
    if (i > 1 && s.rank[i - 1] != kNone) s.track.erase(s.rank[i - 1]);
    if (s.kinds[i] == 1) s.right_loss[i] = child_loss(s.track);
    const std::size_t li = n - j;
    if (li < n - 1 && s.rank[li] != kNone) s.track_left.erase(s.rank[li]);
    if (s.kinds[li] == 1) s.left_loss[li] = child_loss(s.track_left);
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (s.kinds[i] == 1) s.gain[i] = parent_loss - s.left_loss[i] - s.right_loss[i];
  }
  }
  // The column's fold by the comparison rule (between two axis splits: a
  // gain above the holder's by more than 1e-12), remembering the boundary.
  std::optional<Split> best;
  double best_gain = 0.0;
  std::size_t best_at = 0;
  std::size_t winner = 0;  // 0: the standing gain is the scorer's own already
  for (std::size_t i = 1; i < n; ++i) {
    const int k = s.kinds[i];
    if (k == 0) continue;
    double gain = s.gain[i];  // kind 3: the scorer's own, found by the exact path
    if (k == 2) {
      const Split split(AxisSplit{feature, midpoint(s.values[i - 1], s.values[i]), true});
      const auto scored = score_split_gain(c, split, in.matrix, in.y, parent_loss, in.w, in.rows);
      if (!scored) continue;
      gain = *scored;
    }
    if (best_at == 0 || gain > best_gain + 1e-12) {
      best_at = i;
      best_gain = gain;
      winner = k == 1 ? i : 0;
    }
  }
  if (best_at != 0) best = Split(AxisSplit{feature, midpoint(s.values[best_at - 1], s.values[best_at]), true});
  if (!best) return fold;
  // The node's fold takes a column over only with a gain above the holder's
  // by more than 1e-12, and the holder never falls below an earlier
  // column's gain by more than that: a column whose gain cannot exceed an
  // earlier one's changes nothing, and offers nothing instead of being
  // scored row by row.
  const bool shared = order.target_ranks != nullptr && feature < ranked->column_count;
  auto publish = [&](double gain) {
    if (shared) ranked->column_gains[feature].store(gain, std::memory_order_release);
  };
  if (winner == 0) {
    fold.offer(*best, best_gain);
    publish(best_gain);
    return fold;
  }
  if (shared && ranked->exact_sums) {
    // The scorer sums the same terms around the same quantiles in double:
    // within n + 4 roundings of each child's loss, plus the gain's own.
    constexpr double u = 0x1p-53;
    const double err = (static_cast<double>(node_n) + 16.0) * 4.0 * u *
                       (std::fabs(parent_loss) + std::fabs(parent_loss - best_gain) + std::fabs(best_gain));
    const double upper = best_gain + err;
    for (std::size_t f = 0; f < feature; ++f) {
      if (ranked->column_gains[f].load(std::memory_order_acquire) >= upper) return ScoredFold(c);
    }
  }
  // The winner carries the scorer's own gain: its terms summed in node row
  // order around the scorer's own quantiles, so columns compare as the
  // reference scan would have them. Where the loss is flat between two
  // targets the child's quantile is the first target whose running weight,
  // summed in sorted order, reaches alpha * W; the scan's exact sums can land
  // on the other side of a rounded tie, so a crossing within rounding of the
  // target is settled by the scorer's own rule.
  const double t = std::get<AxisSplit>(*best).threshold;
  auto on_left = [&](std::size_t entry) { return entry < winner || entry >= n; };
  auto child_quantile = [&](bool left_side) {
    double W = 0.0;
    std::size_t count = 0;
    bool integral = true;
    for (const std::uint32_t entry : s.entry_at) {
      if (on_left(entry) != left_side) continue;
      const double w = in.w[entries[entry]];
      W += w;
      ++count;
      integral = integral && w == std::trunc(w);
    }
    if (!(W > 0.0)) return 0.0;
    // Integral weights below 2^52 sum exactly in any order: the running
    // weight crosses the target at the scorer's own target (ties of equal
    // targets may come in another order, but they share the value).
    const bool exact = integral && W < 4503599627370496.0;
    const double slack = exact ? 0.0 : 8.0 * static_cast<double>(count + 2) * 0x1p-53 * W;
    const double target = q * W;
    double run = 0.0;
    for (const std::uint32_t entry : s.entry_at) {
      if (on_left(entry) != left_side) continue;
      const double prev = run;
      run += in.w[entries[entry]];
      if (run >= target) {
        if (exact || (run - target > slack && target - prev > slack)) return in.y[entries[entry]];
        break;
      }
    }
    std::vector<RowIndex> side;
    for (RowIndex r : in.rows) {
      const double v = in.matrix.value(r, feature);
      if ((!std::isfinite(v) || v <= t) == left_side) side.push_back(r);
    }
    return leaf_value_rule(c, in.y, in.w, side);
  };
  // With exact sums every running weight is exact in any order, so the
  // scan's quantiles are the scorer's (equal targets share their value).
  const bool read_off = ranked->exact_sums;
  const double lq = read_off ? (s.left_sums[winner].le_w > 0.0 ? s.left_sums[winner].b : 0.0) : child_quantile(true);
  const double rq = read_off ? (s.right_sums[winner].le_w > 0.0 ? s.right_sums[winner].b : 0.0) : child_quantile(false);
  // Branch-free: sides and signs come at random. Adding +0.0 to the other
  // side's sum leaves it unchanged (a sum of such terms from +0.0 is never
  // -0.0), so both sums are the scorer's bit for bit.
  // Each row's side comes from its entry (entries before the winner and the
  // missing ones go left; the winner's midpoint lies strictly between its
  // two values), so the loop reads a byte per row instead of a matrix line.
  s.left_of_row.resize(in.y.size());
  std::uint8_t* left_of_row = s.left_of_row.data();
  for (std::size_t i = 0; i < total_entries; ++i) left_of_row[entries[i]] = (i < winner) | (i >= n);
  double left_loss = 0.0, right_loss = 0.0;
  const double below_coef = alpha - 1.0;
  for (RowIndex r : in.rows) {
    const bool left = left_of_row[r] != 0;
    const double d = in.y[r] - (left ? lq : rq);
    const double term = l1 ? std::fabs(d) * in.w[r] : (d >= 0.0 ? alpha : below_coef) * d * in.w[r];
    left_loss += left ? term : 0.0;
    right_loss += left ? 0.0 : term;
  }
  fold.offer(*best, parent_loss - left_loss - right_loss);
  publish(fold.gain());
  return fold;
}

// Opaque to the optimiser: the scan then holds the buffers' address instead
// of looking the thread's copy up again at every use.
[[gnu::noipa]] Scan& thread_scan_buffers() {
  if (!scan_buffers) scan_buffers = std::make_unique<Scan>();
  return *scan_buffers;
}

#if defined(__x86_64__)
// The double-double steps round through fma; with the instruction at hand
// (the same correctly rounded result as the library call) the whole scan is
// compiled for it, everything inlined so no step calls out for it.
__attribute__((target("fma"), flatten)) std::optional<ScoredFold> quantile_scan_fma(Scan& s, const NodeInputs& in,
                                                                                   double parent_loss,
                                                                                   ColumnOrder order,
                                                                                   std::size_t feature) {
  return quantile_scan_body(s, in, parent_loss, order, feature);
}

bool cpu_has_fma() {
  static const bool has = __builtin_cpu_supports("fma");
  return has;
}
#endif

}  // namespace

std::optional<ScoredFold> axis_scan_quantile(const NodeInputs& in, double parent_loss, ColumnOrder order,
                                             std::size_t feature) {
  Scan& s = thread_scan_buffers();
#if defined(__x86_64__)
  if (cpu_has_fma()) return quantile_scan_fma(s, in, parent_loss, order, feature);
#endif
  return quantile_scan_body(s, in, parent_loss, order, feature);
}

}  // namespace ostrel::boosting
