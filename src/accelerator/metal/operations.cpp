// Host side of the Metal kernels: narrowing and flattening, buffers and
// bindings, grids, the scalar-graph level schedule and read-back.
#include "accelerator/metal/operations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "accelerator/cpu/kernels.hpp"
#include "accelerator/metal/runtime.hpp"
#include "accelerator/metal/sources.hpp"
#include "common/adam.hpp"

namespace ostrel::accelerator::metal {
namespace {

using Buffers = std::vector<std::shared_ptr<Buffer>>;

// Device data is 32-bit: counts, widths and indices go as their low bits.
std::uint32_t u32(std::uint64_t value) { return static_cast<std::uint32_t>(value); }

// An upload buffer is never zero-length: an empty array gets one byte that
// no kernel reads.
template <class T>
std::shared_ptr<Buffer> upload(Device& device, std::span<const T> data) {
  if (data.empty()) return device.new_buffer(1);
  return device.new_buffer_with_bytes(std::as_bytes(data));
}

// Lets a vector be passed where T could not be deduced through the span overload.
template <class T>
std::shared_ptr<Buffer> upload(Device& device, const std::vector<T>& data) {
  return upload(device, std::span<const T>(data));
}

// A buffer holding exactly the bytes of one value, used to pass a count, width or rate to a
// kernel.
template <class T>
std::shared_ptr<Buffer> scalar(Device& device, T value) {
  return device.new_buffer_with_bytes(std::as_bytes(std::span<const T>(&value, 1)));
}

// Room for count floats and at least one byte, matching the rule that no buffer is zero-length.
std::shared_ptr<Buffer> float_output(Device& device, std::size_t count) {
  return device.new_buffer(std::max<std::uint64_t>(count * sizeof(float), 1));
}

// Copies the first count floats of the buffer, which must hold at least that many. A count of 0
// skips the copy, so a one-byte buffer is never read.
std::vector<float> read_floats(Buffer& buffer, std::size_t count) {
  std::vector<float> out(count);
  if (count != 0) std::memcpy(out.data(), buffer.contents(), count * sizeof(float));
  return out;
}

// Copies as many floats as into holds, so the buffer must be at least that long.
void copy_floats(Buffer& buffer, std::span<float> into) {
  if (!into.empty()) std::memcpy(into.data(), buffer.contents(), into.size_bytes());
}

// One encoder over a one-dimensional grid of n threads.
Dispatch grid_1d(const std::shared_ptr<Pipeline>& pipeline, Buffers buffers, std::uint64_t n) {
  // Buffers are bound in the order given, so a buffer's position in the vector is its binding slot
  // in the kernel.
  Dispatch dispatch;
  dispatch.pipeline = pipeline;
  dispatch.buffers = std::move(buffers);
  dispatch.threads_per_grid = {n, 1, 1};
  // The threadgroup width comes from the thread count and the pipeline's execution width.
  dispatch.threads_per_threadgroup = {threadgroup_width(n, pipeline->thread_execution_width()), 1, 1};
  return dispatch;
}

// Blocks until the work finishes, so the caller can read output buffers straight afterwards.
void run_one(Queue& queue, const Dispatch& dispatch) { queue.run_and_wait(std::span<const Dispatch>(&dispatch, 1)); }

// A matrix uploaded as one run of rows x columns values: straight from the
// caller's block when its rows have no gaps, else through a packed copy.
std::shared_ptr<Buffer> upload_rows(Device& device, MatrixView<const float> rows) {
  // Contiguous rows are uploaded straight from the caller's block, with no copy.
  if (rows.contiguous()) return upload(device, std::span<const float>(rows.flat()));
  std::vector<float> flat(rows.rows() * rows.columns());
  float* out = flat.data();
  // copy_n returns the next write position, so the packed rows follow one another with no gaps.
  for (std::size_t r = 0; r < rows.rows(); ++r) out = std::copy_n(rows[r].data(), rows.columns(), out);
  return upload(device, flat);
}

// True for an empty span.
bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The vector-add and tanh-MLP kernels are built through build_context, which takes these message
// formats for compile, load and pipeline failures.
constexpr FamilyTexts kVectorAddTexts{"failed to compile Metal kernel: {}", "failed to load Metal kernel: {}",
                                      "failed to create Metal pipeline: {}"};
constexpr FamilyTexts kTanhMlpTexts{"failed to compile Metal tanh-MLP training kernel: {}",
                                    "failed to load Metal tanh-MLP training kernel: {}",
                                    "failed to create Metal tanh-MLP training pipeline: {}"};

// A single-kernel run of the graph-transformer family, inside its own
// autorelease pool: its own context, one dispatch of `count` threads (none for an empty grid: the kernels do not
// test their position against the then 1-byte buffers).
template <class MakeBuffers>
AcceleratorResult<Buffers> run_single(std::string_view source, std::string_view entry, std::uint64_t count,
                                      MakeBuffers&& make_buffers) {
  // The pool lives until the function returns; the returned buffers are shared pointers now held
  // by the caller.
  const auto pool = platform().push_autorelease_pool();
  OSTREL_TRY(MetalKernelContext context, build_kernel_context(source, entry));
  Buffers buffers = make_buffers(*context.device);
  run_kernel_1d(*context.queue, context.pipeline, buffers, count);
  // The whole binding list is returned, so the caller reads its outputs by binding position.
  return buffers;
}

}  // namespace

// ---- scoring, dense and vector add ----

AcceleratorResult<AcceleratorDispatchReport> vector_dispatch(const BackendSelection& selection, std::uint64_t n) {
  // The inputs 0.5 i and 1.5 i are built on the host before the clock starts.
  std::vector<float> left(n), right(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const float x = static_cast<float>(i);
    left[i] = x * 0.5f;
    right[i] = x * 1.5f;
  }
  // The timed span covers context building, upload, the dispatch and the wait, but not the host
  // inputs or the checksum.
  const auto start = std::chrono::steady_clock::now();
  OSTREL_TRY(MetalKernelContext context, build_context(kernel_cache(), kVectorAddSource, "vector_add_f32",
                                                       kVectorAddTexts));
  Device& device = *context.device;
  auto output = float_output(device, n);
  run_one(*context.queue, grid_1d(context.pipeline, {upload(device, left), upload(device, right), output}, n));
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  double checksum = -0.0;
  // Reads straight from the buffer contents; the loop does not run when n is 0.
  const float* sums = reinterpret_cast<const float*>(output->contents());
  for (std::uint64_t i = 0; i < n; ++i) checksum += static_cast<double>(sums[i]);
  AcceleratorDispatchReport report;
  report.requested = selection.requested;
  report.selected = selection.selected;
  report.operation = "vector_add_f32";
  report.len = n;
  report.checksum = checksum;
  // The sum of 2i for i < n is n(n - 1): n = 4 gives 0 + 2 + 4 + 6 = 12 = 3 * 4. For n = 0 the
  // unsigned n - 1 wraps, but its product with 0 is still 0.
  report.expected_checksum = static_cast<double>(n - 1) * static_cast<double>(n);
  report.elapsed_ms = elapsed.count();
  report.accelerated = true;
  return report;
}

AcceleratorResult<std::vector<double>> affine_scores(MatrixView<const double> features, std::span<const double> means,
                                                     std::span<const double> weights,
                                                     std::span<const double> intercepts) {
  // Only the first means.size() columns of each row are narrowed to f32 and packed, so the kernel
  // sees a dense rows x cols block. Scores come back as f32 and are widened to f64.
  const std::size_t rows = features.rows();
  const std::size_t cols = means.size();
  std::vector<float> flat(rows * cols);
  for (std::size_t r = 0; r < rows; ++r)
    std::transform(features[r].begin(), features[r].begin() + static_cast<std::ptrdiff_t>(cols),
                   flat.begin() + static_cast<std::ptrdiff_t>(r * cols),
                   [](double v) { return static_cast<float>(v); });
  auto narrow = [](std::span<const double> values) { return std::vector<float>(values.begin(), values.end()); };
  const std::vector<float> means32 = narrow(means), weights32 = narrow(weights), intercepts32 = narrow(intercepts);
  // with_thread_context supplies the context kept in this thread's affine slot, with
  // build_affine_context as its builder.
  return with_thread_context(
      thread_slots().affine, build_affine_context,
      [&](MetalKernelContext& context) -> AcceleratorResult<std::vector<double>> {
        Device& device = *context.device;
        auto output = float_output(device, rows);
        run_one(*context.queue, grid_1d(context.pipeline,
                                        {upload(device, flat), upload(device, means32), upload(device, weights32),
                                         upload(device, intercepts32), output, scalar(device, u32(cols))},
                                        rows));
        // One score per row.
        const std::vector<float> scores = read_floats(*output, rows);
        return std::vector<double>(scores.begin(), scores.end());
      });
}

AcceleratorResult<Matrix<float>> dense_layer(MatrixView<const float> features, std::span<const float> weights,
                                             std::span<const float> biases) {
  const std::size_t rows = features.rows();
  const std::size_t cols = features.columns();
  const std::size_t out_dim = biases.size();
  return with_thread_context(
      thread_slots().dense, build_dense_context,
      [&](MetalKernelContext& context) -> AcceleratorResult<Matrix<float>> {
        Device& device = *context.device;
        auto output = float_output(device, rows * out_dim);
        // grid_1d sizes the threadgroup from the row count. The grid is then widened to two
        // dimensions, and the threadgroup stays one thread tall in y.
        Dispatch dispatch = grid_1d(context.pipeline,
                                    {upload_rows(device, features), upload(device, weights), upload(device, biases),
                                     output, scalar(device, u32(cols)), scalar(device, u32(out_dim))},
                                    rows);
        dispatch.threads_per_grid = {rows, out_dim, 1};  // x: rows, y: output units
        run_one(*context.queue, dispatch);
        const float* values = reinterpret_cast<const float*>(output->contents());
        // The result is copied out of the device buffer into a fresh matrix of rows x out_dim.
        return Matrix<float>(rows, out_dim, std::vector<float>(values, values + rows * out_dim));
      });
}

AcceleratorResult<std::vector<double>> pair_sigmoid_scores(MatrixView<const float> embeddings,
                                                           std::span<const RowPair> pairs) {
  // No pairs: nothing to score, and no device is touched.
  if (pairs.empty()) return std::vector<double>{};
  const std::size_t dim = embeddings.columns();
  // Pairs go to the device as interleaved 32-bit ids: first, second, first, second.
  std::vector<std::uint32_t> ids(pairs.size() * 2);
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    ids[2 * p] = u32(pairs[p].first);
    ids[2 * p + 1] = u32(pairs[p].second);
  }
  return with_thread_context(
      thread_slots().pair_scoring, build_pair_scoring_context,
      [&](MetalKernelContext& context) -> AcceleratorResult<std::vector<double>> {
        Device& device = *context.device;
        auto output = float_output(device, pairs.size());
        run_one(*context.queue,
                grid_1d(context.pipeline,
                        {upload_rows(device, embeddings), upload(device, ids), output, scalar(device, u32(dim))},
                        pairs.size()));
        const std::vector<float> scores = read_floats(*output, pairs.size());
        return std::vector<double>(scores.begin(), scores.end());
      });
}

