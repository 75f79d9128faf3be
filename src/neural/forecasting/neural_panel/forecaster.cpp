/*
 * Fits the neural panel forecaster and produces its forecasts. fit_into builds the design,
 * standardises targets with one scaler over all rows and records per-series static covariates. It
 * fits a global piecewise-linear trend and optional local trends by weighted ridge, then global
 * and local feature weights from per-column sums, and keeps each row's fitted feature term. An AR
 * network on the lags and a covariate network on lagged regressors then learn what the trend and
 * features leave, and the in-sample residuals give the quantile offsets. Prediction sums trend,
 * feature terms and network outputs per step in standardised units, maps the sum back through the
 * scaler, and spreads it into the quantile levels.
 */
#include "neural/forecasting/neural_panel/forecaster.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/memory.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"
#include "common/time/text.hpp"
#include "forecast/local/predict_rows.hpp"
#include "forecast/time/frequency.hpp"
#include "neural/forecasting/network.hpp"
#include "neural/forecasting/neural_panel/design.hpp"
#include "neural/forecasting/neural_panel/quantiles.hpp"
#include "neural/forecasting/neural_panel/ridge.hpp"
#include "neural/forecasting/neural_panel/trainer.hpp"
#include "neural/forecasting/routines.hpp"

namespace ostrel::neural {

namespace {

// Series per pool task: a constant, so block boundaries never depend on the
// thread count.
constexpr std::size_t kSeriesBlock = 8;
// Windows per pool task when building network samples and residuals.
constexpr std::size_t kWindowBlock = 512;
// Feature columns per pool task in the sums over all windows.
constexpr std::size_t kColumnBlock = 4;
// Residuals per block of the parallel sort.
constexpr std::size_t kSortBlock = std::size_t{1} << 16;

// Normalised time of row position t in a series of length n.
double normalised_time(std::uint64_t n, std::uint64_t t) {
  // Example: n 5, t 2 gives 0.5. Positions past the last row give values above 1, so the trend
  // extrapolates into the forecast; a series of at most one row always gives 0.
  return n > 1 ? static_cast<double>(t) / static_cast<double>(n - 1) : 0.0;
}

// The trend of one series: its coefficients (global plus local) read by
// config.trend, ready to evaluate at any position.
struct SeriesTrend {
  // False for any trend setting other than piecewise linear; `at` then returns the flat level.
  bool piecewise = true;
  std::vector<double> coefficients;  // piecewise: combined list
  double level = 0.0;                // off: constant level
  std::uint64_t length = 0;
  const std::vector<double>* changepoints = nullptr;

  // Sums coefficient times basis over [1, x, max(x - c_k, 0)...], stopping at the shorter of basis
  // and coefficients. Example: changepoints [0.4], coefficients [0.1, 0.5, -0.3], x 0.6 gives 0.1
  // + 0.3 - 0.06 = 0.34.
  double at(std::uint64_t t) const {
    if (!piecewise) return level;
    const double x = normalised_time(length, t);
    const std::size_t basis = 2 + changepoints->size();
    const std::size_t n = std::min(basis, coefficients.size());
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double b = i == 0 ? 1.0 : i == 1 ? x : std::max(x - (*changepoints)[i - 2], 0.0);
      sum += coefficients[i] * b;
    }
    return sum;
  }
};

// In piecewise mode the local coefficients are added element by element to the global ones,
// padding the global list with zeros when the local list is longer. An unknown series gets length
// 0, so x stays 0. In flat mode the level is the first global coefficient (or global_level when
// there are none), plus the first local coefficient unless trend_mode is Global.
SeriesTrend series_trend(const NeuralPanelForecaster& f, const std::string& id) {
  SeriesTrend tr;
  tr.changepoints = &f.trend_changepoints;
  const auto local = f.local_trend_coefficients.find(id);
  if (f.config.trend == PanelTrend::PiecewiseLinear) {
    tr.coefficients = f.global_trend_coefficients;
    if (local != f.local_trend_coefficients.end() && !local->second.empty()) {
      if (tr.coefficients.size() < local->second.size()) tr.coefficients.resize(local->second.size(), 0.0);
      for (std::size_t i = 0; i < local->second.size(); ++i) tr.coefficients[i] += local->second[i];
    }
    const auto len = f.series_lengths.find(id);
    tr.length = len == f.series_lengths.end() ? 0 : len->second;
  } else {
    tr.piecewise = false;
    tr.level = f.global_trend_coefficients.empty() ? f.global_level : f.global_trend_coefficients[0];
    if (f.config.trend_mode != GlobalLocalMode::Global && local != f.local_trend_coefficients.end())
      tr.level += local->second.empty() ? 0.0 : local->second[0];
  }
  return tr;
}

// The basis row [1, x, max(x - c_k, 0)...] of row i of a series of length m.
void basis_row(std::uint64_t m, std::uint64_t i, std::span<const double> changepoints, double* out) {
  const double x = normalised_time(m, i);
  out[0] = 1.0;
  out[1] = x;
  for (std::size_t k = 0; k < changepoints.size(); ++k) out[2 + k] = std::max(x - changepoints[k], 0.0);
}

// Glocal adds the global and local weights; any other mode value falls back to the global weight.
double coefficient_for(GlobalLocalMode mode, double g, double l) {
  switch (mode) {
    case GlobalLocalMode::Global: return g;
    case GlobalLocalMode::Local: return l;
    case GlobalLocalMode::Glocal: return g + l;
  }
  return g;
}

}  // namespace

// The global weight comes from the dense vector by position, else from the name map, else 0, and
// the local weight is looked up the same way. The spec's global/local mode then picks or sums the
// two.
double panel_feature_coefficient(const NeuralPanelForecaster& f, std::size_t j, const SeriesFeatureWeights& local) {
  const auto& spec = f.future_feature_specs[j];
  double g = 0.0;
  if (j < f.feature_weight_values.size()) {
    g = f.feature_weight_values[j];
  } else if (const auto it = f.feature_weights.find(spec.name); it != f.feature_weights.end()) {
    g = it->second;
  }
  double l = 0.0;
  if (local.values != nullptr && j < local.values->size()) {
    l = (*local.values)[j];
  } else if (local.by_name != nullptr) {
    if (const auto it = local.by_name->find(spec.name); it != local.by_name->end()) l = it->second;
  }
  return coefficient_for(spec.global_local_mode, g, l);
}

// Pointers into f's maps; they are valid only while f is not modified, and each stays null when
// its series has no entry.
SeriesFeatureWeights series_feature_weights(const NeuralPanelForecaster& f, const std::string& series_id) {
  SeriesFeatureWeights w;
  if (const auto it = f.local_feature_weight_values.find(series_id); it != f.local_feature_weight_values.end())
    w.values = &it->second;
  if (const auto it = f.local_feature_weights.find(series_id); it != f.local_feature_weights.end())
    w.by_name = &it->second;
  return w;
}

