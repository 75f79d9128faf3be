/*
 * Reads a user-given forecast timestamp by trying fixed date-time layouts in order on the trimmed
 * text, then RFC 3339, and returns an error if none of them accepts it.
 */
#include "forecast/time/timestamp.hpp"

#include <string>

#include "common/text/white_space.hpp"
#include "common/time/text.hpp"

namespace ostrel::forecast {

boosting::CoreResult<common::DateTime> parse_forecast_timestamp(std::string_view text) {
  using common::InputForm;
  const std::string_view trimmed = common::trim_white_space(text);
  if (trimmed.empty()) return boosting::invalid_input("forecast timestamp must not be empty");
  // The order decides the result only when two layouts could accept the same text; the first
  // layout that reads the whole trimmed text wins.
  for (InputForm form : {InputForm::SpaceSeconds, InputForm::TSeconds, InputForm::SpaceMinutes,
                         InputForm::TMinutes, InputForm::Date})
    if (auto t = common::parse_input_form(trimmed, form)) return *t;
  if (auto t = common::parse_rfc3339(trimmed)) return *t;
  return boosting::invalid_input("forecast timestamp " + std::string(text) + " is not parseable");
}

}  // namespace ostrel::forecast
