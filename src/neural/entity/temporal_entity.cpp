// The temporal entity model: closed-form ridge decoders per entity and step
// and recursive forecasts.
#include "neural/entity/temporal_entity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/dense_solve.hpp"
#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "common/size_math.hpp"
#include "neural/deep/tanh_network.hpp"
#include "neural/layers.hpp"

namespace ostrel::neural {

namespace acc = accelerator;

namespace {

// These fixed starting states mean every fit with the same lookback begins from the same query and
// key states.
constexpr std::uint64_t kQueryState = 1714088598283188665ULL;
constexpr std::uint64_t kKeyState = 7640891576956012809ULL;
// The ridge is added to each Gram diagonal so that a constant or repeated feature column still
// gives a solvable system.
constexpr double kRidge = 1e-4;

// The lookback is clamped to [2, 6]: lookback 1 gives 2 heads, 4 gives 4 and 10 gives 6. Each head
// adds two features to the three fixed ones.
std::size_t head_count(std::uint64_t lookback) { return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(lookback, 2), 6)); }

// Stops at the shorter span, so a decoder row whose width differs from the feature row never reads
// past either span.
double dot_prefix(std::span<const double> w, std::span<const double> x) {
  double s = 0.0;
  const std::size_t n = std::min(w.size(), x.size());
  for (std::size_t k = 0; k < n; ++k) s += w[k] * x[k];
  return s;
}

}  // namespace

// Takes a softmax over the scores tanh(q_i v_i + k_i) and returns the weighted mean of v over the
// first m positions, where m is the shortest of the three spans; an empty span gives 0. Example: v
// = (1, 3) with q and k zero scores both positions 0, weights each 1/2 and the result is 2.
// Subtracting the top score leaves the largest weight at exp(0) = 1.
double attention_pool(std::span<const double> v, std::span<const double> q, std::span<const double> k) {
  const std::size_t m = std::min({q.size(), v.size(), k.size()});
  if (m == 0) return 0.0;
  // Windows are short (the lookback): keep them off the heap.
  constexpr std::size_t kStack = 64;
  double stack[kStack];
  // Windows longer than 64 use a heap buffer; otherwise the vector stays empty.
  std::vector<double> heap(m > kStack ? m : 0);
  double* z = m > kStack ? heap.data() : stack;
  double top = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < m; ++i) {
    z[i] = std::tanh(q[i] * v[i] + k[i]);
    top = std::max(top, z[i]);
  }
  double sum = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    z[i] = std::exp(z[i] - top);
    sum += z[i];
  }
  sum = std::max(sum, 1e-12);
  double out = 0.0;
  for (std::size_t i = 0; i < m; ++i) out += (z[i] / sum) * v[i];
  return out;
}

// The elimination status is not checked: the caller always gets b, n values long, as gauss_jordan
// leaves it, even when some pivots were too small.
std::vector<double> entity_gauss_jordan_solve(std::vector<std::vector<double>> g, std::vector<double> b) {
  // The first of equal pivots wins; a pivot under 1e-12 leaves its column
  // unsolved and a multiplier under 1e-12 leaves its row alone.
  constexpr common::PivotPolicy kEntityPivots{.tie = common::PivotTie::first,
                                              .threshold = 1e-12,
                                              .floor = common::PivotFloor::below,
                                              .on_singular = common::OnSingular::skip_column,
                                              .skip_zero_multipliers = true,
                                              .interruptible = false,
                                              .multiplier_floor = common::PivotFloor::below,
                                              .multiplier_threshold = 1e-12};
  const std::size_t n = b.size();
  common::DenseMatrix m{.n = n, .values = std::vector<double>(n * n)};
  for (std::size_t i = 0; i < n; ++i) std::copy_n(g[i].begin(), n, m.row(i));
  g = {};
  common::gauss_jordan(m, b, 1, kEntityPivots);
  return b;
}

