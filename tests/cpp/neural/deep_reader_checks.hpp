// Properties of the deep model record readers on arbitrary text, shared by
// the mutation test here and the JSON fuzz target (tests/fuzz/json_fuzz.cpp):
// no crash or hang; a refusal has a non-empty display; a record that reads
// writes back (or is refused by the writer for a non-finite member, which a
// reader cannot produce) to a text that reads again to the very same bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.hpp"
#include "neural/deep/records.hpp"

namespace deep_checks {

template <class T, class Read>
const char* check_artifact(std::string_view text, Read read) {
  auto first = read(text);
  if (!first) return first.error().display().empty() ? "empty error display" : nullptr;
  auto written = ostrel::neural::write_deep_artifact(*first);
  if (!written) return "an artifact that reads cannot be written";
  auto again = read(*written);
  if (!again) return "written artifact does not read back";
  auto rewritten = ostrel::neural::write_deep_artifact(*again);
  if (!rewritten || *rewritten != *written) return "artifact write-read-write differs";
  return nullptr;
}

template <class T, class Read>
const char* check_plain(std::string_view text, Read read) {
  auto first = read(text);
  if (!first) return first.error().display().empty() ? "empty error display" : nullptr;
  const std::string written = ostrel::common::json::to_text(*first);
  auto again = read(written);
  if (!again) return "written record does not read back";
  if (ostrel::common::json::to_text(*again) != written) return "record write-read-write differs";
  return nullptr;
}

// nullptr when every reader behaves, else what went wrong.
inline const char* check_deep_readers(std::string_view text) {
  namespace nn = ostrel::neural;
  const char* (*checks[])(std::string_view) = {
      [](std::string_view t) { return check_artifact<nn::DeepResponseArtifact>(t, nn::read_deep_response_artifact); },
      [](std::string_view t) { return check_artifact<nn::DeepEventArtifact>(t, nn::read_deep_event_artifact); },
      [](std::string_view t) {
        return check_artifact<nn::DeepDirectionalPairArtifact>(t, nn::read_deep_directional_pair_artifact);
      },
      [](std::string_view t) {
        return check_artifact<nn::DeepServiceResidualArtifact>(t, nn::read_deep_service_residual_artifact);
      },
      [](std::string_view t) {
        return check_artifact<nn::DeepTemporalEntityArtifact>(t, nn::read_deep_temporal_entity_artifact);
      },
      [](std::string_view t) { return check_plain<nn::DirectionalPairFitOptions>(t, nn::read_directional_pair_options); },
      [](std::string_view t) { return check_plain<std::vector<nn::DeepResponseRow>>(t, nn::read_response_rows); },
      [](std::string_view t) {
        return check_plain<std::vector<nn::DeepDirectionalPairRow>>(t, nn::read_directional_pair_rows);
      },
      [](std::string_view t) {
        return check_plain<std::vector<nn::DeepServiceResidualRow>>(t, nn::read_service_residual_rows);
      },
  };
  for (auto check : checks)
    if (const char* fault = check(text)) return fault;
  return nullptr;
}

}  // namespace deep_checks
