/*
 * Builds a geo-lift design from a validated panel in a fixed order. The backend is chosen first.
 * Then the pre-period rows are averaged per unit and overall, units are ranked and the first ones
 * become candidates, and CPU spillover diagnostics run on those candidates. The synthetic DiD fit
 * follows with the candidates as treated, and placebo effects come from the remaining units. The
 * placebo spread, scaled by the treated pre-period mean, becomes the detectable lift.
 * spatial_placebos only chains estimator creation, fitting and placebo runs.
 */
#include "causal/design.hpp"

#include <algorithm>
#include <cmath>

#include "accelerator/backend.hpp"
#include "causal/panel_layout.hpp"
#include "causal/spillover.hpp"
#include "causal/synthetic_did.hpp"

namespace ostrel::causal {

namespace {

// `unit` indexes layout.units; `balance` is the unit's distance from the overall pre-period mean;
// `exposure` is the summed weight of spatial edges touching it.
struct RankingEntry {
  std::uint32_t unit = 0;
  double balance = 0.0;
  double exposure = 0.0;
};

// Ascending, with NaN after every number so that the order stays a strict
// weak order (a NaN balance can come out of overflowing outcome sums).
bool nan_last_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

}  // namespace

GeoCausalResult<GeoLiftDesignSummary> design_summary(std::string_view intervention_time, std::uint64_t seed,
                                                     const GeoCausalPanel& panel, std::uint64_t candidate_count,
                                                     std::uint64_t placebo_runs,
                                                     std::optional<std::string_view> backend) {
  // The backend is resolved before any input check, so a refused backend fails even when
  // candidate_count is 0; the same selection feeds both the fit and the placebo runs.
  OSTREL_TRY(auto selection, accelerator::select_backend_for_operation(backend.value_or("cpu"),
                                                                       accelerator::AcceleratorOperation::Affine));
  if (candidate_count == 0) return geo_causal_fail("candidate_count must be positive");
  const PanelLayout layout = make_panel_layout(panel);
  const auto& rows = panel.rows();
  const std::uint32_t cut = layout.time_cut(intervention_time);

  std::vector<double> unit_sum(layout.units.size(), 0.0);
  std::vector<std::uint64_t> unit_count(layout.units.size(), 0);
  double overall_sum = 0.0;
  std::uint64_t overall_count = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (layout.row_time[r] >= cut) continue;
    overall_sum += rows[r].outcome;
    ++overall_count;
    unit_sum[layout.row_unit[r]] += rows[r].outcome;
    ++unit_count[layout.row_unit[r]];
  }
  // This happens, for example, when intervention_time is at or before the earliest time in the
  // panel.
  if (overall_count == 0) return geo_causal_fail("design requires pre-period rows before intervention_time");
  const double overall_mean = overall_sum / static_cast<double>(overall_count);

