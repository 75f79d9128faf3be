/*
 * Fits and runs the direct forecaster. A fit checks the frame and each series' history, then
 * groups rows by series. It trains one booster per horizon 1..H from training sets built on
 * demand, and stores the models with the grouped history and a copy of the frame. Prediction
 * builds, for each series, the lag feature row of its whole observed history placed h frequency
 * steps after its last timestamp, and evaluates the horizon-h model on it. It does this either one
 * series per pool task or one matrix per horizon, writing results series-major with each series'
 * horizons consecutive.
 */
#include "forecast/direct/direct_forecaster.hpp"

#include <fmt/format.h>

#include <cmath>

#include "boosting/io/records.hpp"
#include "common/json/json.hpp"
#include "common/pool.hpp"
#include "forecast/direct/horizon_models.hpp"
#include "forecast/direct/horizon_training.hpp"
#include "forecast/local/predict_rows.hpp"
#include "forecast/time/frequency.hpp"

namespace ostrel::forecast {

namespace {

using boosting::invalid_input;

// Same text as name(); it is the model of every prediction row and is filled into every refusal
// message of this file.
constexpr std::string_view kDirectModel = "ostrel_direct";

// The feature row of one series at horizon h, from all its observed rows.
CoreResult<std::pair<common::DateTime, std::vector<double>>> direct_step_row(const OstrelDirectForecaster& f,
                                                                             const std::string& id,
                                                                             const std::vector<ForecastRow>& rows,
                                                                             std::uint64_t h) {
  // A series with no rows has no last timestamp to advance from, so it is refused rather than
  // skipped.
  if (rows.empty()) return invalid_input(fmt::format("series {} has no history", id));
  // The timestamp is the last observed one moved h steps on the fitted frame's frequency; the rows
  // passed below are the same for every h, so only `at` differs between horizons.
  OSTREL_TRY(auto at, advance_timestamp(f.fitted()->training_frame.frequency, rows.back().timestamp, h));
  OSTREL_TRY(auto x, build_next_lag_feature_row(f.builder(), id, rows, at, nullptr));
  return std::make_pair(at, std::move(x));
}

}  // namespace

// Checks run in a fixed order: the first NaN target ends the scan, so a frame that is both
// irregular and has a NaN reports the NaN.
CoreResult<void> check_direct_fit_frame(const ForecastFrame& frame, std::uint64_t horizon, std::string_view model) {
  for (const auto& row : frame.rows)
    if (std::isnan(row.target))
      return invalid_input(
          fmt::format("{} requires observed finite targets; drop missing target rows or use a model "
                      "that supports allow_missing_targets",
                      model));
  if (frame.metadata.allow_irregular)
    return invalid_input(
        fmt::format("{} requires a regular ForecastFrame; use a regularized frame or a model that "
                    "supports irregular history",
                    model));
  // Reached only when the frame passes, so H = 0 is reported after the frame's own faults.
  return require_positive_horizon(horizon);
}

CoreResult<OstrelDirectForecaster> new_direct_forecaster(LagFeatureConfig lag_config, boosting::TrainingConfig training,
                                                         std::optional<std::string_view> backend,
                                                         std::uint64_t fit_horizon) {
  // An empty backend name is treated like no name, so automatic selection applies.
  if (backend && backend->empty()) backend.reset();
  auto selection = accelerator::select_backend_for_operation(backend, accelerator::AcceleratorOperation::Dense);
  // Backend selection runs first, so its failure is reported ahead of lag-configuration and
  // fit-horizon faults, as invalid input carrying its display text.
  if (!selection) return invalid_input(selection.error().display());
  OSTREL_TRY(auto builder, build_lag_feature_names(std::move(lag_config)));
  // Checked after the builder, so a bad lag configuration is reported before a zero fit horizon.
  if (fit_horizon == 0) return invalid_input("fit_horizon must be positive");
  return OstrelDirectForecaster(std::move(builder), std::move(training), std::move(*selection), fit_horizon);
}

CoreResult<void> fit_direct_forecaster(OstrelDirectForecaster& f, const ForecastFrame& frame, std::uint64_t horizon) {
  // Frame checks run before grouping, so a refused frame costs no grouping work.
  OSTREL_TRY_VOID(check_direct_fit_frame(frame, horizon, kDirectModel));
  auto history = group_rows_by_series(frame.rows);
  OSTREL_TRY_VOID(check_direct_history(history, f.builder_.config(), horizon, kDirectModel));
  // Horizon h's set is built only when that horizon's fit calls this, not all sets up front.
  auto build = [&](std::uint64_t h) { return build_horizon_training_set(frame, history, f.builder_, h); };
  // Horizons run in parallel only on the CPU backend; the lane bound comes from the horizon-1 set
  // size (each series' rows minus one), the largest set.
  OSTREL_TRY(auto fits, fit_horizon_models(horizon, f.backend_.selected == "cpu", horizon_set_holders(history, f.builder_),
                                           f.training_, f.backend_.selected, HorizonTrainingJob(build)));
  // The new state is assembled locally and moved into fitted_ only after every horizon fitted, so
  // a failed fit leaves the previous models and refit horizon in place.
  FittedDirectState state{{}, {}, std::move(history), frame};
  state.models.reserve(fits.size());
  // Fits arrive in horizon order, so models[h - 1] and training_rows_by_horizon[h - 1] both
  // describe horizon h.
  for (auto& fit : fits) {
    state.models.push_back(std::move(fit.model));
    state.training_rows_by_horizon.push_back(fit.training_rows);
  }
  f.fitted_ = std::move(state);
  // Remembered so that fit() on a copy trains the same number of horizons.
  f.refit_horizon_ = horizon;
  return {};
}

CoreResult<void> OstrelDirectForecaster::fit(const ForecastFrame& frame) {
  return fit_direct_forecaster(*this, frame, refit_horizon_);
}

CoreResult<ForecastResult> predict_direct_forecaster_on_path(const OstrelDirectForecaster& f, std::uint64_t horizon,
                                                             DirectPredictPath path) {
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  OSTREL_TRY_VOID(require_fitted(f.fitted().has_value()));
  const auto& state = *f.fitted();
  // Asking for fewer horizons than were fitted is allowed: predicting 3 from a fit of 5 uses
  // models 0..2 only.
  if (state.models.size() < horizon)
    return invalid_input(fmt::format("direct forecaster was fitted for {} horizons but {} were requested",
                                     state.models.size(), horizon));
  // Pointers to the history map's entries give index access for pool tasks and fix the output
  // order to the map's iteration order.
  std::vector<const std::pair<const std::string, std::vector<ForecastRow>>*> entries;
  entries.reserve(state.history.size());
  for (const auto& e : state.history) entries.push_back(&e);
  OSTREL_TRY(auto out, reserve_prediction_rows(entries.size(), horizon));

  if (path == DirectPredictPath::PerSeries) {
    // One error slot per series, so tasks never share a write; after the join the lowest-indexed
    // failing series is reported regardless of thread timing.
    std::vector<std::optional<boosting::CoreError>> errors(entries.size());
    common::for_each_index(
        entries.size(),
        [&](std::size_t k) {
          const auto& [id, rows] = *entries[k];
          for (std::uint64_t h = 1; h <= horizon; ++h) {
            auto step = direct_step_row(f, id, rows, h);
            if (!step) {
              errors[k] = std::move(step.error());
              // A failing step ends only this series' task; its earlier horizons stay written, but
              // the whole call then fails.
              return;
            }
            // The row walk gives the same bits as the batched matrix call, so both paths return
            // equal means.
            const double mean = horizon_model_row_value(state.models[h - 1], step->second);
            // Slot k * horizon + (h - 1): with horizon 2, series 1's second step lands at index 3;
            // each task writes only its own series' slots.
            out[k * horizon + (h - 1)] = ForecastPrediction{id, step->first, h, std::string(kDirectModel), mean};
          }
        },
        1);
    for (auto& e : errors)
      if (e) return std::unexpected(std::move(*e));
  } else {
    for (std::uint64_t h = 1; h <= horizon; ++h) {
      // One interrupt check per horizon, before its rows are gathered.
      OSTREL_TRY_VOID(boosting::check_interrupt());
      std::vector<double> values;
      // Starts from the feature-name count for the reserve, then is reset from each built row, so
      // the matrix width follows the rows actually produced.
      std::size_t cols = f.builder().feature_names().size();
      values.reserve(entries.size() * cols);
      for (std::size_t k = 0; k < entries.size(); ++k) {
        const auto& [id, rows] = *entries[k];
        OSTREL_TRY(auto step, direct_step_row(f, id, rows, h));
        cols = step.second.size();
        values.insert(values.end(), step.second.begin(), step.second.end());
        // The 0.0 mean is a placeholder overwritten once this horizon's matrix prediction returns.
        out[k * horizon + (h - 1)] = ForecastPrediction{id, step.first, h, std::string(kDirectModel), 0.0};
      }
      // One prediction call per horizon covers all series; means[k] belongs to series k.
      OSTREL_TRY(auto means, horizon_model_matrix_values(state.models[h - 1], entries.size(), cols, std::move(values)));
      for (std::size_t k = 0; k < entries.size(); ++k) out[k * horizon + (h - 1)].mean = means[k];
    }
  }
  return forecast_result_from_predictions(std::move(out));
}

CoreResult<ForecastResult> predict_direct_forecaster(const OstrelDirectForecaster& f, std::uint64_t horizon) {
  // CPU uses per-series row walks; any other backend batches all series into one matrix per
  // horizon.
  return predict_direct_forecaster_on_path(
      f, horizon, f.backend().selected == "cpu" ? DirectPredictPath::PerSeries : DirectPredictPath::Batched);
}

CoreResult<ForecastResult> OstrelDirectForecaster::predict(std::uint64_t horizon) const {
  return predict_direct_forecaster(*this, horizon);
}

std::vector<common::json::Value::Member> direct_metadata_members(std::string_view model, std::string_view strategy,
                                                                 const LagFeatureBuilder& builder,
                                                                 const boosting::TrainingConfig& training,
                                                                 const accelerator::BackendSelection& backend) {
  namespace json = common::json;
  std::vector<json::Value::Member> members;
  members.emplace_back("model", json::Value::string(std::string(model)));
  members.emplace_back("strategy", json::Value::string(std::string(strategy)));
  members.emplace_back("feature_names", json::Value::array_of(builder.feature_names(), [](const std::string& s) {
                         return json::Value::string(s);
                       }));
  members.emplace_back("lag_config", lag_feature_config_json(builder.config()));
  members.emplace_back("booster_config", json::to_value(training));
  members.emplace_back("backend", json::to_value(backend));
  return members;
}

void add_fitted_horizon_members(std::vector<common::json::Value::Member>& members,
                                const std::vector<std::uint64_t>& training_rows_by_horizon) {
  namespace json = common::json;
  // The count of per-horizon row totals, which equals the number of fitted models.
  members.emplace_back("fitted_horizon", json::Value::pos_int(training_rows_by_horizon.size()));
  members.emplace_back("training_rows_by_horizon", json::Value::array_of(training_rows_by_horizon, [](std::uint64_t n) {
                         return json::Value::pos_int(n);
                       }));
}

common::json::Value OstrelDirectForecaster::metadata_json() const {
  auto members = direct_metadata_members(kDirectModel, "direct", builder_, training_, backend_);
  // An unfitted forecaster omits fitted_horizon and training_rows_by_horizon.
  if (fitted_) add_fitted_horizon_members(members, fitted_->training_rows_by_horizon);
  return common::json::Value::object(std::move(members));
}

}  // namespace ostrel::forecast
