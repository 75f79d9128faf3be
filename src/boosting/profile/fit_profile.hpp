// Fit profile: 18 process-wide nanosecond counters, switched on by the
// presence of OSTREL_PROFILE_FIT, reported as one standard-error line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::boosting {

enum class FitProfilePhase : std::uint8_t {
  Context = 0,
  Residual,
  TreeFit,
  Histogram,
  Materialize,
  Leaf,
  PredUpdate,
  HistAccumulate,
  HistScore,
  ParentSse,
  HistPrepare,
  MaterializePartition,
  MaterializeChildHist,
  Axis,
  Diagonal,
  Gaussian,
  Periodic,
  SparseSet,
};

inline constexpr std::size_t kFitProfilePhaseCount = 18;

using ProfileClock = std::chrono::steady_clock;

// The name written in the report ("context", "tree_fit", ...).
std::string_view fit_profile_phase_name(FitProfilePhase phase);

// True when OSTREL_PROFILE_FIT is present (any value); read anew at every call.
bool profile_enabled();
void reset_fit_profile();
// Atomic (relaxed, wrapping) addition to a phase counter.
void add_phase_nanos(FitProfilePhase phase, std::uint64_t nanos);
std::uint64_t phase_nanos(FitProfilePhase phase);

// Builder form: `start` is read before the step whether or not the profile is
// on; afterwards the elapsed time is added when the profile is on.
void add_phase_time(FitProfilePhase phase, ProfileClock::time_point start);

// Runs step() once and returns its result; times it when the profile is on
// before and still on after the step.
template <class F>
decltype(auto) time_phase(FitProfilePhase phase, F&& step) {
  if (!profile_enabled()) return std::forward<F>(step)();
  struct Timer {
    FitProfilePhase phase;
    ProfileClock::time_point start = ProfileClock::now();
    ~Timer() { add_phase_time(phase, start); }
  } timer{phase};
  return std::forward<F>(step)();
}

// The report line (head, 18 phase pieces, newline).
std::string format_fit_profile_line(std::string_view label, std::chrono::nanoseconds total);
// Writes the line to standard error when the profile is on.
void report_fit_profile(std::string_view label, std::chrono::nanoseconds total);

}  // namespace ostrel::boosting
