// The one interface of the native forecasters. Banks, ensembles and the
// automatic forecaster hold their members only through it, as owned boxes;
// the Python classes call the same four operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "boosting/error.hpp"
#include "common/json/value.hpp"
#include "forecast/data/frame.hpp"
#include "forecast/data/result.hpp"

namespace ostrel::forecast {

class CandidateForecaster;
using CandidateForecasterBox = std::unique_ptr<CandidateForecaster>;

class CandidateForecaster {
 public:
  virtual ~CandidateForecaster() = default;

  // Exclusive. Replaces the whole fitted state on success; on failure the
  // forecaster is left exactly as it was, fitted or not.
  virtual CoreResult<void> fit(const ForecastFrame& frame) = 0;
  // Shared. Steps 1..horizon after the anchor of every fitted series.
  virtual CoreResult<ForecastResult> predict(std::uint64_t horizon) const = 0;
  // Shared, needs no fit: the fixed model name.
  virtual std::string_view name() const = 0;
  // Shared, cannot fail: the configuration (and what a search chose) as a
  // JSON object; value-tree objects keep their keys in ascending order and
  // write non-finite numbers as null.
  virtual common::json::Value metadata_json() const = 0;
  // Shared: an independent copy (configuration and fitted state), so that a
  // combiner can fit copies aside and install them only when all succeed.
  // Null when the forecaster offers no copy.
  virtual CandidateForecasterBox clone() const { return nullptr; }
};

}  // namespace ostrel::forecast
