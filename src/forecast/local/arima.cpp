/*
 * Fits ARIMA(p, d, q) models to each series of a frame and forecasts them. Targets are differenced
 * up to twice. Intercept, AR and MA coefficients come from repeated least-squares passes, each
 * regressing on the residuals of the pass before. Forecasts run the ARMA recursion forward and
 * undo the differencing with the stored integration tails. ArimaForecaster fits one fixed order
 * for all series and rejects fits judged explosive. AutoARIMAForecaster scores a grid of orders by
 * pooled holdout error and stability flags, then keeps the first order in preference order whose
 * full fit succeeds; fit must succeed before predict.
 */
#include "forecast/local/arima.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <set>
#include <tuple>

#include "common/dense_solve.hpp"
#include "forecast/local/fitted_local_state.hpp"
#include "forecast/local/parameters.hpp"
#include "forecast/local/predict_rows.hpp"
#include "forecast/local/search_cells.hpp"
#include "forecast/local/series_steps.hpp"

namespace ostrel::forecast {

namespace json = common::json;
using local_detail::targets_of;

namespace {

// Caps both p and q, so the fixed-size arrays of the equations and of the forecast memories never
// overflow.
constexpr std::size_t kMaxArmaOrder = 8;
// Intercept plus up to 8 AR and 8 MA regressors; the row stride of the working matrix.
constexpr std::size_t kMaxRegressors = 1 + 2 * kMaxArmaOrder;  // 17
// Passes are repeated only when MA terms exist; with q == 0 the loop stops after one.
constexpr int kMaxArimaPasses = 6;

// The normal equations of one pass in a fixed working matrix, row-major with
// stride 17, and their right-hand side.
struct ArimaNormalEquations {
  // Zero-initialized, and a fresh instance is built for each pass, so sums never carry over
  // between passes; only the leading k x k block is used.
  std::array<double, kMaxRegressors * kMaxRegressors> a{};
  std::array<double, kMaxRegressors> r{};
};

// Gauss-Jordan elimination with partial pivoting on the leading k x k block:
// per column the first row at or below the diagonal with the largest
// magnitude; a pivot below 1e-12 refuses. The solution lands in `r`.
CoreResult<void> solve_arima_normal_equations(ArimaNormalEquations& eq, std::size_t k) {
  // The 1e-12 threshold is below the 1e-8 ridge added to every diagonal. An all-zero regressor
  // column, such as the MA columns on the first pass, therefore still finds a pivot.
  constexpr common::PivotPolicy kArimaPivots{.tie = common::PivotTie::first,
                                             .threshold = 1e-12,
                                             .floor = common::PivotFloor::below,
                                             .on_singular = common::OnSingular::fail,
                                             .skip_zero_multipliers = true};
  // k equations, row stride 17, one right-hand-side column; any status other than solved becomes
  // an input error.
  if (common::gauss_jordan(eq.a, k, kMaxRegressors, eq.r, 1, kArimaPivots) != common::SolveStatus::solved)
    return boosting::invalid_input("could not solve ARIMA normal equations for coefficient fit");
  return {};
}

// One least-squares pass: regressors (1, w_(t-1..t-p), e_(t-1..t-q)) over
// t = s .. m-1, 1e-8 on the diagonal.
CoreResult<void> arima_least_squares_pass(std::span<const double> w, std::span<const double> e, std::size_t p,
                                          std::size_t q, double& intercept, std::vector<double>& ar,
                                          std::vector<double>& ma) {
  // Example: p = 2, q = 1 gives k = 4 unknowns: intercept, two AR and one MA.
  const std::size_t k = 1 + p + q;
  // The first t at which every lagged value exists. With p = 2, q = 1 the sums start at t = 2, so
  // w[0] and w[1] only serve as lags.
  const std::size_t s = std::max(p, q);
  ArimaNormalEquations eq;
  // x[0] stays 1 as the intercept column; slots past k are never read.
  std::array<double, kMaxRegressors> x{};
  x[0] = 1.0;
  for (std::size_t t = s; t < w.size(); ++t) {
    for (std::size_t i = 1; i <= p; ++i) x[i] = w[t - i];
    // On the first pass e is all zeros, so these columns and their right-hand entries are zero and
    // the MA solution comes out zero.
    for (std::size_t i = 1; i <= q; ++i) x[p + i] = e[t - i];
    // Upper triangle only; x_i x_j == x_j x_i exactly, so the mirror is the same sum.
    for (std::size_t i = 0; i < k; ++i) {
      const double xi = x[i];
      double* row = eq.a.data() + i * kMaxRegressors;
      for (std::size_t j = i; j < k; ++j) row[j] += xi * x[j];
      // The right-hand side is X'w, accumulated once per regressor in the same loop.
      eq.r[i] += xi * w[t];
    }
  }
  // Copies the upper triangle into the lower so the solver sees the full symmetric matrix.
  for (std::size_t i = 0; i < k; ++i)
    for (std::size_t j = 0; j < i; ++j) eq.a[i * kMaxRegressors + j] = eq.a[j * kMaxRegressors + i];
  // A small ridge that keeps zero or collinear columns solvable at the cost of a tiny shrinkage.
  for (std::size_t i = 0; i < k; ++i) eq.a[i * kMaxRegressors + i] += 1e-8;
  OSTREL_TRY_VOID(solve_arima_normal_equations(eq, k));
  // After the solve, r holds intercept, then p AR coefficients, then q MA coefficients.
  intercept = eq.r[0];
  ar.assign(eq.r.begin() + 1, eq.r.begin() + 1 + static_cast<std::ptrdiff_t>(p));
  ma.assign(eq.r.begin() + 1 + static_cast<std::ptrdiff_t>(p), eq.r.begin() + static_cast<std::ptrdiff_t>(k));
  return {};
}

// Only d = 0, 1 or 2 is handled, and y must have more than d values; the caller ensures both. The
// second difference is grouped as (y2 - (y1 + y1)) + y0, the same grouping as the tail at the end
// of the fit. Example: y = 1, 4, 9 gives 3, 5 for d = 1 and (9 - 8) + 1 = 2 for d = 2.
std::vector<double> arima_difference(std::span<const double> y, std::uint64_t d) {
  const std::size_t n = y.size();
  std::vector<double> w(n - d);
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (d == 0) w[i] = y[i];
    else if (d == 1) w[i] = y[i + 1] - y[i];
    else w[i] = (y[i + 2] - (y[i + 1] + y[i + 1])) + y[i];
  }
  return w;
}

// The fit on the targets y; the in-sample values on the target scale only
// when asked (the automatic search never reads them).
CoreResult<ArimaSeriesState> fit_arima_values(std::string_view series_id, std::span<const double> y,
                                              std::uint64_t p, std::uint64_t d, std::uint64_t q,
                                              bool with_fitted_values) {
  OSTREL_TRY_VOID(validate_arima_orders(p, d, q));
  const std::uint64_t n = y.size();
  // The order of differencing the data can bear: at most n - 1 and at most 2. Example: n = 1 with
  // d = 1 gives 0, which mismatches d and fails below.
  const std::uint64_t d_supported = std::min<std::uint64_t>({d, n == 0 ? 0 : n - 1, 2});
  const std::uint64_t m = n - d_supported;
  // AR and MA orders need at least one regressed row, so they are bounded by m - 1 and by 8.
  // Example: n = 5, d = 1 gives m = 4 and a limit of 3.
  const std::uint64_t limit = std::min<std::uint64_t>(m == 0 ? 0 : m - 1, kMaxArmaOrder);
  // The message names the largest order this series could take in place of the requested one.
  if (q > limit || d_supported != d || p > limit)
    return boosting::invalid_input(
        fmt::format("series {} has {} rows, which cannot support requested ARIMA({},{},{}); maximum supported order "
                    "is ARIMA({},{},{})",
                    series_id, n, p, d, q, std::min(p, limit), d_supported, std::min(q, limit)));

  ArimaSeriesState out;
  out.differenced = arima_difference(y, d);
  const std::span<const double> w = out.differenced;
  // Rows before this index have no residual and predict their own value.
  out.start_index = std::max(p, q);
  // Zero residuals for the first pass; the MA regressors then carry nothing until a pass has
  // produced residuals.
  std::vector<double> residuals(m, 0.0);
  ArmaPass pass;
  // White noise around a constant: the intercept is the mean of the differenced values, and the
  // in-sample pass predicts that mean from t = 0.
  if (p == 0 && q == 0) {
    double sum = 0.0;
    for (double v : w) sum += v;
    out.intercept = sum / static_cast<double>(m);
    pass = arma_in_sample_pass(w, {}, {}, out.intercept, residuals);
  } else {
    for (int i = 0; i < kMaxArimaPasses; ++i) {
      // Each pass can be interrupted between solves.
      OSTREL_TRY_VOID(boosting::check_interrupt());
      OSTREL_TRY_VOID(arima_least_squares_pass(w, residuals, p, q, out.intercept, out.ar_coefficients,
                                               out.ma_coefficients));
      pass = arma_in_sample_pass(w, out.ar_coefficients, out.ma_coefficients, out.intercept, residuals);
      // The next pass regresses on these residuals, so MA coefficients are refined pass by pass.
      residuals = pass.residuals;
      // Without MA terms the residuals never enter the regressors, so a second pass would repeat
      // the first.
      if (q == 0) break;
    }
    // The final evaluation reads the last pass's residuals; without MA terms
    // it is that pass again.
    if (q != 0) pass = arma_in_sample_pass(w, out.ar_coefficients, out.ma_coefficients, out.intercept, residuals);
  }
  out.residuals = std::move(pass.residuals);

  if (with_fitted_values) {
    // Predictions are on the differenced scale; P[i] describes w[i], that is the difference ending
    // at y[i + d].
    const std::vector<double>& P = pass.predictions;
    out.fitted_values.resize(n);
    // d == 0: the differenced series is y itself.
    if (d == 0) {
      out.fitted_values = P;
    } else if (d == 1) {
      // The first value has no predecessor and is copied. After it, level = previous level +
      // predicted difference. Example: y = 10, 12 and P[0] = 1.5 give 11.5.
      out.fitted_values[0] = y[0];
      for (std::size_t i = 1; i < n; ++i) out.fitted_values[i] = y[i - 1] + P[i - 1];
    } else {
      // For d == 2 a level is rebuilt as previous level + previous first difference + predicted
      // second difference; the first two levels are copied.
      std::vector<double> first(n - 1);
      for (std::size_t k = 0; k + 1 < n; ++k) first[k] = y[k + 1] - y[k];
      out.fitted_values[0] = y[0];
      out.fitted_values[1] = y[1];
      for (std::size_t i = 2; i < n; ++i) out.fitted_values[i] = (y[i - 1] + first[i - 2]) + P[i - 2];
    }
  }
  // Tails hold the last level, first difference and second difference, d + 1 values in all; the
  // forecast derives d from this count.
  out.integration_tails.push_back(y[n - 1]);
  if (d >= 1) out.integration_tails.push_back(y[n - 1] - y[n - 2]);
  // Grouped as in arima_difference so the tail equals the last differenced value bit for bit.
  if (d >= 2) out.integration_tails.push_back((y[n - 1] - (y[n - 2] + y[n - 2])) + y[n - 3]);
  return out;
}

// A cheap screen on every AR coefficient of every series; only when it trips does fit run the full
// polynomial checks.
bool any_explosive_ar(const ArimaFittedState& state) {
  for (const auto& [id, s] : state.series)
    for (double phi : s.ar_coefficients)
      if (std::abs(phi) > 1.9) return true;
  return false;
}

// Keys are written in alphabetical order.
json::Value arima_order_json(const ArimaOrder& o) {
  return json::Value::object(
      {{"d", json::Value::pos_int(o.d)}, {"p", json::Value::pos_int(o.p)}, {"q", json::Value::pos_int(o.q)}});
}

}  // namespace

