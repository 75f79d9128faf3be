// Recursive prediction of the lag forecaster. Both paths run the same step:
// the next row from the working history, the booster's output for it, the
// level by target mode, then the level appended to the history. Per-series
// tasks walk the trees themselves and add the tree terms in model order to
// a sum that starts at zero, added to the initial prediction last, which is
// also the engine's row walk behind the batched matrix call, so the two
// paths agree bit for bit.
#include <fmt/format.h>

#include <cmath>

#include "boosting/booster/regressor.hpp"
#include "boosting/tree/evaluate.hpp"
#include "common/pool.hpp"
#include "common/time/text.hpp"
#include "forecast/lag/lag_forecaster.hpp"
#include "forecast/local/predict_rows.hpp"
#include "forecast/time/frequency.hpp"

namespace ostrel::forecast {

namespace {

using boosting::invalid_input;

// init_prediction + (sum of learning_rate x tree output), then the transform.
double booster_row_value(const FittedLagState& state, std::span<const double> x) {
  const auto& model = state.model;
  double sum = -0.0;
  if (state.flat) {
    const auto& f = *state.flat;
    const auto& feature = f.node_feature();
    const auto& threshold = f.node_threshold();
    const auto& child = f.node_child();
    const auto& value = f.node_value();
    const auto& depth = f.tree_depth();
    const auto& begin = f.tree_begin();
    for (std::size_t t = 0; t + 1 < begin.size(); ++t) {
      std::uint32_t n = begin[t];
      for (std::uint32_t d = 0; d < depth[t]; ++d) n = child[2 * n + (threshold[n] >= x[feature[n]] ? 0 : 1)];
      sum += model.learning_rate * value[n];
    }
  } else {
    for (const auto& tree : model.trees) sum += model.learning_rate * boosting::predict_node_features(tree.root, x);
  }
  const double r = model.init_prediction + sum;
  return model.prediction_transform == boosting::PredictionTransform::Expm1 ? std::expm1(r) : r;
}

// One series' working state through the recursion.
struct SeriesWork {
  const std::string* series_id = nullptr;
  std::vector<ForecastRow> history;
  common::DateTime last;  // timestamp of the last fitted row
};

struct StepInput {
  common::DateTime timestamp;
  const Covariates* known = nullptr;
  std::vector<double> features;
};

class Stepper {
 public:
  Stepper(const OstrelLagForecaster& f, const KnownFutureCovariates* known)
      : f_(f), state_(*f.fitted()), known_(known) {}

  // Steps 1 to 3: the timestamp, the known covariates and the feature row.
  CoreResult<StepInput> prepare(const SeriesWork& w, std::uint64_t step) const {
    StepInput in;
    OSTREL_TRY(in.timestamp, advance_timestamp(state_.training_frame.frequency, w.last, step));
    if (known_ != nullptr) {
      auto it = known_->find(std::make_pair(*w.series_id, in.timestamp));
      if (it != known_->end()) in.known = &it->second;
    }
    OSTREL_TRY(in.features, build_next_lag_feature_row(f_.builder(), *w.series_id, w.history, in.timestamp, in.known));
    return in;
  }

  // Steps 5 to 8: the level from the booster output r, appended to the history.
  CoreResult<void> finish(SeriesWork& w, std::uint64_t step, const StepInput& in, double r,
                          ForecastPrediction& slot) const {
    double v = r;
    const auto& mode = f_.target_mode();
    if (mode.kind == LagTargetMode::Kind::DeltaFromLast) {
      if (w.history.empty())
        return invalid_input(fmt::format("series {} has no previous target for delta forecast", *w.series_id));
      v = r + w.history.back().target;
    } else if (mode.kind == LagTargetMode::Kind::SeasonalDelta) {
      if (mode.season_length - 1 >= w.history.size())
        return invalid_input(fmt::format("series {} does not have enough seasonal history", *w.series_id));
      v = r + w.history[w.history.size() - mode.season_length].target;
    }
    if (!std::isfinite(v))
      return invalid_input(fmt::format("ostrel_lag produced a non-finite forecast for series {} at {}", *w.series_id,
                                       common::display_text(in.timestamp)));
    slot = ForecastPrediction{*w.series_id, in.timestamp, step, "ostrel_lag", v};
    Covariates carried = in.known != nullptr          ? *in.known
                         : w.history.empty()          ? Covariates{}
                                                      : w.history.back().covariates;
    w.history.push_back(new_forecast_row(*w.series_id, in.timestamp, v, std::move(carried)));
    return {};
  }

  const FittedLagState& state() const { return state_; }

