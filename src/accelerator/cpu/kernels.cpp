/*
 * CPU reference versions of the compute operations: free functions that take views and spans, then
 * return fresh vectors or update the caller's spans in place. The CSR kernels share one layout:
 * indptr has nodes+1 entries, row r owns edges indptr[r] to indptr[r+1], and values hold batches
 * of nodes x channels floats. Scalar-graph inference and the training step share evaluate_nodes,
 * which computes nodes in index order; the training step then walks the nodes backward and passes
 * the summed gradients to the shared Adam step. Diffusion and its backward pass split rows or
 * batches over common::for_blocks, while the checksum and tanh-MLP training poll for a user
 * interrupt.
 */
#include "accelerator/cpu/kernels.hpp"

#include <cmath>
#include <limits>

#include "common/adam.hpp"
#include "common/interrupt.hpp"
#include "common/pool.hpp"

namespace ostrel::accelerator::cpu {
namespace {

// The nearest f32 to 1e-12: lower clamp of denominators and square roots.
constexpr float kTiny = 1e-12f;

// Maximum that ignores a NaN operand (gives the other).
inline float max_ignoring_nan(float a, float b) { return std::fmax(a, b); }

}  // namespace

// Each element is 1.5x + 0.5x in f32 (i = 3 gives 4.5 + 1.5 = 6) and is widened before the add, so
// the f64 sum sees exactly the f32 element.
AcceleratorResult<double> vector_add_checksum(std::uint64_t n) {
  // -0.0 is the identity of IEEE addition, so the first add returns the element unchanged; n = 0
  // returns -0.0.
  double sum = -0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    // The mask is all ones once every 1048576 iterations, first at i = 1048575, so loops shorter
    // than that never look for an interrupt.
    if ((i & 0xFFFFF) == 0xFFFFF && common::interrupt_requested())
      return std::unexpected(AcceleratorError::interrupted());
    const float x = static_cast<float>(i);
    const float left = 1.5f * x;
    const float right = 0.5f * x;
    const float element = left + right;
    sum += static_cast<double>(element);
  }
  return sum;
}

// The width comes from means, not from the feature columns, so extra columns are ignored, and each
// row adds its own intercept, so intercepts needs one entry per row. Example: x = (3, 5), means
// (1, 1), weights (2, -1), intercept 0.5 gives (3-1)*2 + (5-1)*(-1) + 0.5 = 0.5.
std::vector<double> affine_scores(MatrixView<const double> features, std::span<const double> means,
                                  std::span<const double> weights, std::span<const double> intercepts) {
  std::vector<double> scores(features.rows());
  const std::size_t width = means.size();
  for (std::size_t r = 0; r < features.rows(); ++r) {
    const double* x = features[r].data();
    double s = -0.0;
    for (std::size_t k = 0; k < width; ++k) s += (x[k] - means[k]) * weights[k];
    scores[r] = s + intercepts[r];
  }
  return scores;
}

// Each pair is scored as the logistic of the f64 dot product of its two rows over all embedding
// columns. A dot of 0 gives 0.5, and a dot below about -709 makes exp overflow to infinity and the
// score 0.
std::vector<double> pair_sigmoid_scores(MatrixView<const float> embeddings, std::span<const RowPair> pairs) {
  std::vector<double> scores(pairs.size());
  // Rows of one block share one width (the shorter of the two).
  const std::size_t width = embeddings.columns();
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const float* a = embeddings[pairs[p].first].data();
    const float* b = embeddings[pairs[p].second].data();
    double dot = -0.0;
    for (std::size_t k = 0; k < width; ++k) dot += static_cast<double>(a[k]) * static_cast<double>(b[k]);
    scores[p] = 1.0 / (std::exp(-dot) + 1.0);
  }
  return scores;
}

