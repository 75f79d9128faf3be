// Node histograms: accumulation in fixed chunks, children by subtraction,
// and the histogram scans.
//
// Histograms: the bin matrix holds only binned columns, row-major, one byte
// per id while the bin count is at most 256. Accumulation runs over fixed
// chunks whose length depends only on the row count, merged in chunk order, so
// trees are the same for any thread count; the smaller child is accumulated
// and the parent's buffer becomes the larger child by subtraction. Every
// histogram uses the context's bin count. On AVX machines a row adds (1, w,
// w*y, w*y*y) to each of its cells with one 256-bit add, the count kept as an
// exact double until the chunk ends; every field sees the same additions in
// the same order as the scalar loop, so the sums are bit for bit the same
// (under unit weights the weight lane's sum of 1.0s is exactly the count). The
// scalar loop, under unit weights (decided per chunk), sets the weight sums
// from the counts instead of adding them per row. Both cache lines a row's ids
// can span are prefetched ahead.
// A chunk of consecutive rows (the root's) is summed column by column from
// the column copy, one feature's cells at a time; when there are fewer chunks
// than workers can share, a chunk's slots are split among tasks. Neither
// changes which rows a cell adds or their order.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "boosting/tree/builder/candidates.hpp"
#include "common/pool.hpp"
#include "boosting/tree/builder/row_chunks.hpp"

namespace ostrel::boosting {
namespace {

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
      if constexpr (!kUnit) __builtin_prefetch(w + a);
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
__attribute__((target("avx"), always_inline)) inline void add_to_cell(char* cell, __m256d add) {
  double* c = reinterpret_cast<double*>(cell);
  _mm256_store_pd(c, _mm256_add_pd(_mm256_load_pd(c), add));
}

// kContiguous: slot k's cells start at k * B (every column binned), so the
// cell address steps by a constant instead of reading an offset per id.
// `bm` points at the row's first id to add; `pitch` ids separate rows and
// `stride` ids of each row are added (a range of slots).
// kUnitW: every weight is 1.0 (w is not read); the weight lane adds the
// same 1.0s it would have loaded.
template <class Id, bool kContiguous, bool kUnitW>
__attribute__((target("avx"))) void accumulate_rows_avx(const Id* __restrict bm, std::size_t pitch, std::size_t stride,
                                                        const std::uint32_t* __restrict offsets, std::size_t bins,
                                                        std::span<const RowIndex> rows, const double* __restrict y,
                                                        const double* __restrict w, HistogramBin* __restrict cells) {
  static_assert(sizeof(HistogramBin) == 32 && alignof(HistogramBin) == 32);
  constexpr std::size_t kAhead = 16;
  const std::size_t n = rows.size();
  char* base = reinterpret_cast<char*>(cells);
  const std::size_t step = bins * sizeof(HistogramBin);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const RowIndex a = rows[i + kAhead];
      // A row's ids can straddle two cache lines: fetch both.
      __builtin_prefetch(bm + static_cast<std::size_t>(a) * pitch);
      __builtin_prefetch(bm + static_cast<std::size_t>(a) * pitch + (stride - 1));
      __builtin_prefetch(y + a);
      if constexpr (!kUnitW) __builtin_prefetch(w + a);
    }
    const RowIndex r = rows[i];
    const double wr = kUnitW ? 1.0 : w[r];
    const double wy = wr * y[r];
    const double wyy = wy * y[r];
    const __m256d add = _mm256_set_pd(wyy, wy, wr, 1.0);
    const Id* ids = bm + static_cast<std::size_t>(r) * pitch;
    if constexpr (kContiguous) {
      char* h = base;
      std::size_t k = 0;
      for (; k + 4 <= stride; k += 4) {
        add_to_cell(h + sizeof(HistogramBin) * ids[k], add);
        add_to_cell(h + step + sizeof(HistogramBin) * ids[k + 1], add);
        add_to_cell(h + 2 * step + sizeof(HistogramBin) * ids[k + 2], add);
        add_to_cell(h + 3 * step + sizeof(HistogramBin) * ids[k + 3], add);
        h += 4 * step;
      }
      for (; k < stride; ++k, h += step) add_to_cell(h + sizeof(HistogramBin) * ids[k], add);
    } else {
      for (std::size_t k = 0; k < stride; ++k) {
        add_to_cell(base + sizeof(HistogramBin) * (static_cast<std::size_t>(offsets[k]) + ids[k]), add);
      }
    }
  }
}

