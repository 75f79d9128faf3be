// Products with W and linear predictors. Small products stay on the CPU in
// 64-bit floats; large ones on a non-"cpu" selection go to the compute
// service in 32-bit floats, with no fallback after a device failure.
#include <algorithm>
#include <cmath>
#include <limits>

#include "accelerator/operations.hpp"
#include "accelerator/row_block.hpp"
#include "accelerator/workload.hpp"
#include "common/size_math.hpp"
#include "spatial/regression/model.hpp"
#include "spatial/regression/numerics.hpp"

namespace ostrel::spatial {

namespace {

// Wraps a device error as the accelerator error kind with its display text; every compute-service
// branch in this file returns through it, so a device failure ends the call rather than being
// retried on the CPU.
std::unexpected<SpatialError> sreg_device_failure(const accelerator::AcceleratorError& e) {
  return std::unexpected(SpatialError::accelerator(e.display()));
}

}  // namespace

// Delegates to the accelerator's rule with the selected backend name; callers pass the stored-edge
// count for a vector product, features times edges for a row product, and rows times coefficients
// for scores.
bool routes_to_compute_service(const BackendSelection& selection, std::uint64_t work) {
  return accelerator::is_accelerated(selection.selected, work);
}

// The shape checks run only when count equals expected and is nonzero: the first row must have a
// feature, every row must match its width, and all values must be finite. Zero rows against zero
// expected gives the "at least one row" error; any other mismatch, including zero rows against a
// nonempty W, gives the row-count error.
SpatialResult<void> validate_feature_rows(const Rows& x, std::size_t count, std::size_t expected) {
  if (count == expected && count != 0) {
    if (x.front().empty()) return spatial_invalid("X must contain at least one feature");
    const std::size_t k = x.front().size();
    for (const auto& row : x) {
      if (row.size() != k) return spatial_invalid("X must be rectangular");
      for (double v : row)
        if (!std::isfinite(v)) return spatial_invalid("X must contain only finite values");
    }
    return {};
  }
  if (count == 0 && expected == 0) return spatial_invalid("X must contain at least one row");
  return spatial_invalid("X row count must match spatial weights");
}

// Narrows W to the service's layout: offsets and column indices become 32-bit, failing on the
// first value above the u32 maximum (an offset of 5000000000 is rejected), and weights become
// float.
SpatialResult<ComputeCsrWeights> compute_csr_weights(const SpatialWeights& w) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  ComputeCsrWeights out;
  out.indptr.reserve(w.csr.indptr.size());
  for (std::uint64_t p : w.csr.indptr) {
    if (p > kMax) return spatial_invalid("CSR indptr exceeds u32 range");
    out.indptr.push_back(static_cast<std::uint32_t>(p));
  }
  out.indices.reserve(w.csr.indices.size());
  for (std::uint64_t j : w.csr.indices) {
    if (j > kMax) return spatial_invalid("CSR index exceeds u32 range");
    out.indices.push_back(static_cast<std::uint32_t>(j));
  }
  out.data.reserve(w.csr.data.size());
  // The weights get no range check; the cast to float drops precision.
  for (double x : w.csr.data) out.data.push_back(static_cast<float>(x));
  return out;
}

SpatialResult<std::vector<double>> spatial_lag_vector(const SpatialWeights& w, std::span<const double> v,
                                                      const BackendSelection& selection) {
  const auto& g = w.csr;
  const std::size_t n = g.n_nodes;
  if (v.size() != n) return spatial_invalid("vector length must match spatial weights columns");
  // The work measure here is the number of stored edges.
  if (routes_to_compute_service(selection, g.indices.size())) {
    OSTREL_TRY(auto csr, compute_csr_weights(w));
    // The input is narrowed to float and the service's result widened back, so the two paths can
    // differ in the low digits.
    std::vector<float> values(v.begin(), v.end());
    // A column count of 1 makes the diffusion a single matrix-vector product.
    auto out = accelerator::csr_diffusion(selection, csr.indptr, csr.indices, csr.data, 1, values);
    if (!out) return sreg_device_failure(out.error());
    return std::vector<double>(out->begin(), out->end());
  }
  std::vector<double> out(n, 0.0);
  // CPU path: out[i] is the sum of weight times v at the edge's column over row i's edges, in CSR
  // order; a row with no edges yields 0.
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::uint64_t k = g.indptr[i]; k < g.indptr[i + 1]; ++k) s += g.data[k] * v[g.indices[k]];
    out[i] = s;
  }
  return out;
}