namespace {

// One output row: out(c) = sum over the row's edges, in edge order, of
// w * src(c). Small channel counts keep the row in registers.
template <std::size_t C>
inline void diffuse_row_fixed(const std::uint32_t* idx, const float* w, std::uint32_t e0, std::uint32_t e1,
                              const float* batch, float* dst) {
  // Zero-initialised, so a row with no edges writes zeros.
  float acc[C] = {};
  for (std::uint32_t e = e0; e < e1; ++e) {
    const float weight = w[e];
    // idx[e] is a node within the same batch, and its C channels start at idx[e] * C.
    const float* src = batch + static_cast<std::size_t>(idx[e]) * C;
    for (std::size_t c = 0; c < C; ++c) acc[c] = acc[c] + weight * src[c];
  }
  for (std::size_t c = 0; c < C; ++c) dst[c] = acc[c];
}

// The same sum as the fixed form, with a run-time channel count and written straight into dst.
// __restrict promises the compiler that dst and src never overlap, and the callers pass separate
// input and output vectors.
inline void diffuse_row_any(const std::uint32_t* idx, const float* w, std::uint32_t e0, std::uint32_t e1,
                            const float* batch, float* __restrict dst, std::size_t ch) {
  for (std::size_t c = 0; c < ch; ++c) dst[c] = 0.0f;
  for (std::uint32_t e = e0; e < e1; ++e) {
    const float weight = w[e];
    const float* __restrict src = batch + static_cast<std::size_t>(idx[e]) * ch;
    for (std::size_t c = 0; c < ch; ++c) dst[c] = dst[c] + weight * src[c];
  }
}

// rows counts batches times nodes. Flat row i is node i % nodes of batch i / nodes: it uses that
// node's edges, and its sources lie in that batch's block of values.
template <class Row>
void diffuse(std::span<const std::uint32_t> indptr, std::size_t nodes, std::size_t ch, std::size_t rows,
             const float* values, float* out, Row&& row) {
  // Output rows are independent; each sums its own edges in order.
  constexpr std::size_t kRowBlock = 2048;
  common::for_blocks(rows, kRowBlock, [&](std::size_t begin, std::size_t end) {
    // Batch and node are found with one division per block and then stepped, so no row pays a
    // division. Example: nodes = 3 and begin = 7 give batch 2, node 1; the next rows are batch 2
    // node 2, then batch 3 node 0.
    std::size_t b = begin / nodes;
    std::size_t r = begin % nodes;
    for (std::size_t i = begin; i < end; ++i) {
      row(indptr[r], indptr[r + 1], values + b * nodes * ch, out + i * ch);
      if (++r == nodes) {
        r = 0;
        ++b;
      }
    }
  });
}

}  // namespace

// Every batch is diffused over the same graph, and values.size() is taken as batches * nodes *
// channels. The empty case returns before any division by the channel count.
std::vector<float> csr_diffusion(std::span<const std::uint32_t> indptr, std::span<const std::uint32_t> indices,
                                 std::span<const float> weights, std::uint64_t channels,
                                 std::span<const float> values) {
  std::vector<float> out(values.size());
  if (values.empty()) return out;
  // indptr must hold at least one entry, since nodes is its size minus one.
  const std::size_t nodes = indptr.size() - 1;
  const std::size_t ch = channels;
  // Example: 24 values with 4 channels are 6 rows; with 3 nodes that is 2 batches.
  const std::size_t rows = values.size() / ch;  // batches * nodes
  const std::uint32_t* idx = indices.data();
  const float* w = weights.data();
  // The template lambda fixes C at compile time so diffuse_row_fixed can keep the row in an array.
  // Calls need the explicit operator() form because C cannot be deduced.
  auto fixed = [&]<std::size_t C>() {
    diffuse(indptr, nodes, ch, rows, values.data(), out.data(),
            [&](std::uint32_t e0, std::uint32_t e1, const float* batch, float* dst) {
              diffuse_row_fixed<C>(idx, w, e0, e1, batch, dst);
            });
  };
  switch (ch) {
    case 1: fixed.template operator()<1>(); break;
    case 2: fixed.template operator()<2>(); break;
    case 3: fixed.template operator()<3>(); break;
    case 4: fixed.template operator()<4>(); break;
    case 8: fixed.template operator()<8>(); break;
    case 16: fixed.template operator()<16>(); break;
    // Other channel counts take the run-time loop, which adds in the same edge and channel order.
    default:
      diffuse(indptr, nodes, ch, rows, values.data(), out.data(),
              [&](std::uint32_t e0, std::uint32_t e1, const float* batch, float* dst) {
                diffuse_row_any(idx, w, e0, e1, batch, dst, ch);
              });
  }
  return out;
}

