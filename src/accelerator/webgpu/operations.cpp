// WebGPU entries of the compute-service operations. Each takes the shared
// device first (failing with "failed to initialize the shared WebGPU device"
// before any buffer is made), checks every buffer and dispatch size against
// the device's limits, then uploads, dispatches and reads back inside one
// error scope, so a layer error is the call's error and never an abort.
//
// Two families: the own-pipeline kernels (dense, affine, pair, vector add)
// size buffers exactly, create all buffers before writing any and leave
// their outputs unwritten (the kernel writes every element); the generic
// kernels (CSR, scalar graphs, AdamW, tanh-MLP, layer norm) go through
// run_wgsl_kernel, with buffers of at least 4 bytes, empty arrays not written
// and outputs zero-filled.
//
// Long loops are cut across dispatches. Mesa's llvmpipe (the software
// adapter of the test machines) silently stops every loop of an invocation
// once that invocation has made 65,535 loop iterations in all, whatever the
// loops: a dense layer over 100,000 columns summed only the first 65,535 and
// a scalar graph kept its uploaded values past node 65,534. So no dispatch
// gives an invocation more than a few loops of at most `kLoopSlice`
// iterations; a kernel whose work is longer takes a range in its parameter
// record and keeps its running state (partial sums, node values) in device
// buffers from one dispatch to the next, which adds the same terms in the
// same order as one long loop would. The queue runs the dispatches, and the
// record writes between them, in submission order.
#include "accelerator/webgpu/operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "accelerator/webgpu/device.hpp"
#include "common/size_math.hpp"

namespace ostrel::accelerator::webgpu {
namespace {

#include <webgpu_kernel_sources.inc>

// Turns each compute-service call into work on the shared WebGPU device in three stages. First the
// planned buffer and workgroup sizes go through check_limits, and host arrays are packed, narrowed
// or rebuilt (a transposed CSR graph, level schedules). Then the error scope creates the buffers,
// rewrites a small parameter record before each slice or level dispatch, and reads floats back.
// Results are widened or wrapped for the caller, and operations that update caller arrays copy
// into them only after the scope succeeds. The *_on functions take a device directly; the plain
// entries reach them through on_shared_device.
constexpr std::uint32_t kInput = usage::kStorage | usage::kCopyDst;
// Own-pipeline outputs carry no copy-destination usage because the host never writes them; the
// copy-source flag lets them be copied out when read back.
constexpr std::uint32_t kOwnOutput = usage::kStorage | usage::kCopySrc;
// Generic outputs add copy-destination because the host writes them before any dispatch:
// generic_output zero-fills them, and the scalar-graph and optimiser buffers built with this usage
// start from the caller's values.
constexpr std::uint32_t kGenericOutput = usage::kStorage | usage::kCopySrc | usage::kCopyDst;

// Shared by every entry for the case where shared_webgpu_device returns nothing; the message is
// the kNoSharedDevice text.
AcceleratorError no_device() { return AcceleratorError::device(std::string(kNoSharedDevice)); }

// Views the caller's values as raw bytes for upload without copying them; the byte count is the
// element count times sizeof(T).
template <class T>
std::span<const std::byte> bytes_of(std::span<const T> values) {
  return std::as_bytes(values);
}
// A separate vector overload is needed because template argument deduction does not apply the
// vector-to-span conversion, so bytes_of(vec) would not match the span form.
template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& values) {
  return std::as_bytes(std::span<const T>(values));
}

// Keeps the low 32 bits of a size for a WGSL u32 field: 2^32 + 5 would come out as 5, so every
// count written through it has to fit in 32 bits.
std::uint32_t u32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

// Ceiling division giving workgroup counts: 130 elements at 64 per group give 3 groups, and 0
// elements give 0.
std::uint64_t groups(std::uint64_t count, std::uint64_t width) { return (count + width - 1) / width; }

// Own-pipeline labels: one per object, from the kernel's stem ("dense" gives
// "webgpu-dense", "webgpu-dense-layout", ...); the module label may differ.
DispatchLabels own_labels(std::string_view module, std::string_view stem) {
  const std::string s = fmt::format("webgpu-{}", stem);
  // Aggregate initialisation fills DispatchLabels in declaration order, so this list must keep the
  // struct's member order.
  return DispatchLabels{std::string(module), s + "-layout",     s + "-pipeline-layout", s + "-pipeline",
                        s + "-bind-group",   s + "-encoder",    s + "-pass"};
}

// A generic-family buffer: at least 4 bytes, written only when there is data.
std::shared_ptr<Buffer> generic_buffer(Device& device, std::string_view label, std::span<const std::byte> data,
                                       std::uint64_t elements, std::uint32_t usage_flags) {
  auto buffer = device.create_buffer(label, generic_buffer_bytes(elements), usage_flags);
  // An empty span skips the write, so a zero-element array leaves its minimum-size buffer as
  // created rather than issuing a zero-byte write.
  if (!data.empty()) device.write_buffer(*buffer, data);
  return buffer;
}

// A zero-filled generic-family output of `elements` floats.
std::shared_ptr<Buffer> generic_output(Device& device, std::string_view label, std::uint64_t elements) {
  auto buffer = device.create_buffer(label, generic_buffer_bytes(elements), kGenericOutput);
  // Zero elements skip the fill. Kernels that add into an output over several dispatches, such as
  // csr_diffusion's, need a non-empty output to start at zero.
  if (elements > 0) {
    const std::vector<float> zeros(static_cast<std::size_t>(elements), 0.0f);
    device.write_buffer(*buffer, bytes_of(zeros));
  }
  return buffer;
}

// Reads `elements` floats, or gives none without touching the device.
AcceleratorResult<std::vector<float>> read_floats(Device& device, Buffer& buffer, std::uint64_t elements) {
  // A zero-element read returns before any device call, even though the buffer behind it still
  // holds 4 bytes.
  if (elements == 0) return std::vector<float>{};
  return read_back_f32(device, buffer, 4 * elements);
}

// A matrix as one run of rows x columns values to upload: the caller's own
// block when its rows have no gaps, else a packed copy.
struct PackedRows {
  std::vector<float> copy;
  std::span<const float> values;
};

// For a 3 x 2 view whose rows sit 4 floats apart, copy gets 6 floats: the rows land at offsets 0,
// 2 and 4, each as a memcpy of 2 * 4 bytes.
PackedRows packed(MatrixView<const float> rows) {
  PackedRows out;
  if (rows.contiguous()) {
    out.values = rows.flat();
    return out;
  }
  const std::size_t width = rows.columns();
  out.copy.resize(rows.rows() * width);
  for (std::size_t r = 0; r < rows.rows(); ++r) std::memcpy(out.copy.data() + r * width, rows[r].data(), width * 4);
  // values is pointed at copy only after the resize, since resizing could move the vector's
  // storage.
  out.values = out.copy;
  return out;
}

// Every float converts to double exactly, so the widened scores carry the kernel's 32-bit
// precision and nothing more.
std::vector<double> widen(const std::vector<float>& values) { return std::vector<double>(values.begin(), values.end()); }

// The most iterations one loop of an invocation runs in one dispatch (each
// loop also costs one more against the cap: its exit test).
constexpr std::uint64_t kLoopSlice = 16'384;

// Calls `round(begin, end)` on consecutive ranges of at most kLoopSlice
// covering [0, total), in order; once, with (0, 0), when total is 0.
template <class Round>
AcceleratorResult<void> over_slices(std::uint64_t total, Round&& round) {
  std::uint64_t begin = 0;
  do {
    // A total of 40,000 gives (0, 16,384), (16,384, 32,768), (32,768, 40,000). The do-while makes
    // one round even for total 0, which kernels that set up outputs in their first slice need.
    const std::uint64_t end = std::min(total, begin + kLoopSlice);
    // The first failing round ends the loop with its error, and later ranges are not dispatched.
    OSTREL_TRY_VOID(round(begin, end));
    begin = end;
  } while (begin < total);
  return {};
}

// The number of rounds over_slices would make, with the empty case counted as one: 0 and 16,384
// give 1, and 16,385 gives 2.
std::uint64_t slice_count(std::uint64_t total) { return std::max<std::uint64_t>(groups(total, kLoopSlice), 1); }

// The row kernels and layer normalisation give a row to one invocation when
// every row has at most kLoopSlice values (a few passes over it), else to a
// workgroup of 64 threads, each walking a 64th of the row a few times, so a
// row may hold 64 slices.
constexpr std::uint64_t kWorkgroupRowLimit = 64 * kLoopSlice;

// Workgroups for `rows` rows of `per_group` (64 for a row per invocation, 1
// for a row per workgroup): x up to the device's per-dimension limit, the
// rest in y; the kernel's row is y * stride + x (x counted in invocations
// or in workgroups).
struct RowGrid {
  // x and y are the workgroup counts to dispatch; stride is how many rows one full x row of the
  // grid covers.
  std::uint64_t x = 1, y = 1, stride = 1;
};
// Example: 10,000,000 rows at 64 per group with a limit of 65,535 need 156,250 groups, giving x =
// 65,535, y = 3 and stride = 4,194,240. The grid then has 12,582,720 row slots, more than there
// are rows, and the row count goes to the kernel in its parameter record.
RowGrid row_grid(std::uint64_t rows, std::uint64_t per_group, const DeviceLimits& limits) {
  // At least one group, so zero rows still give a 1 x 1 grid rather than a zero-sized dispatch.
  const std::uint64_t needed = std::max<std::uint64_t>(groups(rows, per_group), 1);
  const std::uint64_t x = std::min<std::uint64_t>(needed, limits.max_workgroups_per_dimension);
  return RowGrid{x, groups(needed, x), x * per_group};
}

}  // namespace

