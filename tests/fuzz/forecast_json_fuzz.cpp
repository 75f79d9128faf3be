// Fuzz target for the forecast JSON readers: frames (text reader) and
// results (records and struct forms). Per input: no crash, hang or read out
// of bounds; a refusal is a non-empty error; a frame that reads writes back
// to a text that reads again to the same text; a result that reads writes
// back in both forms and reads again to the same predictions and intervals.
// Built with g++ and ASan/UBSan by run_forecast_fuzz.sh (a mutation driver
// over written frames and results), or with libFuzzer as LLVMFuzzerTestOneInput.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json/json.hpp"
#include "forecast/io/frame_json.hpp"
#include "forecast/io/records.hpp"
#include "forecast/io/result_json.hpp"

namespace {

namespace fc = ostrel::forecast;
namespace json = ostrel::common::json;

const std::string* current_input = nullptr;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s (input kept in forecast_fuzz_fault.json)\n", what);
  if (std::FILE* f = std::fopen("forecast_fuzz_fault.json", "wb")) {
    if (current_input) std::fwrite(current_input->data(), 1, current_input->size(), f);
    std::fclose(f);
  }
  std::abort();
}

void check_frame(const std::string& text) {
  auto f = fc::read_forecast_frame_json(text);
  if (!f) {
    if (f.error().message.empty()) fault("frame refusal without a message");
    return;
  }
  for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
    const std::string first = fc::write_forecast_frame_json(*f, layout);
    auto again = fc::read_forecast_frame_json(first);
    if (!again) fault("written frame does not read back");
    if (fc::write_forecast_frame_json(*again, layout) != first) fault("frame write-read-write differs");
  }
  (void)fc::frame_metadata_json(*f);
}

void check_result(const std::string& text) {
  auto r = fc::forecast_result_from_json(text);
  if (!r) {
    if (r.error().message.empty()) fault("result refusal without a message");
    return;
  }
  auto st = fc::forecast_result_from_json(json::to_text(*r));
  if (!st || st->predictions != r->predictions || st->intervals != r->intervals) fault("struct form does not read back");
  auto records = fc::forecast_result_to_json(*r);
  (void)fc::forecast_result_columns(*r);
  if (!records) return;  // levels whose labels would collide are refused
  auto back = fc::forecast_result_from_json(*records);
  if (!back || back->predictions != r->predictions) fault("records form does not read back");
  if (back->intervals.size() != r->intervals.size()) fault("records form lost intervals");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  current_input = &text;
  check_frame(text);
  check_result(text);
  current_input = nullptr;
  return 0;
}

#ifdef OSTREL_STANDALONE_FUZZ
#include <string>
#include <vector>

#include "mutation_driver.hpp"

namespace {

ostrel::common::DateTime fuzz_day(int d, int nanos = 0) {
  return *ostrel::common::DateTime::from_unix(1704067200 + static_cast<std::int64_t>(d) * 86400, nanos);
}

std::vector<std::string> seed_texts() {
  std::vector<std::string> seeds;
  fc::ForecastFrameMetadata m;
  m.target_col = "y";
  m.static_covariates = {"region"};
  m.allow_missing_targets = true;
  m.allow_missing_covariates = true;
  auto frame = fc::new_forecast_frame({{"a", fuzz_day(0), 1.0, {{"x", 2.0}}},
                                       {"a", fuzz_day(1), std::nan(""), {{"x", std::nan("")}}},
                                       {"b", fuzz_day(0), -3.5e10, {}}},
                                      fc::Frequency::Daily, m);
  fc::ForecastPredictionDetail d;
  d.series_id = "b";
  d.timestamp = fuzz_day(2, 250000000);
  d.horizon = 2;
  d.model = "m";
  d.base_mean = 1.5;
  d.selected_neighbors = {"n1"};
  d.metadata = json::parse_text(R"({"k":[1,null,"x"]})").value();
  auto result = fc::forecast_result_with_details(
      {{"a", fuzz_day(2), 1, "m", 1.0}, {"b", fuzz_day(2, 250000000), 2, "m", -2.0}},
      {{"a", fuzz_day(2), 1, "m", 0.8, 0.0, 2.0}, {"a", fuzz_day(2), 1, "m", 0.975, -1.0, 3.0}}, {d});
  for (auto layout : {json::Layout::Compact, json::Layout::Pretty}) {
    seeds.push_back(fc::write_forecast_frame_json(*frame, layout));
    seeds.push_back(json::to_text(*result, layout));
  }
  seeds.push_back(*fc::forecast_result_to_json(*result));
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  static const char* const tokens[] = {"null", "-1", "0", "1.0", "1e999", "18446744073709551616", "[", "]", "{", "}", ",", ":",
                          "\"", "\"daily\"", "\"records\"", "\"prediction_lower_p80\"", "\"prediction_upper_0_5\"",
                          "\"2024-01-01T00:00:00.5\"", "\"2024-02-30T00:00:00\"", "\"+12345-01-01T00:00:00\"",
                          "true", "\\u0000", "[[[[[[[[", "\"nan\"", "\"p1e-3\"", "\"p\""};
  return ostrel::fuzz::run_mutation_driver("forecast_json_fuzz", "forecast_fuzz_fault.json", current_input, argc, argv, seed_texts(),
                                           tokens);
}
#endif
