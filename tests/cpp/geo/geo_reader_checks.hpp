// Properties of the six geo record readers on arbitrary text, shared by the
// mutation test here and the JSON fuzz target (tests/fuzz/json_fuzz.cpp):
// no crash or hang; a refusal has a non-empty display; a record that reads
// writes back to text that reads again to the very same bytes.
#pragma once

#include <string>
#include <string_view>

#include "geo/index/indexes.hpp"
#include "geo/split/manifest.hpp"
#include "geo/weights/weights.hpp"

namespace geo_checks {

template <class Read, class Write>
const char* check_reader(std::string_view text, Read read, Write write) {
  auto first = read(text);
  if (!first) return first.error().display().empty() ? "empty error display" : nullptr;
  auto written = write(*first);
  if (!written) return "a record that reads cannot be written";
  auto again = read(*written);
  if (!again) return "written record does not read back";
  auto rewritten = write(*again);
  if (!rewritten || *rewritten != *written) return "write-read-write differs";
  return nullptr;
}

// nullptr when every reader behaves, else what went wrong.
inline const char* check_geo_readers(std::string_view text) {
  namespace geo = ostrel::geo;
  const char* (*checks[])(std::string_view) = {
      [](std::string_view t) {
        return check_reader(t, geo::time_index_from_json, geo::time_index_to_json);
      },
      [](std::string_view t) {
        return check_reader(t, geo::panel_index_from_json, geo::panel_index_to_json);
      },
      [](std::string_view t) {
        return check_reader(t, geo::coordinate_matrix_from_json, geo::coordinate_matrix_to_json);
      },
      [](std::string_view t) {
        return check_reader(t, geo::geo_spatial_weights_from_json, geo::geo_spatial_weights_to_json);
      },
      [](std::string_view t) {
        return check_reader(t, geo::split_manifest_from_json, geo::split_manifest_to_json);
      },
      [](std::string_view t) {
        // The fold record has no from_json of its own: its text reader alone.
        auto fold = ostrel::common::json::from_text<geo::SplitFold>(t);
        if (!fold) return fold.error().display().empty() ? "empty error display" : static_cast<const char*>(nullptr);
        const std::string w = ostrel::common::json::to_text(*fold);
        auto again = ostrel::common::json::from_text<geo::SplitFold>(w);
        return again && ostrel::common::json::to_text(*again) == w ? static_cast<const char*>(nullptr)
                                                                    : "fold write-read-write differs";
      },
  };
  for (auto check : checks)
    if (const char* fault = check(text)) return fault;
  return nullptr;
}

}  // namespace geo_checks
