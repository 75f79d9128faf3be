// Feature binning, the split context, node histograms (accumulated in fixed
// chunks, children by subtraction), partition by bin and histogram scans.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "boosting/tree/builder/candidates.hpp"
#include "common/pool.hpp"

namespace ostrel::boosting {
namespace {

constexpr std::size_t kParallelRows = 32768;
constexpr std::size_t kMinChunkRows = 16384;
constexpr std::size_t kMaxChunks = 32;

// Chunk length from the row count alone, so partial sums (and their merge
// order) are the same whatever the number of workers.
std::size_t chunk_rows(std::size_t n) {
  return std::max(kMinChunkRows, (n + kMaxChunks - 1) / kMaxChunks);
}

// kStride > 0 fixes the number of binned columns at compile time, so the
// per-row loop over them is fully unrolled for narrow matrices.
// kUnit: every weight is exactly 1, so the weight sums equal the counts and
// are filled in afterwards (fill_unit_weight_sums); the target and square
// sums get the same values as w*y and (w*y)*y would give.
template <class Id, std::size_t kStride = 0, bool kUnit = false>
void accumulate_rows(const Id* __restrict bm, std::size_t dynamic_stride, const std::uint32_t* __restrict offsets,
                     std::span<const RowIndex> rows, const double* __restrict y, const double* __restrict w,
                     HistogramBin* __restrict cells) {
  const std::size_t stride = kStride > 0 ? kStride : dynamic_stride;
  constexpr std::size_t kAhead = 16;
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      // Rows of deeper nodes skip through the matrix: fetch ahead.
      const RowIndex a = rows[i + kAhead];
      // A row's ids can straddle two cache lines: fetch both.
      __builtin_prefetch(bm + static_cast<std::size_t>(a) * stride);
      __builtin_prefetch(bm + static_cast<std::size_t>(a) * stride + (stride - 1));
      __builtin_prefetch(y + a);
      __builtin_prefetch(w + a);
    }
    const RowIndex r = rows[i];
    const double wr = kUnit ? 1.0 : w[r];
    const double wy = wr * y[r];
    const double wyy = wy * y[r];
    const Id* ids = bm + static_cast<std::size_t>(r) * stride;
    for (std::size_t k = 0; k < stride; ++k) {
      HistogramBin& c = cells[offsets[k] + ids[k]];
      c.count += 1;
      if constexpr (!kUnit) c.weight_sum += wr;
      c.weighted_target_sum += wy;
      c.weighted_square_sum += wyy;
    }
  }
}

#if defined(__x86_64__)
// The same sums with one 256-bit add per cell: the cell's four fields take
// (1, w, w*y, (w*y)*y) in one go, the count held as a double meanwhile
// (exact below 2^53) and turned back into an integer by
// finish_double_counts. Each field still adds the same values in the same
// row order, so the sums are bit for bit those of the scalar loop. The
// weight lane always adds the weights: under unit weights that sum of 1.0s
// is exactly the count, the value the scalar path sets, so no separate pass
// has to find out whether the weights are all 1.
template <class Id, std::size_t kStride = 0>
__attribute__((target("avx"))) void accumulate_rows_avx(const Id* __restrict bm, std::size_t dynamic_stride,
                                                        const std::uint32_t* __restrict offsets,
                                                        std::span<const RowIndex> rows, const double* __restrict y,
                                                        const double* __restrict w, HistogramBin* __restrict cells) {
  static_assert(sizeof(HistogramBin) == 32 && alignof(HistogramBin) == 32);
  const std::size_t stride = kStride > 0 ? kStride : dynamic_stride;
  constexpr std::size_t kAhead = 16;
  const std::size_t n = rows.size();
  double* base = reinterpret_cast<double*>(cells);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const RowIndex a = rows[i + kAhead];
      // A row's ids can straddle two cache lines: fetch both.
      __builtin_prefetch(bm + static_cast<std::size_t>(a) * stride);
      __builtin_prefetch(bm + static_cast<std::size_t>(a) * stride + (stride - 1));
      __builtin_prefetch(y + a);
      __builtin_prefetch(w + a);
    }
    const RowIndex r = rows[i];
    const double wr = w[r];
    const double wy = wr * y[r];
    const double wyy = wy * y[r];
    const __m256d add = _mm256_set_pd(wyy, wy, wr, 1.0);
    const Id* ids = bm + static_cast<std::size_t>(r) * stride;
    for (std::size_t k = 0; k < stride; ++k) {
      double* c = base + 4 * (static_cast<std::size_t>(offsets[k]) + ids[k]);
      _mm256_store_pd(c, _mm256_add_pd(_mm256_load_pd(c), add));
    }
  }
}

