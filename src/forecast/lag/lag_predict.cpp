// Recursive prediction of the lag forecaster. Both paths run the same step:
// the next row from the working history, the booster's output for it, the
// level by target mode, then the level appended to the history. Per-series
// tasks walk the trees themselves and add the tree terms in model order to
// a sum that starts at zero, added to the initial prediction last, which is
// also the engine's row walk behind the batched matrix call, so the two
// paths agree bit for bit.
#include <fmt/format.h>

#include <cmath>
#include <optional>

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

// One series' working state through the recursion: the recursion starts at
// the series' first step, so its history checks report in step order.
struct SeriesWork {
  const std::string* series_id = nullptr;
  std::span<const ForecastRow> fitted;
  common::DateTime last;  // timestamp of the last fitted row
  std::optional<LagRecursion> recursion;
};

SeriesWork series_work(const std::string& id, const std::vector<ForecastRow>& history) {
  return SeriesWork{&id, history, history.back().timestamp, std::nullopt};
}

struct StepInput {
  common::DateTime timestamp;
  const Covariates* known = nullptr;
  std::vector<double> features;
};

class Stepper {
 public:
  Stepper(const OstrelLagForecaster& f, const KnownFutureCovariates* known, std::uint64_t horizon)
      : f_(f), state_(*f.fitted()), known_(known), horizon_(horizon) {}

  // Steps 1 to 3: the timestamp, the known covariates and the feature row.
  CoreResult<StepInput> prepare(SeriesWork& w, std::uint64_t step) const {
    StepInput in;
    OSTREL_TRY(in.timestamp, advance_timestamp(state_.training_frame.frequency, w.last, step));
    if (known_ != nullptr) {
      auto it = known_->find(std::make_pair(*w.series_id, in.timestamp));
      if (it != known_->end()) in.known = &it->second;
    }
    if (!w.recursion) {
      OSTREL_TRY(auto started,
                 LagRecursion::start(f_.builder(), *w.series_id, w.fitted, static_cast<std::size_t>(horizon_)));
      w.recursion.emplace(std::move(started));
    }
    OSTREL_TRY(in.features, w.recursion->next_row(in.timestamp, in.known));
    return in;
  }

  // Steps 5 to 8: the level from the booster output r, appended to the history.
  CoreResult<void> finish(SeriesWork& w, std::uint64_t step, const StepInput& in, double r,
                          ForecastPrediction& slot) const {
    const std::span<const double> y = w.recursion->targets();
    double v = r;
    const auto& mode = f_.target_mode();
    if (mode.kind == LagTargetMode::Kind::DeltaFromLast) {
      if (y.empty())
        return invalid_input(fmt::format("series {} has no previous target for delta forecast", *w.series_id));
      v = r + y.back();
    } else if (mode.kind == LagTargetMode::Kind::SeasonalDelta) {
      if (mode.season_length - 1 >= y.size())
        return invalid_input(fmt::format("series {} does not have enough seasonal history", *w.series_id));
      v = r + y[y.size() - mode.season_length];
    }
    if (!std::isfinite(v))
      return invalid_input(fmt::format("ostrel_lag produced a non-finite forecast for series {} at {}", *w.series_id,
                                       common::display_text(in.timestamp)));
    slot = ForecastPrediction{*w.series_id, in.timestamp, step, "ostrel_lag", v};
    // The known covariates of the step, else the last row's carried forward.
    w.recursion->append(v, in.known);
    return {};
  }

  const FittedLagState& state() const { return state_; }

 private:
  const OstrelLagForecaster& f_;
  const FittedLagState& state_;
  const KnownFutureCovariates* known_;
  std::uint64_t horizon_;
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
    SeriesWork w = series_work(id, history);
    for (std::uint64_t i = 1; i <= horizon; ++i) {
      // A long horizon stops at the next step once the user interrupts.
      OSTREL_TRY_VOID(boosting::check_interrupt());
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
    work.push_back(series_work(id, history));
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
  const Stepper stepper(forecaster, known, horizon);
  OSTREL_TRY_VOID(path == LagPredictPath::PerSeries ? predict_per_series(stepper, horizon, predictions)
                                                    : predict_batched(stepper, horizon, predictions));
  return forecast_result_from_predictions(std::move(predictions));
}

CoreResult<void> check_known_future_covers_horizon(const OstrelLagForecaster& forecaster, std::uint64_t horizon,
                                                   const KnownFutureCovariates& known) {
  OSTREL_TRY_VOID(require_positive_horizon(horizon));
  OSTREL_TRY_VOID(require_fitted(forecaster.fitted().has_value()));
  const FittedLagState& state = *forecaster.fitted();
  for (const auto& [id, history] : state.histories) {
    if (history.empty()) continue;  // the prediction reports it
    auto key = std::make_pair(id, history.back().timestamp);
    for (std::uint64_t i = 1; i <= horizon; ++i) {
      OSTREL_TRY_VOID(boosting::check_interrupt());
      OSTREL_TRY(key.second, advance_timestamp(state.training_frame.frequency, history.back().timestamp, i));
      if (!known.contains(key))
        return invalid_input(fmt::format("known future frame has no row for series {} at {} (step {} of {})", id,
                                         common::display_text(key.second), i, horizon));
    }
  }
  return {};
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
