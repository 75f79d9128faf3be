// Exact and bounded-threshold axis-aligned split candidates.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "boosting/tree/builder/candidates.hpp"

namespace ostrel::boosting {

std::optional<FeatureKind> feature_kind(const DenseMatrix& matrix, std::uint64_t f) {
  const auto& schema = matrix.schema();
  if (!schema || f >= schema->kinds.size()) return std::nullopt;
  return schema->kinds[f];
}

bool is_sparse_set_column(const DenseMatrix& matrix, std::uint64_t f) {
  const auto kind = feature_kind(matrix, f);
  return kind && kind->is(FeatureKind::Tag::SparseSet);
}

std::optional<std::vector<RowIndex>> sorted_feature_order(const DenseMatrix& matrix, std::size_t feature) {
  std::vector<std::pair<std::int64_t, RowIndex>> keyed;
  keyed.reserve(matrix.rows());
  for (std::size_t r = 0; r < matrix.rows(); ++r) {
    const double v = matrix.value(r, feature);
    if (std::isfinite(v)) keyed.emplace_back(total_order_key(v), static_cast<RowIndex>(r));
  }
  if (keyed.empty()) return std::nullopt;
  std::sort(keyed.begin(), keyed.end());
  std::vector<RowIndex> order(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
  return order;
}

namespace {

// Unsigned key whose order is the IEEE total order of the double.
std::uint64_t unsigned_total_key(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof(u));
  return (u >> 63) != 0 ? ~u : (u | (1ull << 63));
}
double from_unsigned_total_key(std::uint64_t k) {
  const std::uint64_t u = (k >> 63) != 0 ? (k & ~(1ull << 63)) : ~k;
  double v;
  std::memcpy(&v, &u, sizeof(v));
  return v;
}

// Radix keys; one of the two key buffers is a column's own double storage.
using Key = std::uint64_t __attribute__((__may_alias__));

// LSD radix sort of keys a[0, n) on their low `bits` bits (11-bit digits),
// with b as long as a for the passes; the result lands in a.
void radix_sort_low_bits(Key* a, Key* b, std::size_t n, int bits) {
  constexpr int kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  if (n < 64) {
    std::sort(a, a + n);
    return;
  }
  std::size_t count[kBuckets];
  Key* src = a;
  Key* dst = b;
  for (int shift = 0; shift < bits; shift += kBits) {
    std::fill(count, count + kBuckets, 0);
    for (std::size_t i = 0; i < n; ++i) ++count[(src[i] >> shift) & (kBuckets - 1)];
    if (count[(src[0] >> shift) & (kBuckets - 1)] == n) continue;  // one digit value: already in order
    std::size_t sum = 0;
    for (std::size_t d = 0; d < kBuckets; ++d) {
      const std::size_t t = count[d];
      count[d] = sum;
      sum += t;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t k = src[i];
      dst[count[(k >> shift) & (kBuckets - 1)]++] = k;
    }
    std::swap(src, dst);
  }
  if (src != a) std::memcpy(a, src, n * sizeof(std::uint64_t));
}

}  // namespace

// Sorts under the IEEE total order; large inputs by radix on the
// order-preserving integer keys (binning sorts every column once): one pass
// spreads the keys over up to 4097 buckets by their top 12 bits below the
// bits all keys share, then each bucket, a few hundred kilobytes at most for
// spread-out data, is sorted by LSD radix on the bits below. The scattering
// passes then stay within a core's own cache instead of sweeping the whole
// column, which matters most when every core sorts a column at once. The keys
// replace the values in their own storage and the second key buffer can be
// the caller's, so a sort needs one extra buffer the size of its input and
// sorting column after column does not map and fault in fresh memory each time.
void sort_total_order(std::vector<double>& values) {
  std::vector<std::uint64_t> scratch;
  sort_total_order(values, scratch);
}

void sort_total_order(std::vector<double>& values, std::vector<std::uint64_t>& scratch) {
  const std::size_t n = values.size();
  if (n < 65536) {
    std::sort(values.begin(), values.end(), total_less);
    return;
  }
  constexpr int kTopBits = 12;
  if (scratch.size() < n) scratch.resize(n);
  // The values' storage holds the keys during the sort (through the aliasing
  // key type, as it serves as a pass buffer too).
  Key* a = reinterpret_cast<Key*>(values.data());
  Key* b = reinterpret_cast<Key*>(scratch.data());
  std::uint64_t lo = ~std::uint64_t{0}, hi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = unsigned_total_key(values[i]);
    a[i] = k;
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  // Keys differ only in their low `width` bits (those of hi - lo); the
  // bucket is the key's digit above the low `low` bits, relative to lo's.
  const int width = std::bit_width(hi - lo);
  const int low = width > kTopBits ? width - kTopBits : 0;
  const std::size_t buckets = static_cast<std::size_t>((hi >> low) - (lo >> low)) + 1;
  std::vector<std::size_t> start(buckets + 1, 0);
  for (std::size_t i = 0; i < n; ++i) ++start[static_cast<std::size_t>((a[i] >> low) - (lo >> low)) + 1];
  for (std::size_t d = 0; d < buckets; ++d) start[d + 1] += start[d];
  std::vector<std::size_t> at(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t k = a[i];
    b[at[static_cast<std::size_t>((k >> low) - (lo >> low))]++] = k;
  }
  for (std::size_t d = 0; d < buckets; ++d) {
    radix_sort_low_bits(b + start[d], a + start[d], start[d + 1] - start[d], low);
  }
  double* out = values.data();
  for (std::size_t i = 0; i < n; ++i) out[i] = from_unsigned_total_key(b[i]);
}

std::vector<double> candidate_thresholds(std::vector<double>& values, std::uint64_t bins) {
  std::vector<std::uint64_t> scratch;
  return candidate_thresholds(values, bins, scratch);
}

std::vector<double> candidate_thresholds(std::vector<double>& values, std::uint64_t bins,
                                         std::vector<std::uint64_t>& scratch) {
  std::vector<double> out;
  const std::size_t n = values.size();
  if (bins < 2 || n < 2) return out;
  sort_total_order(values, scratch);
  // The distinct values are counted; only the first bins + 1 are ever read.
  std::vector<double> distinct;
  distinct.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(bins + 1, n)));
  std::size_t d = 0;
  double last = 0.0;
  for (double v : values) {
    if (d == 0 || !(last == v)) {
      if (d <= bins) distinct.push_back(v);
      last = v;
      ++d;
    }
  }
  auto uniform = [&] {
    const double lo = values.front();
    const double hi = values.back();
    if (!std::isfinite(lo) || lo >= hi) return;
    const double scale = static_cast<double>(bins) / (hi - lo);
    for (std::uint64_t k = 1; k < bins; ++k) {
      const double t = static_cast<double>(k) / scale + lo;
      if (t < hi) out.push_back(t);
    }
  };
  if (d <= bins) {
    for (std::size_t i = 0; i + 1 < d; ++i) {
      const double t = midpoint(distinct[i], distinct[i + 1]);
      if (std::isfinite(t)) out.push_back(t);
    }
  } else if (10 * d <= n) {
    uniform();
  } else if (std::all_of(values.begin(), values.end(),
                         [](double u) { return std::fabs(u - std::trunc(u)) < 1e-12; })) {
    // (Every value is some distinct value, so this is the distinct values' test.)
    uniform();
  } else {
    for (std::uint64_t k = 1; k < bins; ++k) {
      const unsigned __int128 kn = static_cast<unsigned __int128>(k) * n;
      std::size_t j = kn < bins ? 1 : std::min<std::size_t>(static_cast<std::size_t>(kn / bins), n - 1);
      while (j < n && values[j - 1] == values[j]) ++j;
      if (j >= n) break;
      const double t = midpoint(values[j - 1], values[j]);
      if (out.empty() || t > out.back()) out.push_back(t);
    }
  }
  return out;
}

