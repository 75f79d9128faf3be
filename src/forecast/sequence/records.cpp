// JSON declarations of the sequence records, their named readers and the
// compact writers of the replies.
#include "forecast/sequence/records.hpp"

#include "common/json/json.hpp"

namespace ostrel::forecast {

// The pointer argument is unnamed and never read; it only selects the overload by record type. The
// descriptor is a function-local static, built once on first use under C++ static initialization
// rules and returned by reference.
const json::RecordDesc& json_record(const SequenceRow*) {
  using R = SequenceRow;
  // Pairs each member with the JSON key that names it in text, so changing a key string changes
  // the text format for this record.
  static const auto d = json::record<R>("SequenceRow", {
                                                           json::field(&R::row_id, "row_id"),
                                                           json::field(&R::position, "position"),
                                                           json::field(&R::target, "target"),
                                                           json::field(&R::reference_axis, "reference_axis"),
                                                           json::field(&R::reference_signal, "reference_signal"),
                                                           json::field(&R::auxiliary_rate, "auxiliary_rate"),
                                                       });
  return d;
}
// rows nests SequenceRow records described by the overload above.
const json::RecordDesc& json_record(const SequenceSeries*) {
  using R = SequenceSeries;
  static const auto d =
      json::record<R>("SequenceSeries", {json::field(&R::series_id, "series_id"), json::field(&R::rows, "rows")});
  return d;
}
// A frame holds only its series list, each entry a SequenceSeries.
const json::RecordDesc& json_record(const SequenceFrame*) {
  using R = SequenceFrame;
  static const auto d = json::record<R>("SequenceFrame", {json::field(&R::series, "series")});
  return d;
}
// Two keys, axis and signal, each under its member's name.
const json::RecordDesc& json_record(const ReferenceSignal*) {
  using R = ReferenceSignal;
  static const auto d =
      json::record<R>("ReferenceSignal", {json::field(&R::axis, "axis"), json::field(&R::signal, "signal")});
  return d;
}
// Nine fields, each under a key equal to its member name.
const json::RecordDesc& json_record(const SequenceStateSpaceConfig*) {
  using R = SequenceStateSpaceConfig;
  static const auto d = json::record<R>("SequenceStateSpaceConfig",
                                        {
                                            json::field(&R::initial_axis_variance, "initial_axis_variance"),
                                            json::field(&R::initial_rate_variance, "initial_rate_variance"),
                                            json::field(&R::axis_process_variance, "axis_process_variance"),
                                            json::field(&R::rate_process_variance, "rate_process_variance"),
                                            json::field(&R::signal_observation_variance, "signal_observation_variance"),
                                            json::field(&R::rate_observation_variance, "rate_observation_variance"),
                                            json::field(&R::sigma_point_alpha, "sigma_point_alpha"),
                                            json::field(&R::sigma_point_beta, "sigma_point_beta"),
                                            json::field(&R::sigma_point_kappa, "sigma_point_kappa"),
                                        });
  return d;
}
// Six fields, each under a key equal to its member name.
const json::RecordDesc& json_record(const ReferencePathConfig*) {
  using R = ReferencePathConfig;
  static const auto d =
      json::record<R>("ReferencePathConfig", {
                                                 json::field(&R::emission_scale, "emission_scale"),
                                                 json::field(&R::student_t_df, "student_t_df"),
                                                 json::field(&R::transition_penalty, "transition_penalty"),
                                                 json::field(&R::smoothness_penalty, "smoothness_penalty"),
                                                 json::field(&R::start_axis, "start_axis"),
                                                 json::field(&R::start_penalty, "start_penalty"),
                                             });
  return d;
}
// The row type nested in SequenceStateSpaceResult::points.
const json::RecordDesc& json_record(const SequenceStateRow*) {
  using R = SequenceStateRow;
  static const auto d =
      json::record<R>("SequenceStateRow", {
                                              json::field(&R::row_id, "row_id"),
                                              json::field(&R::position, "position"),
                                              json::field(&R::observed, "observed"),
                                              json::field(&R::predicted_axis, "predicted_axis"),
                                              json::field(&R::predicted_rate, "predicted_rate"),
                                              json::field(&R::predicted_signal, "predicted_signal"),
                                              json::field(&R::covariance, "covariance"),
                                              json::field(&R::innovation, "innovation"),
                                              json::field(&R::innovation_variance, "innovation_variance"),
                                          });
  return d;
}
// write_state_space_result serializes this record, with points nesting the SequenceStateRow
// records above.
const json::RecordDesc& json_record(const SequenceStateSpaceResult*) {
  using R = SequenceStateSpaceResult;
  static const auto d =
      json::record<R>("SequenceStateSpaceResult",
                      {json::field(&R::points, "points"), json::field(&R::log_likelihood, "log_likelihood")});
  return d;
}
// The row type nested in ReferencePathResult::points.
const json::RecordDesc& json_record(const SequencePathPoint*) {
  using R = SequencePathPoint;
  static const auto d = json::record<R>("SequencePathPoint", {
                                                                 json::field(&R::row_id, "row_id"),
                                                                 json::field(&R::position, "position"),
                                                                 json::field(&R::axis, "axis"),
                                                                 json::field(&R::signal, "signal"),
                                                             });
  return d;
}
// write_reference_path_result serializes this record.
const json::RecordDesc& json_record(const ReferencePathResult*) {
  using R = ReferencePathResult;
  static const auto d =
      json::record<R>("ReferencePathResult", {json::field(&R::points, "points"), json::field(&R::score, "score")});
  return d;
}
// Nested in SequenceValidationSummary::series, which write_validation_summary serializes.
const json::RecordDesc& json_record(const SequenceSeriesSummary*) {
  using R = SequenceSeriesSummary;
  static const auto d =
      json::record<R>("SequenceSeriesSummary", {
                                                   json::field(&R::known_prefix_rows, "known_prefix_rows"),
                                                   json::field(&R::prediction_row_ids, "prediction_row_ids"),
                                                   json::field(&R::series_id, "series_id"),
                                               });
  return d;
}
const json::RecordDesc& json_record(const SequenceValidationSummary*) {
  using R = SequenceValidationSummary;
  static const auto d = json::record<R>("SequenceValidationSummary", {json::field(&R::series, "series")});
  return d;
}

// The (series_id, row_id, value) row that candidate_prediction_map checks and sorts. It is read
// both as candidate predictions and as actuals.
const json::RecordDesc& json_record(const SequenceCandidatePrediction*) {
  using R = SequenceCandidatePrediction;
  static const auto d = json::record<R>("SequenceCandidatePrediction", {
                                                                           json::field(&R::series_id, "series_id"),
                                                                           json::field(&R::row_id, "row_id"),
                                                                           json::field(&R::value, "value"),
                                                                       });
  return d;
}
// The blend and OOF functions key weights and predictions on name, so it must be unique within one
// call.
const json::RecordDesc& json_record(const SequenceCandidate*) {
  using R = SequenceCandidate;
  static const auto d = json::record<R>("SequenceCandidate",
                                        {json::field(&R::name, "name"), json::field(&R::predictions, "predictions")});
  return d;
}
// weights is a SequenceBlendWeights map and predictions holds blended rows of the kind
// blend_sequence_candidates returns.
const json::RecordDesc& json_record(const SequenceBlendResult*) {
  using R = SequenceBlendResult;
  static const auto d = json::record<R>(
      "SequenceBlendResult", {json::field(&R::weights, "weights"), json::field(&R::predictions, "predictions")});
  return d;
}
// Input rows of summarize_group_errors, grouped there by group_id.
const json::RecordDesc& json_record(const SequenceGroupPrediction*) {
  using R = SequenceGroupPrediction;
  static const auto d = json::record<R>("SequenceGroupPrediction", {
                                                                       json::field(&R::group_id, "group_id"),
                                                                       json::field(&R::row_id, "row_id"),
                                                                       json::field(&R::actual, "actual"),
                                                                       json::field(&R::prediction, "prediction"),
                                                                   });
  return d;
}
// summarize_group_errors fills these: count of rows, plus rmse and mae of actual minus prediction.
const json::RecordDesc& json_record(const SequenceGroupErrorSummary*) {
  using R = SequenceGroupErrorSummary;
  static const auto d = json::record<R>("SequenceGroupErrorSummary", {
                                                                         json::field(&R::count, "count"),
                                                                         json::field(&R::rmse, "rmse"),
                                                                         json::field(&R::mae, "mae"),
                                                                     });
  return d;
}
// Input of generate_group_oof_candidate_rows. actuals and candidates use the candidate records
// above.
const json::RecordDesc& json_record(const SequenceOofFold*) {
  using R = SequenceOofFold;
  static const auto d =
      json::record<R>("SequenceOofFold", {
                                             json::field(&R::validation_group_id, "validation_group_id"),
                                             json::field(&R::train_group_ids, "train_group_ids"),
                                             json::field(&R::actuals, "actuals"),
                                             json::field(&R::candidates, "candidates"),
                                         });
  return d;
}
// generate_group_oof_candidate_rows produces these rows and validate_oof_meta_training_rows checks
// them. candidate_predictions is keyed by candidate name.
const json::RecordDesc& json_record(const SequenceOofCandidateRow*) {
  using R = SequenceOofCandidateRow;
  static const auto d =
      json::record<R>("SequenceOofCandidateRow", {
                                                     json::field(&R::group_id, "group_id"),
                                                     json::field(&R::row_id, "row_id"),
                                                     json::field(&R::actual, "actual"),
                                                     json::field(&R::candidate_predictions, "candidate_predictions"),
                                                     json::field(&R::train_group_ids, "train_group_ids"),
                                                 });
  return d;
}

namespace {

// The reader's message with its position, behind the argument's prefix.
template <class T>
boosting::CoreResult<T> read_argument(std::string_view text, std::string_view prefix) {
  auto r = json::from_text<T>(text);
  // Every read failure becomes an invalid-argument error, whatever kind the reader reported.
  if (!r) return boosting::invalid_argument(std::string(prefix) + r.error().display());
  // Moves the parsed value out of the result instead of copying it.
  return std::move(*r);
}

}  // namespace

// Each reader below only names its type and message prefix; all parsing and error wording go
// through read_argument.
boosting::CoreResult<SequenceFrame> read_sequence_frame(std::string_view text) {
  return read_argument<SequenceFrame>(text, "invalid sequence frame: ");
}
boosting::CoreResult<SequenceSeries> read_sequence_series(std::string_view text) {
  return read_argument<SequenceSeries>(text, "invalid sequence series: ");
}
boosting::CoreResult<ReferenceSignal> read_reference_signal(std::string_view text) {
  return read_argument<ReferenceSignal>(text, "invalid reference signal: ");
}
boosting::CoreResult<SequenceStateSpaceConfig> read_state_space_config(std::string_view text) {
  return read_argument<SequenceStateSpaceConfig>(text, "invalid state-space config: ");
}
boosting::CoreResult<ReferencePathConfig> read_reference_path_config(std::string_view text) {
  return read_argument<ReferencePathConfig>(text, "invalid reference path config: ");
}
// Candidate and actual lists are only parsed here. Uniqueness, blank ids, finiteness and alignment
// are checked by the blend and OOF functions.
boosting::CoreResult<std::vector<SequenceCandidate>> read_sequence_candidates(std::string_view text) {
  return read_argument<std::vector<SequenceCandidate>>(text, "invalid sequence candidates: ");
}
boosting::CoreResult<SequenceBlendWeights> read_blend_weights(std::string_view text) {
  return read_argument<SequenceBlendWeights>(text, "invalid blend weights: ");
}
boosting::CoreResult<std::vector<SequenceCandidatePrediction>> read_sequence_actuals(std::string_view text) {
  return read_argument<std::vector<SequenceCandidatePrediction>>(text, "invalid sequence actuals: ");
}
boosting::CoreResult<std::vector<SequenceGroupPrediction>> read_group_prediction_rows(std::string_view text) {
  return read_argument<std::vector<SequenceGroupPrediction>>(text, "invalid group prediction rows: ");
}
// Parsing does not apply the OOF rules; validate_oof_meta_training_rows is where blank ids,
// finiteness and leakage are checked.
boosting::CoreResult<std::vector<SequenceOofCandidateRow>> read_oof_rows(std::string_view text) {
  return read_argument<std::vector<SequenceOofCandidateRow>>(text, "invalid OOF rows: ");
}
boosting::CoreResult<SequenceOofFold> read_oof_fold(std::string_view text) {
  return read_argument<SequenceOofFold>(text, "invalid OOF fold: ");
}

// Each of these writers serializes the record straight to text through its descriptor.
std::string write_state_space_result(const SequenceStateSpaceResult& result) { return json::to_text(result); }
std::string write_reference_path_result(const ReferencePathResult& result) { return json::to_text(result); }
std::string write_validation_summary(const SequenceValidationSummary& summary) { return json::to_text(summary); }
// Unlike the other writers, this one builds an intermediate value tree before producing text.
std::string write_blend_result(const SequenceBlendResult& result) {
  // The value tree lists every object's keys in ascending byte order.
  return json::to_text(json::to_value(result));
}
// Summaries are keyed by group id, as summarize_group_errors built them.
std::string write_group_error_summaries(const SequenceGroupErrorSummaries& summaries) {
  return json::to_text(summaries);
}
// Writes the rows as a list, with no check on them.
std::string write_oof_rows(const std::vector<SequenceOofCandidateRow>& rows) { return json::to_text(rows); }

}  // namespace ostrel::forecast
