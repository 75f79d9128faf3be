// The shared fit, forecast and score of the window-feature models.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "common/pool.hpp"
#include "graph_st/window/kernel.hpp"
#include "graph_st/window/window.hpp"

namespace ostrel::graph_st::window_detail {

namespace {

// Window features held at once (doubles): a chunk of windows is computed in
// parallel, then added to the normal equations.
constexpr std::size_t kChunkDoubles = std::size_t{1} << 19;
// Nodes per feature task.
constexpr std::size_t kNodeBlock = 512;

// Rounds up to a multiple of four so that padded rows split into whole Quads: 15 becomes 16, and
// 16 stays 16.
inline std::size_t pad4(std::size_t w) { return (w + 3) / 4 * 4; }

// Diffuses `count` rows of n values (pointers) into out (count x n). On the
// compute service (gate: n x channels), rows go in groups of `channels`,
// one channel each, as the per-window call would take them.
GraphResult<void> diffuse_rows(const ComputeBackendSelection& backend, const CsrAdjacency& adjacency,
                               const double* const* rows, std::size_t count, std::size_t n, std::uint64_t channels,
                               double* out) {
  // Below the accelerator's workload gate, each row is diffused by its own CPU task into a
  // separate row of out.
  if (!runs_accelerated(&backend, saturating_mul(n, channels))) {
    common::parallel_for(count, [&](std::size_t r) {
      csr_matvec(adjacency, std::span<const double>(rows[r], n), std::span<double>(out + r * n, n));
    });
    return {};
  }
  // The accelerated path converts rows to float, so its diffusions carry single-precision rounding
  // when widened back.
  const NarrowGraph g = narrow_graph_of(adjacency);
  // Taking the max with 1 keeps the loop advancing when channels is 0.
  const std::size_t group = static_cast<std::size_t>(std::max<std::uint64_t>(channels, 1));
  std::vector<float> x;
  for (std::size_t first = 0; first < count; first += group) {
    // The last group may be shorter: 10 rows in groups of 4 go as 4, 4 and 2.
    const std::size_t c = std::min(group, count - first);
    x.assign(n * c, 0.0f);
    for (std::size_t k = 0; k < c; ++k)
      for (std::size_t i = 0; i < n; ++i) x[i * c + k] = static_cast<float>(rows[first + k][i]);
    auto r = accelerator::csr_diffusion(backend, g.indptr, g.indices, g.weights, c, x);
    if (!r) return std::unexpected(backend_error_to_graph_error(r.error()));
    for (std::size_t k = 0; k < c; ++k)
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = i * c + k;
        // Entries missing from the service's result are written as 0.0 instead of being read past
        // its end.
        out[(first + k) * n + i] = at < r->size() ? static_cast<double>((*r)[at]) : 0.0;
      }
  }
  return {};
}

// Under-aligned: the buffers that hold it guarantee 8 bytes only.
typedef double Quad __attribute__((vector_size(32), aligned(8)));

// Adds `count` feature rows (stride fp, zero padded) with their step targets
// (stride hp, zero padded) to rows [k0, k1) of the upper triangle of the
// normal matrix (stride fp) and of the right-hand sides (k-major, stride
// hp). Every entry takes the rows in order; the vectors of four also touch
// entries left of the diagonal and in the padding, which are ignored.
// Compiled for AVX-512, AVX2 and the baseline with identical results.
__attribute__((target_clones("avx512f", "avx2", "default"))) void accumulate_rows(
    const double* feats, std::size_t count, std::size_t fp, const double* ys, std::size_t hp, std::size_t k0,
    std::size_t k1, double* gram, double* rhs) {
  // fp and hp are multiples of four, so both strides divide evenly into Quads.
  const std::size_t fq = fp / 4;
  const std::size_t hq = hp / 4;
  for (std::size_t r = 0; r < count; ++r) {
    const double* x = feats + r * fp;
    const Quad* xq = reinterpret_cast<const Quad*>(x);
    const Quad* yq = reinterpret_cast<const Quad*>(ys + r * hp);
    // Each call owns rows [k0, k1) of gram and rhs. Calls on disjoint ranges can therefore run in
    // parallel while each entry still takes the rows in order.
    for (std::size_t k = k0; k < k1; ++k) {
      const double xk = x[k];
      Quad* g = reinterpret_cast<Quad*>(gram + k * fp);
      // Starting at Quad k / 4 covers column k and at most three columns to its left. Those land
      // below the diagonal, and the solve never reads them because it takes the upper triangle.
      for (std::size_t q = k / 4; q < fq; ++q) g[q] += xk * xq[q];
      Quad* b = reinterpret_cast<Quad*>(rhs + k * hp);
      for (std::size_t q = 0; q < hq; ++q) b[q] += xk * yq[q];
    }
  }
}

// Rows of the normal matrix split into about `parts` ranges of equal work.
std::vector<std::size_t> row_ranges(std::size_t f, std::size_t hp, std::size_t parts) {
  // A row's cost is its gram doubles from the Quad-aligned start to the padded end, plus its hp
  // right-hand sides.
  auto work = [&](std::size_t k) { return (pad4(f) - k / 4 * 4) + hp; };
  std::size_t total = 0;
  for (std::size_t k = 0; k < f; ++k) total += work(k);
  const std::size_t target = std::max<std::size_t>(1, total / std::max<std::size_t>(parts, 1));
  std::vector<std::size_t> bounds{0};
  std::size_t acc = 0;
  for (std::size_t k = 0; k < f; ++k) {
    acc += work(k);
    // For f = 15, hp = 4 and 4 parts, the costs total 216 and the target is 54, so the bounds come
    // out as {0, 3, 7, 12, 15}. The k + 1 < f test keeps the last range from being empty.
    if (acc >= target && k + 1 < f) {
      bounds.push_back(k + 1);
      acc = 0;
    }
  }
  bounds.push_back(f);
  return bounds;
}

// The pointers alias flat, which must outlive them and must not be resized.
std::vector<const double*> pointers_of(const std::vector<double>& flat, std::size_t rows, std::size_t n) {
  std::vector<const double*> out(rows);
  for (std::size_t r = 0; r < rows; ++r) out[r] = flat.data() + r * n;
  return out;
}

}  // namespace

}  // namespace ostrel::graph_st::window_detail