// Builds one entity's feature row for a window: its last value, the last cross-entity mean, a
// constant 1, then for each head the pooled entity series and the pooled mean series, 2 x heads +
// 3 values in all. The window must be non-empty, every row as wide as the first, and entity below
// that width. The layout matches the rows built during fitting and prediction.
std::vector<double> temporal_entity_features(std::span<const std::vector<double>> window, std::size_t entity,
                                             std::span<const std::vector<double>> queries,
                                             std::span<const std::vector<double>> keys) {
  const std::size_t heads = queries.size();
  std::vector<double> series(window.size()), means(window.size());
  const double width = static_cast<double>(window.front().size());
  for (std::size_t r = 0; r < window.size(); ++r) {
    series[r] = window[r][entity];
    double s = 0.0;
    for (double v : window[r]) s += v;
    means[r] = s / width;
  }
  std::vector<double> f(2 * heads + 3);
  f[0] = series.back();
  f[1] = means.back();
  f[2] = 1.0;
  for (std::size_t h = 0; h < heads; ++h) {
    f[3 + 2 * h] = attention_pool(series, queries[h], keys[h]);
    f[4 + 2 * h] = attention_pool(means, queries[h], keys[h]);
  }
  return f;
}

NeuralResult<DeepTemporalEntityArtifact> deep_temporal_entity_fit(std::span<const std::vector<double>> panel,
                                                                  std::uint64_t lookback, std::uint64_t horizon,
                                                                  std::optional<std::string_view> backend) {
  OSTREL_TRY(auto selection, acc::select_backend_for_operation(backend, acc::AcceleratorOperation::Dense));
  // Any backend other than cpu builds the Gram products through the dense operation; cpu solves
  // the entities on the host in parallel.
  const bool dense_route = selection.selected != "cpu";
  return detail::temporal_entity_fit_routed(panel, lookback, horizon, std::move(selection), dense_route);
}