 private:
  const OstrelLagForecaster& f_;
  const FittedLagState& state_;
  const KnownFutureCovariates* known_;
};

CoreResult<void> predict_per_series(const Stepper& stepper, std::uint64_t horizon, std::span<ForecastPrediction> out) {
  const auto& histories = stepper.state().histories;
  std::vector<const std::pair<const std::string, std::vector<ForecastRow>>*> entries;
  entries.reserve(histories.size());
  for (const auto& e : histories) entries.push_back(&e);
  std::vector<std::optional<boosting::CoreError>> errors(entries.size());
  auto run_series = [&](std::size_t k) -> CoreResult<void> {
    OSTREL_TRY_VOID(boosting::check_interrupt());
    const auto& [id, history] = *entries[k];
    if (history.empty()) return invalid_input("empty series history");
    SeriesWork w{&id, history, history.back().timestamp};
    w.history.reserve(history.size() + horizon);
    for (std::uint64_t i = 1; i <= horizon; ++i) {
      OSTREL_TRY(auto in, stepper.prepare(w, i));
      const double r = booster_row_value(stepper.state(), in.features);
      OSTREL_TRY_VOID(stepper.finish(w, i, in, r, out[k * horizon + (i - 1)]));
    }
    return {};
  };
  common::for_each_index(entries.size(), [&](std::size_t k) {
    auto ok = run_series(k);
    if (!ok) errors[k] = std::move(ok.error());
  }, 1);
  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));
  return {};
}

CoreResult<void> predict_batched(const Stepper& stepper, std::uint64_t horizon, std::span<ForecastPrediction> out) {
  const auto& state = stepper.state();
  std::vector<SeriesWork> work;
  work.reserve(state.histories.size());
  for (const auto& [id, history] : state.histories) {
    if (history.empty()) return invalid_input(fmt::format("series {} has no history", id));
    work.push_back(SeriesWork{&id, history, history.back().timestamp});
  }
  const auto selection = boosting::stored_backend(state.model);
  std::vector<StepInput> inputs(work.size());
  std::vector<double> values;
  for (std::uint64_t i = 1; i <= horizon; ++i) {
    OSTREL_TRY_VOID(boosting::check_interrupt());
    for (std::size_t k = 0; k < work.size(); ++k) {
      OSTREL_TRY(inputs[k], stepper.prepare(work[k], i));
    }
    const std::size_t cols = inputs.empty() ? 0 : inputs.front().features.size();
    values.clear();
    values.reserve(work.size() * cols);
    for (const auto& in : inputs) values.insert(values.end(), in.features.begin(), in.features.end());
    OSTREL_TRY(auto matrix, boosting::dense_matrix_from_parts(work.size(), cols, std::move(values)));
    values = {};
    OSTREL_TRY(auto r, selection ? boosting::predict_regressor_accelerated(state.model, matrix, *selection)
                                 : boosting::predict_regressor(state.model, matrix));
    for (std::size_t k = 0; k < work.size(); ++k)
      OSTREL_TRY_VOID(stepper.finish(work[k], i, inputs[k], r[k], out[k * horizon + (i - 1)]));
  }
  return {};
}

}  // namespace

CoreResult<ForecastResult> predict_lag_forecaster_on_path(const OstrelLagForecaster& forecaster,
                                                          std::uint64_t horizon, const KnownFutureCovariates* known,
                                                          LagPredictPath path) {
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  OSTREL_TRY_VOID(require_fitted(forecaster.fitted().has_value()));
  // Every (series, step) slot up front: a horizon no result could hold is
  // refused before any step runs rather than after billions of them.
  OSTREL_TRY(auto predictions, reserve_prediction_rows(forecaster.fitted()->histories.size(), horizon));
  const Stepper stepper(forecaster, known);
  OSTREL_TRY_VOID(path == LagPredictPath::PerSeries ? predict_per_series(stepper, horizon, predictions)
                                                    : predict_batched(stepper, horizon, predictions));
  return forecast_result_from_predictions(std::move(predictions));
}

CoreResult<ForecastResult> predict_lag_forecaster(const OstrelLagForecaster& forecaster, std::uint64_t horizon) {
  const auto path = forecaster.backend().selected == "cpu" ? LagPredictPath::PerSeries : LagPredictPath::Batched;
  return predict_lag_forecaster_on_path(forecaster, horizon, nullptr, path);
}

CoreResult<ForecastResult> predict_lag_forecaster_with_known_future(const OstrelLagForecaster& forecaster,
                                                                    std::uint64_t horizon,
                                                                    const KnownFutureCovariates& known) {
  const auto path = forecaster.backend().selected == "cpu" ? LagPredictPath::PerSeries : LagPredictPath::Batched;
  return predict_lag_forecaster_on_path(forecaster, horizon, &known, path);
}

CoreResult<ForecastResult> OstrelLagForecaster::predict(std::uint64_t horizon) const {
  return predict_lag_forecaster(*this, horizon);
}

}  // namespace ostrel::forecast
