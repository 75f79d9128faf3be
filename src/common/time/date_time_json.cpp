// The timestamp value kind of the JSON record engine: records declare a
// DateTime member once and every reader refuses what the strict key-text
// reader refuses, with its reason as the message.
#include "common/json/describe.hpp"
#include "common/time/date_time.hpp"
#include "common/time/text.hpp"

namespace ostrel::common {

namespace {

constexpr const char* kExpectedDateTime = "a formatted date and time string";

void read_date_time(json::Reader& r, DateTime& t) {
  const int c = r.peek_ws();
  if (c == '"') {
    auto parsed = parse_key_text(r.read_string());
    if (!parsed) r.fail(std::string(time_text_error_message(parsed.error())));
    t = *parsed;
    return;
  }
  if (c < 0) r.fail_peek("EOF while parsing a value");
  r.invalid_type(kExpectedDateTime);
}

void date_time_from_value(const json::Value& v, DateTime& t) {
  if (!v.is_string()) json::throw_bare("invalid type: " + v.unexpected() + ", expected " + kExpectedDateTime);
  auto parsed = parse_key_text(v.as_string());
  if (!parsed) json::throw_bare(std::string(time_text_error_message(parsed.error())));
  t = *parsed;
}

void write_date_time(json::Writer& w, const DateTime& t) { w.string(key_text(t)); }

json::Value date_time_to_value(const DateTime& t) { return json::Value::string(key_text(t)); }

}  // namespace

const json::TypeOps& json_codec(const DateTime*) {
  return json::codec_ops<DateTime, &read_date_time, &date_time_from_value, &write_date_time, &date_time_to_value>();
}

}  // namespace ostrel::common
