#include "spatial/kriging/lu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "common/vector_reductions.hpp"

namespace ostrel::spatial::kriging {
namespace {

constexpr double kPivotTolerance = 2.842170943040401e-14;  // 2^-45
constexpr double kMinScale = 2.2250738585072014e-308;
constexpr std::size_t kPanel = 32;       // columns per elimination panel
constexpr std::size_t kTrailRows = 32;   // rows per parallel block of a trailing update

typedef double KrigingLanes __attribute__((vector_size(32)));

// y[k] -= l * x[k], a multiply then a subtract per element (no fused
// operation, so every instruction set gives the same bits), four lanes at a
// time; cloned for AVX2 where the processor has it.
__attribute__((target_clones("avx2", "default"), noinline)) void kriging_subtract_scaled(double* __restrict y, const double* __restrict x, double l, std::size_t len) {
  std::size_t k = 0;
  const KrigingLanes lv = {l, l, l, l};
  for (; k + 4 <= len; k += 4) {
    KrigingLanes a, b;
    std::memcpy(&a, y + k, sizeof a);
    std::memcpy(&b, x + k, sizeof b);
    a = a - lv * b;
    std::memcpy(y + k, &a, sizeof a);
  }
  for (; k < len; ++k) y[k] -= l * x[k];
}

// ---- block solves ------------------------------------------------------------
//
// The right-hand sides of a block lie as a row-major n x width panel, so one
// factor entry updates a contiguous run of targets. Every target still gets
// x_i = b_i - l_i0 x_0 - l_i1 x_1 - ... in ascending j, then the same for U
// and the division, each a rounded multiply then a rounded subtract: the
// bits of lu_solve, whatever the vector width of the clone that runs.

typedef double KrigingOctet __attribute__((vector_size(64)));
constexpr std::size_t kOctet = 8;
constexpr std::size_t kChunkOctets = 4;
constexpr std::size_t kChunk = kOctet * kChunkOctets;  // targets per register tile
constexpr std::size_t kForwardRows = 4;                // rows of L per register tile
// The backward sums stream the panel from L2 with no reuse; fetching a few
// rows ahead keeps the loads from stalling.
constexpr std::size_t kPrefetchRows = 6;

// By reference: a 64-byte vector by value would take a different ABI in
// each clone.
__attribute__((always_inline)) inline void kriging_load_octet(KrigingOctet& v, const double* p) { std::memcpy(&v, p, sizeof v); }

__attribute__((always_inline)) inline void kriging_store_octet(double* p, const KrigingOctet& v) { std::memcpy(p, &v, sizeof v); }

// One register tile of Rows rows by kChunk columns:
//   y[r][c] -= l[r][j] * b[j][c] for j = 0 .. terms-1 in that order,
// and with Triangle, then y[r][c] -= l[r][terms + q] * y[q][c] for q < r
// (the tile's own rows, already final when they are used).
template <std::size_t Rows, bool Triangle>
__attribute__((always_inline)) inline void kriging_tile(double* y, std::size_t y_stride, const double* l,
                                                        std::size_t l_stride, const double* b, std::size_t b_stride,
                                                        std::size_t terms) {
  const double* lr[Rows];
  KrigingOctet acc[Rows][kChunkOctets];
#pragma GCC unroll 8
  for (std::size_t r = 0; r < Rows; ++r) {
    lr[r] = l + r * l_stride;
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kChunkOctets; ++v) kriging_load_octet(acc[r][v], y + r * y_stride + v * kOctet);
  }
  for (std::size_t j = 0; j < terms; ++j) {
    const double* bj = b + j * b_stride;
    KrigingOctet bv[kChunkOctets];
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kChunkOctets; ++v) kriging_load_octet(bv[v], bj + v * kOctet);
#pragma GCC unroll 8
    for (std::size_t r = 0; r < Rows; ++r) {
      const double s = lr[r][j];
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kChunkOctets; ++v) acc[r][v] = acc[r][v] - s * bv[v];
    }
  }
  if constexpr (Triangle) {
#pragma GCC unroll 8
    for (std::size_t r = 1; r < Rows; ++r)
#pragma GCC unroll 8
      for (std::size_t q = 0; q < r; ++q) {
        const double s = lr[r][terms + q];
#pragma GCC unroll 8
        for (std::size_t v = 0; v < kChunkOctets; ++v) acc[r][v] = acc[r][v] - s * acc[q][v];
      }
  }
#pragma GCC unroll 8
  for (std::size_t r = 0; r < Rows; ++r)
#pragma GCC unroll 8
    for (std::size_t v = 0; v < kChunkOctets; ++v) kriging_store_octet(y + r * y_stride + v * kOctet, acc[r][v]);
}

