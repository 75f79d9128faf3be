/*
 * Builds the representation report. It validates the feature matrix, outcomes and region labels,
 * splits the rows into the held-out region and the rest, and selects one backend for affine, dense
 * and pairwise-distance work. Each row is moved by its region mean onto the overall column means.
 * Ridge coefficients are fitted on the training rows of both the raw and the moved features, and
 * their held-out RMSEs are compared. Each accelerated step runs its f64 CPU code instead when
 * is_accelerated refuses the selected backend for that work size.
 */
#include "causal/representation.hpp"

#include <algorithm>
#include <cmath>

#include "accelerator/operations.hpp"
#include "causal/gate.hpp"
#include "causal/records.hpp"
#include "common/pool.hpp"

namespace ostrel::causal {

namespace {

// The number of columns given to each pool task by feature_column_means.
constexpr std::size_t kColumnBlock = 64;

GeoCausalResult<double> domain_shift(const FeatureRows& rows, std::span<const std::string> regions,
                                     const accelerator::BackendSelection& selection) {
  const auto region_means = region_feature_means(rows, regions);
  const auto column_means = feature_column_means(rows);
  // Regions times columns, saturating, is the work size that is_accelerated weighs against the
  // selected backend.
  const std::uint64_t work = common::saturating_mul(region_means.size(), column_means.size());
  if (accelerator::is_accelerated(selection.selected, work)) {
    return domain_shift_accelerated(region_means, column_means, selection);
  }
  return domain_shift_cpu(region_means, column_means);
}

}  // namespace

std::vector<double> feature_column_means(const FeatureRows& rows) {
  // The width comes from the first row, so rows must be non-empty; representation_report checks
  // this before calling.
  const std::size_t m = rows.front().size();
  const double n = static_cast<double>(rows.size());
  std::vector<double> means(m);
  common::for_blocks(m, kColumnBlock, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      // Each task owns a separate column range of means, so the tasks' writes do not overlap.
      double s = -0.0;
      for (const auto& row : rows) s += row[j] / n;
      means[j] = s;
    }
  });
  return means;
}

std::map<std::string, std::vector<double>> region_feature_means(const FeatureRows& rows,
                                                                std::span<const std::string> regions) {
  const std::size_t m = rows.front().size();
  std::map<std::string, std::pair<std::vector<double>, std::size_t>> sums;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // regions must hold at least rows.size() labels. The first row of each label creates its
    // zeroed sum with a count of 0.
    auto [it, fresh] = sums.try_emplace(regions[r], std::vector<double>(m, 0.0), 0);
    for (std::size_t j = 0; j < m; ++j) it->second.first[j] += rows[r][j];
    ++it->second.second;
  }
  std::map<std::string, std::vector<double>> means;
  for (auto& [label, sum] : sums) {
    // Every stored label has a count of at least 1, so this division is never by zero.
    for (double& v : sum.first) v /= static_cast<double>(sum.second);
    // sums is already in key order, so each insertion goes at the end of means.
    means.emplace_hint(means.end(), label, std::move(sum.first));
  }
  return means;
}

double domain_shift_cpu(const std::map<std::string, std::vector<double>>& region_means,
                        std::span<const double> column_means) {
  double total = -0.0;
  for (const auto& [label, mean] : region_means) {
    // A region mean narrower than the column means is compared over the shared width only.
    const std::size_t width = std::min(mean.size(), column_means.size());
    double s = -0.0;
    for (std::size_t j = 0; j < width; ++j) {
      const double d = mean[j] - column_means[j];
      s += d * d;
    }
    total += std::sqrt(s);
  }
  // Means (3, 4) and (1, 0) against column means (0, 0) give distances 5 and 1, so the result is
  // 3.
  return total / static_cast<double>(region_means.size());
}

GeoCausalResult<double> domain_shift_accelerated(const std::map<std::string, std::vector<double>>& region_means,
                                                 std::span<const double> column_means,
                                                 const accelerator::BackendSelection& selection) {
  const std::size_t m = column_means.size();
  std::vector<float> left;  // one row of m values per region
  left.reserve(region_means.size() * m);
  for (const auto& [label, mean] : region_means)
    for (std::size_t j = 0; j < m; ++j) left.push_back(static_cast<float>(mean[j] - column_means[j]));
  // A single all-zero row, so each squared distance is the squared norm of a region's centred
  // mean.
  const std::vector<float> right(m, 0.0f);
  OSTREL_TRY(auto q, accelerator::pairwise_squared_distances(
                         selection, accelerator::MatrixView<const float>(left.data(), region_means.size(), m),
                         accelerator::MatrixView<const float>(right.data(), 1, m)));
  double total = -0.0;
  // Negative squares are clamped to 0 so that sqrt never receives a negative value.
  for (std::size_t r = 0; r < q.rows(); ++r) total += static_cast<double>(std::sqrt(std::max(q(r, 0), 0.0f)));
  return total / static_cast<double>(region_means.size());
}