// ---- own-pipeline family ----

AcceleratorResult<AcceleratorDispatchReport> vector_dispatch(const BackendSelection& selection, std::uint64_t n) {
  // The timer starts before the device is fetched, so elapsed_ms includes device acquisition,
  // uploads and the read-back.
  const auto start = std::chrono::steady_clock::now();
  auto shared = shared_webgpu_device();
  if (!shared) return std::unexpected(no_device());
  Device& device = *shared->device;
  // These sizes repeat the buffers created in the scope, so check_limits rejects an oversized n
  // before anything is allocated.
  const PlannedBuffer planned[] = {{"webgpu-vector-left", 4 * n},
                                   {"webgpu-vector-right", 4 * n},
                                   {"webgpu-vector-output", 4 * n},
                                   {"webgpu-vector-params", 4}};
  OSTREL_TRY_VOID(check_limits(device.limits(), planned, groups(n, 64)));

  // The inputs are generated, not supplied: left[i] + right[i] = 2i, so the sum of every element's
  // pair is n(n - 1), which expected_checksum records for comparison.
  std::vector<float> left(static_cast<std::size_t>(n)), right(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(i);
    left[i] = x * 0.5f;
    right[i] = x * 1.5f;
  }
  // The kernel's only parameter is the element count.
  const std::uint32_t params[] = {u32(n)};
  OSTREL_TRY(const std::vector<float> output, with_error_scope(device, [&]() -> AcceleratorResult<std::vector<float>> {
               auto l = device.create_buffer("webgpu-vector-left", 4 * n, kInput);
               auto r = device.create_buffer("webgpu-vector-right", 4 * n, kInput);
               auto out = device.create_buffer("webgpu-vector-output", 4 * n, kOwnOutput);
               auto p = device.create_buffer("webgpu-vector-params", 4, kInput);
               device.write_buffer(*l, bytes_of(left));
               device.write_buffer(*r, bytes_of(right));
               device.write_buffer(*p, std::as_bytes(std::span(params)));
               OSTREL_TRY_VOID(device.dispatch(ComputeDispatch{
                   own_labels("webgpu-vector-add", "vector"), wgsl::vector_add,
                   {{l, BindingAccess::ReadOnly}, {r, BindingAccess::ReadOnly},
                    {out, BindingAccess::ReadWrite}, {p, BindingAccess::ReadOnly}},
                   u32(groups(n, 64)), 1}));
               return read_back_f32(device, *out, 4 * n);
             }));
  // Summed in double on the host. Starting from -0.0 leaves an empty output's sum as negative
  // zero, since -0.0 + x is x for any x.
  double checksum = -0.0;
  for (const float v : output) checksum += static_cast<double>(v);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Seconds and the nanosecond remainder are converted separately: 1.5 s becomes (1 + 500,000,000
  // / 1e9) * 1000 = 1500 ms.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  AcceleratorDispatchReport report;
  report.requested = selection.requested;
  report.selected = selection.selected;
  report.operation = "vector_add_f32";
  report.len = n;
  report.checksum = checksum;
  // For n = 4 this is 4 * 3 = 12, the sum 0 + 2 + 4 + 6 of the generated pairs.
  report.expected_checksum = static_cast<double>(n) * static_cast<double>(n - 1);
  report.elapsed_ms = (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
  report.accelerated = true;
  return report;
}

// out_dim is taken from the bias count, and the weight buffer is sized for cols * out_dim floats,
// so the caller's weights must supply that many.
AcceleratorResult<Matrix<float>> dense_layer(MatrixView<const float> features, std::span<const float> weights,
                                             std::span<const float> biases) {
  const std::uint64_t rows = features.rows();
  const std::uint64_t cols = features.columns();
  const std::uint64_t out_dim = biases.size();
  auto shared = shared_webgpu_device();
  if (!shared) return std::unexpected(no_device());
  Device& device = *shared->device;
  const PlannedBuffer planned[] = {{"webgpu-dense-features", 4 * rows * cols},
                                   {"webgpu-dense-weights", 4 * cols * out_dim},
                                   {"webgpu-dense-biases", 4 * out_dim},
                                   {"webgpu-dense-output", 4 * rows * out_dim},
                                   {"webgpu-dense-params", 20}};
  // One workgroup per 8 rows in x and per 8 output columns in y; both counts are checked here,
  // before any buffer exists.
  OSTREL_TRY_VOID(check_limits(device.limits(), planned, groups(rows, 8), groups(out_dim, 8)));

  // Packed outside the scope so that the copy, if one is made, outlives the upload.
  const PackedRows flat = packed(features);
  OSTREL_TRY(std::vector<float> output, with_error_scope(device, [&]() -> AcceleratorResult<std::vector<float>> {
               auto f = device.create_buffer("webgpu-dense-features", 4 * rows * cols, kInput);
               auto w = device.create_buffer("webgpu-dense-weights", 4 * cols * out_dim, kInput);
               auto b = device.create_buffer("webgpu-dense-biases", 4 * out_dim, kInput);
               auto out = device.create_buffer("webgpu-dense-output", 4 * rows * out_dim, kOwnOutput);
               auto p = device.create_buffer("webgpu-dense-params", 20, kInput);
               device.write_buffer(*f, bytes_of(flat.values));
               device.write_buffer(*w, bytes_of(weights));
               device.write_buffer(*b, bytes_of(biases));
               // Column slices; the first starts each cell at its bias.
               OSTREL_TRY_VOID(over_slices(cols, [&](std::uint64_t begin, std::uint64_t end) {
                 // A record of five u32: rows, columns, output width and the column range of this
                 // slice.
                 const std::uint32_t params[] = {u32(rows), u32(cols), u32(out_dim), u32(begin), u32(end)};
                 device.write_buffer(*p, std::as_bytes(std::span(params)));
                 return device.dispatch(ComputeDispatch{
                     own_labels("webgpu-dense", "dense"), wgsl::dense,
                     {{f, BindingAccess::ReadOnly}, {w, BindingAccess::ReadOnly}, {b, BindingAccess::ReadOnly},
                      {out, BindingAccess::ReadWrite}, {p, BindingAccess::ReadOnly}},
                     u32(groups(rows, 8)), u32(groups(out_dim, 8))});
               }));
               return read_back_f32(device, *out, 4 * rows * out_dim);
             }));
  // The read-back vector is moved in as the matrix storage, rows by out_dim.
  return Matrix<float>(static_cast<std::size_t>(rows), static_cast<std::size_t>(out_dim), std::move(output));
}

AcceleratorResult<std::vector<double>> affine_scores(MatrixView<const double> features, std::span<const double> means,
                                                     std::span<const double> weights,
                                                     std::span<const double> intercepts) {
  const std::uint64_t rows = features.rows();
  // The column count comes from the weight count, not the matrix: features(r, c) is read for every
  // c below weights.size(), so each row must have at least that many columns.
  const std::uint64_t cols = weights.size();
  auto shared = shared_webgpu_device();
  if (!shared) return std::unexpected(no_device());
  Device& device = *shared->device;
  const PlannedBuffer planned[] = {{"webgpu-affine-features", 4 * rows * cols}, {"webgpu-affine-means", 4 * cols},
                                   {"webgpu-affine-weights", 4 * cols},         {"webgpu-affine-intercepts", 4 * rows},
                                   {"webgpu-affine-output", 4 * rows},          {"webgpu-affine-params", 16}};
  // One invocation per row, 64 rows per workgroup.
  OSTREL_TRY_VOID(check_limits(device.limits(), planned, groups(rows, 64)));

  // Narrowed to 32 bits, rounding to nearest (beyond the range: infinity).
  std::vector<float> flat(static_cast<std::size_t>(rows * cols));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) flat[r * cols + c] = static_cast<float>(features(r, c));
  // Means and weights are one per column and intercepts one per row, each narrowed to float like
  // the features.
  const std::vector<float> m(means.begin(), means.end());
  const std::vector<float> w(weights.begin(), weights.end());
  const std::vector<float> b(intercepts.begin(), intercepts.end());
  OSTREL_TRY(const std::vector<float> output, with_error_scope(device, [&]() -> AcceleratorResult<std::vector<float>> {
               auto fb = device.create_buffer("webgpu-affine-features", 4 * rows * cols, kInput);
               auto mb = device.create_buffer("webgpu-affine-means", 4 * cols, kInput);
               auto wb = device.create_buffer("webgpu-affine-weights", 4 * cols, kInput);
               auto ib = device.create_buffer("webgpu-affine-intercepts", 4 * rows, kInput);
               auto out = device.create_buffer("webgpu-affine-output", 4 * rows, kOwnOutput);
               auto p = device.create_buffer("webgpu-affine-params", 16, kInput);
               device.write_buffer(*fb, bytes_of(flat));
               device.write_buffer(*mb, bytes_of(m));
               device.write_buffer(*wb, bytes_of(w));
               device.write_buffer(*ib, bytes_of(b));
               // Column slices; the first starts each score at its intercept.
               OSTREL_TRY_VOID(over_slices(cols, [&](std::uint64_t begin, std::uint64_t end) {
                 // A record of four u32: rows, columns and this slice's column range. A
                 // zero-column call still dispatches once with (0, 0), so the intercepts are
                 // applied.
                 const std::uint32_t params[] = {u32(rows), u32(cols), u32(begin), u32(end)};
                 device.write_buffer(*p, std::as_bytes(std::span(params)));
                 return device.dispatch(ComputeDispatch{
                     own_labels("webgpu-affine", "affine"), wgsl::affine,
                     {{fb, BindingAccess::ReadOnly}, {mb, BindingAccess::ReadOnly}, {wb, BindingAccess::ReadOnly},
                      {ib, BindingAccess::ReadOnly}, {out, BindingAccess::ReadWrite}, {p, BindingAccess::ReadOnly}},
                     u32(groups(rows, 64)), 1});
               }));
               return read_back_f32(device, *out, 4 * rows);
             }));
  // Scores come back as floats and are widened for the double-typed interface.
  return widen(output);
}

AcceleratorResult<std::vector<double>> pair_sigmoid_scores(MatrixView<const float> embeddings,
                                                           std::span<const RowPair> pairs) {
  // An empty pair list is answered before touching the device.
  if (pairs.empty()) return std::vector<double>{};
  const std::uint64_t nodes = embeddings.rows();
  const std::uint64_t dim = embeddings.columns();
  const std::uint64_t count = pairs.size();
  auto shared = shared_webgpu_device();
  if (!shared) return std::unexpected(no_device());
  Device& device = *shared->device;
  const PlannedBuffer planned[] = {{"webgpu-pair-embeddings", 4 * nodes * dim},
                                   {"webgpu-pair-indices", 8 * count},
                                   {"webgpu-pair-output", 4 * count},
                                   {"webgpu-pair-params", 16}};
  OSTREL_TRY_VOID(check_limits(device.limits(), planned, groups(count, 64)));

  const PackedRows flat = packed(embeddings);
  // Pair members are narrowed to u32 row indices and interleaved as first, second, first, second.
  std::vector<std::uint32_t> indices(static_cast<std::size_t>(2 * count));
  for (std::size_t i = 0; i < count; ++i) {
    indices[2 * i] = static_cast<std::uint32_t>(pairs[i].first);
    indices[2 * i + 1] = static_cast<std::uint32_t>(pairs[i].second);
  }
  OSTREL_TRY(const std::vector<float> output, with_error_scope(device, [&]() -> AcceleratorResult<std::vector<float>> {
               auto e = device.create_buffer("webgpu-pair-embeddings", 4 * nodes * dim, kInput);
               auto ix = device.create_buffer("webgpu-pair-indices", 8 * count, kInput);
               auto out = device.create_buffer("webgpu-pair-output", 4 * count, kOwnOutput);
               auto p = device.create_buffer("webgpu-pair-params", 16, kInput);
               device.write_buffer(*e, bytes_of(flat.values));
               device.write_buffer(*ix, bytes_of(indices));
               // Component slices; the last applies the sigmoid.
               OSTREL_TRY_VOID(over_slices(dim, [&](std::uint64_t begin, std::uint64_t end) {
                 // A record of four u32: pair count, dimension and this slice's component range.
                 const std::uint32_t params[] = {u32(count), u32(dim), u32(begin), u32(end)};
                 device.write_buffer(*p, std::as_bytes(std::span(params)));
                 return device.dispatch(ComputeDispatch{
                     own_labels("webgpu-pair", "pair"), wgsl::pair,
                     {{e, BindingAccess::ReadOnly}, {ix, BindingAccess::ReadOnly}, {out, BindingAccess::ReadWrite},
                      {p, BindingAccess::ReadOnly}},
                     u32(groups(count, 64)), 1});
               }));
               return read_back_f32(device, *out, 4 * count);
             }));
  return widen(output);
}

// ---- generic family: CSR kernels ----

AcceleratorResult<std::vector<float>> csr_diffusion(std::span<const std::uint32_t> indptr,
                                                    std::span<const std::uint32_t> indices,
                                                    std::span<const float> weights, std::uint64_t channels,
                                                    std::span<const float> values) {
  // nodes comes from indptr, which holds one more entry than there are rows.
  const std::uint64_t nodes = indptr.size() - 1;
  const std::uint64_t len = values.size();
  const std::uint64_t edges = indices.size();
  // The device is fetched before the empty check, so an empty call without a device still fails,
  // unlike pair_sigmoid_scores, which answers an empty list first.
  auto shared = shared_webgpu_device();
  if (!shared) return std::unexpected(no_device());
  Device& device = *shared->device;
  // Zero batches: nothing to compute and nothing that could be read back.
  if (len == 0) return std::vector<float>{};
  const PlannedBuffer planned[] = {{"webgpu-csr-indptr", generic_buffer_bytes(nodes + 1)},
                                   {"webgpu-csr-indices", generic_buffer_bytes(edges)},
                                   {"webgpu-csr-weights", generic_buffer_bytes(edges)},
                                   {"webgpu-csr-values", generic_buffer_bytes(len)},
                                   {"webgpu-csr-output", generic_buffer_bytes(len)},
                                   {"webgpu-csr-params", 20}};
  // One invocation per value element, across all batches and channels.
  OSTREL_TRY_VOID(check_limits(device.limits(), planned, groups(len, 64)));
  // The slice count follows the longest row: with degrees 3 and 40,000 there are three dispatches,
  // and the 3-edge row has positions only in the first.
  std::uint64_t max_degree = 0;
  for (std::uint64_t r = 0; r < nodes; ++r) max_degree = std::max<std::uint64_t>(max_degree, indptr[r + 1] - indptr[r]);
  // The scope's result is returned as is: the read-back floats or the first device error.
  return with_error_scope(device, [&]() -> AcceleratorResult<std::vector<float>> {
    auto ip = generic_buffer(device, "webgpu-csr-indptr", bytes_of(indptr), nodes + 1, kInput);
    auto ix = generic_buffer(device, "webgpu-csr-indices", bytes_of(indices), edges, kInput);
    auto w = generic_buffer(device, "webgpu-csr-weights", bytes_of(weights), edges, kInput);
    auto v = generic_buffer(device, "webgpu-csr-values", bytes_of(values), len, kInput);
    auto out = generic_output(device, "webgpu-csr-output", len);
    auto p = device.create_buffer("webgpu-csr-params", 20, kInput);
    // Slices of every row's edges (by position in the row), added in order.
    OSTREL_TRY_VOID(over_slices(max_degree, [&](std::uint64_t begin, std::uint64_t end) {
      // A record of five u32: nodes, channels, value count and the edge-position range.
      const std::uint32_t params[] = {u32(nodes), u32(channels), u32(len), u32(begin), u32(end)};
      device.write_buffer(*p, std::as_bytes(std::span(params)));
      return run_wgsl_kernel(device, "webgpu-csr-diffusion", wgsl::csr_diffusion,
                             {{ip, BindingAccess::ReadOnly},
                              {ix, BindingAccess::ReadOnly},
                              {w, BindingAccess::ReadOnly},
                              {v, BindingAccess::ReadOnly},
                              {out, BindingAccess::ReadWrite},
                              {p, BindingAccess::ReadOnly}},
                             u32(groups(len, 64)));
    }));
    return read_floats(device, *out, len);
  });
}

AcceleratorResult<CsrDiffusionGradients> csr_diffusion_backward(std::span<const std::uint32_t> indptr,
                                                                std::span<const std::uint32_t> indices,
                                                                std::span<const float> weights,
                                                                std::uint64_t channels,
                                                                std::span<const float> values,
                                                                std::span<const float> output_grad) {
  const std::uint64_t nodes = indptr.size() - 1;
  const std::uint64_t value_len = values.size();
  const std::uint64_t edge_len = weights.size();
  // batches is how many nodes-by-channels blocks the values hold: 5 nodes, 2 channels and 30
  // values give 3.
  const std::uint64_t batches = value_len / (channels * nodes);
  auto shared = shared_webgpu_device();
  if (!shared) return std::unexpected(no_device());
  Device& device = *shared->device;
  // No values (zero batches) and no edges: both gradients are empty.
  if (value_len == 0 && edge_len == 0) return CsrDiffusionGradients{};
  // The graph buffer packs five arrays: the forward indptr and indices, then the transposed
  // indptr, edge numbers and row numbers, hence 2 * (nodes + 1) + 3 * edges entries. The edge
  // count is taken from weights, so indices must hold as many entries.
  const std::uint64_t graph_len = 2 * (nodes + 1) + 3 * edge_len;
  const PlannedBuffer planned[] = {{"csr-bwd-graph", generic_buffer_bytes(graph_len)},
                                   {"csr-bwd-weights", generic_buffer_bytes(edge_len)},
                                   {"csr-bwd-values", generic_buffer_bytes(value_len)},
                                   {"csr-bwd-grad", generic_buffer_bytes(value_len)},
                                   {"csr-bwd-input", generic_buffer_bytes(value_len)},
                                   {"csr-bwd-edge", generic_buffer_bytes(edge_len)},
                                   {"csr-bwd-params", 36}};
  // One invocation per value element or per edge, whichever count is larger.
  OSTREL_TRY_VOID(check_limits(device.limits(), planned, groups(std::max(value_len, edge_len), 64)));

  // indptr | indices | the transposed graph: per source node, its edges and
  // their rows in (row, edge) order (a stable counting sort by source).
  std::vector<std::uint32_t> graph(static_cast<std::size_t>(graph_len), 0);
  std::uint32_t* out_indptr = graph.data();
  std::uint32_t* out_indices = out_indptr + nodes + 1;
  std::uint32_t* t_indptr = out_indices + edge_len;
  std::uint32_t* t_edges = t_indptr + nodes + 1;
  std::uint32_t* t_rows = t_edges + edge_len;
  std::copy(indptr.begin(), indptr.end(), out_indptr);
  std::copy(indices.begin(), indices.end(), out_indices);
  // Counts the edges pointing at each source one slot to the right, and the prefix sum then turns
  // the counts into starts: indices [1, 0, 1] over two nodes give counts [0, 1, 2] and starts [0,
  // 1, 3].
  for (const std::uint32_t s : indices) ++t_indptr[s + 1];
  for (std::uint64_t n = 0; n < nodes; ++n) t_indptr[n + 1] += t_indptr[n];
  // fill is a per-source write cursor that starts at each source's first slot.
  std::vector<std::uint32_t> fill(t_indptr, t_indptr + nodes);
  // Walking rows and then edges in order keeps the sort stable. With indptr [0, 2, 3] and indices
  // [1, 0, 1], source 0 gets edge 1 of row 0, and source 1 gets edge 0 of row 0, then edge 2 of
  // row 1.
  for (std::uint64_t r = 0; r < nodes; ++r)
    for (std::uint32_t e = indptr[r]; e < indptr[r + 1]; ++e) {
      const std::uint32_t slot = fill[indices[e]]++;
      t_edges[slot] = e;
      t_rows[slot] = static_cast<std::uint32_t>(r);
    }

  // Slices of the longest reading-edge list and of the (batch, channel)
  // terms of an edge, one of each per dispatch.
  std::uint64_t max_readers = 0;
  for (std::uint64_t n = 0; n < nodes; ++n)
    max_readers = std::max<std::uint64_t>(max_readers, t_indptr[n + 1] - t_indptr[n]);
  const std::uint64_t terms = batches * channels;
  // Both loops advance together, one slice each per round. 20,000 readers (2 slices) and 50,000
  // terms (4 slices) make 4 rounds, with the reader range clamped to the empty (20,000, 20,000) in
  // the last two.
  const std::uint64_t rounds = std::max(slice_count(max_readers), slice_count(terms));
  return with_error_scope(device, [&]() -> AcceleratorResult<CsrDiffusionGradients> {
    auto g = generic_buffer(device, "csr-bwd-graph", bytes_of(graph), graph_len, kInput);
    auto w = generic_buffer(device, "csr-bwd-weights", bytes_of(weights), edge_len, kInput);
    auto v = generic_buffer(device, "csr-bwd-values", bytes_of(values), value_len, kInput);
    auto gr = generic_buffer(device, "csr-bwd-grad", bytes_of(output_grad), value_len, kInput);
    auto in = generic_output(device, "csr-bwd-input", value_len);
    auto ed = generic_output(device, "csr-bwd-edge", edge_len);
    auto p = device.create_buffer("csr-bwd-params", 36, kInput);
    for (std::uint64_t round = 0; round < rounds; ++round) {
      const std::uint64_t first = round * kLoopSlice;
      // Nine u32 fields: the five sizes, then this round's reader range and term range. Each range
      // is clamped to its total, so a finished loop gets an empty range.
      const std::uint32_t params[] = {u32(nodes),
                                      u32(channels),
                                      u32(value_len),
                                      u32(edge_len),
                                      u32(batches),
                                      u32(std::min(first, max_readers)),
                                      u32(std::min(first + kLoopSlice, max_readers)),
                                      u32(std::min(first, terms)),
                                      u32(std::min(first + kLoopSlice, terms))};
      device.write_buffer(*p, std::as_bytes(std::span(params)));
      OSTREL_TRY_VOID(run_wgsl_kernel(device, "webgpu-csr-backward", wgsl::csr_backward,
                                      {{g, BindingAccess::ReadOnly},
                                       {w, BindingAccess::ReadOnly},
                                       {v, BindingAccess::ReadOnly},
                                       {gr, BindingAccess::ReadOnly},
                                       {in, BindingAccess::ReadWrite},
                                       {ed, BindingAccess::ReadWrite},
                                       {p, BindingAccess::ReadOnly}},
                                      u32(groups(std::max(value_len, edge_len), 64))));
    }
    CsrDiffusionGradients result;
    // Both gradients are read back inside the scope, so a device error in either one is the call's
    // error.
    OSTREL_TRY(result.value_grad, read_floats(device, *in, value_len));
    OSTREL_TRY(result.weight_grad, read_floats(device, *ed, edge_len));
    return result;
  });
}

namespace {

// The row kernels: softmax (no second array) and its gradient.
AcceleratorResult<std::vector<float>> row_kernel(std::span<const std::uint32_t> indptr,
                                                 std::span<const float> values,
                                                 std::optional<std::span<const float>> extra,
                                                 std::string_view source, std::string_view wide_source) {
  // rows comes from indptr, which is one entry longer than the row count.
  const std::uint64_t rows = indptr.size() - 1;
  const std::uint64_t len = values.size();
  auto shared = shared_webgpu_device();
  if (!shared) return std::unexpected(no_device());
  Device& device = *shared->device;
  // As in csr_diffusion, the device is required even when there are no values.
  if (len == 0) return std::vector<float>{};
  // row-extra is planned even for softmax, which makes no such buffer, so the limits check covers
  // the larger binding set either way.
  const PlannedBuffer planned[] = {{"row-indptr", generic_buffer_bytes(rows + 1)},
                                   {"row-values", generic_buffer_bytes(len)},
                                   {"row-extra", generic_buffer_bytes(len)},
                                   {"row-output", generic_buffer_bytes(len)},
                                   {"row-params", 12}};
  // Every row is checked before the limits, and the first row over the workgroup limit is named in
  // the error.
  std::uint64_t longest = 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint64_t edges = indptr[r + 1] - indptr[r];
    if (edges > kWorkgroupRowLimit)
      return std::unexpected(AcceleratorError::device(
          fmt::format("CSR row {} has {} edges, above the {} edges per row that the WebGPU row kernels take", r,
                      edges, kWorkgroupRowLimit)));
    longest = std::max(longest, edges);
  }
  // A single row above kLoopSlice switches every row to the wide kernel: a longest row of 20,000
  // values gives a workgroup per row, while one of 16,384 keeps a row per invocation.
  const bool wide = longest > kLoopSlice;
  const RowGrid grid = row_grid(rows, wide ? 1 : 64, device.limits());
  OSTREL_TRY_VOID(check_limits(device.limits(), planned, grid.x, grid.y));
  // A record of three u32: rows, value count and the grid stride that turns (x, y) into a row.
  const std::uint32_t params[] = {u32(rows), u32(len), u32(grid.stride)};
  return with_error_scope(device, [&]() -> AcceleratorResult<std::vector<float>> {
    // Bindings are collected at run time because the extra array, when present, sits between the
    // values and the output, moving the output and params bindings up by one.
    std::vector<Binding> bindings;
    bindings.push_back({generic_buffer(device, "row-indptr", bytes_of(indptr), rows + 1, kInput),
                        BindingAccess::ReadOnly});
    bindings.push_back({generic_buffer(device, "row-values", bytes_of(values), len, kInput), BindingAccess::ReadOnly});
    if (extra)
      bindings.push_back({generic_buffer(device, "row-extra", bytes_of(*extra), len, kInput), BindingAccess::ReadOnly});
    auto out = generic_output(device, "row-output", len);
    bindings.push_back({out, BindingAccess::ReadWrite});
    // The record is uploaded once, at creation, because this operation makes a single dispatch.
    bindings.push_back(
        {generic_buffer(device, "row-params", std::as_bytes(std::span(params)), 3, kInput), BindingAccess::ReadOnly});
    OSTREL_TRY_VOID(run_wgsl_kernel(device, "webgpu-row-kernel", wide ? wide_source : source, std::move(bindings),
                                    u32(grid.x), u32(grid.y)));
    return read_floats(device, *out, len);
  });
}

}  // namespace

