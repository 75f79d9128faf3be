// The four baseline forecasters: each series is forecast from its own recent
// history (last value, value one season back, mean of a window, mean of the
// same season position over the last few seasons). Point forecasts only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "forecast/local/candidate_forecaster.hpp"
#include "forecast/local/fitted_local_state.hpp"

namespace ostrel::forecast {

class NaiveForecaster final : public CandidateForecaster {
 public:
  NaiveForecaster() = default;
  // A forecaster around a state read from a file, checked as a fit would
  // have left it (no series without rows).
  static CoreResult<NaiveForecaster> from_state(std::optional<FittedLocalState> fitted);

  CoreResult<void> fit(const ForecastFrame& frame) override;
  // The same fit, keeping the given frame instead of a copy.
  CoreResult<void> fit(ForecastFrame&& frame);
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  // A fresh fit on the rows of `frame` (a built frame) at `positions`, then
  // predict: the result and errors of fit on a frame_subset of them, without
  // copying the rows where the fit cannot refuse them. This model is left
  // as it is.
  CoreResult<ForecastResult> fit_predict_rows(const ForecastFrame& frame, std::span<const std::uint64_t> positions,
                                              std::uint64_t horizon) const;
  std::string_view name() const override { return "naive"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<NaiveForecaster>(*this); }

  const std::optional<FittedLocalState>& fitted() const { return fitted_; }

 private:
  std::optional<FittedLocalState> fitted_;
};

class SeasonalNaiveForecaster final : public CandidateForecaster {
 public:
  // Build through new_seasonal_naive_forecaster, which checks the season.
  explicit SeasonalNaiveForecaster(std::uint64_t season_length) : season_length_(season_length) {}
  // The season checked as by the constructor, then every series holding
  // rows ("empty series history") and at least one season, as a fit would
  // have left it.
  static CoreResult<SeasonalNaiveForecaster> from_state(std::uint64_t season_length,
                                                        std::optional<FittedLocalState> fitted);

  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<void> fit(ForecastFrame&& frame);
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  // As NaiveForecaster::fit_predict_rows.
  CoreResult<ForecastResult> fit_predict_rows(const ForecastFrame& frame, std::span<const std::uint64_t> positions,
                                              std::uint64_t horizon) const;
  std::string_view name() const override { return "seasonal_naive"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<SeasonalNaiveForecaster>(*this); }

  std::uint64_t season_length() const { return season_length_; }
  const std::optional<FittedLocalState>& fitted() const { return fitted_; }

 private:
  std::uint64_t season_length_;
  std::optional<FittedLocalState> fitted_;
};

class WindowAverageForecaster final : public CandidateForecaster {
 public:
  // The candidate builder guarantees window_size >= 1.
  explicit WindowAverageForecaster(std::uint64_t window_size) : window_size_(window_size) {}

  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "window_average"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<WindowAverageForecaster>(*this); }

  std::uint64_t window_size() const { return window_size_; }

 private:
  std::uint64_t window_size_;
  std::optional<FittedLocalState> fitted_;
};

class SeasonalWindowAverageForecaster final : public CandidateForecaster {
 public:
  // The candidate builder guarantees both counts >= 1.
  SeasonalWindowAverageForecaster(std::uint64_t season_length, std::uint64_t window_count)
      : season_length_(season_length), window_count_(window_count) {}

  CoreResult<void> fit(const ForecastFrame& frame) override;
  CoreResult<ForecastResult> predict(std::uint64_t horizon) const override;
  std::string_view name() const override { return "seasonal_window_average"; }
  common::json::Value metadata_json() const override;
  CandidateForecasterBox clone() const override { return std::make_unique<SeasonalWindowAverageForecaster>(*this); }

  std::uint64_t season_length() const { return season_length_; }
  std::uint64_t window_count() const { return window_count_; }

 private:
  std::uint64_t season_length_;
  std::uint64_t window_count_;
  std::optional<FittedLocalState> fitted_;
};

// "season_length must be positive" for 0.
CoreResult<SeasonalNaiveForecaster> new_seasonal_naive_forecaster(std::uint64_t season_length);

// The Python classes take `prediction_interval_levels` and only check it:
// each level finite and strictly inside (0, 1), else "prediction interval
// levels must be finite values between 0 and 1". The baselines, ETS and
// Theta forecast points only, so the levels change nothing else.
CoreResult<void> check_prediction_interval_levels(std::span<const double> levels);

}  // namespace ostrel::forecast
