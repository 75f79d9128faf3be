// The adapter through which the automatic forecaster holds a boosted direct
// multi-horizon forecaster or a rectified recursive forecaster as a candidate
// fitted for a fixed number of horizon steps. It owns the wrapped forecaster,
// reports the name it was given ("ostrel_direct", "ostrel_rectified_recursive")
// and refuses missing targets and irregular frames under that name before the
// wrapped forecaster is touched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "forecast/direct/direct_forecaster.hpp"
#include "forecast/direct/rectified_forecaster.hpp"
#include "forecast/local/candidate_forecaster.hpp"

namespace ostrel::forecast {

enum class DirectCandidateKind : std::uint8_t { Direct, RectifiedRecursive };

// The variant's alternative is the kind.
using DirectCandidateForecaster = std::variant<OstrelDirectForecaster, RectifiedRecursiveForecaster>;

class DirectCandidateAdapter final : public CandidateForecaster {
 public:
  // Build through new_direct_candidate_adapter (fit_horizon >= 1).
  DirectCandidateAdapter(DirectCandidateForecaster forecaster, std::string name, std::uint64_t fit_horizon)
      : forecaster_(std::move(forecaster)), name_(std::move(name)), fit_horizon_(fit_horizon) {}

  // NaN target, then irregular frame (named as the adapter); then the wrapped
  // fit for fit_horizon steps, its result unchanged.
  CoreResult<void> fit(const ForecastFrame& frame) override;
  // The wrapped predict, unchanged (it refuses horizons beyond its fit).
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return name_; }
  // {"fit_horizon", "inner" (the wrapped metadata), "model" (the name)}.
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<DirectCandidateAdapter>(*this); }

  DirectCandidateKind kind() const {
    return forecaster_.index() == 0 ? DirectCandidateKind::Direct : DirectCandidateKind::RectifiedRecursive;
  }
  const DirectCandidateForecaster& forecaster() const { return forecaster_; }
  std::uint64_t fit_horizon() const { return fit_horizon_; }

 private:
  DirectCandidateForecaster forecaster_;
  std::string name_;
  std::uint64_t fit_horizon_;
};

// "auto direct fit horizon must be positive" for 0 (the forecaster is released).
CoreResult<DirectCandidateAdapter> new_direct_candidate_adapter(DirectCandidateForecaster forecaster,
                                                                std::string name, std::uint64_t fit_horizon);

// The adapter's metadata under the name its callers use.
common::json::Value direct_candidate_adapter_metadata(const DirectCandidateAdapter& adapter);

}  // namespace ostrel::forecast
