// Small per-series and per-row routines of the neural forecasters' fits:
// rows per series, last rows, standardised tails, lagged covariate windows,
// least-squares feature effects with a small ridge, seed-derived starting
// offsets and batched network passes. Results come back in input order
// (series ids as given, maps in ascending key order) whatever the pool does.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "forecast/data/frame.hpp"
#include "neural/error.hpp"
#include "neural/forecasting/neural_panel/config.hpp"
#include "neural/layers.hpp"

namespace ostrel::neural {

struct SeriesRows {
  std::string series_id;
  std::vector<forecast::ForecastRow> rows;
};
struct SeriesLastRow {
  std::string series_id;
  forecast::ForecastRow row;
};
struct SeriesRowCount {
  std::string series_id;
  std::uint64_t count = 1;
};
struct KeyedValues {
  std::string key;
  std::vector<double> values;
};
struct FeatureEffect {
  std::string name;
  double value = 0.0;
};
struct KeyOffset {
  std::string key;
  double value = 0.0;
};
using CovariateWindow = std::pair<std::string, std::vector<std::optional<double>>>;

std::vector<SeriesRows> collect_series_rows(const forecast::ForecastFrame& frame,
                                            std::span<const std::string> series_ids);
// The same rows moved out of a frame the caller gives up (an id listed
// twice gets its rows the first time only).
std::vector<SeriesRows> collect_series_rows(forecast::ForecastFrame&& frame, std::span<const std::string> series_ids);
// Ids without rows count 1, so a count can divide.
std::vector<SeriesRowCount> series_row_counts(const forecast::ForecastFrame& frame,
                                              std::span<const std::string> series_ids);
// Ids without rows are dropped.
std::vector<SeriesLastRow> last_series_rows(const forecast::ForecastFrame& frame,
                                            std::span<const std::string> series_ids);
std::vector<SeriesLastRow> last_series_rows(const forecast::ForecastFrame& frame,
                                            std::vector<std::string>&& series_ids);

std::vector<KeyedValues> standardize_series_values(const std::map<std::string, std::vector<double>>& values,
                                                   const StandardScaler& scaler);

// Per covariate name: the last min(w, rows) rows' values (none where a row
// lacks the covariate).
std::vector<CovariateWindow> lagged_covariate_windows(const std::map<std::string, std::uint64_t>& windows,
                                                      std::span<const forecast::ForecastRow* const> rows);
std::vector<std::pair<std::string, std::vector<CovariateWindow>>> series_lagged_covariates(
    const forecast::ForecastFrame& frame, std::span<const std::string> series_ids,
    const std::map<std::string, std::uint64_t>& windows);

// numerator / (denominator + 1e-6) for each feature; a feature whose denominator does
// not lift the sum above 1e-6 yields nothing, and neither does a NaN denominator
// (the fit keeps no weight it cannot compare).
std::vector<FeatureEffect> global_feature_effects(std::span<const FutureFeatureSpec> specs,
                                                  std::span<const double> denominators,
                                                  std::span<const double> numerators);
// As above with local_l2 added; a missing denominator counts as 0.
std::vector<FeatureEffect> local_feature_effects(std::span<const FutureFeatureSpec> specs,
                                                 std::span<const double> denominators,
                                                 std::span<const double> numerators, const NeuralPanelConfig& config);
std::vector<std::pair<std::string, std::vector<FeatureEffect>>> series_local_feature_effects(
    std::span<const FutureFeatureSpec> specs, const NeuralPanelConfig& config,
    const std::map<std::string, std::vector<double>>& numerators,
    const std::map<std::string, std::vector<double>>& denominators);

// sin((s + 1)(k + 1) factor) * 0.01 for the k-th key.
std::vector<KeyOffset> initial_key_offsets(std::span<const std::string> keys, std::uint64_t seed, double factor);
// The same values by position only, for lists without keys.
std::vector<double> initial_offsets(std::size_t count, std::uint64_t seed, double factor);

// For each feature, the map entry of its name (none when absent), in feature order.
template <class V>
std::vector<const V*> resolve_feature_spec_refs(const std::map<std::string, V>& values,
                                                std::span<const FutureFeatureSpec> specs) {
  std::vector<const V*> out;
  out.reserve(specs.size());
  for (const auto& spec : specs) {
    const auto it = values.find(spec.name);
    out.push_back(it == values.end() ? nullptr : &it->second);
  }
  return out;
}
template <class V>
std::vector<std::pair<std::string, std::vector<const V*>>> resolve_series_feature_refs(
    const std::map<std::string, std::map<std::string, V>>& values, std::span<const FutureFeatureSpec> specs) {
  std::vector<std::pair<std::string, std::vector<const V*>>> out;
  out.reserve(values.size());
  for (const auto& [key, inner] : values) out.emplace_back(key, resolve_feature_spec_refs(inner, specs));
  return out;
}

// The engineered future features of every training row, row-major (one value
// per feature, through evaluate_spec_at_row); the first failing row's core
// error becomes InvalidArgument carrying its display text. A covariate a
// feature reads that holds NaN is refused first, with nan_covariate_message:
// the fit will not carry a missing value into its weights. Each row's
// covariates are looked up once per feature.
NeuralResult<std::vector<double>> future_feature_rows(std::span<const forecast::ForecastRow> rows,
                                                      std::span<const FutureFeatureSpec> specs,
                                                      const NeuralPanelConfig& config);
// As above, with the position of the first failing row (rows.size() when
// none fails) beside its error, for callers that order it among their own.
struct FeatureRowsFailure {
  std::size_t row = 0;
  NeuralError error;
};
std::expected<std::vector<double>, FeatureRowsFailure> future_feature_rows_at(
    std::span<const forecast::ForecastRow> rows, std::span<const FutureFeatureSpec> specs,
    const NeuralPanelConfig& config);

// run_mlp_forward per row, in order; the first failure unchanged.
NeuralResult<std::vector<std::vector<double>>> forward_rows(const MlpState& state,
                                                            std::span<const std::vector<double>> rows,
                                                            const accelerator::BackendSelection& selection);

}  // namespace ostrel::neural