// Forward substitution with unit L. Rows go in tiles of kForwardRows: the
// terms of x_0 .. x_{i0-1} are known for the whole tile, so each x_j chunk
// loaded feeds all its rows, and the terms inside the tile follow in order.
__attribute__((target_clones("avx512f", "avx2", "default"), noinline)) void kriging_forward_panel(
    const double* lu, std::size_t n, double* x, std::size_t width) {
  std::size_t i0 = 0;
  // Tile rows outside, chunks inside: the tile's rows of L stay in cache
  // across the chunks.
  for (; i0 + kForwardRows <= n; i0 += kForwardRows)
    for (std::size_t c0 = 0; c0 < width; c0 += kChunk)
      kriging_tile<kForwardRows, true>(x + i0 * width + c0, width, lu + i0 * n, n, x + c0, width, i0);
  for (; i0 < n; ++i0)
    for (std::size_t c0 = 0; c0 < width; c0 += kChunk)
      kriging_tile<1, false>(x + i0 * width + c0, width, lu + i0 * n, n, x + c0, width, i0);
}

// The trailing update of one elimination panel for rows [row_begin,
// row_end): a[i][k] -= a[i][j] * a[j][k] over the panel's columns j in
// ascending order, as the column-by-column elimination applies them.
__attribute__((target_clones("avx512f", "avx2", "default"), noinline)) void kriging_trailing_rows(
    double* a, std::size_t n, std::size_t panel, std::size_t panel_end, std::size_t row_begin, std::size_t row_end) {
  const std::size_t terms = panel_end - panel;
  const std::size_t tiled_end = panel_end + (n - panel_end) / kChunk * kChunk;
  const double* u = a + panel * n;
  std::size_t i = row_begin;
  for (; i + kForwardRows <= row_end; i += kForwardRows)
    for (std::size_t k = panel_end; k < tiled_end; k += kChunk)
      kriging_tile<kForwardRows, false>(a + i * n + k, n, a + i * n + panel, n, u + k, n, terms);
  for (; i < row_end; ++i)
    for (std::size_t k = panel_end; k < tiled_end; k += kChunk)
      kriging_tile<1, false>(a + i * n + k, n, a + i * n + panel, n, u + k, n, terms);
  // Columns past the last whole chunk.
  if (tiled_end == n) return;
  for (i = row_begin; i < row_end; ++i) {
    double* row = a + i * n;
    for (std::size_t j = panel; j < panel_end; ++j) {
      const double l = row[j];
      const double* uj = a + j * n;
      for (std::size_t k = tiled_end; k < n; ++k) row[k] -= l * uj[k];
    }
  }
}

// Backward substitution: row i's first term needs x_{i+1}, just solved, so
// rows cannot share loads; each row keeps its chunk of targets in registers
// over the whole sum.
__attribute__((target_clones("avx512f", "avx2", "default"), noinline)) void kriging_backward_panel(
    const double* lu, std::size_t n, double* x, std::size_t width) {
  for (std::size_t i = n; i-- > 0;) {
    const double* u = lu + i * n;
    const double d = u[i];
    std::size_t c0 = 0;
    for (; c0 + 2 * kChunk <= width; c0 += 2 * kChunk) {
      KrigingOctet acc[2 * kChunkOctets];
#pragma GCC unroll 8
      for (std::size_t v = 0; v < 2 * kChunkOctets; ++v) kriging_load_octet(acc[v], x + i * width + c0 + v * kOctet);
      for (std::size_t j = i + 1; j < n; ++j) {
        const double s = u[j];
        const double* xj = x + j * width + c0;
#pragma GCC unroll 8
        for (std::size_t v = 0; v < 2 * kChunkOctets; ++v) __builtin_prefetch(xj + kPrefetchRows * width + v * kOctet);
#pragma GCC unroll 8
        for (std::size_t v = 0; v < 2 * kChunkOctets; ++v) {
          KrigingOctet b;
          kriging_load_octet(b, xj + v * kOctet);
          acc[v] = acc[v] - s * b;
        }
      }
#pragma GCC unroll 8
      for (std::size_t v = 0; v < 2 * kChunkOctets; ++v) {
        const KrigingOctet q = acc[v] / d;
        kriging_store_octet(x + i * width + c0 + v * kOctet, q);
      };
    }
    for (; c0 < width; c0 += kChunk) {
      KrigingOctet acc[kChunkOctets];
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kChunkOctets; ++v) kriging_load_octet(acc[v], x + i * width + c0 + v * kOctet);
      for (std::size_t j = i + 1; j < n; ++j) {
        const double s = u[j];
        const double* xj = x + j * width + c0;
#pragma GCC unroll 8
        for (std::size_t v = 0; v < kChunkOctets; ++v) __builtin_prefetch(xj + kPrefetchRows * width + v * kOctet);
#pragma GCC unroll 8
        for (std::size_t v = 0; v < kChunkOctets; ++v) {
          KrigingOctet b;
          kriging_load_octet(b, xj + v * kOctet);
          acc[v] = acc[v] - s * b;
        }
      }
#pragma GCC unroll 8
      for (std::size_t v = 0; v < kChunkOctets; ++v) {
        const KrigingOctet q = acc[v] / d;
        kriging_store_octet(x + i * width + c0 + v * kOctet, q);
      };
    }
  }
}

}  // namespace

