/*
 * Runs the DCRNN cell on flat row-major buffers. diffusion builds per-node features from the input
 * and its repeated products with the forward and reverse graphs. cell encodes those features and
 * the previous hidden state with the two input-major matrices, then applies tanh in place. readout
 * copies features, then hidden values, into one row per node. The lane forms always run on the CPU
 * and advance kLanes samples at once, interleaved per value. A cell call leaves scratch.features
 * holding the diffusion of its input, so a readout after it needs no second diffusion. The kernel
 * keeps references to the graphs and backend it was built from.
 */
#include "graph_st/dcrnn/kernel.hpp"

#include <cmath>
#include <limits>

#include "accelerator/operations.hpp"
#include "common/pool.hpp"
#include "graph_st/dcrnn/tanh.hpp"

namespace ostrel::graph_st::dcrnn_detail {

namespace {

// `rows` (out rows of in values) laid out input-major: w[k * out + i] = rows[i][k].
std::vector<double> input_major(const std::vector<std::vector<double>>& rows, std::size_t in) {
  // Short rows leave their missing inputs at zero, and values past `in` are dropped; for example,
  // 2 rows of 3 inputs put rows[1][2] at w[2 * 2 + 1] = w[5].
  const std::size_t out = rows.size();
  std::vector<double> w(in * out, 0.0);
  for (std::size_t i = 0; i < out; ++i)
    for (std::size_t k = 0; k < in && k < rows[i].size(); ++k) w[k * out + i] = rows[i][k];
  return w;
}

// The hot loops, compiled for AVX-512, AVX2 and the baseline and chosen at run
// time; all do the same IEEE operations in the same order (nothing is
// fused), so they give the same bits.
// The one-sample cell splits its nodes into blocks run in parallel from this
// many nodes on (the sequential runs over the history wait on it).
constexpr std::size_t kParallelNodes = 1024;
// Nodes per parallel block; 1024 nodes make four blocks of 256.
constexpr std::size_t kNodeBlock = 256;

#define OSTREL_GRAPH_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

OSTREL_GRAPH_CLONES void tanh_array(const double* in, double* out, std::size_t n) { cell_tanh_array(in, out, n); }

// Each lane of acc starts at zero and adds the row's edges in stored order, so every lane sums
// what the scalar row loop in diffuse sums, in the same order.
OSTREL_GRAPH_CLONES void lane_matvec(const std::uint64_t* indptr, const std::uint64_t* indices, const double* data,
                                     std::size_t n, const Lanes* in, Lanes* out) {
  for (std::size_t i = 0; i < n; ++i) {
    Lanes acc = Lanes{} + 0.0;
    for (std::uint64_t e = indptr[i]; e < indptr[i + 1]; ++e) acc += data[e] * in[indices[e]];
    out[i] = acc;
  }
}

// e = f W_enc, r = hid W_rec (both from zero, inputs in ascending order),
// then e = e + 0.35 r.
OSTREL_GRAPH_CLONES void lane_dense(std::size_t n, std::size_t d, std::size_t h, const Lanes* features,
                                    const Lanes* hidden, const double* enc_t, const double* rec_t, Lanes* enc,
                                    Lanes* rec) {
  // Per node, both products start from zero vectors and add inputs in ascending k, which matches
  // the order of dense_rows_into on one sample, so each lane gets the one-sample bits.
  for (std::size_t i = 0; i < n; ++i) {
    const Lanes* f = features + i * d;
    const Lanes* hid = hidden + i * h;
    Lanes* e = enc + i * h;
    Lanes* r = rec + i * h;
    for (std::size_t u = 0; u < h; ++u) e[u] = Lanes{} + 0.0;
    for (std::size_t k = 0; k < d; ++k) {
      const double* w = enc_t + k * h;
      for (std::size_t u = 0; u < h; ++u) e[u] += f[k] * w[u];
    }
    for (std::size_t u = 0; u < h; ++u) r[u] = Lanes{} + 0.0;
    for (std::size_t k = 0; k < h; ++k) {
      const double* w = rec_t + k * h;
      for (std::size_t u = 0; u < h; ++u) r[u] += hid[k] * w[u];
    }
    // Written in place over e, so enc ends holding the pre-tanh sum that cell_lanes passes to
    // tanh_array.
    for (std::size_t u = 0; u < h; ++u) e[u] = e[u] + 0.35 * r[u];
  }
}

}  // namespace

// The backend decides per product size: diffusion uses K * N, and the lane form is allowed only
// when neither the N * D * H encoder product nor the N * H * H recurrent product would be
// accelerated either.
DcrnnKernel::DcrnnKernel(const DcrnnConfig& config, std::size_t node_count,
                         const std::vector<std::vector<double>>& encoder_weights,
                         const std::vector<std::vector<double>>& recurrent_weights, const CsrAdjacency& adjacency,
                         const CsrAdjacency& reverse_adjacency)
    : n_(node_count),
      k_(config.diffusion_steps),
      h_(config.hidden_size),
      d_(dcrnn_diffusion_width(config)),
      forward_(adjacency),
      reverse_(reverse_adjacency),
      backend_(config.backend),
      accelerated_diffusion_(runs_accelerated(&config.backend, saturating_mul(k_, n_))),
      lanes_supported_(!accelerated_diffusion_ &&
                       !runs_accelerated(&config.backend, saturating_mul(saturating_mul(n_, d_), h_)) &&
                       !runs_accelerated(&config.backend, saturating_mul(saturating_mul(n_, h_), h_))),
      encoder_t_(input_major(encoder_weights, d_)),
      recurrent_t_(input_major(recurrent_weights, h_)),
      zero_bias_(h_, 0.0) {
  // 32-bit graph copies are built only for the accelerated path; otherwise they stay default and
  // diffuse never reads them.
  if (accelerated_diffusion_) {
    forward_narrow_ = narrow_graph_of(adjacency);
    reverse_narrow_ = narrow_graph_of(reverse_adjacency);
  }
}

DcrnnKernel::Scratch DcrnnKernel::scratch() const {
  Scratch s;
  s.term.resize(n_);
  s.next.resize(n_);
  s.features.resize(n_ * d_);
  s.encoded.resize(n_ * h_);
  s.recurrent.resize(n_ * h_);
  return s;
}

// Computes one product out = A * in for a single graph and never fails on the CPU path.
GraphResult<void> DcrnnKernel::diffuse(const CsrAdjacency& graph, const NarrowGraph& narrow_graph,
                                       std::span<const double> in, std::span<double> out) const {
  if (!accelerated_diffusion_) {
    if (n_ < kParallelNodes) {
      csr_matvec(graph, in, out);
      return {};
    }
    // Rows are independent: blocks of nodes in parallel, each row summed in
    // stored order as csr_matvec does.
    common::for_blocks(n_, kNodeBlock, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        double acc = 0.0;
        for (std::uint64_t e = graph.indptr[i]; e < graph.indptr[i + 1]; ++e) acc += graph.data[e] * in[graph.indices[e]];
        out[i] = acc;
      }
    });
    return {};
  }
  // The service works in float, so inputs are narrowed here and results widened back; its values
  // can differ from the CPU sum.
  const std::vector<float> values(in.begin(), in.end());
  auto r = accelerator::csr_diffusion(backend_, narrow_graph.indptr, narrow_graph.indices, narrow_graph.weights, 1,
                                      values);
  if (!r) return std::unexpected(backend_error_to_graph_error(r.error()));
  // Entries past the returned size are set to zero, so out is always fully written.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i < r->size() ? static_cast<double>((*r)[i]) : 0.0;
  return {};
}