// The forward pass is out[b,r] = sum over the edges e of row r of w[e] * values[b, indices[e]].
// The value gradient therefore scatters w[e] * grad[b,r] back onto node indices[e], and the
// gradient of edge e is the dot of grad[b,r] with values[b, indices[e]], summed over batches. Both
// results start at zero, and empty values returns them that way.
CsrDiffusionGradients csr_diffusion_backward(std::span<const std::uint32_t> indptr,
                                             std::span<const std::uint32_t> indices,
                                             std::span<const float> weights, std::uint64_t channels,
                                             std::span<const float> values, std::span<const float> output_grad) {
  CsrDiffusionGradients result{std::vector<float>(values.size(), 0.0f), std::vector<float>(weights.size(), 0.0f)};
  if (values.empty()) return result;
  const std::size_t nodes = indptr.size() - 1;
  const std::size_t ch = channels;
  const std::size_t batches = values.size() / (nodes * ch);
  // The value gradient scatters within one batch, so batches run in
  // parallel and each keeps the (row, edge, channel) order.
  common::for_blocks(batches, 1, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0; b < b1; ++b) {
      const std::size_t base = b * nodes * ch;
      float* vg = result.value_grad.data() + base;
      for (std::size_t r = 0; r < nodes; ++r) {
        const float* g = output_grad.data() + base + r * ch;
        for (std::uint32_t e = indptr[r]; e < indptr[r + 1]; ++e) {
          // Several edges can name the same source node, so adds into dst stay on one thread per
          // batch.
          float* dst = vg + static_cast<std::size_t>(indices[e]) * ch;
          const float w = weights[e];
          for (std::size_t c = 0; c < ch; ++c) dst[c] = dst[c] + w * g[c];
        }
      }
    }
  });
  // Each edge's weight gradient sums over batches, then channels, in order;
  // edges are independent, so rows run in parallel blocks.
  constexpr std::size_t kRowBlock = 2048;
  common::for_blocks(nodes, kRowBlock, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      for (std::uint32_t e = indptr[r]; e < indptr[r + 1]; ++e) {
        const std::size_t s = static_cast<std::size_t>(indices[e]) * ch;
        float wg = 0.0f;
        for (std::size_t b = 0; b < batches; ++b) {
          const float* g = output_grad.data() + (b * nodes + r) * ch;
          const float* v = values.data() + b * nodes * ch + s;
          for (std::size_t c = 0; c < ch; ++c) wg = wg + g[c] * v[c];
        }
        // Each edge is written once, by the block that owns its row, so no two blocks share a
        // slot.
        result.weight_grad[e] = wg;
      }
    }
  });
  return result;
}

// Runs row by row on one thread. Subtracting the row maximum keeps every exp at most 1, and the
// exponential is computed twice rather than stored. Example: logits (1, 2) give m = 2, s = e^-1 +
// 1 ≈ 1.368 and out ≈ (0.269, 0.731). A row with no edges writes nothing.
std::vector<float> csr_row_softmax(std::span<const std::uint32_t> indptr, std::span<const float> logits) {
  std::vector<float> out(logits.size());
  for (std::size_t r = 0; r + 1 < indptr.size(); ++r) {
    const std::uint32_t e0 = indptr[r], e1 = indptr[r + 1];
    float m = -std::numeric_limits<float>::infinity();
    for (std::uint32_t e = e0; e < e1; ++e) m = std::fmax(m, logits[e]);
    float s = 0.0f;
    for (std::uint32_t e = e0; e < e1; ++e) s = s + std::exp(logits[e] - m);
    for (std::uint32_t e = e0; e < e1; ++e) out[e] = std::exp(logits[e] - m) / s;
  }
  return out;
}

// weights are the forward softmax outputs y, and each row's gradient is y * (g - sum of y * g).
// Example: y = (0.5, 0.5) and g = (1, 0) give d = 0.5 and out = (0.25, -0.25).
std::vector<float> csr_row_softmax_backward(std::span<const std::uint32_t> indptr, std::span<const float> weights,
                                            std::span<const float> output_grad) {
  std::vector<float> out(weights.size());
  for (std::size_t r = 0; r + 1 < indptr.size(); ++r) {
    const std::uint32_t e0 = indptr[r], e1 = indptr[r + 1];
    float d = 0.0f;
    for (std::uint32_t e = e0; e < e1; ++e) d = d + weights[e] * output_grad[e];
    for (std::uint32_t e = e0; e < e1; ++e) out[e] = (output_grad[e] - d) * weights[e];
  }
  return out;
}