namespace ostrel::graph_st {

GraphResult<std::vector<std::vector<double>>> diffuse_node_vectors(const ComputeBackendSelection& selection,
                                                                   const CsrAdjacency& adjacency,
                                                                   std::span<const std::vector<double>> vectors) {
  const std::size_t c = vectors.size();
  const std::size_t n = c == 0 ? 0 : vectors[0].size();
  // An empty list has n = 0 and diffuses nothing.
  for (const auto& v : vectors)
    if (v.size() != n) return graph_invalid("diffused vectors must have the same length");
  if (adjacency.node_count() < n) return graph_invalid("diffused vectors must not exceed the adjacency's nodes");
  std::vector<const double*> rows(c);
  for (std::size_t k = 0; k < c; ++k) rows[k] = vectors[k].data();
  std::vector<double> flat(c * n);
  // All c vectors go as one group of c channels, so the accelerator gate sees n x c.
  OSTREL_TRY_VOID(window_detail::diffuse_rows(selection, adjacency, rows.data(), c, n, c, flat.data()));
  std::vector<std::vector<double>> out(c);
  for (std::size_t k = 0; k < c; ++k) out[k].assign(flat.begin() + k * n, flat.begin() + (k + 1) * n);
  return out;
}

}  // namespace ostrel::graph_st