AcceleratorResult<std::vector<float>> csr_row_softmax(std::span<const std::uint32_t> indptr,
                                                      std::span<const float> logits) {
  // Softmax binds indptr, logits, output and params.
  return row_kernel(indptr, logits, std::nullopt, wgsl::row_softmax, wgsl::row_softmax_wide);
}

AcceleratorResult<std::vector<float>> csr_row_softmax_backward(std::span<const std::uint32_t> indptr,
                                                               std::span<const float> weights,
                                                               std::span<const float> output_grad) {
  // weights fill the values slot and output_grad the extra slot.
  return row_kernel(indptr, weights, output_grad, wgsl::row_softmax_backward, wgsl::row_softmax_backward_wide);
}

// ---- generic family: scalar graphs, AdamW, tanh-MLP, layer norm ----
//
// The operations that update caller arrays read every output back first and
// copy into the caller's arrays only when all read-backs (and the call's
// error scope) succeeded: a failed step leaves parameters and moments as
// they were.

namespace {

// Runs `body(device)` on the shared device, or fails before anything is made.
template <class Body>
auto on_shared_device(Body&& body) -> decltype(body(std::declval<Device&>())) {
  // Fetches the shared device first, so a missing device fails before body makes any buffer; the
  // unexpected converts to body's own result type.
  auto shared = shared_webgpu_device();
  if (!shared) return std::unexpected(no_device());
  return body(*shared->device);
}

// Turns record fields into bytes for write_buffer or an upload.
std::span<const std::byte> record_bytes(std::span<const std::uint32_t> fields) { return std::as_bytes(fields); }

// Copies source.size() elements into the front of target. The read-backs passed here are sized
// from the same target spans, so the lengths match.
void copy_into(std::span<float> target, const std::vector<float>& source) {
  std::copy(source.begin(), source.end(), target.begin());
}

// The computed nodes (opcode 2 and above) grouped by level, a node's level
// being one more than its deepest operand's (leaves are level 0): every
// operand of a level lies in an earlier one. `schedule` lists the nodes
// level by level, in index order within a level; level k (from 1) is
// schedule[offsets[k - 1], offsets[k]).
struct GraphLevels {
  std::vector<std::uint32_t> schedule;
  std::vector<std::uint32_t> offsets;
};

// Depths are read while walking forward, so the levels are right only when every operand has a
// smaller index than its node. Example: leaves 0 and 1, node 2 reading 0 and 1, node 3 a
// one-operand node reading 2, and node 4 reading 0 and 1 give sizes [2, 1], offsets [2, 3] and
// schedule [2, 4, 3].
GraphLevels graph_levels(ScalarGraphView graph) {
  const std::size_t n = graph.opcodes.size();
  std::vector<std::uint32_t> depth(n, 0);
  std::vector<std::uint32_t> sizes;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t op = graph.opcodes[i];
    // Opcodes 0 and 1 are leaves and stay at depth 0.
    if (op < 2) continue;
    std::uint32_t d = depth[graph.left[i]] + 1;
    // These four opcodes also read a right operand. The same set is two_operands below, and the
    // two must agree.
    if (op == 2 || op == 3 || op == 4 || op == 10) d = std::max(d, depth[graph.right[i]] + 1);
    depth[i] = d;
    // sizes grows to the deepest level seen; sizes[d - 1] counts the nodes at depth d.
    if (sizes.size() < d) sizes.resize(d, 0);
    ++sizes[d - 1];
  }
  GraphLevels levels;
  levels.offsets.resize(sizes.size());
  std::uint32_t at = 0;
  // Running sums make offsets the end of each level: sizes [2, 1] give [2, 3].
  for (std::size_t k = 0; k < sizes.size(); ++k) levels.offsets[k] = at += sizes[k];
  levels.schedule.resize(at);
  std::vector<std::uint32_t> next(sizes.size());
  // next[k] is the write cursor of depth k + 1; next[0] stays 0 from value initialisation.
  for (std::size_t k = 1; k < sizes.size(); ++k) next[k] = levels.offsets[k - 1];
  for (std::size_t i = 0; i < n; ++i)
    if (graph.opcodes[i] >= 2) levels.schedule[next[depth[i] - 1]++] = static_cast<std::uint32_t>(i);
  return levels;
}