// Rows first..first+n-1 in order (the root's chunks) from the column copy:
// one column at a time, so the cells being added to are one feature's
// (B * 32 bytes, first-level cache) instead of the whole histogram, and the
// per-row sums are formed once per block of rows. Every cell still sees its
// rows in row order.
template <bool kUnitW>
__attribute__((target("avx"))) void accumulate_range_columns_avx(const std::uint8_t* __restrict columns,
                                                                 std::size_t column_rows, std::size_t stride,
                                                                 std::size_t bins, std::size_t first, std::size_t n,
                                                                 const double* __restrict y,
                                                                 const double* __restrict w,
                                                                 HistogramBin* __restrict cells) {
  constexpr std::size_t kBlock = 2048;
  thread_local std::vector<HistogramBin> sums;
  sums.resize(kBlock);
  double* v = reinterpret_cast<double*>(sums.data());
  char* base = reinterpret_cast<char*>(cells);
  const std::size_t step = bins * sizeof(HistogramBin);
  for (std::size_t b0 = 0; b0 < n; b0 += kBlock) {
    const std::size_t m = std::min(kBlock, n - b0);
    const double* yb = y + first + b0;
    const double* wb = kUnitW ? nullptr : w + first + b0;
    for (std::size_t i = 0; i < m; ++i) {
      const double wr = kUnitW ? 1.0 : wb[i];
      const double wy = wr * yb[i];
      const double wyy = wy * yb[i];
      _mm256_store_pd(v + 4 * i, _mm256_set_pd(wyy, wy, wr, 1.0));
    }
    std::size_t k = 0;
    // Two columns per pass: the block's sums are read half as often.
    for (; k + 2 <= stride; k += 2) {
      const std::uint8_t* c0 = columns + k * column_rows + first + b0;
      const std::uint8_t* c1 = c0 + column_rows;
      char* h0 = base + k * step;
      char* h1 = h0 + step;
      for (std::size_t i = 0; i < m; ++i) {
        const __m256d add = _mm256_load_pd(v + 4 * i);
        double* p0 = reinterpret_cast<double*>(h0 + sizeof(HistogramBin) * c0[i]);
        _mm256_store_pd(p0, _mm256_add_pd(_mm256_load_pd(p0), add));
        double* p1 = reinterpret_cast<double*>(h1 + sizeof(HistogramBin) * c1[i]);
        _mm256_store_pd(p1, _mm256_add_pd(_mm256_load_pd(p1), add));
      }
    }
    for (; k < stride; ++k) {
      const std::uint8_t* c0 = columns + k * column_rows + first + b0;
      char* h0 = base + k * step;
      for (std::size_t i = 0; i < m; ++i) {
        double* p0 = reinterpret_cast<double*>(h0 + sizeof(HistogramBin) * c0[i]);
        _mm256_store_pd(p0, _mm256_add_pd(_mm256_load_pd(p0), _mm256_load_pd(v + 4 * i)));
      }
    }
  }
}

// Slot splitting: each task sums at least this many slots (the rows' ids
// and sums are read once per task) and about this many cell additions.
constexpr std::size_t kMinSlotsPerPart = 4;
constexpr std::size_t kSlotPartWork = 32768;

