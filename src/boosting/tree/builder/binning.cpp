// Feature binning and the per-fit split context: edges per column, the
// compact bin matrix and its column copy, the presorted orders.
//
// Binning sorts each column once (radix sort of order-preserving keys) with
// buffers reused across a task's columns; the presorted orders are built only
// when an `Auto` or `Axis` splitter reads them.
#include <algorithm>
#include <cmath>

#include "boosting/tree/builder/candidates.hpp"
#include "common/pool.hpp"

namespace ostrel::boosting {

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

}  // namespace ostrel::boosting
