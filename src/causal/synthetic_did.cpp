/*
 * Computes the system's synthetic difference-in-differences estimate of a geo panel and its
 * placebo runs. estimate checks the treated and control sets and the pre/post cut, then takes
 * treated means, inverse-distance control weights and weighted control means. Every sum and mean
 * goes through WeightedSums, which routes the arithmetic through the compute service's affine
 * scores. Placebo runs share one read-only cache of per-unit pre-period means and may run as
 * parallel pool tasks on the CPU, each writing only its own slot. SyntheticDIDEstimator is used in
 * order: new_synthetic_did_estimator selects the backend, fit stores panel and summary, and
 * placebo runs and summary accessors require a prior fit.
 */
#include "causal/synthetic_did.hpp"

#include <algorithm>
#include <cmath>

#include "accelerator/operations.hpp"
#include "causal/gate.hpp"
#include "causal/panel_layout.hpp"
#include "causal/records.hpp"
#include "causal/spillover.hpp"
#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "common/pool.hpp"

namespace ostrel::causal {

// A new vector on each call; every summary gets its own copy of the same four texts.
std::vector<std::string> causal_assumptions() {
  return {
      "causal interpretation requires no unmeasured shocks that differentially affect treated geos after "
      "intervention",
      "control geos must represent untreated counterfactual behavior for marketing lift, policy rollout, store "
      "opening, or network-change analyses",
      "spatial spillovers from treated to control geos are assumed absent or small enough to diagnose with "
      "reported warnings",
      "reported effects are causal panel estimates, not forecasts or prediction accuracy claims",
  };
}

namespace {

constexpr const char* kMissingObservations = "panel is missing required unit/time observations";

// Weighted sums through the compute service's affine scores: one feature
// row holding the values, zero means, the weights as coefficients and a zero
// base. Small sums stay on the CPU reference kernel whatever was selected.
class WeightedSums {
 public:
  // given_ is held by reference, so the selection must outlive this object. Inside estimate and
  // unit_pre_means it is a parameter of the enclosing call.
  explicit WeightedSums(const accelerator::BackendSelection& selection) : given_(selection) {}

  // The result is the single score of a one-row matrix: sum of values[i] * weights[i], since the
  // means and the base are zero. weights must hold at least values.size() entries.
  GeoCausalResult<double> sum(const std::vector<double>& values, std::span<const double> weights) {
    const std::size_t n = values.size();
    const accelerator::BackendSelection* use = &given_;
    // The gate is applied per call on the vector length. The CPU selection is made at most once
    // and then reused for every later small sum.
    if (given_.selected != "cpu" && !accelerator::is_accelerated(given_.selected, n)) {
      if (!cpu_) {
        OSTREL_TRY(auto cpu, accelerator::select_backend_for_operation("cpu", accelerator::AcceleratorOperation::Affine));
        cpu_ = std::move(cpu);
      }
      use = &*cpu_;
    }
    // Buffers only grow, and only their first n entries are used, so repeated calls do not
    // reallocate.
    if (zeros_.size() < n) zeros_.resize(n, 0.0);
    const double base = 0.0;
    OSTREL_TRY(auto scores, accelerator::affine_scores(*use, accelerator::MatrixView<const double>(values.data(), 1, n),
                                                       std::span<const double>(zeros_.data(), n), weights,
                                                       std::span<const double>(&base, 1)));
    return scores.front();
  }

  // The plain mean: every weight 1.0.
  GeoCausalResult<double> mean(const std::vector<double>& values) {
    // Every caller in this file rejects an empty vector before calling, so the division never sees
    // zero.
    if (ones_.size() < values.size()) ones_.resize(values.size(), 1.0);
    OSTREL_TRY(double s, sum(values, std::span<const double>(ones_.data(), values.size())));
    return s / static_cast<double>(values.size());
  }

