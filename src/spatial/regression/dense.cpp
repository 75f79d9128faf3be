// Dense linear algebra of the spatial regressions, in 64-bit floats.
//
// The pivot rules (the solver takes the first row among equal magnitudes,
// the log-determinant and the inverse the last) and the tolerance
// n * max(m, 1) * 2^-52 * 64 are part of the results, so every elimination
// here applies to each entry exactly the updates of the textbook loop, in
// column order. Three things keep that cheap without changing a bit:
//   * I - pW is as sparse as W, and stays banded under elimination when W
//     is (lattices, k-nearest neighbours). Each row keeps the last column
//     that may be nonzero and each column the last row that may be nonzero;
//     rows with a zero multiplier and columns past a row's last nonzero are
//     skipped. Skipping an update by an exact zero can only change the sign
//     of a zero entry, which no magnitude, pivot choice or logarithm sees.
//   * The rows of one elimination step are independent, so large steps are
//     spread over the pool in fixed blocks; each entry still receives its
//     updates in column order.
//   * The inverse (the effects) delays each panel's updates beyond the
//     panel's own columns and applies them to register tiles of several rows
//     (inverse_tile.inc), so the two n x n matrices stream through memory
//     once per panel, not once per column, and each entry is loaded and
//     stored once per panel. Its column bounds keep the pivot search and the
//     multiplier scan of I - rho W inside the band that can be nonzero.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "accelerator/operations.hpp"
#include "common/pool.hpp"
#include "common/size_math.hpp"
#include "spatial/regression/numerics.hpp"

namespace ostrel::spatial {

namespace {

constexpr double kSregEpsilon = 2.220446049250313e-16;  // 2^-52

// dst[j] -= src[j] * f over len entries: a multiply then a subtract per
// entry (never fused), so vectorising it changes no bit.
[[gnu::optimize("O3"), gnu::target_clones("avx2", "default")]] void sreg_row_update(
    double* __restrict dst, const double* __restrict src, double f, std::size_t len) {
  for (std::size_t j = 0; j < len; ++j) dst[j] -= src[j] * f;
}

// x[j] /= d over len entries (division is exact, so vectorising it changes no bit).
[[gnu::optimize("O3"), gnu::target_clones("avx2", "default")]] void sreg_row_divide(double* __restrict x, double d,
                                                                                   std::size_t len) {
  for (std::size_t j = 0; j < len; ++j) x[j] /= d;
}

// Runs body(r) for every row of `rows`, over the pool in fixed blocks when
// the step is large enough to pay for it.
template <class F>
void sreg_for_rows(const std::vector<std::size_t>& rows, std::size_t width, F&& body) {
  const std::size_t work = rows.size() * std::max<std::size_t>(width, 1);
  if (work < (1u << 16) || rows.size() < 2) {
    for (std::size_t r : rows) body(r);
    return;
  }
  const std::size_t block = std::max<std::size_t>(1, (1u << 15) / std::max<std::size_t>(width, 1));
  common::for_blocks(rows.size(), block, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) body(rows[i]);
  });
}

double sreg_largest_magnitude(const SquareMatrix& a) {
  double m = 0.0;
  for (double x : a.values) {
    const double v = std::fabs(x);
    if (v > m) m = v;  // NaN never wins
  }
  return m;
}

// Sparsity bounds of I - pW: the last possibly nonzero column of each row and
// the last possibly nonzero row of each column.
using SregProfile = common::DenseProfile;

SregProfile sreg_profile_of(const SpatialWeights& w, std::size_t n) {
  SregProfile p;
  p.last_col.resize(n);
  p.last_row.resize(n);
  for (std::size_t i = 0; i < n; ++i) p.last_col[i] = p.last_row[i] = i;
  const auto& g = w.csr;
  for (std::size_t i = 0; i < n; ++i)
    for (std::uint64_t k = g.indptr[i]; k < g.indptr[i + 1]; ++k) {
      const std::size_t j = g.indices[k];
      p.last_col[i] = std::max(p.last_col[i], j);
      p.last_row[j] = std::max(p.last_row[j], i);
    }
  return p;
}

}  // namespace

std::size_t square_matrices_that_fit(std::size_t n) {
  const std::uint64_t phys = common::physical_memory_bytes();
  const std::optional<std::uint64_t> bytes = common::checked_product({n, n, 8});
  if (!bytes || *bytes == 0) return 1;
  // Keep half of the memory for everything else.
  return std::max<std::uint64_t>(1, phys / 2 / *bytes);
}