namespace {

// The memory of one forecast step's quantile row, a list of its own: its
// record plus the heap block of its levels (the allocator's header, 16-byte
// granules, 32 bytes at least).
std::uint64_t quantile_row_bytes(std::uint64_t levels) {
  // Example: 5 levels need 40 + 8 = 48 bytes, rounded up to 16 is 48. A single level needs 16,
  // which is lifted to the 32-byte minimum.
  const std::uint64_t block = std::max<std::uint64_t>(32, (levels * sizeof(double) + sizeof(std::size_t) + 15) & ~15ull);
  return sizeof(std::vector<double>) + block;
}

// Sorts ascending. Equal doubles other than the two zeros have the same
// bits, so merging fixed blocks sorted on the pool gives the very list one
// serial sort gives; where both zeros occur, their order is left to that
// serial sort.
void sort_residuals(std::vector<double>& v) {
  // Up to kSortBlock values, or both zeros present, take one serial sort. Otherwise blocks are
  // sorted on the pool and then merged pairwise bottom-up, doubling the width each pass through a
  // second buffer that is swapped in.
  const std::size_t n = v.size();
  bool positive_zero = false, negative_zero = false;
  for (const double x : v)
    if (x == 0.0) (std::signbit(x) ? negative_zero : positive_zero) = true;
  if ((positive_zero && negative_zero) || n <= kSortBlock) {
    std::sort(v.begin(), v.end());
    return;
  }
  common::for_blocks(n, kSortBlock, [&](std::size_t b, std::size_t e) {
    std::sort(v.begin() + static_cast<std::ptrdiff_t>(b), v.begin() + static_cast<std::ptrdiff_t>(e));
  });
  std::vector<double> merged(n);
  for (std::size_t width = kSortBlock; width < n; width *= 2) {
    common::for_blocks(common::block_count(n, 2 * width), 1, [&](std::size_t b, std::size_t e) {
      for (std::size_t pair = b; pair < e; ++pair) {
        const std::size_t lo = pair * 2 * width, mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
        std::merge(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(mid),
                   v.begin() + static_cast<std::ptrdiff_t>(mid), v.begin() + static_cast<std::ptrdiff_t>(hi),
                   merged.begin() + static_cast<std::ptrdiff_t>(lo));
      }
    });
    v.swap(merged);
  }
}

// Runs body(i) for every series in fixed blocks on the pool; the error of
// the first failing series (in series order) is returned.
template <class Body>
NeuralResult<void> for_each_series(std::size_t count, Body&& body) {
  std::vector<NeuralResult<void>> outcomes(count);
  common::LowestFailure failure(count);
  common::for_blocks(count, kSeriesBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (failure.after_failure(i)) return;
      outcomes[i] = body(i);
      if (!outcomes[i]) failure.note(i);
    }
  });
  for (auto& o : outcomes)
    if (!o) return std::unexpected(std::move(o.error()));
  return {};
}

// Holds references, so the design, config and scaler must outlive it. All per-row lists are
// indexed by series and row position, in standardised units.
struct FitContext {
  const PanelDesign& design;
  const NeuralPanelConfig& config;
  const StandardScaler& scaler;
  std::size_t q = 1;  // quantile levels
  std::vector<std::vector<double>> trend_rows;  // per series, per row position
  std::vector<std::vector<double>> std_targets;  // per series, standardised
  // Per series and row: the fitted feature terms A + M x trend (0 until
  // the feature weights are known).
  std::vector<std::vector<double>> feature_terms;

  double trend(const PanelWindow& w, std::size_t r) const { return trend_rows[w.series][w.start + r]; }
  double target(const PanelWindow& w, std::size_t r) const { return std_targets[w.series][w.start + r]; }
  double features(const PanelWindow& w, std::size_t r) const { return feature_terms[w.series][w.start + r]; }
};

// The lags as the network sees them: what the trend and the feature terms
// leave, the same footing as its targets. A lag that still held what the
// features explain (a series' level, say) would have to be mapped to a
// target without it, which a small network cannot do for arbitrary
// per-series feature terms.
std::vector<double> ar_input(const FitContext& c, const PanelWindow& w) {
  // Inputs for the n_lags rows starting at the window's first row.
  std::vector<double> in(c.design.n_lags);
  for (std::size_t j = 0; j < in.size(); ++j) in[j] = c.target(w, j) - c.trend(w, j) - c.features(w, j);
  return in;
}

// Concatenates, per lagged regressor in design order, the raw values of the `lags` rows ending
// just before the window's first forecast row. Example: start 4, n_lags 3, 2 lags reads rows 5 and
// 6.
std::vector<double> covar_input(const FitContext& c, const PanelWindow& w) {
  std::vector<double> in;
  const auto& s = c.design.series[w.series];
  for (std::size_t g = 0; g < c.design.lagged_regressors.size(); ++g) {
    const std::size_t lags = c.design.lagged_regressors[g].second;
    const std::size_t end = w.start + c.design.n_lags;
    in.insert(in.end(), s.lagged[g].begin() + static_cast<std::ptrdiff_t>(end - lags),
              s.lagged[g].begin() + static_cast<std::ptrdiff_t>(end));
  }
  return in;
}

// Targets of one window: what the trend and the feature terms leave of step
// k's target (minus `minus`) at output k * Q; under the pinball loss every
// level of the step carries it. Prediction adds the networks' outputs to
// the trend and the feature terms, so the networks learn only the rest.
std::vector<double> window_targets(const FitContext& c, const PanelWindow& w, std::span<const double> minus) {
  const std::size_t f = c.design.n_forecasts;
  std::vector<double> target(c.q * f, 0.0);
  const std::size_t levels = c.config.loss == PanelLoss::Pinball ? c.q : 1;
  for (std::size_t k = 0; k < f; ++k) {
    const std::size_t r = c.design.n_lags + k;
    const double y = c.target(w, r) - c.trend(w, r) - c.features(w, r);
    for (std::size_t l = 0; l < levels; ++l) {
      const std::size_t m = k * c.q + l;
      target[m] = y - (m < minus.size() ? minus[m] : 0.0);
    }
  }
  return target;
}

// Recency weight of each window, counted within its own series.
std::vector<double> window_weights(const PanelDesign& d, bool newer) {
  std::vector<double> w(d.windows.size());
  for (std::size_t i = 0; i < d.windows.size(); ++i) {
    const auto& win = d.windows[i];
    const auto& s = d.series[win.series];
    w[i] = recency_weight(win.start - s.first_window, s.window_count, newer);
  }
  return w;
}

