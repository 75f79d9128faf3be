/*
 * Turns per-series target histories into feature rows for the booster, both for training and for
 * recursive forecasting. evaluate_row is the one place a row is computed. It writes its blocks in
 * a fixed column order and reports TooShort when position t has too little prior history. Training
 * groups frame rows by series and precomputes running sums and EWM paths per series. It then
 * evaluates every position of each series in parallel and concatenates the results in series
 * order. Prediction uses LagRecursion: start seeds the targets and the EWM state from the history,
 * then each step calls next_row and then append, which advances the EWMs one observation at a
 * time.
 */
#include "forecast/lag/lag_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "common/pool.hpp"

namespace ostrel::forecast {

namespace {

using boosting::invalid_input;

// The calendar fields of one date.
struct RowDate {
  std::uint32_t weekday = 0;  // Monday 0 .. Sunday 6
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  std::uint32_t day_of_year = 1;
  std::uint32_t month_days = 0;  // 0 when the next month's first day is outside the calendar
};

// Integer division rounded toward negative infinity. C++ division truncates toward zero, so for a
// = -1 and b = 86400 the quotient 0 becomes -1. This puts one second before the epoch on day -1
// rather than day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

RowDate row_date(const common::DateTime& t) {
  const std::int64_t days = floor_div(t.unix_seconds(), 86400);
  const auto c = common::civil_from_days(days);
  RowDate d;
  // 1970-01-01 was a Thursday (3 counted from Monday).
  d.weekday = static_cast<std::uint32_t>(((days + 3) % 7 + 7) % 7);
  d.month = c.month;
  d.day = c.day;
  // Counts from 1: January 1 gives 1, and December 31 of a leap year gives 366.
  d.day_of_year = static_cast<std::uint32_t>(days - common::days_from_civil(c.year, 1, 1) + 1);
  const bool next_month_exists = !(c.year >= common::kMaxYear && c.month == 12);
  d.month_days = next_month_exists ? common::days_in_month(c.year, c.month) : 0;
  return d;
}

// t is the row's position in its series and is read only by the elapsed kinds. The sin/cos kinds
// place the field on a circle, so values across the wrap stay close: weekday 6 and weekday 0 are
// one seventh of a turn apart. Day uses a fixed period of 31 for every month.
double calendar_value(const CalendarFeature& f, const RowDate& d, std::uint64_t t) {
  using K = CalendarFeature::Kind;
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  switch (f.kind) {
    case K::DayOfWeek: return d.weekday;
    case K::DayOfWeekSin: return std::sin(kTwoPi * d.weekday / 7.0);
    case K::DayOfWeekCos: return std::cos(kTwoPi * d.weekday / 7.0);
    case K::Month: return d.month;
    case K::MonthSin: return std::sin(kTwoPi * (d.month - 1.0) / 12.0);
    case K::MonthCos: return std::cos(kTwoPi * (d.month - 1.0) / 12.0);
    case K::Day: return d.day;
    case K::DaySin: return std::sin(kTwoPi * (d.day - 1.0) / 31.0);
    case K::DayCos: return std::cos(kTwoPi * (d.day - 1.0) / 31.0);
    // Days 1 to 3 count as the start and days 14 to 16 as the middle. MonthEnd marks the last
    // three days: in a 30-day month it gives 1.0 for days 28, 29 and 30. It never fires when
    // month_days is 0.
    case K::MonthStart: return d.day <= 3 ? 1.0 : 0.0;
    case K::MonthMiddle: return d.day >= 14 && d.day <= 16 ? 1.0 : 0.0;
    case K::MonthEnd: return d.month_days != 0 && d.day + 2 >= d.month_days ? 1.0 : 0.0;
    case K::DayOfYear: return d.day_of_year;
    case K::ElapsedIndex: return static_cast<double>(t);
    // Position modulo period: t = 10 with period 7 gives 3. A period of 0 yields 0 instead of
    // dividing by zero.
    case K::ElapsedPhase: return f.period == 0 ? 0.0 : static_cast<double>(t % f.period);
  }
  // Reached only for a kind value outside the listed enumerators.
  return 0.0;
}

// Where window means and EWM values come from: running sums and precomputed
// EWM paths of the whole series (training rows), or the window itself.
struct Precomputed {
  // Three uses. Training fills running_sums and ewm_paths, the recursion fills only ewm_now, and
  // one-off rows leave all three empty so evaluate_row computes from y directly.
  std::span<const double> running_sums;           // S_0 .. S_n
  std::span<const std::vector<double>> ewm_paths;  // per percent: e_0 (unused) .. e_n
  std::span<const double> ewm_now;                 // per percent: e_t of the row evaluated
};

// Covariates of a row: `primary` first, then `fallback` for names it lacks.
struct CovariateSource {
  // In training, the row's own covariates are primary and the previous row's are the fallback. The
  // prediction paths pass a single source and no fallback.
  const Covariates* primary = nullptr;
  const Covariates* fallback = nullptr;

