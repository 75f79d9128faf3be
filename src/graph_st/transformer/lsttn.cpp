/*
 * Evaluates and trains the long-history patch encoder of the graph transformer. Three private
 * kernels (a dense product, a row layer norm and a row softmax) each pick the accelerator through
 * runs_accelerated or fall back to a 64-bit CPU loop. encode_node_patches chains them into four
 * encoder layers for one node, and frozen_long_history_cache runs that encoder for every node on
 * the pool. masked_subseries_pretraining_step rebuilds the same encoder on a scalar tape with
 * dropout, adds a one-layer decoder that reconstructs masked patches, and applies the summed chunk
 * gradients in one AdamW update.
 */
#include "graph_st/transformer/lsttn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "accelerator/operations.hpp"
#include "common/pool.hpp"
#include "common/result.hpp"
#include "graph_st/csr.hpp"
#include "graph_st/tape/tape.hpp"
#include "graph_st/transformer/layer.hpp"
#include "graph_st/transformer/optimizer.hpp"

namespace ostrel::graph_st {

namespace {

using Flat = std::vector<double>;

// y = b + x W on the CPU with the summation order of dense_rows (bias, then
// inputs ascending), so results are identical. Outputs go in blocks of 8 and
// 4 whose sums stay in registers across the inputs.
template <std::size_t B>
inline void lsttn_dense_block(const double* __restrict xr, const double* __restrict w, const double* __restrict b,
                              std::size_t inputs, std::size_t outputs, std::size_t i0, double* __restrict yr) {
  // B accumulators, one per output in the block; each starts at its bias so the sum order matches
  // dense_rows.
  double acc[B];
  for (std::size_t j = 0; j < B; ++j) acc[j] = b[i0 + j];
  for (std::size_t k = 0; k < inputs; ++k) {
    const double xk = xr[k];
    // Row k of the row-major inputs x outputs weight, offset to this block's first output.
    const double* __restrict wk = w + k * outputs + i0;
    for (std::size_t j = 0; j < B; ++j) acc[j] += xk * wk[j];
  }
  for (std::size_t j = 0; j < B; ++j) yr[i0 + j] = acc[j];
}

// target_clones builds AVX-512, AVX2 and baseline versions and picks one at load time. Because
// each output is summed in the same order in every version, the results do not depend on which one
// runs.
__attribute__((target_clones("avx512f", "avx2", "default"))) void lsttn_dense_cpu(
    const double* __restrict x, std::size_t count, const double* __restrict w, const double* __restrict b,
    std::size_t inputs, std::size_t outputs, double* __restrict y) {
  for (std::size_t r = 0; r < count; ++r) {
    const double* __restrict xr = x + r * inputs;
    double* __restrict yr = y + r * outputs;
    std::size_t i = 0;
    // The blocks split the outputs without changing any output's sum: 13 outputs run as one block
    // of 8, one of 4 and one single.
    for (; i + 8 <= outputs; i += 8) lsttn_dense_block<8>(xr, w, b, inputs, outputs, i, yr);
    for (; i + 4 <= outputs; i += 4) lsttn_dense_block<4>(xr, w, b, inputs, outputs, i, yr);
    for (; i < outputs; ++i) lsttn_dense_block<1>(xr, w, b, inputs, outputs, i, yr);
  }
}

// The encoder's dense products: the service through dense_rows above its
// gate, the loop above otherwise.
GraphResult<void> lsttn_dense(std::span<const double> x, std::size_t count, std::span<const double> w,
                              std::span<const double> b, std::size_t inputs, std::size_t outputs,
                              const ComputeBackendSelection* backend, Flat& y) {
  // y is sized before either path, so both write into a buffer of count x outputs values.
  y.resize(count * outputs);
  // The multiply-add count is saturated, so a huge product compares as the maximum instead of
  // wrapping below the gate.
  if (runs_accelerated(backend, saturating_mul(saturating_mul(count, inputs), outputs)))
    return dense_rows_into(x, count, w, b, inputs, outputs, backend, y);
  lsttn_dense_cpu(x.data(), count, w.data(), b.data(), inputs, outputs, y.data());
  return {};
}

// Layer norm of `count` rows of `width` values stored flat, gain at
// values[offset], bias after it.
GraphResult<Flat> lsttn_layer_norm_flat(std::span<const double> values, std::uint64_t offset, const Flat& x,
                                        std::size_t count, std::size_t width, const ComputeBackendSelection* backend) {
  Flat out(count * width);
  // A width of 0 gives an empty result (count x 0 values) and avoids dividing by the width below.
  if (width == 0) return out;
  const double* gain = values.data() + offset;
  const double* bias = gain + width;
  if (runs_accelerated(backend, saturating_mul(count, width))) {
    // The accelerated path works in 32-bit floats, so its outputs are rounded to float precision
    // before being widened back into out.
    std::vector<float> v(x.begin(), x.end());
    std::vector<float> g(gain, gain + width);
    std::vector<float> b(bias, bias + width);
    auto r = accelerator::layer_norm(*backend, v, count, width, g, b);
    if (!r) return std::unexpected(backend_error_to_graph_error(r.error()));
    std::copy(r->begin(), r->end(), out.begin());
    return out;
  }
  const double w = static_cast<double>(width);
  for (std::size_t r = 0; r < count; ++r) {
    const double* row = x.data() + r * width;
    // -0.0 is the exact additive identity, so the first addition returns row[0] unchanged.
    double sum = -0.0;
    for (std::size_t i = 0; i < width; ++i) sum += row[i];
    const double mean = sum / w;
    double sq = 0.0;
    for (std::size_t i = 0; i < width; ++i) sq += (row[i] - mean) * (row[i] - mean);
    // The 1e-5 inside the root keeps a constant row finite: its variance is 0, sd is about
    // 0.00316, and every output equals the bias.
    const double sd = std::sqrt(sq / w + 1e-5);
    double* y = out.data() + r * width;
    for (std::size_t i = 0; i < width; ++i) y[i] = (row[i] - mean) / sd * gain[i] + bias[i];
  }
  return out;
}

// Row softmax of count x count scores scaled by `scale`, in place.
GraphResult<void> lsttn_attention_softmax(Flat& s, std::size_t count, double scale,
                                          const ComputeBackendSelection* backend) {
  // Saturating, so a count whose square overflows 64 bits still reads as too large for the 32-bit
  // check below.
  const std::uint64_t cells = saturating_mul(count, count);
  if (runs_accelerated(backend, cells)) {
    if (cells > std::numeric_limits<std::uint32_t>::max())
      return graph_invalid("attention matrix exceeds u32 CSR limits");
    std::vector<std::uint32_t> offsets(count + 1);
    // Dense CSR offsets, one row of count cells each: count 3 gives 0, 3, 6, 9.
    for (std::size_t r = 0; r <= count; ++r) offsets[r] = static_cast<std::uint32_t>(r * count);
    std::vector<float> logits(s.size());
    // The scale is applied before narrowing to float; the CPU path below applies it inside the
    // exponent instead.
    for (std::size_t k = 0; k < s.size(); ++k) logits[k] = static_cast<float>(s[k] * scale);
    auto r = accelerator::csr_row_softmax(*backend, offsets, logits);
    if (!r) return std::unexpected(backend_error_to_graph_error(r.error()));
    std::copy(r->begin(), r->end(), s.begin());
    return {};
  }
  for (std::size_t r = 0; r < count; ++r) {
    double* row = s.data() + r * count;
    double m = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < count; ++j)
      if (!std::isnan(row[j]) && row[j] > m) m = row[j];
    double sum = -0.0;
    for (std::size_t j = 0; j < count; ++j) {
      row[j] = std::exp(row[j] * scale - m * scale);
      sum += row[j];
    }
    // fmax ignores a NaN sum, so a row holding a NaN divides by the floor.
    const double denom = std::fmax(sum, 1e-12);
    for (std::size_t j = 0; j < count; ++j) row[j] /= denom;
  }
  return {};
}

// Splits count x width flat values back into count rows of width values each.
std::vector<std::vector<double>> lsttn_unflatten(const Flat& x, std::size_t count, std::size_t width) {
  std::vector<std::vector<double>> out(count);
  for (std::size_t r = 0; r < count; ++r)
    out[r].assign(x.begin() + static_cast<std::ptrdiff_t>(r * width),
                  x.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
  return out;
}

}  // namespace

GraphResult<std::vector<std::vector<double>>> layer_norm_rows(std::span<const double> values, std::uint64_t offset,
                                                              std::span<const std::vector<double>> rows,
                                                              const ComputeBackendSelection* backend) {
  // An empty input returns no rows and never reaches rows[0].
  if (rows.empty()) return std::vector<std::vector<double>>{};
  // The first row sets the width for all rows, and any longer row is cut to it.
  const std::size_t width = rows[0].size();
  Flat x;
  x.reserve(rows.size() * width);
  for (const auto& r : rows) {
    // Rows are one width by contract; a shorter one is padded so nothing reads past it.
    for (std::size_t i = 0; i < width; ++i) x.push_back(i < r.size() ? r[i] : 0.0);
  }
  OSTREL_TRY(Flat y, lsttn_layer_norm_flat(values, offset, x, rows.size(), width, backend));
  return lsttn_unflatten(y, rows.size(), width);
}

std::vector<std::vector<double>> add_value_rows(std::span<const std::vector<double>> a,
                                                std::span<const std::vector<double>> b) {
  // Extra rows in the longer input and extra values in the longer row are dropped.
  const std::size_t n = std::min(a.size(), b.size());
  std::vector<std::vector<double>> out(n);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t w = std::min(a[r].size(), b[r].size());
    out[r].resize(w);
    for (std::size_t i = 0; i < w; ++i) out[r][i] = a[r][i] + b[r][i];
  }
  return out;
}