namespace detail {

NeuralResult<DeepTemporalEntityArtifact> temporal_entity_fit_routed(std::span<const std::vector<double>> panel,
                                                                    std::uint64_t lookback, std::uint64_t horizon,
                                                                    accelerator::BackendSelection selection,
                                                                    bool dense_route) {
  // These checks run before any allocation. The first row's width is the entity count that every
  // other row must match.
  if (panel.empty() || panel.front().empty()) return neural_invalid("panel matrix must be non-empty");
  const std::size_t e_count = panel.front().size();
  for (const auto& row : panel)
    if (row.size() != e_count || !std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); }))
      return neural_invalid("panel rows must be finite and have the same width");
  if (lookback == 0 || horizon == 0) return neural_invalid("lookback and horizon must be positive");
  const std::uint64_t t_count = panel.size();
  // Together the two checks require more than lookback + horizon rows. Example: 10 rows, lookback
  // 3 and horizon 2 give n = 6 windows. Window s reads rows s to s+2 and its targets are rows s+3
  // and s+4, so the last window's targets are rows 8 and 9.
  if (lookback >= t_count) return neural_invalid("panel history must exceed lookback");
  if (horizon >= t_count - lookback) return neural_invalid("panel history must exceed lookback plus horizon");
  const std::size_t l = lookback, h_count = horizon, n = t_count - lookback - horizon + 1;
  const std::size_t heads = head_count(lookback), f_width = 2 * heads + 3;
  const double scale = 1.0 / std::sqrt(static_cast<double>(l));

  DeepTemporalEntityArtifact a;
  a.model_class = "TemporalEntityTransformer";
  a.model_version = "1";
  a.lookback = lookback;
  a.horizon = horizon;
  a.entity_count = e_count;
  a.attention_heads = heads;
  std::uint64_t qs = kQueryState, ks = kKeyState;
  a.attention_queries = uniform_weight_init(heads, l, qs, scale);
  a.attention_keys = uniform_weight_init(heads, l, ks, scale);
  // There is one decoder matrix per forecast step, each holding a row of f_width weights per
  // entity. Intercepts are kept per step and entity, residual scales per entity.
  a.decoder_weights.assign(h_count, Matrix(e_count, std::vector<double>(f_width, 0.0)));
  a.intercepts.assign(h_count, std::vector<double>(e_count, 0.0));
  a.residual_scales.assign(e_count, 0.0);

  // The cross-entity mean series and its pools are the same for every
  // entity: they are computed once per panel row and per window (the same
  // sums in the same order as per entity, so the same bits).
  std::vector<double> row_means(t_count);
  for (std::size_t t = 0; t < t_count; ++t) {
    double sum = 0.0;
    for (double v : panel[t]) sum += v;
    row_means[t] = sum / static_cast<double>(e_count);
  }
  // mean_pools[s][h] is head h's pool of the mean series over window s, which covers rows s to s +
  // l - 1.
  Matrix mean_pools(n, std::vector<double>(heads));
  for (std::size_t s = 0; s < n; ++s)
    for (std::size_t h = 0; h < heads; ++h)
      mean_pools[s][h] = attention_pool(std::span(row_means).subspan(s, l), a.attention_queries[h], a.attention_keys[h]);
  // The feature rows of one entity's windows, read from its column.
  auto features_of = [&](std::size_t e) {
    // The entity's column is copied so that each window is a contiguous subspan. f[1] is the mean
    // of the window's last row.
    std::vector<double> column(t_count);
    for (std::size_t t = 0; t < t_count; ++t) column[t] = panel[t][e];
    Matrix x(n, std::vector<double>(f_width));
    for (std::size_t s = 0; s < n; ++s) {
      const std::span<const double> series = std::span(column).subspan(s, l);
      auto& f = x[s];
      f[0] = series.back();
      f[1] = row_means[s + l - 1];
      f[2] = 1.0;
      for (std::size_t h = 0; h < heads; ++h) {
        f[3 + 2 * h] = attention_pool(series, a.attention_queries[h], a.attention_keys[h]);
        f[4 + 2 * h] = mean_pools[s][h];
      }
    }
    return x;
  };
  // Must run after the entity's decoders are solved. Each intercept is that step's mean target
  // over the windows, and the residual scale is the root mean square error of the step-0 decoder
  // against the row after each window.
  auto finish_entity = [&](std::size_t e, const Matrix& x) {
    for (std::size_t h = 0; h < h_count; ++h) {
      double sum = 0.0;
      for (std::size_t s = 0; s < n; ++s) sum += panel[s + l + h][e];
      a.intercepts[h][e] = sum / static_cast<double>(n);
    }
    double sq = 0.0;
    for (std::size_t s = 0; s < n; ++s) {
      const double r = panel[s + l][e] - dot_prefix(a.decoder_weights[0][e], x[s]);
      sq += r * r;
    }
    a.residual_scales[e] = std::sqrt(sq / static_cast<double>(n));
  };

  if (!dense_route) {
    // Entities are independent: each writes only its own decoder rows.
    common::for_each_index(
        e_count,
        [&](std::size_t e) {
          const Matrix x = features_of(e);
          // One Gram matrix, X^T X plus the ridge, serves every step. entity_gauss_jordan_solve
          // takes it by value, so each step solves against an intact copy with b = X^T y_h, where
          // y_h holds the entity's values h + 1 rows after each window's end.
          Matrix g(f_width, std::vector<double>(f_width, 0.0));
          for (std::size_t s = 0; s < n; ++s)
            for (std::size_t i = 0; i < f_width; ++i)
              for (std::size_t j = 0; j < f_width; ++j) g[i][j] += x[s][i] * x[s][j];
          for (std::size_t i = 0; i < f_width; ++i) g[i][i] += kRidge;
          for (std::size_t h = 0; h < h_count; ++h) {
            std::vector<double> b(f_width, 0.0);
            for (std::size_t s = 0; s < n; ++s)
              for (std::size_t i = 0; i < f_width; ++i) b[i] += x[s][i] * panel[s + l + h][e];
            a.decoder_weights[h][e] = entity_gauss_jordan_solve(g, std::move(b));
          }
          finish_entity(e, x);
        },
        1);
  } else {
    // Entities run one after another. Two dense_layer calls per entity compute, in f32, X^T X from
    // the transposed and row-major copies of X, and X^T Y for all steps at once (f_width x
    // h_count). Both are widened to double before the ridge is added and the system solved. A
    // failing call returns its error and no artifact.
    for (std::size_t e = 0; e < e_count; ++e) {
      const Matrix x = features_of(e);
      std::vector<float> xt_block(f_width * n);  // the transpose, f_width x n
      std::vector<float> xw(n * f_width), yw(n * h_count);
      for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t i = 0; i < f_width; ++i) {
          xt_block[i * n + s] = static_cast<float>(x[s][i]);
          xw[s * f_width + i] = static_cast<float>(x[s][i]);
        }
        for (std::size_t h = 0; h < h_count; ++h) yw[s * h_count + h] = static_cast<float>(panel[s + l + h][e]);
      }
      const acc::MatrixView<const float> xt(xt_block.data(), f_width, n);
      OSTREL_TRY(const auto gram32, acc::dense_layer(selection, xt, xw, std::vector<float>(f_width, 0.0f)));
      OSTREL_TRY(const auto xty32, acc::dense_layer(selection, xt, yw, std::vector<float>(h_count, 0.0f)));
      Matrix g = rows_to_f64(gram32.view());
      for (std::size_t i = 0; i < f_width; ++i) g[i][i] += kRidge;
      const Matrix xty = rows_to_f64(xty32.view());
      for (std::size_t h = 0; h < h_count; ++h) {
        std::vector<double> b(f_width);
        for (std::size_t i = 0; i < f_width; ++i) b[i] = xty[i][h];
        a.decoder_weights[h][e] = entity_gauss_jordan_solve(g, std::move(b));
      }
      finish_entity(e, x);
    }
  }
  // The last lookback rows seed recursive forecasting.
  a.last_window.assign(panel.end() - static_cast<std::ptrdiff_t>(l), panel.end());
  // The schema hash is computed from the model kind and the entity count.
  a.schema_hash = deep_schema_hash("temporal_entity", e_count);
  a.backend = std::move(selection);
  return a;
}

}  // namespace detail

