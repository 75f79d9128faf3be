/*
 * Computes the five flat intermittent forecasts, the holdout loss and the standalone series
 * forecast. Croston, SBA and ADIDA all go through croston_smooth, which gives a smoothed size z
 * and interval x whose ratio is the per-period rate. SBA scales that rate by 1 - alpha / 2, and
 * ADIDA runs it on bucket sums and divides by the bucket size. TSB instead smooths size and
 * occurrence probability over every period and multiplies them. Every result passes through flat,
 * which turns a horizon too large to hold into an error.
 */
#include "forecast/intermittent/methods.hpp"

#include <fmt/format.h>

#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

namespace ostrel::forecast {

namespace {

bool occurs(double v) { return v > 0.0; }

// Used by the kernel to forecast 0 before croston_demand_rate could fail on a history with no
// occurrence.
bool any_nonzero(std::span<const double> values) {
  for (double v : values)
    if (v != 0.0) return true;
  return false;
}

bool usable_interval(double x) { return std::isfinite(x) && x > 0.0; }

// Croston's smoothing from the first occurrence at `first` (algorithm 1, steps
// 2 and 3): z starts at that value, x at first + 1.
std::pair<double, double> croston_smooth(std::span<const double> values, std::size_t first, double alpha) {
  // Worked example, alpha 0.5 over [0, 0, 3, 0, 2]: first is 2, so z = 3 and x = 3; at index 4, q
  // = 2 and both z and x become 2.5, so the rate is 1.0.
  double z = values[first];
  double x = static_cast<double>(first + 1);
  // q counts periods since the last occurrence and resets only after one, so zeros after the last
  // demand leave z and x unchanged.
  double q = 0.0;
  for (std::size_t i = first + 1; i < values.size(); ++i) {
    q += 1.0;
    const double v = values[i];
    if (occurs(v)) {
      z = z + alpha * (v - z);
      x = x + alpha * (q - x);
      q = 0.0;
    }
  }
  return {z, x};
}

std::optional<std::size_t> first_occurrence(std::span<const double> values) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (occurs(values[i])) return i;
  return std::nullopt;
}

// With alpha 0.5 the factor is 0.75, so the Croston rate 1.0 above becomes 0.75.
double sba_factor(double alpha) { return alpha * (-0.5) + 1.0; }

// TSB from index 0, the leading zeros and the first occurrence included.
double tsb_value(std::span<const double> values, std::size_t first, double alpha, double beta) {
  // z starts at the first occurrence, so the update at that index changes nothing, while p moves
  // towards 1 at each occurrence and towards 0 at each zero. Example, alpha and beta 0.5 over [0,
  // 2, 0]: p goes 0, 0.5, 0.25 and z stays 2, giving 0.5.
  double z = values[first];
  double p = 0.0;
  for (double v : values) {
    const bool d = occurs(v);
    if (d) z = z + alpha * (v - z);
    p = p + beta * ((d ? 1.0 : 0.0) - p);
  }
  return z * p;
}

// A horizon whose list does not fit in memory is refused, never an abort.
CoreResult<std::vector<double>> flat(std::uint64_t horizon, double value) {
  try {
    // The max_size test gives a horizon the vector cannot hold the same error as a failed
    // allocation, instead of a narrowing cast.
    if (horizon > std::vector<double>().max_size()) throw std::length_error("horizon");
    return std::vector<double>(static_cast<std::size_t>(horizon), value);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return boosting::invalid_input(fmt::format("intermittent forecast horizon {} is too large", horizon));
}

}  // namespace

std::string_view intermittent_method_name(IntermittentMethod method) {
  switch (method) {
    case IntermittentMethod::Zero: return "zero";
    case IntermittentMethod::Croston: return "croston";
    case IntermittentMethod::Sba: return "sba";
    case IntermittentMethod::Tsb: return "tsb";
    case IntermittentMethod::Adida: return "adida";
  }
  return "zero";
}

CoreResult<StandaloneIntermittentMethod> parse_standalone_intermittent_method(std::string_view text) {
  if (text == "croston") return StandaloneIntermittentMethod::Croston;
  if (text == "sba") return StandaloneIntermittentMethod::Sba;
  if (text == "tsb") return StandaloneIntermittentMethod::Tsb;
  return boosting::invalid_argument(fmt::format("unsupported intermittent demand method {}", text));
}

CoreResult<void> check_intermittent_rate(double value, std::string_view name) {
  // Written as a negated test so that NaN fails too, since NaN compares false with everything.
  if (!(std::isfinite(value) && value > 0.0 && value <= 1.0))
    return boosting::invalid_input(fmt::format("{} must be in (0, 1]", name));
  return {};
}

CoreResult<void> check_intermittent_history(std::span<const double> values, std::uint64_t horizon, bool uses_beta,
                                            double alpha, double beta) {
  if (horizon == 0) return boosting::invalid_input("intermittent forecast horizon must be positive");
  OSTREL_TRY_VOID(check_intermittent_rate(alpha, "alpha"));
  if (uses_beta) OSTREL_TRY_VOID(check_intermittent_rate(beta, "beta"));
  if (values.empty()) return boosting::invalid_input("intermittent forecast requires at least one observation");
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i]))
      return boosting::invalid_input(fmt::format("intermittent observation at index {} must be finite", i));
    if (values[i] < 0.0)
      return boosting::invalid_input(fmt::format("intermittent observation at index {} must be non-negative", i));
  }
  return {};
}