  const double* find(const std::string& name) const {
    if (primary != nullptr) {
      if (auto it = primary->find(name); it != primary->end()) return &it->second;
    }
    if (fallback != nullptr) {
      if (auto it = fallback->find(name); it != fallback->end()) return &it->second;
    }
    return nullptr;
  }
};

// Plain sum of y[first, end). It is used when no running sums exist, and always for the standard
// deviation's mean.
double window_sum(std::span<const double> y, std::size_t first, std::size_t end) {
  double s = 0.0;
  for (std::size_t i = first; i < end; ++i) s += y[i];
  return s;
}

// EWM of y[0, t), seeded with y[0] and folded forward with weight a on each newer value; t must be
// at least 1. Example: y = 10, 20 with a = 0.5 and t = 2 gives 10 x 0.5 + 20 x 0.5 = 15. The
// training paths use the same recurrence in the same order.
double ewm_direct(std::span<const double> y, std::size_t t, double a) {
  double e = y[0];
  const double keep = 1.0 - a;
  for (std::size_t i = 1; i < t; ++i) e = e * keep + y[i] * a;
  return e;
}

// TooShort is not an error: it means some block needed more prior observations than position t
// has. Each caller decides whether to skip the row or fail.
enum class RowState : std::uint8_t { Written, TooShort };

CoreResult<void> require_finite(double v, const char* what, std::string_view series_id) {
  if (std::isfinite(v)) return {};
  return invalid_input(fmt::format("{} for series {} is not finite", what, series_id));
}

// Evaluates the row at position t over y[0..t) into out (names().size()
// values), blocks in column order; the first short entry ends it as TooShort.
CoreResult<RowState> evaluate_row(const LagFeatureConfig& c, std::string_view sid, std::span<const double> y,
                                  std::size_t t, const RowDate& date, const CovariateSource& source,
                                  const Precomputed& pre, double* out) {
  // o advances one slot per written value. On TooShort or an error, out is left partly written,
  // and every caller discards it.
  double* o = out;
  for (auto k : c.lags) {
    // Lag k reads the value k positions back: with t = 5 and k = 1 it reads y[4], the latest prior
    // target.
    if (t < k) return RowState::TooShort;
    *o++ = y[t - k];
  }
  for (auto w : c.rolling_mean_windows) {
    if (t < w) return RowState::TooShort;
    // With running sums S, the window sum is S_t - S_(t-w). For y = 1, 2, 3, 4 with t = 4 and w =
    // 2 that is 10 - 3 = 7, a mean of 3.5.
    const double sum = pre.running_sums.empty() ? window_sum(y, t - w, t) : pre.running_sums[t] - pre.running_sums[t - w];
    const double v = sum / static_cast<double>(w);
    OSTREL_TRY_VOID(require_finite(v, "rolling mean", sid));
    *o++ = v;
  }
  for (auto w : c.partial_rolling_mean_windows) {
    if (t < 1) return RowState::TooShort;
    // Averages as many prior values as exist, up to w: t = 2 with w = 5 averages y[0] and y[1].
    // Only t = 0 is too short.
    const std::size_t m = std::min<std::uint64_t>(t, w);
    const double sum = pre.running_sums.empty() ? window_sum(y, t - m, t) : pre.running_sums[t] - pre.running_sums[t - m];
    const double v = sum / static_cast<double>(m);
    OSTREL_TRY_VOID(require_finite(v, "partial rolling mean", sid));
    *o++ = v;
  }
  for (auto w : c.rolling_std_windows) {
    if (t < w) return RowState::TooShort;
    const double mean = window_sum(y, t - w, t) / static_cast<double>(w);
    double ss = 0.0;
    for (std::size_t i = t - w; i < t; ++i) {
      const double d = y[i] - mean;
      ss += d * d;
    }
    // Population standard deviation (divides by w, not w - 1), computed in two passes over the
    // window.
    const double v = std::sqrt(ss / static_cast<double>(w));
    OSTREL_TRY_VOID(require_finite(v, "rolling standard deviation", sid));
    *o++ = v;
  }
  for (auto w : c.rolling_min_windows) {
    if (t < w) return RowState::TooShort;
    double v = std::numeric_limits<double>::infinity();
    // NaN entries are skipped. A window holding only NaNs keeps the start value, infinity, which
    // require_finite then rejects.
    for (std::size_t i = t - w; i < t; ++i)
      if (!std::isnan(y[i]) && y[i] < v) v = y[i];
    OSTREL_TRY_VOID(require_finite(v, "rolling minimum", sid));
    *o++ = v;
  }
  for (auto w : c.rolling_max_windows) {
    if (t < w) return RowState::TooShort;
    double v = -std::numeric_limits<double>::infinity();
    for (std::size_t i = t - w; i < t; ++i)
      if (!std::isnan(y[i]) && y[i] > v) v = y[i];
    OSTREL_TRY_VOID(require_finite(v, "rolling maximum", sid));
    *o++ = v;
  }
  for (std::size_t p = 0; p < c.ewm_alpha_percents.size(); ++p) {
    if (t < 1) return RowState::TooShort;
    // Source priority: the training path's precomputed EWM at position t, then the recursion's
    // running EWM, else a direct fold over y.
    const double v = !pre.ewm_paths.empty() ? pre.ewm_paths[p][t]
                     : !pre.ewm_now.empty()  ? pre.ewm_now[p]
                                             : ewm_direct(y, t, c.ewm_alpha_percents[p] / 100.0);
    OSTREL_TRY_VOID(require_finite(v, "exponentially weighted mean", sid));
    *o++ = v;
  }
  for (auto k : c.difference_lags) {
    // Difference k compares the latest target with the one k steps before it, so it needs k + 1
    // prior values. The max check keeps k + 1 from wrapping to 0. Example: t = 5 with k = 2 gives
    // y[4] - y[2].
    if (k == std::numeric_limits<std::uint64_t>::max() || t < k + 1) return RowState::TooShort;
    const double v = y[t - 1] - y[t - 1 - k];
    OSTREL_TRY_VOID(require_finite(v, "lag delta", sid));
    *o++ = v;
  }
  for (auto w : c.rolling_trend_windows) {
    if (t < w) return RowState::TooShort;
    // Average change per step across the window: y = 2, 4, 8 with w = 3 gives (8 - 2) / 2 = 3.
    const double v = (y[t - 1] - y[t - w]) / static_cast<double>(w - 1);
    OSTREL_TRY_VOID(require_finite(v, "rolling trend", sid));
    *o++ = v;
  }
  // The start of each block is kept so that the interaction block below can multiply over the
  // earlier columns.
  double* calendar = o;
  for (const auto& f : c.calendar_features) *o++ = calendar_value(f, date, t);
  double* covariates = o;
  for (const auto& name : c.covariate_features) {
    const double* v = source.find(name);
    if (v == nullptr) return invalid_input(fmt::format("missing covariate {} for series {}", name, sid));
    if (!std::isfinite(*v)) return invalid_input(fmt::format("covariate {} for series {} is not finite", name, sid));
    *o++ = *v;
  }
  double* indicators = o;
  for (const auto& [name, values] : c.covariate_indicator_values) {
    const double* v = source.find(name);
    if (v == nullptr) return invalid_input(fmt::format("missing covariate {} for series {}", name, sid));
    if (!std::isfinite(*v)) return invalid_input(fmt::format("covariate {} for series {} is not finite", name, sid));
    // Writes one indicator per listed value: 1.0 when the covariate is within 1e-12 of it, else
    // 0.0. With values 0 and 1 and a covariate of 1, it writes 0.0 then 1.0.
    for (double target : values) *o++ = std::fabs(*v - target) <= 1e-12 ? 1.0 : 0.0;
  }
  // Multiplies each covariate column, then each indicator column, by every calendar column, outer
  // loop first. Two covariates, one indicator and three calendar features add (2 + 1) x 3 = 9
  // columns.
  if (c.covariate_calendar_interactions) {
    const std::size_t n_cal = c.calendar_features.size();
    const double* indicators_end = o;
    for (const double* cv = covariates; cv != indicators; ++cv)
      for (std::size_t j = 0; j < n_cal; ++j) *o++ = *cv * calendar[j];
    for (const double* iv = indicators; iv != indicators_end; ++iv)
      for (std::size_t j = 0; j < n_cal; ++j) *o++ = *iv * calendar[j];
  }
  return RowState::Written;
}

// Rows of a sorted history strictly before `ts`: the position of the next row.
std::size_t next_row_position(std::span<const ForecastRow> history, const common::DateTime& ts) {
  // Binary search, so the history must be sorted. Rows at times 1, 2, 3 with ts = 3 give 2, and a
  // ts after the last row gives history.size().
  return static_cast<std::size_t>(
      std::lower_bound(history.begin(), history.end(), ts,
                       [](const ForecastRow& r, const common::DateTime& at) { return r.timestamp < at; }) -
      history.begin());
}

// Copies only the first count targets, so a row at position count cannot see later values.
std::vector<double> targets_of(std::span<const ForecastRow> rows, std::size_t count) {
  std::vector<double> y(count);
  for (std::size_t i = 0; i < count; ++i) y[i] = rows[i].target;
  return y;
}

// The training rows of one series appended to `set` (values, targets, timestamps).
CoreResult<void> append_series_rows(const LagFeatureConfig& c, std::size_t cols, std::string_view sid,
                                    std::span<const ForecastRow> rows, LagTrainingSet& set) {
  const std::size_t n = rows.size();
  const auto y = targets_of(rows, n);
  std::vector<double> sums;
  // Running sums are built only when a mean block will read them, with S_0 = 0 and S_(i+1) = S_i +
  // y_i.
  if (!c.rolling_mean_windows.empty() || !c.partial_rolling_mean_windows.empty()) {
    sums.resize(n + 1);
    sums[0] = 0.0;
    for (std::size_t i = 0; i < n; ++i) sums[i + 1] = sums[i] + y[i];
  }
  // e[t] is the EWM of y[0, t), the value a row at position t sees. e[1] = y[0], and e[0] stays 0
  // because every EWM block needs t >= 1.
  std::vector<std::vector<double>> ewm(c.ewm_alpha_percents.size());
  for (std::size_t p = 0; p < ewm.size(); ++p) {
    auto& e = ewm[p];
    e.assign(n + 1, 0.0);
    if (n == 0) continue;
    const double a = c.ewm_alpha_percents[p] / 100.0;
    const double keep = 1.0 - a;
    e[1] = y[0];
    for (std::size_t i = 1; i < n; ++i) e[i + 1] = e[i] * keep + y[i] * a;
  }
  // ewm_now stays empty because training always reads the paths.
  const Precomputed pre{sums, ewm, {}};
  std::vector<double> scratch(cols);
  for (std::size_t t = 0; t < n; ++t) {
    // A name missing from the row's own covariates is taken from the previous row. The first row
    // has no fallback.
    const CovariateSource source{&rows[t].covariates, t >= 1 ? &rows[t - 1].covariates : nullptr};
    OSTREL_TRY(auto state, evaluate_row(c, sid, y, t, row_date(rows[t].timestamp), source, pre, scratch.data()));
    // Positions below required_prior_observations return TooShort and produce no training row, so
    // a series no longer than that contributes nothing.
    if (state == RowState::TooShort) continue;
    set.values.insert(set.values.end(), scratch.begin(), scratch.end());
    set.targets.push_back(y[t]);
    set.timestamps.push_back(rows[t].timestamp);
  }
  return {};
}

}  // namespace

GroupedSeriesRows group_rows_by_series(std::span<const ForecastRow> rows) {
  // One map look-up per run of equal consecutive ids (a validated frame has
  // one run per series), the run's rows appended together.
  GroupedSeriesRows out;
  auto hint = out.end();
  for (std::size_t begin = 0; begin < rows.size();) {
    const std::string& id = rows[begin].series_id;
    std::size_t end = begin + 1;
    while (end < rows.size() && rows[end].series_id == id) ++end;
    // A series whose rows arrive in several separate runs is found again, and its runs are
    // appended in input order.
    auto it = out.find(id);
    if (it == out.end()) it = out.emplace_hint(hint, id, std::vector<ForecastRow>{});
    hint = std::next(it);
    it->second.insert(it->second.end(), rows.begin() + static_cast<std::ptrdiff_t>(begin),
                      rows.begin() + static_cast<std::ptrdiff_t>(end));
    begin = end;
  }
  return out;
}

// Gives the smallest position t at which evaluate_row writes a full row, matching its TooShort
// checks. Lags and full windows need their length, difference k needs k + 1, and partial means and
// EWMs need 1. A difference at the uint64 maximum saturates instead of overflowing. An empty
// config gives 0.
std::uint64_t required_prior_observations(const LagFeatureConfig& c) {
  std::uint64_t r = 0;
  for (const auto* list : {&c.lags, &c.rolling_mean_windows, &c.rolling_std_windows, &c.rolling_min_windows,
                           &c.rolling_max_windows, &c.rolling_trend_windows})
    for (auto v : *list) r = std::max(r, v);
  for (auto k : c.difference_lags)
    r = std::max(r, k == std::numeric_limits<std::uint64_t>::max() ? k : k + 1);
  if (!c.partial_rolling_mean_windows.empty() || !c.ewm_alpha_percents.empty()) r = std::max<std::uint64_t>(r, 1);
  return r;
}

double calendar_feature_value(const CalendarFeature& feature, const common::DateTime& timestamp, std::uint64_t t) {
  return calendar_value(feature, row_date(timestamp), t);
}

CoreResult<std::optional<std::vector<double>>> build_lag_feature_row(const LagFeatureBuilder& builder,
                                                                    std::string_view series_id,
                                                                    std::span<const ForecastRow> history,
                                                                    std::size_t t, const common::DateTime& timestamp,
                                                                    const Covariates* covariates) {
  // A t past the end is clamped to the history length, so any large t builds the row that follows
  // the whole history.
  t = std::min(t, history.size());
  const auto y = targets_of(history, t);
  std::vector<double> out(builder.feature_names().size());
  OSTREL_TRY(auto state, evaluate_row(builder.config(), series_id, y, t, row_date(timestamp),
                                      CovariateSource{covariates, nullptr}, Precomputed{}, out.data()));
  // Too little history is reported as an empty optional, not as an error.
  if (state == RowState::TooShort) return std::optional<std::vector<double>>{};
  return std::optional<std::vector<double>>(std::move(out));
}

namespace {

// Rejects an empty history, rows of another series, and timestamps that repeat or go backwards;
// two rows at the same time fail.
CoreResult<void> check_series_history(std::string_view series_id, std::span<const ForecastRow> history) {
  if (history.empty()) return invalid_input(fmt::format("series {} has no history for lag features", series_id));
  for (const auto& row : history) {
    if (row.series_id != series_id)
      return invalid_input(fmt::format("history for series {} contains another series", series_id));
  }
  for (std::size_t i = 1; i < history.size(); ++i) {
    if (!(history[i - 1].timestamp < history[i].timestamp))
      return invalid_input(fmt::format("history for series {} must be strictly sorted by timestamp", series_id));
  }
  return {};
}

}  // namespace

// The history must outlive the recursion, because last_covariates_ points at its final row.
CoreResult<LagRecursion> LagRecursion::start(const LagFeatureBuilder& builder, std::string_view series_id,
                                             std::span<const ForecastRow> history, std::size_t extra) {
  OSTREL_TRY_VOID(check_series_history(series_id, history));
  LagRecursion r;
  r.builder_ = &builder;
  r.series_id_ = series_id;
  // Leaves room for extra appended targets, one per forecast step, so appends within the horizon
  // do not reallocate.
  r.y_.reserve(history.size() + extra);
  for (const ForecastRow& row : history) r.y_.push_back(row.target);
  r.last_covariates_ = &history.back().covariates;
  const auto& percents = builder.config().ewm_alpha_percents;
  r.ewm_.reserve(percents.size());
  // Each EWM is seeded from the whole history. The check above guarantees at least one target,
  // which ewm_direct needs.
  for (std::uint8_t p : percents) r.ewm_.push_back(ewm_direct(r.y_, r.y_.size(), p / 100.0));
  return r;
}

CoreResult<std::vector<double>> LagRecursion::next_row(const common::DateTime& timestamp,
                                                       const Covariates* known) const {
  // Uses the step's known covariates if given; otherwise the last ones seen, either the final
  // history row's or the latest known set appended.
  const Covariates* source = known != nullptr ? known : last_covariates_;
  std::vector<double> out(builder_->feature_names().size());
  // Position t is the target count, so the row reads every target, including forecasts already
  // appended.
  OSTREL_TRY(auto state, evaluate_row(builder_->config(), series_id_, y_, y_.size(), row_date(timestamp),
                                      CovariateSource{source, nullptr}, Precomputed{{}, {}, ewm_}, out.data()));
  // Unlike build_lag_feature_row, too little history is an error here.
  if (state == RowState::TooShort)
    return invalid_input(fmt::format("series {} does not have enough prior history for lag features", series_id_));
  return out;
}

void LagRecursion::append(double target, const Covariates* known) {
  // The step ewm_direct takes for one more observation, in its order.
  const auto& percents = builder_->config().ewm_alpha_percents;
  for (std::size_t p = 0; p < ewm_.size(); ++p) {
    const double a = percents[p] / 100.0;
    const double keep = 1.0 - a;
    ewm_[p] = ewm_[p] * keep + target * a;
  }
  y_.push_back(target);
  // Without known covariates the previous set stays, which carries it forward to later steps.
  if (known != nullptr) last_covariates_ = known;
}

CoreResult<std::vector<double>> build_next_lag_feature_row(const LagFeatureBuilder& builder,
                                                           std::string_view series_id,
                                                           std::span<const ForecastRow> history,
                                                           const common::DateTime& target_timestamp,
                                                           const Covariates* known_covariates) {
  OSTREL_TRY_VOID(check_series_history(series_id, history));
  // t counts the history rows before the target time, so a timestamp inside the history builds
  // from earlier rows only.
  const auto t = next_row_position(history, target_timestamp);
  // Known covariates come first, else the row just before t. With neither, any covariate feature
  // fails as missing.
  const Covariates* source = known_covariates != nullptr ? known_covariates
                             : t >= 1                   ? &history[t - 1].covariates
                                                        : nullptr;
  std::vector<double> out(builder.feature_names().size());
  const auto y = targets_of(history, t);
  OSTREL_TRY(auto state, evaluate_row(builder.config(), series_id, y, t, row_date(target_timestamp),
                                      CovariateSource{source, nullptr}, Precomputed{}, out.data()));
  if (state == RowState::TooShort)
    return invalid_input(fmt::format("series {} does not have enough prior history for lag features", series_id));
  return out;
}

// Like build_next_lag_feature_row, but without the history check and with targets y supplied by
// the caller, of which only the first t are read; y must hold at least t values. Returns false
// instead of an error when history is too short. out must hold one value per feature name.
CoreResult<bool> write_next_lag_feature_row(const LagFeatureBuilder& builder, std::string_view series_id,
                                            std::span<const ForecastRow> history, std::span<const double> y,
                                            const common::DateTime& target_timestamp, double* out) {
  const auto t = next_row_position(history, target_timestamp);
  const Covariates* source = t >= 1 ? &history[t - 1].covariates : nullptr;
  OSTREL_TRY(auto state, evaluate_row(builder.config(), series_id, y.first(t), t, row_date(target_timestamp),
                                      CovariateSource{source, nullptr}, Precomputed{}, out));
  return state != RowState::TooShort;
}

CoreResult<LagTrainingSet> build_lag_training_set(const LagFeatureBuilder& builder, const GroupedSeriesRows& series) {
  const std::size_t cols = builder.feature_names().size();
  std::vector<const std::pair<const std::string, std::vector<ForecastRow>>*> entries;
  entries.reserve(series.size());
  for (const auto& entry : series) entries.push_back(&entry);
  // Each series fills its own part and its own error slot, so the tasks share no writable state.
  std::vector<LagTrainingSet> parts(entries.size());
  std::vector<std::optional<boosting::CoreError>> errors(entries.size());
  // Small series share a task; the blocks depend only on the series count.
  common::for_each_index(entries.size(), [&](std::size_t k) {
    parts[k].cols = cols;
    auto ok = append_series_rows(builder.config(), cols, entries[k]->first, entries[k]->second, parts[k]);
    if (!ok) errors[k] = std::move(ok.error());
  }, 8);
  // The failing series that comes first in the map's order is reported, whatever order the tasks
  // finished in.
  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));
  LagTrainingSet set;
  set.cols = cols;
  std::size_t total = 0;
  for (const auto& p : parts) total += p.targets.size();
  set.values.reserve(total * cols);
  set.targets.reserve(total);
  set.timestamps.reserve(total);
  set.series_ids.reserve(entries.size());
  set.series_begin.reserve(entries.size() + 1);
  // Concatenates the parts in series order. series_begin[k] is the first row of series k and a
  // final entry closes the last, so series k owns rows series_begin[k] up to series_begin[k + 1].
  for (std::size_t k = 0; k < entries.size(); ++k) {
    set.series_ids.push_back(entries[k]->first);
    set.series_begin.push_back(set.targets.size());
    auto& p = parts[k];
    set.values.insert(set.values.end(), p.values.begin(), p.values.end());
    set.targets.insert(set.targets.end(), p.targets.begin(), p.targets.end());
    set.timestamps.insert(set.timestamps.end(), p.timestamps.begin(), p.timestamps.end());
    // Frees each part's buffers as soon as they are copied, so the parts and the merged set are
    // not all held at once.
    p = LagTrainingSet{};
  }
  set.series_begin.push_back(set.targets.size());
  return set;
}

CoreResult<std::vector<LagTrainingRow>> build_lag_training_rows(const LagFeatureBuilder& builder,
                                                                const ForecastFrame& frame) {
  OSTREL_TRY(auto set, build_lag_training_set(builder, group_rows_by_series(frame.rows)));
  std::vector<LagTrainingRow> rows;
  rows.reserve(set.rows());
  for (std::size_t k = 0; k < set.series_ids.size(); ++k) {
    for (std::size_t r = set.series_begin[k]; r < set.series_begin[k + 1]; ++r) {
      // Row r's features are the cols consecutive values starting at index r x cols.
      const auto* v = set.values.data() + r * set.cols;
      rows.push_back(LagTrainingRow{set.series_ids[k], std::vector<double>(v, v + set.cols), set.targets[r],
                                    set.timestamps[r]});
    }
  }
  return rows;
}

}  // namespace ostrel::forecast