SpatialResult<SquareMatrix> allocate_square_matrix(std::size_t n, std::size_t copies) {
  const std::optional<std::uint64_t> each = common::checked_product({n, n, 8});
  const std::optional<std::uint64_t> all =
      each ? common::checked_mul(*each, std::max<std::size_t>(copies, 1)) : std::nullopt;
  const bool overflow = !all;
  const std::uint64_t bytes = each.value_or(0), total = all.value_or(0);
  const std::uint64_t phys = common::physical_memory_bytes();
  auto refuse = [&](const char* why) {
    return std::unexpected(SpatialError::out_of_memory(
        fmt::format("spatial regression with n = {} needs dense {} x {} matrices of 64-bit floats ({} bytes each) {}",
                    n, n, n, overflow ? std::string("beyond 2^64") : std::to_string(bytes), why)));
  };
  if (overflow || total > phys) return refuse(fmt::format("that exceed this machine's memory ({} bytes)", phys).c_str());
  SquareMatrix m;
  m.n = n;
  try {
    m.values.assign(n * n, 0.0);  // cannot wrap: n x n x 8 was checked
  } catch (const std::bad_alloc&) {
    return refuse("that cannot be allocated");
  } catch (const std::length_error&) {
    return refuse("that cannot be allocated");
  }
  return m;
}

SpatialResult<double> admissible_bound(const SpatialWeights& w) {
  const auto& g = w.csr;
  double m = 0.0;
  for (std::uint64_t i = 0; i < g.n_nodes; ++i) {
    double s = 0.0;
    for (std::uint64_t k = g.indptr[i]; k < g.indptr[i + 1]; ++k) s += g.data[k];
    if (s > m) m = s;  // a NaN sum is ignored
  }
  if (std::isfinite(m) && m > 0.0) return 1.0 / m;
  return spatial_invalid("a spatial dependence model requires at least one positive spatial weight");
}

SpatialResult<void> check_admissible(const char* name, double value, double bound) {
  if (std::isfinite(value) && std::fabs(value) < bound) return {};
  return spatial_invalid(fmt::format("{}={} is outside the admissible interval (-{}, {})", name, plain_number(value),
                                     plain_number(bound), plain_number(bound)));
}

SpatialResult<SquareMatrix> identity_minus_scaled_weights(const SpatialWeights& w, double p) {
  OSTREL_TRY(const double b, admissible_bound(w));
  OSTREL_TRY_VOID(check_admissible("spatial parameter", p, b));
  const auto& g = w.csr;
  OSTREL_TRY(auto a, allocate_square_matrix(g.n_nodes));
  for (std::size_t i = 0; i < a.n; ++i) {
    double* row = a.row(i);
    row[i] = 1.0;
    for (std::uint64_t k = g.indptr[i]; k < g.indptr[i + 1]; ++k) row[g.indices[k]] -= g.data[k] * p;
  }
  return a;
}

namespace {

// The solver's pivot rule: the first row among equal magnitudes; a pivot
// not above n * max(|a|, 1) * 2^-52 * 64 is singular.
common::PivotPolicy sreg_solve_policy(const SquareMatrix& a) {
  return {.tie = common::PivotTie::first,
          .threshold = static_cast<double>(a.n) * (std::max(sreg_largest_magnitude(a), 1.0) * kSregEpsilon) * 64.0,
          .floor = common::PivotFloor::not_above,
          .on_singular = common::OnSingular::fail,
          .skip_zero_multipliers = true};
}

}  // namespace

SpatialResult<std::vector<double>> solve_dense_system(SquareMatrix a, std::vector<double> v) {
  const std::size_t n = v.size();
  bool ok = n != 0 && a.n == n && a.values.size() == n * n;
  for (std::size_t i = 0; ok && i < a.values.size(); ++i) ok = std::isfinite(a.values[i]);
  for (std::size_t i = 0; ok && i < n; ++i) ok = std::isfinite(v[i]);
  if (!ok) return spatial_invalid("linear system must be a finite non-empty square matrix");
  if (common::gauss_jordan(a, v, 1, sreg_solve_policy(a)) != common::SolveStatus::solved)
    return std::unexpected(SpatialError::singular());
  return v;
}

