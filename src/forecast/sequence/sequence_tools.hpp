// The sequence tools: a series of rows at increasing positions is placed on
// a piecewise-linear reference signal. Validation of series, frames and
// references; interpolation, slope and the starting axis; Kalman tracking of
// the (axis, rate) state; Viterbi and posterior-mean paths over the
// reference grid; blends of candidate predictions; out-of-fold meta-training
// rows and per-group error summaries.
//
// Every operation is stateless and returns its result or an InvalidInput
// CoreError with a fixed message; the first failing check decides it.
// "Blank" means empty after trimming Unicode white space; ids compare
// untrimmed, byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "boosting/error.hpp"
#include "forecast/sequence/records.hpp"

namespace ostrel::forecast {

// ---- validation and the reference curve ----

// The known-prefix count of a valid series.
boosting::CoreResult<std::size_t> validate_sequence_series(const SequenceSeries& series);
boosting::CoreResult<void> validate_sequence_frame(const SequenceFrame& frame);
// The row ids of the prediction suffix, in row order.
boosting::CoreResult<std::vector<std::string>> sequence_prediction_row_ids(const SequenceSeries& series);
boosting::CoreResult<void> validate_reference_signal(const ReferenceSignal& reference);

// On a reference of fewer than two points or unequal lengths these fail
// with the reference's validation message instead of reading out of range.
// The signal at `axis`, flat outside the grid.
boosting::CoreResult<double> interpolate_reference_signal(const ReferenceSignal& reference, double axis);
// The derivative there: 0 strictly outside the grid; at a grid point the
// segment to its left (the first segment at the first point).
boosting::CoreResult<double> reference_signal_slope(const ReferenceSignal& reference, double axis);

struct InitialSequenceAxis {
  bool inferred = false;  // chosen from the first target rather than given
  double axis = 0.0;
};
// The first row's reference_axis when given; otherwise the grid point whose
// signal is closest to the first target (lowest index on ties).
boosting::CoreResult<InitialSequenceAxis> initial_sequence_axis(const SequenceRow& first,
                                                                const ReferenceSignal& reference);

// ---- state-space filtering ----

enum class SequenceStateSpaceMethod { Ekf, RtsSmoother, Ukf, Continuation };

// "ekf"/"forward_ekf", "rts"/"rts_smoother", "ukf"/"ukf_reference",
// "continuation"/"missing_target_continuation", after ASCII lower-casing;
// otherwise an InvalidInput "unknown sequence state-space method \"...\"".
boosting::CoreResult<SequenceStateSpaceMethod> parse_sequence_state_space_method(std::string_view name);

// Each validates the series, the reference and the configuration (the
// sigma-point members too), in that order. O(rows) time.
boosting::CoreResult<void> validate_state_space_config(const SequenceStateSpaceConfig& config);
// Extended Kalman filter, optionally followed by the Rauch-Tung-Striebel smoother.
boosting::CoreResult<SequenceStateSpaceResult> filter_sequence_ekf(const SequenceSeries& series,
                                                                   const ReferenceSignal& reference,
                                                                   const SequenceStateSpaceConfig& config, bool smooth);
boosting::CoreResult<SequenceStateSpaceResult> filter_sequence_ukf(const SequenceSeries& series,
                                                                   const ReferenceSignal& reference,
                                                                   const SequenceStateSpaceConfig& config);
// The forward EKF's rows of the prediction suffix only, log-likelihood 0.
boosting::CoreResult<SequenceStateSpaceResult> continue_sequence_ekf(const SequenceSeries& series,
                                                                     const ReferenceSignal& reference,
                                                                     const SequenceStateSpaceConfig& config);
boosting::CoreResult<SequenceStateSpaceResult> run_sequence_state_space(const SequenceSeries& series,
                                                                        const ReferenceSignal& reference,
                                                                        const SequenceStateSpaceConfig& config,
                                                                        SequenceStateSpaceMethod method);

// ---- reference paths ----
// The grid points are the states. Both decoders take O(T * n^2) time and
// O(T * n) memory for T rows and n grid points; the per-state minima and
// sums of one row run in parallel, each state's own loop in order, so the
// result does not depend on the thread count.

boosting::CoreResult<void> validate_reference_path_config(const ReferencePathConfig& config);
// The cheapest second-order path; score = its total cost.
boosting::CoreResult<SequencePathResult> decode_reference_path_viterbi(const SequenceSeries& series,
                                                                       const ReferenceSignal& reference,
                                                                       const ReferencePathConfig& config);
// Per row the posterior-mean axis of a first-order forward-backward pass; score 0.
boosting::CoreResult<SequencePathResult> reference_path_posterior_mean(const SequenceSeries& series,
                                                                       const ReferenceSignal& reference,
                                                                       const ReferencePathConfig& config);

// ---- candidate blends ----

// One prediction of a candidate prediction map; the ids point into the list
// the map was built from, which must outlive it.
struct CandidatePredictionEntry {
  std::string_view series_id;
  std::string_view row_id;
  double value = 0.0;
};
// Sorted by (series_id, row_id), byte order; each key once.
using CandidatePredictionMap = std::vector<CandidatePredictionEntry>;

// The map views the ids of `predictions`, which must outlive it: a temporary
// is refused at compile time.
boosting::CoreResult<CandidatePredictionMap> candidate_prediction_map(
    const std::vector<SequenceCandidatePrediction>& predictions);
boosting::CoreResult<CandidatePredictionMap> candidate_prediction_map(
    std::vector<SequenceCandidatePrediction>&& predictions) = delete;
boosting::CoreResult<void> validate_blend_weights(const SequenceBlendWeights& weights);
boosting::CoreResult<SequenceBlendWeights> normalize_blend_weights(const SequenceBlendWeights& weights);
// Normalised inverse mean squared errors against the actuals.
boosting::CoreResult<SequenceBlendWeights> validation_derived_blend_weights(
    const std::vector<SequenceCandidate>& candidates, const std::vector<SequenceCandidatePrediction>& actuals);
// 200 projected-gradient steps on the blend's mean squared error from the
// validation-derived weights, on data divided by its RMS (the optimum does
// not depend on the scale, the fixed step does).
boosting::CoreResult<SequenceBlendWeights> constrained_nonnegative_blend_weights(
    const std::vector<SequenceCandidate>& candidates, const std::vector<SequenceCandidatePrediction>& actuals);
// Sum of weight * value per row, in (series_id, row_id) order; the weights
// are not normalised here.
boosting::CoreResult<std::vector<SequenceCandidatePrediction>> blend_sequence_candidates(
    const SequenceBlendWeights& weights, const std::vector<SequenceCandidate>& candidates);

enum class SequenceBlendMode { Fixed, ValidationDerived, ConstrainedNonnegative };
// "fixed"; "validation"/"validation_derived"; "constrained"/"nonnegative"/
// "constrained_nonnegative_linear_blend", after ASCII lower-casing;
// otherwise an InvalidArgument "unknown sequence blend mode \"...\"".
boosting::CoreResult<SequenceBlendMode> parse_sequence_blend_mode(std::string_view name);

// ---- out-of-fold rows and group errors ----

boosting::CoreResult<std::vector<SequenceOofCandidateRow>> generate_group_oof_candidate_rows(
    const SequenceOofFold& fold);
boosting::CoreResult<void> validate_oof_meta_training_rows(const std::vector<SequenceOofCandidateRow>& rows);
boosting::CoreResult<SequenceGroupErrorSummaries> summarize_group_errors(
    const std::vector<SequenceGroupPrediction>& rows);

}  // namespace ostrel::forecast