// ---- graph-transformer kernels ----

AcceleratorResult<std::vector<float>> csr_diffusion(std::span<const std::uint32_t> indptr,
                                                    std::span<const std::uint32_t> indices,
                                                    std::span<const float> weights, std::uint64_t channels,
                                                    std::span<const float> values) {
  // One thread per value (each batch, node and channel), with the output at binding 4.
  const std::uint64_t nodes = indptr.size() - 1;
  OSTREL_TRY(Buffers buffers, run_single(kCsrDiffusionSource, "csr_diffusion_f32", values.size(), [&](Device& d) {
               return Buffers{upload(d, indptr),           upload(d, indices),    upload(d, weights),
                              upload(d, values),           float_output(d, values.size()), scalar(d, u32(nodes)),
                              scalar(d, u32(channels))};
             }));
  return read_floats(*buffers[4], values.size());
}

// Builds the reverse graph: for each source node, the rows whose edges read it, with the same
// weights, plus edge_rows giving the row of each original edge. Example: indptr (0, 1, 3) and
// indices (1, 0, 1) have one edge from node 0 and two from node 1, so t.indptr is (0, 1, 3),
// t.indices is (1, 0, 1) and edge_rows is (0, 1, 1).
CsrTranspose transpose_csr(std::span<const std::uint32_t> indptr, std::span<const std::uint32_t> indices,
                           std::span<const float> weights) {
  const std::size_t nodes = indptr.size() - 1;
  const std::size_t edges = indices.size();
  // A counting sort by source, stable in rows: no list per node.
  CsrTranspose t;
  t.indptr.assign(nodes + 1, 0);
  t.indices.resize(edges);
  t.weights.resize(edges);
  t.edge_rows.resize(edges);
  // Counts are stored one slot ahead, so the prefix sum below turns them into start offsets.
  for (std::size_t e = 0; e < edges; ++e) ++t.indptr[indices[e] + 1];
  for (std::size_t s = 0; s < nodes; ++s) t.indptr[s + 1] += t.indptr[s];
  // next holds each source's next free slot. Rows are walked in order, so each source's rows come
  // out ascending.
  std::vector<std::uint32_t> next(t.indptr.begin(), t.indptr.end() - 1);
  for (std::size_t r = 0; r < nodes; ++r)
    for (std::uint32_t e = indptr[r]; e < indptr[r + 1]; ++e) {
      t.edge_rows[e] = u32(r);
      const std::uint32_t slot = next[indices[e]]++;
      t.indices[slot] = u32(r);
      t.weights[slot] = weights[e];
    }
  return t;
}