// The first max(p, q) values predict themselves with zero residual. After them each prediction
// adds AR terms on w and MA terms on previous_residuals, the residuals of the pass before, not
// this pass's own. previous_residuals must hold at least as many values as w.
ArmaPass arma_in_sample_pass(std::span<const double> w, std::span<const double> ar, std::span<const double> ma,
                             double intercept, std::span<const double> previous_residuals) {
  const std::size_t n = w.size();
  const std::size_t s = std::max(ar.size(), ma.size());
  ArmaPass out{std::vector<double>(n), std::vector<double>(n, 0.0)};
  for (std::size_t t = 0; t < n; ++t) {
    if (t < s) {
      out.predictions[t] = w[t];
      continue;
    }
    double pred = intercept;
    for (std::size_t k = 1; k <= ar.size(); ++k) pred += ar[k - 1] * w[t - k];
    for (std::size_t k = 1; k <= ma.size(); ++k) pred += ma[k - 1] * previous_residuals[t - k];
    out.predictions[t] = pred;
    out.residuals[t] = w[t] - pred;
  }
  return out;
}

// rows must not be empty; the last row's timestamp marks where the forecast begins.
CoreResult<ArimaSeriesState> fit_arima_series(std::string_view series_id, std::span<const ForecastRow> rows,
                                              std::uint64_t p, std::uint64_t d, std::uint64_t q) {
  const std::vector<double> y = targets_of(rows);
  OSTREL_TRY(ArimaSeriesState out, fit_arima_values(series_id, y, p, d, q, true));
  out.last_timestamp = rows.back().timestamp;
  return out;
}