// What a training step needs to run a level at a time: the level schedule
// with the parameter nodes appended (their gradients come last), and the
// packed lists of scalar_train_levels.wgsl. Empty when the graph is better
// walked in order: narrow levels, or a node read by (or a parameter used by)
// more nodes than one invocation may loop over.
struct TrainingLevels {
  // Laid out as: the level schedule, the parameter nodes, reader offsets (n + 1), reader entries,
  // user offsets (parameter count + 1), then user entries. The *_at fields give where each table
  // starts, in u32 elements.
  std::vector<std::uint32_t> lists;
  std::vector<std::uint32_t> level_ends;  // into lists, one per level
  std::uint32_t leaves_end = 0;           // the parameter nodes end here
  std::uint32_t readers_at = 0, reader_entries_at = 0, users_at = 0, user_entries_at = 0;
};

// The opcodes that read a right operand as well as a left one.
bool two_operands(std::uint8_t op) { return op == 2 || op == 3 || op == 4 || op == 10; }

std::optional<TrainingLevels> training_levels(ScalarGraphView graph, std::span<const std::uint32_t> parameter_ids,
                                              std::uint64_t parameter_count);

// A dispatch per level pays off once levels hold a few hundred nodes on
// average (on llvmpipe a dispatch costs about as much as 250 nodes walked in
// order); deep, narrow graphs (chains) walk in order on one invocation.
constexpr std::uint64_t kNodesPerLevelDispatch = 256;

}  // namespace