// The value gradient is the forward diffusion run over the transposed graph, a gather where the
// CPU path scatters. Each source sums its transposed edges in ascending row order, the same order
// in which the CPU path adds into it. The weight gradient runs one thread per edge.
AcceleratorResult<CsrDiffusionGradients> csr_diffusion_backward(std::span<const std::uint32_t> indptr,
                                                                std::span<const std::uint32_t> indices,
                                                                std::span<const float> weights,
                                                                std::uint64_t channels,
                                                                std::span<const float> values,
                                                                std::span<const float> output_grad) {
  const std::size_t nodes = indptr.size() - 1;
  const std::size_t edges = indices.size();
  // values holds batches blocks of nodes x channels floats.
  const std::uint64_t batches = values.size() / (nodes * channels);
  const CsrTranspose t = transpose_csr(indptr, indices, weights);
  CsrDiffusionGradients result;
  // A failure here returns before the edge-gradient kernel runs.
  OSTREL_TRY(result.value_grad, csr_diffusion(t.indptr, t.indices, t.weights, channels, output_grad));
  // edge_rows gives each thread its edge's row, since this kernel receives no indptr.
  OSTREL_TRY(Buffers buffers, run_single(kCsrEdgeGradSource, "csr_edge_grad_f32", edges, [&](Device& d) {
               return Buffers{upload(d, t.edge_rows),       upload(d, indices),    upload(d, values),
                              upload(d, output_grad),     float_output(d, edges), scalar(d, u32(nodes)),
                              scalar(d, u32(channels)),   scalar(d, u32(batches))};
             }));
  result.weight_grad = read_floats(*buffers[4], edges);
  return result;
}