GeoCausalResult<RepresentationReport> representation_report(const FeatureRows& features,
                                                            std::span<const double> outcomes,
                                                            std::span<const std::string> regions,
                                                            std::string_view heldout_region,
                                                            std::optional<std::string_view> backend) {
  const std::size_t n = features.size();
  if (n == 0 || features.front().empty()) return geo_causal_fail("features must be a non-empty matrix");
  if (outcomes.size() != n || regions.size() != n) {
    return geo_causal_fail("features, outcomes, and regions must have matching row counts");
  }
  const std::size_t m = features.front().size();
  for (const auto& row : features) {
    if (row.size() != m || !std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); })) {
      return geo_causal_fail("feature rows must be finite with fixed width");
    }
  }
  if (!std::all_of(outcomes.begin(), outcomes.end(), [](double v) { return std::isfinite(v); })) {
    return geo_causal_fail("outcomes must be finite");
  }
  std::vector<std::size_t> training;
  std::vector<std::size_t> heldout;
  // Rows whose label equals heldout_region are held out; all other rows, from any region, are used
  // for training.
  for (std::size_t r = 0; r < n; ++r) (regions[r] == heldout_region ? heldout : training).push_back(r);
  if (training.empty() || heldout.empty()) {
    return geo_causal_fail("heldout_region must have both held-out and training rows");
  }
  using accelerator::AcceleratorOperation;
  constexpr AcceleratorOperation kOps[] = {AcceleratorOperation::Affine, AcceleratorOperation::Dense,
                                           AcceleratorOperation::PairwiseDistance};
  // One backend is chosen for all three operation kinds up front, so a selection failure returns
  // before any fitting starts.
  OSTREL_TRY(auto selection, accelerator::select_backend_for_operations(backend, kOps));

  const std::vector<double> column_means = feature_column_means(features);
  const auto region_means = region_feature_means(features, regions);
  FeatureRows transformed(n, std::vector<double>(m));
  for (std::size_t r = 0; r < n; ++r) {
    // find always succeeds here, because region_means has an entry for every label in regions.
    const std::vector<double>& shift = region_means.find(regions[r])->second;
    // Subtracting the region mean and adding the column mean moves every region's mean onto the
    // column means. For example, rows 1 and 3 of region A (mean 2) and row 10 of region B give a
    // column mean of 14/3, and become 11/3, 17/3 and 14/3.
    for (std::size_t j = 0; j < m; ++j) transformed[r][j] = (features[r][j] - shift[j]) + column_means[j];
  }

  // Both fits use only the training rows, so the held-out region never influences the coefficients
  // being compared.
  OSTREL_TRY(auto beta_raw, ridge_fit(features, outcomes, training, selection));
  OSTREL_TRY(auto beta_inv, ridge_fit(transformed, outcomes, training, selection));
  OSTREL_TRY(double raw_error, prediction_mse(features, outcomes, heldout, beta_raw, selection));
  OSTREL_TRY(double invariant_error, prediction_mse(transformed, outcomes, heldout, beta_inv, selection));
  OSTREL_TRY(double supervised_error, prediction_mse(transformed, outcomes, training, beta_inv, selection));
  // Measured on the transformed rows, whose region means equal the column means up to rounding.
  OSTREL_TRY(double shift, domain_shift(transformed, regions, selection));

  RepresentationReport report;
  report.raw_rmse = std::sqrt(raw_error);
  report.invariant_rmse = std::sqrt(invariant_error);
  // Positive when the invariant features predict the held-out region better than the raw features.
  report.improvement = report.raw_rmse - report.invariant_rmse;
  double smoothness = 0.0;
  // The mean absolute step between consecutive rows in input order. With one row it stays 0, which
  // avoids dividing by n - 1 = 0.
  if (n >= 2) {
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const std::size_t width = std::min(transformed[i].size(), transformed[i + 1].size());
      for (std::size_t j = 0; j < width; ++j) smoothness += std::abs(transformed[i][j] - transformed[i + 1][j]);
    }
    smoothness /= static_cast<double>(n - 1);
  }
  // std::map stores these keys sorted whatever order they are listed in. domain_adversarial_loss
  // and treatment_balance_penalty both carry the same shift.
  report.losses = {
      {"domain_adversarial_loss", shift},
      {"invariant_risk_penalty", std::abs(report.improvement)},
      {"representation_smoothness_penalty", smoothness},
      {"supervised_outcome_loss", supervised_error},
      {"treatment_balance_penalty", shift},
  };
  report.warnings = {
      "Representation learning does not prove causal identification; use it only as a supplement to an "
      "identified design."};
  // Fixed labels, plus the backend that was actually requested and the one that was selected.
  report.metadata = {
      {"accelerated_operations", "dense_ridge_products,affine_scoring,pairwise_domain_distance"},
      {"backend_requested", selection.requested},
      {"backend_selected", selection.selected},
      {"counterfactual_net", "CounterfactualRepresentationNet"},
      {"domain_encoder", "DomainAdversarialGeoEncoder"},
      {"model_class", "InvariantRiskEncoder"},
      {"supplements", "SyntheticDIDEstimator,GeoExperimentDesigner"},
      {"treatment_head", "TreatmentEffectRepresentationHead"},
  };
  report.transformed_features = std::move(transformed);
  report.heldout_region = std::string(heldout_region);
  return report;
}

GeoCausalResult<std::string> representation_report_json(const FeatureRows& features,
                                                        std::span<const double> outcomes,
                                                        std::span<const std::string> regions,
                                                        std::string_view heldout_region,
                                                        std::optional<std::string_view> backend) {
  OSTREL_TRY(auto report, representation_report(features, outcomes, regions, heldout_region, backend));
  // Validation and backend failures pass through; otherwise the report is written compact.
  return representation_report_text(report);
}

}  // namespace ostrel::causal
