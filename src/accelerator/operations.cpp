// Front functions of the compute service: argument checks in their fixed
// order, then dispatch on the selected backend name.
#include "accelerator/operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "accelerator/bounded_training.hpp"
#include "accelerator/cpu/kernels.hpp"
#include "common/interrupt.hpp"
#include "common/pool.hpp"
#include "accelerator/metal/operations.hpp"
#include "accelerator/webgpu/operations.hpp"
#include "common/size_math.hpp"

namespace ostrel::accelerator {
namespace {

// Wraps a message as an invalid-argument error. T defaults to void, so functions returning
// AcceleratorResult<void> can write `return fail("...")`, and value-returning ones name their
// type, as in `fail<Route>`.
template <class T = void>
AcceleratorResult<T> fail(std::string_view message) {
  return std::unexpected(AcceleratorError::invalid_argument(std::string(message)));
}

// The CUDA refusal is the same for every operation that has one. Each table below points at this
// one text.
constexpr std::string_view kCudaUnavailable = "the CUDA toolkit binding is not available in this build";

// Refusals of one operation for names it cannot run. An empty cuda or rocm
// text means that name gets the generic template too.
struct Refusals {
  // Returned when the selected name is "cuda". When empty, "cuda" falls through to the `other`
  // template.
  std::string_view cuda;
  std::string_view rocm;
  std::string_view other;  // "{}" = the selected text
};

// The three backends an operation can actually run on. Every other selected name ends in a
// refusal.
enum class Route { Cpu, Metal, WebGpu };

// Maps the selected name to a route, checking cpu, metal and webgpu before the refusals. For
// example, "rocm" with kDiffusionRefusals, whose rocm text is empty, gets "backend rocm does not
// provide the CUDA LSTTN CSR diffusion kernel". Any unknown name gets the `other` template with
// the name in place of "{}".
AcceleratorResult<Route> route(const BackendSelection& selection, const Refusals& refusals) {
  const std::string& name = selection.selected;
  if (name == "cpu") return Route::Cpu;
  if (name == "metal") return Route::Metal;
  if (name == "webgpu") return Route::WebGpu;
  if (name == "cuda" && !refusals.cuda.empty()) return fail<Route>(refusals.cuda);
  if (name == "rocm" && !refusals.rocm.empty()) return fail<Route>(refusals.rocm);
  // The template is a run-time string, so fmt::runtime is needed to format it with the selected
  // name.
  return std::unexpected(AcceleratorError::invalid_argument(fmt::format(fmt::runtime(refusals.other), name)));
}

// The WebGPU scalar-graph and tanh-MLP kernels run on one device thread,
// far slower than the CPU path: an automatic choice keeps them on the CPU,
// an explicit "webgpu" still runs them on the device.
Route single_thread_route(const BackendSelection& selection, Route where) {
  // Only the pairing of an "auto" request with a WebGPU route is redirected. With requested "auto"
  // and selected "webgpu" the result is Cpu. With requested "webgpu" it stays WebGpu. Metal and
  // CPU routes pass through unchanged.
  return where == Route::WebGpu && selection.requested == "auto" ? Route::Cpu : where;
}

// Per-operation refusal tables. Where an entry holds `{}`, that name falls back to the operation's
// generic template.
constexpr Refusals kDispatchRefusals{kCudaUnavailable, "ROCm dispatch is not available in this build",
                                     "backend {} is selectable but does not have a verified dispatch kernel yet"};
constexpr Refusals kAffineRefusals{kCudaUnavailable, "ROCm affine scoring is not available in this build",
                                   "backend {} is selectable but does not have a verified affine scoring kernel yet"};
constexpr Refusals kDenseRefusals{kCudaUnavailable, "ROCm dense layer scoring is not available in this build",
                                  "backend {} is selectable but does not have a verified dense layer kernel yet"};
constexpr Refusals kPairRefusals{kCudaUnavailable, "ROCm pair scoring is not available in this build",
                                 "backend {} is selectable but does not have a verified pair scoring kernel yet"};
// The CSR, AdamW and layer-norm tables leave rocm empty, so "rocm" is refused through the template
// naming the CUDA kernel.
constexpr Refusals kDiffusionRefusals{kCudaUnavailable, {},
                                      "backend {} does not provide the CUDA LSTTN CSR diffusion kernel"};
constexpr Refusals kDiffusionBackwardRefusals{
    kCudaUnavailable, {}, "backend {} does not provide the CUDA LSTTN CSR diffusion backward kernel"};
constexpr Refusals kSoftmaxRefusals{kCudaUnavailable, {},
                                    "backend {} does not provide the CUDA LSTTN CSR row-softmax kernel"};
constexpr Refusals kSoftmaxBackwardRefusals{
    kCudaUnavailable, {}, "backend {} does not provide the CUDA LSTTN CSR row-softmax backward kernel"};
constexpr Refusals kAdamWRefusals{kCudaUnavailable, {}, "backend {} does not provide the CUDA LSTTN AdamW kernel"};
constexpr Refusals kLayerNormRefusals{kCudaUnavailable, {},
                                      "backend {} does not provide the CUDA LSTTN layer-normalization kernel"};
// Both cuda and rocm are empty here, so "cuda" gets "backend cuda does not provide a complete
// scalar-graph inference kernel".
constexpr Refusals kScalarGraphRefusals{{}, {}, "backend {} does not provide a complete scalar-graph inference kernel"};
constexpr Refusals kScalarTrainingRefusals{{}, {}, "backend {} does not provide complete scalar-graph training"};
constexpr Refusals kTanhMlpRefusals{kCudaUnavailable, "ROCm tanh-MLP training is not available in this build",
                                    "backend {} does not provide an accelerated tanh-MLP training kernel"};

// Finite means the exponent bits are not all ones. Testing the bits keeps
// the scan branch-free, so large inputs are checked at memory speed.
bool all_finite_serial(std::span<const float> values) {
  // Bits are ORed into one flag instead of returning early. An empty span yields true. For
  // example, 1.0f has bits 0x3f800000, whose exponent field differs from the mask, while +infinity
  // (0x7f800000) and every NaN match it.
  std::uint32_t bad = 0;
  for (const float v : values) {
    std::uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    bad |= static_cast<std::uint32_t>((b & 0x7f800000u) == 0x7f800000u);
  }
  return bad == 0;
}

// The same test for doubles, using the 11-bit exponent mask of IEEE double precision.
bool all_finite_serial(std::span<const double> values) {
  std::uint64_t bad = 0;
  for (const double v : values) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    bad |= static_cast<std::uint64_t>((b & 0x7ff0000000000000ull) == 0x7ff0000000000000ull);
  }
  return bad == 0;
}

// Large inputs are scanned in parallel blocks; the answer is the same.
template <class T>
bool all_finite(std::span<const T> values) {
  // Spans of up to 65536 values, including empty ones, take a single serial scan.
  constexpr std::size_t kBlock = 1 << 16;
  if (values.size() <= kBlock) return all_finite_serial(values);
  // Each block can only clear the flag, so one non-finite block makes the result false. Blocks do
  // not stop one another early.
  std::atomic<bool> ok{true};
  common::for_blocks(values.size(), kBlock, [&](std::size_t begin, std::size_t end) {
    if (!all_finite_serial(values.subspan(begin, end - begin))) ok.store(false, std::memory_order_relaxed);
  });
  return ok.load();
}

template <class T>
bool all_finite(const std::vector<T>& values) {
  // Lets callers pass a std::vector directly without building the span themselves.
  return all_finite(std::span<const T>(values));
}

// Every value of the matrix is finite: a block without gaps in one scan,
// else rows in parallel blocks.
template <class T>
bool rows_finite(MatrixView<const T> rows) {
  // Contiguous storage is checked as one flat span through all_finite. Otherwise rows are grouped
  // 256 per block.
  if (rows.contiguous()) return all_finite(std::span<const T>(rows.flat()));
  constexpr std::size_t kBlock = 256;
  std::atomic<bool> ok{true};
  common::for_blocks(rows.rows(), kBlock, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r)
      if (!all_finite_serial(rows[r])) {
        ok.store(false, std::memory_order_relaxed);
        return;
      }
  });
  return ok.load();
}