bool cpu_has_avx() {
  static const bool has = __builtin_cpu_supports("avx");
  return has;
}
#endif

// Counts accumulated as doubles (in the count field's bytes) back to integers.
void finish_double_counts(HistogramBin* cells, std::size_t cell_count) {
  for (std::size_t i = 0; i < cell_count; ++i) {
    double d;
    std::memcpy(&d, &cells[i].count, sizeof(d));
    cells[i].count = static_cast<std::uint64_t>(d);
  }
}

// Under unit weights the weight sum of a cell is its count (sums of 1.0 are
// exact integers), so it is set once instead of added per row.
void fill_unit_weight_sums(HistogramBin* cells, std::size_t cell_count) {
  for (std::size_t i = 0; i < cell_count; ++i) cells[i].weight_sum = static_cast<double>(cells[i].count);
}

bool unit_weights(std::span<const RowIndex> rows, std::span<const double> w) {
  for (RowIndex r : rows) {
    if (w[r] != 1.0) return false;
  }
  return true;
}

// Sums of a list of rows into zeroed cells, with every field final (counts
// as integers, weight sums set). Whether the rows' weights are all 1 is
// decided per list where it matters: a weight sum set from the count equals
// the sum of the 1.0s, so a chunk's decision does not change its partial sums.
void accumulate_chunk(const SplitContext& ctx, std::span<const RowIndex> rows, std::span<const double> y,
                      std::span<const double> w, HistogramBin* cells, std::size_t cell_count) {
  const std::size_t stride = ctx.bin_stride();
  if (stride == 0 || rows.empty()) return;
  // Cell offset of each slot's feature (fits 32 bits: B <= 1024).
  thread_local std::vector<std::uint32_t> offsets;
  offsets.resize(stride);
  for (std::size_t k = 0; k < stride; ++k) {
    offsets[k] = static_cast<std::uint32_t>(ctx.histogram_feature_indices[k] * ctx.bins);
  }
#if defined(__x86_64__)
  // Worth the pass that turns the counts back only when the rows touch
  // about as many cells as the histogram holds.
  if (cpu_has_avx() && rows.size() * stride >= cell_count / 2) {
    auto run = [&](const auto* bm) {
      using Id = std::remove_cv_t<std::remove_pointer_t<decltype(bm)>>;
      switch (stride) {
        case 4: return accumulate_rows_avx<Id, 4>(bm, stride, offsets.data(), rows, y.data(), w.data(), cells);
        case 8: return accumulate_rows_avx<Id, 8>(bm, stride, offsets.data(), rows, y.data(), w.data(), cells);
        default: return accumulate_rows_avx<Id, 0>(bm, stride, offsets.data(), rows, y.data(), w.data(), cells);
      }
    };
    if (!ctx.bin_matrix8.empty()) {
      run(ctx.bin_matrix8.data());
    } else {
      run(ctx.bin_matrix16.data());
    }
    finish_double_counts(cells, cell_count);
    return;
  }
#endif
  const bool unit = unit_weights(rows, w);
  auto run_with = [&](const auto* bm, auto unit_tag) {
    using Id = std::remove_cv_t<std::remove_pointer_t<decltype(bm)>>;
    constexpr bool kUnit = decltype(unit_tag)::value;
    switch (stride) {
      case 1: return accumulate_rows<Id, 1, kUnit>(bm, stride, offsets.data(), rows, y.data(), w.data(), cells);
      case 2: return accumulate_rows<Id, 2, kUnit>(bm, stride, offsets.data(), rows, y.data(), w.data(), cells);
      case 3: return accumulate_rows<Id, 3, kUnit>(bm, stride, offsets.data(), rows, y.data(), w.data(), cells);
      case 4: return accumulate_rows<Id, 4, kUnit>(bm, stride, offsets.data(), rows, y.data(), w.data(), cells);
      case 6: return accumulate_rows<Id, 6, kUnit>(bm, stride, offsets.data(), rows, y.data(), w.data(), cells);
      case 8: return accumulate_rows<Id, 8, kUnit>(bm, stride, offsets.data(), rows, y.data(), w.data(), cells);
      default: return accumulate_rows<Id, 0, kUnit>(bm, stride, offsets.data(), rows, y.data(), w.data(), cells);
    }
  };
  auto run = [&](const auto* bm) {
    if (unit) {
      run_with(bm, std::true_type{});
    } else {
      run_with(bm, std::false_type{});
    }
  };
  if (!ctx.bin_matrix8.empty()) {
    run(ctx.bin_matrix8.data());
  } else {
    run(ctx.bin_matrix16.data());
  }
  if (unit) fill_unit_weight_sums(cells, cell_count);
}