std::optional<AxisScanResult> axis_scan_direct(const TrainingConfig& config, const DenseMatrix& matrix,
                                               std::span<const double> y, std::span<const double> w,
                                               double parent_loss, std::size_t feature, ColumnOrder order) {
  const std::uint64_t m = config.min_samples_leaf;
  // One pass of scattered reads gathers the node's (value, w, y) in column
  // order; the boundary scan then runs over that contiguous copy.
  thread_local std::vector<double> bv, bw, by;
  bv.clear();
  bw.clear();
  by.clear();
  NodeStats totals;
  if (order.weight_target != nullptr) {
    const double* wt = order.weight_target;
    order.for_each(matrix, feature, [&](RowIndex r, double v) {
      const double wr = wt[2 * static_cast<std::size_t>(r)], yr = wt[2 * static_cast<std::size_t>(r) + 1];
      totals.add_row(wr, yr);
      bv.push_back(v);
      bw.push_back(wr);
      by.push_back(yr);
    });
  } else {
    order.for_each(matrix, feature, [&](RowIndex r, double v) {
      totals.add_row(w[r], y[r]);
      bv.push_back(v);
      bw.push_back(w[r]);
      by.push_back(y[r]);
    });
  }
  const std::uint64_t n = totals.count;
  if (n < 2 * m) return std::nullopt;
  NodeStats left;
  bool have_best = false;
  double best_gain = 0.0, best_threshold = 0.0;
  std::uint64_t best_c = 0;
  for (std::size_t i = 1; i < n; ++i) {
    left.add_row(bw[i - 1], by[i - 1]);
    const std::uint64_t c = i;
    if (bv[i - 1] != bv[i] && c >= m && n - c >= m) {
      const double gain = parent_loss - stats_squared_error(left) - stats_squared_error(totals - left);
      if (!have_best || gain > best_gain + 1e-12) {
        have_best = true;
        best_gain = gain;
        best_threshold = midpoint(bv[i - 1], bv[i]);
        best_c = c;
      }
    }
  }
  if (!have_best) return std::nullopt;
  return AxisScanResult{Split(AxisSplit{feature, best_threshold, true}), best_gain, feature, best_c - 1, best_c,
                        n - best_c};
}