CoreResult<double> croston_demand_rate(std::span<const double> values, double alpha) {
  const auto first = first_occurrence(values);
  if (!first) return boosting::invalid_input("intermittent forecast requires at least one non-zero observation");
  const auto [z, x] = croston_smooth(values, *first, alpha);
  if (!usable_interval(x)) return boosting::invalid_input("intermittent interval estimate is invalid");
  return z / x;
}

CoreResult<std::vector<double>> forecast_intermittent_method(IntermittentMethod method, std::span<const double> values,
                                                             std::uint64_t horizon,
                                                             const IntermittentDemandConfig& config) {
  // Zero runs no checks, so an empty or invalid history and horizon 0 still succeed.
  if (method == IntermittentMethod::Zero) return flat(horizon, 0.0);
  const bool tsb = method == IntermittentMethod::Tsb;
  OSTREL_TRY_VOID(check_intermittent_history(values, horizon, tsb, config.alpha, config.beta));
  switch (method) {
    case IntermittentMethod::Croston:
    case IntermittentMethod::Sba: {
      if (!any_nonzero(values)) return flat(horizon, 0.0);
      OSTREL_TRY(double rate, croston_demand_rate(values, config.alpha));
      if (method == IntermittentMethod::Sba) rate = sba_factor(config.alpha) * rate;
      return flat(horizon, rate);
    }
    case IntermittentMethod::Tsb: {
      const auto first = first_occurrence(values);
      if (!first) return flat(horizon, 0.0);
      return flat(horizon, tsb_value(values, *first, config.alpha, config.beta));
    }
    case IntermittentMethod::Adida: {
      // Example with n = 10 and k = 3: three buckets and start = 1, so the oldest value is dropped
      // and the buckets cover indices 1-3, 4-6 and 7-9; the newest values always fill a complete
      // bucket.
      const std::uint64_t k = config.adida_bucket_size;
      if (k == 0) return boosting::invalid_input("ADIDA bucket_size must be positive");
      const std::size_t n = values.size();
      if (n < k)
        return boosting::invalid_input(
            fmt::format("ADIDA requires at least one complete bucket of {} observations; got {}", k, n));
      const std::size_t buckets = n / k;
      const std::size_t start = n % k;
      std::vector<double> sums(buckets);
      bool any = false;
      for (std::size_t b = 0; b < buckets; ++b) {
        double s = -0.0;
        for (std::size_t j = 0; j < k; ++j) s += values[start + b * k + j];
        sums[b] = s;
        any = any || s != 0.0;
      }
      // Demand only in the dropped oldest values still gives a zero forecast.
      if (!any) return flat(horizon, 0.0);
      OSTREL_TRY(double rate, croston_demand_rate(sums, config.alpha));
      return flat(horizon, rate / static_cast<double>(k));
    }
    case IntermittentMethod::Zero: break;
  }
  return flat(horizon, 0.0);
}

