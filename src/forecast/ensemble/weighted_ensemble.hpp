// The weighted ensemble ("weighted_ensemble"): named members held through the
// candidate interface, normalised weights, members fitted and asked to
// predict one pool task each, their means and interval bounds averaged by
// weight and every member's contribution kept in the details.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "boosting/error.hpp"
#include "common/json/value.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/data/result.hpp"
#include "forecast/local/candidate_forecaster.hpp"

namespace ostrel::forecast {

struct EnsembleMember {
  std::string name;  // unique, untrimmed
  CandidateForecasterBox forecaster;
  double weight = 0.0;  // normalised; 0 makes the member inactive
};

struct WeightedEnsemble {
  std::vector<EnsembleMember> members;  // in the order given
  accelerator::BackendSelection backend;
};

// Members as given, raw weights. Backend (empty or absent: auto) first.
CoreResult<WeightedEnsemble> create_weighted_ensemble(std::vector<EnsembleMember> members,
                                                      std::optional<std::string_view> backend);

// Fits copies of the active members aside, one pool task each, and installs
// them only when every member succeeded, so a failed fit leaves the ensemble
// exactly as it was. A member that offers no copy is fitted in place.
CoreResult<void> fit_weighted_ensemble(WeightedEnsemble& ensemble, const ForecastFrame& frame);

CoreResult<ForecastResult> predict_weighted_ensemble(const WeightedEnsemble& ensemble, std::uint64_t horizon);

struct MemberForecast {
  std::string_view name;
  double weight = 0.0;
  const ForecastResult* result = nullptr;
};
// Combination of the active members' results, in member order. With
// `backend` not "cpu" and at least 16384 member-keys, the means go through
// the accelerator's dense layer in single precision.
CoreResult<ForecastResult> combine_member_forecasts(std::span<const MemberForecast> members,
                                                    const accelerator::BackendSelection& backend);

common::json::Value weighted_ensemble_metadata(const WeightedEnsemble& ensemble);

}  // namespace ostrel::forecast