std::optional<AxisScanResult> axis_candidate_direct(const TrainingConfig& config, const DenseMatrix& matrix,
                                                    std::span<const double> y, std::span<const double> w,
                                                    double parent_loss, std::size_t feature,
                                                    const SplitContext& context, std::span<const std::uint8_t> mask) {
  if (is_sparse_set_column(matrix, feature)) return std::nullopt;
  if (feature >= context.sorted_orders.size() || !context.sorted_orders[feature]) return std::nullopt;
  return axis_scan_direct(config, matrix, y, w, parent_loss, feature,
                          ColumnOrder{*context.sorted_orders[feature], nullptr, std::nullopt, mask});
}

ScoredFold axis_scan_scored(const NodeInputs& in, double parent_loss, ColumnOrder order, std::size_t feature) {
  ScoredFold fold(in.config);
  const std::uint64_t f64 = feature;
  if (!interaction_allowed(in.config, in.used_features, std::span<const std::uint64_t>(&f64, 1))) return fold;
  if (is_sparse_set_column(in.matrix, feature)) return fold;
  if (fast_scored_axis_scan_applies(in.config, feature)) {
    auto fast = in.config.loss.index() == 2 ? axis_scan_huber(in, parent_loss, order, feature)
                                            : axis_scan_quantile(in, parent_loss, order, feature);
    if (fast) return std::move(*fast);
  }
  std::vector<double> values;
  order.for_each(in.matrix, feature, [&](RowIndex, double v) {
    if (std::isfinite(v)) values.push_back(v);
  });
  if (values.size() < 2) return fold;
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    const double a = values[i], b = values[i + 1];
    if (a == b) continue;
    Split split(AxisSplit{feature, midpoint(a, b), true});
    if (auto gain = score_split_gain(in.config, split, in.matrix, in.y, parent_loss, in.w, in.rows)) {
      fold.offer(std::move(split), *gain);
    }
  }
  return fold;
}

ScoredFold axis_candidates_scored(const NodeInputs& in, double parent_loss, std::span<const std::uint8_t> mask,
                                  const SplitContext& context, std::size_t feature) {
  if (feature >= context.sorted_orders.size() || !context.sorted_orders[feature]) return ScoredFold(in.config);
  // The scan keeps rows whose mask byte is exactly 1.
  std::vector<std::uint8_t> ones(mask.size());
  for (std::size_t i = 0; i < mask.size(); ++i) ones[i] = mask[i] == 1;
  return axis_scan_scored(in, parent_loss, ColumnOrder{*context.sorted_orders[feature], nullptr, std::nullopt, ones},
                          feature);
}

ScoredFold axis_threshold_candidates_scored(const NodeInputs& in, double parent_loss, std::uint64_t bins,
                                            const SplitContext& context, std::size_t feature) {
  ScoredFold fold(in.config);
  const std::uint64_t f64 = feature;
  if (!interaction_allowed(in.config, in.used_features, std::span<const std::uint64_t>(&f64, 1))) return fold;
  if (is_sparse_set_column(in.matrix, feature)) return fold;
  std::vector<double> thresholds;
  if (context.has_histogram && context.bins == bins && feature < context.feature_bins.size() &&
      context.feature_bins[feature]) {
    thresholds = context.feature_bins[feature]->edges;
  } else {
    std::vector<double> values;
    values.reserve(in.rows.size());
    for (RowIndex r : in.rows) {
      const double v = in.matrix.value(r, feature);
      if (std::isfinite(v)) values.push_back(v);
    }
    thresholds = candidate_thresholds(values, bins);
  }
  for (double t : thresholds) {
    Split split(AxisSplit{feature, t, true});
    if (auto gain = score_split_gain(in.config, split, in.matrix, in.y, parent_loss, in.w, in.rows)) {
      fold.offer(std::move(split), *gain);
    }
  }
  return fold;
}

}  // namespace ostrel::boosting