// Accumulates rows into `cells` (zeroed): sequentially below the parallel
// threshold, else in fixed chunks whose partial histograms are added in
// chunk order.
void accumulate_into(const SplitContext& ctx, std::span<const RowIndex> rows, std::span<const double> y,
                     std::span<const double> w, HistogramBin* cells, std::size_t cell_count) {
  if (rows.size() < kParallelRows || !ctx.histogram_all_features) {
    accumulate_chunk(ctx, rows, y, w, cells, cell_count);
    return;
  }
  const std::size_t chunk = chunk_rows(rows.size());
  const std::size_t chunks = common::block_count(rows.size(), chunk);
  std::vector<NodeHistogram> partial(chunks);
  common::parallel_blocks(rows.size(), chunk, [&](std::size_t k, std::size_t b, std::size_t e) {
    partial[k] = ctx.new_histogram(cell_count);
    accumulate_chunk(ctx, rows.subspan(b, e - b), y, w, partial[k].data(), cell_count);
  });
  // Cell blocks in parallel; within a cell the chunks are added in order.
  constexpr std::size_t kCellBlock = 1024;
  common::parallel_blocks(cell_count, kCellBlock, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t k = 0; k < chunks; ++k) {
      const HistogramBin* p = partial[k].data();
      for (std::size_t i = b; i < e; ++i) cells[i] += p[i];
    }
  });
}

// Rows below the root sit far apart in the matrix, so the byte each pass
// reads per row is fetched this many rows ahead.
constexpr std::size_t kPartitionAhead = 32;

template <class Id>
std::size_t partition_range(const Id* bm, std::size_t stride, std::size_t slot, std::uint64_t split_bin,
                            std::span<const RowIndex> rows, RowIndex* left, RowIndex* right) {
  std::size_t nl = 0, nr = 0;
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPartitionAhead < n) __builtin_prefetch(bm + static_cast<std::size_t>(rows[i + kPartitionAhead]) * stride + slot);
    const RowIndex r = rows[i];
    const Id id = bm[static_cast<std::size_t>(r) * stride + slot];
    if (id <= split_bin) {
      left[nl++] = r;
    } else {
      right[nr++] = r;
    }
  }
  return nl;
}

template <class Id>
std::size_t count_left(const Id* bm, std::size_t stride, std::size_t slot, std::uint64_t split_bin,
                       std::span<const RowIndex> rows) {
  std::size_t nl = 0;
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPartitionAhead < n) __builtin_prefetch(bm + static_cast<std::size_t>(rows[i + kPartitionAhead]) * stride + slot);
    nl += bm[static_cast<std::size_t>(rows[i]) * stride + slot] <= split_bin;
  }
  return nl;
}

