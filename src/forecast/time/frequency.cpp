/*
 * Maps the three forecast frequencies to names and fixed step lengths in seconds, parses user text
 * into a frequency, and moves a timestamp forward by whole steps. advance_timestamp takes its step
 * from frequency_step_seconds and leaves range checking to the date-time type's checked addition.
 */
#include "forecast/time/frequency.hpp"

#include <string>

namespace ostrel::forecast {

std::string_view frequency_name(Frequency f) {
  switch (f) {
    case Frequency::Hourly: return "hourly";
    case Frequency::Daily: return "daily";
    case Frequency::Weekly: return "weekly";
  }
  // Reached only for a value that is none of the three enumerators, such as one cast from a raw
  // byte; it falls back to the daily name.
  return "daily";
}

std::int64_t frequency_step_seconds(Frequency f) {
  switch (f) {
    case Frequency::Hourly: return 3600;
    case Frequency::Daily: return 86400;
    case Frequency::Weekly: return 604800;
  }
  return 86400;
}

boosting::CoreResult<Frequency> parse_forecast_frequency(std::string_view text) {
  if (text == "H" || text == "h" || text == "hour" || text == "hourly") return Frequency::Hourly;
  if (text == "D" || text == "d" || text == "day" || text == "daily") return Frequency::Daily;
  if (text == "W" || text == "w" || text == "week" || text == "weekly") return Frequency::Weekly;
  return boosting::invalid_input("unsupported forecast frequency " + std::string(text) + "; expected H, D, or W");
}

boosting::CoreResult<common::DateTime> advance_timestamp(Frequency f, const common::DateTime& t,
                                                         std::uint64_t steps) {
  if (steps > 2147483647u) return boosting::invalid_input("forecast horizon is too large");
  // At most 604800 * (2^31 - 1) seconds: the product fits easily.
  const auto shift = static_cast<std::int64_t>(steps) * frequency_step_seconds(f);
  // Example: Daily with 3 steps shifts t by 3 * 86400 = 259200 seconds. An empty result here means
  // the sum left the date-time range, and it is reported as an error.
  auto out = t.checked_add_seconds(shift);
  if (!out) return boosting::invalid_input("forecast timestamp overflow");
  return *out;
}

}  // namespace ostrel::forecast