 private:
  const accelerator::BackendSelection& given_;
  std::optional<accelerator::BackendSelection> cpu_;
  std::vector<double> zeros_;
  std::vector<double> ones_;
};

// Normalises in key order, from -0.0; weights stay as they are when the sum
// is not positive.
void normalise_weights(std::vector<double>& w) {
  // Example: {2, 6} sums to 8 and becomes {0.25, 0.75}. An empty vector sums to -0.0, which is not
  // positive, so it is left alone.
  double s = -0.0;
  for (double x : w) s += x;
  if (!w.empty() && s > 0.0) {
    for (double& x : w) x /= s;
  }
}

// Each unit's own pre-period mean depends only on its rows, not on which
// units are treated, so the runs of one placebo batch compute it once, the
// same way an estimate does, before the runs start (they only read it).
struct UnitPreMeans {
  std::vector<std::optional<double>> mean;  // per unit; none: no pre-period rows (or not computed)
};

UnitPreMeans unit_pre_means(const PanelLayout& layout, std::string_view intervention_time,
                            const accelerator::BackendSelection& selection);

// With a null cache every control's pre-period mean is computed from its own rows. A cached entry
// without a value is also recomputed.
GeoCausalResult<SyntheticDidSummary> estimate(const GeoCausalPanel& panel, const PanelLayout& layout,
                                              std::string_view intervention_time,
                                              const std::optional<std::vector<std::string>>& treated,
                                              std::span<const std::string> extra_warnings,
                                              const accelerator::BackendSelection& selection,
                                              const UnitPreMeans* cache);

}  // namespace

// Builds the layout on every call, then runs the uncached estimate.
GeoCausalResult<SyntheticDidSummary> synthetic_did_core(const GeoCausalPanel& panel,
                                                        std::string_view intervention_time,
                                                        const std::optional<std::vector<std::string>>& treated,
                                                        std::span<const std::string> extra_warnings,
                                                        const accelerator::BackendSelection& selection) {
  const PanelLayout layout = make_panel_layout(panel);
  return synthetic_did_core(panel, layout, intervention_time, treated, extra_warnings, selection);
}

GeoCausalResult<SyntheticDidSummary> synthetic_did_core(const GeoCausalPanel& panel, const PanelLayout& layout,
                                                        std::string_view intervention_time,
                                                        const std::optional<std::vector<std::string>>& treated,
                                                        std::span<const std::string> extra_warnings,
                                                        const accelerator::BackendSelection& selection) {
  return estimate(panel, layout, intervention_time, treated, extra_warnings, selection, nullptr);
}

namespace {

GeoCausalResult<SyntheticDidSummary> estimate(const GeoCausalPanel& panel, const PanelLayout& layout,
                                              std::string_view intervention_time,
                                              const std::optional<std::vector<std::string>>& treated,
                                              std::span<const std::string> extra_warnings,
                                              const accelerator::BackendSelection& selection,
                                              const UnitPreMeans* cache) {
  if (intervention_time.empty()) return geo_causal_fail("intervention_time must be provided");
  std::vector<std::string> own_treated;
  // Without a given list, the treated units are the panel's own, in layout unit order.
  if (!treated) {
    for (std::size_t u = 0; u < layout.units.size(); ++u) {
      if (layout.unit_treated[u]) own_treated.push_back(layout.units[u]);
    }
  }
  const std::vector<std::string>& t_list = treated ? *treated : own_treated;
  if (t_list.empty()) return geo_causal_fail("at least one treated unit is required");
  const std::vector<std::uint8_t> in_t = layout.unit_mask(t_list);
  std::vector<std::uint32_t> controls;
  for (std::uint32_t u = 0; u < layout.units.size(); ++u) {
    if (!in_t[u]) controls.push_back(u);
  }
  if (controls.empty()) return geo_causal_fail("at least one control unit is required");
  // Times with an index below cut form the pre-period and the rest the post-period. Cut 0 leaves
  // no pre-period, and cut equal to the time count leaves no post-period.
  const std::uint32_t cut = layout.time_cut(intervention_time);
  if (cut == 0 || cut == layout.times.size()) {
    return geo_causal_fail("synthetic DID requires non-empty pre and post periods");
  }

  const std::size_t n_rows = layout.row_outcome.size();
  const double* outcome = layout.row_outcome.data();
  const std::uint32_t* row_unit = layout.row_unit.data();
  const std::uint32_t* row_time = layout.row_time.data();
  WeightedSums sums(selection);
  std::vector<double> values;
  values.reserve(n_rows);
  // The scratch buffers hold one slot per row, so the compaction below can write at k <= r without
  // ever leaving their bounds.
  std::vector<double> scratch_values(n_rows);
  std::vector<double> scratch_weights(n_rows);

  // Mean outcome of the treated units' rows in one period, in row order.
  auto treated_mean = [&](bool pre) -> GeoCausalResult<double> {
    // Branch-free compaction into scratch: every row is written, only taken
    // ones advance.
    std::size_t k = 0;
    // Each row's value is written at slot k, but k advances only for taken rows. The next write
    // overwrites an untaken value, and the final slot k falls outside the copied prefix.
    for (std::size_t r = 0; r < n_rows; ++r) {
      scratch_values[k] = outcome[r];
      // in_t holds 0 or 1, so the bitwise and with the period test yields 1 only for a treated row
      // of the requested period.
      k += static_cast<std::size_t>(in_t[row_unit[r]] & ((row_time[r] < cut) == pre));
    }
    values.assign(scratch_values.begin(), scratch_values.begin() + static_cast<std::ptrdiff_t>(k));
    if (values.empty()) return geo_causal_fail(kMissingObservations);
    return sums.mean(values);
  };

  SyntheticDidSummary s;
  OSTREL_TRY(s.pre_treated_mean, treated_mean(true));

  std::vector<double> weights(controls.size());
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const std::uint32_t c = controls[i];
    double m = 0.0;
    // Each control needs at least one pre-period row; a control without one fails the estimate
    // with the missing-observation message.
    if (cache && cache->mean[c]) {
      m = *cache->mean[c];
    } else {
      values.clear();
      for (std::uint32_t k = layout.unit_row_offsets[c]; k < layout.unit_row_offsets[c + 1]; ++k) {
        const std::uint32_t r = layout.unit_rows[k];
        if (row_time[r] < cut) values.push_back(outcome[r]);
      }
      if (values.empty()) return geo_causal_fail(kMissingObservations);
      OSTREL_TRY(m, sums.mean(values));
    }
    // Example: control pre-means 11 and 13 against a treated pre-mean of 10 give raw weights of
    // about 1 and 1/3, which normalise to 0.75 and 0.25. A control whose mean matches exactly gets
    // about 1e6 before normalising.
    weights[i] = 1.0 / (std::abs(m - s.pre_treated_mean) + 1e-6);
  }
  normalise_weights(weights);
  // unit_weight is zero for every treated unit. synthetic_mean reads it for all rows, but only
  // control rows are kept.
  std::vector<double> unit_weight(layout.units.size(), 0.0);
  for (std::size_t i = 0; i < controls.size(); ++i) {
    unit_weight[controls[i]] = weights[i];
    // The map orders by unit name whatever the layout order is; the end hint only affects
    // insertion speed.
    s.unit_weights.emplace_hint(s.unit_weights.end(), layout.units[controls[i]], weights[i]);
  }
  // Uniform weights summing to about 1, renormalised the same way as the unit weights. They are
  // only reported.
  std::vector<double> time_weights(cut, 1.0 / static_cast<double>(cut));
  normalise_weights(time_weights);
  for (std::uint32_t t = 0; t < cut; ++t) s.time_weights.emplace_hint(s.time_weights.end(), layout.times[t], time_weights[t]);