// The order key of every window: its series' raw targets (their bits) and
// its start, hashed. The networks see their samples sorted by these keys
// before each epoch's permutation, so renaming the series (which reorders
// the design) presents the same windows in the same order.
std::vector<std::uint64_t> window_order_keys(const PanelDesign& design) {
  const auto mix = [](std::uint64_t x) { return common::SplitMix64(x).next_u64(); };
  std::vector<std::uint64_t> series_keys(design.series.size());
  for (std::size_t si = 0; si < design.series.size(); ++si) {
    std::uint64_t h = mix(design.series[si].targets.size());
    for (double v : design.series[si].targets) h = mix(h ^ std::bit_cast<std::uint64_t>(v));
    series_keys[si] = h;
  }
  std::vector<std::uint64_t> keys(design.windows.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    keys[i] = mix(series_keys[design.windows[i].series] ^ mix(design.windows[i].start));
  return keys;
}

// Additive columns constant within every series (static regressors, the
// lane forecaster's lane columns) can only move a series' level. Weighed
// one at a time, each of them claims the whole level difference between
// series, and their sum counts it many times over; two or more such columns
// are therefore fitted together, by ridge least squares over the series (one
// row per series, weighted by its forecast rows), on what the other columns
// leave. Their weights replace the one-column ones in `gw` and
// `feature_weights`.
NeuralResult<void> fit_level_columns(NeuralPanelForecaster& m, const FitContext& c, std::vector<double>& gw) {
  const PanelDesign& design = c.design;
  const std::size_t columns = design.columns(), series_count = design.series.size();
  const std::size_t nl = design.n_lags, nf = design.n_forecasts;
  std::vector<char> constant(columns, 0);
  for (std::size_t j = 0; j < columns; ++j) constant[j] = design.specs[j].component_mode == PanelComponentMode::Additive;
  // Per series, its value of each column at its first window step. The
  // windows are series by series, so each series is walked on its own (in
  // fixed blocks on the pool): a column stays constant only where it holds
  // its first value at every step of every series.
  std::vector<std::vector<double>> first(series_count);
  std::vector<std::vector<char>> held(series_count);
  common::for_blocks(series_count, kSeriesBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t si = b; si < e; ++si) {
      const auto& s = design.series[si];
      auto& seen = first[si];
      auto& same = held[si];
      same.assign(constant.begin(), constant.end());
      for (std::size_t wi = 0; wi < s.window_count; ++wi)
        for (std::size_t k = 0; k < nf; ++k) {
          const auto row = design.feature_row(PanelWindow{si, s.first_window + wi}, nl + k);
          // The series' first forecast-step row is the reference every later row is compared
          // against. A series without windows keeps its flags, and it is skipped below because its
          // count is 0.
          if (seen.empty()) seen.assign(row.begin(), row.end());
          for (std::size_t j = 0; j < columns; ++j)
            if (same[j] && !(row[j] == seen[j])) same[j] = 0;
        }
    }
  });
  for (const auto& same : held)
    for (std::size_t j = 0; j < columns; ++j) constant[j] = constant[j] && same[j];
  held = {};
  std::vector<std::size_t> level;
  for (std::size_t j = 0; j < columns; ++j)
    if (constant[j]) level.push_back(j);
  // With fewer than two level columns the one-column weights stay as they are.
  if (level.size() < 2) return {};
  const std::size_t p = level.size();
  // Each series' sum runs over its own windows only, in design order.
  std::vector<double> sums(series_count, 0.0), counts(series_count, 0.0);
  common::for_blocks(series_count, kSeriesBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t si = b; si < e; ++si) {
      const auto& s = design.series[si];
      double sum = 0.0, count = 0.0;
      for (std::size_t wi = 0; wi < s.window_count; ++wi) {
        const PanelWindow win{si, s.first_window + wi};
        for (std::size_t k = 0; k < nf; ++k) {
          const std::size_t r = nl + k;
          const double tau = c.trend(win, r);
          const auto row = design.feature_row(win, r);
          double rest = 0.0;
          for (std::size_t j = 0; j < columns; ++j) {
            if (constant[j]) continue;
            const double x =
                design.specs[j].component_mode == PanelComponentMode::Multiplicative ? row[j] * tau : row[j];
            rest += gw[j] * x;
          }
          // Per series, this sums the standardised target minus trend minus the non-level columns'
          // fitted part; its mean is the level that the level columns must explain.
          sum += c.target(win, r) - tau - rest;
          count += 1.0;
        }
      }
      sums[si] = sum;
      counts[si] = count;
    }
  });
  std::vector<double> x, y, w;
  // One ridge row per series that has windows: x holds its level column values, y its mean
  // remainder, and the weight its forecast-step count. Example: 10 windows and n_forecasts 2 give
  // weight 20.
  for (std::size_t si = 0; si < series_count; ++si) {
    if (counts[si] == 0.0) continue;
    for (std::size_t j : level) x.push_back(first[si][j]);
    y.push_back(sums[si] / counts[si]);
    w.push_back(counts[si]);
  }
  OSTREL_TRY(const std::vector<double> joint, solve_weighted_ridge(1e-6, x, p, y, w, c.config.backend));
  // The joint weights overwrite both the dense list and the name map, so later steps see the same
  // values.
  for (std::size_t i = 0; i < p && i < joint.size(); ++i) {
    gw[level[i]] = joint[i];
    m.feature_weights[design.feature_names[level[i]]] = joint[i];
  }
  return {};
}