SpatialResult<std::vector<double>> solve_dense_system(Rows a, std::vector<double> v) {
  const std::size_t n = v.size();
  bool ok = n != 0 && a.size() == n;
  for (std::size_t i = 0; ok && i < n; ++i) ok = a[i].size() == n;
  if (!ok) return spatial_invalid("linear system must be a finite non-empty square matrix");
  SquareMatrix m;
  m.n = n;
  m.values.reserve(n * n);
  for (const auto& row : a) m.values.insert(m.values.end(), row.begin(), row.end());
  return solve_dense_system(std::move(m), std::move(v));
}

// Solves (I - pW) y = mean keeping W's sparsity profile (the direct path of
// the prediction).
SpatialResult<std::vector<double>> solve_identity_minus_scaled_weights(const SpatialWeights& w, double p,
                                                                       std::vector<double> mean) {
  OSTREL_TRY(auto a, identity_minus_scaled_weights(w, p));
  const std::size_t n = a.n;
  bool ok = n != 0 && mean.size() == n;
  for (std::size_t i = 0; ok && i < a.values.size(); ++i) ok = std::isfinite(a.values[i]);
  for (std::size_t i = 0; ok && i < n; ++i) ok = std::isfinite(mean[i]);
  if (!ok) return spatial_invalid("linear system must be a finite non-empty square matrix");
  SregProfile prof = sreg_profile_of(w, n);
  if (common::gauss_jordan(a, mean, 1, sreg_solve_policy(a), &prof) != common::SolveStatus::solved)
    return std::unexpected(SpatialError::singular());
  return mean;
}

SpatialResult<std::vector<double>> least_squares_normal_equations(const Rows& r, std::span<const double> t) {
  const std::size_t w = r.empty() ? 0 : r.front().size();
  Rows g(w, std::vector<double>(w, 0.0));
  std::vector<double> h(w, 0.0);
  const std::size_t m = std::min(r.size(), t.size());
  for (std::size_t i = 0; i < m; ++i) {
    const auto& row = r[i];
    for (std::size_t j = 0; j < w; ++j) {
      const double x = row[j];
      h[j] += x * t[i];
      auto& gj = g[j];
      for (std::size_t l = 0; l < w; ++l) gj[l] += x * row[l];
    }
  }
  return solve_dense_system(std::move(g), std::move(h));
}

SpatialResult<std::vector<double>> solve_least_squares(const Rows& r, std::span<const double> t,
                                                       const BackendSelection& selection) {
  const std::size_t rows = r.size();
  const std::size_t w = r.empty() ? 0 : r.front().size();
  if (!routes_to_compute_service(selection, common::saturating_product({rows, w, w})))
    return least_squares_normal_equations(r, t);
  std::vector<float> transposed_block(w * rows);  // w x rows
  std::vector<float> flat;
  flat.reserve(rows * w);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < w; ++j) {
      transposed_block[j * rows + i] = static_cast<float>(r[i][j]);
      flat.push_back(static_cast<float>(r[i][j]));
    }
  const accelerator::MatrixView<const float> transposed(transposed_block.data(), w, rows);
  const std::vector<float> zeros(w, 0.0f);
  auto gram = accelerator::dense_layer(selection, transposed, flat, zeros);
  if (!gram) return std::unexpected(SpatialError::accelerator(gram.error().display()));
  std::vector<float> target(rows);
  for (std::size_t i = 0; i < rows; ++i) target[i] = static_cast<float>(i < t.size() ? t[i] : 0.0);
  const std::vector<float> zero(1, 0.0f);
  auto rhs = accelerator::dense_layer(selection, transposed, target, zero);
  if (!rhs) return std::unexpected(SpatialError::accelerator(rhs.error().display()));
  Rows g(w, std::vector<double>(w));
  std::vector<double> h(w);
  for (std::size_t j = 0; j < w; ++j) {
    for (std::size_t l = 0; l < w; ++l) g[j][l] = (*gram)[j][l];
    h[j] = (*rhs)[j][0];
  }
  return solve_dense_system(std::move(g), std::move(h));
}

