/*
 * Keeps one atomic nanosecond counter per fit phase for the whole process and formats all of them
 * into one report line. The timing helpers add to a counter only while OSTREL_PROFILE_FIT is set.
 * Counters are zeroed only by reset_fit_profile, so without a reset between fits a report shows
 * totals carried over from earlier fits. Each counter is updated on its own with relaxed ordering,
 * so a line formatted during a fit may mix phases read at slightly different moments.
 */
#include "boosting/profile/fit_profile.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace ostrel::boosting {

namespace {

// The array is indexed by the enum's underlying value, so these names must stay in FitProfilePhase
// order.
constexpr std::array<std::string_view, kFitProfilePhaseCount> kPhaseNames = {
    "context",     "residual",    "tree_fit",    "histogram",  "materialize",           "leaf",
    "pred_update", "hist_accumulate", "hist_score", "parent_sse", "hist_prepare", "materialize_partition",
    "materialize_child_hist", "axis", "diagonal", "gaussian", "periodic", "sparse_set",
};

std::array<std::atomic<std::uint64_t>, kFitProfilePhaseCount> g_counters{};

// A negative duration becomes zero instead of wrapping to a huge unsigned addition.
std::uint64_t to_nanos(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

}  // namespace

std::string_view fit_profile_phase_name(FitProfilePhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}

bool profile_enabled() { return std::getenv("OSTREL_PROFILE_FIT") != nullptr; }

void reset_fit_profile() {
  for (auto& c : g_counters) c.store(0, std::memory_order_relaxed);
}

void add_phase_nanos(FitProfilePhase phase, std::uint64_t nanos) {
  g_counters[static_cast<std::size_t>(phase)].fetch_add(nanos, std::memory_order_relaxed);
}

std::uint64_t phase_nanos(FitProfilePhase phase) {
  return g_counters[static_cast<std::size_t>(phase)].load(std::memory_order_relaxed);
}

void add_phase_time(FitProfilePhase phase, ProfileClock::time_point start) {
  // The switch is read again when the step ends, so a profile turned off during the step adds
  // nothing.
  if (!profile_enabled()) return;
  add_phase_nanos(phase, to_nanos(ProfileClock::now() - start));
}

std::string format_fit_profile_line(std::string_view label, std::chrono::nanoseconds total) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(total);
  const auto sub = total - secs;
  // The total is split into whole seconds and a nanosecond remainder before converting to
  // milliseconds. For example, 1,234,567,890 ns becomes 1 s plus 234,567,890 ns, which gives
  // total_ms=1234.568.
  const double total_ms = (static_cast<double>(secs.count()) + static_cast<double>(sub.count()) / 1e9) * 1000.0;
  std::string line = fmt::format("ostrel_fit_profile label={} total_ms={:.3f}", label, total_ms);
  for (std::size_t i = 0; i < kFitProfilePhaseCount; ++i) {
    // Counters are read but not cleared, so each piece is the phase's total since the last reset.
    const double ms = static_cast<double>(g_counters[i].load(std::memory_order_relaxed)) / 1e6;
    line += fmt::format(" {}_ms={:.3f}", kPhaseNames[i], ms);
  }
  line += '\n';
  return line;
}

void report_fit_profile(std::string_view label, std::chrono::nanoseconds total) {
  if (!profile_enabled()) return;
  // One write of the whole line: nothing can be reported back to the fit if
  // standard error fails, so the result is ignored.
  const std::string line = format_fit_profile_line(label, total);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ostrel::boosting
