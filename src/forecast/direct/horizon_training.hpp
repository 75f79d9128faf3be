// Training data of one forecast horizon for the direct and rectified
// forecasters. A row pairs the lag features of a series observed up to an
// origin row, placed at the timestamp h steps later, with the value h steps
// later (direct) or that value minus a baseline forecast (residual). Origins
// whose history is too short for the lag configuration are skipped.
//
// Histories are read as views of the grouped rows: the row of origin j is the
// next-step row of r0 .. rj, so no history is copied per origin.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boosting/data/dense_matrix.hpp"
#include "boosting/error.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/lag/lag_features.hpp"
#include "forecast/lag/lag_rows.hpp"

namespace ostrel::forecast {

struct HorizonTrainingSet {
  boosting::DenseMatrix matrix;  // numeric schema of the builder's feature names
  std::vector<double> targets;   // one per matrix row
  std::size_t rows() const { return targets.size(); }
};

// The shortest series must leave `required_prior_observations` rows before
// its last H rows.
CoreResult<void> check_direct_history(std::span<const ForecastRow> rows, const LagFeatureConfig& config,
                                      std::uint64_t horizon, std::string_view model_name);
CoreResult<void> check_direct_history(const GroupedSeriesRows& series, const LagFeatureConfig& config,
                                      std::uint64_t horizon, std::string_view model_name);

CoreResult<HorizonTrainingSet> build_horizon_training_set(const ForecastFrame& frame, const LagFeatureBuilder& builder,
                                                          std::uint64_t horizon);
// Same, over rows already grouped by series (the frame supplies the frequency).
CoreResult<HorizonTrainingSet> build_horizon_training_set(const ForecastFrame& frame, const GroupedSeriesRows& series,
                                                          const LagFeatureBuilder& builder, std::uint64_t horizon);

// `baselines` has one entry per frame row in visiting order (series
// ascending, rows in frame order); an origin without a value yields no row.
CoreResult<HorizonTrainingSet> build_residual_training_set(const ForecastFrame& frame, const LagFeatureBuilder& builder,
                                                           std::uint64_t horizon,
                                                           std::span<const std::optional<double>> baselines);
CoreResult<HorizonTrainingSet> build_residual_training_set(const ForecastFrame& frame, const GroupedSeriesRows& series,
                                                           const LagFeatureBuilder& builder, std::uint64_t horizon,
                                                           std::span<const std::optional<double>> baselines);

bool is_insufficient_history_error(std::string_view message);

// Row-major feature values (`targets.size()` rows) into the matrix with its
// schema; no rows is refused.
CoreResult<HorizonTrainingSet> finish_horizon_training_set(std::vector<double> values, std::vector<double> targets,
                                                           const std::vector<std::string>& feature_names);

}  // namespace ostrel::forecast