template <class Id>
std::size_t partition_by_bin(const Id* bm, std::size_t stride, std::size_t slot, std::uint64_t split_bin,
                             std::span<const RowIndex> rows, std::span<RowIndex> out, std::span<RowIndex> spill) {
  // The 8-bit form has no 0xFFFF marker; binned columns never hold it in
  // training, and an unbinned slot does not exist in the compact matrix.
  const std::size_t n = rows.size();
  if (n < kParallelRows) {
    // Left rows go straight to the front; right rows are staged at the back
    // in reverse slots and flipped, so one pass suffices.
    std::size_t nl = 0, nr = 0;
    RowIndex* o = out.data();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kPartitionAhead < n) __builtin_prefetch(bm + static_cast<std::size_t>(rows[i + kPartitionAhead]) * stride + slot);
      const RowIndex r = rows[i];
      if (bm[static_cast<std::size_t>(r) * stride + slot] <= split_bin) {
        o[nl++] = r;
      } else {
        o[n - 1 - nr++] = r;
      }
    }
    std::reverse(o + nl, o + n);
    return nl;
  }
  const std::size_t chunk = chunk_rows(n);
  const std::size_t chunks = common::block_count(n, chunk);
  std::vector<std::size_t> lefts(chunks);
  if (spill.size() >= n) {
    // One pass: each chunk puts its left rows at the start of its own range
    // of out and its right rows in the same range of spill; then the left
    // runs are closed up in chunk order and the right runs copied after them.
    common::parallel_blocks(n, chunk, [&](std::size_t k, std::size_t b, std::size_t e) {
      lefts[k] = partition_range(bm, stride, slot, split_bin, rows.subspan(b, e - b), out.data() + b, spill.data() + b);
    });
    std::size_t total_left = 0;
    std::vector<std::size_t> right_at(chunks);
    for (std::size_t k = 0; k < chunks; ++k) {
      const std::size_t b = k * chunk;
      if (lefts[k] > 0 && total_left != b) {
        std::memmove(out.data() + total_left, out.data() + b, lefts[k] * sizeof(RowIndex));
      }
      total_left += lefts[k];
    }
    std::size_t right_pos = total_left;
    for (std::size_t k = 0; k < chunks; ++k) {
      right_at[k] = right_pos;
      const std::size_t b = k * chunk;
      right_pos += std::min(n, b + chunk) - b - lefts[k];
    }
    common::parallel_blocks(n, chunk, [&](std::size_t k, std::size_t b, std::size_t e) {
      const std::size_t nr = (e - b) - lefts[k];
      if (nr > 0) std::memcpy(out.data() + right_at[k], spill.data() + b, nr * sizeof(RowIndex));
    });
    return total_left;
  }
  common::parallel_blocks(n, chunk, [&](std::size_t k, std::size_t b, std::size_t e) {
    lefts[k] = count_left(bm, stride, slot, split_bin, rows.subspan(b, e - b));
  });
  std::vector<std::size_t> left_at(chunks), right_at(chunks);
  std::size_t total_left = 0;
  for (std::size_t k = 0; k < chunks; ++k) {
    left_at[k] = total_left;
    total_left += lefts[k];
  }
  std::size_t right_pos = total_left;
  for (std::size_t k = 0; k < chunks; ++k) {
    right_at[k] = right_pos;
    const std::size_t b = k * chunk;
    right_pos += std::min(n, b + chunk) - b - lefts[k];
  }
  common::parallel_blocks(n, chunk, [&](std::size_t k, std::size_t b, std::size_t e) {
    partition_range(bm, stride, slot, split_bin, rows.subspan(b, e - b), out.data() + left_at[k],
                    out.data() + right_at[k]);
  });
  return total_left;
}

}  // namespace

std::uint64_t clamp_histogram_bins(std::uint64_t bins) { return std::clamp<std::uint64_t>(bins, 2, 1024); }

