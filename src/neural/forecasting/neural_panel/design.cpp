/*
 * Turns a forecast frame into the panel design that the neural fit learns from.
 * build_feature_specs lists the engineered future columns: seasonal sine and cosine pairs, event
 * offsets and future regressors. The evaluate_* functions value a column at a training row or at a
 * future step. build_panel_design validates the config and groups consecutive rows with one series
 * id into a series. It then decides which regressor columns read per-series constants and runs
 * design_series for each series on the pool. design_series fills the targets, the lagged regressor
 * runs and one row-major feature matrix, and the windows are listed series by series at the end.
 */
#include "neural/forecasting/neural_panel/design.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "common/memory.hpp"
#include "common/pool.hpp"
#include "common/time/text.hpp"
#include "neural/forecasting/routines.hpp"

namespace ostrel::neural {

namespace {

// Turns a phase over a period into radians in seasonal_term.
constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Only called for the built-in kinds; custom seasonalities use their own name as label, so the
// Custom kind never reaches the default branch here.
std::string_view basis_label(SeasonalityBasis::Kind k) {
  switch (k) {
    case SeasonalityBasis::Kind::Daily: return "daily";
    case SeasonalityBasis::Kind::Weekly: return "weekly";
    default: return "yearly";
  }
}

// The second ':'-separated field of a column name.
std::string_view second_field(std::string_view name) {
  // Example: "seasonality:weekly:sin:1" gives "weekly", and "event:promo:2" gives "promo"; a name
  // with no ':' gives an empty view.
  const auto first = name.find(':');
  if (first == std::string_view::npos) return {};
  const auto rest = name.substr(first + 1);
  return rest.substr(0, rest.find(':'));
}

// A null map and an absent name both give nullptr, so callers can chain a lookup in a second map
// after a miss in the first.
const double* find_covariate(const forecast::Covariates* map, const std::string& name) {
  if (map == nullptr) return nullptr;
  const auto it = map->find(name);
  return it == map->end() ? nullptr : &it->second;
}

// The condition covariate of a seasonal column, if it has one.
std::optional<std::string> condition_of(const FutureFeatureSpec& spec,
                                        const std::map<std::string, std::optional<std::string>>& conditions) {
  // A condition on the spec itself wins; otherwise the column's second name field (the
  // seasonality's label) is looked up, and a key mapped to nullopt counts as no condition.
  if (spec.condition_name) return spec.condition_name;
  const auto it = conditions.find(std::string(second_field(spec.name)));
  if (it != conditions.end() && it->second) return it->second;
  return std::nullopt;
}

// angle = harmonic * 2π * phase / period. Example: daily basis, harmonic 2, 06:00 gives phase 6
// and period 24, so the angle is 2 * 2π * 0.25 = π; the cosine is -1 and the sine is about 0.
double seasonal_term(const FutureFeatureSpec& spec, const common::DateTime& t) {
  const auto [phase, period] = seasonality_phase_hours(spec.basis, t);
  const double angle = static_cast<double>(spec.harmonic) * kTwoPi * phase / period;
  return spec.is_cosine ? std::cos(angle) : std::sin(angle);
}

}  // namespace

std::string nan_covariate_message(std::string_view name, const forecast::ForecastRow& row) {
  return fmt::format("covariate '{}' has a missing (NaN) value for series {} at {}", name, row.series_id,
                     common::display_text(row.timestamp));
}

std::string missing_covariate_message(std::string_view name, const forecast::ForecastRow& row) {
  return fmt::format("missing required covariate '{}' for series {} at {}", name, row.series_id,
                     common::display_text(row.timestamp));
}

// Each harmonic k in 1..order adds a sine column and then a cosine column, so a seasonality adds 2
// * order columns and order 0 adds none. Every column copies the seasonality mode and global/local
// mode from the config.
std::vector<FutureFeatureSpec> build_feature_specs(const NeuralPanelConfig& c) {
  std::vector<FutureFeatureSpec> specs;
  const auto add_seasonal = [&](const SeasonalityBasis& basis, std::string_view label, std::uint64_t order,
                                const std::optional<std::string>& condition) {
    for (std::uint64_t k = 1; k <= order; ++k)
      for (bool cosine : {false, true}) {
        FutureFeatureSpec s;
        s.kind = FutureFeatureSpec::Kind::Seasonality;
        s.name = fmt::format("seasonality:{}:{}:{}", label, cosine ? "cos" : "sin", k);
        s.basis = basis;
        s.harmonic = k;
        s.is_cosine = cosine;
        s.condition_name = condition;
        s.component_mode = c.seasonality_mode;
        s.global_local_mode = c.seasonality_global_local;
        specs.push_back(std::move(s));
      }
  };
  using K = SeasonalityBasis::Kind;
  // Fixed order daily, weekly, yearly. Built-ins get period 0.0 because seasonality_phase_hours
  // supplies their period from the kind.
  const std::pair<K, std::uint64_t> builtins[] = {
      {K::Daily, c.daily_fourier_order}, {K::Weekly, c.weekly_fourier_order}, {K::Yearly, c.yearly_fourier_order}};
  for (const auto& [kind, order] : builtins) add_seasonal({kind, 0.0}, basis_label(kind), order, std::nullopt);
  for (const auto& [name, s] : c.custom_seasonalities) {
    std::optional<std::string> condition;
    // A custom seasonality is conditioned only when its entry exists and holds a name.
    if (const auto it = c.custom_seasonality_conditions.find(name);
        it != c.custom_seasonality_conditions.end() && it->second)
      condition = it->second;
    add_seasonal({K::Custom, s.period}, name, s.order, condition);
  }
  // One column per listed offset, named "event:<name>:<offset>"; the same offset listed twice
  // gives two columns with the same name.
  for (const auto& [name, offsets] : c.events)
    for (std::int32_t o : offsets) {
      FutureFeatureSpec s;
      s.kind = FutureFeatureSpec::Kind::Event;
      s.name = fmt::format("event:{}:{}", name, o);
      s.component_mode = c.event_mode;
      s.global_local_mode = c.event_global_local;
      specs.push_back(std::move(s));
    }
  // A regressor column is named exactly as its covariate, so row lookups use the column name
  // directly, and it takes its component mode from its own map entry.
  for (const auto& [name, mode] : c.future_regressors) {
    FutureFeatureSpec s;
    s.kind = FutureFeatureSpec::Kind::Regressor;
    s.name = name;
    s.component_mode = mode;
    s.global_local_mode = c.regressor_global_local;
    specs.push_back(std::move(s));
  }
  return specs;
}

// Names keep spec order, so names[j] always describes specs[j].
std::vector<std::string> feature_spec_names(std::span<const FutureFeatureSpec> specs) {
  std::vector<std::string> out;
  out.reserve(specs.size());
  for (const auto& s : specs) out.push_back(s.name);
  return out;
}

// The phase is counted in hours from the start of each period. Weekly counts from Monday: day 0
// (1970-01-01) gives (0 + 7 + 3) % 7 = 3, so phase 72 plus the time of day. The +7 keeps negative
// day counts in range: day -1 gives 2. Yearly uses a period of 8766 hours (365.25 days). Custom
// counts hours since the epoch against basis.period, also in hours.
std::pair<double, double> seasonality_phase_hours(const SeasonalityBasis& basis, const common::DateTime& t) {
  const common::CivilDateTime c = t.civil();
  const double h = c.hour, m = c.minute, s = c.second;
  const double in_day = h + m / 60.0 + s / 3600.0;
  const std::int64_t days = common::days_from_civil(c.year, c.month, c.day);
  switch (basis.kind) {
    case SeasonalityBasis::Kind::Daily: return {in_day, 24.0};
    case SeasonalityBasis::Kind::Weekly: {
      // 1970-01-01 was a Thursday (3 days after a Monday).
      const std::int64_t d = ((days % 7) + 7 + 3) % 7;
      return {24.0 * static_cast<double>(d) + h + m / 60.0 + s / 3600.0, 168.0};
    }
    case SeasonalityBasis::Kind::Yearly: {
      const std::int64_t j = days - common::days_from_civil(c.year, 1, 1) + 1;
      return {24.0 * static_cast<double>(j - 1) + h + m / 60.0 + s / 3600.0, 8766.0};
    }
    case SeasonalityBasis::Kind::Custom: {
      const std::int64_t seconds = days * 86400 + 3600 * static_cast<std::int64_t>(c.hour) +
                                   60 * static_cast<std::int64_t>(c.minute) + static_cast<std::int64_t>(c.second);
      return {static_cast<double>(seconds) / 3600.0, basis.period};
    }
  }
  // Reached only for a kind value outside the listed cases, which is treated as daily.
  return {in_day, 24.0};
}

// Example: term 0.5 with condition covariate 0 gives 0, so the seasonality is switched off on that
// row; a condition found in neither map is an invalid-input error naming both the column and the
// covariate.
NeuralResult<double> apply_seasonality_condition(
    const FutureFeatureSpec& spec, double term, const forecast::Covariates* first, const forecast::Covariates* second,
    const std::map<std::string, std::optional<std::string>>& conditions) {
  const auto condition = condition_of(spec, conditions);
  if (!condition) return term;
  const double* v = find_covariate(first, *condition);
  if (v == nullptr) v = find_covariate(second, *condition);
  if (v == nullptr)
    return neural_invalid_input(
        fmt::format("conditional seasonality '{}' requires known covariate '{}'", spec.name, *condition));
  return term * *v;
}

// At a training row only the row's own covariates are searched. An absent event counts as 0, an
// absent regressor is an error, and NaN values pass through unchanged.
NeuralResult<double> evaluate_spec_at_row(const FutureFeatureSpec& spec, const forecast::ForecastRow& row,
                                          const NeuralPanelConfig& config) {
  switch (spec.kind) {
    case FutureFeatureSpec::Kind::Seasonality:
      return apply_seasonality_condition(spec, seasonal_term(spec, row.timestamp), &row.covariates, nullptr,
                                         config.custom_seasonality_conditions);
    case FutureFeatureSpec::Kind::Event: {
      const double* v = find_covariate(&row.covariates, spec.name);
      return v ? *v : 0.0;
    }
    case FutureFeatureSpec::Kind::Regressor: {
      const double* v = find_covariate(&row.covariates, spec.name);
      if (v == nullptr)
        return neural_invalid_input(NeuralError::invalid_argument(missing_covariate_message(spec.name, row)).display());
      return *v;
    }
  }
  return 0.0;
}

// Known-future covariates are searched before the series' statics. A missing event is 0, while a
// missing regressor is an error, because its value cannot be assumed at a future step.
NeuralResult<double> evaluate_spec_at_step(
    const FutureFeatureSpec& spec, const common::DateTime& timestamp, const forecast::Covariates* known,
    const forecast::Covariates* statics, const std::map<std::string, std::optional<std::string>>& conditions) {
  switch (spec.kind) {
    case FutureFeatureSpec::Kind::Seasonality:
      return apply_seasonality_condition(spec, seasonal_term(spec, timestamp), known, statics, conditions);
    case FutureFeatureSpec::Kind::Event:
    case FutureFeatureSpec::Kind::Regressor: {
      const double* v = find_covariate(known, spec.name);
      if (v == nullptr) v = find_covariate(statics, spec.name);
      if (v != nullptr) return *v;
      if (spec.kind == FutureFeatureSpec::Kind::Event) return 0.0;
      return neural_invalid_input(
          fmt::format("future regressor '{}' requires known future covariates for prediction", spec.name));
    }
  }
  return 0.0;
}

// Regressors are taken in config order, and absent ones are skipped, so the row can be shorter
// than the sum of the lag counts. Example: lag count 3 with a list [a, b] gives [a, b].
std::vector<double> lagged_regressor_input_row(const NeuralPanelConfig& config,
                                               const std::map<std::string, std::vector<double>>& runs) {
  std::vector<double> out;
  for (const auto& [name, c] : config.lagged_regressors) {
    const auto it = runs.find(name);
    if (it == runs.end()) continue;
    const auto& v = it->second;
    const std::size_t take = std::min<std::size_t>(c, v.size());
    out.insert(out.end(), v.end() - static_cast<std::ptrdiff_t>(take), v.end());
  }
  return out;
}

namespace {

// The columns a row's own covariates value (`row_specs`), and for each
// column its place there or, for a series constant, its index among them.
struct ColumnSources {
  // The specs valued from each row's own covariates, in design order with the constant columns
  // dropped.
  std::vector<FutureFeatureSpec> row_specs;
  std::vector<std::size_t> row_column;                  // per column; npos for a constant
  std::vector<std::size_t> constant;                    // per column; npos for a row column
  const SeriesConstantCovariates* constants = nullptr;  // null when every column is a row column
};

// Fills one series' targets, target tail, lag runs, window range and feature matrix.
// `series_index` selects the series' row in the constants table.
NeuralResult<void> design_series(PanelSeriesDesign& s, std::size_t series_index, const NeuralPanelConfig& config,
                                 std::span<const FutureFeatureSpec> specs, const ColumnSources& sources,
                                 std::span<const std::pair<std::string, std::size_t>> lagged) {
  const std::size_t n = s.rows.size();
  const std::size_t n_lags = config.n_lags, n_forecasts = config.n_forecasts;
  const std::size_t length = n_lags + n_forecasts;
  if (n < length)
    return neural_invalid(fmt::format("series '{}' needs at least {} rows for n_lags={} and n_forecasts={}",
                                      s.series_id, length, n_lags, n_forecasts));
  s.targets.resize(n);
  for (std::size_t i = 0; i < n; ++i) s.targets[i] = s.rows[i]->target;
  // With n_lags 0 the tail still keeps the last target.
  const std::size_t tail = std::max<std::size_t>(n_lags, 1);
  s.target_tail.assign(s.targets.end() - static_cast<std::ptrdiff_t>(tail), s.targets.end());

  std::size_t longest = 0;
  for (const auto& [name, c] : lagged) longest = std::max(longest, c);
  // first_window is chosen so that the first window's longest lag run starts at row 0. Example:
  // n_lags 3, a regressor with 5 lags gives first_window 2; window t reads rows t-2..t+2, so t=2
  // reads rows 0..4.
  s.first_window = longest > n_lags ? longest - n_lags : 0;
  // Example: n 20, n_lags 3, n_forecasts 2 (length 5), first_window 2 gives 20 - 5 - 2 + 1 = 14
  // windows, starting at rows 2..15; the last one covers rows 15..19.
  s.window_count = s.first_window + length <= n ? n - length - s.first_window + 1 : 0;

  // Window w reads the lag runs of rows below start + n_lags, then values
  // the rows it covers that no earlier window did. The lag runs are walked
  // here, stopping at the first bad value; the covered rows, one range from
  // the first window's start to the series' end, are valued together, and
  // whichever failure a window-by-window walk meets first is the error.
  const std::size_t columns = specs.size();
  // Zero-filled, so rows that no lag run reads stay 0.
  s.lagged.assign(lagged.size(), std::vector<double>(n, 0.0));
  std::vector<std::size_t> lag_done(lagged.size(), 0);  // rows below this are valued
  std::optional<std::size_t> lag_failure_window;
  std::optional<NeuralError> lag_failure;
  for (std::size_t w = 0; w < s.window_count && !lag_failure; ++w) {
    const std::size_t t = s.first_window + w;
    for (std::size_t g = 0; g < lagged.size() && !lag_failure; ++g) {
      const auto& [name, c] = lagged[g];
      // t + n_lags - c cannot wrap because t >= first_window >= c - n_lags. Starting at lag_done
      // reads each row at most once per regressor across overlapping windows.
      const std::size_t from = std::max(t + n_lags - c, lag_done[g]);
      for (std::size_t r = from; r < t + n_lags; ++r) {
        const auto& row = *s.rows[r];
        const auto it = row.covariates.find(name);
        // A missing or NaN value stops both loops; the failing window is kept so it can be
        // compared against feature failures below.
        if (it == row.covariates.end() || std::isnan(it->second)) {
          lag_failure = NeuralError::invalid_argument(it == row.covariates.end() ? missing_covariate_message(name, row)
                                                                                 : nan_covariate_message(name, row));
          lag_failure_window = w;
          break;
        }
        s.lagged[g][r] = it->second;
      }
      lag_done[g] = std::max(lag_done[g], t + n_lags);
    }
  }
  // With no windows nothing is valued and the series succeeds with an all-zero matrix.
  if (s.window_count == 0) {
    s.features.assign(n * columns, 0.0);
    return {};
  }
  // Rows past the lag failure's window are never reached by the walk.
  const std::size_t first = s.first_window;
  // After a lag failure in window w, only rows up to that window's end are valued. Example: first
  // 2, w 4, length 5 values rows 2..10 (last = 11).
  const std::size_t last = lag_failure ? std::min(n, first + *lag_failure_window + length) : n;
  // s.rows points at consecutive frame rows, so the first pointer and a count span them. With
  // constants present, only the narrow row specs are valued.
  auto values = future_feature_rows_at(std::span<const forecast::ForecastRow>(s.rows[first], last - first),
                                       sources.constants ? std::span<const FutureFeatureSpec>(sources.row_specs) : specs,
                                       config);
  if (!values) {
    // The window that first covers the failing row.
    const std::size_t r = first + values.error().row;
    // The first window whose end reaches row r. Example: first 2, length 5, r = 9 gives 9 + 1 - 2
    // - 5 = 3, the window starting at row 5 and covering 5..9. Rows before the first window's end
    // map to window 0.
    const std::size_t window = r + 1 >= first + length ? r + 1 - first - length : 0;
    // A feature failure wins only in a strictly earlier window; in the same window the lag failure
    // is reported, since a window reads its lag runs before its covered rows.
    if (!lag_failure || window < *lag_failure_window) return std::unexpected(std::move(values.error().error));
  }
  if (lag_failure) return std::unexpected(std::move(*lag_failure));
  // Each output column takes either its row value at row_column[j] or the series constant at
  // constant[j]. Rows below first stay 0.
  if (sources.constants != nullptr) {
    // The row columns spread into place beside the series' constants.
    const std::size_t narrow = sources.row_specs.size();
    s.features.assign(n * columns, 0.0);
    for (std::size_t i = 0; i < last - first; ++i) {
      double* out = s.features.data() + (first + i) * columns;
      const double* in = values->data() + i * narrow;
      for (std::size_t j = 0; j < columns; ++j)
        out[j] = sources.constant[j] == std::string::npos ? in[sources.row_column[j]]
                                                          : sources.constants->at(series_index, sources.constant[j]);
    }
    return {};
  }
  // Here last == n, because a lag failure has already returned, so with first 0 the valued rows
  // are the whole matrix and can be moved in.
  if (first == 0) {
    s.features = *std::move(values);
  } else {
    s.features.assign(n * columns, 0.0);
    std::copy(values->begin(), values->end(), s.features.begin() + static_cast<std::ptrdiff_t>(first * columns));
  }
  return {};
}

}  // namespace

// Binary search, so `names` must be sorted ascending.
std::optional<std::size_t> SeriesConstantCovariates::find(std::string_view name) const {
  const auto it = std::lower_bound(names.begin(), names.end(), name);
  if (it == names.end() || *it != name) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

NeuralResult<PanelDesign> build_panel_design(const forecast::ForecastFrame& frame, const NeuralPanelConfig& config,
                                             const SeriesConstantCovariates* constants) {
  // Validation takes a mutable reference, so it runs on a copy, and everything after reads the
  // checked copy.
  NeuralPanelConfig checked = config;
  OSTREL_TRY_VOID(validate_neural_panel_config(checked));
  PanelDesign d;
  {
    // Every row holds one value per feature column.
    std::uint64_t columns = 2 * (checked.daily_fourier_order + checked.weekly_fourier_order +
                                 checked.yearly_fourier_order);
    for (const auto& [name, s] : checked.custom_seasonalities) columns += 2 * s.order;
    if (!common::fits_in_memory(frame.rows.size(), columns * sizeof(double)))
      return neural_invalid(fmt::format(
          "{} seasonality feature columns for {} rows need more memory than this machine has", columns,
          frame.rows.size()));
  }
  d.specs = build_feature_specs(checked);
  d.feature_names = feature_spec_names(d.specs);
  d.n_lags = checked.n_lags;
  d.n_forecasts = checked.n_forecasts;
  for (const auto& [name, c] : checked.lagged_regressors) d.lagged_regressors.emplace_back(name, c);

  // One pass over the sorted rows gives every series' run.
  const auto& rows = frame.rows;
  // Only consecutive rows are joined, so each series' rows must already be contiguous in the
  // frame; a series id that recurs after another id starts a second entry.
  for (std::size_t i = 0; i < rows.size();) {
    std::size_t j = i;
    PanelSeriesDesign s;
    s.series_id = rows[i].series_id;
    while (j < rows.size() && rows[j].series_id == rows[i].series_id) s.rows.push_back(&rows[j++]);
    d.series_ids.push_back(s.series_id);
    d.series.push_back(std::move(s));
    i = j;
  }

  ColumnSources sources;
  sources.row_column.assign(d.specs.size(), std::string::npos);
  sources.constant.assign(d.specs.size(), std::string::npos);
  // A column reads the constants only when constants are given, the column is a regressor, and its
  // name is listed there. The constants pointer is set only then, so it stays null when every
  // column is a row column.
  for (std::size_t j = 0; j < d.specs.size(); ++j) {
    const auto k = constants != nullptr && d.specs[j].kind == FutureFeatureSpec::Kind::Regressor
                       ? constants->find(d.specs[j].name)
                       : std::nullopt;
    if (k) {
      sources.constant[j] = *k;
      sources.constants = constants;
    } else {
      sources.row_column[j] = sources.row_specs.size();
      sources.row_specs.push_back(d.specs[j]);
    }
  }

  // Blocks of 4 series run on the pool. Once a series fails, higher-indexed series are skipped,
  // and the ordered scan of outcomes returns the lowest-indexed error.
  const std::size_t count = d.series.size();
  std::vector<NeuralResult<void>> outcomes(count);
  common::LowestFailure failure(count);
  common::for_blocks(count, 4, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (failure.after_failure(i)) return;
      outcomes[i] = design_series(d.series[i], i, checked, d.specs, sources, d.lagged_regressors);
      if (!outcomes[i]) failure.note(i);
    }
  });
  for (auto& o : outcomes)
    if (!o) return std::unexpected(std::move(o.error()));

  // Windows are listed series by series with ascending starts, beginning at each series'
  // first_window.
  std::size_t total = 0;
  for (const auto& s : d.series) total += s.window_count;
  d.windows.reserve(total);
  for (std::size_t i = 0; i < count; ++i)
    for (std::size_t w = 0; w < d.series[i].window_count; ++w) d.windows.push_back({i, d.series[i].first_window + w});
  return d;
}

}  // namespace ostrel::neural
