// The per-horizon machinery shared by the direct and rectified forecasters:
// one booster per horizon, fitted as one pool task per horizon on the CPU
// path and one after another otherwise, and the row walk of a fitted model.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "boosting/config/training_config.hpp"
#include "boosting/error.hpp"
#include "boosting/model/model.hpp"
#include "common/function_ref.hpp"
#include "forecast/direct/horizon_training.hpp"

namespace ostrel::forecast {

struct HorizonModel {
  boosting::Model model;
  std::uint64_t training_rows = 0;
};

using HorizonTrainingJob = common::FunctionRef<CoreResult<HorizonTrainingSet>(std::uint64_t h)>;

// How many horizon jobs may hold a training set at once, from the size of
// the largest set (`rows` x `cols` values): as many as fit in a fixed budget,
// at least one. It depends on the data only, never on the thread count.
std::size_t horizon_job_holders(std::size_t rows, std::size_t cols);
// The same for the largest training set of these series (that of horizon 1).
std::size_t horizon_set_holders(const GroupedSeriesRows& series, const LagFeatureBuilder& builder);

// Models for horizons 1..H, in horizon order. `parallel`: the horizons run on
// the pool, at most `holders` of them holding a training set at a time (each
// fit spreads over the pool's other threads itself). A failure reports the
// smallest failing horizon on both paths (so the error does not depend on the
// thread count); once a horizon failed, no later horizon starts.
CoreResult<std::vector<HorizonModel>> fit_horizon_models(std::uint64_t horizon, bool parallel, std::size_t holders,
                                                         const boosting::TrainingConfig& training,
                                                         std::string_view backend, HorizonTrainingJob build);

// init_prediction + the learning-rate-scaled tree outputs summed in model
// order from zero, then the prediction transform: the engine's own row walk,
// so a row gives the same bits as the batched matrix call.
double horizon_model_row_value(const boosting::Model& model, std::span<const double> x);

// The batched matrix prediction (on the model's stored backend when it has one).
CoreResult<std::vector<double>> horizon_model_matrix_values(const boosting::Model& model, std::size_t rows,
                                                            std::size_t cols, std::vector<double> values);

}  // namespace ostrel::forecast