// `owned`, when given, is `frame` itself, which the caller gives up: the
// fitted rows are moved out of it once nothing else can fail.
NeuralResult<void> fit_into(NeuralPanelForecaster& m, const forecast::ForecastFrame& frame,
                            forecast::ForecastFrame* owned = nullptr,
                            const SeriesConstantCovariates* constants = nullptr) {
  const NeuralPanelConfig& config = m.config;
  // Every later step reads this design; any refusal here leaves `m` unchanged apart from what the
  // caller gave it.
  OSTREL_TRY(const PanelDesign design, build_panel_design(frame, config, constants));
  std::vector<double> all_targets;
  all_targets.reserve(frame.rows.size());
  for (const auto& row : frame.rows) all_targets.push_back(row.target);
  // One scaler over every row's target of the whole frame, shared by all series.
  OSTREL_TRY(const StandardScaler scaler, fit_standard_scaler(all_targets));
  all_targets = {};

  const std::size_t series_count = design.series.size();
  m.series_ids = design.series_ids;
  for (auto& c : series_row_counts(frame, design.series_ids)) m.series_lengths.emplace(std::move(c.series_id), c.count);
  m.future_feature_specs = design.specs;
  m.feature_schema = design.feature_names;
  m.frequency = frame.frequency;
  m.scaler = scaler;

  // Covariates constant over a series.
  std::vector<std::string> static_candidates;
  for (const auto& [name, mode] : config.future_regressors) static_candidates.push_back(name);
  for (const auto& [name, s] : config.custom_seasonalities)
    if (const auto it = config.custom_seasonality_conditions.find(name);
        it != config.custom_seasonality_conditions.end() && it->second)
      static_candidates.push_back(*it->second);
  // Per series and candidate, the smallest and largest value over its rows
  // (the ends of the sorted list), found by one walk of each row's map
  // beside the candidates in name order rather than a lookup per name and
  // row. A list holding both zeros is sorted as before: which zero comes
  // first there decides the stored value's sign.
  // A series constant is static wherever it is not NaN; the rows hold none.
  std::vector<std::string> candidates_by_name;
  // Names held in `constants` are not scanned in the rows; they are read from the table below.
  for (const auto& name : static_candidates)
    if (constants == nullptr || !constants->find(name)) candidates_by_name.push_back(name);
  std::sort(candidates_by_name.begin(), candidates_by_name.end());
  candidates_by_name.erase(std::unique(candidates_by_name.begin(), candidates_by_name.end()), candidates_by_name.end());
  std::vector<std::map<std::string, double>> series_statics(series_count);
  common::for_blocks(series_count, kSeriesBlock, [&](std::size_t b, std::size_t e) {
    struct Range {
      bool alive = true;
      double low = 0.0, high = 0.0;
      bool positive_zero = false, negative_zero = false;
    };
    std::vector<Range> ranges(candidates_by_name.size());
    for (std::size_t si = b; si < e; ++si) {
      const auto& s = design.series[si];
      std::fill(ranges.begin(), ranges.end(), Range{});
      bool first = true;
      // Walks each row's covariates in ascending key order beside the sorted candidate names,
      // which requires the covariate map to iterate in key order.
      for (const auto* row : s.rows) {
        auto it = row->covariates.begin();
        const auto end = row->covariates.end();
        for (std::size_t c = 0; c < candidates_by_name.size(); ++c) {
          Range& r = ranges[c];
          if (!r.alive) continue;
          while (it != end && it->first < candidates_by_name[c]) ++it;
          // One missing or NaN value in any row rules the candidate out for the whole series.
          if (it == end || it->first != candidates_by_name[c] || std::isnan(it->second)) {
            r.alive = false;
            continue;
          }
          const double v = it->second;
          // `first` marks the series' first row, where low and high start from that row's value.
          if (first || v < r.low) r.low = v;
          if (first || r.high < v) r.high = v;
          if (v == 0.0) (std::signbit(v) ? r.negative_zero : r.positive_zero) = true;
        }
        first = false;
      }
      if (s.rows.empty()) continue;
      for (const auto& name : static_candidates) {
        if (const auto k = constants != nullptr ? constants->find(name) : std::nullopt) {
          if (const double v = constants->at(si, *k); !std::isnan(v)) series_statics[si].emplace(name, v);
          continue;
        }
        const std::size_t c = static_cast<std::size_t>(
            std::lower_bound(candidates_by_name.begin(), candidates_by_name.end(), name) - candidates_by_name.begin());
        const Range& r = ranges[c];
        if (!r.alive) continue;
        double low = r.low, high = r.high;
        // Only when both zeros occur and one end of the range is a zero does the full sort decide
        // which signed zero is stored.
        if (r.positive_zero && r.negative_zero && (low == 0.0 || high == 0.0)) {
          std::vector<double> values;
          values.reserve(s.rows.size());
          for (const auto* row : s.rows) values.push_back(row->covariates.find(name)->second);
          std::sort(values.begin(), values.end());
          low = values.front();
          high = values.back();
        }
        // Values within 1e-12 count as constant, and the smallest is stored.
        if (std::abs(low - high) <= 1e-12) series_statics[si].emplace(name, low);
      }
    }
  });
  for (std::size_t si = 0; si < series_count; ++si)
    if (!series_statics[si].empty())
      m.static_future_covariates.emplace(design.series[si].series_id, std::move(series_statics[si]));

  // Changepoints and the global trend.
  const std::size_t changepoints = config.n_changepoints;
  {
    // The trend basis has 2 + n_changepoints columns: every row's basis and
    // the p x p normal equations of the solve are held at once.
    const std::uint64_t p = config.n_changepoints + 2;
    // The bound on n_changepoints keeps p * sizeof(double) from overflowing in the memory check.
    if (config.n_changepoints >= (std::uint64_t{1} << 40) ||
        !common::fits_in_memory(frame.rows.size() + 2 * p, p * sizeof(double)))
      return neural_invalid(
          fmt::format("n_changepoints {} needs more memory than this machine has", config.n_changepoints));
  }
  // Changepoints are evenly spaced inside the range. Example: range 0.8 and 3 changepoints give
  // 0.2, 0.4, 0.6; a NaN range gives all changepoints at 0.
  double range = std::isnan(config.changepoints_range) ? 0.0 : std::clamp(config.changepoints_range, 0.0, 1.0);
  for (std::size_t k = 0; k < changepoints; ++k)
    m.trend_changepoints.push_back(static_cast<double>(k + 1) * range / static_cast<double>(changepoints + 1));
  const std::size_t p = changepoints + 2;
  std::vector<double> x, y, w;
  x.reserve(frame.rows.size() * p);
  y.reserve(frame.rows.size());
  w.reserve(frame.rows.size());
  // Stacks every row of every series, each against its own normalised time, with standardised
  // targets and per-series recency weights.
  for (const auto& s : design.series) {
    const std::size_t n = s.rows.size();
    const std::uint64_t len = std::max<std::size_t>(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
      x.resize(x.size() + p);
      basis_row(len, i, m.trend_changepoints, x.data() + x.size() - p);
      y.push_back(scaler.transform(s.targets[i]));
      w.push_back(recency_weight(i, n, config.newer_sample_weight));
    }
  }
  OSTREL_TRY(std::vector<double> global, solve_weighted_ridge(1e-6, x, p, y, w, config.backend));
  // Pads the solution to p entries so that global[0] and global[1] can be read below.
  global.resize(p, 0.0);
  x = {};
  y = {};
  w = {};

  if (config.trend_mode != GlobalLocalMode::Global) {
    std::vector<std::vector<double>> local(series_count);
    // Each series fits its own ridge, with lambda at least 1e-6, to what the global trend leaves
    // of its standardised targets.
    OSTREL_TRY_VOID(for_each_series(series_count, [&](std::size_t si) -> NeuralResult<void> {
      const auto& s = design.series[si];
      const std::size_t n = s.rows.size();
      const std::uint64_t len = std::max<std::size_t>(n, 1);
      std::vector<double> lx(n * p), ly(n), lw(n);
      for (std::size_t i = 0; i < n; ++i) {
        double* row = lx.data() + i * p;
        basis_row(len, i, m.trend_changepoints, row);
        double fitted = 0.0;
        for (std::size_t k = 0; k < p; ++k) fitted += global[k] * row[k];
        ly[i] = scaler.transform(s.targets[i]) - fitted;
        lw[i] = recency_weight(i, n, config.newer_sample_weight);
      }
      OSTREL_TRY(local[si], solve_weighted_ridge(std::max(config.local_l2, 1e-6), lx, p, ly, lw, config.backend));
      return {};
    }));
    for (std::size_t si = 0; si < series_count; ++si) {
      const auto& c = local[si];
      // All-zero local solutions are not stored, so those series use the global trend alone.
      if (std::any_of(c.begin(), c.end(), [](double v) { return v != 0.0; }))
        m.local_trend_coefficients.emplace(design.series_ids[si], c);
    }
  }
  m.global_trend_coefficients = global;
  m.global_level = global[0];
  m.global_slope = global[1];

  // Tails and row copies. The lagged tails reach past the last window's
  // lag run, so their missing values are refused here.
  auto lagged_windows = series_lagged_covariates(frame, design.series_ids, config.lagged_regressors);
  for (std::size_t si = 0; si < series_count; ++si) {
    const auto& rows = design.series[si].rows;
    for (const auto& [name, values] : lagged_windows[si].second)
      for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] && std::isnan(*values[i]))
          return neural_invalid(nan_covariate_message(name, *rows[rows.size() - values.size() + i]));
  }
  {
    std::map<std::string, std::vector<double>> raw_tails;
    for (const auto& s : design.series) raw_tails.emplace(s.series_id, s.target_tail);
    // Target tails are stored standardised with the fit's scaler.
    for (auto& kv : standardize_series_values(raw_tails, scaler))
      m.target_tails.emplace(std::move(kv.key), std::move(kv.values));
  }
  for (auto& [id, windows] : lagged_windows) {
    std::map<std::string, std::vector<double>> lagged;
    for (auto& [name, values] : windows) {
      std::vector<double> filled;
      filled.reserve(values.size());
      for (const auto& v : values) filled.push_back(v.value_or(0.0));
      lagged.emplace(std::move(name), std::move(filled));
    }
    m.lagged_covariate_tails.emplace(std::move(id), std::move(lagged));
  }
  lagged_windows = {};
  for (auto& last : last_series_rows(frame, std::span<const std::string>(design.series_ids)))
    m.last_rows.emplace(std::move(last.series_id), std::move(last.row));
  if (!frame.rows.empty()) {
    // The latest timestamp over all rows of all series.
    common::DateTime latest = frame.rows.front().timestamp;
    for (const auto& row : frame.rows) latest = std::max(latest, row.timestamp);
    m.train_cutoff = common::display_text(latest);
  }
  if (config.trend_mode != GlobalLocalMode::Global)
    for (const auto& id : m.series_ids) {
      const auto it = m.local_trend_coefficients.find(id);
      const std::vector<double> none;
      const auto& c = it == m.local_trend_coefficients.end() ? none : it->second;
      // Every series gets a level and a slope entry, 0 where it has no local trend.
      m.local_levels[id] = c.size() > 0 ? c[0] : 0.0;
      m.local_slopes[id] = c.size() > 1 ? c[1] : 0.0;
    }

  // Seed-derived weights, stored but not trained.
  for (const double v : initial_offsets(config.n_lags, config.seed, 0.013))
    m.ar_weights.push_back(v / static_cast<double>(config.n_lags));
  {
    std::vector<std::string> names;
    for (const auto& [name, c] : config.lagged_regressors) names.push_back(name);
    for (auto& o : initial_key_offsets(names, config.seed, 0.019)) m.covariate_weights.emplace(std::move(o.key), o.value);
  }

  // The trend and standardised targets of every row, once.
  FitContext ctx{design, config, scaler, 1, {}, {}, {}};
  ctx.q = config.quantiles.size();
  ctx.trend_rows.resize(series_count);
  ctx.std_targets.resize(series_count);
  common::for_blocks(series_count, kSeriesBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t si = b; si < e; ++si) {
      const auto& s = design.series[si];
      const SeriesTrend tr = series_trend(m, s.series_id);
      ctx.trend_rows[si].resize(s.rows.size());
      ctx.std_targets[si].resize(s.rows.size());
      for (std::size_t i = 0; i < s.rows.size(); ++i) {
        ctx.trend_rows[si][i] = tr.at(i);
        ctx.std_targets[si][i] = scaler.transform(s.targets[i]);
      }
    }
  });

  // Global feature weights: sums in design order.
  const std::size_t columns = design.columns();
  const std::size_t nf = design.n_forecasts, nl = design.n_lags;
  std::vector<double> num(columns, 0.0), den(columns, 0.0), xs(columns);
  const auto adjusted = [&](const PanelWindow& win, std::size_t r, double tau) {
    const auto row = design.feature_row(win, r);
    for (std::size_t j = 0; j < columns; ++j)
      xs[j] = design.specs[j].component_mode == PanelComponentMode::Multiplicative ? row[j] * tau : row[j];
  };
  if (columns > 0) {
    // Each column's sums are independent of the others': blocks of columns
    // run on the pool, each walking every window in design order, so every
    // sum adds its terms in the same order as a single pass would.
    std::vector<char> multiplicative(columns);
    for (std::size_t j = 0; j < columns; ++j)
      multiplicative[j] = design.specs[j].component_mode == PanelComponentMode::Multiplicative;
    // Per column: num = Σ(y - τ)x and den = Σx² over every window's forecast steps, where x is
    // multiplied by the trend for multiplicative columns.
    common::for_blocks(columns, kColumnBlock, [&](std::size_t b, std::size_t e) {
      double bn[kColumnBlock] = {}, bd[kColumnBlock] = {};  // the block's sums, kept apart from its neighbours'
      for (const auto& win : design.windows)
        for (std::size_t k = 0; k < nf; ++k) {
          const std::size_t r = nl + k;
          const double tau = ctx.trend(win, r), yv = ctx.target(win, r);
          const auto row = design.feature_row(win, r);
          for (std::size_t j = b; j < e; ++j) {
            const double x = multiplicative[j] ? row[j] * tau : row[j];
            bn[j - b] += (yv - tau) * x;
            bd[j - b] += x * x;
          }
        }
      for (std::size_t j = b; j < e; ++j) {
        num[j] = bn[j - b];
        den[j] = bd[j - b];
      }
    });
    // global_feature_effects turns the sums into one weight per column name.
    for (auto& e : global_feature_effects(design.specs, den, num)) m.feature_weights[std::move(e.name)] = e.value;
  }
  std::vector<double> gw(columns, 0.0);
  {
    // Dense global weights by column position; columns without a resolved weight get 0.
    const auto refs = resolve_feature_spec_refs(m.feature_weights, std::span<const FutureFeatureSpec>(design.specs));
    for (std::size_t j = 0; j < columns; ++j) gw[j] = refs[j] == nullptr ? 0.0 : *refs[j];
  }
  OSTREL_TRY_VOID(fit_level_columns(m, ctx, gw));

  // Local feature weights on what the global ones leave.
  const bool any_local = std::any_of(design.specs.begin(), design.specs.end(), [](const FutureFeatureSpec& s) {
    return s.global_local_mode != GlobalLocalMode::Global;
  });
  // Local sums use what the global weights leave, g being the global fitted part of each step.
  // Series without windows get no entry.
  if (any_local) {
    std::map<std::string, std::vector<double>> numerators, denominators;
    for (std::size_t si = 0; si < series_count; ++si) {
      const auto& s = design.series[si];
      if (s.window_count == 0) continue;
      std::vector<double> lnum(columns, 0.0), lden(columns, 0.0);
      for (std::size_t wi = 0; wi < s.window_count; ++wi) {
        const PanelWindow win{si, s.first_window + wi};
        for (std::size_t k = 0; k < nf; ++k) {
          const std::size_t r = nl + k;
          const double tau = ctx.trend(win, r), yv = ctx.target(win, r);
          adjusted(win, r, tau);
          double g = 0.0;
          for (std::size_t j = 0; j < columns; ++j) g += xs[j] * gw[j];
          for (std::size_t j = 0; j < columns; ++j) {
            lnum[j] += (yv - tau - g) * xs[j];
            lden[j] += xs[j] * xs[j];
          }
        }
      }
      numerators.emplace(s.series_id, std::move(lnum));
      denominators.emplace(s.series_id, std::move(lden));
    }
    for (auto& [id, effects] : series_local_feature_effects(design.specs, config, numerators, denominators)) {
      std::map<std::string, double> weights;
      for (auto& e : effects) weights[std::move(e.name)] = e.value;
      m.local_feature_weights.emplace(std::move(id), std::move(weights));
    }
  }
  // Dense lists by position, kept beside the name maps so that prediction reads weights by index.
  m.feature_weight_values = gw;
  for (const auto& [id, refs] :
       resolve_series_feature_refs(m.local_feature_weights, std::span<const FutureFeatureSpec>(design.specs))) {
    std::vector<double> values(columns, 0.0);
    for (std::size_t j = 0; j < columns; ++j)
      if (refs[j] != nullptr) values[j] = *refs[j];
    m.local_feature_weight_values.emplace(id, std::move(values));
  }

  // The fitted feature terms of every row.
  ctx.feature_terms.resize(series_count);
  // term = add + mul * trend per row. Rows that no window covers have zero features, so their term
  // is 0.
  common::for_blocks(series_count, kSeriesBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t si = b; si < e; ++si) {
      const auto& s = design.series[si];
      const auto lv = m.local_feature_weight_values.find(s.series_id);
      auto& terms = ctx.feature_terms[si];
      terms.assign(s.rows.size(), 0.0);
      for (std::size_t i = 0; i < s.rows.size() && columns > 0; ++i) {
        const double* row = s.features.data() + i * columns;
        double add = 0.0, mul = 0.0;
        for (std::size_t j = 0; j < columns; ++j) {
          const double l = lv != m.local_feature_weight_values.end() && j < lv->second.size() ? lv->second[j] : 0.0;
          const double coef = coefficient_for(design.specs[j].global_local_mode, gw[j], l);
          (design.specs[j].component_mode == PanelComponentMode::Additive ? add : mul) += coef * row[j];
        }
        terms[i] = add + mul * ctx.trend_rows[si][i];
      }
    }
  });

  // The two networks.
  const std::size_t windows = design.windows.size();
  const std::vector<double> weights = window_weights(design, config.newer_sample_weight);
  const std::vector<std::uint64_t> order_keys = window_order_keys(design);
  const std::uint64_t outputs = ctx.q * nf;
  // The AR network is trained only when n_lags > 0, with n_lags inputs and Q * n_forecasts
  // outputs. XOR-ing the seed with different constants gives the two networks distinct seeds.
  if (nl > 0) {
    std::vector<MlpTrainingSample> samples(windows);
    common::for_blocks(windows, kWindowBlock, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i)
        samples[i] = {ar_input(ctx, design.windows[i]), window_targets(ctx, design.windows[i], {}), weights[i]};
    });
    OSTREL_TRY(m.ar_net, train_panel_mlp(nl, outputs, config.ar_layers, std::move(samples), config,
                                         config.seed ^ 0xA71u, config.backend, order_keys));
  }
  std::size_t lag_total = 0;
  for (const auto& [name, c] : design.lagged_regressors) lag_total += c;
  // The covariate network learns what the AR network's outputs leave of the same targets; its
  // input width is the sum of all lag counts.
  if (lag_total > 0) {
    std::vector<MlpTrainingSample> samples(windows);
    common::for_blocks(windows, kWindowBlock, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const auto& win = design.windows[i];
        std::vector<double> a;
        if (m.ar_net) a = mlp_forward_row_f64(*m.ar_net, ar_input(ctx, win));
        samples[i] = {covar_input(ctx, win), window_targets(ctx, win, a), weights[i]};
      }
    });
    OSTREL_TRY(m.covar_net, train_panel_mlp(lag_total, outputs, config.lagged_reg_layers, std::move(samples),
                                            config, config.seed ^ 0xC09Au, config.backend, order_keys));
  }

  m.quantile_output_order = build_quantile_output_order(config.quantiles);
  {
    std::vector<std::string> names;
    for (const auto& [name, mode] : config.future_regressors) names.push_back(name);
    for (auto& o : initial_key_offsets(names, config.seed, 0.023))
      m.future_regressor_weights.emplace(std::move(o.key), o.value);
  }

  // In-sample residuals of every window step, in design order.
  std::vector<double> residuals(windows * nf);
  common::for_blocks(windows, kWindowBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const auto& win = design.windows[i];
      std::vector<double> a, c;
      if (m.ar_net) a = mlp_forward_row_f64(*m.ar_net, ar_input(ctx, win));
      if (m.covar_net) c = mlp_forward_row_f64(*m.covar_net, covar_input(ctx, win));
      for (std::size_t k = 0; k < nf; ++k) {
        const std::size_t r = nl + k;
        const std::size_t o = k * ctx.q;
        const double cv = o < c.size() ? c[o] : 0.0, av = o < a.size() ? a[o] : 0.0;
        residuals[i * nf + k] = ctx.target(win, r) - (ctx.features(win, r) + cv + av + ctx.trend(win, r));
      }
    }
  });
  // Each series' mean residual, in target units.
  {
    std::vector<double> sums(series_count, 0.0);
    std::vector<std::size_t> counts(series_count, 0);
    for (std::size_t i = 0; i < residuals.size(); ++i)
      if (std::isfinite(residuals[i])) {
        sums[design.windows[i / nf].series] += residuals[i];
        ++counts[design.windows[i / nf].series];
      }
    for (std::size_t si = 0; si < series_count; ++si)
      m.residual_means[design.series_ids[si]] =
          counts[si] == 0 ? 0.0 : sums[si] / static_cast<double>(counts[si]) * scaler.scale;
  }
  // Non-finite residuals are dropped; with none left, every quantile offset is 0.
  std::erase_if(residuals, [](double v) { return !std::isfinite(v); });
  if (residuals.empty()) {
    m.quantile_residual_diffs.assign(m.quantile_output_order.size(), 0.0);
  } else {
    sort_residuals(residuals);
    // Offsets are measured from the median of the sorted residuals, for each quantile output in
    // the stored order.
    const double median = interpolated_quantile(residuals, 0.5);
    m.quantile_residual_diffs = quantile_residual_offsets(m.quantile_output_order, residuals, median);
  }
  // With `owned` the frame's rows are moved into fitted_rows; this is the last step, so nothing
  // can fail after the move.
  auto fitted = owned != nullptr ? collect_series_rows(std::move(*owned), design.series_ids)
                                 : collect_series_rows(frame, design.series_ids);
  for (auto& series : fitted) m.fitted_rows.emplace(std::move(series.series_id), std::move(series.rows));
  return {};
}

}  // namespace