// The dispatch size checked here is one workgroup. The level path can use more, but per_dispatch
// below keeps each of its dispatches within the per-dimension limit.
AcceleratorResult<std::vector<float>> scalar_graph_on(Device& device, ScalarGraphView graph) {
  const std::uint64_t n = graph.initial_values.size();
  // The schedule holds only computed nodes, so n entries bound it.
  const PlannedBuffer planned[] = {{"scalar-values", generic_buffer_bytes(n)},
                                   {"scalar-opcodes", generic_buffer_bytes(n)},
                                   {"scalar-left", generic_buffer_bytes(n)},
                                   {"scalar-right", generic_buffer_bytes(n)},
                                   {"scalar-schedule", generic_buffer_bytes(n)},
                                   {"scalar-params", 12}};
  OSTREL_TRY_VOID(check_limits(device.limits(), planned, 1));
  // Opcodes are widened from bytes to one u32 each for the kernel.
  const std::vector<std::uint32_t> opcodes(graph.opcodes.begin(), graph.opcodes.end());
  const GraphLevels levels = graph_levels(graph);
  // By level when levels hold at least kNodesPerLevelDispatch nodes on average. A graph with no
  // computed nodes has zero levels, takes this branch, makes no dispatch and returns its initial
  // values.
  const bool by_level = levels.offsets.size() * kNodesPerLevelDispatch <= levels.schedule.size();
  return with_error_scope(device, [&]() -> AcceleratorResult<std::vector<float>> {
    // The values buffer is both read and written: leaves keep their uploaded values, computed
    // nodes overwrite theirs, and this buffer is what is read back.
    auto values = generic_buffer(device, "scalar-values", bytes_of(graph.initial_values), n, kGenericOutput);
    auto ops = generic_buffer(device, "scalar-opcodes", bytes_of(opcodes), n, kInput);
    auto left = generic_buffer(device, "scalar-left", bytes_of(graph.left), n, kInput);
    auto right = generic_buffer(device, "scalar-right", bytes_of(graph.right), n, kInput);
    if (by_level) {
      auto order = generic_buffer(device, "scalar-schedule", bytes_of(levels.schedule), levels.schedule.size(), kInput);
      auto p = device.create_buffer("scalar-params", 8, kInput);
      // 64 invocations times the most workgroups in one dimension. Capping a dispatch at this
      // keeps groups(end - at, 64) within the limit.
      const std::uint64_t per_dispatch = 64 * std::uint64_t{device.limits().max_workgroups_per_dimension};
      std::uint64_t begin = 0;
      // levels.offsets holds each level's end, so begin walks from one level's end to the next.
      for (const std::uint32_t level_end : levels.offsets) {
        // A level wider than one dispatch takes several: its nodes do not
        // read each other.
        for (std::uint64_t at = begin; at < level_end; at += per_dispatch) {
          const std::uint64_t end = std::min<std::uint64_t>(level_end, at + per_dispatch);
          const std::uint32_t params[] = {u32(at), u32(end)};
          device.write_buffer(*p, record_bytes(params));
          OSTREL_TRY_VOID(run_wgsl_kernel(device, "webgpu-scalar-graph", wgsl::scalar_graph_levels,
                                          {{values, BindingAccess::ReadWrite},
                                           {ops, BindingAccess::ReadOnly},
                                           {left, BindingAccess::ReadOnly},
                                           {right, BindingAccess::ReadOnly},
                                           {order, BindingAccess::ReadOnly},
                                           {p, BindingAccess::ReadOnly}},
                                          u32(groups(end - at, 64))));
        }
        begin = level_end;
      }
      return read_floats(device, *values, n);
    }
    // The in-order path has its own 12-byte record (node count and slice range) and runs as a
    // single workgroup.
    auto p = device.create_buffer("scalar-params", 12, kInput);
    // Node slices in order: every operand is final before a later slice.
    OSTREL_TRY_VOID(over_slices(n, [&](std::uint64_t begin, std::uint64_t end) {
      const std::uint32_t params[] = {u32(n), u32(begin), u32(end)};
      device.write_buffer(*p, record_bytes(params));
      return run_wgsl_kernel(device, "webgpu-scalar-graph", wgsl::scalar_graph,
                             {{values, BindingAccess::ReadWrite},
                              {ops, BindingAccess::ReadOnly},
                              {left, BindingAccess::ReadOnly},
                              {right, BindingAccess::ReadOnly},
                              {p, BindingAccess::ReadOnly}},
                             1);
    }));
    return read_floats(device, *values, n);
  });
}

