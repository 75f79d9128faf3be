// Selections shared by the neural tests.
#pragma once

#include <vector>

#include "accelerator/backend.hpp"
#include "common/matrix.hpp"

namespace ostrel::neural::testing {

inline accelerator::BackendSelection cpu_selection() { return *accelerator::resolve_backend_selection("cpu"); }
// A selection the size gates send to the compute service, which this build
// refuses: whether a call reached the service shows in its error.
inline accelerator::BackendSelection cuda_selection() { return {"cuda", "cuda", {"cpu"}}; }

// A block's rows as lists, to compare with expected rows.
inline std::vector<std::vector<float>> rows_of(const common::Matrix<float>& m) {
  std::vector<std::vector<float>> out(m.rows());
  for (std::size_t r = 0; r < m.rows(); ++r) out[r].assign(m[r].begin(), m[r].end());
  return out;
}

}  // namespace ostrel::neural::testing
