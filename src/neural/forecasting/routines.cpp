/*
 * Serves the neural forecasters' per-series and per-row fit steps: grouping a frame's rows by
 * series id, counting them, taking each series' last row or covariate tail, standardising values,
 * turning ridge sums into feature effects, deriving small seed-based offsets, and building
 * engineered feature rows and network outputs. Every frame-reading routine first builds a
 * RoutineSeriesIndex in one pass, then answers each requested id with a lookup, running the per-id
 * or per-row work through the common pool helpers. Feature-row building precomputes each seasonal
 * column's condition once, fills a row-major matrix in parallel, and reports the lowest failing
 * row.
 */
#include "neural/forecasting/routines.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "common/pool.hpp"
#include "neural/forecasting/neural_panel/design.hpp"

namespace ostrel::neural {

namespace {

// The rows of every series in frame order, gathered in one pass over the
// frame: scanning the frame once per requested id would cost ids x rows.
// Frames usually hold each series in one run of rows, so the id is looked up
// once per run, not once per row.
class RoutineSeriesIndex {
 public:
  // Walks the frame in runs of equal series_id, doing one map lookup per run. A series split over
  // several runs is appended run by run, so its list stays in frame order: ids A,A,B,A give A →
  // rows 0,1,3.
  explicit RoutineSeriesIndex(const forecast::ForecastFrame& frame) {
    const auto& all = frame.rows;
    for (std::size_t begin = 0; begin < all.size();) {
      std::size_t end = begin + 1;
      while (end < all.size() && all[end].series_id == all[begin].series_id) ++end;
      auto& list = rows_[all[begin].series_id];
      for (std::size_t i = begin; i < end; ++i) list.push_back(&all[i]);
      begin = end;
    }
  }
  // An id absent from the frame yields an empty span, so callers see zero rows rather than an
  // error.
  std::span<const forecast::ForecastRow* const> rows(std::string_view id) const {
    const auto it = rows_.find(id);
    if (it == rows_.end()) return {};
    return it->second;
  }

