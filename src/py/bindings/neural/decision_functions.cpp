// The one-shot decision, choice-set and graph neural operator functions:
// JSON texts in, compact JSON text out. The texts are read with the
// interpreter lock held, so a malformed text is refused before any work;
// the computation and the writing of its result run without the lock.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/json/fwd.hpp"
#include "neural/decision/choice_set.hpp"
#include "neural/decision/selection.hpp"
#include "neural/deep/records.hpp"
#include "neural/operator/graph_operator.hpp"
#include "py/bindings/neural/common.hpp"

namespace {

using namespace ostrel::py;
using namespace ostrel::py::neural_bindings;
namespace neural = ostrel::neural;
namespace json = ostrel::common::json;

// The view borrows from the caller's optional string, which lives in the calling frame for the
// whole release_gil call that uses it.
std::optional<std::string_view> name_view(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return std::string_view(*name);
}

// A matrix text the reader refuses raises ValueError carrying the reader's message, the same rule
// as json_matrix but producing neural::Matrix.
PyResult<neural::Matrix> read_matrix(std::string_view text) {
  auto m = json::from_text<neural::Matrix>(text);
  if (!m) return fail(value_error(m.error().display()));
  return std::move(*m);
}

constexpr Signature kDecision =
    "deep_constrained_decision_select_value(candidates_json, objective, constraints_json, fallback, "
    "risk_aversion=None)\n--\n\n"
    "Chooses one candidate per decision_id under the constraints, ranked by the objective; returns a\n"
    "compact JSON array of {decision_id, candidate_id, candidate_value, score, reason_code}.";

PyResult<Ref> deep_constrained_decision_select_value(Args& a) {
  // The index comes from the docstring's parameter list through kDecision, so names and positions
  // cannot drift apart; the JSON text is borrowed, not copied.
  OSTREL_TRY(auto candidates_json, text_argument(a, kDecision["candidates_json"]));
  OSTREL_TRY(auto objective, a.get<std::string>(kDecision["objective"]));
  OSTREL_TRY(auto constraints_json, text_argument(a, kDecision["constraints_json"]));
  OSTREL_TRY(auto fallback, a.get<std::string>(kDecision["fallback"]));
  // None becomes an empty optional, and value_or below turns it into a risk aversion of 0.0.
  OSTREL_TRY(auto risk_aversion, a.get<std::optional<double>>(kDecision["risk_aversion"]));
  // Candidates are parsed before constraints, so when both texts are malformed the candidates
  // error is the one raised.
  OSTREL_TRY(auto candidates, json_argument(neural::read_candidate_objects(candidates_json)));
  OSTREL_TRY(auto constraints, json_argument(neural::read_constraints(constraints_json)));
  // The explicit return type lets both the early return from OSTREL_TRY and write_output_rows'
  // result share one type; selection and JSON writing both run without the lock.
  OSTREL_TRY(auto text, release_gil([&]() -> neural::NeuralResult<std::string> {
               OSTREL_TRY(auto rows, neural::deep_constrained_decision_select(
                                         candidates, objective, constraints, risk_aversion.value_or(0.0), fallback));
               return neural::write_output_rows(rows);
             }));
  return to_py(text);
}

constexpr Signature kChoiceSet =
    "deep_choice_set_transformer_report_value(candidates_json, temperature=1.0, monotone_candidate_value=None, "
    "backend=None)\n--\n\n"
    "Choice probabilities per decision (and per nest) for a JSON array of candidates, with the best\n"
    "candidate of each decision and calibration where the choice is marked; returns compact JSON.";

PyResult<Ref> deep_choice_set_transformer_report_value(Args& a) {
  OSTREL_TRY(auto candidates_json, text_argument(a, kChoiceSet["candidates_json"]));
  // temperature defaults to 1.0 through the signature and is passed to the report unchanged.
  OSTREL_TRY(auto temperature, a.get<double>(kChoiceSet["temperature"]));
  OSTREL_TRY(auto monotone, a.get<std::optional<std::string>>(kChoiceSet["monotone_candidate_value"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kChoiceSet["backend"]));
  OSTREL_TRY(auto candidates, json_argument(neural::read_candidate_objects(candidates_json)));
  OSTREL_TRY(auto text, release_gil([&] {
               // name_view passes optional views into the monotone and backend strings, which stay
               // alive in this frame until the call returns.
               return neural::deep_choice_set_transformer_report(candidates, temperature, name_view(monotone),
                                                                 name_view(backend));
             }));
  return to_py(text);
}

constexpr Signature kOperator =
    "deep_graph_neural_operator_predict_value(field_values_json, coordinates_json, edges, exogenous_fields_json, "
    "smoothing, coordinate_scale, backend=None)\n--\n\n"
    "One-step-ahead field over graph nodes for every time row of field_values_json, from\n"
    "(source, target, weight) edges and node coordinates; returns compact JSON with the future,\n"
    "residual and uncertainty fields.";

PyResult<Ref> deep_graph_neural_operator_predict_value(Args& a) {
  OSTREL_TRY(auto field_json, text_argument(a, kOperator["field_values_json"]));
  OSTREL_TRY(auto coordinates_json, text_argument(a, kOperator["coordinates_json"]));
  // Edges go through the general conversion as (source, target, weight) tuples and are then copied
  // field by field into OperatorEdge.
  OSTREL_TRY(auto triples, (a.get<std::vector<std::tuple<std::uint64_t, std::uint64_t, double>>>(kOperator["edges"])));
  OSTREL_TRY(auto exogenous_json, text_argument(a, kOperator["exogenous_fields_json"]));
  OSTREL_TRY(auto smoothing, a.get<double>(kOperator["smoothing"]));
  OSTREL_TRY(auto coordinate_scale, a.get<double>(kOperator["coordinate_scale"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kOperator["backend"]));
  std::vector<neural::OperatorEdge> edges;
  edges.reserve(triples.size());
  for (const auto& [s, t, w] : triples) edges.push_back({s, t, w});
  // The three matrices are parsed in argument order, so the first malformed text is the one
  // raised.
  OSTREL_TRY(auto field, read_matrix(field_json));
  OSTREL_TRY(auto coordinates, read_matrix(coordinates_json));
  OSTREL_TRY(auto exogenous, read_matrix(exogenous_json));
  OSTREL_TRY(auto text, release_gil([&] {
               // The engine takes exogenous after coordinate_scale, which is a different order
               // from the Python signature.
               return neural::graph_neural_operator_predict_json(field, coordinates, edges, smoothing,
                                                                 coordinate_scale, exogenous, name_view(backend));
             }));
  return to_py(text);
}

}  // namespace

// Each function is registered under the name its docstring declares, taking its arguments through
// Args.
OSTREL_PY_EXPORT_FUNCTION(deep_constrained_decision_select_value,
                          function<&deep_constrained_decision_select_value>("deep_constrained_decision_select_value",
                                                                            kDecision.doc))
OSTREL_PY_EXPORT_FUNCTION(deep_choice_set_transformer_report_value,
                          function<&deep_choice_set_transformer_report_value>(
                              "deep_choice_set_transformer_report_value", kChoiceSet.doc))
OSTREL_PY_EXPORT_FUNCTION(deep_graph_neural_operator_predict_value,
                          function<&deep_graph_neural_operator_predict_value>(
                              "deep_graph_neural_operator_predict_value", kOperator.doc))