AcceleratorResult<std::vector<float>> csr_row_softmax(std::span<const std::uint32_t> indptr,
                                                      std::span<const float> logits) {
  // One thread per row; logits and the output are indexed by edge.
  OSTREL_TRY(Buffers buffers, run_single(kCsrSoftmaxSource, "csr_softmax", indptr.size() - 1, [&](Device& d) {
               return Buffers{upload(d, indptr), upload(d, logits), float_output(d, logits.size())};
             }));
  return read_floats(*buffers[2], logits.size());
}

AcceleratorResult<std::vector<float>> csr_row_softmax_backward(std::span<const std::uint32_t> indptr,
                                                               std::span<const float> weights,
                                                               std::span<const float> output_grad) {
  // One thread per row, as in the forward softmax.
  OSTREL_TRY(Buffers buffers,
             run_single(kCsrSoftmaxBackwardSource, "csr_softmax_backward", indptr.size() - 1, [&](Device& d) {
               return Buffers{upload(d, indptr), upload(d, weights), upload(d, output_grad),
                              float_output(d, weights.size())};
             }));
  return read_floats(*buffers[3], weights.size());
}

// The state is uploaded, updated on the device and copied back. The bias corrections are computed
// on the host by repeated squaring and passed as scalars.
AcceleratorResult<void> adamw_step(std::span<float> parameters, std::span<float> first_moment,
                                   std::span<float> second_moment, std::span<const float> gradients,
                                   std::uint64_t step, float learning_rate, float weight_decay) {
  // Steps above 2147483647 are computed as 2147483647.
  const std::uint64_t s = std::min<std::uint64_t>(step, 2147483647);
  const auto [bc1, bc2] = common::adam_corrections_by_squaring(0.9f, 0.999f, s);
  // One thread per parameter.
  OSTREL_TRY(Buffers buffers, run_single(kAdamWSource, "adamw", parameters.size(), [&](Device& d) {
               return Buffers{upload(d, std::span<const float>(parameters)),
                              upload(d, std::span<const float>(first_moment)),
                              upload(d, std::span<const float>(second_moment)),
                              upload(d, gradients),
                              scalar(d, learning_rate),
                              scalar(d, weight_decay),
                              scalar(d, bc1),
                              scalar(d, bc2)};
             }));
  // The caller's arrays change only once the dispatch has completed.
  copy_floats(*buffers[0], parameters);
  copy_floats(*buffers[1], first_moment);
  copy_floats(*buffers[2], second_moment);
  return {};
}