namespace {

// One step of a panel's delayed update: dst[x] -= src[x] * q for the columns
// x in [lo, hi] (none when hi < lo).
struct InverseStep {
  const double* src;
  std::size_t lo, hi;
};

// Kept rows are padded to a multiple of this many entries, so that a tile at
// a row's end loads inside its row.
constexpr std::size_t kInverseRowPad = 16;
// Columns per panel of the inverse: the most steps a delayed update has.
constexpr std::size_t kInversePanel = 32;

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx512f")
namespace inverse_avx512 {
typedef double V __attribute__((vector_size(64)));
typedef long long IV __attribute__((vector_size(64)));
constexpr std::size_t L = 8;
constexpr int R = 8;
#include "spatial/regression/inverse_tile.inc"
}  // namespace inverse_avx512
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
namespace inverse_avx2 {
typedef double V __attribute__((vector_size(32)));
typedef long long IV __attribute__((vector_size(32)));
constexpr std::size_t L = 4;
constexpr int R = 4;
#include "spatial/regression/inverse_tile.inc"
}  // namespace inverse_avx2
#pragma GCC pop_options
#define OSTREL_INVERSE_MULTI_ISA 1
#endif

namespace inverse_baseline {
typedef double V __attribute__((vector_size(16)));
typedef long long IV __attribute__((vector_size(16)));
constexpr std::size_t L = 2;
constexpr int R = 4;
#include "spatial/regression/inverse_tile.inc"
}  // namespace inverse_baseline

namespace {

struct InverseVariant {
  void (*update)(double* const*, const double*, std::size_t, bool, const InverseStep*, std::size_t, std::size_t,
                 std::size_t, std::size_t);
  std::size_t rows;
};

InverseVariant pick_inverse_variant() {
#ifdef OSTREL_INVERSE_MULTI_ISA
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {inverse_avx512::inverse_update_rows, inverse_avx512::inverse_tile_rows()};
  if (__builtin_cpu_supports("avx2")) return {inverse_avx2::inverse_update_rows, inverse_avx2::inverse_tile_rows()};
#endif
  return {inverse_baseline::inverse_update_rows, inverse_baseline::inverse_tile_rows()};
}

const InverseVariant& inverse_variant() {
  static const InverseVariant variant = pick_inverse_variant();
  return variant;
}

// The delayed updates of one panel: every touched row receives the panel's
// steps on its columns past the panel (left half) and on its range of the
// right half, in groups of the variant's tile rows, groups over the pool.
// Row r's multiplier at step j is mult[r * stride + j].
void inverse_panel_update(SquareMatrix& a, SquareMatrix& s, const std::vector<std::size_t>& rows, const double* mult,
                          std::size_t stride, const InverseStep* left, const InverseStep* right, std::size_t steps,
                          std::size_t c1, const std::vector<std::size_t>& last, const std::vector<std::size_t>& lo,
                          const std::vector<std::size_t>& hi) {
  const InverseVariant& variant = inverse_variant();
  const std::size_t g = variant.rows;
  const std::size_t groups = (rows.size() + g - 1) / g;
  if (groups == 0) return;
  auto run = [&](std::size_t b, std::size_t e) {
    constexpr std::size_t kMaxRows = 8;
    double* da[kMaxRows];
    double* ds[kMaxRows];
    std::vector<double> q(steps * g);
    for (std::size_t k = b; k < e; ++k) {
      const std::size_t i0 = k * g, count = std::min(g, rows.size() - i0);
      std::size_t a_hi = 0, s_lo = s.n, s_hi = 0;
      bool nonzero = true;
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t r = rows[i0 + i];
        da[i] = a.row(r);
        ds[i] = s.row(r);
        const double* m = mult + r * stride;
        for (std::size_t j = 0; j < steps; ++j) {
          q[j * count + i] = m[j];
          nonzero = nonzero && m[j] != 0.0;
        }
        a_hi = std::max(a_hi, last[r]);
        s_lo = std::min(s_lo, lo[r]);
        s_hi = std::max(s_hi, hi[r]);
      }
      if (a_hi >= c1) variant.update(da, q.data(), count, nonzero, left, steps, c1, a_hi, a.n);
      variant.update(ds, q.data(), count, nonzero, right, steps, s_lo, s_hi, s.n);
    }
  };
  // About 2^18 updates per block of groups: the right half dominates.
  const std::size_t per_group = std::max<std::size_t>(1, g * steps * (s.n / 2 + 1));
  const std::size_t block = std::max<std::size_t>(1, (std::size_t{1} << 18) / per_group);
  if (groups <= block) {
    run(0, groups);
    return;
  }
  common::for_blocks(groups, block, run);
}

}  // namespace

