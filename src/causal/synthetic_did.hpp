// The synthetic difference-in-differences estimator of the geo causal tools.
//
// It is a heuristic, kept as the system defines it and not the published
// estimator: each control's weight is 1 / (|its pre-period mean - the
// treated pre-period mean| + 1e-6), normalised; the pre-period time weights
// are uniform, reported and used by no computation. The effect is the
// treated units' change of mean outcome from the pre- to the post-period
// minus the same change of the weighted control mix. Placebo runs redo the
// estimate with seeded draws of control units as treated, every other unit
// (the genuinely treated ones included) serving as control.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "causal/panel.hpp"
#include "common/json/fwd.hpp"

namespace ostrel::causal {

struct PanelLayout;

struct SyntheticDidSummary {
  double effect = 0.0;
  double treated_post_mean = 0.0;
  double synthetic_post_mean = 0.0;
  double pre_treated_mean = 0.0;
  double pre_synthetic_mean = 0.0;
  std::map<std::string, double> unit_weights;  // control unit -> normalised weight
  std::map<std::string, double> time_weights;  // pre-period label -> normalised weight
  std::vector<double> placebo_estimates;
  std::vector<std::string> assumptions;
  std::vector<std::string> warnings;  // sorted, without duplicates
};

// The four fixed assumption texts of every causal summary.
std::vector<std::string> causal_assumptions();

// The core estimate. `treated` replaces the panel's own treated units when
// given; `extra_warnings` are merged into the spillover warnings.
GeoCausalResult<SyntheticDidSummary> synthetic_did_core(const GeoCausalPanel& panel,
                                                        std::string_view intervention_time,
                                                        const std::optional<std::vector<std::string>>& treated,
                                                        std::span<const std::string> extra_warnings,
                                                        const accelerator::BackendSelection& selection);
GeoCausalResult<SyntheticDidSummary> synthetic_did_core(const GeoCausalPanel& panel, const PanelLayout& layout,
                                                        std::string_view intervention_time,
                                                        const std::optional<std::vector<std::string>>& treated,
                                                        std::span<const std::string> extra_warnings,
                                                        const accelerator::BackendSelection& selection);

// The effects of placebo runs r = 0 .. runs - 1 on `candidates` (text order):
// run r treats seeded_unit_order(candidates, treated_count, seed + r). Runs
// are pool tasks when `selection` is "cpu" and there are two or more; the
// effects come back in run order either way, and a failing run fails the
// whole call (the lowest failing run's error).
GeoCausalResult<std::vector<double>> placebo_effects(const GeoCausalPanel& panel, const PanelLayout& layout,
                                                     std::string_view intervention_time,
                                                     std::span<const std::string> candidates,
                                                     std::uint64_t treated_count, std::uint64_t seed,
                                                     std::uint64_t runs,
                                                     const accelerator::BackendSelection& selection);

class SyntheticDIDEstimator {
 public:
  const std::string& intervention_time() const { return intervention_time_; }
  std::uint64_t seed() const { return seed_; }
  const accelerator::BackendSelection& backend() const { return backend_; }
  bool fitted() const { return panel_.has_value(); }

 private:
  friend GeoCausalResult<SyntheticDIDEstimator> new_synthetic_did_estimator(std::string, std::uint64_t,
                                                                            std::optional<std::string_view>);
  friend GeoCausalResult<void> fit_synthetic_did_estimator(SyntheticDIDEstimator&, GeoCausalPanel);
  friend GeoCausalResult<std::vector<double>> run_placebo_estimates(SyntheticDIDEstimator&, std::uint64_t);
  friend GeoCausalResult<SyntheticDidSummary> synthetic_did_summary(const SyntheticDIDEstimator&);
  friend GeoCausalResult<std::string> synthetic_did_summary_json(const SyntheticDIDEstimator&);

  SyntheticDIDEstimator() = default;

  std::string intervention_time_;
  std::uint64_t seed_ = 0;
  accelerator::BackendSelection backend_;
  std::optional<GeoCausalPanel> panel_;
  std::optional<SyntheticDidSummary> summary_;
};

// Selects the backend for the affine operation; no name asks for "cpu".
GeoCausalResult<SyntheticDIDEstimator> new_synthetic_did_estimator(std::string intervention_time,
                                                                   std::uint64_t seed,
                                                                   std::optional<std::string_view> backend);
// On failure the estimator keeps its earlier panel and summary.
GeoCausalResult<void> fit_synthetic_did_estimator(SyntheticDIDEstimator& estimator, GeoCausalPanel panel);
// Stores the effects as the summary's placebo estimates (nothing on failure).
GeoCausalResult<std::vector<double>> run_placebo_estimates(SyntheticDIDEstimator& estimator, std::uint64_t runs);
GeoCausalResult<SyntheticDidSummary> synthetic_did_summary(const SyntheticDIDEstimator& estimator);
// Pretty JSON (two-space indent) of the stored summary.
GeoCausalResult<std::string> synthetic_did_summary_json(const SyntheticDIDEstimator& estimator);

const common::json::RecordDesc& json_record(const SyntheticDidSummary*);

}  // namespace ostrel::causal