namespace {

// The two Adam steps of the kernels, both in f32 with bias corrections by
// repeated squaring. The AdamW operation adds the decay to the gradient, as
// its WGSL and Metal kernels do; the scalar-graph training step adds it to
// the normalised step and squares the gradient before scaling it, as its
// Metal kernel does.
constexpr common::AdamRule<float> kAdamWOperation{0.9f, 0.1f, 0.999f, 0.001f, 1e-8f, common::AdamDecay::Gradient};
constexpr common::AdamRule<float> kScalarGraphAdam{0.9f, 0.1f, 0.999f, 0.001f, 1e-8f, common::AdamDecay::BesideStep,
                                                   common::AdamSquare::SquareFirst};

// Nodes are computed in ascending index in v, which holds every node's value. An operand must have
// a lower index to be read after it is computed; a higher one is read at its initial value.
// Constants and parameters keep the value already in v, and an opcode outside the switch writes 0.
void evaluate_nodes(ScalarGraphView graph, std::vector<float>& v) {
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto op = static_cast<ScalarOpcode>(graph.opcodes[i]);
    if (op == ScalarOpcode::Constant || op == ScalarOpcode::Parameter) continue;
    const float a = v[graph.left[i]];
    // Only two-operand nodes read the right operand; a unary node's right
    // index may hold anything.
    auto b = [&] { return v[graph.right[i]]; };
    float out = 0.0f;
    switch (op) {
      case ScalarOpcode::Add: out = a + b(); break;
      case ScalarOpcode::Multiply: out = a * b(); break;
      // The denominator is raised to at least kTiny, so zero, negative and NaN denominators all
      // divide by 1e-12. The same clamp guards the square root below.
      case ScalarOpcode::Divide: out = a / max_ignoring_nan(b(), kTiny); break;
      case ScalarOpcode::Tanh: out = std::tanh(a); break;
      case ScalarOpcode::Exp: out = std::exp(a); break;
      case ScalarOpcode::Sqrt: out = std::sqrt(max_ignoring_nan(a, kTiny)); break;
      case ScalarOpcode::Sin: out = std::sin(a); break;
      // For a below about -88, exp(-a) overflows f32 to infinity and the result is 0.
      case ScalarOpcode::Sigmoid: out = 1.0f / (std::exp(-a) + 1.0f); break;
      case ScalarOpcode::Maximum: out = max_ignoring_nan(a, b()); break;
      case ScalarOpcode::Copy: out = a; break;
      default: break;
    }
    v[i] = out;
  }
}

}  // namespace

// Returns every node's value, leaves included, in node order.
std::vector<float> scalar_graph(ScalarGraphView graph) {
  std::vector<float> v(graph.initial_values.begin(), graph.initial_values.end());
  evaluate_nodes(graph, v);
  return v;
}

