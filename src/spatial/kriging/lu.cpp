#include "spatial/kriging/lu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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
      for (std::size_t i = panel_end + begin; i < panel_end + end; ++i) {
        double* row = a.row(i);
        for (std::size_t j = panel; j < panel_end; ++j)
          kriging_subtract_scaled(row + panel_end, a.row(j) + panel_end, row[j], width);
      }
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
  for (std::size_t i = 0; i < n; ++i) {
    const double* from = rhs.data() + f.permutation[i] * count;
    for (std::size_t c = 0; c < count; ++c)
      if (!std::isfinite(from[c])) ok[c] = 0;
    std::copy(from, from + count, x.data() + i * count);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = f.lu.row(i);
    double* xi = x.data() + i * count;
    for (std::size_t j = 0; j < i; ++j) kriging_subtract_scaled(xi, x.data() + j * count, row[j], count);
  }
  for (std::size_t i = n; i-- > 0;) {
    const double* row = f.lu.row(i);
    double* xi = x.data() + i * count;
    for (std::size_t j = i + 1; j < n; ++j) kriging_subtract_scaled(xi, x.data() + j * count, row[j], count);
    const double d = row[i];
    for (std::size_t c = 0; c < count; ++c) xi[c] = xi[c] / d;
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < count; ++c)
      if (!std::isfinite(x[i * count + c])) ok[c] = 0;
}

}  // namespace ostrel::spatial::kriging