using common::checked_add;
using common::checked_mul;

// ---- CSR checks ----

constexpr std::string_view kInvalidDiffusion = "invalid contiguous CSR diffusion tensor inputs";
// Shared by both row-softmax operations for every offset or value failure.
constexpr std::string_view kInvalidRow = "invalid CSR row tensor inputs";

// Scans of large graphs run in parallel blocks (a plain yes or no).
template <class Pred>
bool all_blocks(std::size_t n, Pred&& pred) {
  // pred receives half-open ranges [begin, end). At or below 65536 it is called once over the
  // whole range, which means a call with (0, 0) when n is 0.
  constexpr std::size_t kBlock = 1 << 16;
  if (n <= kBlock) return pred(std::size_t{0}, n);
  std::atomic<bool> ok{true};
  common::for_blocks(n, kBlock, [&](std::size_t begin, std::size_t end) {
    if (!pred(begin, end)) ok.store(false, std::memory_order_relaxed);
  });
  return ok.load();
}

bool non_decreasing(std::span<const std::uint32_t> offsets) {
  // Compares each adjacent pair, so it needs at least one offset: size() - 1 on an empty span
  // would wrap. Every caller checks for two or more offsets first. For example, {0, 2, 2, 5}
  // passes, while {0, 3, 1} fails at 1 < 3.
  return all_blocks(offsets.size() - 1, [&](std::size_t begin, std::size_t end) {
    std::uint32_t bad = 0;
    for (std::size_t i = begin; i < end; ++i) bad |= static_cast<std::uint32_t>(offsets[i + 1] < offsets[i]);
    return bad == 0;
  });
}