std::vector<double> arima_forecast_values(const ArimaSeriesState& state, std::uint64_t steps) {
  const std::size_t p = state.ar_coefficients.size();
  const std::size_t q = state.ma_coefficients.size();
  // d is recovered from the tails: one level plus one tail per order of differencing.
  const std::size_t d = state.integration_tails.empty() ? 0 : state.integration_tails.size() - 1;
  // Memories oldest first; the fit guarantees at least p values and q residuals.
  std::array<double, kMaxArmaOrder> ar_memory{};
  std::array<double, kMaxArmaOrder> ma_memory{};
  const std::size_t m = state.differenced.size();
  // The fit keeps p <= m - 1, so these indices stay inside the differenced series.
  for (std::size_t i = 0; i < p; ++i) ar_memory[i] = state.differenced[m - p + i];
  for (std::size_t i = 0; i < q; ++i) ma_memory[i] = state.residuals[state.residuals.size() - q + i];
  std::array<double, 3> tails{};
  for (std::size_t j = 0; j < d; ++j) tails[j] = state.integration_tails[j];
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(steps));
  for (std::uint64_t step = 0; step < steps; ++step) {
    double t = state.intercept;
    // Memories run oldest first, so lag k reads slot p - k.
    for (std::size_t k = 1; k <= p; ++k) t += state.ar_coefficients[k - 1] * ar_memory[p - k];
    for (std::size_t k = 1; k <= q; ++k) t += state.ma_coefficients[k - 1] * ma_memory[q - k];
    if (p > 0) {
      std::copy(ar_memory.begin() + 1, ar_memory.begin() + static_cast<std::ptrdiff_t>(p), ar_memory.begin());
      // AR memory advances with the prediction itself, so later steps build on earlier forecasts.
      ar_memory[p - 1] = t;
    }
    if (q > 0) {
      std::copy(ma_memory.begin() + 1, ma_memory.begin() + static_cast<std::ptrdiff_t>(q), ma_memory.begin());
      // Future shocks are taken as zero, so the MA terms die out after q steps.
      ma_memory[q - 1] = 0.0;
    }
    // Integrates from the highest difference down, each tail becoming the new last value of its
    // order. Example: d = 1, level 10 and a predicted difference of 2 give 12, and the tail
    // becomes 12. The stored second difference, tails index 2, is never read.
    for (std::size_t j = d; j-- > 0;) {
      t = t + tails[j];
      tails[j] = t;
    }
    out.push_back(t);
  }
  return out;
}