// Validates first, so a forecaster is only created with a config that passed validation.
NeuralResult<NeuralPanelForecaster> new_neural_panel_forecaster(NeuralPanelConfig config) {
  OSTREL_TRY_VOID(validate_neural_panel_config(config));
  NeuralPanelForecaster f;
  f.config = std::move(config);
  return f;
}

// Interruptions keep their kind; every other error becomes invalid input carrying its displayed
// text.
NeuralError panel_refusal(NeuralError e) {
  if (is_interrupted(e)) return e;
  return NeuralError::invalid_input(e.display());
}

NeuralError panel_refusal(const boosting::CoreError& e) {
  if (boosting::is_interrupted(e)) return NeuralError::interrupted();
  return NeuralError::invalid_input(e.message);
}

// Fits into a fresh forecaster with the same config, so the caller's forecaster changes only on
// success.
NeuralResult<void> fit_neural_panel(NeuralPanelForecaster& forecaster, const forecast::ForecastFrame& frame) {
  NeuralPanelForecaster next;
  next.config = forecaster.config;
  auto done = fit_into(next, frame);
  if (!done) return std::unexpected(panel_refusal(std::move(done.error())));
  forecaster = std::move(next);
  return {};
}

// The frame's rows are moved into the fitted rows at the end of a successful fit; after a failure
// before that step the frame is left as it was.
NeuralResult<void> fit_neural_panel(NeuralPanelForecaster& forecaster, forecast::ForecastFrame&& frame) {
  NeuralPanelForecaster next;
  next.config = forecaster.config;
  auto done = fit_into(next, frame, &frame);
  if (!done) return std::unexpected(panel_refusal(std::move(done.error())));
  forecaster = std::move(next);
  return {};
}

