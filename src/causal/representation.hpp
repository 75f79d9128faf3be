// The representation report: does a region-invariant version of the
// features (each row moved by its region's mean shift from the overall
// column means) predict a held-out region better than the raw features?
// Two ridge fits on the training regions are compared by their held-out
// RMSE, beside diagnostic losses. The report is a supplement to an
// identified design, never evidence of identification, and its metadata
// names fixed model labels of the system; no such models are fitted.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accelerator/backend.hpp"
#include "causal/error.hpp"
#include "causal/ridge.hpp"
#include "common/json/fwd.hpp"

namespace ostrel::causal {

struct RepresentationReport {
  FeatureRows transformed_features;
  std::string heldout_region;
  double raw_rmse = 0.0;
  double invariant_rmse = 0.0;
  double improvement = 0.0;
  std::map<std::string, double> losses;
  std::vector<std::string> warnings;
  std::map<std::string, std::string> metadata;
};

// No backend name lets the compute service choose ("auto").
GeoCausalResult<RepresentationReport> representation_report(const FeatureRows& features,
                                                            std::span<const double> outcomes,
                                                            std::span<const std::string> regions,
                                                            std::string_view heldout_region,
                                                            std::optional<std::string_view> backend);
// Compact JSON of the report.
GeoCausalResult<std::string> representation_report_json(const FeatureRows& features,
                                                        std::span<const double> outcomes,
                                                        std::span<const std::string> regions,
                                                        std::string_view heldout_region,
                                                        std::optional<std::string_view> backend);

// Column means: per column, the sum in row order from -0.0 of x / n; columns
// run in fixed blocks on the pool.
std::vector<double> feature_column_means(const FeatureRows& rows);
// Per region label, the element-wise mean of its rows (sums from 0).
std::map<std::string, std::vector<double>> region_feature_means(const FeatureRows& rows,
                                                                std::span<const std::string> regions);

// Mean distance of the region means to the column means, on the CPU in f64.
double domain_shift_cpu(const std::map<std::string, std::vector<double>>& region_means,
                        std::span<const double> column_means);
// The same through the compute service's 32-bit pairwise distances on
// `selection` as given. Both sides are centred on the column means in f64
// first, so large feature levels do not swamp the differences in f32.
GeoCausalResult<double> domain_shift_accelerated(const std::map<std::string, std::vector<double>>& region_means,
                                                 std::span<const double> column_means,
                                                 const accelerator::BackendSelection& selection);

const common::json::RecordDesc& json_record(const RepresentationReport*);

}  // namespace ostrel::causal