AcceleratorResult<std::vector<float>> layer_norm(std::span<const float> values, std::uint64_t rows,
                                                 std::uint64_t width, std::span<const float> gamma,
                                                 std::span<const float> beta) {
  // One thread per row. Width is the only scalar, so values is read as rows x width.
  OSTREL_TRY(Buffers buffers, run_single(kLayerNormSource, "layer_norm", rows, [&](Device& d) {
               return Buffers{upload(d, values), upload(d, gamma), upload(d, beta), float_output(d, values.size()),
                              scalar(d, u32(width))};
             }));
  return read_floats(*buffers[3], values.size());
}

// ---- scalar graphs and tanh-MLP training ----

ScalarGraphSchedule build_level_schedule(std::span<const std::uint8_t> opcodes, std::span<const std::uint32_t> left,
                                         std::span<const std::uint32_t> right) {
  const std::size_t n = opcodes.size();
  std::vector<std::uint32_t> depth(n, 0);
  std::vector<std::uint32_t> level_sizes(1, 0);  // level 0 stays empty
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t op = opcodes[i];
    if (op < 2) continue;
    // An operand's depth is read when its user is reached, so operands need lower indices; a later
    // operand still counts as depth 0.
    std::uint32_t d = depth[left[i]] + 1;
    if (op == 2 || op == 3 || op == 4 || op == 10) d = std::max(d, depth[right[i]] + 1);
    depth[i] = d;
    if (level_sizes.size() <= d) level_sizes.resize(d + 1, 0);
    ++level_sizes[d];
  }
  ScalarGraphSchedule result;
  result.level_offsets.resize(level_sizes.size());
  std::uint32_t at = 0;
  // Offsets are the prefix sums of the level sizes, and the last level ends at the schedule
  // length.
  for (std::size_t k = 0; k < level_sizes.size(); ++k) {
    result.level_offsets[k] = at;
    at += level_sizes[k];
  }
  result.schedule.resize(at);
  std::vector<std::uint32_t> next(result.level_offsets);
  for (std::size_t i = 0; i < n; ++i)
    if (opcodes[i] >= 2) result.schedule[next[depth[i]]++] = u32(i);
  return result;
}

namespace {

// One encoder per non-empty level; the schedule offset is slot 5 bound at
// byte offset 4k, so `schedule_offset` reads level_offsets[k].
void add_levels(std::vector<Dispatch>& dispatches, const ScalarGraphSchedule& schedule,
                const std::shared_ptr<Pipeline>& pipeline, const Buffers& bindings, bool backward) {
  const std::size_t levels = schedule.level_count();
  for (std::size_t step = 1; step < levels; ++step) {
    const std::size_t k = backward ? levels - step : step;
    const std::size_t c = schedule.level_size(k);
    if (c == 0) continue;
    Dispatch dispatch = grid_1d(pipeline, bindings, c);
    // Only the level-offset binding moves; every other buffer starts at byte 0.
    dispatch.offsets.assign(bindings.size(), 0);
    dispatch.offsets[5] = 4 * static_cast<std::uint64_t>(k);
    dispatches.push_back(std::move(dispatch));
  }
}

// Turns spans and vectors alike into byte views for fill_reusable_buffer.
template <class T>
std::span<const std::byte> bytes(std::span<const T> values) {
  return std::as_bytes(values);
}

template <class T>
std::span<const std::byte> bytes(const std::vector<T>& values) {
  return std::as_bytes(std::span<const T>(values));
}

}  // namespace

