// The five geo causal functions: conversion of the rows, weights and
// scalars, the panel check with the lock held, then one service of the
// causal area. Every service failure is a ValueError with its message alone.
#include <optional>
#include <string>
#include <vector>

#include "causal/design.hpp"
#include "causal/records.hpp"
#include "causal/representation.hpp"
#include "causal/spillover.hpp"
#include "causal/synthetic_did.hpp"
#include "py/bindings/causal/panel.hpp"

namespace {

using namespace ostrel::py;
using namespace ostrel::py::causal_bindings;
namespace causal = ostrel::causal;

// Turns an absent backend into nullopt. The view points into the caller's string, so that string
// must outlive every use of the result, as backend does in each function below.
std::optional<std::string_view> backend_name(const std::optional<std::string>& backend) {
  if (!backend) return std::nullopt;
  return std::string_view(*backend);
}

// Indexing a Signature by a parameter name gives that parameter's position, which the a.get calls
// below use. .doc is the text registered with the function.
constexpr Signature kSyntheticDid =
    "geo_causal_synthetic_did_summary(rows, spatial_weights, intervention_time, seed, placebo_n, backend=None)\n"
    "--\n\n"
    "Synthetic difference-in-differences summary of a geographic panel, as pretty JSON.\n\n"
    "rows are 8-tuples (unit_id, time, outcome, treated, covariates, latitude, longitude, label);\n"
    "spatial_weights are 3-tuples (from, to, weight). Time labels are compared as bytes:\n"
    "rows before intervention_time form the pre-period. With placebo_n > 0, seeded placebo runs\n"
    "draw control units as treated. backend defaults to \"cpu\".\n\n"
    "This estimate is a heuristic, not the published synthetic DiD estimator: each control's\n"
    "weight is 1 / (|its pre-period mean - the treated pre-period mean| + 1e-6), normalised;\n"
    "the time weights are reported but used by no computation. In placebo runs every unit\n"
    "outside the drawn set, the genuinely treated units included, serves as a control.";

constexpr Signature kDesign =
    "geo_causal_design_summary(rows, spatial_weights, intervention_time, seed, candidate_count, placebo_n, "
    "backend=None)\n--\n\n"
    "Geo-lift design: proposes candidate_count test geos (closest pre-period level to the\n"
    "panel's, least spatial weight), fits the synthetic DiD estimate with them as treated and\n"
    "turns the spread of seeded placebo effects into the smallest detectable relative lift.\n"
    "Returns pretty JSON. Placebo draws come from the non-candidate units, and in each run\n"
    "every other unit, candidates and genuinely treated units included, serves as a control.\n"
    "backend defaults to \"cpu\".";

constexpr Signature kPlacebos =
    "geo_causal_spatial_placebos(rows, spatial_weights, intervention_time, seed, n, backend=None)\n--\n\n"
    "The n seeded placebo effects of the panel's treated units, as a list of floats (the same\n"
    "runs geo_causal_synthetic_did_summary reports). The genuinely treated units serve as\n"
    "controls in each run. backend defaults to \"cpu\".";

constexpr Signature kSpillover =
    "geo_causal_spillover_diagnostics(rows, spatial_weights, backend=None)\n--\n\n"
    "Spillover diagnostics of the panel's treated units, as pretty JSON: weight edges joining\n"
    "treated and control units, great-circle distances (km) between located treated and\n"
    "control units, and the weight exposure of each group. Runs with the interpreter lock held.\n"
    "backend defaults to the compute service's automatic choice.";

constexpr Signature kRepresentation =
    "geo_causal_representation_report_value(features, outcomes, regions, heldout_region, backend=None)\n--\n\n"
    "Compares ridge fits on raw and region-centred features by their RMSE on heldout_region, as\n"
    "compact JSON. A supplement to an identified design, not evidence of causal identification;\n"
    "the model names in its metadata are fixed labels, no such models are fitted. backend\n"
    "defaults to the compute service's automatic choice.";

// Converts every argument and builds the validated panel with the lock held. It then releases the
// lock for the estimator work: create, fit, optional placebo runs and the JSON summary, in that
// order, all on the same estimator.
PyResult<Ref> geo_causal_synthetic_did_summary(Args& a) {
  OSTREL_TRY(auto rows, a.get<RowTuples>(kSyntheticDid["rows"]));
  OSTREL_TRY(auto weights, a.get<WeightTuples>(kSyntheticDid["spatial_weights"]));
  OSTREL_TRY(auto time, a.get<std::string>(kSyntheticDid["intervention_time"]));
  OSTREL_TRY(auto seed, a.get<std::uint64_t>(kSyntheticDid["seed"]));
  OSTREL_TRY(auto placebo_n, a.get<std::uint64_t>(kSyntheticDid["placebo_n"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kSyntheticDid["backend"]));
  // The panel is built and validated before any service work; a validation failure returns from
  // here with the lock still held.
  OSTREL_TRY(auto panel, geo_causal_panel_from_rows(std::move(rows), std::move(weights)));
  // The lambda returns the causal error untouched: an interrupt becomes the
  // pending KeyboardInterrupt only once the lock is back.
  using ReportText = ostrel::common::Result<std::string, ostrel::common::json::JsonError>;
  OSTREL_TRY(auto report, release_gil([&]() -> causal::GeoCausalResult<ReportText> {
               // time is moved into the estimator, and an absent backend is passed as nullopt.
               OSTREL_TRY(auto estimator, causal::new_synthetic_did_estimator(std::move(time), seed,
                                                                              backend_name(backend)));
               // The panel is moved in, so it cannot be used after this line.
               OSTREL_TRY_VOID(causal::fit_synthetic_did_estimator(estimator, std::move(panel)));
               // A placebo_n of 0 skips the placebo runs entirely.
               if (placebo_n > 0) OSTREL_TRY_VOID(causal::run_placebo_estimates(estimator, placebo_n));
               OSTREL_TRY(auto summary, causal::synthetic_did_summary_json(estimator));
               // The summary and the estimator's backend go to with_backend_members. Its own
               // failure is the inner JSON error of ReportText, not a causal error.
               return causal::with_backend_members(summary, estimator.backend());
             }));
  // Causal errors were already raised by the OSTREL_TRY above. What remains is the JSON error,
  // raised as a RuntimeError with its display text.
  if (!report) return fail(runtime_error(report.error().display()));
  return to_py(*report);
}

// Candidate proposal, fit and placebo spread all happen inside one design_summary call made
// without the lock. time and panel are passed without being moved, unlike the synthetic DiD path.
PyResult<Ref> geo_causal_design_summary(Args& a) {
  OSTREL_TRY(auto rows, a.get<RowTuples>(kDesign["rows"]));
  OSTREL_TRY(auto weights, a.get<WeightTuples>(kDesign["spatial_weights"]));
  OSTREL_TRY(auto time, a.get<std::string>(kDesign["intervention_time"]));
  OSTREL_TRY(auto seed, a.get<std::uint64_t>(kDesign["seed"]));
  OSTREL_TRY(auto candidate_count, a.get<std::uint64_t>(kDesign["candidate_count"]));
  OSTREL_TRY(auto placebo_n, a.get<std::uint64_t>(kDesign["placebo_n"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kDesign["backend"]));
  OSTREL_TRY(auto panel, geo_causal_panel_from_rows(std::move(rows), std::move(weights)));
  OSTREL_TRY(auto text, release_gil([&]() -> causal::GeoCausalResult<std::string> {
               OSTREL_TRY(auto summary, causal::design_summary(time, seed, panel, candidate_count, placebo_n,
                                                               backend_name(backend)));
               // The serialised result is returned as the lambda's own, so a serialisation failure
               // leaves the same way as a design failure.
               return causal::geo_lift_design_summary_json(summary);
             }));
  return to_py(text);
}

// Returns the raw placebo effects as a Python list of floats. time and panel are moved into the
// single service call made without the lock.
PyResult<Ref> geo_causal_spatial_placebos(Args& a) {
  OSTREL_TRY(auto rows, a.get<RowTuples>(kPlacebos["rows"]));
  OSTREL_TRY(auto weights, a.get<WeightTuples>(kPlacebos["spatial_weights"]));
  OSTREL_TRY(auto time, a.get<std::string>(kPlacebos["intervention_time"]));
  OSTREL_TRY(auto seed, a.get<std::uint64_t>(kPlacebos["seed"]));
  OSTREL_TRY(auto n, a.get<std::uint64_t>(kPlacebos["n"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kPlacebos["backend"]));
  OSTREL_TRY(auto panel, geo_causal_panel_from_rows(std::move(rows), std::move(weights)));
  OSTREL_TRY(auto effects, release_gil([&] {
               return causal::spatial_placebos(std::move(time), seed, std::move(panel), n, backend_name(backend));
             }));
  return to_py(effects);
}

// Unlike the other functions here, both the service call and the JSON conversion run with the lock
// held.
PyResult<Ref> geo_causal_spillover_diagnostics(Args& a) {
  OSTREL_TRY(auto rows, a.get<RowTuples>(kSpillover["rows"]));
  OSTREL_TRY(auto weights, a.get<WeightTuples>(kSpillover["spatial_weights"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kSpillover["backend"]));
  OSTREL_TRY(auto panel, geo_causal_panel_from_rows(std::move(rows), std::move(weights)));
  // Runs with the interpreter lock held, as this function is documented to.
  OSTREL_TRY(auto diagnostics, causal::spillover_diagnostics(panel, backend_name(backend)));
  return to_py(causal::spillover_diagnostics_json(diagnostics));
}

// Builds no panel. The four arguments go by reference to the single call made without the lock,
// and they live in this frame until that call returns.
PyResult<Ref> geo_causal_representation_report_value(Args& a) {
  OSTREL_TRY(auto features, a.get<std::vector<std::vector<double>>>(kRepresentation["features"]));
  OSTREL_TRY(auto outcomes, a.get<std::vector<double>>(kRepresentation["outcomes"]));
  OSTREL_TRY(auto regions, a.get<std::vector<std::string>>(kRepresentation["regions"]));
  OSTREL_TRY(auto heldout, a.get<std::string>(kRepresentation["heldout_region"]));
  OSTREL_TRY(auto backend, a.get<std::optional<std::string>>(kRepresentation["backend"]));
  OSTREL_TRY(auto text, release_gil([&] {
               return causal::representation_report_json(features, outcomes, regions, heldout,
                                                         backend_name(backend));
             }));
  return to_py(text);
}

}  // namespace

// Each export registers one function under its Python name, with its Signature's doc text.
OSTREL_PY_EXPORT_FUNCTION(geo_causal_synthetic_did_summary,
                          function<&geo_causal_synthetic_did_summary>("geo_causal_synthetic_did_summary",
                                                                      kSyntheticDid.doc))
OSTREL_PY_EXPORT_FUNCTION(geo_causal_design_summary,
                          function<&geo_causal_design_summary>("geo_causal_design_summary", kDesign.doc))
OSTREL_PY_EXPORT_FUNCTION(geo_causal_spatial_placebos,
                          function<&geo_causal_spatial_placebos>("geo_causal_spatial_placebos", kPlacebos.doc))
OSTREL_PY_EXPORT_FUNCTION(geo_causal_spillover_diagnostics,
                          function<&geo_causal_spillover_diagnostics>("geo_causal_spillover_diagnostics",
                                                                      kSpillover.doc))
OSTREL_PY_EXPORT_FUNCTION(geo_causal_representation_report_value,
                          function<&geo_causal_representation_report_value>(
                              "geo_causal_representation_report_value", kRepresentation.doc))