std::optional<LuFactors> lu_factorize(KrigingMatrix a) {
  const std::size_t n = a.n;
  if (a.values.size() != n * n) return std::nullopt;
  for (const double v : a.values)
    if (!std::isfinite(v)) return std::nullopt;
  std::vector<double> scales(n);
  for (std::size_t i = 0; i < n; ++i) {
    scales[i] = common::max_abs_of(std::span<const double>(a.row(i), n));
    if (scales[i] == 0.0) return std::nullopt;
  }
  LuFactors f;
  f.permutation = common::index_range(0, n);

  for (std::size_t panel = 0; panel < n; panel += kPanel) {
    if (common::interrupt_requested()) return std::nullopt;
    const std::size_t panel_end = std::min(n, panel + kPanel);
    // Factor the panel's columns over all remaining rows.
    for (std::size_t j = panel; j < panel_end; ++j) {
      std::size_t pivot = j;
      double best = -1.0;
      for (std::size_t r = j; r < n; ++r) {
        const double v = a.at(r, j);
        // A non-finite entry would have stopped the column-by-column
        // elimination at the update that produced it.
        if (!std::isfinite(v)) return std::nullopt;
        const double ratio = std::fabs(v) / scales[r];
        if (ratio >= best) {  // the later row wins ties
          best = ratio;
          pivot = r;
        }
      }
      const double p = a.at(pivot, j);
      if (!(std::fabs(p) > std::max(scales[pivot], kMinScale) * kPivotTolerance)) return std::nullopt;
      if (pivot != j) {
        std::swap_ranges(a.row(j), a.row(j) + n, a.row(pivot));
        std::swap(f.permutation[j], f.permutation[pivot]);
        std::swap(scales[j], scales[pivot]);
      }
      const double* pivot_row = a.row(j);
      const double diag = pivot_row[j];
      for (std::size_t i = j + 1; i < n; ++i) {
        double* row = a.row(i);
        const double l = row[j] / diag;
        if (!std::isfinite(l)) return std::nullopt;
        row[j] = l;
        kriging_subtract_scaled(row + j + 1, pivot_row + j + 1, l, panel_end - j - 1);
      }
    }
    if (panel_end == n) break;
    const std::size_t width = n - panel_end;
    // The panel's own rows to the right of it (the next rows of U).
    for (std::size_t r = panel + 1; r < panel_end; ++r) {
      double* row = a.row(r);
      for (std::size_t j = panel; j < r; ++j) kriging_subtract_scaled(row + panel_end, a.row(j) + panel_end, row[j], width);
    }
    // The trailing rows, each independent of the others.
    const std::size_t rows = n - panel_end;
    auto update = [&](std::size_t begin, std::size_t end) {
      kriging_trailing_rows(a.values.data(), n, panel, panel_end, panel_end + begin, panel_end + end);
    };
    if (rows * width >= 65536)
      common::for_blocks(rows, kTrailRows, update);
    else
      update(0, rows);
  }
  // An update that overflowed leaves a non-finite entry behind for good.
  for (const double v : a.values)
    if (!std::isfinite(v)) return std::nullopt;
  f.lu = std::move(a);
  return f;
}

bool lu_solve(const LuFactors& f, std::span<const double> rhs, std::vector<double>& x) {
  const std::size_t n = f.lu.n;
  if (rhs.size() != n) return false;
  for (const double v : rhs)
    if (!std::isfinite(v)) return false;
  x.resize(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = rhs[f.permutation[i]];
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = f.lu.row(i);
    double v = x[i];
    for (std::size_t j = 0; j < i; ++j) v -= row[j] * x[j];
    x[i] = v;
  }
  for (std::size_t i = n; i-- > 0;) {
    const double* row = f.lu.row(i);
    double v = x[i];
    for (std::size_t j = i + 1; j < n; ++j) v -= row[j] * x[j];
    x[i] = v / row[i];
  }
  for (const double v : x)
    if (!std::isfinite(v)) return false;
  return true;
}

void lu_solve_block(const LuFactors& f, std::span<const double> rhs, std::size_t count, std::span<double> x,
                    std::span<char> ok) {
  const std::size_t n = f.lu.n;
  std::fill(ok.begin(), ok.begin() + count, char{1});
  if (n == 0 || count == 0) return;
  // The panel is worked in chunks of kChunk targets; a block whose width is
  // not a multiple of it goes through a zero-padded copy (zeros solve to
  // zeros and touch no real column).
  const std::size_t width = (count + kChunk - 1) / kChunk * kChunk;
  std::vector<double> padded;
  double* panel = x.data();
  if (width != count) {
    padded.assign(n * width, 0.0);
    panel = padded.data();
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double* from = rhs.data() + f.permutation[i] * count;
    for (std::size_t c = 0; c < count; ++c)
      if (!std::isfinite(from[c])) ok[c] = 0;
    std::copy(from, from + count, panel + i * width);
  }
  kriging_forward_panel(f.lu.values.data(), n, panel, width);
  kriging_backward_panel(f.lu.values.data(), n, panel, width);
  if (panel != x.data())
    for (std::size_t i = 0; i < n; ++i) std::copy(panel + i * width, panel + i * width + count, x.data() + i * count);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < count; ++c)
      if (!std::isfinite(x[i * count + c])) ok[c] = 0;
}

}  // namespace ostrel::spatial::kriging
