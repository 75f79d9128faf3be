// The sequence_ functions: JSON texts in, compact JSON texts out. The texts
// are copied with the interpreter lock held; decoding, the sequence
// operation and writing the reply run without it (they touch no Python
// object). Decoding failures read "invalid <what>: <reader text>", the
// method and mode refusals are bare, operation failures "invalid input: ...".
#include <optional>
#include <string>

#include "forecast/sequence/sequence_values.hpp"
#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;
namespace forecast = ostrel::forecast;

using Text = std::string;
using OptionalText = std::optional<std::string>;

// The view points into the caller's string, so it is valid only while that OptionalText lives.
// Each caller below builds the view inside its lambda, while the converted text is still in scope.
std::optional<std::string_view> view_of(const OptionalText& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

constexpr Signature kSeqValidate =
    "sequence_validate_value(frame_json)\n--\n\n"
    "Validates a sequence frame; per series its known prefix length and the row ids to predict.";
// The frame text is converted into an owned std::string with the lock held. The lambda then reads
// only that copy, so no Python object is touched while the lock is released.
PyResult<Ref> sequence_validate_value(Args& a) {
  OSTREL_TRY(auto frame, a.get<Text>(kSeqValidate["frame_json"]));
  OSTREL_TRY(auto reply, release_gil([&] { return forecast::sequence_validate_value(frame); }));
  return to_py(reply);
}

constexpr Signature kSeqStateSpace =
    "sequence_state_space_value(series_json, reference_json, config_json=None, method=\"ekf\")\n--\n\n"
    "Tracks the (axis, rate) state of a series along a reference signal. Methods (any case): \"ekf\",\n"
    "\"forward_ekf\", \"ukf\", \"ukf_reference\", \"rts\", \"rts_smoother\", \"continuation\",\n"
    "\"missing_target_continuation\".";
PyResult<Ref> sequence_state_space_value(Args& a) {
  OSTREL_TRY(auto series, a.get<Text>(kSeqStateSpace["series_json"]));
  OSTREL_TRY(auto reference, a.get<Text>(kSeqStateSpace["reference_json"]));
  // config_json stays empty when Python passes None and reaches the operation as an empty view.
  OSTREL_TRY(auto config, a.get<OptionalText>(kSeqStateSpace["config_json"]));
  OSTREL_TRY(auto method, a.get<Text>(kSeqStateSpace["method"]));
  // method is passed as the text the caller gave; accepting any case and refusing unknown names
  // are left to sequence_state_space_value.
  OSTREL_TRY(auto reply, release_gil([&] {
               return forecast::sequence_state_space_value(series, reference, view_of(config), method);
             }));
  return to_py(reply);
}

constexpr Signature kSeqViterbi =
    "sequence_reference_path_viterbi_value(series_json, reference_json, config_json=None)\n--\n\n"
    "The most likely reference path of a series (Viterbi decoding).";
// Takes the same three arguments as the posterior-mean function below and differs only in which
// operation it calls.
PyResult<Ref> sequence_reference_path_viterbi_value(Args& a) {
  OSTREL_TRY(auto series, a.get<Text>(kSeqViterbi["series_json"]));
  OSTREL_TRY(auto reference, a.get<Text>(kSeqViterbi["reference_json"]));
  OSTREL_TRY(auto config, a.get<OptionalText>(kSeqViterbi["config_json"]));
  // series and reference are captured by reference and read through the owned strings converted
  // above.
  OSTREL_TRY(auto reply, release_gil([&] {
               return forecast::sequence_reference_path_viterbi_value(series, reference, view_of(config));
             }));
  return to_py(reply);
}

constexpr Signature kSeqPosterior =
    "sequence_reference_path_posterior_mean_value(series_json, reference_json, config_json=None)\n--\n\n"
    "The posterior-mean reference path of a series.";
// An empty config_json is forwarded as an empty view, as in the Viterbi function above.
PyResult<Ref> sequence_reference_path_posterior_mean_value(Args& a) {
  OSTREL_TRY(auto series, a.get<Text>(kSeqPosterior["series_json"]));
  OSTREL_TRY(auto reference, a.get<Text>(kSeqPosterior["reference_json"]));
  OSTREL_TRY(auto config, a.get<OptionalText>(kSeqPosterior["config_json"]));
  OSTREL_TRY(auto reply, release_gil([&] {
               return forecast::sequence_reference_path_posterior_mean_value(series, reference, view_of(config));
             }));
  return to_py(reply);
}

constexpr Signature kSeqBlend =
    "sequence_blend_value(candidates_json, weights_json=None, actuals_json=None, mode=\"fixed\")\n--\n\n"
    "Blends candidate predictions row by row. Modes (any case): \"fixed\" (weights_json), \"validation\"\n"
    "or \"validation_derived\" and \"constrained\", \"nonnegative\" or\n"
    "\"constrained_nonnegative_linear_blend\" (weights fitted to actuals_json).";
// Both optional texts are forwarded as optional views whatever the mode. Which of them a mode
// needs is checked inside sequence_blend_value, not here.
PyResult<Ref> sequence_blend_value(Args& a) {
  OSTREL_TRY(auto candidates, a.get<Text>(kSeqBlend["candidates_json"]));
  OSTREL_TRY(auto weights, a.get<OptionalText>(kSeqBlend["weights_json"]));
  OSTREL_TRY(auto actuals, a.get<OptionalText>(kSeqBlend["actuals_json"]));
  OSTREL_TRY(auto mode, a.get<Text>(kSeqBlend["mode"]));
  // mode is passed as the raw text and is not checked in this function.
  OSTREL_TRY(auto reply, release_gil([&] {
               return forecast::sequence_blend_value(candidates, view_of(weights), view_of(actuals), mode);
             }));
  return to_py(reply);
}

constexpr Signature kSeqOofCheck =
    "sequence_validate_oof_meta_training_value(rows_json)\n--\n\n"
    "Checks out-of-fold meta-training rows for leakage; returns None.";
// The operation yields no value, only success or failure, which is why OSTREL_TRY_VOID is used
// below.
PyResult<Ref> sequence_validate_oof_meta_training_value(Args& a) {
  OSTREL_TRY(auto rows, a.get<Text>(kSeqOofCheck["rows_json"]));
  // OSTREL_TRY_VOID only passes a failure back to Python; on success nothing is kept.
  OSTREL_TRY_VOID(release_gil([&] { return forecast::sequence_validate_oof_meta_training_value(rows); }));
  // Success returns Python None, as the doc states.
  return none();
}

constexpr Signature kSeqOofRows =
    "sequence_generate_group_oof_candidate_rows_value(fold_json)\n--\n\n"
    "The out-of-fold candidate rows of one validation group.";
// The fold text is converted with the lock held, and the rows are generated and written out as the
// reply without it.
PyResult<Ref> sequence_generate_group_oof_candidate_rows_value(Args& a) {
  OSTREL_TRY(auto fold, a.get<Text>(kSeqOofRows["fold_json"]));
  OSTREL_TRY(auto reply,
             release_gil([&] { return forecast::sequence_generate_group_oof_candidate_rows_value(fold); }));
  return to_py(reply);
}

constexpr Signature kSeqGroupErrors =
    "sequence_group_error_summary_value(rows_json)\n--\n\n"
    "Per group id (ascending): count, rmse and mae of prediction against actual.";
// The rows text is decoded and summarised without the lock, and the reply text is handed back to
// Python unchanged.
PyResult<Ref> sequence_group_error_summary_value(Args& a) {
  OSTREL_TRY(auto rows, a.get<Text>(kSeqGroupErrors["rows_json"]));
  OSTREL_TRY(auto reply, release_gil([&] { return forecast::sequence_group_error_summary_value(rows); }));
  return to_py(reply);
}

}  // namespace

