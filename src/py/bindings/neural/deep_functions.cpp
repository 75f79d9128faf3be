// The deep model functions: the response-curve, event-outcome,
// directional-pair, service-residual and temporal-entity models through
// JSON texts. The arguments are converted in signature order and the JSON
// texts read (artifact before rows) with the interpreter lock held; the fit
// or prediction and the writing of its compact result run without it. The
// artifact text is the model: nothing is kept between calls.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/fwd.hpp"
#include "neural/deep/event.hpp"
#include "neural/deep/records.hpp"
#include "neural/deep/residual.hpp"
#include "neural/deep/response.hpp"
#include "neural/entity/temporal_entity.hpp"
#include "neural/pair/directional_pair.hpp"
#include "py/bindings/neural/common.hpp"

namespace {

using namespace ostrel::py;
using namespace ostrel::py::neural_bindings;
namespace neural = ostrel::neural;
namespace json = ostrel::common::json;

// ---- response curve ---------------------------------------------------------

constexpr Signature kResponseFit =
    "deep_response_curve_fit_value(rows_json, response_type, monotone=None, backend=None)\n--\n\n"
    "Fits the response-curve model on a JSON array of response rows; returns the artifact as\n"
    "compact JSON. response_type \"binary\" models a probability; monotone is None, \"increasing\"\n"
    "or \"decreasing\".";

// The result is the artifact text itself, so a caller keeps the model by holding that string and
// passing it unchanged as artifact_json to deep_response_curve_predict_value. Everything the fit
// needs is first copied into locals of this frame, because the lambda below captures them by
// reference while the lock is released.
PyResult<Ref> deep_response_curve_fit_value(Args& a) {
  // Indexing a Signature by a parameter name gives the std::size_t index that Args reads that
  // parameter at (training_arrays in the embedding bindings takes such indices). So the parameter
  // list in the docstring's first line is also the argument layout: renaming or reordering a
  // parameter there changes what these lookups find.
  OSTREL_TRY(auto rows_json, text_argument(a, kResponseFit["rows_json"]));
  OSTREL_TRY(auto response_type, a.get<std::string>(kResponseFit["response_type"]));
  // monotone and backend stay empty optionals for None or an omitted argument. This binding passes
  // response_type and monotone on without comparing them with the values the docstring lists.
  OSTREL_TRY(auto monotone, a.get<std::optional<std::string>>(kResponseFit["monotone"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kResponseFit["backend"]));
  // The rows are parsed before training starts, so a malformed rows text is reported through
  // json_argument without any fitting work. The parsed rows live in this frame for the lambda to
  // read.
  OSTREL_TRY(auto rows, json_argument(neural::read_response_rows(rows_json)));
  // The explicit NeuralResult<std::string> return type gives the fit's error and the writer's
  // result one common type. OSTREL_TRY then binds text only when both steps succeeded.
  OSTREL_TRY(auto text, release_gil([&]() -> neural::NeuralResult<std::string> {
               OSTREL_TRY(auto artifact, neural::deep_response_curve_fit(rows, response_type, name_view(monotone),
                                                                          name_view(backend)));
               // Serialising inside the lambda keeps the artifact-to-text step off the lock as
               // well. Every fit function in this file ends with this same writer.
               return neural::write_deep_artifact(artifact);
             }));
  // The compact JSON string becomes a Python object only here, with the lock held again, since
  // building Python objects needs it.
  return to_py(text);
}

// The "\n--\n\n" after the first line follows CPython's text-signature convention: the first line
// becomes the function's __text_signature__ and the rest its visible docstring.
constexpr Signature kResponsePredict =
    "deep_response_curve_predict_value(artifact_json, rows_json)\n--\n\n"
    "Scores response rows with a fitted response-curve artifact; returns a compact JSON array with\n"
    "one output row per input row, in order.";

// Both texts are parsed under the lock, the artifact before the rows. So when both are malformed,
// the artifact's error is the one raised.
PyResult<Ref> deep_response_curve_predict_value(Args& a) {
  OSTREL_TRY(auto artifact_json, text_argument(a, kResponsePredict["artifact_json"]));
  OSTREL_TRY(auto rows_json, text_argument(a, kResponsePredict["rows_json"]));
  // Each predict function pairs with the reader for its own model. The text expected here is what
  // deep_response_curve_fit_value returned.
  OSTREL_TRY(auto artifact, json_argument(neural::read_deep_response_artifact(artifact_json)));
  OSTREL_TRY(auto rows, json_argument(neural::read_response_rows(rows_json)));
  OSTREL_TRY(auto text, release_gil([&]() -> neural::NeuralResult<std::string> {
               // write_output_rows is the shared writer for the response, event and residual
               // predictions. Only the temporal-entity forecast uses json::to_text instead.
               OSTREL_TRY(auto out, neural::deep_response_curve_predict(artifact, rows));
               return neural::write_output_rows(out);
             }));
  return to_py(text);
}

// ---- event outcome ----------------------------------------------------------

constexpr Signature kEventFit =
    "deep_event_outcome_fit_value(features_json, labels, backend=None)\n--\n\n"
    "Fits the event-outcome model on a JSON feature matrix and one label in [0, 1] per row;\n"
    "returns the artifact as compact JSON. The features are used as given, not standardised: raw\n"
    "columns of very different scales train poorly, so standardise each column first (subtract\n"
    "its training mean, divide by its training standard deviation) and score with the same shift.";

// labels arrive as a Python sequence converted to std::vector<double>, while the features come as
// JSON text. This binding does not compare the label count with the matrix's row count, or the
// labels with [0, 1]; it passes both to the fit as they are.
PyResult<Ref> deep_event_outcome_fit_value(Args& a) {
  OSTREL_TRY(auto features_json, text_argument(a, kEventFit["features_json"]));
  OSTREL_TRY(auto labels, a.get<std::vector<double>>(kEventFit["labels"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kEventFit["backend"]));
  // All three arguments are converted before the matrix is parsed, so a wrongly typed backend is
  // reported ahead of a malformed feature text.
  OSTREL_TRY(auto features, json_matrix(features_json));
  OSTREL_TRY(auto text, release_gil([&]() -> neural::NeuralResult<std::string> {
               OSTREL_TRY(auto artifact, neural::deep_event_outcome_fit(features, labels, name_view(backend)));
               return neural::write_deep_artifact(artifact);
             }));
  return to_py(text);
}

constexpr Signature kEventPredict =
    "deep_event_outcome_predict_value(artifact_json, features_json)\n--\n\n"
    "Scores a JSON feature matrix with a fitted event-outcome artifact; returns a compact JSON\n"
    "array of {logit, probability, calibrated_probability}, one per row.";

PyResult<Ref> deep_event_outcome_predict_value(Args& a) {
  OSTREL_TRY(auto artifact_json, text_argument(a, kEventPredict["artifact_json"]));
  OSTREL_TRY(auto features_json, text_argument(a, kEventPredict["features_json"]));
  OSTREL_TRY(auto artifact, json_argument(neural::read_deep_event_artifact(artifact_json)));
  // The same json_matrix helper as in the fit reads the rows to score; nothing here rescales or
  // reorders columns.
  OSTREL_TRY(auto features, json_matrix(features_json));
  OSTREL_TRY(auto text, release_gil([&]() -> neural::NeuralResult<std::string> {
               OSTREL_TRY(auto out, neural::deep_event_outcome_predict(artifact, features));
               return neural::write_output_rows(out);
             }));
  return to_py(text);
}

// ---- directional pairs --------------------------------------------------------

constexpr Signature kPairFit =
    "deep_directional_pair_fit_value(rows_json, options_json=None, backend=None)\n--\n\n"
    "Fits the directional-pair model on a JSON array of pair rows with the given options (None:\n"
    "the defaults); returns the artifact as compact JSON.";

// This is the one fit here with an options text. When None or omitted, the defaults built below
// are used; a given text is parsed before the lock is released.
PyResult<Ref> deep_directional_pair_fit_value(Args& a) {
  OSTREL_TRY(auto rows_json, text_argument(a, kPairFit["rows_json"]));
  OSTREL_TRY(auto options_json, text_or_none(a, kPairFit["options_json"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kPairFit["backend"]));
  OSTREL_TRY(auto rows, json_argument(neural::read_directional_pair_rows(rows_json)));
  // The defaults are built first so the None path needs no second branch. A given text is parsed
  // into a complete DirectionalPairFitOptions and assigned over this object as a whole. Fields the
  // text leaves out therefore take whatever read_directional_pair_options gives them, not these
  // defaults.
  neural::DirectionalPairFitOptions options = neural::default_directional_pair_options();
  if (options_json) {
    OSTREL_TRY(options, json_argument(neural::read_directional_pair_options(*options_json)));
  }
  OSTREL_TRY(auto text, release_gil([&]() -> neural::NeuralResult<std::string> {
               OSTREL_TRY(auto artifact, neural::deep_directional_pair_fit(rows, options, name_view(backend)));
               return neural::write_deep_artifact(artifact);
             }));
  return to_py(text);
}

constexpr Signature kPairPredict =
    "deep_directional_pair_predict_value(rows_json)\n--\n\n"
    "Fits the directional-pair model with the default options on the rows and scores the same\n"
    "rows; returns a list of floats, one per row.";

// There is no artifact and no backend argument here. Nothing fitted by this call can be reused,
// since only the scores come back.
PyResult<Ref> deep_directional_pair_predict_value(Args& a) {
  OSTREL_TRY(auto rows_json, text_argument(a, kPairPredict["rows_json"]));
  OSTREL_TRY(auto rows, json_argument(neural::read_directional_pair_rows(rows_json)));
  // The lambda has a single return, so its result type is deduced from
  // deep_directional_pair_predict. The scores become a Python float list through to_py rather than
  // JSON text.
  OSTREL_TRY(auto scores, release_gil([&] { return neural::deep_directional_pair_predict(rows); }));
  return to_py(scores);
}

constexpr Signature kPairPredictArtifact =
    "deep_directional_pair_predict_artifact_value(artifact_json, rows_json)\n--\n\n"
    "Scores pair rows with a fitted directional-pair artifact; returns a list of floats, one per row.";

// The output has the same shape as deep_directional_pair_predict_value, but the model comes from
// an artifact. New rows are scored without training on them.
PyResult<Ref> deep_directional_pair_predict_artifact_value(Args& a) {
  OSTREL_TRY(auto artifact_json, text_argument(a, kPairPredictArtifact["artifact_json"]));
  OSTREL_TRY(auto rows_json, text_argument(a, kPairPredictArtifact["rows_json"]));
  OSTREL_TRY(auto artifact, json_argument(neural::read_deep_directional_pair_artifact(artifact_json)));
  OSTREL_TRY(auto rows, json_argument(neural::read_directional_pair_rows(rows_json)));
  OSTREL_TRY(auto scores,
             release_gil([&] { return neural::deep_directional_pair_predict_artifact(artifact, rows); }));
  return to_py(scores);
}

// ---- service residuals --------------------------------------------------------

constexpr Signature kResidualFit =
    "deep_service_residual_fit_value(rows_json, backend=None)\n--\n\n"
    "Fits the service-time residual model on a JSON array of rows (rows without actual_value do\n"
    "not train); returns the artifact as compact JSON.";

// Rows without actual_value still pass through read_service_residual_rows here. This binding hands
// every parsed row to the fit, so the training selection happens downstream.
PyResult<Ref> deep_service_residual_fit_value(Args& a) {
  OSTREL_TRY(auto rows_json, text_argument(a, kResidualFit["rows_json"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kResidualFit["backend"]));
  OSTREL_TRY(auto rows, json_argument(neural::read_service_residual_rows(rows_json)));
  OSTREL_TRY(auto text, release_gil([&]() -> neural::NeuralResult<std::string> {
               OSTREL_TRY(auto artifact, neural::deep_service_residual_fit(rows, name_view(backend)));
               return neural::write_deep_artifact(artifact);
             }));
  return to_py(text);
}

constexpr Signature kResidualPredict =
    "deep_service_residual_predict_value(artifact_json, rows_json)\n--\n\n"
    "Scores service rows with a fitted residual artifact; returns a compact JSON array of\n"
    "{prediction, residual_mean, lower_quantile, upper_quantile}, one per row.";

PyResult<Ref> deep_service_residual_predict_value(Args& a) {
  OSTREL_TRY(auto artifact_json, text_argument(a, kResidualPredict["artifact_json"]));
  OSTREL_TRY(auto rows_json, text_argument(a, kResidualPredict["rows_json"]));
  OSTREL_TRY(auto artifact, json_argument(neural::read_deep_service_residual_artifact(artifact_json)));
  // The score rows go through the same reader as the training rows, so one row layout serves both
  // calls.
  OSTREL_TRY(auto rows, json_argument(neural::read_service_residual_rows(rows_json)));
  OSTREL_TRY(auto text, release_gil([&]() -> neural::NeuralResult<std::string> {
               OSTREL_TRY(auto out, neural::deep_service_residual_predict(artifact, rows));
               return neural::write_output_rows(out);
             }));
  return to_py(text);
}

// ---- temporal entities ----------------------------------------------------------

constexpr Signature kEntityFit =
    "deep_temporal_entity_fit_value(y_json, lookback, horizon, backend=None)\n--\n\n"
    "Fits the temporal-entity model on a JSON panel (one row per time step, one column per\n"
    "entity); returns the artifact as compact JSON.";

// lookback and horizon are read as unsigned 64-bit counts and passed to the fit with no range
// check in this binding. The panel text is parsed only after all four arguments are converted.
PyResult<Ref> deep_temporal_entity_fit_value(Args& a) {
  OSTREL_TRY(auto y_json, text_argument(a, kEntityFit["y_json"]));
  OSTREL_TRY(auto lookback, a.get<std::uint64_t>(kEntityFit["lookback"]));
  OSTREL_TRY(auto horizon, a.get<std::uint64_t>(kEntityFit["horizon"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kEntityFit["backend"]));
  // json_matrix is the same helper the event-outcome functions use for their feature matrix. Here
  // its rows are time steps and its columns entities.
  OSTREL_TRY(auto panel, json_matrix(y_json));
  OSTREL_TRY(auto text, release_gil([&]() -> neural::NeuralResult<std::string> {
               OSTREL_TRY(auto artifact,
                          neural::deep_temporal_entity_fit(panel, lookback, horizon, name_view(backend)));
               return neural::write_deep_artifact(artifact);
             }));
  return to_py(text);
}

constexpr Signature kEntityPredict =
    "deep_temporal_entity_predict_value(artifact_json, horizon)\n--\n\n"
    "Forecasts horizon steps (0: the artifact's own horizon) from a fitted temporal-entity\n"
    "artifact; returns a compact JSON array of rows, one value per entity.";

// Only the artifact and a step count come in, so the forecast rests on what the artifact text
// holds, with no new observations. horizon 0 is passed on unchanged; the docstring's meaning for 0
// is applied by deep_temporal_entity_predict.
PyResult<Ref> deep_temporal_entity_predict_value(Args& a) {
  OSTREL_TRY(auto artifact_json, text_argument(a, kEntityPredict["artifact_json"]));
  OSTREL_TRY(auto horizon, a.get<std::uint64_t>(kEntityPredict["horizon"]));
  OSTREL_TRY(auto artifact, json_argument(neural::read_deep_temporal_entity_artifact(artifact_json)));
  OSTREL_TRY(auto text, release_gil([&]() -> neural::NeuralResult<std::string> {
               OSTREL_TRY(auto rows, neural::deep_temporal_entity_predict(artifact, horizon));
               // json::to_text writes the forecast as nested arrays, one array of entity values
               // per forecast step.
               return json::to_text(rows);
             }));
  return to_py(text);
}

}  // namespace

// Each export pairs a Python-visible name with its function and docstring. The name string repeats
// the one opening the docstring's first line, which CPython compares when looking up the text
// signature, so the two change together.
OSTREL_PY_EXPORT_FUNCTION(deep_response_curve_fit_value,
                          function<&deep_response_curve_fit_value>("deep_response_curve_fit_value", kResponseFit.doc))
OSTREL_PY_EXPORT_FUNCTION(deep_response_curve_predict_value,
                          function<&deep_response_curve_predict_value>("deep_response_curve_predict_value",
                                                                       kResponsePredict.doc))
OSTREL_PY_EXPORT_FUNCTION(deep_event_outcome_fit_value,
                          function<&deep_event_outcome_fit_value>("deep_event_outcome_fit_value", kEventFit.doc))
OSTREL_PY_EXPORT_FUNCTION(deep_event_outcome_predict_value,
                          function<&deep_event_outcome_predict_value>("deep_event_outcome_predict_value",
                                                                      kEventPredict.doc))
OSTREL_PY_EXPORT_FUNCTION(deep_directional_pair_predict_value,
                          function<&deep_directional_pair_predict_value>("deep_directional_pair_predict_value",
                                                                         kPairPredict.doc))
OSTREL_PY_EXPORT_FUNCTION(deep_directional_pair_fit_value,
                          function<&deep_directional_pair_fit_value>("deep_directional_pair_fit_value",
                                                                     kPairFit.doc))
OSTREL_PY_EXPORT_FUNCTION(deep_directional_pair_predict_artifact_value,
                          function<&deep_directional_pair_predict_artifact_value>(
                              "deep_directional_pair_predict_artifact_value", kPairPredictArtifact.doc))
OSTREL_PY_EXPORT_FUNCTION(deep_service_residual_fit_value,
                          function<&deep_service_residual_fit_value>("deep_service_residual_fit_value",
                                                                     kResidualFit.doc))
OSTREL_PY_EXPORT_FUNCTION(deep_service_residual_predict_value,
                          function<&deep_service_residual_predict_value>("deep_service_residual_predict_value",
                                                                         kResidualPredict.doc))
OSTREL_PY_EXPORT_FUNCTION(deep_temporal_entity_fit_value,
                          function<&deep_temporal_entity_fit_value>("deep_temporal_entity_fit_value", kEntityFit.doc))
OSTREL_PY_EXPORT_FUNCTION(deep_temporal_entity_predict_value,
                          function<&deep_temporal_entity_predict_value>("deep_temporal_entity_predict_value",
                                                                        kEntityPredict.doc))
