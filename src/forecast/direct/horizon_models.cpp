#include "forecast/direct/horizon_models.hpp"

#include <algorithm>
#include <cmath>

#include "boosting/booster/models.hpp"
#include "boosting/booster/regressor.hpp"
#include "boosting/tree/evaluate.hpp"
#include "common/pool.hpp"

namespace ostrel::forecast {

namespace {

CoreResult<HorizonModel> fit_one_horizon(std::uint64_t h, const boosting::TrainingConfig& training,
                                         std::string_view backend, HorizonTrainingJob build) {
  OSTREL_TRY_VOID(boosting::check_interrupt());
  OSTREL_TRY(auto set, build(h));
  OSTREL_TRY(auto model, boosting::fit_regressor(training, backend, set.matrix, set.targets, std::nullopt));
  return HorizonModel{std::move(model), set.rows()};
}

}  // namespace

std::size_t horizon_job_holders(std::size_t rows, std::size_t cols) {
  // Each job's booster holds about three times its training set at its peak
  // (the set, its binning buffers, the fit's per-row vectors). 160 MiB of
  // training values at a time bounds a wide panel's fit to a few hundred MiB
  // while enough lanes run to keep the pool busy between the fits' parallel
  // loops; small panels still fit every horizon at once.
  constexpr std::size_t kBudget = std::size_t{160} << 20;
  const std::size_t bytes = std::max<std::size_t>(rows, 1) * (cols + 1) * sizeof(double);
  return std::max<std::size_t>(1, kBudget / bytes);
}

std::size_t horizon_set_holders(const GroupedSeriesRows& series, const LagFeatureBuilder& builder) {
  std::size_t rows = 0;
  for (const auto& [id, list] : series) rows += list.empty() ? 0 : list.size() - 1;
  return horizon_job_holders(rows, builder.feature_names().size());
}

CoreResult<std::vector<HorizonModel>> fit_horizon_models(std::uint64_t horizon, bool parallel, std::size_t holders,
                                                         const boosting::TrainingConfig& training,
                                                         std::string_view backend, HorizonTrainingJob build) {
  std::vector<std::optional<HorizonModel>> slots(horizon);
  std::vector<std::optional<boosting::CoreError>> errors(horizon);
  if (parallel) {
    // Smallest failed horizon so far (horizon when none): later horizons are
    // skipped, earlier ones still run so the reported error is the same for
    // every thread count.
    common::LowestFailure failed(horizon);
    // `lanes` tasks each take the next unstarted horizon until none is left,
    // so at most `lanes` training sets are alive: a thread waiting inside one
    // fit may run another lane, but no lane holds two sets. Horizons start in
    // order, so every horizon below a failure has started.
    const std::size_t lanes = std::clamp<std::size_t>(holders, 1, horizon);
    std::atomic<std::uint64_t> next{0};
    common::for_each_index(
        lanes,
        [&](std::size_t) {
          for (std::uint64_t k = next.fetch_add(1); k < horizon; k = next.fetch_add(1)) {
            if (failed.after_failure(k)) return;
            auto r = fit_one_horizon(k + 1, training, backend, build);
            if (r) {
              slots[k] = std::move(*r);
              continue;
            }
            errors[k] = std::move(r.error());
            failed.note(k);
          }
        },
        1);
  } else {
    for (std::uint64_t k = 0; k < horizon; ++k) {
      auto r = fit_one_horizon(k + 1, training, backend, build);
      if (!r) return std::unexpected(std::move(r.error()));
      slots[k] = std::move(*r);
    }
  }
  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));
  std::vector<HorizonModel> out;
  out.reserve(horizon);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

double horizon_model_row_value(const boosting::Model& model, std::span<const double> x) {
  double sum = -0.0;
  for (const auto& tree : model.trees) sum += model.learning_rate * boosting::predict_node_features(tree.root, x);
  const double r = model.init_prediction + sum;
  return model.prediction_transform == boosting::PredictionTransform::Expm1 ? std::expm1(r) : r;
}

CoreResult<std::vector<double>> horizon_model_matrix_values(const boosting::Model& model, std::size_t rows,
                                                            std::size_t cols, std::vector<double> values) {
  OSTREL_TRY(auto matrix, boosting::dense_matrix_from_parts(rows, cols, std::move(values)));
  const auto selection = boosting::stored_backend(model);
  return selection ? boosting::predict_regressor_accelerated(model, matrix, *selection)
                   : boosting::predict_regressor(model, matrix);
}

}  // namespace ostrel::forecast