// Each line registers a function under its quoted Python name with its Signature's doc; the quoted
// name must match the name in that Signature's first line for help() to agree.
OSTREL_PY_EXPORT_FUNCTION(sequence_validate_value,
                          function<&sequence_validate_value>("sequence_validate_value", kSeqValidate.doc))
OSTREL_PY_EXPORT_FUNCTION(sequence_state_space_value,
                          function<&sequence_state_space_value>("sequence_state_space_value", kSeqStateSpace.doc))
OSTREL_PY_EXPORT_FUNCTION(sequence_reference_path_viterbi_value,
                          function<&sequence_reference_path_viterbi_value>("sequence_reference_path_viterbi_value",
                                                                           kSeqViterbi.doc))
OSTREL_PY_EXPORT_FUNCTION(sequence_reference_path_posterior_mean_value,
                          function<&sequence_reference_path_posterior_mean_value>(
                              "sequence_reference_path_posterior_mean_value", kSeqPosterior.doc))
OSTREL_PY_EXPORT_FUNCTION(sequence_blend_value,
                          function<&sequence_blend_value>("sequence_blend_value", kSeqBlend.doc))
OSTREL_PY_EXPORT_FUNCTION(sequence_validate_oof_meta_training_value,
                          function<&sequence_validate_oof_meta_training_value>(
                              "sequence_validate_oof_meta_training_value", kSeqOofCheck.doc))
OSTREL_PY_EXPORT_FUNCTION(sequence_generate_group_oof_candidate_rows_value,
                          function<&sequence_generate_group_oof_candidate_rows_value>(
                              "sequence_generate_group_oof_candidate_rows_value", kSeqOofRows.doc))
OSTREL_PY_EXPORT_FUNCTION(sequence_group_error_summary_value,
                          function<&sequence_group_error_summary_value>("sequence_group_error_summary_value",
                                                                        kSeqGroupErrors.doc))