 private:
  // Keys are views of the series_id strings held in the frame's rows; values point at those rows,
  // so the index is only usable while the frame and its rows stay in place.
  std::unordered_map<std::string_view, std::vector<const forecast::ForecastRow*>> rows_;
};

}  // namespace

// Copies each requested series' rows; an id asked for twice gets two full copies, and an unknown
// id gets an empty row list.
std::vector<SeriesRows> collect_series_rows(const forecast::ForecastFrame& frame,
                                            std::span<const std::string> series_ids) {
  const RoutineSeriesIndex index(frame);
  return common::map_indices<SeriesRows>(series_ids.size(), [&](std::size_t i) {
    SeriesRows out{series_ids[i], {}};
    const auto rows = index.rows(series_ids[i]);
    out.rows.reserve(rows.size());
    for (const auto* r : rows) out.rows.push_back(*r);
    return out;
  });
}

// Rows are moved out instead of copied, so each series may be drained only once.
std::vector<SeriesRows> collect_series_rows(forecast::ForecastFrame&& frame, std::span<const std::string> series_ids) {
  const RoutineSeriesIndex index(frame);
  // taken[i] marks the first position of each distinct id. With ids {a, b, a}, taken is {1, 1, 0},
  // so the second a returns an empty SeriesRows instead of moving already-moved rows.
  std::vector<char> taken(series_ids.size(), 0);
  {
    std::unordered_map<std::string_view, std::size_t> first;
    for (std::size_t i = 0; i < series_ids.size(); ++i)
      if (first.emplace(series_ids[i], i).second) taken[i] = 1;
  }
  return common::map_indices<SeriesRows>(series_ids.size(), [&](std::size_t i) {
    SeriesRows out{series_ids[i], {}};
    if (!taken[i]) return out;
    const auto rows = index.rows(series_ids[i]);
    out.rows.reserve(rows.size());
    // The frame is the caller's to give up: its rows are not const objects.
    for (const auto* r : rows) out.rows.push_back(std::move(const_cast<forecast::ForecastRow&>(*r)));
    return out;
  });
}

// Each count is the series' row count, floored at 1 by std::max: an unknown id reports 1, not 0,
// so the count is safe to divide by.
std::vector<SeriesRowCount> series_row_counts(const forecast::ForecastFrame& frame,
                                              std::span<const std::string> series_ids) {
  const RoutineSeriesIndex index(frame);
  return common::map_indices<SeriesRowCount>(series_ids.size(), [&](std::size_t i) {
    const auto n = index.rows(series_ids[i]).size();
    return SeriesRowCount{series_ids[i], std::max<std::uint64_t>(n, 1)};
  });
}

// Collected as optionals first so per-id work can run through the pool; the sequential pass then
// drops ids without rows while keeping the remaining ids in request order.
std::vector<SeriesLastRow> last_series_rows(const forecast::ForecastFrame& frame,
                                            std::span<const std::string> series_ids) {
  const RoutineSeriesIndex index(frame);
  auto found = common::map_indices<std::optional<SeriesLastRow>>(
      series_ids.size(), [&](std::size_t i) -> std::optional<SeriesLastRow> {
        const auto rows = index.rows(series_ids[i]);
        if (rows.empty()) return std::nullopt;
        return SeriesLastRow{series_ids[i], *rows.back()};
      });
  std::vector<SeriesLastRow> out;
  for (auto& f : found)
    if (f) out.push_back(std::move(*f));
  return out;
}

// Takes ownership of the ids so the span passed on refers to storage that lives for the whole
// call.
std::vector<SeriesLastRow> last_series_rows(const forecast::ForecastFrame& frame,
                                            std::vector<std::string>&& series_ids) {
  std::vector<std::string> ids = std::move(series_ids);
  return last_series_rows(frame, std::span<const std::string>(ids));
}

// Output follows the map's ascending key order. Each value becomes (v - mean) / scale: with mean
// 10 and scale 2, 14 becomes 2.0.
std::vector<KeyedValues> standardize_series_values(const std::map<std::string, std::vector<double>>& values,
                                                   const StandardScaler& scaler) {
  std::vector<KeyedValues> out;
  out.reserve(values.size());
  for (const auto& [key, list] : values) {
    KeyedValues kv{key, {}};
    kv.values.reserve(list.size());
    for (const double v : list) kv.values.push_back((v - scaler.mean) / scaler.scale);
    out.push_back(std::move(kv));
  }
  return out;
}

// One window per covariate name, in the map's key order, each listing oldest to newest.
std::vector<CovariateWindow> lagged_covariate_windows(const std::map<std::string, std::uint64_t>& windows,
                                                      std::span<const forecast::ForecastRow* const> rows) {
  std::vector<CovariateWindow> out;
  out.reserve(windows.size());
  for (const auto& [name, w] : windows) {
    // A window wider than the history is cut to the available rows. With w = 3 and 5 rows, rows 2,
    // 3 and 4 are read; with w = 0 the window is empty.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(w, rows.size()));
    std::vector<std::optional<double>> values;
    values.reserve(take);
    for (std::size_t i = rows.size() - take; i < rows.size(); ++i) {
      const auto it = rows[i]->covariates.find(name);
      // A row lacking the covariate contributes nullopt, so positions stay aligned with rows.
      values.push_back(it == rows[i]->covariates.end() ? std::nullopt : std::optional<double>(it->second));
    }
    out.emplace_back(name, std::move(values));
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<CovariateWindow>>> series_lagged_covariates(
    const forecast::ForecastFrame& frame, std::span<const std::string> series_ids,
    const std::map<std::string, std::uint64_t>& windows) {
  using Item = std::pair<std::string, std::vector<CovariateWindow>>;
  const RoutineSeriesIndex index(frame);
  // An id without rows still gets an entry, each of whose windows is empty.
  return common::map_indices<Item>(series_ids.size(), [&](std::size_t i) {
    const auto rows = index.rows(series_ids[i]);
    return Item{series_ids[i], lagged_covariate_windows(windows, rows)};
  });
}

namespace {

// numerators must hold at least specs.size() values; a short denominators span counts its missing
// entries as 0.
std::vector<FeatureEffect> effects(std::span<const FutureFeatureSpec> specs, std::span<const double> denominators,
                                   std::span<const double> numerators, double extra) {
  std::vector<FeatureEffect> out;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // Example: denominator 2, extra 0.5 gives d = 2.500001, and a numerator of 5 yields an effect
    // just under 2.0.
    const double d = (i < denominators.size() ? denominators[i] : 0.0) + extra + 1e-6;
    // The negated comparison also rejects NaN. A zero denominator with no extra gives exactly 1e-6
    // and is skipped, as is any negative sum.
    if (!(d > 1e-6)) continue;
    out.push_back(FeatureEffect{specs[i].name, numerators[i] / d});
  }
  return out;
}

}  // namespace

std::vector<FeatureEffect> global_feature_effects(std::span<const FutureFeatureSpec> specs,
                                                  std::span<const double> denominators,
                                                  std::span<const double> numerators) {
  return effects(specs, denominators, numerators, 0.0);
}

std::vector<FeatureEffect> local_feature_effects(std::span<const FutureFeatureSpec> specs,
                                                 std::span<const double> denominators,
                                                 std::span<const double> numerators, const NeuralPanelConfig& config) {
  // Adds local_l2 to every denominator, so a feature with denominator 0 survives only when
  // local_l2 is positive.
  return effects(specs, denominators, numerators, config.local_l2);
}

std::vector<std::pair<std::string, std::vector<FeatureEffect>>> series_local_feature_effects(
    std::span<const FutureFeatureSpec> specs, const NeuralPanelConfig& config,
    const std::map<std::string, std::vector<double>>& numerators,
    const std::map<std::string, std::vector<double>>& denominators) {
  std::vector<std::pair<std::string, std::vector<FeatureEffect>>> out;
  out.reserve(numerators.size());
  // Stands in for a key that has numerators but no denominators, making every denominator of that
  // key 0.
  static const std::vector<double> kNone;
  // Iterates the numerator map, so output is in key order and keys found only in denominators are
  // ignored.
  for (const auto& [key, num] : numerators) {
    const auto it = denominators.find(key);
    const auto& den = it == denominators.end() ? kNone : it->second;
    out.emplace_back(key, local_feature_effects(specs, den, num, config));
  }
  return out;
}

std::vector<double> initial_offsets(std::size_t count, std::uint64_t seed, double factor) {
  std::vector<double> out;
  out.reserve(count);
  // Offsets follow sin((seed + 1)(k + 1) factor) * 0.01, so they lie within ±0.01. With seed 0 and
  // factor 1, k = 0 gives sin(1) * 0.01 ≈ 0.0084. Seeds above 2^53 can round to the same double.
  const double s1 = static_cast<double>(seed) + 1.0;
  for (std::size_t k = 0; k < count; ++k) out.push_back(std::sin(s1 * (static_cast<double>(k) + 1.0) * factor) * 0.01);
  return out;
}

std::vector<KeyOffset> initial_key_offsets(std::span<const std::string> keys, std::uint64_t seed, double factor) {
  // Reuses initial_offsets so a keyed list and an unkeyed list of the same length get identical
  // values by position.
  const std::vector<double> values = initial_offsets(keys.size(), seed, factor);
  std::vector<KeyOffset> out;
  out.reserve(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k) out.push_back(KeyOffset{keys[k], values[k]});
  return out;
}

namespace {

// The condition covariate of a seasonal column, if it has one.
const std::string* seasonal_condition(const FutureFeatureSpec& spec, const NeuralPanelConfig& config) {
  // An explicit condition name wins. Otherwise the config's custom_seasonality_conditions is
  // consulted; a nullptr result means the column evaluates unconditionally.
  if (spec.condition_name) return &*spec.condition_name;
  // The second ':'-separated field of the column name names the seasonality.
  const std::string_view name = spec.name;
  const auto first = name.find(':');
  const std::string_view rest = first == std::string_view::npos ? std::string_view{} : name.substr(first + 1);
  // For a name such as x:weekly:3, rest is weekly:3 and the looked-up field is weekly.
  const auto it = config.custom_seasonality_conditions.find(std::string(rest.substr(0, rest.find(':'))));
  return it != config.custom_seasonality_conditions.end() && it->second ? &*it->second : nullptr;
}

// One feature at one row. Events and regressors are their covariate, found
// once; a seasonal column checks its condition covariate, then evaluates.
NeuralResult<double> feature_value(const FutureFeatureSpec& spec, const std::string* condition,
                                   const forecast::ForecastRow& row, const NeuralPanelConfig& config) {
  // Events and regressors read their covariate directly; a missing event counts as 0, while a
  // missing regressor is an error.
  if (spec.kind != FutureFeatureSpec::Kind::Seasonality) {
    const auto it = row.covariates.find(spec.name);
    if (it == row.covariates.end()) {
      if (spec.kind == FutureFeatureSpec::Kind::Event) return 0.0;
      return neural_invalid(
          boosting::CoreError::invalid_input(NeuralError::invalid_argument(missing_covariate_message(spec.name, row)).display())
              .display());
    }
    if (std::isnan(it->second)) return neural_invalid(nan_covariate_message(spec.name, row));
    return it->second;
  }
  // Only a present NaN condition is refused here; an absent condition covariate is left to
  // evaluate_spec_at_row.
  if (condition != nullptr)
    if (const auto it = row.covariates.find(*condition); it != row.covariates.end() && std::isnan(it->second))
      return neural_invalid(nan_covariate_message(*condition, row));
  auto v = evaluate_spec_at_row(spec, row, config);
  if (!v) return neural_invalid(v.error().display());
  return *v;
}

}  // namespace

std::expected<std::vector<double>, FeatureRowsFailure> future_feature_rows_at(
    std::span<const forecast::ForecastRow> rows, std::span<const FutureFeatureSpec> specs,
    const NeuralPanelConfig& config) {
  const std::size_t columns = specs.size();
  // Resolved once per column rather than once per row; the pointers refer into specs or config,
  // which must outlive the loop.
  std::vector<const std::string*> conditions(columns, nullptr);
  for (std::size_t j = 0; j < columns; ++j)
    if (specs[j].kind == FutureFeatureSpec::Kind::Seasonality) conditions[j] = seasonal_condition(specs[j], config);
  std::vector<double> out(rows.size() * columns);
  common::LowestFailure failed(rows.size());
  std::vector<std::optional<NeuralError>> errors(rows.size());
  // Each task writes only its own slice of out and its own errors slot, so tasks share no written
  // state.
  common::parallel_for(rows.size(), [&](std::size_t i) {
    if (failed.after_failure(i)) return;
    double* row = out.data() + i * columns;
    for (std::size_t j = 0; j < columns; ++j) {
      auto v = feature_value(specs[j], conditions[j], rows[i], config);
      if (!v) {
        errors[i] = std::move(v.error());
        failed.note(i);
        return;
      }
      row[j] = *v;
    }
  });
  // Scanning in index order returns the lowest-indexed recorded error, so the reported row does
  // not depend on task scheduling.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (errors[i]) return std::unexpected(FeatureRowsFailure{i, std::move(*errors[i])});
  return out;
}

NeuralResult<std::vector<double>> future_feature_rows(std::span<const forecast::ForecastRow> rows,
                                                      std::span<const FutureFeatureSpec> specs,
                                                      const NeuralPanelConfig& config) {
  auto out = future_feature_rows_at(rows, specs, config);
  // Drops the row position and keeps only the error.
  if (!out) return std::unexpected(std::move(out.error().error));
  return *std::move(out);
}

// Rows run one at a time in input order; the first failing row ends the call and discards earlier
// outputs.
NeuralResult<std::vector<std::vector<double>>> forward_rows(const MlpState& state,
                                                            std::span<const std::vector<double>> rows,
                                                            const accelerator::BackendSelection& selection) {
  std::vector<std::vector<double>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto r = run_mlp_forward(state, row, selection);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace ostrel::neural
