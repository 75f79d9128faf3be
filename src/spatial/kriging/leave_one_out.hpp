// Leave-one-out cross-validation of a kriging configuration: every
// observation predicted from all the others, and calibration diagnostics of
// the residuals.
//
// Cost: without neighbourhood limits every held-out observation factors its
// own (n - 1 + p) system, copied out of one shared semivariance matrix, so
// the whole run is O(n^4) in time (about n^4 / 3 multiply-adds) and needs one
// (n - 1 + p)^2 matrix per worker thread; n = 1,000 is already a minute-scale
// job on one core. With max_neighbors the systems stay small.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "spatial/kriging/ordinary.hpp"

namespace ostrel::spatial::kriging {

struct KrigingLeaveOneOutDiagnostics {
  std::uint64_t observation_count = 0;
  double mean_error = 0.0;
  double mae = 0.0;
  double rmse = 0.0;
  double mean_standardized_error = 0.0;
  double rmse_standardized_error = 0.0;
  double max_abs_standardized_error = 0.0;
  double interval_coverage_95 = 0.0;
  double average_variance = 0.0;
};

// One prediction per observation, in observation order; neighbour indices
// refer to the full observation list.
SpatialResult<std::vector<KrigingPrediction>> ordinary_kriging_leave_one_out(
    std::span<const KrigingObservation> observations, const KrigingConfig& config, std::string_view backend);

SpatialResult<std::pair<std::vector<KrigingPrediction>, KrigingLeaveOneOutDiagnostics>>
ordinary_kriging_leave_one_out_diagnostics(std::span<const KrigingObservation> observations,
                                           const KrigingConfig& config, std::string_view backend);

// The diagnostics of finished predictions (value_i - mean_i standardised by
// sqrt(max(variance_i, 2^-52))).
KrigingLeaveOneOutDiagnostics leave_one_out_diagnostics(std::span<const KrigingObservation> observations,
                                                        std::span<const KrigingPrediction> predictions);

}  // namespace ostrel::spatial::kriging
