// Feature binning and the per-fit split context: edges per column, the
// compact bin matrix and its column copy, the presorted orders.
//
// Binning sorts each column once (radix sort of order-preserving keys) with
// buffers reused across a task's columns; the presorted orders are built only
// when an `Auto` or `Axis` splitter reads them. A fit's binning holds at most
// two row-length buffers per column of a group of eight, so fits that run side
// by side (one booster per forecast horizon) do not multiply a larger peak.
#include <algorithm>
#include <cmath>

#include "boosting/tree/builder/candidates.hpp"
#include "common/pool.hpp"

namespace ostrel::boosting {

std::uint64_t clamp_histogram_bins(std::uint64_t bins) { return std::clamp<std::uint64_t>(bins, 2, 1024); }

namespace {

// Bin id of a value: the count of edges strictly below it, kNoBin when not
// finite (edges ascending, not empty).
std::uint16_t bin_of(const std::vector<double>& edges, double v) {
  if (!std::isfinite(v)) return kNoBin;
  // Branch-free binary search.
  const double* base = edges.data();
  std::size_t len = edges.size();
  while (len > 1) {
    const std::size_t half = len / 2;
    base = base[half] < v ? base + half : base;
    len -= half;
  }
  return static_cast<std::uint16_t>((base - edges.data()) + (*base < v ? 1 : 0));
}

// Edges and bin count of a column from a copy of its values in row order;
// the copy is cut to its finite values and sorted in place, with `keys` as
// the sort's buffer. No ids: callers that want them read the edges.
std::optional<FeatureBins> edges_from_values(std::vector<double>& values, std::uint64_t bins,
                                             std::vector<std::uint64_t>& keys) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
               values.end());
  auto edges = candidate_thresholds(values, bins, keys);
  if (edges.empty()) return std::nullopt;
  FeatureBins out;
  out.bin_count = edges.size() + 1;
  out.edges = std::move(edges);
  return out;
}

}  // namespace

std::optional<FeatureBins> build_feature_bins(const DenseMatrix& matrix, std::uint64_t bins, std::size_t feature) {
  if (is_sparse_set_column(matrix, feature)) return std::nullopt;
  std::vector<double> column(matrix.rows());
  for (std::size_t r = 0; r < matrix.rows(); ++r) column[r] = matrix.value(r, feature);
  std::vector<double> values = column;
  std::vector<std::uint64_t> keys;
  auto out = edges_from_values(values, bins, keys);
  if (!out) return std::nullopt;
  out->bin_ids.resize(column.size());
  for (std::size_t r = 0; r < column.size(); ++r) out->bin_ids[r] = bin_of(out->edges, column[r]);
  return out;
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
  {
    // Edges: columns are copied out eight at a time (one cache line of a
    // row), so the row-major matrix is read once per group; each copy keeps
    // its finite values and is sorted in place.
    constexpr std::size_t kGroup = 8;
    std::vector<std::vector<double>> columns(std::min(kGroup, cols));
    std::vector<std::vector<std::uint64_t>> keys(columns.size());
    for (std::size_t g0 = 0; g0 < cols; g0 += kGroup) {
      const std::size_t g1 = std::min(cols, g0 + kGroup);
      for (std::size_t k = 0; k < g1 - g0; ++k) columns[k].resize(rows);
      common::parallel_blocks(rows, 8192, [&](std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
          for (std::size_t f = g0; f < g1; ++f) columns[f - g0][r] = matrix.value(r, f);
        }
      });
      common::parallel_for(g1 - g0, [&](std::size_t k) {
        if (!is_sparse_set_column(matrix, g0 + k)) {
          ctx.feature_bins[g0 + k] = edges_from_values(columns[k], ctx.bins, keys[k]);
        }
      });
    }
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
    // Compact row-major ids of the binned columns (one byte per id while the
    // bin count allows it) and their column copy, written in one pass over
    // blocks of rows.
    const bool narrow = ctx.bins <= 256;
    if (narrow) {
      ctx.bin_matrix8.resize(rows * stride);
      ctx.bin_columns8.resize(rows * stride);
    } else {
      ctx.bin_matrix16.resize(rows * stride);
      ctx.bin_columns16.resize(rows * stride);
    }
    common::parallel_blocks(rows, 4096, [&](std::size_t, std::size_t b, std::size_t e) {
      for (std::size_t k = 0; k < stride; ++k) {
        const std::size_t f = ctx.histogram_feature_indices[k];
        const auto& edges = ctx.feature_bins[f]->edges;
        for (std::size_t r = b; r < e; ++r) {
          const std::uint16_t id = bin_of(edges, matrix.value(r, f));
          if (narrow) {
            ctx.bin_matrix8[r * stride + k] = static_cast<std::uint8_t>(id);
            ctx.bin_columns8[k * rows + r] = static_cast<std::uint8_t>(id);
          } else {
            ctx.bin_matrix16[r * stride + k] = id;
            ctx.bin_columns16[k * rows + r] = id;
          }
        }
      }
    });
  }
  return ctx;
}

}  // namespace ostrel::boosting