namespace ostrel::graph_st::window_detail {

GraphResult<void> check_window_fit(const GraphTemporalFrame& frame, std::uint64_t lookback, std::uint64_t width,
                                   std::uint64_t extra, std::string_view model) {
  OSTREL_TRY_VOID(validate_graph_temporal_frame(frame));
  const std::uint64_t t = frame.time_count();
  const std::uint64_t h = frame.horizon;
  // Written as h >= t - lookback so that the sum L + H is never formed. With T = 20, L = 8 and H =
  // 12 it fails, since 12 >= 12. Passing leaves at least two windows.
  if (lookback >= t || h >= t - lookback) return graph_invalid("target length must exceed lookback plus horizon");
  OSTREL_TRY_VOID(require_finite_target(frame, model));
  // Everything the fit holds at once, counted before any of it is allocated:
  // a width or a graph too large for the machine would otherwise fail deep
  // inside an allocation.
  const std::uint64_t n = frame.node_count();
  // width + 3 and h + 3 are upper bounds on the strides pad4 produces.
  const std::uint64_t fp = saturating_add(width, 3);
  const std::uint64_t hp = h + 3;
  // This counts a standardised copy and a diffused copy of every row.
  const std::uint64_t rows = saturating_mul(2 * t, n);
  const std::uint64_t chunk = saturating_mul(n, saturating_add(fp, hp));
  const std::uint64_t equations = saturating_mul(width, saturating_add(fp, hp));
  // The f x f solve matrices are counted once for each readout that can be solving at the same
  // time, plus one.
  const std::uint64_t solves = saturating_mul(std::min<std::uint64_t>(h, common::current_concurrency()) + 1,
                                              saturating_mul(width, width));
  const std::uint64_t readouts = saturating_mul(h, width);
  const std::uint64_t doubles =
      saturating_add(saturating_add(saturating_add(rows, chunk), saturating_add(equations, solves)),
                     saturating_add(readouts, extra));
  // Every count saturates, so an overflowing size compares above any machine's memory instead of
  // wrapping to a small one.
  const std::uint64_t bytes = saturating_mul(doubles, 8);
  if (bytes > common::physical_memory_bytes())
    return graph_invalid(
        fmt::format("{} window features and normal equations need {} bytes, more than this machine's memory", model,
                    bytes));
  return {};
}

GraphResult<WindowReadouts> fit_window_step_ridges(const GraphTemporalFrame& frame, double ridge_option,
                                                   const ComputeBackendSelection& backend,
                                                   const FeatureKernel& kernel) {
  const std::size_t n = frame.node_count();
  const std::size_t t_count = frame.time_count();
  const std::size_t h = frame.horizon;
  const std::size_t l = kernel.lookback();
  const std::size_t f = kernel.width();
  const std::size_t fp = pad4(f);
  const std::size_t hp = pad4(h);

  WindowReadouts out;
  // The fit works in standardised units, and the forecast later undoes them with this mean and
  // scale.
  out.target = standardize_target(frame.target);
  out.adjacency = row_normalize_csr(frame.adjacency);
  std::vector<const double*> z(t_count);
  for (std::size_t t = 0; t < t_count; ++t) z[t] = out.target.rows[t].data();
  std::vector<double> diffused(t_count * n);
  // Each of the T rows is diffused once here and shared by every window that holds it.
  OSTREL_TRY_VOID(
      diffuse_rows(backend, out.adjacency, z.data(), t_count, n, kernel.diffused_per_window(), diffused.data()));
  const auto d = pointers_of(diffused, t_count, n);

  // Window e covers rows e .. e + L - 1, and its step-s target is row e + L + s. With T = 20, L =
  // 8 and H = 3 there are 10 windows, and the last one uses rows 9..16 with targets 17..19.
  const std::size_t windows = t_count - l - h + 1;
  // The chunk holds as many windows as fit in about 2^19 doubles of features and targets, at least
  // one and at most all. For example, n = 100, fp = 16 and hp = 4 give 2^19 / 2000 = 262 windows.
  const std::size_t chunk = std::clamp<std::size_t>(kChunkDoubles / std::max<std::size_t>(n * (fp + hp), 1), 1, windows);
  std::vector<double> feats(chunk * n * fp, 0.0);  // padding stays zero
  // Columns s >= H are never written, so they add only zeros to rhs.
  std::vector<double> ys(chunk * n * hp, 0.0);
  std::vector<double> gram(f * fp, 0.0);
  std::vector<double> rhs(f * hp, 0.0);
  // There are twice as many ranges as threads, each about equal in work, to balance the parallel
  // accumulation.
  const auto ranges = row_ranges(f, hp, 2 * common::current_concurrency());
  const std::size_t node_blocks = (n + kNodeBlock - 1) / kNodeBlock;

  for (std::size_t e0 = 0; e0 < windows; e0 += chunk) {
    // Interrupts are checked once per chunk, so one waits at most for a chunk to finish.
    OSTREL_TRY_VOID(check_graph_interrupt());
    const std::size_t cw = std::min(chunk, windows - e0);
    common::parallel_for(cw * node_blocks, [&](std::size_t task) {
      // Tasks run window-major: with 2 node blocks, task 5 is window 2 with nodes from 512 up to
      // at most 1023.
      const std::size_t w = task / node_blocks;
      const std::size_t begin = task % node_blocks * kNodeBlock;
      const std::size_t end = std::min(n, begin + kNodeBlock);
      const std::size_t e = e0 + w;
      // Offsetting z and d by e makes the kernel's z[0] the window's oldest row.
      kernel.features(z.data() + e, d.data() + e, begin, end, feats.data() + (w * n + begin) * fp, fp);
      for (std::size_t s = 0; s < h; ++s) {
        const double* target = z[e + l + s];
        for (std::size_t i = begin; i < end; ++i) ys[(w * n + i) * hp + s] = target[i];
      }
    });
    // This starts only after the whole chunk's features are written. Each task owns one row range,
    // so every entry sums windows and nodes in the same order whatever the thread count.
    common::parallel_for(ranges.size() - 1, [&](std::size_t p) {
      accumulate_rows(feats.data(), cw * n, fp, ys.data(), hp, ranges[p], ranges[p + 1], gram.data(), rhs.data());
    });
  }

  // Zero and negative ridges are also raised to 1e-8, so every diagonal gets a positive addition.
  const double ridge = ridge_option > 1e-8 ? ridge_option : 1e-8;  // NaN too
  out.weights.resize(h);
  common::parallel_for(h, [&](std::size_t s) {
    std::vector<double> a(f * f);
    std::vector<double> b(f);
    for (std::size_t k = 0; k < f; ++k) {
      // Mirrors the upper triangle: for c < k the entry comes from row c, column k, the half
      // accumulate_rows keeps exact.
      for (std::size_t c = 0; c < f; ++c) a[k * f + c] = c >= k ? gram[k * fp + c] : gram[c * fp + k];
      a[k * f + k] += ridge;
      b[k] = rhs[k * hp + s];
    }
    // The solved b becomes readout s. Each step builds its own a and b, so steps solve in
    // parallel.
    solve_normal_equations_in_place(a, b);
    out.weights[s] = std::move(b);
  });
  return out;
}

GraphResult<void> check_window_shapes(std::uint64_t lookback, std::uint64_t width,
                                      const std::vector<std::vector<double>>& weights,
                                      const std::vector<double>& intercepts,
                                      const std::vector<std::vector<double>>& history,
                                      const std::optional<CsrAdjacency>& adjacency) {
  // Shape failures are reported as serialization errors whose text names the member.
  auto fail = [](std::string text) -> GraphResult<void> {
    return std::unexpected(GraphForecastError::serialization(std::move(text)));
  };
  if (lookback == 0) return fail("config: lookback must be positive");
  for (const auto& w : weights)
    if (w.size() != width) return fail(fmt::format("weights: every readout must hold {} values", width));
  if (intercepts.size() != weights.size()) return fail("intercepts: one value per readout is required");
  // A model with neither readouts nor a graph counts as unfitted and passes. Any other combination
  // must carry a consistent history.
  if (weights.empty() && !adjacency) return {};
  // Because lookback is positive here, passing this also guarantees that history[0] exists for the
  // next line.
  if (history.size() < lookback) return fail(fmt::format("history: at least {} rows are required", lookback));
  const std::size_t n = history[0].size();
  if (n == 0) return fail("history: rows must hold at least one value");
  for (const auto& row : history)
    if (row.size() != n) return fail(fmt::format("history: every row must hold {} values", n));
  if (adjacency)
    if (auto r = check_csr_adjacency(adjacency->indptr, adjacency->indices, adjacency->data, n); !r)
      return fail(fmt::format("adjacency: {}", r.error().message));
  return {};
}

GraphResult<std::vector<std::vector<double>>> predict_windows(const WindowModel& m, const FeatureKernel& kernel,
                                                              std::uint64_t steps) {
  const std::size_t l = kernel.lookback();
  const std::size_t f = kernel.width();
  // check_window_shapes and the caller's not_fit test ensure at least L history rows and at least
  // one readout.
  const std::size_t n = m.history[0].size();
  const std::size_t t_count = m.history.size();
  // The window rows: the last L stored rows, then the forecasts; each row is
  // diffused once.
  std::vector<const double*> z(l);
  for (std::size_t r = 0; r < l; ++r) z[r] = m.history[t_count - l + r].data();
  std::vector<double> first(l * n);
  OSTREL_TRY_VOID(diffuse_rows(m.backend, m.adjacency, z.data(), l, n, kernel.diffused_per_window(), first.data()));
  std::vector<const double*> d = pointers_of(first, l, n);
  std::vector<std::vector<double>> fed;
  std::vector<std::vector<double>> fed_diffused;
  // Both vectors are reserved for all steps, so they never reallocate while z and d hold pointers
  // into their rows.
  fed.reserve(steps);
  fed_diffused.reserve(steps);
  std::vector<std::vector<double>> out;
  out.reserve(steps);
  std::vector<double> feats(n * f);
  const std::vector<double> means(f, 0.0);
  const std::size_t node_blocks = (n + kNodeBlock - 1) / kNodeBlock;
  for (std::uint64_t s = 0; s < steps; ++s) {
    OSTREL_TRY_VOID(check_graph_interrupt());
    // Steps past the fitted horizon keep using the last readout.
    const std::size_t k = std::min<std::size_t>(s, m.weights.size() - 1);
    // Readout k maps a window to the value k + 1 steps after its end, so
    // step s reads the window that ends k rows before the newest one: the
    // observed rows for every fitted step, forecasts fed back beyond them.
    const double* const* zw = z.data() + (z.size() - l - k);
    // For L = 8, H = 3 and s = 5, z has 13 rows and the offset is 3. The window is rows 3..10, and
    // readout 2 predicts row 13, the sixth forecast.
    const double* const* dw = d.data() + (d.size() - l - k);
    common::parallel_for(node_blocks, [&](std::size_t b) {
      const std::size_t begin = b * kNodeBlock;
      const std::size_t end = std::min(n, begin + kNodeBlock);
      // Prediction rows have stride f with no padding.
      kernel.features(zw, dw, begin, end, feats.data() + begin * f, f);
    });
    // Forecasts fed back through a readout that amplifies them grow until
    // they overflow; that is the forecast's fault, not the backend's, and
    // is said before the scoring refuses its inputs.
    const auto diverged = [&](std::size_t node) {
      return graph_invalid(fmt::format(
          "the recursive forecast diverged at step {} of {}: node {} is no longer finite (the fitted readout "
          "amplifies its own forecasts; forecast fewer steps)",
          s + 1, steps, node));
    };
    // A non-finite feature is reported as divergence at its node before any scoring.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < f; ++c)
        if (!std::isfinite(feats[i * f + c])) return diverged(i);
    OSTREL_TRY(const auto selection, select_prediction_backend(m.backend, n, f));
    // Every node gets the same intercept.
    const std::vector<double> intercepts(n, m.intercepts[k]);
    auto scored = accelerator::affine_scores(selection, common::MatrixView<const double>(feats.data(), n, f), means,
                                             m.weights[k], intercepts);
    if (!scored) return std::unexpected(backend_error_to_graph_error(scored.error()));
    for (std::size_t i = 0; i < scored->size(); ++i)
      if (!std::isfinite((*scored)[i] * m.target_scale + m.target_mean)) return diverged(i);
    std::vector<double> row(scored->size());
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = (*scored)[i] * m.target_scale + m.target_mean;
    out.push_back(std::move(row));
    // The last forecast is never read by a later window, so it is neither stored nor diffused.
    if (s + 1 == steps) break;
    // The standardised score is stored, because windows work in those units, not in the rescaled
    // row.
    fed.push_back(std::move(*scored));
    fed_diffused.emplace_back(n);
    const double* p = fed.back().data();
    OSTREL_TRY_VOID(
        diffuse_rows(m.backend, m.adjacency, &p, 1, n, kernel.diffused_per_window(), fed_diffused.back().data()));
    z.push_back(p);
    d.push_back(fed_diffused.back().data());
  }
  return out;
}

GraphResult<double> score_forecast_rows(std::span<const std::vector<double>> forecast,
                                        std::span<const std::vector<double>> actual) {
  double sum = 0.0;
  std::size_t cells = 0;
  // Only rows both tables have are compared, and extra rows in either table are ignored.
  for (std::size_t r = 0; r < std::min(forecast.size(), actual.size()); ++r) {
    if (forecast[r].size() != actual[r].size())
      return graph_invalid("prediction and actual rows must have the same width");
    for (std::size_t i = 0; i < actual[r].size(); ++i) {
      const double e = forecast[r][i] - actual[r][i];
      sum += e * e;
      ++cells;
    }
  }
  // With no cell compared the sum is divided by 1, giving 0.0. A forecast of [[1, 2]] against [[0,
  // 0]] gives sqrt(5 / 2), about 1.58.
  return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(cells, 1)));
}

