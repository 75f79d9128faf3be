// The sequence module functions over JSON texts.
#include "forecast/sequence/sequence_values.hpp"

#include "forecast/sequence/records.hpp"
#include "forecast/sequence/sequence_tools.hpp"

namespace ostrel::forecast {

using boosting::CoreResult;

namespace {

// Yields a default-constructed Config when the config text is absent, so callers get default
// settings without any parsing. Otherwise the given reader decides the result, including its
// failure.
template <class Config, class Read>
CoreResult<Config> optional_config(std::optional<std::string_view> text, Read read) {
  if (!text) return Config{};
  return read(*text);
}

// Shared pipeline of the two reference-path entry points. The series, reference and optional
// config are read in that order, so the first malformed argument is the one reported. The decoder
// then runs and its result is written with the path writer; only the decode step differs between
// callers.
template <class Decode>
CoreResult<std::string> path_value(std::string_view series_json, std::string_view reference_json,
                                   std::optional<std::string_view> config_json, Decode decode) {
  OSTREL_TRY(auto series, read_sequence_series(series_json));
  OSTREL_TRY(auto reference, read_reference_signal(reference_json));
  OSTREL_TRY(auto config, optional_config<ReferencePathConfig>(config_json, read_reference_path_config));
  OSTREL_TRY(auto result, decode(series, reference, config));
  return write_reference_path_result(result);
}

}  // namespace

// The frame check runs first, so frame-wide faults such as an empty frame or a repeated series_id
// are reported before any summary is built. Each series is then checked again only to get its
// known-prefix count.
CoreResult<std::string> sequence_validate_value(std::string_view frame_json) {
  OSTREL_TRY(auto frame, read_sequence_frame(frame_json));
  OSTREL_TRY_VOID(validate_sequence_frame(frame));
  SequenceValidationSummary summary;
  summary.series.reserve(frame.series.size());
  for (const SequenceSeries& s : frame.series) {
    OSTREL_TRY(auto known, validate_sequence_series(s));
    SequenceSeriesSummary entry;
    entry.known_prefix_rows = known;
    // Rows from the known count to the end form the prediction suffix. For example, four rows with
    // targets on the first two give known_prefix_rows 2 and the ids of rows 2 and 3.
    for (std::size_t i = known; i < s.rows.size(); ++i) entry.prediction_row_ids.push_back(s.rows[i].row_id);
    entry.series_id = s.series_id;
    summary.series.push_back(std::move(entry));
  }
  return write_validation_summary(summary);
}

CoreResult<std::string> sequence_state_space_value(std::string_view series_json, std::string_view reference_json,
                                                   std::optional<std::string_view> config_json,
                                                   std::string_view method) {
  OSTREL_TRY(auto series, read_sequence_series(series_json));
  OSTREL_TRY(auto reference, read_reference_signal(reference_json));
  OSTREL_TRY(auto config, optional_config<SequenceStateSpaceConfig>(config_json, read_state_space_config));
  // The method name is parsed only after all three JSON texts have been read, so a bad method is
  // reported only when the inputs parse.
  OSTREL_TRY(auto m, parse_sequence_state_space_method(method));
  OSTREL_TRY(auto result, run_sequence_state_space(series, reference, config, m));
  return write_state_space_result(result);
}

CoreResult<std::string> sequence_reference_path_viterbi_value(std::string_view series_json,
                                                              std::string_view reference_json,
                                                              std::optional<std::string_view> config_json) {
  return path_value(series_json, reference_json, config_json,
                    [](const auto& s, const auto& r, const auto& c) { return decode_reference_path_viterbi(s, r, c); });
}

CoreResult<std::string> sequence_reference_path_posterior_mean_value(std::string_view series_json,
                                                                     std::string_view reference_json,
                                                                     std::optional<std::string_view> config_json) {
  return path_value(series_json, reference_json, config_json,
                    [](const auto& s, const auto& r, const auto& c) { return reference_path_posterior_mean(s, r, c); });
}

CoreResult<std::string> sequence_blend_value(std::string_view candidates_json,
                                             std::optional<std::string_view> weights_json,
                                             std::optional<std::string_view> actuals_json, std::string_view mode) {
  OSTREL_TRY(auto candidates, read_sequence_candidates(candidates_json));
  // The mode is parsed after the candidates, so malformed candidates are reported ahead of an
  // unknown mode.
  OSTREL_TRY(auto m, parse_sequence_blend_mode(mode));
  SequenceBlendResult result;
  // Fixed mode needs only weights_json, and the derived modes need only actuals_json. The unused
  // text is never parsed, so a malformed unused argument cannot fail the call.
  if (m == SequenceBlendMode::Fixed) {
    if (!weights_json) return boosting::invalid_argument("fixed sequence blending requires weights_json");
    OSTREL_TRY(result.weights, read_blend_weights(*weights_json));
  } else {
    if (!actuals_json) return boosting::invalid_argument("validation-derived sequence blending requires actuals_json");
    OSTREL_TRY(auto actuals, read_sequence_actuals(*actuals_json));
    if (m == SequenceBlendMode::ValidationDerived) {
      OSTREL_TRY(result.weights, validation_derived_blend_weights(candidates, actuals));
    } else {
      OSTREL_TRY(result.weights, constrained_nonnegative_blend_weights(candidates, actuals));
    }
  }
  // Every branch that reaches here has set result.weights. Those same weights are applied to the
  // candidates, so the reply carries the weights and the blended predictions together.
  OSTREL_TRY(result.predictions, blend_sequence_candidates(result.weights, candidates));
  return write_blend_result(result);
}

CoreResult<std::string> sequence_group_error_summary_value(std::string_view rows_json) {
  OSTREL_TRY(auto rows, read_group_prediction_rows(rows_json));
  OSTREL_TRY(auto summaries, summarize_group_errors(rows));
  return write_group_error_summaries(summaries);
}

CoreResult<std::string> sequence_generate_group_oof_candidate_rows_value(std::string_view fold_json) {
  OSTREL_TRY(auto fold, read_oof_fold(fold_json));
  OSTREL_TRY(auto rows, generate_group_oof_candidate_rows(fold));
  return write_oof_rows(rows);
}

// Returns no text: success means every row was read and passed validation. The first failing
// reader or validation result is returned as is.
CoreResult<void> sequence_validate_oof_meta_training_value(std::string_view rows_json) {
  OSTREL_TRY(auto rows, read_oof_rows(rows_json));
  return validate_oof_meta_training_rows(rows);
}

}  // namespace ostrel::forecast