GraphResult<std::vector<std::vector<double>>> encode_node_patches(
    const TrainableGraphTransformerState& state, const GraphTransformerParameterLayout& layout,
    std::span<const std::vector<double>> rows, std::uint64_t d, std::uint64_t pw, std::uint64_t n_patches,
    std::uint64_t n_pos, std::uint64_t node, const ComputeBackendSelection* backend) {
  (void)d;
  const std::size_t h = state.hidden;
  const std::size_t count = n_patches;
  const std::size_t heads = state.attention_heads;
  const std::span<const double> p(state.parameters);
  // No patches means no rows, so nothing is embedded or encoded.
  if (count == 0) return std::vector<std::vector<double>>{};

  // Patch embedding plus positions, scaled by sqrt(H).
  Flat x(count * h);
  const double root_h = std::sqrt(static_cast<double>(h));
  const std::size_t o34 = layout[34], o32 = layout[32];
  for (std::size_t q = 0; q < count; ++q) {
    // Positions wrap when patches outnumber n_pos: with n_pos 9, patch 10 uses position 1.
    const std::size_t pos = (q % n_pos) * h;
    for (std::size_t i = 0; i < h; ++i) {
      // Tensor 34 holds pw x H weights followed by an H bias at pw·H; the inputs are this node's
      // values at the patch's pw time rows.
      double e = p[o34 + pw * h + i];
      for (std::size_t k = 0; k < pw; ++k) e += p[o34 + k * h + i] * rows[q * pw + k][node];
      x[q * h + i] = root_h * (e + p[o32 + pos + i]);
    }
  }

  const std::size_t m = h * (h + 1);
  const std::size_t ff = h * (8 * h + 5);
  // Scratch buffers are reused across layers and heads; lsttn_dense resizes each output buffer
  // before writing.
  Flat qm, km, vm, qh, kt, vh, scores, head_out, context(count * h), projected, h1, f1, f2;
  // Zero biases for the attention products: count of them for the scores, and H of them cut to the
  // head width for scores x V.
  const Flat zeros_p(count, 0.0), zeros_d(h, 0.0);
  // Four layers, each at offset l·m inside tensors 5, 6, 7 and 37 and at l·ff inside tensor 35.
  // These offsets must match the TapeTransformerLayerSpec bases in the pretraining step, or the
  // frozen encoder reads different weights from the ones trained.
  for (std::size_t l = 0; l < 4; ++l) {
    // Each dense block stores its inw x outw weights first, then outw biases.
    auto dense = [&](const Flat& in, std::size_t base, std::size_t inw, std::size_t outw, Flat& out) {
      return lsttn_dense(in, count, p.subspan(base, inw * outw), p.subspan(base + inw * outw, outw), inw, outw,
                         backend, out);
    };
    OSTREL_TRY_VOID(dense(x, layout[5] + l * m, h, h, qm));
    OSTREL_TRY_VOID(dense(x, layout[6] + l * m, h, h, km));
    OSTREL_TRY_VOID(dense(x, layout[7] + l * m, h, h, vm));
    std::fill(context.begin(), context.end(), 0.0);
    for (std::size_t a = 0; a < heads; ++a) {
      // Heads split H as evenly as integer division allows: H 10 with 3 heads gives [0, 3), [3,
      // 6), [6, 10). With zero heads the loop is skipped and the context stays zero.
      const std::size_t lo = a * h / heads, hi = (a + 1) * h / heads, dh = hi - lo;
      const double scale = 1.0 / std::sqrt(static_cast<double>(dh));
      qh.assign(count * dh, 0.0);
      // K is stored transposed (dh x count), so the dense product of qh with kt yields the count x
      // count scores Q Kᵀ.
      kt.assign(dh * count, 0.0);
      vh.assign(count * dh, 0.0);
      for (std::size_t r = 0; r < count; ++r)
        for (std::size_t c = 0; c < dh; ++c) {
          qh[r * dh + c] = qm[r * h + lo + c];
          kt[c * count + r] = km[r * h + lo + c];
          vh[r * dh + c] = vm[r * h + lo + c];
        }
      OSTREL_TRY_VOID(lsttn_dense(qh, count, kt, zeros_p, dh, count, backend, scores));
      OSTREL_TRY_VOID(lsttn_attention_softmax(scores, count, scale, backend));
      OSTREL_TRY_VOID(
          lsttn_dense(scores, count, vh, std::span<const double>(zeros_d).first(dh), count, dh, backend, head_out));
      for (std::size_t r = 0; r < count; ++r)
        for (std::size_t c = 0; c < dh; ++c) context[r * h + lo + c] = head_out[r * dh + c];
    }
    // Output projection, then a residual add of the layer input before the first norm, making each
    // layer post-norm.
    OSTREL_TRY_VOID(dense(context, layout[37] + l * m, h, h, projected));
    for (std::size_t k = 0; k < x.size(); ++k) projected[k] += x[k];
    // First norm of layer l: gain at 4Hl in tensor 36, bias after it.
    OSTREL_TRY(h1, lsttn_layer_norm_flat(p, layout[36] + 4 * h * l, projected, count, h, backend));
    const std::size_t fb = layout[35] + l * ff;
    OSTREL_TRY_VOID(dense(h1, fb, h, 4 * h, f1));
    // Negative values and NaN both fail the comparison, so both become 0.
    for (double& v : f1) v = v > 0.0 ? v : 0.0;  // NaN maps to 0 too
    // Second feed-forward dense: its weights follow the first dense's 4H² weights and 4H biases,
    // and its H biases follow its own 4H² weights.
    OSTREL_TRY_VOID(lsttn_dense(f1, count, p.subspan(fb + 4 * h * h + 4 * h, 4 * h * h),
                                p.subspan(fb + 8 * h * h + 4 * h, h), 4 * h, h, backend, f2));
    for (std::size_t k = 0; k < f2.size(); ++k) f2[k] += h1[k];
    // Second norm of the layer at 4Hl + 2H; its output becomes the next layer's input x.
    OSTREL_TRY(x, lsttn_layer_norm_flat(p, layout[36] + 4 * h * l + 2 * h, f2, count, h, backend));
  }
  return lsttn_unflatten(x, count, h);
}