bool all_below(std::span<const std::uint32_t> indices, std::uint64_t bound) {
  return all_blocks(indices.size(), [&](std::size_t begin, std::size_t end) {
    // Each block tracks only its largest index and compares that once against the bound. An empty
    // block counts as valid, so no indices pass even with a bound of 0.
    std::uint32_t largest = 0;
    for (std::size_t i = begin; i < end; ++i) largest = indices[i] > largest ? indices[i] : largest;
    return begin == end || largest < bound;
  });
}

bool offsets_valid(std::span<const std::uint32_t> indptr, std::size_t edges) {
  // CSR row offsets must start at 0, end at the edge count and never decrease. For example, {0, 2,
  // 3} is valid for 3 edges and {0, 2, 4} is not.
  if (indptr.size() < 2 || indptr[0] != 0) return false;
  if (indptr.back() != edges) return false;
  return non_decreasing(indptr);
}

bool diffusion_valid(std::span<const std::uint32_t> indptr, std::span<const std::uint32_t> indices,
                     std::span<const float> weights, std::uint64_t channels, std::span<const float> values) {
  // Cheap shape checks run before the full scans of offsets, indices and values.
  if (indptr.size() < 2 || indptr[0] != 0) return false;
  if (indptr.back() != indices.size()) return false;
  if (indices.size() != weights.size()) return false;
  if (channels == 0) return false;
  // There is one node per row-offset interval. Values must be whole batches of nodes * channels.
  // For example, {0, 1, 3} gives 2 nodes, and with 4 channels a batch is 8, so 16 values pass and
  // 12 fail. An empty values span also passes, since 0 % 8 is 0.
  const std::uint64_t nodes = indptr.size() - 1;
  const auto per_batch = checked_mul(nodes, channels);
  // A product that overflows gives no value and fails here rather than wrapping.
  if (!per_batch || values.size() % *per_batch != 0) return false;
  if (!non_decreasing(indptr)) return false;
  if (!all_below(indices, nodes)) return false;
  return all_finite(weights) && all_finite(values);
}

// ---- scalar graph checks ----

bool two_operand(std::uint8_t opcode) { return opcode == 2 || opcode == 3 || opcode == 4 || opcode == 10; }

// Requires topological order: each operand index must be below its node's own index, so one
// forward pass can evaluate the graph. A consequence is that node 0 must be opcode 0 or 1, because
// left[0] >= 0 always holds. Opcodes above 11 are rejected. Checks run node by node and report the
// first failure found.
AcceleratorResult<void> validate_graph(const ScalarGraphView& g) {
  const std::size_t n = g.initial_values.size();
  if (n == 0 || g.opcodes.size() != n || g.left.size() != n || g.right.size() != n)
    return fail("scalar graph arrays must be non-empty and have identical lengths");
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t op = g.opcodes[i];
    if (op > 11) return fail("scalar graph contains an unknown opcode");
    if (op >= 2 && g.left[i] >= i) return fail("scalar graph unary dependency must precede its output");
    if (two_operand(op) && g.right[i] >= i) return fail("scalar graph binary dependency must precede its output");
    // Only opcodes 0 and 1 have their initial values checked for finiteness. Other nodes' initial
    // values are not inspected.
    if (op <= 1 && !std::isfinite(g.initial_values[i])) return fail("scalar graph leaves must be finite");
  }
  return {};
}

// The largest signed 32-bit value. Step counts above it are refused.
constexpr std::uint64_t kMaxStep = 2147483647;

}  // namespace

// ---- dense, affine and pair operations ----