namespace {

// W X into a sink: sink.shape(rows, k) sizes it with zeros, sink.row(i)
// points at row i's k values. The service's f32 product is widened; the CPU
// sums each row's edges in CSR order.
template <class Sink>
SpatialResult<void> lag_product(const SpatialWeights& w, const Rows& x, const BackendSelection& selection, Sink& sink) {
  const auto& g = w.csr;
  const std::size_t n = g.n_nodes;
  // Requires x.size() == n and a nonempty first row, which makes x.front() on the next line valid.
  OSTREL_TRY_VOID(validate_feature_rows(x, x.size(), n));
  const std::size_t k = x.front().size();
  // saturating_mul keeps features times edges from wrapping, so a huge product cannot appear small
  // and stay on the CPU.
  if (routes_to_compute_service(selection, common::saturating_mul(k, g.indices.size()))) {
    OSTREL_TRY(auto csr, compute_csr_weights(w));
    std::vector<float> values;
    // The service input is row-major: node r's k features start at r * k.
    values.reserve(n * k);
    for (const auto& row : x)
      for (double v : row) values.push_back(static_cast<float>(v));
    auto out = accelerator::csr_diffusion(selection, csr.indptr, csr.indices, csr.data, k, values);
    if (!out) return sreg_device_failure(out.error());
    // The row count comes from the service output length divided by k, not from n.
    const std::size_t rows = out->size() / k;
    sink.shape(rows, k);
    for (std::size_t r = 0; r < rows; ++r)
      std::copy_n(out->begin() + static_cast<std::ptrdiff_t>(r * k), k, sink.row(r));
    return {};
  }
  // The accumulation below adds into the sink's rows, so shape must leave them zeroed.
  sink.shape(n, k);
  for (std::size_t i = 0; i < n; ++i) {
    double* o = sink.row(i);
    for (std::uint64_t e = g.indptr[i]; e < g.indptr[i + 1]; ++e) {
      const auto& src = x[g.indices[e]];
      const double wt = g.data[e];
      // Adds weight times the neighbour's feature row into row i; the fixed CSR order makes the
      // sums repeat exactly for the same W and X.
      for (std::size_t c = 0; c < k; ++c) o[c] = src[c] * wt + o[c];
    }
  }
  return {};
}

// Sink producing one vector per node.
struct RowsSink {
  Rows rows;
  void shape(std::size_t n, std::size_t k) { rows = Rows(n, std::vector<double>(k, 0.0)); }
  double* row(std::size_t i) { return rows[i].data(); }
};

// Sink producing one row-major matrix, for callers that pass a view on to the linear scores.
struct BlockSink {
  common::Matrix<double> block;
  void shape(std::size_t n, std::size_t k) { block = common::Matrix<double>(n, k); }
  double* row(std::size_t i) { return block.row(i).data(); }
};

}  // namespace

SpatialResult<Rows> spatial_lag_rows(const SpatialWeights& w, const Rows& x, const BackendSelection& selection) {
  RowsSink sink;
  OSTREL_TRY_VOID(lag_product(w, x, selection, sink));
  return std::move(sink.rows);
}

SpatialResult<common::Matrix<double>> spatial_lag_block(const SpatialWeights& w, const Rows& x,
                                                        const BackendSelection& selection) {
  BlockSink sink;
  OSTREL_TRY_VOID(lag_product(w, x, selection, sink));
  return std::move(sink.block);
}

namespace {

SpatialResult<std::vector<double>> sreg_affine(common::MatrixView<const double> rows, std::span<const double> b,
                                               const BackendSelection& selection, double intercept) {
  // Work is rows times coefficients, saturating; without enough work the CPU selection is used
  // whatever backend the caller chose.
  const bool device = routes_to_compute_service(selection, common::saturating_mul(rows.rows(), b.size()));
  // Zero means are passed so that no offset is taken from the features and the result is intercept
  // plus the dot product, as the header declares.
  const std::vector<double> means(b.size(), 0.0);
  const std::vector<double> intercepts(rows.rows(), intercept);
  auto out = accelerator::affine_scores(device ? selection : cpu_backend_selection(), rows, means, b, intercepts);
  // Errors from either path are reported as accelerator errors.
  if (!out) return sreg_device_failure(out.error());
  return std::move(*out);
}

}  // namespace

// An intercept of 0.0 turns the affine score into a plain dot product per row.
SpatialResult<std::vector<double>> linear_scores(const Rows& rows, std::span<const double> b,
                                                 const BackendSelection& selection) {
  return sreg_affine(accelerator::row_block(rows).view(), b, selection, 0.0);
}

SpatialResult<std::vector<double>> linear_scores_with_intercept(std::span<const double> b, const Rows& x,
                                                                const BackendSelection& selection, double c) {
  return sreg_affine(accelerator::row_block(x).view(), b, selection, c);
}

// Takes an existing view, so no row block is built from nested rows.
SpatialResult<std::vector<double>> linear_scores_with_intercept(std::span<const double> b,
                                                                common::MatrixView<const double> x,
                                                                const BackendSelection& selection, double c) {
  return sreg_affine(x, b, selection, c);
}

}  // namespace ostrel::spatial