  std::vector<RankingEntry> ranking(layout.units.size());
  for (std::uint32_t u = 0; u < layout.units.size(); ++u) {
    // A unit with no pre-period rows gets mean 0 rather than being dropped. With an overall mean
    // of 10 and unit means of 9 and 12, the balances are 1 and 2, and a unit with no rows gets 10.
    const double mean = unit_count[u] ? unit_sum[u] / static_cast<double>(unit_count[u]) : 0.0;
    // Adding a weight w to -0.0 gives w; a unit with no edges keeps -0.0, which ties with 0.0 in
    // the comparison below.
    ranking[u] = {u, std::abs(mean - overall_mean), -0.0};
  }
  const auto& edges = panel.spatial_weights();
  for (std::size_t e = 0; e < edges.size(); ++e) {
    // A self-link counts once.
    ranking[layout.edge_from[e]].exposure += edges[e].weight;
    if (layout.edge_to[e] != layout.edge_from[e]) ranking[layout.edge_to[e]].exposure += edges[e].weight;
  }
  // Units are in text order already, so a stable sort on (balance, exposure)
  // breaks the remaining ties by id.
  std::stable_sort(ranking.begin(), ranking.end(), [](const RankingEntry& a, const RankingEntry& b) {
    if (nan_last_less(a.balance, b.balance)) return true;
    if (nan_last_less(b.balance, a.balance)) return false;
    return nan_last_less(a.exposure, b.exposure);
  });
  // When candidate_count reaches the unit count, every unit becomes a candidate and none is left
  // as a control.
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(candidate_count, ranking.size()));
  std::vector<std::string> candidates;
  for (std::size_t i = 0; i < take; ++i) candidates.push_back(layout.units[ranking[i].unit]);

  // Spillover always runs on the CPU, whatever backend was selected for the fit.
  auto spill = spillover_diagnostics_for_units(panel, layout, candidates, "cpu");
  // As in the estimate itself: only non-finite coordinates make the CPU
  // distances fail, and that is reported, not aborted on.
  if (!spill) return geo_causal_fail("validated geographic panels always support CPU spillover diagnostics");

  // The summary's warnings come only from the fit; the spillover warnings are handed in here
  // rather than copied out.
  OSTREL_TRY(auto fit, synthetic_did_core(panel, layout, intervention_time, candidates, spill->warnings, selection));

  const std::vector<std::uint8_t> is_candidate = layout.unit_mask(candidates);
  std::vector<std::string> controls;
  for (std::uint32_t u = 0; u < layout.units.size(); ++u) {
    if (!is_candidate[u]) controls.push_back(layout.units[u]);
  }
  // Placebo runs are skipped entirely unless there are more controls than candidates. For example,
  // 3 candidates against 3 controls give 0 runs.
  const std::uint64_t runs = candidates.size() < controls.size() ? placebo_runs : 0;
  OSTREL_TRY(auto placebo, placebo_effects(panel, layout, intervention_time, controls, candidates.size(), seed, runs,
                                           selection));

  GeoLiftDesignSummary out;
  out.metadata = {
      {"accelerated_operation", "affine"},
      {"backend_requested", selection.requested},
      {"backend_selected", selection.selected},
  };
  // The spread is 1.96 times the population standard deviation, dividing by n. For placebos {1,
  // 3}, the mean is 2, the squares sum to 2, the root of 1 is 1, and the spread is 1.96.
  double spread = 0.0;
  if (placebo.size() >= 2) {
    const double n = static_cast<double>(placebo.size());
    double sum = 0.0;
    for (double x : placebo) sum += x;
    const double mean = sum / n;
    double squares = 0.0;
    for (double x : placebo) squares += (x - mean) * (x - mean);
    spread = 1.96 * std::sqrt(squares / n);
  }
  // The floor of 1e-9 keeps a zero treated mean from dividing by zero. A spread of 1.96 over a
  // treated mean of 98 gives 0.02.
  out.estimated_detectable_lift = spread / std::max(std::abs(fit.pre_treated_mean), 1e-9);
  out.balance_score = std::abs(fit.pre_treated_mean - fit.pre_synthetic_mean);
  out.candidate_test_geos = std::move(candidates);
  out.placebo_estimates = std::move(placebo);
  out.assumptions = std::move(fit.assumptions);
  out.warnings = std::move(fit.warnings);
  return out;
}

// The panel is taken by value and moved into the estimator, which is fitted before its placebo
// estimates are run.
GeoCausalResult<std::vector<double>> spatial_placebos(std::string intervention_time, std::uint64_t seed,
                                                      GeoCausalPanel panel, std::uint64_t runs,
                                                      std::optional<std::string_view> backend) {
  OSTREL_TRY(auto estimator, new_synthetic_did_estimator(std::move(intervention_time), seed, backend));
  OSTREL_TRY_VOID(fit_synthetic_did_estimator(estimator, std::move(panel)));
  return run_placebo_estimates(estimator, runs);
}

}  // namespace ostrel::causal