namespace {

std::optional<TrainingLevels> training_levels(ScalarGraphView graph, std::span<const std::uint32_t> parameter_ids,
                                              std::uint64_t parameter_count) {
  const std::size_t n = graph.opcodes.size();
  GraphLevels levels = graph_levels(graph);
  // The same level gate as scalar_graph_on: a narrow graph gets no lists.
  if (levels.offsets.size() * kNodesPerLevelDispatch > levels.schedule.size()) return std::nullopt;
  // Readers of each node and parameter nodes of each parameter, counted,
  // then filled from the last node down (left operand before right).
  std::vector<std::uint32_t> readers(n + 1, 0), users(parameter_count + 1, 0);
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint8_t op = graph.opcodes[r];
    // A parameter node (opcode 1) counts as a user of the parameter it reads; parameter_ids is
    // indexed by node.
    if (op == 1) ++users[parameter_ids[r] + 1];
    if (op < 2) continue;
    ++readers[graph.left[r] + 1];
    if (two_operands(op)) ++readers[graph.right[r] + 1];
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Checked on the count before it becomes a running sum. A node read by more than kLoopSlice
    // nodes, or a parameter with more nodes than that, sends the whole step to the in-order walk.
    if (readers[i + 1] > kLoopSlice) return std::nullopt;
    readers[i + 1] += readers[i];
  }
  for (std::size_t k = 0; k < parameter_count; ++k) {
    if (users[k + 1] > kLoopSlice) return std::nullopt;
    users[k + 1] += users[k];
  }
  TrainingLevels t;
  std::vector<std::uint32_t>& lists = t.lists;
  // The schedule moves in as the head of the lists, and the parameter nodes follow it in index
  // order, so the backward pass reaches them as one range ending at leaves_end.
  lists = std::move(levels.schedule);
  t.level_ends = std::move(levels.offsets);
  for (std::size_t i = 0; i < n; ++i)
    if (graph.opcodes[i] == 1) lists.push_back(static_cast<std::uint32_t>(i));
  t.leaves_end = static_cast<std::uint32_t>(lists.size());
  t.readers_at = t.leaves_end;
  // Example: n = 10, 3 parameters, a 5-node schedule, 2 parameter nodes and 12 reads give
  // leaves_end = readers_at = 7, reader_entries_at = 18, users_at = 30 and user_entries_at = 34.
  t.reader_entries_at = t.readers_at + static_cast<std::uint32_t>(n + 1);
  t.users_at = t.reader_entries_at + readers[n];
  t.user_entries_at = t.users_at + static_cast<std::uint32_t>(parameter_count + 1);
  lists.insert(lists.end(), readers.begin(), readers.end());
  // The resizes leave room for the entries, zero-filled until the loop below writes them.
  lists.resize(t.users_at);
  lists.insert(lists.end(), users.begin(), users.end());
  lists.resize(t.user_entries_at + users[parameter_count]);
  // The cursors start at each node's and each parameter's first entry.
  std::vector<std::uint32_t> next_reader(readers.begin(), readers.end() - 1), next_user(users.begin(), users.end() - 1);
  // Walking from the last node down lists a node's readers from the highest index, with the
  // left-operand entry before the right. Each entry encodes the reader and the side: node 7
  // reading its operand as the right one gives 2 * 7 + 1 = 15.
  for (std::size_t r = n; r-- > 0;) {
    const std::uint8_t op = graph.opcodes[r];
    const auto at = static_cast<std::uint32_t>(r);
    if (op == 1) lists[t.user_entries_at + next_user[parameter_ids[r]]++] = at;
    if (op < 2) continue;
    lists[t.reader_entries_at + next_reader[graph.left[r]]++] = 2 * at;
    if (two_operands(op)) lists[t.reader_entries_at + next_reader[graph.right[r]]++] = 2 * at + 1;
  }
  return t;
}

}  // namespace

