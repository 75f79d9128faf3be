// The sequence module functions as text in, text out: each reads its JSON
// arguments in order (a reader failure is an InvalidArgument whose text
// names the argument), runs the sequence operation and writes the compact
// reply. A None argument is std::nullopt. Every error maps to ValueError
// with its display text: reader and blend-mode failures bare, an unknown
// state-space method and the operations' own failures behind "invalid input: ".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "boosting/error.hpp"

namespace ostrel::forecast {

// {"series":[{"known_prefix_rows","prediction_row_ids","series_id"}...]}
boosting::CoreResult<std::string> sequence_validate_value(std::string_view frame_json);
// Without config_json the default settings; method as parse_sequence_state_space_method.
boosting::CoreResult<std::string> sequence_state_space_value(std::string_view series_json,
                                                             std::string_view reference_json,
                                                             std::optional<std::string_view> config_json,
                                                             std::string_view method);
boosting::CoreResult<std::string> sequence_reference_path_viterbi_value(std::string_view series_json,
                                                                        std::string_view reference_json,
                                                                        std::optional<std::string_view> config_json);
boosting::CoreResult<std::string> sequence_reference_path_posterior_mean_value(
    std::string_view series_json, std::string_view reference_json, std::optional<std::string_view> config_json);
// Reads candidates_json, then by mode weights_json ("fixed") or actuals_json
// (the derived modes); the other text is never read.
boosting::CoreResult<std::string> sequence_blend_value(std::string_view candidates_json,
                                                       std::optional<std::string_view> weights_json,
                                                       std::optional<std::string_view> actuals_json,
                                                       std::string_view mode);
boosting::CoreResult<std::string> sequence_group_error_summary_value(std::string_view rows_json);
boosting::CoreResult<std::string> sequence_generate_group_oof_candidate_rows_value(std::string_view fold_json);
boosting::CoreResult<void> sequence_validate_oof_meta_training_value(std::string_view rows_json);

}  // namespace ostrel::forecast