NeuralResult<void> fit_neural_panel(NeuralPanelForecaster& forecaster, const forecast::ForecastFrame& frame,
                                    const SeriesConstantCovariates& constants) {
  NeuralPanelForecaster next;
  next.config = forecaster.config;
  auto done = fit_into(next, frame, nullptr, &constants);
  if (!done) return std::unexpected(panel_refusal(std::move(done.error())));
  forecaster = std::move(next);
  return {};
}

double panel_trend_value(const NeuralPanelForecaster& f, const std::string& series_id, std::uint64_t t) {
  return series_trend(f, series_id).at(t);
}

// Each raw value is standardised and then has the trend at position start + i removed. An unfitted
// forecaster uses a default StandardScaler.
std::vector<double> standardised_detrended_values(const NeuralPanelForecaster& f, std::span<const double> raw,
                                                  const std::string& series_id, std::uint64_t start) {
  const SeriesTrend tr = series_trend(f, series_id);
  const StandardScaler s = f.scaler.value_or(StandardScaler{});
  std::vector<double> out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) out.push_back(s.transform(raw[i]) - tr.at(start + i));
  return out;
}

namespace {

// Series position of the tail's first value.
std::uint64_t tail_origin(const NeuralPanelForecaster& f, const std::string& id, std::size_t tail_size) {
  const auto it = f.series_lengths.find(id);
  const std::uint64_t n = it == f.series_lengths.end() ? tail_size : it->second;
  return n >= tail_size ? n - tail_size : 0;
}

// The network term of every series and step (one list of n_forecasts
// values per fitted series, in series order).
NeuralResult<std::vector<std::vector<double>>> network_terms(const NeuralPanelForecaster& f) {
  const std::size_t count = f.series_ids.size();
  const std::size_t nf = f.config.n_forecasts, q = f.config.quantiles.size();
  if (!common::fits_in_memory(count, nf * sizeof(double)) || nf > (std::uint64_t{1} << 60))
    return neural_invalid(fmt::format("n_forecasts {} needs more memory than this machine has", nf));
  std::vector<std::vector<double>> terms(count, std::vector<double>(nf, 0.0));
  const auto add = [&](const MlpState& net, const std::vector<std::size_t>& which,
                       const std::vector<std::vector<double>>& rows) -> NeuralResult<void> {
    OSTREL_TRY(auto outputs, run_mlp_forward_batch(net, rows, f.config.backend));
    for (std::size_t r = 0; r < which.size() && r < outputs.size(); ++r)
      for (std::size_t k = 0; k < nf; ++k)
        if (k * q < outputs[r].size()) terms[which[r]][k] += outputs[r][k * q];
    return {};
  };
  if (f.ar_net) {
    std::vector<std::size_t> which;
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& id = f.series_ids[i];
      const auto it = f.target_tails.find(id);
      if (it == f.target_tails.end()) continue;
      const auto& tail = it->second;
      auto row = panel_ar_tail_input(f, id, tail);
      if (!row && is_interrupted(row.error())) return std::unexpected(std::move(row.error()));
      if (!row) return neural_invalid(std::move(row.error().message));
      which.push_back(i);
      rows.push_back(*std::move(row));
    }
    OSTREL_TRY_VOID(add(*f.ar_net, which, rows));
  }
  if (f.covar_net) {
    std::vector<std::size_t> which;
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < count; ++i) {
      const auto it = f.lagged_covariate_tails.find(f.series_ids[i]);
      if (it == f.lagged_covariate_tails.end()) continue;
      which.push_back(i);
      rows.push_back(lagged_regressor_input_row(f.config, it->second));
    }
    OSTREL_TRY_VOID(add(*f.covar_net, which, rows));
  }
  return terms;
}

}  // namespace