GraphResult<FrozenPatchCache> frozen_long_history_cache(const TrainableGraphTransformerState& state,
                                                        std::span<const std::vector<double>> rows,
                                                        std::uint64_t count,
                                                        const ComputeBackendSelection* backend) {
  const GraphTransformerParameterLayout layout = graph_transformer_layout_of(state);
  const std::uint64_t w = graph_transformer_patch_width(state.periodicity);
  // Trailing rows beyond whole patches are ignored: 100 rows with width 12 give 8 patches and
  // leave 4 rows unused.
  const std::uint64_t patches = count / w;
  // Same ceiling as the layout's position count, so the wrap in the encoder stays inside tensor
  // 32.
  const std::uint64_t n_pos = std::max<std::uint64_t>((state.context_window + w - 1) / w, 1);
  const std::size_t nodes = state.nodes;
  if (patches == 0) return FrozenPatchCache(0, nodes, state.hidden);
  FrozenPatchCache cache(patches, nodes, state.hidden);
  // One slot per node, so concurrent tasks never write to the same element.
  std::vector<std::optional<GraphForecastError>> failures(nodes);
  common::parallel_for(nodes, [&](std::size_t node) {
    auto encoded = encode_node_patches(state, layout, rows, count, w, patches, n_pos, node, backend);
    if (!encoded) {
      failures[node] = encoded.error();
      return;
    }
    for (std::size_t q = 0; q < patches; ++q) {
      const std::span<float> row = cache.row(q, node);
      // Each encoded row must be exactly as wide as the cache row; a mismatch throws rather than
      // returning an error.
      if ((*encoded)[q].size() != row.size()) throw std::logic_error("frozen patch encoding of the wrong width");
      std::copy((*encoded)[q].begin(), (*encoded)[q].end(), row.begin());
    }
  });
  // The scan runs after every task has finished, so the reported error does not depend on
  // scheduling order.
  for (auto& f : failures)
    if (f) return std::unexpected(std::move(*f));
  return cache;
}