  // Weighted mean of the control rows of one period, in row order.
  std::vector<double> row_weights;
  row_weights.reserve(n_rows);
  // Each row carries its unit's weight, so a control with more rows in the period counts more.
  // Example: A (0.75) with outcomes 10 and 12 and B (0.25) with outcome 20 give 21.5 / 1.75 ≈
  // 12.29.
  auto synthetic_mean = [&](bool pre) -> GeoCausalResult<double> {
    double total = 0.0;
    std::size_t k = 0;
    for (std::size_t r = 0; r < n_rows; ++r) {
      const std::uint32_t u = row_unit[r];
      const bool take = !in_t[u] & ((row_time[r] < cut) == pre);
      scratch_values[k] = outcome[r];
      scratch_weights[k] = unit_weight[u];
      // Adding +0.0 for skipped rows leaves the sum (started at +0.0) unchanged.
      total += take ? unit_weight[u] : 0.0;
      k += static_cast<std::size_t>(take);
    }
    values.assign(scratch_values.begin(), scratch_values.begin() + static_cast<std::ptrdiff_t>(k));
    row_weights.assign(scratch_weights.begin(), scratch_weights.begin() + static_cast<std::ptrdiff_t>(k));
    // The negated test also rejects a NaN total.
    if (!(total > 0.0)) return geo_causal_fail("weighted synthetic control has no observations");
    OSTREL_TRY(double sum, sums.sum(values, row_weights));
    return sum / total;
  };