AcceleratorResult<std::vector<float>> scalar_graph(ScalarGraphView graph) {
  // The pool is pushed before the context is taken and lives until the function returns.
  const auto pool = platform().push_autorelease_pool();
  // The schedule is rebuilt on every call from the graph's opcodes and operands.
  const ScalarGraphSchedule schedule = build_level_schedule(graph.opcodes, graph.left, graph.right);
  const std::size_t n = graph.initial_values.size();
  return with_thread_context(
      thread_slots().scalar_graph, build_scalar_graph_context,
      [&](MetalScalarGraphContext& context) -> AcceleratorResult<std::vector<float>> {
        Device& device = *context.device;
        auto& slots = context.buffers;
        // The values buffer in slot 0 starts at the initial values, and the level kernels write
        // node results into it in place.
        const Buffers bindings{fill_reusable_buffer(device, slots[0], bytes(graph.initial_values)),
                               fill_reusable_buffer(device, slots[1], bytes(graph.opcodes)),
                               fill_reusable_buffer(device, slots[2], bytes(graph.left)),
                               fill_reusable_buffer(device, slots[3], bytes(graph.right)),
                               fill_reusable_buffer(device, slots[4], bytes(schedule.schedule)),
                               fill_reusable_buffer(device, slots[5], bytes(schedule.level_offsets))};
        std::vector<Dispatch> dispatches;
        add_levels(dispatches, schedule, context.pipeline, bindings, false);
        // All levels go in one submission, and the call waits for it.
        context.queue->run_and_wait(dispatches);
        std::vector<float> values = read_floats(*bindings[0], n);
        // Any NaN or infinity among the node values, leaves included, turns the whole result into
        // an error.
        if (!all_finite(values))
          return std::unexpected(AcceleratorError::device("Metal scalar-graph inference produced a non-finite value"));
        return values;
      });
}

// One submission runs the forward levels, the backward levels, a gather of node gradients into
// parameter gradients, and the AdamW update. Only the loss and the checked optimizer state come
// back to the caller.
AcceleratorResult<float> scalar_graph_train_step(ScalarGraphView graph, std::span<const std::uint32_t> parameter_ids,
                                                 std::uint64_t loss, std::span<float> parameters,
                                                 std::span<float> first_moment, std::span<float> second_moment,
                                                 std::uint64_t step, float learning_rate, float weight_decay) {
  const auto pool = platform().push_autorelease_pool();
  const ScalarGraphSchedule schedule = build_level_schedule(graph.opcodes, graph.left, graph.right);
  const std::size_t n = graph.initial_values.size();
  const std::size_t p = parameters.size();
  // The forward pass runs at the parameters, whatever the given values of
  // the parameter leaves.
  std::vector<float> start(graph.initial_values.begin(), graph.initial_values.end());
  // Parameter leaves are the nodes with opcode 1.
  for (std::size_t i = 0; i < n; ++i)
    if (graph.opcodes[i] == 1) start[i] = parameters[parameter_ids[i]];
  // The gradient seed is 1 at the loss node and 0 elsewhere, uploaded as the starting
  // accumulation.
  std::vector<float> node_gradients(n, 0.0f);
  node_gradients[loss] = 1.0f;
  // Zeros for the gather kernel to sum into.
  const std::vector<float> parameter_gradients(p, 0.0f);
  // Floating-point powers of the step, in 32-bit floats.
  const float step32 = static_cast<float>(step);
  // Bias corrections are computed as 1 - beta^step and passed to the kernel as the scalars in
  // slots 14 and 15.
  const float first_correction = 1.0f - std::pow(0.9f, step32);
  const float second_correction = 1.0f - std::pow(0.999f, step32);
  return with_thread_context(
      thread_slots().scalar_graph_training, build_scalar_graph_training_context,
      [&](MetalScalarGraphTrainingContext& context) -> AcceleratorResult<float> {
        Device& device = *context.device;
        auto& slots = context.buffers;
        auto fill = [&](std::size_t slot, std::span<const std::byte> data) {
          return fill_reusable_buffer(device, slots[slot], data);
        };
        // Views a single float as bytes for the scalar slots.
        auto one = [](const float& value) { return std::as_bytes(std::span<const float>(&value, 1)); };
        const Buffers b{fill(0, bytes(start)),
                        fill(1, bytes(graph.opcodes)),
                        fill(2, bytes(graph.left)),
                        fill(3, bytes(graph.right)),
                        fill(4, bytes(schedule.schedule)),
                        fill(5, bytes(schedule.level_offsets)),
                        fill(6, bytes(node_gradients)),
                        fill(7, bytes(parameter_ids)),
                        fill(8, bytes(parameter_gradients)),
                        fill(9, bytes(std::span<const float>(parameters))),
                        fill(10, bytes(std::span<const float>(first_moment))),
                        fill(11, bytes(std::span<const float>(second_moment))),
                        fill(12, one(learning_rate)),
                        fill(13, one(weight_decay)),
                        fill(14, one(first_correction)),
                        fill(15, one(second_correction))};
        std::vector<Dispatch> dispatches;
        // Forward and backward share slots 0 to 5, so the level offsets sit in slot 5 for both;
        // backward also binds the node gradients.
        add_levels(dispatches, schedule, context.evaluate_pipeline, {b[0], b[1], b[2], b[3], b[4], b[5]}, false);
        add_levels(dispatches, schedule, context.backward_pipeline, {b[0], b[1], b[2], b[3], b[4], b[5], b[6]}, true);
        // The gather runs one thread per node and binds the opcodes, parameter ids, node gradients
        // and parameter gradients; AdamW below runs one thread per parameter.
        dispatches.push_back(grid_1d(context.gather_pipeline, {b[1], b[7], b[6], b[8]}, n));
        dispatches.push_back(grid_1d(context.adamw_pipeline, {b[9], b[10], b[11], b[8], b[12], b[13], b[14], b[15]}, p));
        context.queue->run_and_wait(dispatches);
        float loss_value;
        // Slot 0 holds the node values after the forward levels, and the loss is copied out at
        // byte offset loss * 4.
        std::memcpy(&loss_value, b[0]->contents() + loss * sizeof(float), sizeof(float));
        // The state is checked before it reaches the caller: a refused step
        // leaves the caller's parameters and moments as they were.
        const std::vector<float> new_parameters = read_floats(*b[9], p);
        const std::vector<float> new_first = read_floats(*b[10], p);
        const std::vector<float> new_second = read_floats(*b[11], p);
        if (!all_finite(new_parameters) || !all_finite(new_first) || !all_finite(new_second))
          return std::unexpected(AcceleratorError::device("Metal scalar-graph optimizer produced non-finite state"));
        std::copy(new_parameters.begin(), new_parameters.end(), parameters.begin());
        std::copy(new_first.begin(), new_first.end(), first_moment.begin());
        std::copy(new_second.begin(), new_second.end(), second_moment.begin());
        // The loss is the forward value at the parameters as they were before this update.
        return loss_value;
      });
}