AcceleratorResult<float> scalar_graph_train_step_on(Device& device, ScalarGraphView graph,
                                                    std::span<const std::uint32_t> parameter_ids, std::uint64_t loss,
                                                    std::span<float> parameters, std::span<float> first_moment,
                                                    std::span<float> second_moment, std::uint64_t step,
                                                    float learning_rate, float weight_decay) {
  const std::uint64_t n = graph.initial_values.size();
  const std::uint64_t count = parameters.size();
  // sg-graph holds four u32 per node: opcode, left, right and parameter id.
  const PlannedBuffer planned[] = {{"sg-values", generic_buffer_bytes(n)},  {"sg-graph", generic_buffer_bytes(4 * n)},
                                   {"sg-p", generic_buffer_bytes(count)},   {"sg-m", generic_buffer_bytes(count)},
                                   {"sg-v", generic_buffer_bytes(count)},   {"sg-grad", generic_buffer_bytes(n)},
                                   {"sg-pgrad", generic_buffer_bytes(count)}, {"sg-config", 36}};
  // Checked against the optimiser dispatch of one thread per parameter.
  OSTREL_TRY_VOID(check_limits(device.limits(), planned, groups(count, 64)));
  // parameter_ids is read for every node, so it needs one entry per node, whatever the opcode.
  std::vector<std::uint32_t> nodes(static_cast<std::size_t>(4 * n));
  for (std::size_t i = 0; i < n; ++i) {
    nodes[4 * i] = graph.opcodes[i];
    nodes[4 * i + 1] = graph.left[i];
    nodes[4 * i + 2] = graph.right[i];
    nodes[4 * i + 3] = parameter_ids[i];
  }
  // The level lists are built on the host before the scope; nullopt picks the in-order walk.
  std::optional<TrainingLevels> levels = training_levels(graph, parameter_ids, count);
  // Lists too large for one binding leave the graph to the in-order walk.
  if (levels && 4 * std::uint64_t{levels->lists.size()} > device.limits().max_storage_buffer_binding_size)
    levels.reset();
  // The level kernel takes the parameter nodes' values as uploaded.
  std::vector<float> start(graph.initial_values.begin(), graph.initial_values.end());
  // Each parameter node starts from its parameter's current value; the in-order path uploads the
  // graph's initial values unchanged.
  if (levels)
    for (std::size_t i = 0; i < n; ++i)
      if (graph.opcodes[i] == 1) start[i] = parameters[parameter_ids[i]];
  // Fields 6 to 8 are the phase and the node range of each dispatch.
  std::uint32_t config[9] = {u32(n), u32(loss), u32(count), u32(step), 0, 0, 0, 0, 0};
  // Fields 0 to 5 are the node count, loss node, parameter count, step, and the learning rate and
  // weight decay. The floats go in with memcpy, which keeps their bit patterns where a cast would
  // convert the values.
  std::memcpy(&config[4], &learning_rate, 4);
  std::memcpy(&config[5], &weight_decay, 4);
  // Gathered inside the scope and copied out only after it succeeds.
  struct Outputs {
    std::vector<float> values, parameters, first, second;
  };
  OSTREL_TRY(const Outputs out, with_error_scope(device, [&]() -> AcceleratorResult<Outputs> {
               auto values = generic_buffer(device, "sg-values", bytes_of(start), n, kGenericOutput);
               auto g = generic_buffer(device, "sg-graph", bytes_of(nodes), 4 * n, kInput);
               // Parameters and both moments are uploaded as read-write buffers, and the optimiser
               // phase updates them in place on the device.
               auto p = generic_buffer(device, "sg-p", bytes_of(std::span<const float>(parameters)), count,
                                       kGenericOutput);
               auto m = generic_buffer(device, "sg-m", bytes_of(std::span<const float>(first_moment)), count,
                                       kGenericOutput);
               auto v = generic_buffer(device, "sg-v", bytes_of(std::span<const float>(second_moment)), count,
                                       kGenericOutput);
               auto grad = generic_output(device, "sg-grad", n);
               auto pgrad = generic_output(device, "sg-pgrad", count);
               auto c = device.create_buffer("sg-config", 36, kInput);
               // Sets the phase and node range in the shared config, then uploads the whole record
               // before dispatching; queue order gives each dispatch the record written just
               // before it.
               const auto run = [&](std::uint32_t phase, std::uint64_t begin, std::uint64_t end,
                                    std::uint64_t workgroups) {
                 config[6] = phase;
                 config[7] = u32(begin);
                 config[8] = u32(end);
                 device.write_buffer(*c, record_bytes(config));
                 return run_wgsl_kernel(device, "webgpu-scalar-train", wgsl::scalar_train,
                                        {{values, BindingAccess::ReadWrite},
                                         {g, BindingAccess::ReadOnly},
                                         {p, BindingAccess::ReadWrite},
                                         {m, BindingAccess::ReadWrite},
                                         {v, BindingAccess::ReadWrite},
                                         {grad, BindingAccess::ReadWrite},
                                         {pgrad, BindingAccess::ReadWrite},
                                         {c, BindingAccess::ReadOnly}},
                                        u32(workgroups));
               };
               if (levels) {
                 // Levels forward, levels backward (the parameter nodes
                 // last), the parameter gradients, then the optimiser.
                 auto lists = generic_buffer(device, "sg-levels", bytes_of(levels->lists), levels->lists.size(),
                                             kInput);
                 auto lc = device.create_buffer("sg-level-config", 32, kInput);
                 // As in scalar_graph_on, so that each level dispatch stays within the workgroup
                 // limit.
                 const std::uint64_t per_dispatch = 64 * std::uint64_t{device.limits().max_workgroups_per_dimension};
                 const auto level_run = [&](std::uint32_t phase, std::uint64_t begin,
                                            std::uint64_t end) -> AcceleratorResult<void> {
                   for (std::uint64_t at = begin; at < end; at += per_dispatch) {
                     const std::uint64_t stop = std::min(end, at + per_dispatch);
                     // Eight u32: the phase, the node range into lists, the loss node and the four
                     // table starts from TrainingLevels.
                     const std::uint32_t record[] = {phase,
                                                     u32(at),
                                                     u32(stop),
                                                     u32(loss),
                                                     levels->readers_at,
                                                     levels->reader_entries_at,
                                                     levels->users_at,
                                                     levels->user_entries_at};
                     device.write_buffer(*lc, record_bytes(record));
                     OSTREL_TRY_VOID(run_wgsl_kernel(device, "webgpu-scalar-train", wgsl::scalar_train_levels,
                                                     {{values, BindingAccess::ReadWrite},
                                                      {g, BindingAccess::ReadOnly},
                                                      {lists, BindingAccess::ReadOnly},
                                                      {grad, BindingAccess::ReadWrite},
                                                      {pgrad, BindingAccess::ReadWrite},
                                                      {lc, BindingAccess::ReadOnly}},
                                                     u32(groups(stop - at, 64))));
                   }
                   return {};
                 };
                 const auto& ends = levels->level_ends;
                 // Phase 0 runs forward from level 1: every operand of a level was computed by an
                 // earlier dispatch.
                 for (std::size_t k = 0; k < ends.size(); ++k)
                   OSTREL_TRY_VOID(level_run(0, k == 0 ? 0 : ends[k - 1], ends[k]));
                 // Phase 1 runs backward from the deepest level. All readers of a node sit in
                 // deeper levels, which this order has already handled.
                 for (std::size_t k = ends.size(); k-- > 0;)
                   OSTREL_TRY_VOID(level_run(1, k == 0 ? 0 : ends[k - 1], ends[k]));
                 // The parameter nodes are the lists range from the last level's end (0 when there
                 // are no levels) to leaves_end.
                 OSTREL_TRY_VOID(level_run(1, ends.empty() ? 0 : ends.back(), levels->leaves_end));
                 // Phase 2 over [0, count) on the level kernel covers the parameters; the
                 // optimiser then runs through the shared config below.
                 OSTREL_TRY_VOID(level_run(2, 0, count));
               } else {
                 // Forward in node slices, backward in node slices from the
                 // last node down.
                 OSTREL_TRY_VOID(over_slices(n, [&](std::uint64_t begin, std::uint64_t end) {
                   return run(0, begin, end, 1);
                 }));
                 // Slices are taken from the top: n = 40,000 gives (23,616, 40,000), (7,232,
                 // 23,616), then (0, 7,232).
                 for (std::uint64_t end = n; end > 0;) {
                   const std::uint64_t begin = end > kLoopSlice ? end - kLoopSlice : 0;
                   OSTREL_TRY_VOID(run(1, begin, end, 1));
                   end = begin;
                 }
               }
               // One optimiser thread per parameter.
               OSTREL_TRY_VOID(run(2, 0, 0, groups(count, 64)));
               Outputs o;
               // Values, parameters and both moments are all read before any caller array is
               // touched.
               OSTREL_TRY(o.values, read_floats(device, *values, n));
               OSTREL_TRY(o.parameters, read_floats(device, *p, count));
               OSTREL_TRY(o.first, read_floats(device, *m, count));
               OSTREL_TRY(o.second, read_floats(device, *v, count));
               return o;
             }));
  copy_into(parameters, out.parameters);
  copy_into(first_moment, out.first);
  copy_into(second_moment, out.second);
  // The forward value, computed with the parameters before the update.
  return out.values[static_cast<std::size_t>(loss)];
}

AcceleratorResult<void> adamw_step_on(Device& device, std::span<float> parameters, std::span<float> first_moment,
                                      std::span<float> second_moment, std::span<const float> gradients,
                                      std::uint64_t step, float learning_rate, float weight_decay) {
  const std::uint64_t n = parameters.size();
  const PlannedBuffer planned[] = {{"adamw-p", generic_buffer_bytes(n)},
                                   {"adamw-m", generic_buffer_bytes(n)},
                                   {"adamw-v", generic_buffer_bytes(n)},
                                   {"adamw-g", generic_buffer_bytes(n)},
                                   {"adamw-params", 16}};
  OSTREL_TRY_VOID(check_limits(device.limits(), planned, groups(n, 64)));
  // A record of four u32: count, step, then the learning rate and weight decay copied as float
  // bits.
  std::uint32_t params[4] = {u32(n), u32(step), 0, 0};
  std::memcpy(&params[2], &learning_rate, 4);
  std::memcpy(&params[3], &weight_decay, 4);
  struct Outputs {
    std::vector<float> parameters, first, second;
  };
  OSTREL_TRY(const Outputs out, with_error_scope(device, [&]() -> AcceleratorResult<Outputs> {
               auto p = generic_buffer(device, "adamw-p", bytes_of(std::span<const float>(parameters)), n,
                                       kGenericOutput);
               auto m = generic_buffer(device, "adamw-m", bytes_of(std::span<const float>(first_moment)), n,
                                       kGenericOutput);
               auto v = generic_buffer(device, "adamw-v", bytes_of(std::span<const float>(second_moment)), n,
                                       kGenericOutput);
               auto g = generic_buffer(device, "adamw-g", bytes_of(gradients), n, kInput);
               // Uploaded at creation, since one dispatch does the whole step.
               auto c = generic_buffer(device, "adamw-params", record_bytes(params), 4, kInput);
               OSTREL_TRY_VOID(run_wgsl_kernel(device, "webgpu-adamw", wgsl::adamw,
                                               {{p, BindingAccess::ReadWrite},
                                                {m, BindingAccess::ReadWrite},
                                                {v, BindingAccess::ReadWrite},
                                                {g, BindingAccess::ReadOnly},
                                                {c, BindingAccess::ReadOnly}},
                                               u32(groups(n, 64))));
               Outputs o;
               OSTREL_TRY(o.parameters, read_floats(device, *p, n));
               OSTREL_TRY(o.first, read_floats(device, *m, n));
               OSTREL_TRY(o.second, read_floats(device, *v, n));
               return o;
             }));
  copy_into(parameters, out.parameters);
  copy_into(first_moment, out.first);
  copy_into(second_moment, out.second);
  return {};
}