  // The four means run one after another because they share the values and scratch buffers.
  OSTREL_TRY(s.pre_synthetic_mean, synthetic_mean(true));
  OSTREL_TRY(s.treated_post_mean, treated_mean(false));
  OSTREL_TRY(s.synthetic_post_mean, synthetic_mean(false));

  // Spillover diagnostics always run on the CPU by name, whatever backend the estimate uses.
  auto spill = spillover_diagnostics_for_units(panel, layout, t_list, "cpu");
  // The CPU distance kernel refuses non-finite points, and validation does
  // not range-check coordinates: a NaN latitude ends here as an error of the
  // estimate rather than an abort.
  if (!spill) return geo_causal_fail("validated geographic panels always support CPU spillover diagnostics");
  s.warnings = std::move(spill->warnings);
  s.warnings.insert(s.warnings.end(), extra_warnings.begin(), extra_warnings.end());
  // Sorting then erasing adjacent duplicates gives the sorted, duplicate-free warning list the
  // summary promises.
  std::sort(s.warnings.begin(), s.warnings.end());
  s.warnings.erase(std::unique(s.warnings.begin(), s.warnings.end()), s.warnings.end());

  // Example: treated 10 -> 14 and synthetic 12 -> 13 give an effect of 4 - 1 = 3.
  s.effect = (s.treated_post_mean - s.pre_treated_mean) - (s.synthetic_post_mean - s.pre_synthetic_mean);
  s.assumptions = causal_assumptions();
  return s;
}

// The cut comes from the same time_cut the estimate uses, so cached means match what estimate
// would compute. Treated units are included too, because any unit may be a control in some placebo
// run.
UnitPreMeans unit_pre_means(const PanelLayout& layout, std::string_view intervention_time,
                            const accelerator::BackendSelection& selection) {
  const std::uint32_t cut = layout.time_cut(intervention_time);
  UnitPreMeans out{std::vector<std::optional<double>>(layout.units.size())};
  WeightedSums sums(selection);
  std::vector<double> values;
  for (std::size_t u = 0; u < layout.units.size(); ++u) {
    values.clear();
    for (std::uint32_t k = layout.unit_row_offsets[u]; k < layout.unit_row_offsets[u + 1]; ++k) {
      const std::uint32_t r = layout.unit_rows[k];
      if (layout.row_time[r] < cut) values.push_back(layout.row_outcome[r]);
    }
    if (values.empty()) continue;
    // A failing sum is left to the estimate itself to report.
    if (auto m = sums.mean(values)) out.mean[u] = *m;
  }
  return out;
}

}  // namespace

GeoCausalResult<std::vector<double>> placebo_effects(const GeoCausalPanel& panel, const PanelLayout& layout,
                                                     std::string_view intervention_time,
                                                     std::span<const std::string> candidates,
                                                     std::uint64_t treated_count, std::uint64_t seed,
                                                     std::uint64_t runs,
                                                     const accelerator::BackendSelection& selection) {
  // A run count the machine could never hold is refused before allocating.
  constexpr std::uint64_t kBytesPerRun = sizeof(double) + sizeof(std::optional<GeoCausalError>);
  // Each run needs one effect and one error slot, so the check covers both vectors at once.
  if (!common::fits_in_memory(runs, kBytesPerRun)) {
    return geo_causal_fail(fmt::format("placebo run count {} needs more memory than this machine has", runs));
  }
  const std::size_t n = static_cast<std::size_t>(runs);
  std::vector<double> effects(n);
  std::vector<std::optional<GeoCausalError>> errors(n);
  // No runs means no cache is built and no sums are made.
  const UnitPreMeans cache = n > 0 ? unit_pre_means(layout, intervention_time, selection) : UnitPreMeans{};
  // Each run writes only effects[r] or errors[r], and reads panel, layout and cache without
  // changing them, so parallel runs share no written state.
  auto run = [&](std::size_t r) {
    // Thousands of runs can take minutes: each looks for a pending Ctrl-C.
    if (common::interrupt_requested()) {
      errors[r] = GeoCausalError::interrupted();
      return;
    }
    // seed + r wraps around modulo 2^64 for large seeds, as unsigned arithmetic does.
    std::optional<std::vector<std::string>> list = seeded_unit_order(candidates, treated_count, seed + r);
    // The drawn list replaces the treated set, so every other unit, the truly treated ones
    // included, serves as a control in this run.
    auto fit = estimate(panel, layout, intervention_time, list, {}, selection, &cache);
    if (fit) {
      effects[r] = fit->effect;
    } else {
      errors[r] = std::move(fit).error();
    }
  };
  // Other backends run one at a time and stop at the first failing run. The parallel path finishes
  // all runs.
  if (selection.selected == "cpu" && n >= 2) {
    common::parallel_for(n, run);
  } else {
    for (std::size_t r = 0; r < n; ++r) {
      run(r);
      if (errors[r]) break;
    }
  }
  // The scan goes in run order, so the error returned is the lowest-index failure.
  for (auto& e : errors) {
    if (e) return std::unexpected(std::move(*e));
  }
  return effects;
}