// Runs a forward pass at the caller's parameters, then reverse-mode gradients over the nodes, then
// one Adam update of all parameters. It returns the loss from before the update. parameter_ids is
// indexed by node, and only Parameter nodes read it.
float scalar_graph_train_step(ScalarGraphView graph, std::span<const std::uint32_t> parameter_ids,
                              std::uint64_t loss, std::span<float> parameters, std::span<float> first_moment,
                              std::span<float> second_moment, std::uint64_t step, float learning_rate,
                              float weight_decay) {
  const std::size_t n = graph.initial_values.size();
  std::vector<float> v(graph.initial_values.begin(), graph.initial_values.end());
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<ScalarOpcode>(graph.opcodes[i]) == ScalarOpcode::Parameter) v[i] = parameters[parameter_ids[i]];
  evaluate_nodes(graph, v);
  const float loss_value = v[loss];

  std::vector<float> g(n, 0.0f);
  std::vector<float> p(parameters.size(), 0.0f);
  g[loss] = 1.0f;
  // Descending index is reverse topological order when operands precede their users, so g[j] is
  // complete before node j passes it on. The unsigned j-- > 0 form stops after j = 0.
  for (std::size_t j = n; j-- > 0;) {
    const float G = g[j];
    const std::uint32_t a = graph.left[j];
    const std::uint32_t b = graph.right[j];
    switch (static_cast<ScalarOpcode>(graph.opcodes[j])) {
      case ScalarOpcode::Constant: break;
      // Parameter nodes that share an id add into the same gradient.
      case ScalarOpcode::Parameter: p[parameter_ids[j]] += G; break;
      case ScalarOpcode::Add:
        g[a] += G;
        g[b] += G;
        break;
      case ScalarOpcode::Multiply:
        // When a and b are the same node (x * x), both adds hit one slot: G*x + G*x = 2xG, the
        // derivative of x squared.
        g[a] += v[b] * G;
        g[b] += G * v[a];
        break;
      case ScalarOpcode::Divide: {
        // Uses the forward pass's clamped denominator, so d(a/d)/db = -a/d^2 is taken at that d.
        const float d = max_ignoring_nan(v[b], kTiny);
        g[a] += G / d;
        g[b] -= G * v[a] / (d * d);
        break;
      }
      // The derivatives of tanh, exp and sigmoid come from the node's own output: 1 - y^2, y and
      // y(1 - y).
      case ScalarOpcode::Tanh: g[a] += G * (1.0f - v[j] * v[j]); break;
      case ScalarOpcode::Exp: g[a] += G * v[j]; break;
      case ScalarOpcode::Sqrt: g[a] += G / (max_ignoring_nan(v[j], kTiny) * 2.0f); break;
      case ScalarOpcode::Sin: g[a] += G * std::cos(v[a]); break;
      case ScalarOpcode::Sigmoid: g[a] += G * v[j] * (1.0f - v[j]); break;
      case ScalarOpcode::Maximum:
        // Ties go to the left operand.
        if (v[b] <= v[a])
          g[a] += G;
        else
          g[b] += G;
        break;
      case ScalarOpcode::Copy: g[a] += G; break;
    }
  }

  // The bias corrections depend only on the step, so they are computed once for all parameters.
  const auto c = common::adam_corrections_by_squaring(0.9f, 0.999f, step);
  for (std::size_t k = 0; k < parameters.size(); ++k)
    common::adam_step<kScalarGraphAdam>(parameters[k], first_moment[k], second_moment[k], p[k], learning_rate,
                                        weight_decay, c);
  return loss_value;
}

// Applies the shared Adam update element by element, with decay added to the gradient. The moment
// spans are updated in place and must be as long as parameters.
void adamw_step(std::span<float> parameters, std::span<float> first_moment, std::span<float> second_moment,
                std::span<const float> gradients, std::uint64_t step, float learning_rate, float weight_decay) {
  const auto c = common::adam_corrections_by_squaring(0.9f, 0.999f, step);
  for (std::size_t k = 0; k < parameters.size(); ++k)
    common::adam_step<kAdamWOperation>(parameters[k], first_moment[k], second_moment[k], gradients[k],
                                       learning_rate, weight_decay, c);
}

// Each row is normalised with its mean and population variance (divided by width, not width - 1),
// both summed left to right in f32, with 1e-5 inside the square root. Example: x = (1, 3) gives
// mean 2, variance 1 and divisor sqrt(1.00001), so y ≈ (-1, 1) before gamma and beta.
std::vector<float> layer_norm(std::span<const float> values, std::uint64_t rows, std::uint64_t width,
                              std::span<const float> gamma, std::span<const float> beta) {
  std::vector<float> out(values.size());
  const float w = static_cast<float>(width);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* x = values.data() + r * width;
    float* y = out.data() + r * width;
    float sum = 0.0f;
    for (std::size_t j = 0; j < width; ++j) sum = sum + x[j];
    const float mean = sum / w;
    float sq = 0.0f;
    for (std::size_t j = 0; j < width; ++j) {
      const float d = x[j] - mean;
      sq = sq + d * d;
    }
    const float var = sq / w;
    const float d = std::sqrt(var + 1e-5f);
    for (std::size_t j = 0; j < width; ++j) y[j] = (x[j] - mean) / d * gamma[j] + beta[j];
  }
  return out;
}