NeuralResult<double> panel_feature_term(const NeuralPanelForecaster& f, const std::string& series_id,
                                        const common::DateTime& t, const forecast::Covariates* covariates,
                                        double trend) {
  const auto st = f.static_future_covariates.find(series_id);
  const forecast::Covariates* statics = st == f.static_future_covariates.end() ? nullptr : &st->second;
  const SeriesFeatureWeights local = series_feature_weights(f, series_id);
  double add = 0.0, mul = 0.0;
  for (std::size_t j = 0; j < f.future_feature_specs.size(); ++j) {
    const auto& spec = f.future_feature_specs[j];
    auto x = evaluate_spec_at_step(spec, t, covariates, statics, f.config.custom_seasonality_conditions);
    if (!x) return std::unexpected(std::move(x.error()));
    const double coef = panel_feature_coefficient(f, j, local);
    (spec.component_mode == PanelComponentMode::Additive ? add : mul) += *x * coef;
  }
  return add + mul * trend;
}

// Keeps the last n_lags tail values, each minus the trend at its series position and minus the
// feature term recomputed from the fitted row there. This mirrors ar_input at fit time; positions
// past the stored rows get no feature term.
NeuralResult<std::vector<double>> panel_ar_tail_input(const NeuralPanelForecaster& f, const std::string& series_id,
                                                      std::span<const double> tail) {
  const std::size_t e = tail.size() > f.config.n_lags ? tail.size() - f.config.n_lags : 0;
  const SeriesTrend tr = series_trend(f, series_id);
  const std::uint64_t origin = tail_origin(f, series_id, tail.size());
  const auto fitted = f.fitted_rows.find(series_id);
  std::vector<double> row;
  row.reserve(tail.size() - e);
  for (std::size_t i = e; i < tail.size(); ++i) {
    const double trend = tr.at(origin + i);
    double features = 0.0;
    if (fitted != f.fitted_rows.end() && origin + i < fitted->second.size()) {
      const auto& r = fitted->second[origin + i];
      OSTREL_TRY(features, panel_feature_term(f, series_id, r.timestamp, &r.covariates, trend));
    }
    row.push_back(tail[i] - trend - features);
  }
  return row;
}