namespace {

// Buffers one binning task reuses from column to column.
struct BinningScratch {
  std::vector<double> values;
  std::vector<std::uint64_t> keys;
};

// Binning of one column given its values in row order.
std::optional<FeatureBins> bins_from_column(std::span<const double> column, std::uint64_t bins,
                                            BinningScratch& scratch) {
  std::vector<double>& values = scratch.values;
  values.clear();
  values.reserve(column.size());
  for (double v : column) {
    if (std::isfinite(v)) values.push_back(v);
  }
  FeatureBins out;
  out.edges = candidate_thresholds(values, bins, scratch.keys);
  if (out.edges.empty()) return std::nullopt;
  out.bin_ids.resize(column.size());
  const double* edges = out.edges.data();
  const std::size_t ne = out.edges.size();
  for (std::size_t r = 0; r < column.size(); ++r) {
    const double v = column[r];
    if (!std::isfinite(v)) {
      out.bin_ids[r] = kNoBin;
      continue;
    }
    // Branch-free count of edges strictly below v (edges ascending, ne >= 1).
    const double* base = edges;
    std::size_t len = ne;
    while (len > 1) {
      const std::size_t half = len / 2;
      base = base[half] < v ? base + half : base;
      len -= half;
    }
    out.bin_ids[r] = static_cast<std::uint16_t>((base - edges) + (*base < v ? 1 : 0));
  }
  out.bin_count = out.edges.size() + 1;
  return out;
}

}  // namespace

std::optional<FeatureBins> build_feature_bins(const DenseMatrix& matrix, std::uint64_t bins, std::size_t feature) {
  if (is_sparse_set_column(matrix, feature)) return std::nullopt;
  std::vector<double> column(matrix.rows());
  for (std::size_t r = 0; r < matrix.rows(); ++r) column[r] = matrix.value(r, feature);
  BinningScratch scratch;
  return bins_from_column(column, bins, scratch);
}