CoreResult<double> intermittent_validation_loss(std::span<const double> actual, std::span<const double> forecast,
                                                ForecastObjective objective) {
  const std::size_t n = actual.size();
  if (forecast.size() != n) return boosting::invalid_input("intermittent validation length mismatch");
  double abs_actual = 0.0;
  for (double a : actual) abs_actual += std::fabs(a);
  const auto rmse = [&] {
    double sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = forecast[i] - actual[i];
      sq += d * d;
    }
    return std::sqrt(sq / static_cast<double>(n));
  };
  const auto wape = [&] {
    double abs_err = 0.0;
    // With an all-zero holdout the WAPE is the total absolute forecast, so a zero forecast scores
    // exactly 0.
    if (abs_actual != 0.0) {
      for (std::size_t i = 0; i < n; ++i) abs_err += std::fabs(forecast[i] - actual[i]);
      return abs_err / abs_actual;
    }
    for (double f : forecast) abs_err += std::fabs(f);
    return abs_err;
  };
  switch (objective) {
    case ForecastObjective::Rmse: return rmse();
    case ForecastObjective::Wape: return wape();
    case ForecastObjective::RmseWape: {
      const double r = rmse();
      const double mean_abs = abs_actual / static_cast<double>(n);
      double normalised = 0.0;
      // Example: actual [0, 2], forecast [1, 1] gives rmse 1, mean |A| 1, wape 1, loss 1. On an
      // all-zero holdout any non-zero RMSE is divided by 1e-12, so every non-zero forecast scores
      // far above the zero method.
      if (mean_abs > 0.0)
        normalised = r / mean_abs;
      else if (r != 0.0)
        normalised = r / 1e-12;
      return 0.5 * (normalised + wape());
    }
  }
  return rmse();
}

CoreResult<std::vector<double>> intermittent_series_forecast(std::span<const double> values, std::uint64_t horizon,
                                                             StandaloneIntermittentMethod method, double alpha,
                                                             double beta) {
  // Unlike check_intermittent_history, beta is checked for every method and finiteness over all
  // values before any sign, so [-1, NaN] reports index 1 as not finite where the kernel reports
  // index 0 as negative.
  if (horizon == 0) return boosting::invalid_input("intermittent demand forecast horizon must be positive");
  OSTREL_TRY_VOID(check_intermittent_rate(alpha, "alpha"));
  OSTREL_TRY_VOID(check_intermittent_rate(beta, "beta"));
  if (values.empty()) return boosting::invalid_input("intermittent demand forecast requires at least one observation");
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i]))
      return boosting::invalid_input(fmt::format("intermittent demand observation at index {} must be finite", i));
  for (std::size_t i = 0; i < values.size(); ++i)
    if (values[i] < 0.0)
      return boosting::invalid_input(
          fmt::format("intermittent demand observation at index {} must be non-negative", i));
  const auto first = first_occurrence(values);
  if (method == StandaloneIntermittentMethod::Tsb) {
    if (!first) return boosting::invalid_input("TSB forecast requires at least one non-zero observation");
    return flat(horizon, tsb_value(values, *first, alpha, beta));
  }
  // Here an all-zero history fails for every method, and the Croston steps are repeated inline so
  // they carry the intermittent demand messages.
  if (!first)
    return boosting::invalid_input("intermittent demand forecast requires at least one non-zero observation");
  const auto [z, x] = croston_smooth(values, *first, alpha);
  if (!usable_interval(x)) return boosting::invalid_input("intermittent demand interval estimate is invalid");
  double value = z / x;
  if (method == StandaloneIntermittentMethod::Sba) value = value * sba_factor(alpha);
  return flat(horizon, value);
}

}  // namespace ostrel::forecast