// Gauss-Jordan on the augmented rows [A | I], in panels of kPanel columns so
// that the matrix streams through memory once per panel instead of once per
// column. Within a panel the panel's own columns are eliminated step by
// step for every row (they decide the pivots and multipliers); each pivot
// row is brought up to date and kept; then every row receives the panel's
// updates on its remaining columns, pivot by pivot in column order, from
// those kept rows. Each entry thus sees exactly the textbook's operations in
// the textbook's order. Entries past a row's bounds (lo/hi on the right,
// last on the left) are exact zeros and are skipped.
SpatialResult<SquareMatrix> invert_dense(SquareMatrix a) {
  constexpr std::size_t kPanel = kInversePanel;
  const std::size_t n = a.n;
  OSTREL_TRY(auto s, allocate_square_matrix(n, 2));
  const double t = std::max(sreg_largest_magnitude(a), 1.0) * kSregEpsilon * static_cast<double>(std::max<std::size_t>(n, 1)) * 64.0;
  for (std::size_t i = 0; i < n; ++i) s.row(i)[i] = 1.0;
  // The right half of row i may be nonzero in [lo[i], hi[i]], the left half
  // up to column last[i]; column j of the left half down to row below[j].
  std::vector<std::size_t> lo(n), hi(n), last(n), below(n);
  for (std::size_t i = 0; i < n; ++i) {
    lo[i] = hi[i] = below[i] = i;
    const double* r = a.row(i);
    std::size_t l = i;
    for (std::size_t j = n; j-- > i + 1;)
      if (r[j] != 0.0) {
        l = j;
        break;
      }
    last[i] = l;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double* r = a.row(i);
    for (std::size_t j = 0; j < i; ++j)
      if (r[j] != 0.0) below[j] = i;
  }
  // mult[r * kPanel + k]: row r's multiplier at the panel's step k, 0 for none.
  std::vector<double> mult(n * kPanel, 0.0);
  // The panel's pivot rows as they were when they pivoted (left, then right).
  const std::size_t ns = (n + kInverseRowPad - 1) / kInverseRowPad * kInverseRowPad;
  std::vector<double> kept_a(kPanel * ns), kept_s(kPanel * ns);
  std::vector<std::size_t> rows;
  std::vector<std::uint8_t> touched(n);
  std::vector<InverseStep> left(kPanel), right(kPanel);
  for (std::size_t c0 = 0; c0 < n; c0 += kPanel) {
    const std::size_t c1 = std::min(n, c0 + kPanel);
    std::fill(mult.begin(), mult.end(), 0.0);
    std::fill(touched.begin(), touched.end(), 0);
    for (std::size_t c = c0; c < c1; ++c) {
      const std::size_t k = c - c0;
      std::size_t p = c;
      double best = std::fabs(a.row(c)[c]);
      // Rows past below[c] hold exact zeros: when every candidate is zero the
      // pick of the last row fails this same test.
      for (std::size_t r = c + 1; r <= below[c]; ++r) {
        const double m = std::fabs(a.row(r)[c]);
        if (m >= best) {  // the last row among equal magnitudes
          best = m;
          p = r;
        }
      }
      if (best <= t || std::isnan(best)) return std::unexpected(SpatialError::singular());
      if (p != c) {
        // Row c's entries move down to row p.
        for (std::size_t j = c; j <= last[c]; ++j) below[j] = std::max(below[j], p);
        std::swap_ranges(a.row(c) + c, a.row(c) + std::max(last[c], last[p]) + 1, a.row(p) + c);
        const std::size_t b = std::min(lo[c], lo[p]), e = std::max(hi[c], hi[p]);
        std::swap_ranges(s.row(c) + b, s.row(c) + e + 1, s.row(p) + b);
        std::swap_ranges(mult.begin() + c * kPanel, mult.begin() + (c + 1) * kPanel, mult.begin() + p * kPanel);
        std::swap(lo[c], lo[p]);
        std::swap(hi[c], hi[p]);
        std::swap(last[c], last[p]);
        std::swap(touched[c], touched[p]);
      }
      double* pa = a.row(c);
      double* ps = s.row(c);
      // The pivot row's pending updates of this panel, beyond the panel's
      // columns (those are current), in step order.
      double* pm = mult.data() + c * kPanel;
      if (k > 0 && std::any_of(pm, pm + k, [](double q) { return q != 0.0; })) {
        if (last[c] >= c1) inverse_variant().update(&pa, pm, 1, false, left.data(), k, c1, last[c], n);
        inverse_variant().update(&ps, pm, 1, false, right.data(), k, lo[c], hi[c], n);
        std::fill(pm, pm + k, 0.0);
      }
      const double kv = pa[c];
      sreg_row_divide(pa + c, kv, last[c] + 1 - c);
      sreg_row_divide(ps + lo[c], kv, hi[c] + 1 - lo[c]);
      std::copy(pa + c, pa + last[c] + 1, kept_a.data() + k * ns + c);
      std::copy(ps + lo[c], ps + hi[c] + 1, kept_s.data() + k * ns + lo[c]);
      // Left: the columns past the panel up to the pivot row's last nonzero.
      left[k] = {kept_a.data() + k * ns, c1, last[c]};
      right[k] = {kept_s.data() + k * ns, lo[c], hi[c]};
      // Every row with a nonzero in column c: its multiplier, the panel's
      // columns now (the rest of the row when the panel ends) and its bounds,
      // in one pass that is spread over the pool when the column is long.
      const std::size_t panel_end = std::min(last[c] + 1, c1);
      const std::size_t candidates = below[c] + 1;
      const std::size_t c_lo = lo[c], c_hi = hi[c], c_last = last[c];
      auto eliminate = [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
          if (r == c) continue;
          double* ra = a.row(r);
          const double q = ra[c];
          if (q == 0.0) continue;
          mult[r * kPanel + k] = q;
          sreg_row_update(ra + c, pa + c, q, panel_end - c);
          lo[r] = std::min(lo[r], c_lo);
          hi[r] = std::max(hi[r], c_hi);
          last[r] = std::max(last[r], c_last);
          touched[r] = 1;
        }
      };
      if (candidates * (panel_end - c + 8) < (std::size_t{1} << 16))
        eliminate(0, candidates);
      else
        common::for_blocks(candidates, 1024, eliminate);
      // The pivot row's pattern spreads to the rows it updates.
      for (std::size_t j = c + 1; j <= last[c]; ++j) below[j] = std::max(below[j], below[c]);
    }
    rows.clear();
    for (std::size_t r = 0; r < n; ++r)
      if (touched[r]) rows.push_back(r);
    const std::size_t steps = c1 - c0;
    inverse_panel_update(a, s, rows, mult.data(), kPanel, left.data(), right.data(), steps, c1, last, lo, hi);
  }
  return s;
}

