// forecast_parse_frequency: a frequency text to its canonical name. Nothing
// to compute, so the interpreter lock stays held.
#include <string>

#include "forecast/time/frequency.hpp"
#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;
namespace forecast = ostrel::forecast;

constexpr Signature kParseFrequency =
    "forecast_parse_frequency(value)\n--\n\n"
    "The canonical name (\"hourly\", \"daily\" or \"weekly\") of \"H\", \"h\", \"hour\", \"hourly\", \"D\", \"d\",\n"
    "\"day\", \"daily\", \"W\", \"w\", \"week\" or \"weekly\", matched exactly.";
PyResult<Ref> forecast_parse_frequency(Args& a) {
  OSTREL_TRY(auto text, a.get<std::string>(kParseFrequency["value"]));
  OSTREL_TRY(auto frequency, forecast::parse_forecast_frequency(text));
  return to_py(forecast::frequency_name(frequency));
}

}  // namespace

OSTREL_PY_EXPORT_FUNCTION(forecast_parse_frequency,
                          function<&forecast_parse_frequency>("forecast_parse_frequency", kParseFrequency.doc))
