// The records of the sequence tools: series of rows along a reference signal,
// the filter and path-decoder settings and results, and the candidate, blend,
// group-error and out-of-fold records. Each is declared once for the JSON
// record engine (records.cpp); the named readers below add the prefix that
// names the argument a text came from, the writers produce compact text.
//
// Every record reads from an object (exact keys, unknown members skipped, a
// repeated or missing member named) or from an array of its fields in
// declaration order. Numbers are plain: null is refused except for the
// optional members, which read null as nothing and write nothing as null.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/fwd.hpp"
#include "boosting/error.hpp"

namespace ostrel::forecast {

namespace json = common::json;

// ---- series, reference and state-space records ----

struct SequenceRow {
  std::string row_id;
  double position = 0.0;
  std::optional<double> target;
  std::optional<double> reference_axis;
  std::optional<double> reference_signal;
  std::optional<double> auxiliary_rate;
};

struct SequenceSeries {
  std::string series_id;
  std::vector<SequenceRow> rows;
};

struct SequenceFrame {
  std::vector<SequenceSeries> series;
};

// A piecewise-linear curve: signal[i] at axis[i], flat outside the grid.
struct ReferenceSignal {
  std::vector<double> axis;
  std::vector<double> signal;
};

// The member initialisers are the defaults used when no configuration text
// is given; a given text must carry every required member.
struct SequenceStateSpaceConfig {
  double initial_axis_variance = 1.0;
  double initial_rate_variance = 1.0;
  double axis_process_variance = 0.001;
  double rate_process_variance = 0.001;
  double signal_observation_variance = 0.01;
  std::optional<double> rate_observation_variance;
  double sigma_point_alpha = 0.001;
  double sigma_point_beta = 2.0;
  double sigma_point_kappa = 0.0;
};

struct ReferencePathConfig {
  double emission_scale = 1.0;
  double student_t_df = 4.0;
  double transition_penalty = 0.01;
  double smoothness_penalty = 0.0;
  std::optional<double> start_axis;
  double start_penalty = 0.0;
};

using Covariance2 = std::array<std::array<double, 2>, 2>;  // rows [[aa, ar], [ra, rr]]

struct SequenceStateRow {
  std::string row_id;
  double position = 0.0;
  std::optional<double> observed;
  double predicted_axis = 0.0;
  double predicted_rate = 0.0;
  double predicted_signal = 0.0;
  Covariance2 covariance{};
  std::optional<double> innovation;
  std::optional<double> innovation_variance;
};

struct SequenceStateSpaceResult {
  std::vector<SequenceStateRow> points;
  double log_likelihood = 0.0;
};

struct SequencePathPoint {
  std::string row_id;
  double position = 0.0;
  double axis = 0.0;
  double signal = 0.0;
};

struct ReferencePathResult {
  std::vector<SequencePathPoint> points;
  double score = 0.0;
};
// The decoders' name for the same record.
using SequencePathResult = ReferencePathResult;

// The reply of sequence_validate_value: one entry per series, frame order.
// Members in ascending key order, as every reply assembled as an object.
struct SequenceSeriesSummary {
  std::uint64_t known_prefix_rows = 0;
  std::vector<std::string> prediction_row_ids;
  std::string series_id;
};
struct SequenceValidationSummary {
  std::vector<SequenceSeriesSummary> series;
};

// ---- candidate, blend, group-error and out-of-fold records ----

struct SequenceCandidatePrediction {
  std::string series_id;
  std::string row_id;
  double value = 0.0;
};

struct SequenceCandidate {
  std::string name;
  std::vector<SequenceCandidatePrediction> predictions;
};

// Candidate name -> weight, ascending byte order; a repeated name in a text
// keeps the later value.
using SequenceBlendWeights = std::map<std::string, double>;

struct SequenceBlendResult {
  SequenceBlendWeights weights;
  std::vector<SequenceCandidatePrediction> predictions;
};

struct SequenceGroupPrediction {
  std::string group_id;
  std::string row_id;
  double actual = 0.0;
  double prediction = 0.0;
};

struct SequenceGroupErrorSummary {
  std::uint64_t count = 0;
  double rmse = 0.0;
  double mae = 0.0;
};
using SequenceGroupErrorSummaries = std::map<std::string, SequenceGroupErrorSummary>;

struct SequenceOofFold {
  std::string validation_group_id;
  std::vector<std::string> train_group_ids;
  std::vector<SequenceCandidatePrediction> actuals;
  std::vector<SequenceCandidate> candidates;
};

struct SequenceOofCandidateRow {
  std::string group_id;
  std::string row_id;
  double actual = 0.0;
  std::map<std::string, double> candidate_predictions;
  std::vector<std::string> train_group_ids;
};

// ---- declarations (records.cpp) ----

const json::RecordDesc& json_record(const SequenceRow*);
const json::RecordDesc& json_record(const SequenceSeries*);
const json::RecordDesc& json_record(const SequenceFrame*);
const json::RecordDesc& json_record(const ReferenceSignal*);
const json::RecordDesc& json_record(const SequenceStateSpaceConfig*);
const json::RecordDesc& json_record(const ReferencePathConfig*);
const json::RecordDesc& json_record(const SequenceStateRow*);
const json::RecordDesc& json_record(const SequenceStateSpaceResult*);
const json::RecordDesc& json_record(const SequencePathPoint*);
const json::RecordDesc& json_record(const ReferencePathResult*);
const json::RecordDesc& json_record(const SequenceSeriesSummary*);
const json::RecordDesc& json_record(const SequenceValidationSummary*);
const json::RecordDesc& json_record(const SequenceCandidatePrediction*);
const json::RecordDesc& json_record(const SequenceCandidate*);
const json::RecordDesc& json_record(const SequenceBlendResult*);
const json::RecordDesc& json_record(const SequenceGroupPrediction*);
const json::RecordDesc& json_record(const SequenceGroupErrorSummary*);
const json::RecordDesc& json_record(const SequenceOofFold*);
const json::RecordDesc& json_record(const SequenceOofCandidateRow*);

// ---- named readers ----
// A reader failure is an InvalidArgument error whose text is the argument's
// prefix and the reader's message with its position, e.g.
// "invalid sequence series: missing field `rows` at line 1 column 20".

boosting::CoreResult<SequenceFrame> read_sequence_frame(std::string_view text);      // frame_json
boosting::CoreResult<SequenceSeries> read_sequence_series(std::string_view text);    // series_json
boosting::CoreResult<ReferenceSignal> read_reference_signal(std::string_view text);  // reference_json
boosting::CoreResult<SequenceStateSpaceConfig> read_state_space_config(std::string_view text);
boosting::CoreResult<ReferencePathConfig> read_reference_path_config(std::string_view text);
boosting::CoreResult<std::vector<SequenceCandidate>> read_sequence_candidates(std::string_view text);
boosting::CoreResult<SequenceBlendWeights> read_blend_weights(std::string_view text);
boosting::CoreResult<std::vector<SequenceCandidatePrediction>> read_sequence_actuals(std::string_view text);
boosting::CoreResult<std::vector<SequenceGroupPrediction>> read_group_prediction_rows(std::string_view text);
boosting::CoreResult<std::vector<SequenceOofCandidateRow>> read_oof_rows(std::string_view text);
boosting::CoreResult<SequenceOofFold> read_oof_fold(std::string_view text);

// ---- writers (compact; a non-finite number or an absent value is null) ----

std::string write_state_space_result(const SequenceStateSpaceResult& result);
std::string write_reference_path_result(const ReferencePathResult& result);
std::string write_validation_summary(const SequenceValidationSummary& summary);
// {"predictions":[{"row_id","series_id","value"}...],"weights":{...}}: the
// reply's keys in ascending byte order at every level.
std::string write_blend_result(const SequenceBlendResult& result);
// {group_id: {"count","rmse","mae"}} in ascending group order.
std::string write_group_error_summaries(const SequenceGroupErrorSummaries& summaries);
std::string write_oof_rows(const std::vector<SequenceOofCandidateRow>& rows);

}  // namespace ostrel::forecast
