// Intermittent demand forecasters over a ForecastFrame: the single-method
// CrostonForecaster, SbaForecaster and TsbForecaster (one level per series,
// forecast flat), and the selection forecaster IntermittentDemandForecaster
// ("intermittent_demand"), which picks zero, croston, sba, tsb or adida per
// series on a holdout at the end of its history, refits the winner on the
// whole history and forecasts its level flat.
//
// Kept because saved selections and callers rely on it: the zero method
// scores 0 under every objective when a series' holdout is all zeros, and
// wins the tie, so such a series is forecast as 0 although it has demand
// earlier in its history.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "forecast/intermittent/methods.hpp"
#include "forecast/local/candidate_forecaster.hpp"

namespace ostrel::forecast {

// The single-method fitted state: a copy of the training frame and one level
// per series (ascending id).
struct IntermittentLevelState {
  ForecastFrame frame;
  std::map<std::string, double> levels;
};

// Fits one level per series with the kernel at horizon 1 (model text for the
// frame checks: "croston", "sba" or "tsb"). Targets must be finite and
// non-negative ("intermittent demand target at row {} must be ...").
CoreResult<IntermittentLevelState> fit_intermittent_method(const ForecastFrame& frame, IntermittentMethod method,
                                                           std::string_view model, double alpha, double beta);
// Flat rows of each series' level after its last training timestamp.
CoreResult<ForecastResult> predict_intermittent_levels(std::string_view model,
                                                       const std::optional<IntermittentLevelState>& fitted,
                                                       std::uint64_t horizon);

// The three single-method forecasters share this class; each is built only by
// its constructor below.
class IntermittentMethodForecaster : public CandidateForecaster {
 public:
  // Runs the frame checks, then fit_intermittent_method; a failure leaves the
  // forecaster as it was.
  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return intermittent_method_name(method_); }
  // {"alpha", ["beta" for TSB], "mode", "series_count" (null while unfitted)}.
  common::json::Value metadata_json() const override;

  IntermittentMethod method() const { return method_; }
  double alpha() const { return alpha_; }
  double beta() const { return beta_; }
  const std::optional<IntermittentLevelState>& fitted() const { return fitted_; }

 protected:
  IntermittentMethodForecaster(IntermittentMethod method, double alpha, double beta)
      : method_(method), alpha_(alpha), beta_(beta) {}

 private:
  IntermittentMethod method_;
  double alpha_;
  double beta_;  // equal to alpha (and unused) for Croston and SBA
  std::optional<IntermittentLevelState> fitted_;
};

class CrostonForecaster final : public IntermittentMethodForecaster {
 public:
  CandidateForecasterBox clone() const override { return std::make_unique<CrostonForecaster>(*this); }

 private:
  explicit CrostonForecaster(double alpha) : IntermittentMethodForecaster(IntermittentMethod::Croston, alpha, alpha) {}
  friend CoreResult<CrostonForecaster> new_croston_forecaster(double alpha);
};

class SbaForecaster final : public IntermittentMethodForecaster {
 public:
  CandidateForecasterBox clone() const override { return std::make_unique<SbaForecaster>(*this); }

 private:
  explicit SbaForecaster(double alpha) : IntermittentMethodForecaster(IntermittentMethod::Sba, alpha, alpha) {}
  friend CoreResult<SbaForecaster> new_sba_forecaster(double alpha);
};

class TsbForecaster final : public IntermittentMethodForecaster {
 public:
  CandidateForecasterBox clone() const override { return std::make_unique<TsbForecaster>(*this); }

 private:
  TsbForecaster(double alpha, double beta) : IntermittentMethodForecaster(IntermittentMethod::Tsb, alpha, beta) {}
  friend CoreResult<TsbForecaster> new_tsb_forecaster(double alpha, double beta);
};

// "{} must be in (0, 1]" for alpha, then (TSB) beta. The host defaults are
// alpha 0.2 and beta 0.2.
CoreResult<CrostonForecaster> new_croston_forecaster(double alpha);
CoreResult<SbaForecaster> new_sba_forecaster(double alpha);
CoreResult<TsbForecaster> new_tsb_forecaster(double alpha, double beta);

// ---- selection --------------------------------------------------------------

struct IntermittentSeriesState {
  double level = 0.0;
  double validation_loss = 0.0;
  double zero_fraction = 0.0;  // zeros over all n values of the series
  IntermittentMethod method = IntermittentMethod::Zero;
};

struct IntermittentSelectionState {
  ForecastFrame frame;
  std::map<std::string, IntermittentSeriesState> series;
  std::uint64_t holdout_length = 0;
};

// The holdout of the selection for the shortest history m without a
// configured window: 1 below 5 rows, else min(m / 5, 8).
std::uint64_t intermittent_default_holdout(std::uint64_t shortest);

class IntermittentDemandForecaster final : public CandidateForecaster {
 public:
  // Build through new_intermittent_demand_forecaster (checked config).
  explicit IntermittentDemandForecaster(const IntermittentDemandConfig& config) : config_(config) {}

  // Per series, in ascending id order: candidates scored on the last h values,
  // the best (lowest loss, then lowest method code) refitted on all values.
  CoreResult<void> fit(const ForecastFrame& frame) override;
  // One pool task per series; rows joined in series order.
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "intermittent_demand"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<IntermittentDemandForecaster>(*this); }

  const IntermittentDemandConfig& config() const { return config_; }
  const std::optional<IntermittentSelectionState>& fitted() const { return fitted_; }

 private:
  IntermittentDemandConfig config_;
  std::optional<IntermittentSelectionState> fitted_;
};

// alpha, then beta ("{} must be in (0, 1]"), then "intermittent demand ADIDA
// bucket_size must be positive", then "intermittent demand validation_window
// must be positive". The automatic forecaster uses alpha 0.2, beta 0.2 and
// bucket size 7.
CoreResult<IntermittentDemandForecaster> new_intermittent_demand_forecaster(const IntermittentDemandConfig& config);

}  // namespace ostrel::forecast