SpatialResult<double> spatial_log_determinant(const SpatialWeights& w, double p) {
  OSTREL_TRY(auto a, identity_minus_scaled_weights(w, p));
  const std::size_t n = a.n;
  const double t = static_cast<double>(n) * (std::max(sreg_largest_magnitude(a), 1.0) * kSregEpsilon) * 64.0;
  SregProfile prof = sreg_profile_of(w, n);
  std::vector<std::size_t> rows;
  double l = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    // With fill-in one elimination takes seconds for thousands of rows, and
    // the likelihood search runs hundreds: each column step first looks for
    // a pending Ctrl-C (a flag read on pool workers, a clock read on the
    // thread that started the fit).
    if (common::interrupt_requested()) return std::unexpected(SpatialError::interrupted());
    std::size_t pr = c;
    double best = std::fabs(a.row(c)[c]);
    for (std::size_t r = c + 1; r <= prof.last_row[c]; ++r) {
      const double m = std::fabs(a.row(r)[c]);
      if (m >= best) {  // the last row among equal magnitudes
        best = m;
        pr = r;
      }
    }
    // Rows past the column's bound hold exact zeros: when every candidate is
    // zero the textbook pick (the last row) fails this same test.
    if (best <= t || std::isnan(best)) return std::unexpected(SpatialError::singular());
    if (pr != c) common::swap_profiled_rows(a.values, n, prof, c, pr, c);
    const double* pivot = a.row(c);
    const double d = pivot[c];
    l += std::log(std::fabs(d));
    const std::size_t hi = prof.last_col[c];
    rows.clear();
    for (std::size_t r = c + 1; r <= prof.last_row[c]; ++r)
      if (a.row(r)[c] != 0.0) rows.push_back(r);
    const std::size_t width = hi - c;
    sreg_for_rows(rows, width, [&](std::size_t r) {
      double* row = a.row(r);
      const double f = row[c] / d;
      sreg_row_update(row + c + 1, pivot + c + 1, f, width);
    });
    for (std::size_t r : rows) prof.last_col[r] = std::max(prof.last_col[r], hi);
    for (std::size_t j = c + 1; j <= hi; ++j) prof.last_row[j] = std::max(prof.last_row[j], prof.last_row[c]);
  }
  if (!std::isfinite(l)) return spatial_invalid("spatial log determinant is not finite");
  return l;
}

}  // namespace ostrel::spatial