GraphResult<void> DcrnnKernel::diffusion(std::span<const double> x, Scratch& s) const {
  const std::size_t n = n_, d = d_;
  double* f = s.features.data();
  // Column 0 holds the input itself and the last column the constant 1, which acts as the
  // readout's bias feature.
  for (std::size_t i = 0; i < n; ++i) {
    f[i * d] = x[i];
    f[i * d + d - 1] = 1.0;
  }
  // Forward terms at columns 1..K, reverse terms at K+1..2K, each from x.
  for (int direction = 0; direction < 2; ++direction) {
    const CsrAdjacency& g = direction == 0 ? forward_ : reverse_;
    const NarrowGraph& ng = direction == 0 ? forward_narrow_ : reverse_narrow_;
    // Each direction restarts from x, and the swap makes term the latest product, so column k
    // holds A^k x; with K = 2, forward products fill columns 1 and 2 and reverse ones fill columns
    // 3 and 4.
    std::copy(x.begin(), x.begin() + n, s.term.begin());
    for (std::size_t k = 1; k <= k_; ++k) {
      OSTREL_TRY_VOID(diffuse(g, ng, s.term, s.next));
      const std::size_t column = direction * k_ + k;
      for (std::size_t i = 0; i < n; ++i) f[i * d + column] = s.next[i];
      std::swap(s.term, s.next);
    }
  }
  return {};
}