std::vector<std::uint64_t> pretraining_masked_patches(std::uint64_t steps, std::uint64_t patches) {
  std::vector<std::uint64_t> order(patches);
  for (std::uint64_t k = 0; k < patches; ++k) order[k] = k;
  std::uint64_t x = steps ^ 0x9e3779b97f4a7c15ULL;
  // k runs from patches - 1 down to 1, and each step swaps position k with one drawn from [0, k].
  for (std::uint64_t k = patches; k-- > 1;) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::swap(order[k], order[x % (k + 1)]);
  }
  // At least one patch always stays visible: g 2 masks 1, g 4 masks 3, g 8 masks min(7, 6) = 6,
  // and g 1 masks 0.
  const std::uint64_t masked = patches == 0 ? 0 : std::min(patches - 1, (3 * patches + 3) / 4);
  order.resize(masked);
  // Sorted so the caller can split visible from masked patches in one merge walk.
  std::sort(order.begin(), order.end());
  return order;
}

std::size_t pretraining_chunk_nodes(const ComputeBackendSelection& backend, std::size_t nodes) {
  return std::max<std::size_t>(std::min<std::size_t>(nodes, is_cpu_selection(backend) ? 16 : 32), 1);
}

GraphResult<double> masked_subseries_pretraining_step(TrainableGraphTransformerState& state,
                                                      std::span<const std::vector<double>> rows,
                                                      const ComputeBackendSelection& backend, double learning_rate,
                                                      double weight_decay) {
  const std::uint64_t length = rows.size();
  const std::uint64_t w = graph_transformer_patch_width(state.periodicity);
  // Checked before any state is read for training, so a rejected window leaves the state
  // untouched.
  if (length % w != 0)
    return graph_invalid(
        fmt::format("LSTTN long-history window length {} must be divisible by patch width {}", length, w));
  const std::uint64_t g = length / w;
  // Two patches guarantee at least one visible and one masked patch.
  if (g < 2) return graph_invalid("LSTTN masked-subseries pretraining requires at least two patches");

  const GraphTransformerParameterLayout layout = graph_transformer_layout_of(state);
  const std::size_t n = state.nodes, h = state.hidden;
  const std::uint64_t n_pos = std::max<std::uint64_t>((state.context_window + w - 1) / w, 1);
  const std::uint64_t m = h * (h + 1);
  const double zero = state.normalized_zero;

  // The mask depends only on the step counter and g, so repeating a step number repeats the mask.
  const std::vector<std::uint64_t> masked = pretraining_masked_patches(state.steps, g);
  std::vector<std::uint64_t> visible;
  // A merge walk that relies on masked being sorted: each q either matches the next masked entry
  // or is visible.
  for (std::uint64_t q = 0, j = 0; q < g; ++q) {
    if (j < masked.size() && masked[j] == q) {
      ++j;
      continue;
    }
    visible.push_back(q);
  }

  std::uint64_t counted = 0;
  // Only masked targets away from the normalised zero count, matching the skip in the
  // reconstruction loop below.
  for (std::uint64_t q : masked)
    for (std::uint64_t t = 0; t < w; ++t)
      for (std::size_t i = 0; i < n; ++i)
        if (std::fabs(rows[q * w + t][i] - zero) > 1e-12) ++counted;
  // The loss weight is 1 / counted, floored at one target: 3 masked patches x 12 rows x 5 nodes
  // with 30 zeros gives 1 / 150.
  const double weight = 1.0 / static_cast<double>(std::max<std::uint64_t>(counted, 1));

  const bool cpu = is_cpu_selection(backend);
  const std::size_t chunk = pretraining_chunk_nodes(backend, n);
  const std::uint64_t s = state.steps;
  const double root_h = std::sqrt(static_cast<double>(h));
  std::vector<double> gradient(state.parameters.size(), 0.0);
  double total = 0.0;
  // One tape and adjoint buffer for every chunk: cleared, not freed.
  ScalarTape tape(!cpu);
  std::vector<double> adjoint;

  for (std::size_t begin = 0; begin < n; begin += chunk) {
    OSTREL_TRY_VOID(check_graph_interrupt());
    const std::size_t end = std::min(n, begin + chunk);
    // Each chunk restarts on an empty tape, so the parameter leaves are recreated for it.
    tape.clear(!cpu);
    const NodeVector leaves = tape_parameter_leaves(tape, state.parameters);
    TapeIndex sum = tape_constant(tape, 0.0);
    const TapeIndex weight_node = tape_constant(tape, weight);
    for (std::size_t i = begin; i < end; ++i) {
      // Visible patch tokens.
      NodeList tokens;
      tokens.reserve(visible.size());
      for (std::uint64_t q : visible) {
        NodeVector token(h);
        for (std::size_t u = 0; u < h; ++u) {
          // Same embedding as encode_node_patches: weights and bias from tensor 34, position from
          // tensor 32, scaled by sqrt(H).
          TapeIndex e = leaves[layout[34] + w * h + u];
          for (std::uint64_t k = 0; k < w; ++k) {
            const TapeIndex c = tape_constant(tape, rows[q * w + k][i]);
            e = tape_add(tape, e, tape_mul(tape, leaves[layout[34] + k * h + u], c));
          }
          e = tape_add(tape, e, leaves[layout[32] + (q % n_pos) * h + u]);
          e = tape_mul(tape, e, tape_constant(tape, root_h));
          // Dropout at 0.1. The key mixes the node and step, and the element index mixes unit and
          // patch, so visible tokens get their own draws per element.
          token[u] = tape_dropout(tape, e, static_cast<std::uint64_t>(i) ^ s, u + q * h, true, 0.1);
        }
        tokens.push_back(std::move(token));
      }
      // Encoder.
      for (std::uint64_t l = 0; l < 4; ++l) {
        TapeTransformerLayerSpec spec;
        spec.query_base = layout[5] + l * m;
        spec.key_base = layout[6] + l * m;
        spec.value_base = layout[7] + l * m;
        spec.output_base = layout[37] + l * m;
        spec.feed_forward_base = layout[35] + l * h * (8 * h + 5);
        spec.norm_base = layout[36] + l * 4 * h;
        spec.hidden = h;
        spec.heads = state.attention_heads;
        // The layer seed mixes node, step and layer index, so each encoder layer draws
        // differently.
        spec.seed = ((static_cast<std::uint64_t>(i) << 16) ^ s) ^ l;
        tokens = tape_transformer_layer(tape, leaves, tokens, spec);
      }
      // Encoder-to-decoder projection.
      const TapeIndex root = tape_constant(tape, root_h);
      NodeList decoder_in;
      decoder_in.reserve(g);
      for (const NodeVector& token : tokens) {
        // Tensor 38 projects each encoded visible token before the decoder, again scaled by
        // sqrt(H).
        NodeVector projected = tape_dense(tape, leaves, layout[38], h, h, token);
        for (TapeIndex& v : projected) v = tape_mul(tape, v, root);
        decoder_in.push_back(std::move(projected));
      }
      // Mask tokens.
      for (std::uint64_t q : masked) {
        NodeVector token(h);
        for (std::size_t u = 0; u < h; ++u) {
          // A mask token is the learned tensor-31 vector plus the masked patch's own position, so
          // the decoder knows which patch to fill.
          TapeIndex e = tape_add(tape, leaves[layout[31] + u], leaves[layout[32] + (q % n_pos) * h + u]);
          e = tape_dropout(tape, e, (static_cast<std::uint64_t>(i) << 32) ^ s, u + q * h, true, 0.1);
          token[u] = tape_mul(tape, e, root);
        }
        decoder_in.push_back(std::move(token));
      }
      TapeTransformerLayerSpec dec;
      dec.query_base = layout[39];
      dec.key_base = layout[40];
      dec.value_base = layout[41];
      dec.output_base = layout[42];
      dec.feed_forward_base = layout[43];
      dec.norm_base = layout[44];
      dec.hidden = h;
      dec.heads = state.attention_heads;
      dec.seed = (static_cast<std::uint64_t>(i) << 48) ^ s;
      // Decoder input is all visible tokens followed by the masked ones in sorted order; the
      // reconstruction loop below indexes from visible.size() on that basis.
      const NodeList decoded = tape_transformer_layer(tape, leaves, decoder_in, dec);
      // Reconstruction of the masked patches.
      for (std::size_t r = 0; r < masked.size(); ++r) {
        const NodeVector& token = decoded[visible.size() + r];
        for (std::uint64_t t = 0; t < w; ++t) {
          const double y = rows[masked[r] * w + t][i];
          if (std::fabs(y - zero) <= 1e-12) continue;
          // Tensor 33 holds w rows of H weights, row t at t·H, followed by one bias per time
          // offset at H·w.
          TapeIndex pred = leaves[layout[33] + h * w + t];
          for (std::size_t u = 0; u < h; ++u)
            pred = tape_add(tape, pred, tape_mul(tape, leaves[layout[33] + t * h + u], token[u]));
          TapeIndex d = tape_add(tape, pred, tape_constant(tape, -y));
          d = tape_mul(tape, d, tape_constant(tape, state.target_scale));
          TapeIndex term = tape_mul(tape, d, d);
          // sqrt(d² + 1e-12) smooths |d| near zero, keeping the gradient finite: d 0 gives 1e-6,
          // and d 1 gives about 1.
          term = tape_sqrt(tape, tape_add(tape, term, tape_constant(tape, 1e-12)));
          sum = tape_add(tape, sum, tape_mul(tape, weight_node, term));
        }
      }
    }
    std::vector<double> chunk_gradient;
    if (cpu) {
      total += tape.value(sum);
      // On the CPU the tape is evaluated here and reuses the adjoint buffer across chunks;
      // otherwise the service returns both the loss and the gradient.
      chunk_gradient = tape_gradient(tape, sum, state.parameters.size(), adjoint);
    } else {
      OSTREL_TRY(TapeLossGradient result, accelerator_tape_gradient(tape, backend, sum, state.parameters.size()));
      total += result.loss;
      chunk_gradient = std::move(result.gradient);
    }
    // Chunk gradients are summed, not averaged, because the shared weight already normalises over
    // all masked targets.
    for (std::size_t k = 0; k < gradient.size(); ++k) gradient[k] += chunk_gradient[k];
  }
  // The only write to the state, made after every chunk has succeeded, so an error in any chunk
  // leaves the parameters and moments as they were.
  OSTREL_TRY_VOID(apply_graph_transformer_adamw(state, gradient, backend, learning_rate, weight_decay));
  return total;
}

}  // namespace ostrel::graph_st