bool is_invertible_ma(std::span<const double> ma_coefficients) {
  std::vector<double> negated(ma_coefficients.size());
  for (std::size_t i = 0; i < negated.size(); ++i) negated[i] = -ma_coefficients[i];
  // The MA polynomial is checked as an AR polynomial with negated coefficients.
  return ar_polynomial_is_stationary(negated);
}

CoreResult<ArimaHoldout> auto_arima_holdout(std::string_view series_id, std::span<const ForecastRow> rows,
                                            std::uint64_t p, std::uint64_t d, std::uint64_t q, std::uint64_t h) {
  // At least one training row must remain before the h held-out rows.
  if (h >= rows.size())
    return boosting::invalid_input(
        fmt::format("series {} does not have enough rows for auto_arima validation", series_id));
  const std::vector<double> y = targets_of(rows);
  const std::span<const double> train = std::span(y).first(y.size() - h);
  // Fitted values are skipped, since only the coefficients and tails feed the holdout forecast.
  OSTREL_TRY(const ArimaSeriesState fit, fit_arima_values(series_id, train, p, d, q, false));
  const std::vector<double> forecast = arima_forecast_values(fit, h);
  if (forecast.size() != h)
    return boosting::invalid_input(fmt::format("series {} ARIMA({},{},{}) returned an incomplete validation forecast",
                                               series_id, p, d, q));
  ArimaHoldout out;
  for (std::size_t i = 0; i < h; ++i) {
    // Forecast minus actual over the last h targets; the sum is pooled across series by the
    // reduction.
    const double e = forecast[i] - y[train.size() + i];
    out.squared_error += e * e;
  }
  out.count = h;
  // Flags of the holdout fit; the caller combines them with flags of the whole-history fit.
  out.stationary = ar_polynomial_is_stationary(fit.ar_coefficients);
  out.invertible = is_invertible_ma(fit.ma_coefficients);
  return out;
}