// Tasks a list of n rows is worth: its share of the fit's rows of about
// twice the workers, since a node's siblings keep the others busy, and each
// extra task over a node's slots reads its rows again. The root's chunks
// read the column copy as streams, so it takes four per worker: its last
// wave of tasks is short and the workers finish together.
std::size_t wanted_tasks(const SplitContext& ctx, std::size_t n) {
  const std::size_t workers = common::current_concurrency();
  if (workers <= 1 || ctx.rows == 0) return 1;
  if (n >= ctx.rows) return 4 * workers;
  return (2 * workers * n + ctx.rows - 1) / ctx.rows;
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

// Rows r, r+1, r+2, ... in order: the root's, whose chunks are ranges.
bool consecutive_rows(std::span<const RowIndex> rows) {
  if (rows.empty() || static_cast<std::size_t>(rows.back() - rows.front()) + 1 != rows.size()) return false;
  const RowIndex first = rows.front();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] != first + i) return false;
  }
  return true;
}

bool unit_weights(std::span<const RowIndex> rows, std::span<const double> w) {
  for (RowIndex r : rows) {
    if (w[r] != 1.0) return false;
  }
  return true;
}

#if defined(__x86_64__)
// Sums of the rows over slots [k0, k1) into their (zeroed) cells, counts
// final. Slots are independent, so a chunk's slots can be split among
// tasks without changing any cell's additions.
void accumulate_slots_avx(const SplitContext& ctx, std::span<const RowIndex> rows, std::span<const double> y,
                          std::span<const double> w, HistogramBin* cells, std::size_t cell_count, std::size_t k0,
                          std::size_t k1) {
  const std::size_t stride = ctx.bin_stride();
  const std::size_t B = ctx.bins;
  if (k0 >= k1 || rows.empty()) return;
  // Every column binned: slot k's cells start at k * B.
  const bool contiguous = ctx.histogram_all_features;
  const bool unit = w.empty();
  if (contiguous && !ctx.bin_columns8.empty() && consecutive_rows(rows)) {
    const std::uint8_t* columns = ctx.bin_columns8.data() + k0 * ctx.rows;
    if (unit) {
      accumulate_range_columns_avx<true>(columns, ctx.rows, k1 - k0, B, rows.front(), rows.size(), y.data(), nullptr,
                                         cells + k0 * B);
    } else {
      accumulate_range_columns_avx<false>(columns, ctx.rows, k1 - k0, B, rows.front(), rows.size(), y.data(),
                                          w.data(), cells + k0 * B);
    }
  } else if (contiguous) {
    auto run = [&](const auto* bm) {
      using Id = std::remove_cv_t<std::remove_pointer_t<decltype(bm)>>;
      if (unit) {
        accumulate_rows_avx<Id, true, true>(bm + k0, stride, k1 - k0, nullptr, B, rows, y.data(), nullptr,
                                            cells + k0 * B);
      } else {
        accumulate_rows_avx<Id, true, false>(bm + k0, stride, k1 - k0, nullptr, B, rows, y.data(), w.data(),
                                             cells + k0 * B);
      }
    };
    if (!ctx.bin_matrix8.empty()) {
      run(ctx.bin_matrix8.data());
    } else {
      run(ctx.bin_matrix16.data());
    }
  } else {
    // Cell offset of each slot's feature (fits 32 bits: B <= 1024); the
    // whole row only.
    thread_local std::vector<std::uint32_t> offsets;
    offsets.resize(stride);
    for (std::size_t k = 0; k < stride; ++k) {
      offsets[k] = static_cast<std::uint32_t>(ctx.histogram_feature_indices[k] * B);
    }
    auto run = [&](const auto* bm) {
      using Id = std::remove_cv_t<std::remove_pointer_t<decltype(bm)>>;
      if (unit) {
        accumulate_rows_avx<Id, false, true>(bm, stride, stride, offsets.data(), B, rows, y.data(), nullptr, cells);
      } else {
        accumulate_rows_avx<Id, false, false>(bm, stride, stride, offsets.data(), B, rows, y.data(), w.data(), cells);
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
  finish_double_counts(cells + k0 * B, (k1 - k0) * B);
}
#endif

// Sums of a list of rows into zeroed cells, with every field final (counts
// as integers, weight sums set). Whether the rows' weights are all 1 is
// decided per list where it matters: a weight sum set from the count equals
// the sum of the 1.0s, so a chunk's decision does not change its partial sums.
void accumulate_chunk(const SplitContext& ctx, std::span<const RowIndex> rows, std::span<const double> y,
                      std::span<const double> w, HistogramBin* cells, std::size_t cell_count) {
  const std::size_t stride = ctx.bin_stride();
  if (stride == 0 || rows.empty()) return;
#if defined(__x86_64__)
  // Worth the pass that turns the counts back only when the rows touch
  // about as many cells as the histogram holds.
  if (cpu_has_avx() && rows.size() * stride >= cell_count / 2) {
    accumulate_slots_avx(ctx, rows, y, w, cells, cell_count, 0, stride);
    return;
  }
#endif
  // Cell offset of each slot's feature (fits 32 bits: B <= 1024).
  thread_local std::vector<std::uint32_t> offsets;
  offsets.resize(stride);
  for (std::size_t k = 0; k < stride; ++k) {
    offsets[k] = static_cast<std::uint32_t>(ctx.histogram_feature_indices[k] * ctx.bins);
  }
  const bool unit = w.empty() || unit_weights(rows, w);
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

// Accumulates rows into `cells` (zeroed, +0.0): sequentially below the parallel
// threshold, else in fixed chunks whose partial histograms are added in
// chunk order.
void accumulate_into(const SplitContext& ctx, std::span<const RowIndex> rows, std::span<const double> y,
                     std::span<const double> w, HistogramBin* cells, std::size_t cell_count) {
  if (rows.size() < kParallelRows || !ctx.histogram_all_features) {
#if defined(__x86_64__)
    // One list summed whole, but a large share of the fit's rows (a node of
    // the upper levels, with few siblings to run beside): its slots are
    // split among tasks. Each cell still adds the same rows in the same order.
    const std::size_t stride = ctx.bin_stride();
    const std::size_t work = rows.size() * stride;
    if (ctx.histogram_all_features && cpu_has_avx() && stride >= 2 * kMinSlotsPerPart && work >= cell_count / 2 &&
        work >= 2 * kSlotPartWork) {
      const std::size_t parts = std::min({stride / kMinSlotsPerPart, work / kSlotPartWork, wanted_tasks(ctx, rows.size())});
      if (parts > 1) {
        common::parallel_blocks(parts, 1, [&](std::size_t p, std::size_t, std::size_t) {
          accumulate_slots_avx(ctx, rows, y, w, cells, cell_count, p * stride / parts, (p + 1) * stride / parts);
        });
        return;
      }
    }
#endif
    accumulate_chunk(ctx, rows, y, w, cells, cell_count);
    return;
  }
  const std::size_t chunk = chunk_rows(rows.size());
  const std::size_t chunks = common::block_count(rows.size(), chunk);
  // The first chunk sums straight into `cells`: 0 + p == p bit for bit, as
  // a sum that starts at +0.0 never becomes -0.0.
  std::vector<NodeHistogram> partial(chunks);
  std::size_t parts = 1;
#if defined(__x86_64__)
  // Fewer chunks than the list is worth tasks: each chunk's slots are
  // split among tasks as well. Only the scheduling changes; every cell adds
  // the same rows in the same order.
  const std::size_t stride = ctx.bin_stride();
  if (cpu_has_avx() && stride >= 2 * kMinSlotsPerPart) {
    const std::size_t want = wanted_tasks(ctx, rows.size());
    if (chunks < want) parts = std::min(stride / kMinSlotsPerPart, (want + chunks - 1) / chunks);
  }
#endif
  if (parts <= 1) {
    common::parallel_blocks(rows.size(), chunk, [&](std::size_t k, std::size_t b, std::size_t e) {
      HistogramBin* out = cells;
      if (k > 0) {
        partial[k] = ctx.new_histogram(cell_count);
        out = partial[k].data();
      }
      accumulate_chunk(ctx, rows.subspan(b, e - b), y, w, out, cell_count);
    });
  } else {
#if defined(__x86_64__)
    // Buffers taken unzeroed; each task zeroes the slots it sums.
    for (std::size_t k = 1; k < chunks; ++k) {
      partial[k] = NodeHistogram(ctx.pool->acquire(cell_count, false), ctx.pool.get());
    }
    const std::size_t B = ctx.bins;
    common::parallel_blocks(chunks * parts, 1, [&](std::size_t t, std::size_t, std::size_t) {
      const std::size_t k = t / parts, p = t % parts;
      const std::size_t b = k * chunk, e = std::min(rows.size(), b + chunk);
      const std::size_t k0 = p * stride / parts, k1 = (p + 1) * stride / parts;
      HistogramBin* out = k == 0 ? cells : partial[k].data();
      if (k > 0) std::fill(out + k0 * B, out + k1 * B, HistogramBin{});
      accumulate_slots_avx(ctx, rows.subspan(b, e - b), y, w, out, cell_count, k0, k1);
    });
#endif
  }
  // Cell blocks in parallel; within a cell the chunks are added in order.
  constexpr std::size_t kCellBlock = 1024;
  common::parallel_blocks(cell_count, kCellBlock, [&](std::size_t, std::size_t b, std::size_t e) {
    for (std::size_t k = 1; k < chunks; ++k) {
      const HistogramBin* p = partial[k].data();
      for (std::size_t i = b; i < e; ++i) cells[i] += p[i];
    }
  });
}

}  // namespace

void accumulate_histogram(const SplitContext& context, std::span<const RowIndex> rows, std::span<const double> y,
                          std::span<const double> w, NodeHistogram& histogram, bool unit_weights) {
  // An empty weight list stands for weights that are all 1.0 below.
  accumulate_into(context, rows, y, unit_weights ? std::span<const double>() : w, histogram.data(), histogram.size());
}


std::pair<NodeHistogram, NodeHistogram> build_child_histograms(const SplitContext& ctx, NodeHistogram parent,
                                                               std::span<const RowIndex> left_rows,
                                                               std::span<const RowIndex> right_rows,
                                                               std::span<const double> y, std::span<const double> w,
                                                               bool unit_weights) {
  const bool left_smaller = right_rows.size() >= left_rows.size();
  NodeHistogram smaller = ctx.new_histogram(parent.size());
  accumulate_into(ctx, left_smaller ? left_rows : right_rows, y, unit_weights ? std::span<const double>() : w,
                  smaller.data(), smaller.size());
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
  // The leader is kept as a boundary and its left sums; the split record is
  // built once, for the final one.
  NodeStats left, best_left;
  std::uint64_t best_at = 0;
  double best_gain = 0.0;
  bool found = false;
  // m = 0 must still skip boundaries past the last edge (no threshold).
  const std::uint64_t last = std::min<std::uint64_t>(bins - 1, fb.edges.size());
  for (std::uint64_t i = 0; i < last; ++i) {
    left += cells[i];
    if (left.count < m || totals.count - left.count < m) continue;
    const double gain = parent - stats_squared_error(left) - stats_squared_error(totals - left);
    if (!found || gain > best_gain + 1e-12) {
      found = true;
      best_gain = gain;
      best_at = i;
      best_left = left;
    }
  }
  if (!found) return std::nullopt;
  const NodeStats best_right = totals - best_left;
  return ScoredSplit{Split(AxisSplit{feature, fb.edges[best_at], true}), best_gain, best_at, best_left.count,
                     best_right.count, best_left, best_right};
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