SplitContext prepare_split_context(const DenseMatrix& matrix, std::span<const SplitterKind> splitters) {
  SplitContext ctx;
  const std::size_t cols = matrix.cols();
  const std::size_t rows = matrix.rows();
  ctx.cols = cols;
  ctx.rows = rows;
  const bool want_sorted = std::any_of(splitters.begin(), splitters.end(), [](const SplitterKind& s) {
    return std::holds_alternative<AutoSplitter>(s) || std::holds_alternative<AxisSplitter>(s);
  });
  if (want_sorted) {
    ctx.sorted_orders.resize(cols);
    ctx.sorted_values.resize(cols);
    common::parallel_for(cols, [&](std::size_t f) {
      ctx.sorted_orders[f] = sorted_feature_order(matrix, f);
      if (!ctx.sorted_orders[f]) return;
      auto& values = ctx.sorted_values[f];
      values.reserve(ctx.sorted_orders[f]->size());
      for (RowIndex r : *ctx.sorted_orders[f]) values.push_back(matrix.value(r, f));
    });
  }
  for (const SplitterKind& s : splitters) {
    if (const auto* h = std::get_if<AxisHistogramSplitter>(&s)) {
      ctx.has_histogram = true;
      ctx.bins = clamp_histogram_bins(h->bins);
      break;
    }
  }
  ctx.bin_slot.assign(cols, -1);
  if (!ctx.has_histogram) return ctx;
  ctx.feature_bins.resize(cols);
  // Columns are copied out eight at a time (one cache line of a row), so
  // the row-major matrix is read once per group instead of once per column.
  constexpr std::size_t kGroup = 8;
  std::vector<std::vector<double>> columns(kGroup, std::vector<double>(rows));
  std::vector<BinningScratch> scratch(kGroup);
  for (std::size_t g0 = 0; g0 < cols; g0 += kGroup) {
    const std::size_t g1 = std::min(cols, g0 + kGroup);
    common::parallel_blocks(rows, 8192, [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        for (std::size_t f = g0; f < g1; ++f) columns[f - g0][r] = matrix.value(r, f);
      }
    });
    common::parallel_for(g1 - g0, [&](std::size_t k) {
      if (!is_sparse_set_column(matrix, g0 + k)) ctx.feature_bins[g0 + k] = bins_from_column(columns[k], ctx.bins, scratch[k]);
    });
  }
  for (std::size_t f = 0; f < cols; ++f) {
    if (ctx.feature_bins[f]) {
      ctx.bin_slot[f] = static_cast<std::int64_t>(ctx.histogram_feature_indices.size());
      ctx.histogram_feature_indices.push_back(f);
    }
  }
  ctx.histogram_all_features = ctx.histogram_feature_indices.size() == cols;
  const std::size_t stride = ctx.histogram_feature_indices.size();
  if (stride > 0) {
    // Compact row-major ids of the binned columns: one byte per id while
    // the bin count allows it.
    const bool narrow = ctx.bins <= 256;
    if (narrow) {
      ctx.bin_matrix8.resize(rows * stride);
    } else {
      ctx.bin_matrix16.resize(rows * stride);
    }
    common::parallel_blocks(rows, 4096, [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t r = b; r < e; ++r) {
        for (std::size_t k = 0; k < stride; ++k) {
          const std::uint16_t id = ctx.feature_bins[ctx.histogram_feature_indices[k]]->bin_ids[r];
          if (narrow) {
            ctx.bin_matrix8[r * stride + k] = static_cast<std::uint8_t>(id);
          } else {
            ctx.bin_matrix16[r * stride + k] = id;
          }
        }
      }
    });
    if (narrow) {
      ctx.bin_columns8.resize(rows * stride);
    } else {
      ctx.bin_columns16.resize(rows * stride);
    }
    common::parallel_for(stride, [&](std::size_t k) {
      const auto& ids = ctx.feature_bins[ctx.histogram_feature_indices[k]]->bin_ids;
      if (narrow) {
        std::uint8_t* out = ctx.bin_columns8.data() + k * rows;
        for (std::size_t r = 0; r < rows; ++r) out[r] = static_cast<std::uint8_t>(ids[r]);
      } else {
        std::copy(ids.begin(), ids.end(), ctx.bin_columns16.begin() + static_cast<std::ptrdiff_t>(k * rows));
      }
    });
    // The ids now live in the bin matrix and its column copy only.
    for (auto& fb : ctx.feature_bins) {
      if (fb) fb->bin_ids = {};
    }
  }
  return ctx;
}

void accumulate_histogram(const SplitContext& context, std::span<const RowIndex> rows, std::span<const double> y,
                          std::span<const double> w, NodeHistogram& histogram) {
  accumulate_into(context, rows, y, w, histogram.data(), histogram.size());
}

std::size_t partition_rows_by_bin(const SplitContext& ctx, std::size_t feature, std::uint64_t split_bin,
                                  std::span<const RowIndex> rows, std::span<RowIndex> out) {
  return partition_rows_by_bin(ctx, feature, split_bin, rows, out, {});
}

std::size_t partition_rows_by_bin(const SplitContext& ctx, std::size_t feature, std::uint64_t split_bin,
                                  std::span<const RowIndex> rows, std::span<RowIndex> out, std::span<RowIndex> spill) {
  const std::int64_t slot = feature < ctx.bin_slot.size() ? ctx.bin_slot[feature] : -1;
  if (slot < 0 || !ctx.has_bin_matrix()) {
    // A column without bins: every row goes right.
    std::copy(rows.begin(), rows.end(), out.begin());
    return 0;
  }
  const auto s = static_cast<std::size_t>(slot);
  // The column copy: the column's ids with stride 1.
  if (!ctx.bin_columns8.empty()) {
    return partition_by_bin(ctx.bin_columns8.data() + s * ctx.rows, 1, 0, split_bin, rows, out, spill);
  }
  if (!ctx.bin_columns16.empty()) {
    return partition_by_bin(ctx.bin_columns16.data() + s * ctx.rows, 1, 0, split_bin, rows, out, spill);
  }
  if (!ctx.bin_matrix8.empty()) {
    return partition_by_bin(ctx.bin_matrix8.data(), ctx.bin_stride(), s, split_bin, rows, out, spill);
  }
  return partition_by_bin(ctx.bin_matrix16.data(), ctx.bin_stride(), s, split_bin, rows, out, spill);
}