// The first error sticks and later results are ignored. Otherwise errors and counts add up and the
// stability flags are ANDed.
void reduce_arima_holdout(CoreResult<ArimaHoldout>& acc, const CoreResult<ArimaHoldout>& next) {
  if (!acc) return;
  if (!next) {
    acc = std::unexpected(next.error());
    return;
  }
  acc->squared_error += next->squared_error;
  acc->count += next->count;
  acc->stationary = acc->stationary && next->stationary;
  acc->invertible = acc->invertible && next->invertible;
}

CoreResult<ArimaFittedState> fit_arima_state(const ForecastFrame& frame, std::uint64_t p, std::uint64_t d,
                                             std::uint64_t q) {
  // Fits are collected by series index and inserted in that same series order.
  FittedLocalState state = build_fitted_local_state(frame, {});
  const std::vector<const local_detail::SeriesEntry*> series = local_detail::series_entries(state);
  OSTREL_TRY(std::vector<ArimaSeriesState> fits,
             local_detail::map_series<ArimaSeriesState>(series.size(), [&](std::size_t i) {
               return fit_arima_series(series[i]->first, series[i]->second, p, d, q);
             }));
  ArimaFittedState out{std::move(state.frame), {}};
  for (std::size_t i = 0; i < series.size(); ++i)
    out.series.emplace_hint(out.series.end(), series[i]->first, std::move(fits[i]));
  return out;
}

// ---- ArimaForecaster -------------------------------------------------------

CoreResult<void> ArimaForecaster::fit(const ForecastFrame& frame) {
  OSTREL_TRY_VOID(require_complete_regular_frame(frame, "arima"));
  OSTREL_TRY(ArimaFittedState state, fit_arima_state(frame, p_, d_, q_));
  // The explosive-AR screen applies only when every series has at least 3 differenced values.
  bool long_enough = true;
  for (const auto& [id, s] : state.series) long_enough = long_enough && s.differenced.size() >= 3;
  if (long_enough && any_explosive_ar(state)) {
    // Once any coefficient exceeds 1.9 in magnitude, every series' AR polynomial must be
    // stationary.
    for (const auto& [id, s] : state.series)
      if (!ar_polynomial_is_stationary(s.ar_coefficients))
        return boosting::invalid_input(
            fmt::format("fitted ARIMA({},{},{}) has a non-stationary AR polynomial", p_, d_, q_));
    // MA invertibility is required only for undifferenced fits.
    if (d_ == 0)
      for (const auto& [id, s] : state.series)
        if (!is_invertible_ma(s.ma_coefficients))
          return boosting::invalid_input(
              fmt::format("fitted ARIMA({},{},{}) has a non-invertible MA polynomial", p_, d_, q_));
  }
  // Set only after every check passes; a failed fit leaves any earlier fitted state in place.
  fitted_ = std::move(state);
  return {};
}

// The model label is a parameter so AutoARIMAForecaster can report its own name through the same
// path.
CoreResult<ForecastResult> ArimaForecaster::predict_as(std::uint64_t horizon, std::string_view model) const {
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  OSTREL_TRY_VOID(require_fitted(fitted_.has_value()));
  return predict_fitted_series(fitted_->series, fitted_->frame.frequency, horizon, model,
                               [&](const ArimaSeriesState& state, std::span<double> means) {
                                 // means holds the horizon for one series; the forecast writes
                                 // exactly that many values.
                                 const std::vector<double> values = arima_forecast_values(state, means.size());
                                 std::copy(values.begin(), values.end(), means.begin());
                               });
}

CoreResult<ForecastResult> ArimaForecaster::predict(std::uint64_t horizon) const { return predict_as(horizon, name()); }