AcceleratorResult<std::vector<float>> layer_norm_on(Device& device, std::span<const float> values, std::uint64_t rows,
                                                    std::uint64_t width, std::span<const float> gamma,
                                                    std::span<const float> beta) {
  const std::uint64_t len = values.size();
  const PlannedBuffer planned[] = {{"ln-x", generic_buffer_bytes(len)},
                                   {"ln-g", generic_buffer_bytes(width)},
                                   {"ln-b", generic_buffer_bytes(width)},
                                   {"ln-out", generic_buffer_bytes(len)},
                                   {"ln-params", 16}};
  // Checked before the limits, so a row that is too wide is reported by its width rather than as a
  // limits failure.
  if (width > kWorkgroupRowLimit)
    return std::unexpected(AcceleratorError::device(fmt::format(
        "WebGPU layer normalisation takes rows of at most {} values; these have {}", kWorkgroupRowLimit, width)));
  // Example: width 20,000 takes the wide kernel and a workgroup per row, while width 16,384 keeps
  // a row per invocation.
  const bool wide = width > kLoopSlice;
  const RowGrid grid = row_grid(rows, wide ? 1 : 64, device.limits());
  OSTREL_TRY_VOID(check_limits(device.limits(), planned, grid.x, grid.y));
  // A record of four u32: rows, width, value count and grid stride.
  const std::uint32_t params[] = {u32(rows), u32(width), u32(len), u32(grid.stride)};
  return with_error_scope(device, [&]() -> AcceleratorResult<std::vector<float>> {
    auto x = generic_buffer(device, "ln-x", bytes_of(values), len, kInput);
    auto g = generic_buffer(device, "ln-g", bytes_of(gamma), width, kInput);
    auto b = generic_buffer(device, "ln-b", bytes_of(beta), width, kInput);
    auto out = generic_output(device, "ln-out", len);
    auto p = generic_buffer(device, "ln-params", record_bytes(params), 4, kInput);
    OSTREL_TRY_VOID(run_wgsl_kernel(device, "webgpu-layer-norm", wide ? wgsl::layer_norm_wide : wgsl::layer_norm,
                                    {{x, BindingAccess::ReadOnly},
                                     {g, BindingAccess::ReadOnly},
                                     {b, BindingAccess::ReadOnly},
                                     {out, BindingAccess::ReadWrite},
                                     {p, BindingAccess::ReadOnly}},
                                    u32(grid.x), u32(grid.y)));
    return read_floats(device, *out, len);
  });
}

AcceleratorResult<void> train_tanh_mlp_on(Device& device, MatrixView<const float> inputs,
                                          std::span<const float> targets, std::uint64_t hidden_size,
                                          std::uint64_t epochs, float learning_rate, std::span<float> parameters,
                                          const TanhMlpTrainingOptions& options) {
  const std::uint64_t rows = inputs.rows();
  const std::uint64_t width = inputs.columns();
  const std::uint64_t count = parameters.size();
  // offsets is the count of options.offsets. A zero count clears config field 7 and leaves the
  // offsets buffer at its minimum size.
  const std::uint64_t offsets = options.offsets.size();
  const PlannedBuffer planned[] = {{"tanh-mlp-inputs", generic_buffer_bytes(rows * width)},
                                   {"tanh-mlp-targets", generic_buffer_bytes(rows)},
                                   {"tanh-mlp-parameters", generic_buffer_bytes(count)},
                                   {"tanh-mlp-config", 36},
                                   {"tanh-mlp-offsets", generic_buffer_bytes(offsets)},
                                   {"tanh-mlp-activations", generic_buffer_bytes(hidden_size)}};
  // The kernel runs as a single workgroup, so one is the dispatch size checked.
  OSTREL_TRY_VOID(check_limits(device.limits(), planned, 1));
  // Loop iterations of one training step in its busiest thread, as llvmpipe
  // counts them (a loop costs its iterations plus one): its share of the
  // units, each one forward and one update pass over the inputs, plus the
  // output sum of thread 0 (measured: units * (2 * inputs + 4) + hidden + 7).
  // A dispatch runs as many steps as fit in three slices, an epoch count of
  // any size being split across dispatches.
  const std::uint64_t step_cost = groups(hidden_size, 64) * (2 * width + 4) + hidden_size + 8;
  const std::uint64_t steps_per_dispatch = 3 * kLoopSlice / step_cost;
  // Zero when one step costs more than three slices: 64 hidden units and 24,539 inputs cost
  // 49,154.
  if (steps_per_dispatch == 0)
    return std::unexpected(AcceleratorError::device(
        fmt::format("a tanh network of {} inputs and {} hidden units is too large for one WebGPU training step",
                    width, hidden_size)));
  // epochs * rows counts training steps, one row each. The product is checked because it bounds
  // the dispatch loop.
  const std::optional<std::uint64_t> checked_steps = common::checked_mul(epochs, rows);
  if (!checked_steps)
    return std::unexpected(AcceleratorError::device(
        fmt::format("{} epochs of {} rows are more training steps than WebGPU training counts", epochs, rows)));
  const std::uint64_t total_steps = *checked_steps;
  // Packed before the scope so that any copy outlives the upload.
  const PackedRows flat = packed(inputs);
  // The fields are rows, inputs, hidden units, steps in this dispatch, learning rate bits, loss
  // flag (1 for log loss), weight decay bits, offsets flag and start row; fields 3 and 8 change
  // with each dispatch.
  std::uint32_t config[9] = {u32(rows), u32(width), u32(hidden_size), 0, 0,
                             options.loss == TanhMlpLoss::LogLoss ? 1u : 0u, 0, offsets != 0 ? 1u : 0u, 0};
  std::memcpy(&config[4], &learning_rate, 4);
  std::memcpy(&config[6], &options.weight_decay, 4);
  OSTREL_TRY(const std::vector<float> trained, with_error_scope(device, [&]() -> AcceleratorResult<std::vector<float>> {
               auto x = generic_buffer(device, "tanh-mlp-inputs", bytes_of(flat.values), rows * width, kInput);
               auto y = generic_buffer(device, "tanh-mlp-targets", bytes_of(targets), rows, kInput);
               auto p = generic_buffer(device, "tanh-mlp-parameters", bytes_of(std::span<const float>(parameters)),
                                       count, kGenericOutput);
               auto c = device.create_buffer("tanh-mlp-config", 36, kInput);
               auto o = generic_buffer(device, "tanh-mlp-offsets", bytes_of(options.offsets), offsets, kInput);
               // The hidden activations start zeroed; the kernel writes them, and they are never
               // read back.
               auto a = generic_output(device, "tanh-mlp-activations", hidden_size);
               std::uint64_t row = 0;
               std::uint64_t dispatched = 0;
               // dispatched counts the issued dispatches for the periodic wait.
               for (std::uint64_t done = 0; done < total_steps; ++dispatched) {
                 const std::uint64_t steps = std::min(total_steps - done, steps_per_dispatch);
                 config[3] = u32(steps);
                 config[8] = u32(row);
                 device.write_buffer(*c, record_bytes(config));
                 OSTREL_TRY_VOID(run_wgsl_kernel(device, "webgpu-tanh-mlp", wgsl::tanh_mlp,
                                                 {{x, BindingAccess::ReadOnly},
                                                  {y, BindingAccess::ReadOnly},
                                                  {p, BindingAccess::ReadWrite},
                                                  {c, BindingAccess::ReadOnly},
                                                  {o, BindingAccess::ReadOnly},
                                                  {a, BindingAccess::ReadWrite}},
                                                 1));
                 done += steps;
                 // Rows continue where the last dispatch stopped: 100 rows and 315 steps put the
                 // next start at row 15. With no rows total_steps is 0, so this modulo is never
                 // reached.
                 row = (row + steps) % rows;
                 // Long runs wait now and then rather than queue every
                 // dispatch at once.
                 if (dispatched % 64 == 63) device.poll_wait();
               }
               return read_floats(device, *p, count);
             }));
  // The parameters change only after the scope and the read-back have both succeeded.
  copy_into(parameters, trained);
  return {};
}

// The plain entries wrap the *_on functions with the shared device, and a missing device fails
// before any of their checks.
AcceleratorResult<std::vector<float>> scalar_graph(ScalarGraphView graph) {
  return on_shared_device([&](Device& device) { return scalar_graph_on(device, graph); });
}

AcceleratorResult<float> scalar_graph_train_step(ScalarGraphView graph, std::span<const std::uint32_t> parameter_ids,
                                                 std::uint64_t loss, std::span<float> parameters,
                                                 std::span<float> first_moment, std::span<float> second_moment,
                                                 std::uint64_t step, float learning_rate, float weight_decay) {
  return on_shared_device([&](Device& device) {
    return scalar_graph_train_step_on(device, graph, parameter_ids, loss, parameters, first_moment, second_moment,
                                      step, learning_rate, weight_decay);
  });
}

AcceleratorResult<void> adamw_step(std::span<float> parameters, std::span<float> first_moment,
                                   std::span<float> second_moment, std::span<const float> gradients,
                                   std::uint64_t step, float learning_rate, float weight_decay) {
  return on_shared_device([&](Device& device) {
    return adamw_step_on(device, parameters, first_moment, second_moment, gradients, step, learning_rate,
                         weight_decay);
  });
}

AcceleratorResult<std::vector<float>> layer_norm(std::span<const float> values, std::uint64_t rows,
                                                 std::uint64_t width, std::span<const float> gamma,
                                                 std::span<const float> beta) {
  return on_shared_device([&](Device& device) { return layer_norm_on(device, values, rows, width, gamma, beta); });
}

AcceleratorResult<void> train_tanh_mlp(MatrixView<const float> inputs, std::span<const float> targets,
                                       std::uint64_t hidden_size, std::uint64_t epochs, float learning_rate,
                                       std::span<float> parameters, const TanhMlpTrainingOptions& options) {
  return on_shared_device([&](Device& device) {
    return train_tanh_mlp_on(device, inputs, targets, hidden_size, epochs, learning_rate, parameters, options);
  });
}

}  // namespace ostrel::accelerator::webgpu