GraphResult<void> DcrnnKernel::cell(std::span<double> hidden, std::span<const double> x, Scratch& s) const {
  OSTREL_TRY_VOID(diffusion(x, s));
  // This branch is taken only when nothing is accelerated, which is why it passes no backend to
  // dense_rows_into; each block touches only its own rows of hidden and scratch.
  if (n_ >= kParallelNodes && lanes_supported_) {
    // Everything after the diffusion is per node: blocks of nodes in
    // parallel, with the same operations as below.
    common::for_blocks(n_, kNodeBlock, [&](std::size_t begin, std::size_t end) {
      const std::size_t rows = end - begin;
      const auto f = std::span<const double>(s.features).subspan(begin * d_, rows * d_);
      const auto hid = std::span<double>(hidden).subspan(begin * h_, rows * h_);
      const auto enc = std::span<double>(s.encoded).subspan(begin * h_, rows * h_);
      const auto rec = std::span<double>(s.recurrent).subspan(begin * h_, rows * h_);
      (void)dense_rows_into(f, rows, encoder_t_, zero_bias_, d_, h_, nullptr, enc);
      (void)dense_rows_into(hid, rows, recurrent_t_, zero_bias_, h_, h_, nullptr, rec);
      for (std::size_t i = 0; i < rows * h_; ++i) enc[i] = enc[i] + 0.35 * rec[i];
      tanh_array(enc.data(), hid.data(), rows * h_);
    });
    return {};
  }
  // Here the products may go to the compute service, and their failure is returned; hidden is read
  // into s.recurrent before tanh replaces it.
  OSTREL_TRY_VOID(dense_rows_into(s.features, n_, encoder_t_, zero_bias_, d_, h_, &backend_, s.encoded));
  OSTREL_TRY_VOID(dense_rows_into(hidden, n_, recurrent_t_, zero_bias_, h_, h_, &backend_, s.recurrent));
  const std::size_t count = n_ * h_;
  for (std::size_t i = 0; i < count; ++i) s.encoded[i] = s.encoded[i] + 0.35 * s.recurrent[i];
  tanh_array(s.encoded.data(), hidden.data(), count);
  return {};
}

void DcrnnKernel::readout(std::span<const double> hidden, const Scratch& s, std::span<double> out,
                          std::size_t stride) const {
  // With a stride wider than D + H, the padding at the end of each row is left untouched.
  const std::size_t w = stride == 0 ? d_ + h_ : stride;
  for (std::size_t i = 0; i < n_; ++i) {
    double* row = out.data() + i * w;
    const double* f = s.features.data() + i * d_;
    const double* hid = hidden.data() + i * h_;
    for (std::size_t k = 0; k < d_; ++k) row[k] = f[k];
    for (std::size_t k = 0; k < h_; ++k) row[d_ + k] = hid[k];
  }
}

// Every buffer is kLanes times its one-sample size.
DcrnnKernel::LaneScratch DcrnnKernel::lane_scratch() const {
  LaneScratch s;
  s.term.resize(n_ * kLanes);
  s.next.resize(n_ * kLanes);
  s.features.resize(n_ * d_ * kLanes);
  s.encoded.resize(n_ * h_ * kLanes);
  s.recurrent.resize(n_ * h_ * kLanes);
  return s;
}

namespace {
// The vector's size is a multiple of kLanes, and the Lanes type asks only for 8-byte alignment, as
// the vector gives.
Lanes* lanes(std::vector<double>& v) { return reinterpret_cast<Lanes*>(v.data()); }
}  // namespace

void DcrnnKernel::diffusion_lanes(const double* x_values, LaneScratch& s) const {
  const std::size_t n = n_, d = d_;
  // x holds N lane vectors, node i at x[i], which is the i * kLanes + lane layout.
  const Lanes* x = reinterpret_cast<const Lanes*>(x_values);
  Lanes* f = lanes(s.features);
  const Lanes one = Lanes{} + 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    f[i * d] = x[i];
    f[i * d + d - 1] = one;
  }
  for (int direction = 0; direction < 2; ++direction) {
    const CsrAdjacency& g = direction == 0 ? forward_ : reverse_;
    std::copy(x_values, x_values + n * kLanes, s.term.begin());
    for (std::size_t k = 1; k <= k_; ++k) {
      lane_matvec(g.indptr.data(), g.indices.data(), g.data.data(), n, lanes(s.term), lanes(s.next));
      const std::size_t column = direction * k_ + k;
      const Lanes* next = lanes(s.next);
      for (std::size_t i = 0; i < n; ++i) f[i * d + column] = next[i];
      std::swap(s.term, s.next);
    }
  }
}

// Always on the CPU and cannot fail; lane_dense reads hidden into s.recurrent before tanh writes
// hidden.
void DcrnnKernel::cell_lanes(double* hidden, const double* x, LaneScratch& s) const {
  diffusion_lanes(x, s);
  lane_dense(n_, d_, h_, lanes(s.features), reinterpret_cast<const Lanes*>(hidden), encoder_t_.data(),
             recurrent_t_.data(), lanes(s.encoded), lanes(s.recurrent));
  // Elementwise, so the interleaved layout needs no untangling: N * H * kLanes values in, the same
  // count out.
  tanh_array(s.encoded.data(), hidden, n_ * h_ * kLanes);
}

// There is no stride default here; the stride must be at least D + H. Lane values are read every
// kLanes doubles.
void DcrnnKernel::readout_lane(const double* hidden, const LaneScratch& s, std::size_t lane, std::span<double> out,
                               std::size_t stride) const {
  const std::size_t w = stride;
  for (std::size_t i = 0; i < n_; ++i) {
    double* row = out.data() + i * w;
    const double* f = s.features.data() + i * d_ * kLanes + lane;
    const double* hid = hidden + i * h_ * kLanes + lane;
    for (std::size_t k = 0; k < d_; ++k) row[k] = f[k * kLanes];
    for (std::size_t k = 0; k < h_; ++k) row[d_ + k] = hid[k * kLanes];
  }
}

}  // namespace ostrel::graph_st::dcrnn_detail