// Copies the parameters out only after the whole run; a failed context build leaves them as they
// were.
AcceleratorResult<void> train_tanh_mlp(MatrixView<const float> inputs, std::span<const float> targets,
                                       std::uint64_t hidden_size, std::uint64_t epochs, float learning_rate,
                                       std::span<float> parameters, const TanhMlpTrainingOptions& options) {
  // The kernel trains the plain squared error; the log-loss, decay and offset
  // forms run on the CPU and WebGPU paths only for now.
  if (options.loss != TanhMlpLoss::SquaredError || options.weight_decay != 0.0f || !options.offsets.empty())
    return std::unexpected(AcceleratorError::not_implemented(
        "Metal tanh-MLP training supports only squared error without weight decay or offsets"));
  // The kernel counts epochs in 32 bits: a larger count would run its low
  // 32 bits only.
  if (epochs > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(AcceleratorError::invalid_argument(
        "Metal tanh-MLP training takes at most 4294967295 epochs in one call"));
  OSTREL_TRY(MetalKernelContext context,
             build_context(kernel_cache(), kTanhMlpSource, "train_tanh_mlp_f32", kTanhMlpTexts));
  const std::size_t input_size = inputs.columns();
  Device& device = *context.device;
  // The parameters go into binding 2, which is read back below as the trained parameters.
  const Buffers buffers{upload_rows(device, inputs),
                        upload(device, targets),
                        upload(device, std::span<const float>(parameters)),
                        scalar(device, u32(inputs.rows())),
                        scalar(device, u32(input_size)),
                        scalar(device, u32(hidden_size)),
                        scalar(device, u32(epochs)),
                        scalar(device, learning_rate)};
  // The updates are sequential: one thread does the whole training.
  Dispatch dispatch = grid_1d(context.pipeline, buffers, 1);
  // The call waits until every epoch has run on the device.
  run_one(*context.queue, dispatch);
  copy_floats(*buffers[2], parameters);
  return {};
}

}  // namespace ostrel::accelerator::metal
