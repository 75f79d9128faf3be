// The accelerated form of the aggregation S b, one dense layer for all
// horizon steps in 32-bit floats. Exposed so that its assembly can be run
// through the CPU dense kernel where no device exists.
#pragma once

#include <cstddef>
#include <string_view>

#include "forecast/reconcile/hierarchy.hpp"

namespace ostrel::forecast {

boosting::CoreResult<NodeRows> aggregate_bottom_values_dense(const HierarchyReconciler& reconciler,
                                                             const std::vector<std::vector<double>>& bottom);
// Whether the selected backend runs a x b x c multiply-adds: the compute
// service's workload gate over the product (an overflowing product counts).
bool reaches_dense_threshold(std::string_view selected, std::size_t a, std::size_t b, std::size_t c);

}  // namespace ostrel::forecast