NeuralResult<std::vector<std::vector<double>>> deep_temporal_entity_predict(const DeepTemporalEntityArtifact& a,
                                                                            std::uint64_t horizon) {
  return detail::temporal_entity_predict_routed(a, horizon, false);
}

namespace detail {

NeuralResult<std::vector<std::vector<double>>> temporal_entity_predict_routed(const DeepTemporalEntityArtifact& a,
                                                                              std::uint64_t horizon, bool force_dense) {
  // The artifact is checked before any forecast: the window length must equal the lookback and
  // every window row must be as wide as the entity count. There must be at least one decoder step
  // with enough rows, and at least as many keys as queries.
  if (a.last_window.size() != a.lookback)
    return neural_invalid("temporal entity artifact last window does not match lookback");
  const std::uint64_t e_count = a.entity_count;
  const bool shapes_fit =
      e_count >= 1 && a.lookback >= 1 && !a.decoder_weights.empty() && a.attention_keys.size() >= a.attention_queries.size() &&
      std::all_of(a.last_window.begin(), a.last_window.end(), [&](const auto& r) { return r.size() == e_count; }) &&
      std::all_of(a.decoder_weights.begin(), a.decoder_weights.end(),
                  [&](const Matrix& step) { return step.size() >= e_count; });
  if (!shapes_fit) return neural_invalid("temporal entity artifact shapes do not fit together");
  // A horizon of 0 means the horizon stored at fit time. A steps x entities product that overflows
  // or exceeds kMaxTemporalForecastValues is refused before anything is allocated.
  const std::uint64_t steps = horizon == 0 ? a.horizon : horizon;
  if (const auto values = common::checked_mul(steps, e_count); !values || *values > kMaxTemporalForecastValues)
    return neural_invalid(fmt::format("temporal entity forecast would hold more than {} values",
                                      kMaxTemporalForecastValues));
  const std::size_t l = a.lookback;
  Matrix window = a.last_window;
  window.reserve(l + steps);
  Matrix out;
  out.reserve(steps);
  for (std::uint64_t t = 0; t < steps; ++t) {
    // Each step reads the last lookback rows of a window that grows with every forecast, so later
    // steps build on predicted values.
    const std::span<const std::vector<double>> recent(window.data() + window.size() - l, l);
    // The mean series and its pools once per step, shared by the entities
    // (the same sums and pools as per entity).
    const std::size_t heads = a.attention_queries.size();
    std::vector<double> means(l), mean_pools(heads), series(l);
    for (std::size_t r = 0; r < l; ++r) {
      double sum = 0.0;
      for (double v : recent[r]) sum += v;
      means[r] = sum / static_cast<double>(recent.front().size());
    }
    for (std::size_t h = 0; h < heads; ++h)
      mean_pools[h] = attention_pool(means, a.attention_queries[h], a.attention_keys[h]);
    Matrix features(e_count, std::vector<double>(2 * heads + 3));
    for (std::size_t j = 0; j < e_count; ++j) {
      for (std::size_t r = 0; r < l; ++r) series[r] = recent[r][j];
      auto& f = features[j];
      f[0] = series.back();
      f[1] = means.back();
      f[2] = 1.0;
      for (std::size_t h = 0; h < heads; ++h) {
        f[3 + 2 * h] = attention_pool(series, a.attention_queries[h], a.attention_keys[h]);
        f[4 + 2 * h] = mean_pools[h];
      }
    }
    // Steps beyond the fitted horizon reuse the last decoder: with horizon 2 fitted and 5 steps
    // asked, steps 2 to 4 all use decoder_weights[1].
    const Matrix& decoder = a.decoder_weights[std::min<std::uint64_t>(t, a.decoder_weights.size() - 1)];
    const std::uint64_t f_width = features.front().size();
    // The route is decided by the workload e_count x e_count x f_width, the size of the dense
    // route's weight block.
    const std::uint64_t v = common::saturating_product({e_count, e_count, f_width});
    std::vector<double> row(e_count);
    if (!force_dense && !acc::is_accelerated(a.backend.selected, v)) {
      // When an artifact fitted on another backend falls to the host route, cpu must first be
      // selectable for the dense operation; otherwise its error is returned.
      if (a.backend.selected != "cpu") {
        OSTREL_TRY_VOID(acc::select_backend_for_operation("cpu", acc::AcceleratorOperation::Dense));
      }
      for (std::size_t j = 0; j < e_count; ++j) row[j] = dot_prefix(decoder[j], features[j]);
    } else {
      // The dense route joins all feature rows into one input row. It uses a block-diagonal weight
      // matrix with e_count x f_width rows and e_count columns, so output j sees only entity j's
      // features. Example: 2 entities with f_width 7 give 14 x 2 weights, and feature k of entity
      // 1 sits at row 7 + k, column 1.
      std::vector<float> input;
      input.reserve(e_count * f_width);
      for (const auto& f : features)
        for (double x : f) input.push_back(static_cast<float>(x));
      std::vector<float> weights(e_count * f_width * e_count, 0.0f);
      for (std::size_t j = 0; j < e_count; ++j)
        for (std::size_t k = 0; k < f_width && k < decoder[j].size(); ++k)
          weights[(j * f_width + k) * e_count + j] = static_cast<float>(decoder[j][k]);
      OSTREL_TRY(const auto y, acc::dense_layer(a.backend, acc::MatrixView<const float>(input.data(), 1, input.size()),
                                                weights, std::vector<float>(e_count, 0.0f)));
      row = output_row_to_f64(y[0]);
    }
    out.push_back(row);
    // The forecast row is also appended to the window so the next step reads it.
    window.push_back(std::move(row));
  }
  return out;
}

}  // namespace detail

NeuralResult<std::string> deep_temporal_entity_fit_value(std::string_view y_json, std::uint64_t lookback,
                                                         std::uint64_t horizon, std::optional<std::string_view> backend) {
  // Parses the panel as a JSON matrix of rows, fits it and returns the artifact as written by
  // write_deep_artifact; parse and fit errors propagate.
  OSTREL_TRY(const auto panel, common::json::from_text<Matrix>(y_json));
  OSTREL_TRY(const auto artifact, deep_temporal_entity_fit(panel, lookback, horizon, backend));
  return write_deep_artifact(artifact);
}

NeuralResult<std::string> deep_temporal_entity_predict_value(std::string_view artifact_json, std::uint64_t horizon) {
  // Reads a serialized artifact, forecasts and returns the rows as JSON text; a horizon of 0 uses
  // the stored horizon.
  OSTREL_TRY(const auto artifact, read_deep_temporal_entity_artifact(artifact_json));
  OSTREL_TRY(const auto rows, deep_temporal_entity_predict(artifact, horizon));
  return common::json::to_text(rows);
}

}  // namespace ostrel::neural
