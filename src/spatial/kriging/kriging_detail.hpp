// Helpers the kriging files share (kept in one header: the area compiles
// in unity batches).
#pragma once

#include <cmath>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

#include "accelerator/backend.hpp"
#include "spatial/kriging/anisotropy.hpp"
#include "spatial/kriging/config.hpp"
#include "spatial/kriging/lu.hpp"

namespace ostrel::spatial::kriging {

// Why lu_factorize gave no factors: the pending interrupt it stopped for
// (an interrupt stays pending until the call returns), else the singular
// system message.
SpatialError lu_failure();

// "kriging system of {} rows does not fit in memory"
std::string kriging_memory_message(std::size_t rows);

// A zeroed size x size matrix, or the memory message.
SpatialResult<KrigingMatrix> allocate_kriging_matrix(std::size_t size);

// Runs f(); an allocation that fails anywhere inside (worker tasks
// included) becomes the memory message for a system of `rows` rows.
template <class F>
auto guard_allocation(std::size_t rows, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return std::unexpected(kriging_memory_message(rows));
  }
}

// Whether distances of rows x columns pairs go to the compute service.
bool use_kernel(const accelerator::BackendSelection& selection, std::size_t rows, std::size_t columns);

// A kernel's squared distance, clamped at 0, as a distance.
inline double kernel_distance(float squared) { return std::sqrt(static_cast<double>(squared > 0.0f ? squared : 0.0f)); }

// The candidates of one target, nearest first, equal distances by index.
std::vector<KrigingNeighborCandidate> ordered_neighbor_candidates(std::span<const KrigingObservation> observations,
                                                                  const KrigingConfig& config, KrigingPoint target);

}  // namespace ostrel::spatial::kriging