json::Value ArimaForecaster::metadata_json() const {
  return json::Value::object({{"d", json::Value::pos_int(d_)},
                              {"model", json::Value::string("arima")},
                              {"p", json::Value::pos_int(p_)},
                              {"q", json::Value::pos_int(q_)}});
}

// ---- AutoARIMAForecaster ---------------------------------------------------

std::uint64_t auto_arima_holdout_length(std::uint64_t shortest) {
  // About a fifth of the shortest series, at least 1 and at most 8. Examples: 4 rows give 1, 23
  // give 4, 100 give 8.
  return shortest < 5 ? 1 : std::min<std::uint64_t>(shortest / 5, 8);
}

// The caps follow those in fit_arima_values, sized by the shortest training length m. Clamped
// orders collapse in the set, which removes duplicates and sorts by (p, d, q). Example: m = 3, d =
// 0 gives a bound of 2, so max_p = 3 yields p in 0..2.
std::vector<ArimaOrder> auto_arima_candidates(std::uint64_t max_p, std::uint64_t max_d, std::uint64_t max_q,
                                              std::uint64_t shortest_training) {
  const std::uint64_t m = shortest_training;
  std::set<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> orders;
  for (std::uint64_t d = 0; d <= max_d; ++d) {
    const std::uint64_t ds = std::min<std::uint64_t>({d, m == 0 ? 0 : m - 1, 2});
    const std::uint64_t bound = m > ds ? std::min<std::uint64_t>(kMaxArmaOrder, m - ds - 1) : 0;
    for (std::uint64_t p = 0; p <= max_p; ++p)
      for (std::uint64_t q = 0; q <= max_q; ++q) orders.emplace(std::min(p, bound), ds, std::min(q, bound));
  }
  std::vector<ArimaOrder> out;
  out.reserve(orders.size());
  for (const auto& [p, d, q] : orders) out.push_back({p, d, q});
  return out;
}

namespace {

// One (series, candidate) cell of the ARIMA search: the holdout result and
// the whole-history fit's stability flags. Failures are rare, so they sit
// behind pointers.
struct ArimaCell {
  // Valid only when holdout_failure is null.
  ArimaHoldout holdout;
  bool full_stationary = true;
  bool full_invertible = true;
  // Null on success. At most one failure is set, since a failed holdout skips the full fit.
  std::unique_ptr<boosting::CoreError> holdout_failure;
  std::unique_ptr<boosting::CoreError> full_failure;
};

}  // namespace