std::pair<NodeHistogram, NodeHistogram> build_child_histograms(const SplitContext& ctx, NodeHistogram parent,
                                                               std::span<const RowIndex> left_rows,
                                                               std::span<const RowIndex> right_rows,
                                                               std::span<const double> y, std::span<const double> w) {
  const bool left_smaller = right_rows.size() >= left_rows.size();
  NodeHistogram smaller = ctx.new_histogram(parent.size());
  accumulate_into(ctx, left_smaller ? left_rows : right_rows, y, w, smaller.data(), smaller.size());
  // The parent's buffer becomes the larger child's: parent - smaller.
  const std::size_t n = std::min(parent.size(), smaller.size());
  HistogramBin* p = parent.data();
  const HistogramBin* s = smaller.data();
  if (n >= 65536) {
    common::parallel_blocks(n, 16384, [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) p[i] -= s[i];
    });
  } else {
    for (std::size_t i = 0; i < n; ++i) p[i] -= s[i];
  }
  if (left_smaller) return {std::move(smaller), std::move(parent)};
  return {std::move(parent), std::move(smaller)};
}

std::optional<ScoredSplit> score_node_histogram_feature(const TrainingConfig& config, std::size_t feature,
                                                        std::uint64_t bins, std::span<const HistogramBin> histogram,
                                                        const FeatureBins& fb, double parent_loss,
                                                        std::optional<NodeStats> node_totals) {
  const HistogramBin* cells = histogram.data() + feature * bins;
  NodeStats totals;
  if (node_totals) {
    totals = *node_totals;
  } else {
    for (std::uint64_t b = 0; b < bins; ++b) totals += cells[b];
  }
  const std::uint64_t m = config.min_samples_leaf;
  if (totals.count < 2 * m) return std::nullopt;
  const double parent = parent_loss == 0.0 ? stats_squared_error(totals) : parent_loss;
  NodeStats left;
  std::optional<ScoredSplit> best;
  for (std::uint64_t i = 0; i + 1 < bins; ++i) {
    left += cells[i];
    const std::uint64_t right_count = totals.count - left.count;
    // m = 0 must still skip boundaries past the last edge (no threshold).
    if (left.count < m || right_count < m || i >= fb.edges.size()) continue;
    const NodeStats right = totals - left;
    const double gain = parent - stats_squared_error(left) - stats_squared_error(right);
    if (!best || gain > best->gain + 1e-12) {
      best = ScoredSplit{Split(AxisSplit{feature, fb.edges[i], true}), gain, i, left.count, right_count, left, right};
    }
  }
  return best;
}

std::optional<ScoredSplit> score_histogram_feature(std::span<const HistogramBin> cells, std::span<const double> edges,
                                                   std::size_t feature, std::uint64_t m, double parent_loss) {
  NodeStats totals;
  for (const HistogramBin& c : cells) totals += c;
  if (totals.count < 2 * m) return std::nullopt;
  const double parent = parent_loss == 0.0 ? stats_squared_error(totals) : parent_loss;
  if (cells.size() == 1) return std::nullopt;
  NodeStats left;
  std::optional<ScoredSplit> best;
  for (std::size_t i = 0; i + 1 < cells.size(); ++i) {
    left += cells[i];
    const std::uint64_t right_count = totals.count - left.count;
    if (left.count < m || right_count < m || i >= edges.size()) continue;
    const NodeStats right = totals - left;
    const double gain = parent - stats_squared_error(left) - stats_squared_error(right);
    if (!best || gain > best->gain + 1e-12) {
      best = ScoredSplit{Split(AxisSplit{feature, edges[i], true}), gain, i, left.count, right_count, left, right};
    }
  }
  return best;
}

}  // namespace ostrel::boosting