NeuralResult<QuantilePaths> forecast_quantile_paths(const NeuralPanelForecaster& f, std::uint64_t horizon,
                                                    const KnownFutureCovariates* known) {
  if (!f.is_fitted()) return neural_invalid_input("NeuralPanelForecaster must be fit before predict");
  const std::size_t count = f.series_ids.size();
  const std::size_t levels = f.config.quantiles.size();
  // The rows of every series are allocated up front: refuse sizes this
  // machine cannot hold before touching memory.
  if (horizon > 0) {
    // Computed in long double so that the product of series, horizon and row size cannot overflow
    // before the comparison.
    const long double bytes = static_cast<long double>(count) * static_cast<long double>(horizon) *
                              static_cast<long double>(quantile_row_bytes(std::min<std::uint64_t>(levels, 1u << 30)));
    if (bytes > static_cast<long double>(common::physical_memory_bytes()))
      return neural_invalid_input(fmt::format(
          "forecast horizon {} for {} series and {} quantile levels needs more than this machine's memory", horizon,
          count, levels));
  }
  // Known-future rows by series, then by timestamp.
  std::map<std::string, std::map<common::DateTime, const forecast::Covariates*>> index;
  if (known != nullptr)
    for (const auto& [key, covariates] : *known) index[key.first][key.second] = &covariates;

  auto terms = network_terms(f);
  if (!terms) return std::unexpected(panel_refusal(std::move(terms.error())));

  std::vector<std::vector<std::vector<double>>> paths(count);
  std::vector<std::string> errors(count);
  common::LowestFailure failure(count);
  // Dereferencing is covered by the is_fitted check above.
  const StandardScaler scaler = *f.scaler;
  common::for_blocks(count, kSeriesBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (failure.after_failure(i)) return;
      const std::string& id = f.series_ids[i];
      const auto fail = [&](std::string message) {
        errors[i] = std::move(message);
        failure.note(i);
      };
      const auto last = f.last_rows.find(id);
      if (last == f.last_rows.end()) {
        fail(fmt::format("missing fitted timestamp tail for series '{}'", id));
        continue;
      }
      const SeriesTrend tr = series_trend(f, id);
      const auto len = f.series_lengths.find(id);
      // An unknown series length counts as 1, so forecasting starts at position 1.
      const std::uint64_t n = len == f.series_lengths.end() ? 1 : len->second;
      const auto ks = index.find(id);
      const auto st = f.static_future_covariates.find(id);
      const forecast::Covariates* statics = st == f.static_future_covariates.end() ? nullptr : &st->second;
      const SeriesFeatureWeights local = series_feature_weights(f, id);
      const auto& term = (*terms)[i];
      auto& rows = paths[i];
      rows.reserve(horizon);
      for (std::uint64_t h = 1; h <= horizon; ++h) {
        auto ts = forecast::advance_timestamp(*f.frequency, last->second.timestamp, h);
        if (!ts) {
          fail(ts.error().message);
          break;
        }
        const forecast::Covariates* known_row = nullptr;
        if (ks != index.end())
          if (const auto it = ks->second.find(*ts); it != ks->second.end()) known_row = it->second;
        double add = 0.0, mul = 0.0;
        bool ok = true;
        for (std::size_t j = 0; j < f.future_feature_specs.size(); ++j) {
          const auto& spec = f.future_feature_specs[j];
          auto x = evaluate_spec_at_step(spec, *ts, known_row, statics, f.config.custom_seasonality_conditions);
          if (!x) {
            fail(x.error().message);
            ok = false;
            break;
          }
          const double coef = panel_feature_coefficient(f, j, local);
          (spec.component_mode == PanelComponentMode::Additive ? add : mul) += *x * coef;
        }
        if (!ok) break;
        // The trend continues from the last fitted position: h = 1 reads position n, one past the
        // last row.
        const double trend = tr.at(n - 1 + h);
        // Steps beyond n_forecasts reuse the last network term.
        const double net = term.empty() ? 0.0 : h <= term.size() ? term[h - 1] : term.back();
        // Point = (trend * (1 + mul) + add + net) in standardised units, mapped back through scale
        // and mean.
        const double point = (trend * mul + add + trend + net) * scaler.scale + scaler.mean;
        rows.push_back(quantile_values(f.config.quantiles, point, f.quantile_output_order,
                                       f.quantile_residual_diffs, scaler.scale));
      }
    }
  });
  // Errors are scanned in series order, so the lowest failing series is reported.
  for (auto& e : errors)
    if (!e.empty()) return neural_invalid_input(std::move(e));
  QuantilePaths out;
  for (std::size_t i = 0; i < count; ++i) out.emplace(f.series_ids[i], std::move(paths[i]));
  return out;
}

namespace {

NeuralResult<forecast::ForecastResult> predict_impl(const NeuralPanelForecaster& f, std::uint64_t horizon,
                                                    const KnownFutureCovariates* known) {
  if (horizon == 0) return neural_invalid_input("forecast horizon must be positive");
  if (!f.frequency) return neural_invalid_input("NeuralPanelForecaster must be fit before predict");
  // Every step's quantile row (a list of its own) is held beside the
  // prediction rows until they are filled: count both before allocating.
  if (constexpr std::uint64_t kMaxHorizon = 2147483647u; horizon <= kMaxHorizon) {
    const std::uint64_t levels = f.config.quantiles.size();
    const std::uint64_t row = sizeof(forecast::ForecastPrediction) + sizeof(double) + quantile_row_bytes(levels);
    if (levels > (std::uint64_t{1} << 40) || !common::fits_in_memory(f.series_ids.size() * horizon, row))
      return neural_invalid_input(fmt::format(
          "forecast horizon is too large: {} series x {} steps of prediction rows do not fit in memory",
          f.series_ids.size(), horizon));
  }
  auto reserved = forecast::reserve_prediction_rows(f.series_ids.size(), horizon);
  if (!reserved) return std::unexpected(panel_refusal(reserved.error()));
  OSTREL_TRY(auto paths, forecast_quantile_paths(f, horizon, known));
  // The median is the level within machine epsilon of 0.5; without one, the first level's values
  // become the mean.
  std::size_t median = 0;
  for (std::size_t i = 0; i < f.config.quantiles.size(); ++i)
    if (std::abs(f.config.quantiles[i] - 0.5) < kMachineEpsilon) {
      median = i;
      break;
    }
  std::vector<forecast::ForecastPrediction> predictions = std::move(*reserved);
  std::size_t next = 0;
  // Rows are written in the order QuantilePaths iterates its series, one per step with horizon r +
  // 1.
  for (const auto& [id, rows] : paths) {
    const auto& origin = f.last_rows.at(id).timestamp;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      auto ts = forecast::advance_timestamp(*f.frequency, origin, r + 1);
      if (!ts) return std::unexpected(panel_refusal(ts.error()));
      auto& p = predictions[next++];
      p.series_id = id;
      p.timestamp = *ts;
      p.horizon = r + 1;
      p.model = "neural_panel";
      p.mean = median < rows[r].size() ? rows[r][median] : 0.0;
    }
  }
  // Trims the reserved rows down to those actually written.
  predictions.resize(next);
  auto result = forecast::forecast_result_from_predictions(std::move(predictions));
  if (!result) return std::unexpected(panel_refusal(result.error()));
  return *std::move(result);
}

}  // namespace

// Forecasts without known-future covariates, so any future regressor that is not a series static
// makes the step fail.
NeuralResult<forecast::ForecastResult> predict_neural_panel(const NeuralPanelForecaster& f, std::uint64_t horizon) {
  return predict_impl(f, horizon, nullptr);
}

NeuralResult<forecast::ForecastResult> neural_panel_predict_with_known_future(
    const NeuralPanelForecaster& f, std::uint64_t horizon, const KnownFutureCovariates& known) {
  return predict_impl(f, horizon, &known);
}

}  // namespace ostrel::neural