// Per-sample gradient descent on one tanh hidden layer with a scalar output. parameters holds W1
// (hidden x inputs, row-major), then b1, w2 and b2. With hidden 2 and 3 inputs, W1 is at 0..5, b1
// at 6..7, w2 at 8..9 and b2 at 10, 11 floats in all.
AcceleratorResult<void> train_tanh_mlp(MatrixView<const float> inputs, std::span<const float> targets,
                                       std::uint64_t hidden_size, std::uint64_t epochs, float learning_rate,
                                       std::span<float> parameters, const TanhMlpTrainingOptions& options) {
  const std::size_t h = hidden_size;
  const std::size_t w = inputs.columns();
  float* W1 = parameters.data();
  float* b1 = W1 + h * w;
  float* w2 = b1 + h;
  float& b2 = w2[h];
  const bool log_loss = options.loss == TanhMlpLoss::LogLoss;
  const float decay = options.weight_decay;
  // The plain squared-error form keeps its own update order (scaled error
  // first), so its results stay what they were before the options existed.
  const bool plain = !log_loss && decay == 0.0f;
  // A unit's activation is computed once per sample: a unit's row and bias
  // change only after its own activation has been used.
  std::vector<float> act(h);
  for (std::uint64_t epoch = 0; epoch < epochs; ++epoch) {
    // Checked once per epoch; returning here leaves the parameters as they were after the last
    // full epoch.
    if (common::interrupt_requested()) return std::unexpected(AcceleratorError::interrupted());
    for (std::size_t s = 0; s < inputs.rows(); ++s) {
      const float* x = inputs[s].data();
      // b2 is read once per sample, and its update below starts from this value.
      const float b2_read = b2;
      float out = b2_read;
      for (std::size_t k = 0; k < h; ++k) {
        const float* row = W1 + k * w;
        // The first product is taken before the bias is added, and the rest follow in column
        // order. This order fixes the rounding, and it needs at least one input column.
        float z = row[0] * x[0] + b1[k];
        for (std::size_t i = 1; i < w; ++i) z = z + row[i] * x[i];
        act[k] = std::tanh(z);
        out = out + act[k] * w2[k];
      }
      // Offsets shift only the prediction, so the error below is measured at the shifted output.
      if (!options.offsets.empty()) out = out + options.offsets[s];
      if (plain) {
        // Example: out = 0.5, target 0 and learning rate 0.1 give e = 1 and t = 0.1, so b2 drops
        // by 0.1 and w2[k] by 0.1 * a.
        const float e = 2.0f * (out - targets[s]);
        const float t = learning_rate * e;
        b2 = b2_read - t;
        // Units use the error fixed above and their own old output weight.
        for (std::size_t k = 0; k < h; ++k) {
          const float a = act[k];
          const float o = w2[k];
          w2[k] = o - t * a;
          // The backward signal uses the old output weight o, read before w2[k] was overwritten.
          const float delta = (1.0f - a * a) * (e * o) * learning_rate;
          b1[k] = b1[k] - delta;
          float* row = W1 + k * w;
          for (std::size_t i = 0; i < w; ++i) row[i] = row[i] - x[i] * delta;
        }
        continue;
      }
      // The host loop's form: error, then per unit the decayed output
      // weight, the hidden row and bias, then the output bias.
      const float e = log_loss ? 1.0f / (1.0f + std::exp(-out)) - targets[s] : 2.0f * (out - targets[s]);
      for (std::size_t k = 0; k < h; ++k) {
        const float a = act[k];
        const float o = w2[k];
        // Decay scales w2 and the W1 rows, but not b1 or b2.
        w2[k] = o - learning_rate * (decay * o + e * a);
        const float delta = (1.0f - a * a) * e * o;
        b1[k] = b1[k] - learning_rate * delta;
        float* row = W1 + k * w;
        // row[i] on the right is the old value, so the decay applies to the weight as it was
        // before this step.
        for (std::size_t i = 0; i < w; ++i) row[i] = row[i] - learning_rate * (decay * row[i] + x[i] * delta);
      }
      // The output bias moves last, starting from the value read before the units were updated.
      b2 = b2_read - learning_rate * e;
    }
  }
  return {};
}

}  // namespace ostrel::accelerator::cpu
