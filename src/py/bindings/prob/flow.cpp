// The conditional flow head and diffusion scenario functions. Each converts
// its arguments, runs the service without the interpreter lock and returns
// the service's compact JSON text unchanged.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "prob/diffusion.hpp"
#include "prob/flow_head.hpp"
#include "py/runtime/float_list.hpp"
#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;
namespace prob = ostrel::prob;

using Rows = std::vector<std::vector<double>>;
using OptionalText = std::optional<std::string>;
using EdgeTuple = std::tuple<std::uint64_t, std::uint64_t, double>;

// Turns an optional owned name into an optional view for the services. The view points into b, so
// b must outlive the call it is passed to, as each local backend here does.
std::optional<std::string_view> name_of(const OptionalText& b) {
  return b ? std::optional<std::string_view>(*b) : std::nullopt;
}

// Appended to the fit and predict docstrings. Worked sigma: rho = 0 and residual_scale = 2 give
// max(1, 1e-6) * 2 = 2, so quantiles are clamped to mu - 8 .. mu + 8. A very negative rho is
// floored at 1e-6 * residual_scale rather than reaching zero.
#define OSTREL_FLOW_KEPT_DOC                                                                            \
  "By design, and relied on by stored artifacts: sigma = max(exp(rho), 1e-6) * residual_scale, with rho the log-scale\n" \
  "model (fitted to log1p(|residual - location|)) and residual_scale the root mean square of the\n"      \
  "fitted residuals. Draws are a deterministic lattice of step 0.0002 sigma from mu - sigma to\n"         \
  "mu + 0.9998 sigma that repeats after 2,000 draws, not random samples, so \"joint_path_calibration\"\n"  \
  "describes that lattice only. Quantiles use the logistic factor 0.5513 and are clamped to +-4 sigma."

// Unlike the scenario and score functions, a None backend here means automatic selection, not
// "cpu".
constexpr Signature kFit =
    "prob_conditional_flow_fit_value(hidden, residuals, quantiles, sample_count, backend=None)\n--\n\n"
    "Fits the conditional flow head (a location model and a log-scale model over the hidden rows, by\n"
    "ridge-stabilised normal equations) and returns its artifact as compact JSON text. backend None\n"
    "means automatic selection (\"auto\") over the dense and affine operations.\n" OSTREL_FLOW_KEPT_DOC;
PyResult<Ref> prob_conditional_flow_fit_value(Args& a) {
  // Hidden rows are copied into nested vectors, while residuals and quantiles are read in place as
  // float lists.
  OSTREL_TRY(auto hidden, a.get<Rows>(kFit["hidden"]));
  OSTREL_TRY(auto residuals, a.get<FloatList>(kFit["residuals"]));
  OSTREL_TRY(auto quantiles, a.get<FloatList>(kFit["quantiles"]));
  OSTREL_TRY(std::uint64_t sample_count, a.get<std::uint64_t>(kFit["sample_count"]));
  OSTREL_TRY(auto backend, a.get<OptionalText>(kFit["backend"]));
  // All arguments are converted before the lock is released. The lambda reads only these locals,
  // which live until this function returns.
  OSTREL_TRY(auto text, release_gil([&] {
               return prob::conditional_flow_fit(hidden, residuals, quantiles, sample_count, name_of(backend));
             }));
  // The service's JSON text is returned as a str, without parsing or reformatting.
  return to_py(text);
}

constexpr Signature kPredict =
    "prob_conditional_flow_predict_value(artifact_json, hidden, actual=None)\n--\n\n"
    "Reads a flow head artifact and predicts, for every hidden row, its draws, quantiles and, with\n"
    "actual, log-likelihoods and scores; returns compact JSON text. The artifact's backend is used as\n"
    "read; without it the CPU is used.\n" OSTREL_FLOW_KEPT_DOC;
PyResult<Ref> prob_conditional_flow_predict_value(Args& a) {
  OSTREL_TRY(auto artifact, a.get<std::string>(kPredict["artifact_json"]));
  OSTREL_TRY(auto hidden, a.get<Rows>(kPredict["hidden"]));
  // None stays an empty optional, so the service can tell a missing actual apart from an empty
  // list.
  OSTREL_TRY(auto actual, a.get<std::optional<FloatList>>(kPredict["actual"]));
  OSTREL_TRY(auto text, release_gil([&] {
               // The span is built inside the lambda and views actual's storage, which this frame
               // owns for the whole call.
               std::optional<std::span<const double>> observed;
               if (actual) observed = actual->values();
               return prob::conditional_flow_predict(artifact, hidden, observed);
             }));
  return to_py(text);
}

// Because diffusion_steps enters the shock lattice, two calls that differ only in steps also
// differ in their starting shocks. Comparisons across step counts therefore mix both effects.
constexpr Signature kScenarios =
    "prob_diffusion_scenario_generate_value(point_forecast, edges, scenario_count, diffusion_steps, "
    "shock_scale, backend=None)\n--\n\n"
    "Adds shocks to the point forecast (rows are horizon steps, columns graph nodes), diffuses them\n"
    "diffusion_steps times over the (source, target, weight) edges and returns the scenarios, their\n"
    "mean, variance, spatial correlation and comparison as compact JSON text. backend None means\n"
    "\"cpu\". By design: there is no seed; the shocks are a deterministic lattice of step\n"
    "0.0002 shock_scale from -shock_scale to 0.9998 shock_scale, not random samples, and\n"
    "diffusion_steps enters them, so changing it changes the shocks as well as the steps.";
PyResult<Ref> prob_diffusion_scenario_generate_value(Args& a) {
  OSTREL_TRY(auto point_forecast, a.get<Rows>(kScenarios["point_forecast"]));
  OSTREL_TRY(auto edge_tuples, a.get<std::vector<EdgeTuple>>(kScenarios["edges"]));
  OSTREL_TRY(std::uint64_t scenario_count, a.get<std::uint64_t>(kScenarios["scenario_count"]));
  OSTREL_TRY(std::uint64_t diffusion_steps, a.get<std::uint64_t>(kScenarios["diffusion_steps"]));
  OSTREL_TRY(double shock_scale, a.get<double>(kScenarios["shock_scale"]));
  OSTREL_TRY(auto backend, a.get<OptionalText>(kScenarios["backend"]));
  // Edge tuples become DiffusionEdge records in the given order while the lock is still held.
  // Duplicate edges and self-loops are passed on unchanged.
  std::vector<prob::DiffusionEdge> edges;
  edges.reserve(edge_tuples.size());
  for (const auto& [source, target, weight] : edge_tuples) edges.push_back({source, target, weight});
  // A None backend reaches the service as nullopt, which the docstring defines as "cpu".
  OSTREL_TRY(auto text, release_gil([&] {
               return prob::diffusion_scenario_generate(point_forecast, edges, scenario_count, diffusion_steps,
                                                        shock_scale, name_of(backend));
             }));
  return to_py(text);
}

}  // namespace

// Registers the three functions under their Python names, with the docs built above.
OSTREL_PY_EXPORT_FUNCTION(prob_conditional_flow_fit_value,
                          function<&prob_conditional_flow_fit_value>("prob_conditional_flow_fit_value", kFit.doc))
OSTREL_PY_EXPORT_FUNCTION(prob_conditional_flow_predict_value,
                          function<&prob_conditional_flow_predict_value>("prob_conditional_flow_predict_value",
                                                                         kPredict.doc))
OSTREL_PY_EXPORT_FUNCTION(prob_diffusion_scenario_generate_value,
                          function<&prob_diffusion_scenario_generate_value>(
                              "prob_diffusion_scenario_generate_value", kScenarios.doc))