GraphResult<std::vector<double>> window_features(const FeatureKernel& kernel, const ComputeBackendSelection& backend,
                                                 const CsrAdjacency& adjacency,
                                                 std::span<const std::vector<double>> window) {
  const std::size_t l = kernel.lookback();
  // The l == 0 test also catches an empty window before window[0] is read below.
  if (window.size() != l || l == 0) return graph_invalid(fmt::format("a window must hold {} rows", l));
  const std::size_t n = window[0].size();
  for (const auto& row : window)
    if (row.size() != n) return graph_invalid("window rows must have the same length");
  if (adjacency.node_count() < n) return graph_invalid("window rows must not exceed the adjacency's nodes");
  std::vector<const double*> z(l);
  for (std::size_t r = 0; r < l; ++r) z[r] = window[r].data();
  std::vector<double> diffused(l * n);
  OSTREL_TRY_VOID(diffuse_rows(backend, adjacency, z.data(), l, n, kernel.diffused_per_window(), diffused.data()));
  const auto d = pointers_of(diffused, l, n);
  const std::size_t f = kernel.width();
  std::vector<double> out(n * f);
  // All nodes are computed in one call, with rows of stride f and no padding.
  kernel.features(z.data(), d.data(), 0, n, out.data(), f);
  return out;
}

}  // namespace ostrel::graph_st::window_detail