AcceleratorResult<AcceleratorDispatchReport> dispatch_report(std::optional<std::string_view> backend,
                                                             std::uint64_t len) {
  // The backend selection is resolved before anything else, so a bad name fails first. A length of
  // 0 runs as 1.
  OSTREL_TRY(const BackendSelection selection, resolve_backend_selection(backend));
  const std::uint64_t n = len > 0 ? len : 1;
  OSTREL_TRY(const Route where, route(selection, kDispatchRefusals));
  if (where == Route::Metal) return metal::vector_dispatch(selection, n);
  if (where == Route::WebGpu) return webgpu::vector_dispatch(selection, n);
  // Only the CPU path is timed here. The Metal and WebGPU paths build their own reports.
  const auto start = std::chrono::steady_clock::now();
  OSTREL_TRY(const double checksum, cpu::vector_add_checksum(n));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  AcceleratorDispatchReport report;
  report.requested = selection.requested;
  report.selected = selection.selected;
  report.operation = "vector_add_f32";
  report.len = n;
  report.checksum = checksum;
  // The expected checksum is (n - 1) * n, computed in double. For example, n = 4 gives 12.
  report.expected_checksum = static_cast<double>(n - 1) * static_cast<double>(n);
  // Whole seconds and leftover nanoseconds are converted separately, then summed as milliseconds.
  // For example, 1.5 s becomes 1 + 0.5 seconds, which is 1500 ms.
  report.elapsed_ms = (static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
  report.accelerated = false;
  return report;
}

AcceleratorResult<std::vector<double>> affine_scores(const BackendSelection& selection,
                                                     MatrixView<const double> features, std::span<const double> means,
                                                     std::span<const double> weights,
                                                     std::span<const double> intercepts) {
  // All argument checks come before routing. An unsupported backend given bad input therefore
  // reports the input error, not the refusal. The same order holds for every operation below.
  if (features.empty()) return fail<std::vector<double>>("affine score features cannot be empty");
  if (means.size() != weights.size() || means.empty())
    return fail<std::vector<double>>("affine score means and weights must have the same nonzero width");
  if (intercepts.size() != features.rows())
    return fail<std::vector<double>>("affine score intercepts length must match row count");
  if (!all_finite(means) || !all_finite(weights) || !all_finite(intercepts))
    return fail<std::vector<double>>("affine score parameters must be finite");
  if (features.columns() != means.size() || !rows_finite(features))
    return fail<std::vector<double>>("affine score feature rows must be finite and match parameter width");
  OSTREL_TRY(const Route where, route(selection, kAffineRefusals));
  if (where == Route::Metal) return metal::affine_scores(features, means, weights, intercepts);
  if (where == Route::WebGpu) return webgpu::affine_scores(features, means, weights, intercepts);
  return cpu::affine_scores(features, means, weights, intercepts);
}

AcceleratorResult<Matrix<float>> dense_layer(const BackendSelection& selection, MatrixView<const float> features,
                                             std::span<const float> weights, std::span<const float> biases) {
  using Out = Matrix<float>;
  // The columns check guards input_width as a non-zero factor.
  if (features.empty()) return fail<Out>("dense layer features cannot be empty");
  if (biases.empty() || features.columns() == 0) return fail<Out>("dense layer features and biases must be non-empty");
  const std::size_t input_width = features.columns();
  // Weights hold one value per input and output pair. For example, 3 columns and 2 biases need
  // exactly 6 weights. An overflowing product fails with the same message.
  const auto expected = checked_mul(input_width, biases.size());
  if (!expected || *expected != weights.size())
    return fail<Out>("dense layer weights length must equal input width times output width");
  constexpr std::string_view kNotFinite = "dense layer inputs must be finite and rectangular";
  if (!rows_finite(features)) return fail<Out>(kNotFinite);
  if (!all_finite(weights) || !all_finite(biases)) return fail<Out>(kNotFinite);
  OSTREL_TRY(const Route where, route(selection, kDenseRefusals));
  if (where == Route::Metal) return metal::dense_layer(features, weights, biases);
  if (where == Route::WebGpu) return webgpu::dense_layer(features, weights, biases);
  return cpu::dense_layer(features, weights, biases);
}

AcceleratorResult<std::vector<double>> pair_sigmoid_scores(const BackendSelection& selection,
                                                           MatrixView<const float> embeddings,
                                                           std::span<const RowPair> pairs) {
  using Out = std::vector<double>;
  // With no pairs, only non-empty embeddings are required. Width, finiteness and id range are
  // checked only when some pair exists, and routing still happens either way.
  if (embeddings.empty()) return fail<Out>("pair scoring embeddings cannot be empty");
  if (!pairs.empty()) {
    if (embeddings.columns() == 0) return fail<Out>("pair scoring embeddings must have nonzero width");
    if (!rows_finite(embeddings)) return fail<Out>("pair scoring embeddings must be finite and rectangular");
    for (const auto& [a, b] : pairs)
      if (a >= embeddings.rows() || b >= embeddings.rows())
        return fail<Out>("pair scoring node ids must be within the embedding table");
  }
  OSTREL_TRY(const Route where, route(selection, kPairRefusals));
  if (where == Route::Metal) return metal::pair_sigmoid_scores(embeddings, pairs);
  if (where == Route::WebGpu) return webgpu::pair_sigmoid_scores(embeddings, pairs);
  return cpu::pair_sigmoid_scores(embeddings, pairs);
}

AcceleratorResult<Matrix<float>> pairwise_squared_distances(const BackendSelection& selection,
                                                            MatrixView<const float> left, MatrixView<const float> right) {
  using Out = Matrix<float>;
  // When either side is empty, the result is sized left rows by right rows and returned before any
  // width check or backend routing.
  if (left.empty() || right.empty()) return Out(left.rows(), right.rows());
  const std::size_t width = left.columns();
  constexpr std::string_view kInvalid =
      "pairwise-distance inputs must be finite rectangular matrices with matching nonzero widths";
  if (width == 0) return fail<Out>(kInvalid);
  if (!rows_finite(left) || right.columns() != width || !rows_finite(right)) return fail<Out>(kInvalid);

  // Uses |a - b|^2 = |a|^2 - 2a·b + |b|^2. Input k's row of weights holds -2 times every right
  // row's k-th value, and bias j holds |b_j|^2, so the dense layer yields the last two terms. For
  // example, with width 1, a = 3 and b = 1: w = -2 and bias = 1, so dense gives -5, plus 9 is 4.
  const std::size_t m = right.rows();
  std::vector<float> w(width * m);
  std::vector<float> bias(m);
  for (std::size_t j = 0; j < m; ++j) {
    float squares = 0.0f;
    for (std::size_t k = 0; k < width; ++k) {
      const float v = right(j, k);
      w[k * m + j] = -2.0f * v;
      squares = squares + v * v;
    }
    bias[j] = squares;
  }
  // Going through dense_layer means its checks rerun, and its refusal texts apply to this
  // operation.
  OSTREL_TRY(Out out, dense_layer(selection, left, w, bias));
  for (std::size_t i = 0; i < left.rows(); ++i) {
    float squares = 0.0f;
    for (const float v : left[i]) squares = squares + v * v;
    for (float& d : out[i]) {
      d = d + squares;
      if (!(d > 0.0f)) d = 0.0f;  // rounding below zero, or NaN
    }
  }
  return out;
}

// ---- CSR graph operations ----

AcceleratorResult<std::vector<float>> csr_diffusion(const BackendSelection& selection,
                                                    std::span<const std::uint32_t> indptr,
                                                    std::span<const std::uint32_t> indices,
                                                    std::span<const float> weights, std::uint64_t channels,
                                                    std::span<const float> values) {
  // Any shape, index or finiteness failure reports the one diffusion message.
  if (!diffusion_valid(indptr, indices, weights, channels, values)) return fail<std::vector<float>>(kInvalidDiffusion);
  OSTREL_TRY(const Route where, route(selection, kDiffusionRefusals));
  if (where == Route::Metal) return metal::csr_diffusion(indptr, indices, weights, channels, values);
  if (where == Route::WebGpu) return webgpu::csr_diffusion(indptr, indices, weights, channels, values);
  return cpu::csr_diffusion(indptr, indices, weights, channels, values);
}

AcceleratorResult<CsrDiffusionGradients> csr_diffusion_backward(const BackendSelection& selection,
                                                                std::span<const std::uint32_t> indptr,
                                                                std::span<const std::uint32_t> indices,
                                                                std::span<const float> weights,
                                                                std::uint64_t channels,
                                                                std::span<const float> values,
                                                                std::span<const float> output_grad) {
  if (!diffusion_valid(indptr, indices, weights, channels, values))
    return fail<CsrDiffusionGradients>(kInvalidDiffusion);
  // The output gradient must match the values span exactly, batch for batch.
  if (output_grad.size() != values.size() || !all_finite(output_grad))
    return fail<CsrDiffusionGradients>("CSR diffusion output gradient must be finite and match input shape");
  OSTREL_TRY(const Route where, route(selection, kDiffusionBackwardRefusals));
  if (where == Route::Metal)
    return metal::csr_diffusion_backward(indptr, indices, weights, channels, values, output_grad);
  if (where == Route::WebGpu)
    return webgpu::csr_diffusion_backward(indptr, indices, weights, channels, values, output_grad);
  return cpu::csr_diffusion_backward(indptr, indices, weights, channels, values, output_grad);
}

AcceleratorResult<std::vector<float>> csr_row_softmax(const BackendSelection& selection,
                                                      std::span<const std::uint32_t> indptr,
                                                      std::span<const float> logits) {
  // The edge count is the number of logits, so indptr.back() must equal logits.size().
  if (!offsets_valid(indptr, logits.size()) || !all_finite(logits)) return fail<std::vector<float>>(kInvalidRow);
  OSTREL_TRY(const Route where, route(selection, kSoftmaxRefusals));
  if (where == Route::Metal) return metal::csr_row_softmax(indptr, logits);
  if (where == Route::WebGpu) return webgpu::csr_row_softmax(indptr, logits);
  return cpu::csr_row_softmax(indptr, logits);
}

AcceleratorResult<std::vector<float>> csr_row_softmax_backward(const BackendSelection& selection,
                                                               std::span<const std::uint32_t> indptr,
                                                               std::span<const float> weights,
                                                               std::span<const float> output_grad) {
  // Softmax weights take the place of logits: one per edge, all finite.
  if (!offsets_valid(indptr, weights.size()) || !all_finite(weights)) return fail<std::vector<float>>(kInvalidRow);
  if (output_grad.size() != weights.size() || !all_finite(output_grad))
    return fail<std::vector<float>>("CSR row-softmax output gradient must be finite and match edge shape");
  OSTREL_TRY(const Route where, route(selection, kSoftmaxBackwardRefusals));
  if (where == Route::Metal) return metal::csr_row_softmax_backward(indptr, weights, output_grad);
  if (where == Route::WebGpu) return webgpu::csr_row_softmax_backward(indptr, weights, output_grad);
  return cpu::csr_row_softmax_backward(indptr, weights, output_grad);
}

// ---- scalar expression graphs ----

AcceleratorResult<std::vector<float>> scalar_graph(const BackendSelection& selection, ScalarGraphView graph) {
  // Routing happens after validation. The WebGPU route is then demoted to the CPU under an "auto"
  // request.
  OSTREL_TRY_VOID(validate_graph(graph));
  OSTREL_TRY(const Route routed, route(selection, kScalarGraphRefusals));
  const Route where = single_thread_route(selection, routed);
  if (where == Route::Metal) return metal::scalar_graph(graph);
  if (where == Route::WebGpu) return webgpu::scalar_graph(graph);
  return cpu::scalar_graph(graph);
}

AcceleratorResult<float> scalar_graph_train_step(const BackendSelection& selection, ScalarGraphView graph,
                                                 std::span<const std::uint32_t> parameter_ids,
                                                 std::uint64_t loss, std::span<float> parameters,
                                                 std::span<float> first_moment, std::span<float> second_moment,
                                                 std::uint64_t step, float learning_rate, float weight_decay) {
  OSTREL_TRY_VOID(validate_graph(graph));
  // The loss must index a node, and parameter_ids needs one entry per node. The step must lie in
  // [1, kMaxStep], and the learning rate must be finite and positive. Weight decay only needs to
  // be finite.
  const std::size_t n = graph.initial_values.size();
  const bool state_ok = !parameters.empty() && first_moment.size() == parameters.size() &&
                        second_moment.size() == parameters.size() && loss < n && parameter_ids.size() == n &&
                        step >= 1 && step <= kMaxStep && std::isfinite(weight_decay) &&
                        std::isfinite(learning_rate) && learning_rate > 0.0f;
  if (!state_ok) return fail<float>("scalar-graph training state or optimizer configuration is invalid");
  bool params_ok = all_finite(std::span<const float>(parameters)) &&
                   all_finite(std::span<const float>(first_moment)) &&
                   all_finite(std::span<const float>(second_moment));
  // Only opcode-1 nodes have their parameter id range-checked. The loop ends at the first bad one.
  for (std::size_t i = 0; i < n && params_ok; ++i)
    if (graph.opcodes[i] == 1 && parameter_ids[i] >= parameters.size()) params_ok = false;
  if (!params_ok) return fail<float>("scalar-graph training parameters must be finite and correctly indexed");
  OSTREL_TRY(const Route routed, route(selection, kScalarTrainingRefusals));
  const Route where = single_thread_route(selection, routed);
  if (where == Route::Metal)
    return metal::scalar_graph_train_step(graph, parameter_ids, loss, parameters, first_moment, second_moment, step,
                                          learning_rate, weight_decay);
  if (where == Route::WebGpu)
    return webgpu::scalar_graph_train_step(graph, parameter_ids, loss, parameters, first_moment, second_moment,
                                           step, learning_rate, weight_decay);
  return cpu::scalar_graph_train_step(graph, parameter_ids, loss, parameters, first_moment, second_moment, step,
                                      learning_rate, weight_decay);
}

// ---- AdamW, layer normalisation, tanh-MLP training ----

AcceleratorResult<void> adamw_step(const BackendSelection& selection, std::span<float> parameters,
                                   std::span<float> first_moment, std::span<float> second_moment,
                                   std::span<const float> gradients, std::uint64_t step, float learning_rate,
                                   float weight_decay) {
  // Every condition sits in one expression with one message. Shape checks come first, so the
  // finiteness scans run only on well-shaped state.
  const std::size_t n = parameters.size();
  const bool ok = n != 0 && first_moment.size() == n && second_moment.size() == n && gradients.size() == n &&
                  step >= 1 && step <= kMaxStep && std::isfinite(weight_decay) && std::isfinite(learning_rate) &&
                  learning_rate > 0.0f && all_finite(std::span<const float>(parameters)) &&
                  all_finite(std::span<const float>(first_moment)) &&
                  all_finite(std::span<const float>(second_moment)) && all_finite(gradients);
  if (!ok) return fail("invalid AdamW tensor state");
  OSTREL_TRY(const Route where, route(selection, kAdamWRefusals));
  if (where == Route::Metal)
    return metal::adamw_step(parameters, first_moment, second_moment, gradients, step, learning_rate, weight_decay);
  if (where == Route::WebGpu)
    return webgpu::adamw_step(parameters, first_moment, second_moment, gradients, step, learning_rate, weight_decay);
  // The CPU AdamW returns nothing, so success is wrapped here as an empty result.
  cpu::adamw_step(parameters, first_moment, second_moment, gradients, step, learning_rate, weight_decay);
  return {};
}

AcceleratorResult<std::vector<float>> layer_norm(const BackendSelection& selection, std::span<const float> values,
                                                 std::uint64_t rows, std::uint64_t width,
                                                 std::span<const float> gamma, std::span<const float> beta) {
  // The rows * width product is overflow-checked before comparing it with the value count. For
  // example, 2 rows of width 3 need 6 values, plus 3 gamma and 3 beta entries.
  const auto count = checked_mul(rows, width);
  const bool ok = gamma.size() == width && beta.size() == width && count && *count == values.size() && rows != 0 &&
                  width != 0 && all_finite(values) && all_finite(gamma) && all_finite(beta);
  if (!ok) return fail<std::vector<float>>("invalid layer-normalization tensor shape or values");
  OSTREL_TRY(const Route where, route(selection, kLayerNormRefusals));
  if (where == Route::Metal) return metal::layer_norm(values, rows, width, gamma, beta);
  if (where == Route::WebGpu) return webgpu::layer_norm(values, rows, width, gamma, beta);
  return cpu::layer_norm(values, rows, width, gamma, beta);
}

AcceleratorResult<void> train_tanh_mlp(const BackendSelection& selection, MatrixView<const float> inputs,
                                       std::span<const float> targets, std::uint64_t hidden_size, std::uint64_t epochs,
                                       float learning_rate, std::span<float> parameters,
                                       const TanhMlpTrainingOptions& options) {
  // The `!(x > 0)` form also rejects a NaN learning rate, although isfinite already does.
  if (inputs.empty() || targets.size() != inputs.rows())
    return fail("tanh-MLP training inputs and targets must be non-empty and aligned");
  if (epochs == 0 || hidden_size == 0 || inputs.columns() == 0 || !std::isfinite(learning_rate) ||
      !(learning_rate > 0.0f))
    return fail("tanh-MLP input width, hidden width, epochs, and learning rate must be positive");
  const std::size_t width = inputs.columns();
  if (!rows_finite(inputs)) return fail("tanh-MLP training inputs and targets must be finite and rectangular");
  if (!all_finite(targets)) return fail("tanh-MLP training inputs and targets must be finite and rectangular");
  // h * w + 2h + 1, every step checked for overflow.
  std::optional<std::uint64_t> expected = checked_mul(hidden_size, width);
  if (expected) expected = checked_add(*expected, hidden_size);
  if (expected) expected = checked_add(*expected, hidden_size);
  if (expected) expected = checked_add(*expected, 1);
  // For example, h = 4 and w = 3 need 12 + 4 + 4 + 1 = 21 parameters, all finite.
  if (!expected || *expected != parameters.size() || !all_finite(std::span<const float>(parameters)))
    return fail("tanh-MLP parameter vector has an invalid shape or non-finite value");
  if (!std::isfinite(options.weight_decay) || options.weight_decay < 0.0f)
    return fail("tanh-MLP weight decay must be finite and non-negative");
  // Empty offsets mean none are used. Otherwise there must be exactly one per input row.
  if (!options.offsets.empty() && (options.offsets.size() != inputs.rows() || !all_finite(options.offsets)))
    return fail("tanh-MLP offsets must be finite, one per training row");
  OSTREL_TRY(const Route routed, route(selection, kTanhMlpRefusals));
  const Route where = single_thread_route(selection, routed);
  // Metal and CPU train the whole job in one call. WebGPU is split into bounded runs of rows and
  // epochs.
  if (where == Route::Metal)
    return metal::train_tanh_mlp(inputs, targets, hidden_size, epochs, learning_rate, parameters, options);
  if (where == Route::WebGpu)
    return train_tanh_mlp_in_bounded_runs(
        inputs, targets, hidden_size, epochs, parameters, options.offsets, kTanhMlpWorkPerRun,
        [&](MatrixView<const float> x, std::span<const float> y, std::span<const float> offsets,
            std::uint64_t run_epochs, std::span<float> p) {
          // Each run copies the options and replaces only the offsets with that run's slice.
          TanhMlpTrainingOptions part = options;
          part.offsets = offsets;
          return webgpu::train_tanh_mlp(x, y, hidden_size, run_epochs, learning_rate, p, part);
        });
  return cpu::train_tanh_mlp(inputs, targets, hidden_size, epochs, learning_rate, parameters, options);
}

AcceleratorResult<void> train_tanh_mlp_in_bounded_runs(MatrixView<const float> inputs, std::span<const float> targets,
                                                       std::uint64_t hidden_size, std::uint64_t epochs,
                                                       std::span<float> parameters, std::span<const float> offsets,
                                                       std::uint64_t work_per_run, const TanhMlpRun& run) {
  const std::uint64_t rows = inputs.rows();
  const std::uint64_t width = inputs.columns();
  // Forward pass, recomputation and update: three passes over W1 and b1.
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  // Per-row work is 3 * h * (w + 1). Any overflow saturates to the maximum, which drives
  // rows_per_run down to its floor of 1. For example, h = 8 and w = 3 give 96, so a work budget of
  // 9600 allows 100 rows per run.
  const std::uint64_t per_row = checked_mul(3, checked_mul(hidden_size, width + 1).value_or(kHuge)).value_or(kHuge);
  const std::uint64_t rows_per_run = std::max<std::uint64_t>(work_per_run / std::max<std::uint64_t>(per_row, 1), 1);
  // Runs update this copy in place. Parameters are overwritten only after every run succeeds, so a
  // failure or interrupt leaves them unchanged.
  std::vector<float> trained(parameters.begin(), parameters.end());
  auto call = [&](std::uint64_t first, std::uint64_t count, std::uint64_t run_epochs) -> AcceleratorResult<void> {
    // An interrupt is checked before each run starts, so no run begins once one has been
    // requested.
    if (common::interrupt_requested()) return std::unexpected(AcceleratorError::interrupted());
    const std::span<const float> part_offsets = offsets.empty() ? offsets : offsets.subspan(first, count);
    return run(inputs.row_range(first, count), targets.subspan(first, count), part_offsets, run_epochs, trained);
  };
  if (rows <= rows_per_run) {
    // Whole epochs per call.
    const std::uint64_t per_run = rows_per_run / std::max<std::uint64_t>(rows, 1);
    for (std::uint64_t done = 0; done < epochs;) {
      const std::uint64_t count = std::min(epochs - done, per_run);
      OSTREL_TRY_VOID(call(0, rows, count));
      done += count;
    }
  } else {
    // Each epoch in runs of consecutive rows.
    for (std::uint64_t epoch = 0; epoch < epochs; ++epoch)
      for (std::uint64_t first = 0; first < rows; first += rows_per_run)
        OSTREL_TRY_VOID(call(first, std::min(rows - first, rows_per_run), 1));
  }
  // The trained values are copied back only once the loop finishes without error.
  std::copy(trained.begin(), trained.end(), parameters.begin());
  return {};
}

}  // namespace ostrel::accelerator