GeoCausalResult<SyntheticDIDEstimator> new_synthetic_did_estimator(std::string intervention_time,
                                                                   std::uint64_t seed,
                                                                   std::optional<std::string_view> backend) {
  // The affine operation is the one WeightedSums uses for every sum and mean.
  OSTREL_TRY(auto selection, accelerator::select_backend_for_operation(backend.value_or("cpu"),
                                                                       accelerator::AcceleratorOperation::Affine));
  SyntheticDIDEstimator e;
  e.intervention_time_ = std::move(intervention_time);
  e.seed_ = seed;
  e.backend_ = std::move(selection);
  return e;
}

// The panel is taken by value and moved into the estimator only after the estimate succeeds.
GeoCausalResult<void> fit_synthetic_did_estimator(SyntheticDIDEstimator& estimator, GeoCausalPanel panel) {
  OSTREL_TRY(auto summary, synthetic_did_core(panel, estimator.intervention_time_, std::nullopt, {},
                                              estimator.backend_));
  estimator.panel_ = std::move(panel);
  estimator.summary_ = std::move(summary);
  return {};
}

GeoCausalResult<std::vector<double>> run_placebo_estimates(SyntheticDIDEstimator& estimator, std::uint64_t runs) {
  if (!estimator.panel_ || !estimator.summary_) return geo_causal_fail("SyntheticDIDEstimator must be fit first");
  const GeoCausalPanel& panel = *estimator.panel_;
  // The layout is rebuilt from the stored panel on every call.
  const PanelLayout layout = make_panel_layout(panel);
  std::vector<std::string> treated;
  std::vector<std::string> controls;
  for (std::size_t u = 0; u < layout.units.size(); ++u) {
    (layout.unit_treated[u] ? treated : controls).push_back(layout.units[u]);
  }
  // Candidates are the controls, and each run draws as many of them as there are treated units. At
  // least one control must remain outside each draw.
  if (treated.empty() || treated.size() >= controls.size()) {
    return geo_causal_fail("placebo tests require treated units and more control units than treated units");
  }
  OSTREL_TRY(auto effects, placebo_effects(panel, layout, estimator.intervention_time_, controls, treated.size(),
                                           estimator.seed_, runs, estimator.backend_));
  // Each successful call replaces the placebo estimates stored by the previous one.
  estimator.summary_->placebo_estimates = effects;
  return effects;
}

GeoCausalResult<SyntheticDidSummary> synthetic_did_summary(const SyntheticDIDEstimator& estimator) {
  if (!estimator.summary_) return geo_causal_fail("SyntheticDIDEstimator must be fit first");
  // Returns a copy of the stored summary.
  return *estimator.summary_;
}

GeoCausalResult<std::string> synthetic_did_summary_json(const SyntheticDIDEstimator& estimator) {
  if (!estimator.summary_) return geo_causal_fail("SyntheticDIDEstimator must be fit first");
  return synthetic_did_summary_text(*estimator.summary_);
}

}  // namespace ostrel::causal
