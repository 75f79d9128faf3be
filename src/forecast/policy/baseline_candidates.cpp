/*
 * Builds single-value and blended baseline forecasts from a history. Each builder validates its
 * inputs, picks or extrapolates a value according to its mode and refuses a non-finite result. The
 * trend builder reads a percentage from the cycle-drift mode name through read_decimal. The blend
 * combines two equal-length forecasts element by element.
 */
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "forecast/numeric.hpp"

#include "forecast/policy/candidate_policy.hpp"

namespace ostrel::forecast {

namespace {

// A decimal floating-point number filling the whole text (a leading '+' is
// accepted, as are "inf" and "nan").
std::optional<double> read_decimal(std::string_view text) {
  // Only one leading '+' is stripped; a second one or empty text is refused here.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "1.5x" fails.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// This prefix is 21 characters long, so the size test in trend_candidate lets the bare prefix
// through; its empty suffix then fails to parse.
constexpr std::string_view kCycleDriftPrefix = "seasonal_cycle_drift_";

}  // namespace

boosting::CoreResult<double> seasonal_naive_candidate(std::span<const double> history,
                                                      std::uint64_t season_length) {
  if (history.empty()) return boosting::invalid_input("seasonal naive candidate requires non-empty history");
  if (season_length == 0) return boosting::invalid_input("seasonal naive candidate season_length must be positive");
  const std::size_t n = history.size();
  // The value is one season back when the history is long enough, otherwise the last value. For
  // example, n = 10 and season 7 give history[3]. Only the chosen value is checked for finiteness.
  const double value = season_length <= n ? history[n - season_length] : history[n - 1];
  if (!std::isfinite(value)) return boosting::invalid_input("seasonal naive candidate forecast must be finite");
  return value;
}

boosting::CoreResult<double> trend_candidate(std::span<const double> history, std::uint64_t step,
                                             std::uint64_t season_length, std::string_view mode) {
  if (history.empty()) return boosting::invalid_input("trend candidate requires non-empty history");
  if (step == 0) return boosting::invalid_input("trend candidate step must be positive");
  if (season_length == 0) return boosting::invalid_input("trend candidate season_length must be positive");
  if (!all_finite(history)) return boosting::invalid_input("trend candidate history values must be finite");
  const std::size_t n = history.size();
  // A single value is returned before the mode is looked at.
  if (n == 1) return history[0];
  const double last = history[n - 1];
  // The slope uses only the first and last values. For example, 2, 4, 8 gives (8 - 2) / 2 = 3;
  // step 2 gives 14 for drift and 11 for half_drift.
  const double slope = (last - history[0]) / static_cast<double>(n - 1);
  const double h = static_cast<double>(step);
  const auto unsupported = [&] {
    return boosting::invalid_input(fmt::format("unsupported trend candidate mode '{}'", mode));
  };
  double value = 0.0;
  if (mode == "drift") {
    value = last + slope * h;
  } else if (mode == "half_drift") {
    value = last + (h * 0.5) * slope;
  } else if (mode == "seasonal_drift") {
    // With a season of 1 or a history shorter than the season, this is the same as drift.
    value = season_length != 1 && n >= season_length ? history[n - season_length] + slope * h : last + slope * h;
  } else if (mode.size() > 20 && mode.starts_with(kCycleDriftPrefix)) {
    const std::uint64_t c = season_length;
    // The percentage suffix is parsed only when two full cycles fit; otherwise the last value is
    // used and the suffix is not read.
    if (c != 1 && c <= n / 2) {
      const auto p = read_decimal(mode.substr(mode.rfind('_') + 1));
      if (!p) return unsupported();
      // The per-step change between the last two cycles is scaled by p / 100 and the step, then
      // added to the value one cycle back. For example, c = 2 and history 1, 2, 3, 5, 4, 6 give (4
      // - 3) / 2 = 0.5; with p = 50 and h = 2 the result is 4 + 0.5 = 4.5.
      value = (*p / 100.0) * h * ((history[n - c] - history[n - 2 * c]) / static_cast<double>(c)) +
              history[n - c];
    } else {
      value = last;
    }
  } else {
    return unsupported();
  }
  if (!std::isfinite(value)) return boosting::invalid_input("trend candidate forecast must be finite");
  return value;
}

boosting::CoreResult<double> calendar_profile_candidate(std::span<const double> history,
                                                        std::span<const std::uint32_t> day_of_months,
                                                        std::uint32_t target_day_of_month, std::string_view mode,
                                                        std::optional<std::uint64_t> elapsed_phase_period) {
  if (history.empty()) return boosting::invalid_input("calendar profile candidate requires non-empty history");
  if (history.size() != day_of_months.size()) {
    return boosting::invalid_input("calendar profile candidate history values and day indexes must align");
  }
  if (!all_finite(history)) return boosting::invalid_input("calendar profile candidate history values must be finite");
  const std::size_t n = history.size();
  // The fallback is history[n - 7] when there are more than six values, otherwise the last value.
  const double fallback = n > 6 ? history[n - 7] : history[n - 1];
  double sum = 0.0;
  std::size_t count = 0;
  if (mode == "day_of_month") {
    for (std::size_t i = 0; i < n; ++i) {
      if (day_of_months[i] == target_day_of_month) {
        sum += history[i];
        ++count;
      }
    }
  } else if (mode == "elapsed_phase") {
    if (!elapsed_phase_period) {
      return boosting::invalid_input("elapsed phase calendar profile requires a phase period");
    }
    const std::uint64_t period = *elapsed_phase_period;
    if (period < 2) return boosting::invalid_input("elapsed phase calendar profile period must be at least 2");
    // Takes the positions with the same phase as the next index n. For example, n = 10 and period
    // 4 give phase 2, so indices 2 and 6 are averaged.
    const std::uint64_t phase = n % period;
    for (std::uint64_t i = phase; i < n; i += period) {
      sum += history[i];
      ++count;
    }
  } else {
    return boosting::invalid_input(fmt::format("unsupported calendar profile candidate mode '{}'", mode));
  }
  // The count is zero when no day matches or when the period exceeds the history; then the
  // fallback is used.
  const double value = count == 0 ? fallback : sum / static_cast<double>(count);
  if (!std::isfinite(value)) return boosting::invalid_input("calendar profile candidate forecast must be finite");
  return value;
}

boosting::CoreResult<std::vector<double>> weighted_blend_candidate(std::span<const double> primary,
                                                                   std::span<const double> secondary,
                                                                   double primary_weight) {
  if (primary.size() != secondary.size()) {
    return boosting::invalid_input("weighted blend forecast inputs must have equal length");
  }
  if (!std::isfinite(primary_weight) || primary_weight < 0.0 || primary_weight > 1.0) {
    return boosting::invalid_input("weighted blend forecast weight must be finite and between 0 and 1");
  }
  std::vector<double> out;
  out.reserve(primary.size());
  for (std::size_t i = 0; i < primary.size(); ++i) {
    if (!std::isfinite(primary[i]) || !std::isfinite(secondary[i])) {
      return boosting::invalid_input("weighted blend forecast values must be finite");
    }
    // A weight of 1 gives primary alone and 0 gives secondary alone. Empty inputs give an empty
    // vector.
    out.push_back(secondary[i] * (1.0 - primary_weight) + primary[i] * primary_weight);
  }
  return out;
}

}  // namespace ostrel::forecast
