/*
 * Builds read-only JSON reports of a fitted panel forecaster: future quantile paths, a per-step
 * split of the forecast and a per-training-row split of the fit. Both splits add the trend, the
 * feature terms from decompose_feature_terms and the outputs of the autoregressive and
 * lagged-covariate networks (via network_output), all in standardised units. They map back to
 * target units only at the end, as value * scale + mean. The history report runs series in
 * parallel blocks, with one result slot and one error slot per series.
 */
#include "neural/forecasting/neural_panel/components.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json/json.hpp"
#include "common/memory.hpp"
#include "common/pool.hpp"
#include "common/time/text.hpp"
#include "forecast/time/frequency.hpp"
#include "neural/forecasting/neural_panel/design.hpp"
#include "neural/forecasting/neural_panel/quantiles.hpp"
#include "neural/layers.hpp"

namespace ostrel::neural {

namespace json = common::json;

// Runs forecast_quantile_paths with no known-future covariates, so any error it returns is passed
// on unchanged.
NeuralResult<std::string> neural_panel_quantiles_json(const NeuralPanelForecaster& forecaster,
                                                                     std::uint64_t horizon) {
  OSTREL_TRY(const auto paths, forecast_quantile_paths(forecaster, horizon, nullptr));
  std::vector<json::Value::Member> series;
  series.reserve(paths.size());
  // Each series id becomes one member of "series", and members follow the iteration order of the
  // returned paths.
  for (const auto& [id, rows] : paths) series.emplace_back(id, json::to_value(rows));
  return json::Value::object({
                                 {"quantile_levels", json::to_value(forecaster.config.quantiles)},
                                 {"series", json::Value::object(std::move(series))},
                             })
      .to_pretty();
}

namespace {

using M = json::Value::Member;

// Totals are in standardised units. Map entries are scale times the same term, without the mean,
// so they read as target-unit offsets.
struct FeatureTerms {
  double additive = 0.0;
  double multiplicative = 0.0;
  double multiplicative_weights = 0.0;  // the sum of x * coefficient, before the trend
  std::vector<M> additive_map;
  std::vector<M> multiplicative_map;
};

// The feature contributions at one timestamp (totals standardised, maps in
// target units; a later spec of the same name replaces the earlier entry).
NeuralResult<FeatureTerms> decompose_feature_terms(const NeuralPanelForecaster& f, const std::string& id,
                                                                  const common::DateTime& t, double trend,
                                                                  double scale, const forecast::Covariates* known_row,
                                                                  const forecast::Covariates* statics) {
  FeatureTerms out;
  // Fetched once per call; every spec's coefficient below uses these series-local weights.
  const SeriesFeatureWeights local = series_feature_weights(f, id);
  for (std::size_t j = 0; j < f.future_feature_specs.size(); ++j) {
    const auto& spec = f.future_feature_specs[j];
    // The first spec that fails to evaluate aborts the whole decomposition.
    auto x = evaluate_spec_at_step(spec, t, known_row, statics, f.config.custom_seasonality_conditions);
    if (!x) return std::unexpected(std::move(x.error()));
    const double c = panel_feature_coefficient(f, j, local);
    // For example, an additive spec with x = 2 and c = 0.5 adds 1.0 to the total. A multiplicative
    // one with x = 1, c = 0.2 and trend = 3 adds 0.6 to the total and 0.2 to
    // multiplicative_weights.
    if (spec.component_mode == PanelComponentMode::Additive) {
      out.additive += *x * c;
      out.additive_map.emplace_back(spec.name, json::Value::number(scale * *x * c));
    } else {
      const double v = *x * trend * c;
      out.multiplicative += v;
      out.multiplicative_weights += *x * c;
      out.multiplicative_map.emplace_back(spec.name, json::Value::number(scale * v));
    }
  }
  return out;
}

// One network's output for a series (Q x n_forecasts zeros without a network).
NeuralResult<std::vector<double>> network_output(const NeuralPanelForecaster& f,
                                                                const std::optional<MlpState>& net,
                                                                const std::vector<double>& row) {
  // Without a network the row is ignored. The zeros have one block of Q values per forecast step,
  // the layout a trained network's output is indexed with.
  if (!net) return std::vector<double>(f.config.quantiles.size() * f.config.n_forecasts, 0.0);
  auto out = run_mlp_forward(*net, row, f.config.backend);
  // Backend failures are rewrapped by panel_refusal instead of being returned as they are.
  if (!out) return std::unexpected(panel_refusal(std::move(out.error())));
  return *std::move(out);
}

}  // namespace

NeuralResult<std::string> neural_panel_components_json(const NeuralPanelForecaster& f,
                                                                      std::uint64_t horizon,
                                                                      const KnownFutureCovariates* known) {
  // The checks run in this order: horizon, fitted state, then the memory estimate. The first
  // failure is the error.
  if (horizon == 0) return neural_invalid_input("forecast horizon must be positive");
  if (!f.is_fitted()) return neural_invalid_input("NeuralPanelForecaster must be fit before predict");
  const std::size_t q = f.config.quantiles.size();
  // A step record holds about (Q + 8 + its feature names) values: refuse a
  // report this machine cannot hold before building any of it.
  const long double values = static_cast<long double>(f.series_ids.size()) * static_cast<long double>(horizon) *
                             static_cast<long double>(q + 8 + f.future_feature_specs.size());
  // For example, 10 series, horizon 100, Q = 3 and 5 features give 10 * 100 * 16 = 16000 values.
  // Those values times sizeof(json::Value) are compared with physical memory. The long double
  // product cannot wrap the way a 64-bit product could.
  if (values * sizeof(json::Value) > static_cast<long double>(common::physical_memory_bytes()))
    return neural_invalid_input(fmt::format(
        "components report of horizon {} for {} series needs more than this machine's memory", horizon,
        f.series_ids.size()));
  // Dereferenced only after the fitted check above.
  const StandardScaler scaler = *f.scaler;
  std::vector<M> series;
  for (const std::string& id : f.series_ids) {
    const auto last = f.last_rows.find(id);
    if (last == f.last_rows.end()) return neural_invalid_input(fmt::format("missing fitted timestamp tail for series '{}'", id));
    // A series without a recorded length is treated as length 1 (see n below).
    const auto len = f.series_lengths.find(id);
    std::vector<double> ar_row, covar_row;
    // When there is no network the input row stays empty and network_output returns zeros, so the
    // tail lookup is only required when the network exists.
    if (f.ar_net) {
      const auto it = f.target_tails.find(id);
      if (it == f.target_tails.end()) return neural_invalid_input(fmt::format("missing fitted target tail for series '{}'", id));
      OSTREL_TRY(ar_row, panel_ar_tail_input(f, id, it->second));
    }
    if (f.covar_net) {
      const auto it = f.lagged_covariate_tails.find(id);
      if (it == f.lagged_covariate_tails.end())
        return neural_invalid_input(fmt::format("missing fitted lagged covariate tail for series '{}'", id));
      covar_row = lagged_regressor_input_row(f.config, it->second);
    }
    OSTREL_TRY(const auto ar, network_output(f, f.ar_net, ar_row));
    OSTREL_TRY(const auto covar, network_output(f, f.covar_net, covar_row));
    // For example, n = 100 and h = 1 put the trend at position 100, just after the last training
    // index 99.
    const std::uint64_t n = len == f.series_lengths.end() ? 1 : len->second;
    const auto st = f.static_future_covariates.find(id);
    const forecast::Covariates* statics = st == f.static_future_covariates.end() ? nullptr : &st->second;
    std::vector<json::Value> records;
    for (std::uint64_t h = 1; h <= horizon; ++h) {
      // Step h is h frequency steps past the last fitted timestamp. A timestamp that cannot be
      // advanced ends the whole report.
      auto ts = forecast::advance_timestamp(*f.frequency, last->second.timestamp, h);
      if (!ts) return std::unexpected(panel_refusal(ts.error()));
      const forecast::Covariates* known_row = nullptr;
      if (known != nullptr)
        if (const auto it = known->find({id, *ts}); it != known->end()) known_row = &it->second;
      const double trend = panel_trend_value(f, id, n - 1 + h);
      OSTREL_TRY(auto terms, decompose_feature_terms(f, id, *ts, trend, scaler.scale, known_row, statics));
      // The outputs hold Q values per step, and the first value of step h's block is used. With Q
      // = 3, h = 2 reads index 3. Past the output's end (h beyond n_forecasts) the term is 0.
      const std::size_t at = q * (h - 1);
      const double a = at < ar.size() ? ar[at] : 0.0;
      const double c = at < covar.size() ? covar[at] : 0.0;
      // Summed in the order of the point forecast, so both agree bit for bit.
      const double median = trend * terms.multiplicative_weights + terms.additive + trend + (a + c);
      // Because "trend" below is reported with the mean and the other parts only scaled, trend +
      // additive_total + multiplicative_total + ar_component + lagged_regressor_component equals
      // this prediction.
      const double prediction = median * scaler.scale + scaler.mean;
      records.push_back(json::Value::object({
          M("additive_total", json::Value::number(terms.additive * scaler.scale)),
          M("ar_component", json::Value::number(a * scaler.scale)),
          M("feature_contributions",
            json::Value::object({M("additive", json::Value::object(std::move(terms.additive_map))),
                                 M("multiplicative", json::Value::object(std::move(terms.multiplicative_map)))})),
          M("horizon", json::Value::pos_int(h)),
          M("lagged_regressor_component", json::Value::number(c * scaler.scale)),
          M("median_scaled", json::Value::number(median)),
          M("multiplicative_total", json::Value::number(terms.multiplicative * scaler.scale)),
          M("prediction", json::Value::number(prediction)),
          M("quantiles", json::to_value(quantile_values(f.config.quantiles, prediction, f.quantile_output_order,
                                                        f.quantile_residual_diffs, scaler.scale))),
          M("timestamp", json::Value::string(common::key_text(*ts))),
          M("trend", json::Value::number(trend * scaler.scale + scaler.mean)),
      }));
    }
    series.emplace_back(id, json::Value::array(std::move(records)));
  }
  return json::Value::object({
                                 {"quantile_levels", json::to_value(f.config.quantiles)},
                                 {"series", json::Value::object(std::move(series))},
                             })
      .to_pretty();
}

namespace {

// The records of one series' training rows.
NeuralResult<std::vector<json::Value>> history_records(const NeuralPanelForecaster& f,
                                                                      const std::string& id) {
  // Each series must have stored training rows; otherwise the series fails with InvalidArgument.
  const auto fr = f.fitted_rows.find(id);
  if (fr == f.fitted_rows.end()) return neural_invalid_input(fmt::format("missing fitted rows for series '{}'", id));
  const auto& rows = fr->second;
  const StandardScaler scaler = *f.scaler;
  const std::uint64_t lags = f.config.n_lags;
  const auto st = f.static_future_covariates.find(id);
  const forecast::Covariates* statics = st == f.static_future_covariates.end() ? nullptr : &st->second;
  // Every row's trend and feature terms first: the network input of a row
  // leaves both out of its lag rows, as in the fit.
  std::vector<double> trends(rows.size());
  std::vector<FeatureTerms> row_terms;
  row_terms.reserve(rows.size());
  // Unlike the forecast report, the trend of row o sits at position o itself.
  for (std::size_t o = 0; o < rows.size(); ++o) {
    trends[o] = panel_trend_value(f, id, o);
    OSTREL_TRY(auto terms,
               decompose_feature_terms(f, id, rows[o].timestamp, trends[o], scaler.scale, &rows[o].covariates, statics));
    row_terms.push_back(std::move(terms));
  }
  std::vector<json::Value> records;
  records.reserve(rows.size());
  for (std::size_t o = 0; o < rows.size(); ++o) {
    const auto& row = rows[o];
    const double trend = trends[o];
    FeatureTerms& terms = row_terms[o];
    double a = 0.0, c = 0.0;
    // Rows before n_lags get no network terms. With lags = 3, row 3 is the first, and it reads
    // rows 0 to 2.
    if (o >= lags) {
      if (f.ar_net) {
        std::vector<double> input;
        input.reserve(lags);
        for (std::size_t p = o - lags; p < o; ++p)
          input.push_back(scaler.transform(rows[p].target) - trends[p] -
                          (row_terms[p].additive + row_terms[p].multiplicative));
        OSTREL_TRY(const auto out, network_output(f, f.ar_net, input));
        // Only the first output value is kept: the first step's first quantile.
        a = out.empty() ? 0.0 : out[0];
      }
      if (f.covar_net) {
        std::vector<double> input;
        for (const auto& [name, count] : f.config.lagged_regressors) {
          // Each regressor takes up to `count` preceding rows, fewer when o < count (count = 5, o
          // = 3 reads rows 0 to 2). A covariate missing from a row counts as 0.
          for (std::size_t p = o > count ? o - count : 0; p < o; ++p) {
            const auto it = rows[p].covariates.find(name);
            input.push_back(it == rows[p].covariates.end() ? 0.0 : it->second);
          }
        }
        OSTREL_TRY(const auto out, network_output(f, f.covar_net, input));
        c = out.empty() ? 0.0 : out[0];
      }
    }
    // The same value is written as both "fitted" and "prediction". The residual below is the
    // actual target minus it.
    const double fitted = (trend + terms.additive + terms.multiplicative + a + c) * scaler.scale + scaler.mean;
    records.push_back(json::Value::object({
        M("actual", json::Value::number(row.target)),
        M("additive_total", json::Value::number(terms.additive * scaler.scale)),
        M("ar_component", json::Value::number(a * scaler.scale)),
        M("feature_contributions",
          json::Value::object({M("additive", json::Value::object(std::move(terms.additive_map))),
                               M("multiplicative", json::Value::object(std::move(terms.multiplicative_map)))})),
        M("fitted", json::Value::number(fitted)),
        M("index", json::Value::pos_int(o)),
        M("lagged_regressor_component", json::Value::number(c * scaler.scale)),
        M("multiplicative_total", json::Value::number(terms.multiplicative * scaler.scale)),
        M("prediction", json::Value::number(fitted)),
        M("quantiles", json::to_value(quantile_values(f.config.quantiles, fitted, f.quantile_output_order,
                                                      f.quantile_residual_diffs, scaler.scale))),
        M("residual", json::Value::number(row.target - fitted)),
        M("series_id", json::Value::string(id)),
        M("timestamp", json::Value::string(common::key_text(row.timestamp))),
        M("trend", json::Value::number(trend * scaler.scale + scaler.mean)),
    }));
  }
  return records;
}

}  // namespace

NeuralResult<json::Value> neural_panel_history_components(const NeuralPanelForecaster& f) {
  if (!f.is_fitted()) return neural_invalid_input("NeuralPanelForecaster must be fit before predict");
  const std::size_t count = f.series_ids.size();
  std::vector<std::vector<json::Value>> records(count);
  std::vector<std::optional<NeuralError>> errors(count);
  common::LowestFailure failure(count);
  // Each block writes only the slots of its own indices, so no two blocks share a slot. A block
  // stops at its first failing series after noting that index.
  common::for_blocks(count, 8, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (failure.after_failure(i)) return;
      auto r = history_records(f, f.series_ids[i]);
      if (!r) {
        errors[i] = std::move(r.error());
        failure.note(i);
        return;
      }
      records[i] = *std::move(r);
    }
  });
  // The error returned is the recorded one with the lowest series index. Records are only
  // assembled when no series failed.
  for (std::size_t i = 0; i < count; ++i)
    if (errors[i]) return std::unexpected(std::move(*errors[i]));
  std::vector<M> series;
  series.reserve(count);
  // Members follow series_ids order.
  for (std::size_t i = 0; i < count; ++i) series.emplace_back(f.series_ids[i], json::Value::array(std::move(records[i])));
  return json::Value::object({
      {"quantile_levels", json::to_value(f.config.quantiles)},
      {"series", json::Value::object(std::move(series))},
  });
}

// Prints the value tree from neural_panel_history_components with pretty formatting; its errors
// pass through.
NeuralResult<std::string> neural_panel_history_components_json(const NeuralPanelForecaster& f) {
  OSTREL_TRY(const auto v, neural_panel_history_components(f));
  return v.to_pretty();
}

}  // namespace ostrel::neural