CoreResult<void> AutoARIMAForecaster::fit(const ForecastFrame& frame) {
  OSTREL_TRY_VOID(require_complete_regular_frame(frame, "auto_arima"));
  const FittedLocalState state = build_fitted_local_state(frame, {});
  // Length of the shortest series; it sizes both the holdout and the candidate bounds.
  std::uint64_t shortest = 0;
  bool first = true;
  for (const auto& [id, rows] : state.history_by_series) {
    shortest = first ? rows.size() : std::min<std::uint64_t>(shortest, rows.size());
    first = false;
  }
  // Two rows leave at least one training row next to a holdout of one.
  if (first || shortest < 2)
    return boosting::invalid_input("auto_arima requires at least two rows per series for a real holdout");
  const std::uint64_t h = auto_arima_holdout_length(shortest);
  // Bounds come from the shortest series' training rows, so every holdout fit of every series can
  // support each candidate.
  const std::vector<ArimaOrder> candidates = auto_arima_candidates(max_p_, max_d_, max_q_, shortest - h);

  const std::vector<const local_detail::SeriesEntry*> series = local_detail::series_entries(state);
  const std::size_t S = series.size();
  const std::size_t C = candidates.size();

  // Cell (s, c) sits at s * C + c; each callback writes only its own cell.
  std::vector<ArimaCell> cells(S * C);
  OSTREL_TRY_VOID(local_detail::for_each_cell(S, C, [&](std::size_t s, std::size_t c) {
    ArimaCell& cell = cells[s * C + c];
    const ArimaOrder& o = candidates[c];
    const std::string& id = series[s]->first;
    const std::vector<ForecastRow>& rows = series[s]->second;
    // A failed holdout skips the full fit, and the error is kept for the reduction.
    auto holdout = auto_arima_holdout(id, rows, o.p, o.d, o.q, h);
    if (!holdout) {
      cell.holdout_failure = std::make_unique<boosting::CoreError>(std::move(holdout).error());
      return;
    }
    cell.holdout = *holdout;
    // The whole-history fit supplies only the stability flags.
    auto full = fit_arima_values(id, targets_of(rows), o.p, o.d, o.q, false);
    if (!full) {
      cell.full_failure = std::make_unique<boosting::CoreError>(std::move(full).error());
      return;
    }
    cell.full_stationary = ar_polynomial_is_stationary(full->ar_coefficients);
    cell.full_invertible = is_invertible_ma(full->ma_coefficients);
  }));

  // Per candidate, in candidate order: the holdout reduction over the series
  // in series order, the MSE, then the whole-history flags.
  std::vector<ArimaValidationScore> scores;
  scores.reserve(C);
  for (std::size_t c = 0; c < C; ++c) {
    CoreResult<ArimaHoldout> total = ArimaHoldout{};
    // Series are reduced in order and stop at the first failure, so the earliest failing series is
    // the one reported.
    for (std::size_t s = 0; s < S && total; ++s) {
      const ArimaCell& cell = cells[s * C + c];
      if (cell.holdout_failure)
        reduce_arima_holdout(total, std::unexpected(*cell.holdout_failure));
      else
        reduce_arima_holdout(total, cell.holdout);
    }
    // A holdout failure on any series fails the whole search rather than dropping the candidate.
    if (!total) return std::unexpected(total.error());
    // count is at least h per series, so the division is never by zero.
    const double mse = total->squared_error / static_cast<double>(total->count);
    if (!std::isfinite(mse)) return boosting::invalid_input("auto_arima validation MSE must be finite");
    bool full_stationary = true;
    bool full_invertible = true;
    for (std::size_t s = 0; s < S; ++s) {
      const ArimaCell& cell = cells[s * C + c];
      // A whole-history fit failure also ends the search.
      if (cell.full_failure) return std::unexpected(*cell.full_failure);
      full_stationary = full_stationary && cell.full_stationary;
      full_invertible = full_invertible && cell.full_invertible;
    }
    ArimaValidationScore score;
    score.p = candidates[c].p;
    score.d = candidates[c].d;
    score.q = candidates[c].q;
    score.mse = mse;
    score.ar_stable = total->stationary && full_stationary;
    score.ma_invertible = total->invertible && full_invertible;
    score.stable = score.ar_stable && score.ma_invertible;
    scores.push_back(score);
  }
  // Re-sorts the scores from (p, d, q) into (d, p, q) order; this is also the order stored for the
  // metadata.
  std::stable_sort(scores.begin(), scores.end(), [](const ArimaValidationScore& a, const ArimaValidationScore& b) {
    return std::tie(a.d, a.p, a.q) < std::tie(b.d, b.p, b.q);
  });

  // Indices into scores, in the order the candidates are tried.
  OSTREL_TRY(const std::vector<std::size_t> order, order_arima_candidates(scores));
  for (std::size_t index : order) {
    const ArimaValidationScore& chosen = scores[index];
    ArimaForecaster inner(chosen.p, chosen.d, chosen.q);
    // A candidate whose full fit fails, for instance on the explosive-AR checks, is skipped and
    // its error discarded.
    if (!inner.fit(frame)) continue;
    selected_order_ = ArimaOrder{chosen.p, chosen.d, chosen.q};
    validation_scores_ = std::move(scores);
    fitted_ = std::move(inner);
    return {};
  }
  // Reached when no listed candidate fits, whatever the cause.
  return boosting::invalid_input("auto_arima candidate grid must not be empty");
}

CoreResult<ForecastResult> AutoARIMAForecaster::predict(std::uint64_t horizon) const {
  OSTREL_TRY_VOID(require_fitted(fitted_.has_value()));
  // The inner forecaster checks the horizon and labels the result with this model's name.
  return fitted_->predict_as(horizon, name());
}

json::Value AutoARIMAForecaster::metadata_json() const {
  return json::Value::object(
      {{"max_d", json::Value::pos_int(max_d_)},
       {"max_p", json::Value::pos_int(max_p_)},
       {"max_q", json::Value::pos_int(max_q_)},
       {"model", json::Value::string("auto_arima")},
       {"selected_order", selected_order_ ? arima_order_json(*selected_order_) : json::Value::null()},
       {"validation_scores", validation_scores_json(validation_scores_)}});
}

}  // namespace ostrel::forecast
