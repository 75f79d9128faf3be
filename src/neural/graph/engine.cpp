// The shared GraphSAGE engine: forward pass, link training and the backward
// pass, for any number of relations (a homogeneous layer is one relation).
//
// Orders that fix the bits:
// - Aggregation: each node's mean adds its neighbours' rows, each times the
//   f32 reciprocal of the list length, in list order.
// - Dense: the compute service's kernel (bias first, inputs ascending).
// - Negative draws: sequential, in edge order. The link loss is summed in
//   edge order; the pair scores are computed in parallel and each row of
//   the embedding gradient adds its terms in edge order (edge_loss), which
//   gives the plain sequential loop's bits.
// - Backward: the unit gradient delta = U where the pre-activation is > 0.
//   Weight and bias gradients sum over nodes in fixed blocks whose count
//   depends only on the sizes, blocks added in order. The input gradient of
//   a node is its own term (sum over units ascending) plus, per relation in
//   order, the sum over the nodes that list it (ascending) of
//   (1/deg) * (relation matrix . delta): the same sums the compute service's
//   CSR diffusion backward forms, so both branches give the same bits.
//   The first layer's input gradient is not needed and not computed.
#include "neural/graph/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "accelerator/operations.hpp"
#include "accelerator/workload.hpp"
#include "common/memory.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"
#include "common/size_math.hpp"

namespace ostrel::neural::sage_detail {

namespace acc = accelerator;

namespace {

// Node count per work block in the parallel loops over nodes. Each node's result is computed by
// one thread alone, so the block size does not change any bits.
constexpr std::size_t kNodeBlock = 256;
// Negative draws between interrupt checks.
constexpr std::uint64_t kDrawInterruptStride = std::uint64_t{1} << 16;
// Keeps each probability inside the log away from 0 and 1. For example, p = 1 gives log(1 - 2^-23)
// instead of log(0) = -inf.
constexpr float kEpsilon = 1.1920929e-7f;  // 2^-23

// Split on the sign so exp always gets a non-positive argument. For s = -100, exp(100) would
// overflow float, and here exp(-100) is used instead.
float sigmoid(float s) {
  if (s >= 0.0f) return 1.0f / (1.0f + std::exp(-s));
  const float e = std::exp(s);
  return e / (1.0f + e);
}

// The block matrix of the compute service: row r * n + v holds the columns
// r * n + u for u in list (v, r), each weighted 1/deg; 32-bit offsets.
struct BlockCsr {
  // n * R + 1 offsets; row i spans indptr[i] to indptr[i+1].
  std::vector<std::uint32_t> indptr;
  std::vector<std::uint32_t> indices;
  std::vector<float> weights;
};

// Neighbour lists are node-major (list v * R + r), while the matrix rows are relation-major. For n
// = 3 and R = 2, list (v 1, r 1) is list 3 and becomes row 1 * 3 + 1 = 4, and its neighbour u = 2
// becomes column 5. Sizes that do not fit the 32-bit offsets are refused before anything is built.
NeuralResult<BlockCsr> block_csr(const NeighborLists& nb, std::size_t n, std::size_t R, std::span<const float> inv) {
  const std::uint64_t rows = static_cast<std::uint64_t>(n) * R;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (rows >= kMax || nb.targets.size() > kMax)
    return neural_invalid(fmt::format("a graph of {} neighbour lists and {} neighbours exceeds the 32-bit indices of "
                                      "the compute service",
                                      rows, nb.targets.size()));
  BlockCsr m;
  m.indptr.resize(rows + 1);
  m.indices.reserve(nb.targets.size());
  m.weights.reserve(nb.targets.size());
  m.indptr[0] = 0;
  // Rows are filled in ascending index (r outer, v inner), so each indptr entry is the running
  // count of entries written so far.
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t v = 0; v < n; ++v) {
      const std::size_t list = v * R + r;
      for (std::uint64_t u : nb.list(list)) {
        m.indices.push_back(static_cast<std::uint32_t>(r * n + u));
        m.weights.push_back(inv[list]);
      }
      m.indptr[r * n + v + 1] = static_cast<std::uint32_t>(m.indices.size());
    }
  }
  return m;
}

// The input repeated once per relation (the service's block input).
std::vector<float> repeated(std::span<const float> h, std::size_t R) {
  // Block r of the output holds h again, so column r * n + u of the block matrix reads node u's
  // row.
  std::vector<float> out(h.size() * R);
  for (std::size_t r = 0; r < R; ++r) std::memcpy(out.data() + r * h.size(), h.data(), h.size() * sizeof(float));
  return out;
}

// Lists that name each node: for column r * n + u, the rows v (ascending)
// whose list (v, r) holds u.
NeighborLists reverse_lists(const NeighborLists& nb, std::size_t n, std::size_t R) {
  // A counting sort. It counts how many lists name each column, turns the counts into offsets with
  // a prefix sum, then fills. Because v is visited in ascending order, each column's rows come out
  // ascending, which is the order the backward pass needs. A node listed twice in one list is
  // recorded twice.
  NeighborLists rev;
  rev.offsets.assign(n * R + 1, 0);
  for (std::size_t v = 0; v < n; ++v)
    for (std::size_t r = 0; r < R; ++r)
      for (std::uint64_t u : nb.list(v * R + r)) ++rev.offsets[r * n + u + 1];
  for (std::size_t c = 0; c < n * R; ++c) rev.offsets[c + 1] += rev.offsets[c];
  rev.targets.resize(nb.targets.size());
  // `fill` holds each column's next write position.
  std::vector<std::uint64_t> fill(rev.offsets.begin(), rev.offsets.end() - 1);
  for (std::size_t v = 0; v < n; ++v)
    for (std::size_t r = 0; r < R; ++r)
      for (std::uint64_t u : nb.list(v * R + r)) rev.targets[fill[r * n + u]++] = v;
  return rev;
}

// Degree 3 gives 1/3 as a float. An empty list keeps weight 0, and its aggregated row stays zero.
std::vector<float> inverse_degrees(const NeighborLists& nb) {
  std::vector<float> inv(nb.list_count(), 0.0f);
  common::for_blocks(inv.size(), 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::uint64_t d = nb.offsets[i + 1] - nb.offsets[i];
      if (d > 0) inv[i] = 1.0f / static_cast<float>(d);
    }
  });
  return inv;
}

// A CPU selection is kept as is. An accelerated selection is kept for the dense step only when its
// product of sizes (with R + 1 stacked matrices) is judged large enough. Otherwise the CPU backend
// is chosen for Dense.
NeuralResult<acc::BackendSelection> dense_selection(const acc::BackendSelection& configured, std::size_t n,
                                                    std::size_t R, std::size_t in, std::size_t out) {
  if (configured.selected == "cpu") return configured;
  if (use_service(Route::Auto, configured, {n, R + 1, in, out})) return configured;
  OSTREL_TRY(acc::BackendSelection cpu, acc::select_backend_for_operation("cpu", acc::AcceleratorOperation::Dense));
  return cpu;
}

// One layer's forward step: aggregation, dense, ReLU.
NeuralResult<void> layer_forward(const LayerView& L, std::span<const float> h, std::size_t n, std::size_t R,
                                 const NeighborLists& nb, std::span<const float> inv,
                                 const acc::BackendSelection& selection, Route route, SageLayerCache& lc,
                                 std::vector<float>& act) {
  // `aggregated` holds, per node, R blocks of `in` means, relation r at column r * in. It is kept
  // in `lc` for the backward pass.
  const std::size_t in = L.in;
  const std::size_t out = L.out;
  const std::size_t agg_width = R * in;
  lc.aggregated.assign(n * agg_width, 0.0f);
  // The service returns relation-major rows (r * n + v), which are copied into the node-major
  // layout of the native branch.
  if (use_service(route, selection, {n, R, in})) {
    OSTREL_TRY(BlockCsr m, block_csr(nb, n, R, inv));
    const std::vector<float> values = repeated(h, R);
    OSTREL_TRY(std::vector<float> y, acc::csr_diffusion(selection, m.indptr, m.indices, m.weights, in, values));
    common::for_blocks(n, kNodeBlock, [&](std::size_t b, std::size_t e) {
      for (std::size_t v = b; v < e; ++v)
        for (std::size_t r = 0; r < R; ++r)
          std::memcpy(lc.aggregated.data() + v * agg_width + r * in, y.data() + (r * n + v) * in, in * sizeof(float));
    });
  } else {
    // Each neighbour row is added already multiplied by 1/deg, in list order, instead of summing
    // first and dividing. Both branches depend on this order to give the same bits.
    common::for_blocks(n, kNodeBlock, [&](std::size_t b, std::size_t e) {
      for (std::size_t v = b; v < e; ++v) {
        for (std::size_t r = 0; r < R; ++r) {
          const std::size_t list = v * R + r;
          float* dst = lc.aggregated.data() + v * agg_width + r * in;
          const float w = inv[list];
          const auto members = nb.list(list);
          for (std::size_t i = 0; i < members.size(); ++i) {
            // Fetches the row four neighbours ahead into cache. This is a hint only and does not
            // change any value.
            if (i + 4 < members.size()) __builtin_prefetch(h.data() + members[i + 4] * in);
            const float* src = h.data() + members[i] * in;
            for (std::size_t k = 0; k < in; ++k) dst[k] = dst[k] + src[k] * w;
          }
        }
      }
    });
  }

  // [h[v], aggregated[v]] through [self; relation 0; ...].
  const std::size_t width = in + agg_width;
  // The stacked weights form (R + 1) blocks of in x out: self first, then relations in order. This
  // matches each row of x: [h[v], relation 0 mean, ...]. With in = 2, R = 1 and out = 3, x rows
  // are 4 wide and `stacked` holds 12 floats.
  std::vector<float> stacked((R + 1) * in * out);
  std::memcpy(stacked.data(), L.self, in * out * sizeof(float));
  for (std::size_t r = 0; r < R; ++r)
    std::memcpy(stacked.data() + (r + 1) * in * out, L.relations[r], in * out * sizeof(float));
  std::vector<float> x(n * width);
  common::for_blocks(n, kNodeBlock, [&](std::size_t b, std::size_t e) {
    for (std::size_t v = b; v < e; ++v) {
      std::memcpy(x.data() + v * width, h.data() + v * in, in * sizeof(float));
      std::memcpy(x.data() + v * width + in, lc.aggregated.data() + v * agg_width, agg_width * sizeof(float));
    }
  });
  // The dense step may run on the CPU backend even when aggregation ran on the service.
  OSTREL_TRY(const acc::BackendSelection sel, dense_selection(selection, n, R, in, out));
  OSTREL_TRY(acc::Matrix<float> y, acc::dense_layer(sel, acc::MatrixView<const float>(x.data(), n, width), stacked,
                                                    std::span<const float>(L.bias, out)));
  if (y.rows() != n) return neural_invalid("dense layer returned another row count");
  // Releases the stacked input before the activation is allocated.
  x = {};
  // The layer's output block is kept as the pre-activation cache.
  lc.pre_activation = std::move(y).release();
  act.resize(n * out);
  const float* z = lc.pre_activation.data();
  common::for_blocks(n, kNodeBlock, [&](std::size_t b, std::size_t e) {
    // ReLU: values that are zero, negative or NaN become 0.
    for (std::size_t i = b * out; i < e * out; ++i) act[i] = z[i] > 0.0f ? z[i] : 0.0f;
  });
  return {};
}

// Sorted membership.
bool contains(std::span<const std::uint64_t> set, std::uint64_t x) { return std::binary_search(set.begin(), set.end(), x); }

// Expects a sorted, duplicate-free set and returns its first gap from 0. {0, 1, 3} gives 2, and
// {0, 1, 2} gives 3. When all values lie below n and the set holds fewer than n of them, that gap
// lies below n.
std::uint64_t smallest_absent(std::span<const std::uint64_t> set) {
  std::uint64_t i = 0;
  for (std::uint64_t x : set) {
    if (x != i) return i;
    ++i;
  }
  return i;
}

}  // namespace

// The draw is first rounded to double, so for r above 2^53 the index is taken from the rounded
// value. A double at 2^64 cannot be cast to uint64_t, so its remainder is formed from (2^64 - 1) %
// n + 1. For n = 3 that is (0 + 1) % 3 = 1. n must be nonzero.
std::uint64_t draw_index(std::uint64_t r, std::uint64_t n) {
  // fmod of two integer-valued doubles is exact, so it equals the integer
  // remainder of the rounded draw (which may round up to 2^64).
  const double x = static_cast<double>(r);
  if (x >= 0x1p64) return ((~std::uint64_t{0}) % n + 1) % n;
  return static_cast<std::uint64_t>(x) % n;
}

// Draws until one falls outside the sorted `set`, at most 32 times, and then takes the smallest
// absent id. The number of draws this uses depends on the set, so all later draws depend on every
// earlier one, which forces sequential drawing.
std::uint64_t draw_negative(std::span<const std::uint64_t> set, std::uint64_t n, common::SplitMix64& rng) {
  for (int draw = 0; draw < 32; ++draw) {
    const std::uint64_t m = draw_index(rng.next_u64(), n);
    if (set.empty() || !contains(set, m)) return m;
  }
  return smallest_absent(set);
}

// The plain sequential order, kept as the reference of edge_loss.
NeuralResult<float> edge_loss_sequential(std::span<const float> z, std::size_t n, std::size_t d,
                                         std::span<const Edge> edges, const NeighborLists& target_sets,
                                         std::uint64_t K, float c, common::SplitMix64& rng, std::vector<float>& G) {
  float loss = 0.0f;
  std::uint64_t draws = 0;
  for (const auto& [u, v] : edges) {
    const float* zu = z.data() + u * d;
    const float* zv = z.data() + v * d;
    float s = 0.0f;
    for (std::size_t k = 0; k < d; ++k) s = s + zu[k] * zv[k];
    const float p = sigmoid(s);
    loss = loss - std::log(std::min(std::max(p, kEpsilon), 1.0f - kEpsilon));
    // The derivative of -log sigmoid(s) is p - 1, which is computed without the clamp. For p =
    // 0.75 and c = 0.1, g = -0.025.
    const float g = (p - 1.0f) * c;
    float* gu = G.data() + u * d;
    float* gv = G.data() + v * d;
    for (std::size_t k = 0; k < d; ++k) gu[k] = gu[k] + zv[k] * g;
    for (std::size_t k = 0; k < d; ++k) gv[k] = gv[k] + zu[k] * g;
    const auto set = target_sets.list(u);
    if (K == 0 || set.size() >= n) continue;
    for (std::uint64_t t = 0; t < K; ++t) {
      if ((++draws & (kDrawInterruptStride - 1)) == 0) OSTREL_TRY_VOID(check_interrupt());
      const std::uint64_t m = draw_negative(set, n, rng);
      const float* zm = z.data() + m * d;
      float sn = 0.0f;
      for (std::size_t k = 0; k < d; ++k) sn = sn + zu[k] * zm[k];
      const float q = sigmoid(sn);
      loss = loss - std::log(std::max(1.0f - q, kEpsilon));
      // The derivative of -log(1 - q) with respect to the score is q.
      const float b = q * c;
      float* gm = G.data() + m * d;
      for (std::size_t k = 0; k < d; ++k) gu[k] = gu[k] + zm[k] * b;
      for (std::size_t k = 0; k < d; ++k) gm[k] = gm[k] + zu[k] * b;
    }
  }
  return loss;
}

// Gives the sequential function's loss, gradient and draws, with the scoring and the gradient rows
// done in parallel. `first[e]` is where edge e's pairs start. For E = 2 and K = 3, with only edge
// 0 drawing negatives, first = {0, 4, 5} and P = 5.
NeuralResult<float> edge_loss(std::span<const float> z, std::size_t n, std::size_t d, std::span<const Edge> edges,
                              const NeighborLists& target_sets, std::uint64_t K, float c, common::SplitMix64& rng,
                              std::vector<float>& G) {
  const std::size_t E = edges.size();
  // Pairs in the sequential order: edge e's positive, then its negatives.
  std::vector<std::uint64_t> first(E + 1, 0);
  for (std::size_t e = 0; e < E; ++e) {
    const std::uint64_t u = edges[e].first;
    const bool negatives = K > 0 && target_sets.list(u).size() < n;
    first[e + 1] = first[e] + 1 + (negatives ? K : 0);
  }
  const std::size_t P = first[E];
  // Ids are stored as uint32_t, so n must fit in 32 bits. P below 2^31 keeps the 2P gradient
  // contributions, and the per-row counts and offsets, inside uint32_t. Otherwise, or when memory
  // is short, the sequential loop is run.
  if (n >= (std::uint64_t{1} << 32) || P >= (std::uint64_t{1} << 31) ||
      !common::fits_in_memory(P, 2 * sizeof(std::uint32_t) + 2 * sizeof(float) + 4 * sizeof(std::uint32_t)))
    return edge_loss_sequential(z, n, d, edges, target_sets, K, c, rng, G);
  // The draws: sequential, in order (the stream runs on across epochs).
  std::vector<std::uint32_t> src(P), dst(P);
  for (std::size_t e = 0; e < E; ++e) {
    const auto [u, v] = edges[e];
    std::size_t at = first[e];
    src[at] = static_cast<std::uint32_t>(u);
    dst[at] = static_cast<std::uint32_t>(v);
    const auto set = target_sets.list(u);
    for (++at; at < first[e + 1]; ++at) {
      if ((at & (kDrawInterruptStride - 1)) == 0) OSTREL_TRY_VOID(check_interrupt());
      src[at] = static_cast<std::uint32_t>(u);
      dst[at] = static_cast<std::uint32_t>(draw_negative(set, n, rng));
    }
  }
  // Scores, loss terms and coefficients: z is fixed within the epoch.
  std::vector<std::uint8_t> positive(P, 0);
  for (std::size_t e = 0; e < E; ++e) positive[first[e]] = 1;
  std::vector<float> coef(P), term(P);
  common::for_blocks(P, 1 << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (i + 8 < e) __builtin_prefetch(z.data() + std::size_t{dst[i + 8]} * d);
      const float* zu = z.data() + std::size_t{src[i]} * d;
      const float* zv = z.data() + std::size_t{dst[i]} * d;
      float s = 0.0f;
      for (std::size_t k = 0; k < d; ++k) s = s + zu[k] * zv[k];
      const float p = sigmoid(s);
      if (positive[i]) {
        // The log is stored as a positive quantity and subtracted below in pair order, which is
        // the sequential order, so the float loss sum has the same bits.
        term[i] = std::log(std::min(std::max(p, kEpsilon), 1.0f - kEpsilon));
        coef[i] = (p - 1.0f) * c;
      } else {
        term[i] = std::log(std::max(1.0f - p, kEpsilon));
        coef[i] = p * c;
      }
    }
  });
  float loss = 0.0f;
  for (std::size_t i = 0; i < P; ++i) loss = loss - term[i];
  term = {};
  positive = {};
  // Gradient: pair i adds z[dst]*coef to G[src], then z[src]*coef to
  // G[dst]. A stable sort of these 2P contributions by the row they change
  // lets every row add its own in the sequential order, rows in parallel.
  const std::size_t T = 2 * P;
  constexpr std::size_t kSortBlocks = 16;
  // At most 16 blocks, and the size depends only on T, so the sort does not depend on the thread
  // count.
  const std::size_t block = std::max<std::size_t>(1, (T + kSortBlocks - 1) / kSortBlocks);
  const std::size_t blocks = common::block_count(T, block);
  // Contribution 2i changes pair i's source row and 2i + 1 its destination row. This is the order
  // the sequential loop uses: gu first, then gv or gm.
  auto row_of = [&](std::size_t t) { return (t & 1) ? dst[t >> 1] : src[t >> 1]; };
  std::vector<std::uint32_t> counts(blocks * n, 0);
  common::parallel_blocks(T, block, [&](std::size_t k, std::size_t b, std::size_t e) {
    std::uint32_t* cnt = counts.data() + k * n;
    for (std::size_t t = b; t < e; ++t) ++cnt[row_of(t)];
  });
  std::vector<std::uint64_t> row_start(n + 1, 0);
  // Turns each block's count for row r into the offset where that block starts within the row, so
  // block k's entries follow blocks 0 to k - 1. Counts 2, 0 and 3 in blocks 0, 1 and 2 give
  // offsets 0, 2 and 2, and 5 entries for the row.
  for (std::size_t r = 0; r < n; ++r) {
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
      const std::uint32_t c_k = counts[k * n + r];
      counts[k * n + r] = static_cast<std::uint32_t>(total);  // offset within the row
      total += c_k;
    }
    row_start[r + 1] = row_start[r] + total;
  }
  // Each row's contributions, in order: the other row and the coefficient.
  struct Contribution {
    std::uint32_t other;
    float coef;
  };
  std::vector<Contribution> sorted(T);
  // Within a block, t rises, so each row receives its entries in t order. This makes the scatter a
  // stable sort.
  common::parallel_blocks(T, block, [&](std::size_t k, std::size_t b, std::size_t e) {
    std::uint32_t* off = counts.data() + k * n;
    for (std::size_t t = b; t < e; ++t) {
      const std::uint32_t r = row_of(t);
      sorted[row_start[r] + off[r]++] = {(t & 1) ? src[t >> 1] : dst[t >> 1], coef[t >> 1]};
    }
  });
  counts = {};
  // Each row adds its entries in t order. This includes a pair whose two ends are the same node,
  // which adds to that row twice in the sequential order, so G gets the sequential bits.
  common::for_blocks(n, kNodeBlock, [&](std::size_t b, std::size_t e) {
    constexpr std::uint64_t kAhead = 8;
    for (std::size_t r = b; r < e; ++r) {
      float* g = G.data() + r * d;
      const std::uint64_t end = row_start[r + 1];
      for (std::uint64_t at = row_start[r]; at < end; ++at) {
        if (at + kAhead < end) __builtin_prefetch(z.data() + std::size_t{sorted[at + kAhead].other} * d);
        const float* zo = z.data() + std::size_t{sorted[at].other} * d;
        const float w = sorted[at].coef;
        for (std::size_t k = 0; k < d; ++k) g[k] = g[k] + zo[k] * w;
      }
    }
  });
  return loss;
}

namespace {

// m x in transpose of an in x m matrix.
std::vector<float> transposed(const float* w, std::size_t in, std::size_t m) {
  // `w` is in x m row-major. Row j of the result is column j of `w`, stored contiguously for the
  // per-unit sums of the input gradient.
  std::vector<float> t(in * m);
  for (std::size_t k = 0; k < in; ++k)
    for (std::size_t j = 0; j < m; ++j) t[j * in + k] = w[k * m + j];
  return t;
}

// Gradient blocks over nodes: at most 256, fewer when each block's partial
// sums would be large; the count depends only on the sizes.
std::size_t gradient_block(std::size_t n, std::size_t per_block_floats) {
  // For n = 10000 and per = 8256, the budget allows 2032 blocks, which is capped at 256 and then
  // at ceil(10000 / 64) = 157. The block is 64 nodes. The partial sums stay near 16M floats unless
  // one block's `per` alone exceeds that.
  constexpr std::size_t kMaxBlocks = 256;
  constexpr std::size_t kBudgetFloats = std::size_t{16} << 20;
  std::size_t blocks = std::min(kMaxBlocks, std::max<std::size_t>(1, kBudgetFloats / std::max<std::size_t>(1, per_block_floats)));
  blocks = std::min(blocks, std::max<std::size_t>(1, (n + 63) / 64));
  return (n + blocks - 1) / blocks;
}

// State shared by every layer_backward call of one train run. `reverse` is read only on the native
// branch of the input gradient.
struct BackwardContext {
  std::size_t n = 0;
  std::size_t R = 0;
  const NeighborLists* nb = nullptr;
  const NeighborLists* reverse = nullptr;  // native branch
  std::span<const float> inv;
  const acc::BackendSelection* selection = nullptr;
  Route route = Route::Auto;
  float lr = 0.0f;
  float l2 = 0.0f;
};

// Updates the layer and, when `want_input_grad`, returns the gradient of
// its input.
NeuralResult<std::vector<float>> layer_backward(const BackwardContext& cx, const LayerView& L,
                                                std::span<const float> h, const SageLayerCache& lc,
                                                std::vector<float>& U, bool want_input_grad) {
  // On entry, U is the gradient of the layer's output (n x m). It is masked in place to delta. `h`
  // and `lc` must come from the forward pass of the current weights. The returned D (n x in) is
  // empty unless `want_input_grad`.
  const std::size_t n = cx.n, R = cx.R, in = L.in, m = L.out;
  const std::size_t agg_width = R * in;
  // delta: U masked by the ReLU.
  common::for_blocks(n * m, 1 << 14, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      if (!(lc.pre_activation[i] > 0.0f)) U[i] = 0.0f;
  });
  const std::vector<float>& delta = U;

  // Weight and bias gradients: [self | relation 0 | ... | bias] per block.
  const std::size_t mat = in * m;
  const std::size_t per = (R + 1) * mat + m;
  const std::size_t block = gradient_block(n, per);
  const std::size_t blocks = common::block_count(n, block);
  std::vector<float> partial(blocks * per, 0.0f);
  // Each block adds its nodes in ascending order into its own slot. Zero inputs are skipped, which
  // saves most of the work for ReLU outputs.
  common::parallel_blocks(n, block, [&](std::size_t k, std::size_t b, std::size_t e) {
    float* p = partial.data() + k * per;
    float* pb = p + (R + 1) * mat;
    for (std::size_t v = b; v < e; ++v) {
      const float* dv = delta.data() + v * m;
      for (std::size_t j = 0; j < m; ++j) pb[j] = pb[j] + dv[j];
      const float* hv = h.data() + v * in;
      for (std::size_t i = 0; i < in; ++i) {
        const float x = hv[i];
        if (x == 0.0f) continue;
        float* row = p + i * m;
        for (std::size_t j = 0; j < m; ++j) row[j] = row[j] + x * dv[j];
      }
      for (std::size_t r = 0; r < R; ++r) {
        // A node with an empty list under relation r has a zero mean there, so it is skipped.
        if (cx.nb->offsets[v * R + r + 1] == cx.nb->offsets[v * R + r]) continue;
        const float* av = lc.aggregated.data() + v * agg_width + r * in;
        float* pr = p + (r + 1) * mat;
        for (std::size_t i = 0; i < in; ++i) {
          const float x = av[i];
          if (x == 0.0f) continue;
          float* row = pr + i * m;
          for (std::size_t j = 0; j < m; ++j) row[j] = row[j] + x * dv[j];
        }
      }
    }
  });
  std::vector<float> grad(per, 0.0f);
  // Blocks are added in index order for every element, so the total does not depend on which
  // thread ran which block.
  common::for_blocks(per, 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = 0; k < blocks; ++k) {
      const float* p = partial.data() + k * per;
      for (std::size_t i = b; i < e; ++i) grad[i] = grad[i] + p[i];
    }
  });
  partial = {};

  // Input gradient, from the weights before the update.
  std::vector<float> D;
  // This is computed before the update at the end, so it uses the same weights the forward pass
  // used.
  if (want_input_grad) {
    D.assign(n * in, 0.0f);
    std::vector<std::vector<float>> wt;
    wt.push_back(transposed(L.self, in, m));
    for (std::size_t r = 0; r < R; ++r) wt.push_back(transposed(L.relations[r], in, m));
    // T: per relation, relation matrix . delta for nodes with neighbours
    // (relation-major, the service's layout).
    std::vector<float> T(R * n * in, 0.0f);
    // A node's own term goes straight into D, summing units ascending. Relation terms go to T at
    // row r * n + v, only for nodes whose list under r is not empty.
    common::for_blocks(n, kNodeBlock, [&](std::size_t b, std::size_t e) {
      for (std::size_t v = b; v < e; ++v) {
        const float* dv = delta.data() + v * m;
        float* dst = D.data() + v * in;
        for (std::size_t j = 0; j < m; ++j) {
          const float g = dv[j];
          if (g == 0.0f) continue;
          const float* w = wt[0].data() + j * in;
          for (std::size_t i = 0; i < in; ++i) dst[i] = dst[i] + w[i] * g;
        }
        for (std::size_t r = 0; r < R; ++r) {
          if (cx.nb->offsets[v * R + r + 1] == cx.nb->offsets[v * R + r]) continue;
          float* t = T.data() + (r * n + v) * in;
          for (std::size_t j = 0; j < m; ++j) {
            const float g = dv[j];
            if (g == 0.0f) continue;
            const float* w = wt[r + 1].data() + j * in;
            for (std::size_t i = 0; i < in; ++i) t[i] = t[i] + w[i] * g;
          }
        }
      }
    });
    // value_grad is relation-major, one gradient per copy of h, so adding its R blocks in relation
    // order folds them into node u's gradient.
    if (use_service(cx.route, *cx.selection, {n, R, in})) {
      OSTREL_TRY(BlockCsr csr, block_csr(*cx.nb, n, R, cx.inv));
      const std::vector<float> values = repeated(h, R);
      OSTREL_TRY(acc::CsrDiffusionGradients g, acc::csr_diffusion_backward(*cx.selection, csr.indptr, csr.indices,
                                                                          csr.weights, in, values, T));
      common::for_blocks(n, kNodeBlock, [&](std::size_t b, std::size_t e) {
        for (std::size_t u = b; u < e; ++u)
          for (std::size_t r = 0; r < R; ++r) {
            const float* s = g.value_grad.data() + (r * n + u) * in;
            float* dst = D.data() + u * in;
            for (std::size_t i = 0; i < in; ++i) dst[i] = dst[i] + s[i];
          }
      });
    } else {
      // For node u and relation r, this sums inv(v, r) * T(r, v) over the nodes v that list u,
      // ascending, and then adds the sum to D. If u is listed by node 1 (degree 2) and node 4
      // (degree 3), then s = 0.5 * T(0, 1) + (1/3) * T(0, 4).
      const NeighborLists& rev = *cx.reverse;
      common::for_blocks(n, kNodeBlock, [&](std::size_t b, std::size_t e) {
        std::vector<float> s(in);
        for (std::size_t u = b; u < e; ++u) {
          float* dst = D.data() + u * in;
          for (std::size_t r = 0; r < R; ++r) {
            const auto rows = rev.list(r * n + u);
            if (rows.empty()) continue;
            std::fill(s.begin(), s.end(), 0.0f);
            for (std::uint64_t v : rows) {
              const float w = cx.inv[v * R + r];
              const float* t = T.data() + (r * n + v) * in;
              for (std::size_t i = 0; i < in; ++i) s[i] = s[i] + w * t[i];
            }
            for (std::size_t i = 0; i < in; ++i) dst[i] = dst[i] + s[i];
          }
        }
      });
    }
  }

  // Descent with decay on the weights (not the biases).
  auto update = [&](float* w, const float* g, std::size_t count) {
    common::for_blocks(count, 1 << 14, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) w[i] = w[i] - (cx.l2 * w[i] + g[i]) * cx.lr;
    });
  };
  update(L.self, grad.data(), mat);
  for (std::size_t r = 0; r < R; ++r) update(L.relations[r], grad.data() + (r + 1) * mat, mat);
  const float* gb = grad.data() + (R + 1) * mat;
  for (std::size_t j = 0; j < m; ++j) L.bias[j] = L.bias[j] - gb[j] * cx.lr;
  return D;
}

}  // namespace

// Service and Native force the route. Auto asks whether the selected backend accelerates this
// product of sizes. For n = 1000, R = 2 and in = 64 the product is 128000, and an overflowing
// product counts as UINT64_MAX.
bool use_service(Route route, const acc::BackendSelection& selection, std::initializer_list<std::uint64_t> sizes) {
  if (route == Route::Service) return true;
  if (route == Route::Native) return false;
  const auto p = common::checked_product(sizes);
  return acc::is_accelerated(selection.selected, p.value_or(UINT64_MAX));
}

namespace {
// The views point into the layers' vectors, and train writes its updates through them. They stay
// valid only while those vectors are neither resized nor freed. A homogeneous layer gives one
// relation pointer.
template <class Layer>
std::vector<LayerView> make_views(std::span<Layer> layers) {
  std::vector<LayerView> out;
  out.reserve(layers.size());
  for (auto& l : layers) {
    LayerView v;
    v.in = l.in_dim;
    v.out = l.out_dim;
    v.self = const_cast<float*>(l.self_weight.data());
    v.bias = const_cast<float*>(l.bias.data());
    if constexpr (requires { l.neigh_weight; }) {
      v.relations.push_back(const_cast<float*>(l.neigh_weight.data()));
    } else {
      for (auto& w : l.relation_weights) v.relations.push_back(const_cast<float*>(w.data()));
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Sizes of the lists a view's pointers reach, for check_layers.
template <class Layer>
bool layer_lengths_ok(const Layer& l) {
  // The division shows whether in_dim * out_dim wrapped. Only list lengths are checked here, so
  // every pointer a view makes reaches enough floats; relation counts are left to check_layers.
  const std::uint64_t mat = l.in_dim * l.out_dim;
  if (l.in_dim != 0 && mat / l.in_dim != l.out_dim) return false;
  if (l.self_weight.size() != mat || l.bias.size() != l.out_dim) return false;
  if constexpr (requires { l.neigh_weight; }) {
    return l.neigh_weight.size() == mat;
  } else {
    for (const auto& w : l.relation_weights)
      if (w.size() != mat) return false;
    return true;
  }
}
}  // namespace

NeuralResult<std::vector<LayerView>> views_of(std::span<const GraphSageLayer> layers) {
  for (std::size_t l = 0; l < layers.size(); ++l)
    if (!layer_lengths_ok(layers[l]))
      return neural_invalid(fmt::format("layer {} weight or bias lengths do not match its widths", l));
  return make_views(layers);
}
NeuralResult<std::vector<LayerView>> views_of(std::span<const HeteroGraphSageLayer> layers) {
  for (std::size_t l = 0; l < layers.size(); ++l)
    if (!layer_lengths_ok(layers[l]))
      return neural_invalid(fmt::format("layer {} weight or bias lengths do not match its widths", l));
  return make_views(layers);
}

// Widths must chain from input_width, every output width must be positive, and every layer must
// carry exactly relation_count matrices.
NeuralResult<void> check_layers(std::span<const LayerView> layers, std::size_t input_width,
                                std::size_t relation_count) {
  std::size_t width = input_width;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const LayerView& L = layers[l];
    if (L.in != width || L.out == 0)
      return neural_invalid(fmt::format("layer {} has input width {}, expected {}", l, L.in, width));
    if (L.relations.size() != relation_count)
      return neural_invalid(l == 0 ? std::string("relation count must match hetero neighbor tensor")
                                   : fmt::format("layer {} has {} relation matrices, expected {}", l,
                                                 L.relations.size(), relation_count));
    width = L.out;
  }
  return {};
}

// The width is taken from row 0, and any uneven row is refused. A block with zero rows passes with
// any width.
NeuralResult<std::span<const float>> checked_values(const FeatureBlock& rows, std::uint64_t width) {
  if (rows.rows() > 0 && rows.cols() != width)
    return neural_invalid(fmt::format("row 0 has width {}, expected {}", rows.cols(), width));
  if (const auto& uneven = rows.uneven_row())
    return neural_invalid(fmt::format("row {} has width {}, expected {}", uneven->first, uneven->second, width));
  return rows.values();
}

// `flat` must hold at least rows * width values; only that prefix is copied.
common::Matrix<float> block_copy(std::span<const float> flat, std::size_t rows, std::size_t width) {
  return common::Matrix<float>(rows, width, std::vector<float>(flat.begin(), flat.begin() + rows * width));
}

// With no rows or no layers, the cache holds only the input width and no layer caches. The
// neighbour lists must be node-major (list v * relation_count + r), with every id below rows. The
// inverse degrees are computed once for all layers.
NeuralResult<SageForwardCache> forward(std::span<const float> input, std::size_t rows, std::size_t input_width,
                                       std::span<const LayerView> layers, const NeighborLists& neighbors,
                                       std::size_t relation_count, const acc::BackendSelection& selection,
                                       Route route) {
  SageForwardCache cache;
  cache.rows = rows;
  cache.input = input;
  cache.widths.push_back(input_width);
  if (rows == 0 || layers.empty()) return cache;
  OSTREL_TRY_VOID(check_layers(layers, input_width, relation_count));
  if (neighbors.list_count() != rows * relation_count)
    return neural_invalid(fmt::format("expected {} neighbour lists, got {}", rows * relation_count,
                                      neighbors.list_count()));
  for (std::uint64_t u : neighbors.targets)
    if (u >= rows) return neural_invalid(fmt::format("node id {} exceeds graph size {}", u, rows));
  const std::vector<float> inv = inverse_degrees(neighbors);
  for (const LayerView& L : layers) {
    SageLayerCache lc;
    std::vector<float> act;
    // Layer k reads activation(k), where k is the number of layers already run.
    OSTREL_TRY_VOID(layer_forward(L, cache.activation(cache.outputs.size()), rows, relation_count, neighbors, inv,
                                  selection, route, lc, act));
    cache.layer_caches.push_back(std::move(lc));
    cache.outputs.push_back(std::move(act));
    cache.widths.push_back(L.out);
  }
  return cache;
}

// `count` lists, all empty: count + 1 zero offsets and no targets.
NeighborLists empty_lists(std::size_t count) {
  NeighborLists l;
  l.offsets.assign(count + 1, 0);
  return l;
}

namespace {

// Scans every weight and bias value the views reach.
bool layers_finite(std::span<const LayerView> layers) {
  const auto finite = [](const float* p, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      if (!std::isfinite(p[i])) return false;
    return true;
  };
  for (const LayerView& L : layers) {
    if (!finite(L.self, L.in * L.out) || !finite(L.bias, L.out)) return false;
    for (const float* r : L.relations)
      if (!finite(r, L.in * L.out)) return false;
  }
  return true;
}

}  // namespace

// A graph with fewer than two nodes draws no negatives. The scale c is 1/(E(K + 1)), for example
// 1/500 for E = 100 and K = 4. It falls back to double arithmetic when that count overflows.
NeuralResult<common::Matrix<float>> train(std::span<const LayerView> layers, std::span<const float> input,
                                       std::size_t n, std::size_t input_width, const NeighborLists& neighbors,
                                       std::size_t R, std::span<const Edge> edges, const NeighborLists& target_sets,
                                       const TrainingRun& run, std::vector<float>& loss_curve) {
  const std::size_t E = edges.size();
  const std::uint64_t K = n < 2 ? 0 : run.negative_samples;
  // Every epoch holds each edge's pair and its K negatives at once (ids,
  // scores and the sorted gradient terms): refuse a count whose pairs
  // cannot fit before the first epoch, rather than draw for ever.
  if (E > 0 && K > 0) {
    // Pair ids, positive flag, coefficient and loss term, and the pair's two
    // gradient contributions (other row and coefficient).
    constexpr std::uint64_t kPairBytes =
        2 * sizeof(std::uint32_t) + 1 + 2 * sizeof(float) + 2 * (sizeof(std::uint32_t) + sizeof(float));
    const std::optional<std::uint64_t> pairs = common::checked_mul(E, K);
    const std::optional<std::uint64_t> entries = pairs ? common::checked_add(*pairs, E) : std::nullopt;
    if (!entries || !common::fits_in_memory(*entries, kPairBytes))
      return neural_invalid(fmt::format("negative_samples {} needs more memory than this machine has", K));
  }
  const std::optional<std::uint64_t> scale_count = K + 1 != 0 ? common::checked_mul(E, K + 1) : std::nullopt;
  float c = 0.0f;
  if (scale_count) {
    c = 1.0f / static_cast<float>(*scale_count);
  } else {
    c = static_cast<float>(1.0 / (static_cast<double>(E) * (static_cast<double>(K) + 1.0)));
  }
  // Seeded once per run, so the negative draws continue across epochs instead of repeating.
  common::SplitMix64 rng(run.seed);
  const std::vector<float> inv = inverse_degrees(neighbors);
  NeighborLists reverse;
  // Layer 0 never asks for an input gradient, so the reverse lists are built only when there are
  // edges and more than one layer.
  if (E > 0 && layers.size() > 1) reverse = reverse_lists(neighbors, n, R);
  BackwardContext cx{n, R, &neighbors, &reverse, inv, run.selection, run.route, run.learning_rate,
                     run.l2_regularization};
  // Each epoch runs a full forward pass, then the loss and the embedding gradient, then the layers
  // from last to first. Each layer is updated right after it passes its input gradient down.
  for (std::uint64_t epoch = 0; epoch < run.epochs; ++epoch) {
    OSTREL_TRY_VOID(check_interrupt());
    OSTREL_TRY(SageForwardCache cache, forward(input, n, input_width, layers, neighbors, R, *run.selection, run.route));
    const std::size_t d = cache.widths.back();
    std::vector<float> G(n * d, 0.0f);
    float loss = 0.0f;
    if (E > 0) {
      OSTREL_TRY(loss, edge_loss(cache.activation(layers.size()), n, d, edges, target_sets, K, c, rng, G));
    }
    // An epoch without edges records a loss of 0 and changes no weights.
    loss_curve.push_back(loss);
    if (E == 0) continue;
    std::vector<float> U = std::move(G);
    for (std::size_t l = layers.size(); l-- > 0;) {
      OSTREL_TRY(std::vector<float> D,
                 layer_backward(cx, layers[l], cache.activation(l), cache.layer_caches[l], U, l > 0));
      U = std::move(D);
    }
    // A step too large for the data overflows the weights; say so here,
    // rather than let the next forward pass refuse its own inputs.
    if (!std::isfinite(loss) || !layers_finite(layers))
      return neural_invalid(fmt::format(
          "GraphSAGE training diverged in epoch {} (loss {}): learning_rate {} is too large for these features",
          epoch + 1, loss, run.learning_rate));
  }
  // The returned embeddings come from a fresh forward pass with the final weights. With zero
  // epochs, these are the initial weights.
  OSTREL_TRY(SageForwardCache last, forward(input, n, input_width, layers, neighbors, R, *run.selection, run.route));
  return std::move(last).last_rows();
}

// in = 16 gives 0.25.
float initial_scale(std::uint64_t in) { return 1.0f / std::sqrt(static_cast<float>(in)); }

// Maps the draw to [0, 1] by 2^-64 (it can round to 1), then to [-1, 1], then scales by `scale`
// and 0.1. Each step is a separate float operation. A draw of 3 * 2^62 with scale 0.25 gives 0.75,
// then 0.5, then 0.125, then 0.0125.
float initial_weight(std::uint64_t draw, float scale) {
  float w = static_cast<float>(draw) * 0x1p-64f;
  w = w * 2.0f;
  w = w - 1.0f;
  w = w * scale;
  return w * 0.1f;
}

NeuralResult<void> check_graphsage_backend(const acc::BackendSelection& backend) {
  // Every backend the compute service knows runs dense, CSR diffusion and
  // its backward step.
  if (!acc::is_known_backend_name(backend.selected))
    return neural_invalid(fmt::format("backend {} does not implement GraphSAGE dense propagation", backend.selected));
  return {};
}

NeuralResult<void> check_training_rates(float learning_rate, float l2_regularization) {
  // Written so that NaN fails too; a rate of 1e300 arrives here as inf.
  if (!(learning_rate > 0.0f) || !std::isfinite(learning_rate))
    return neural_invalid(fmt::format("learning_rate must be finite and positive (got {})", learning_rate));
  if (!(l2_regularization >= 0.0f) || !std::isfinite(l2_regularization))
    return neural_invalid(
        fmt::format("l2_regularization must be finite and non-negative (got {})", l2_regularization));
  return {};
}

// Zero widths are refused; an empty list passes.
NeuralResult<void> check_hidden_dims(std::span<const std::uint64_t> hidden_dims) {
  for (std::uint64_t h : hidden_dims)
    if (h == 0) return neural_invalid("hidden_dims must contain only positive values");
  return {};
}

NeuralResult<void> check_fits(std::string_view what, std::uint64_t count, std::uint64_t bytes) {
  if (!common::fits_in_memory(count, bytes))
    return neural_invalid(fmt::format("{} {} needs more memory than this machine has", what, count));
  return {};
}

// A counting sort by list index, then each list is sorted and deduplicated, and the gaps are
// closed. Every pair's list index must be below list_count. With 2 lists and pairs (0,5), (1,2),
// (0,3) and (0,5), list 0 keeps {3, 5}, and the result has offsets {0, 2, 3} and targets {3, 5,
// 2}.
NeighborLists lists_from_pairs(std::size_t list_count,
                               std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs) {
  std::vector<std::uint64_t> offsets(list_count + 1, 0);
  for (const auto& [list, target] : pairs) ++offsets[list + 1];
  for (std::size_t i = 0; i < list_count; ++i) offsets[i + 1] += offsets[i];
  std::vector<std::uint64_t> targets(pairs.size());
  {
    std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
    for (const auto& [list, target] : pairs) targets[fill[list]++] = target;
  }
  // Sort and deduplicate each list, then close the gaps.
  std::vector<std::uint64_t> kept(list_count, 0);
  common::for_blocks(list_count, 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      auto first = targets.begin() + static_cast<std::ptrdiff_t>(offsets[i]);
      auto last = targets.begin() + static_cast<std::ptrdiff_t>(offsets[i + 1]);
      std::sort(first, last);
      kept[i] = static_cast<std::uint64_t>(std::unique(first, last) - first);
    }
  });
  NeighborLists out;
  out.offsets.assign(list_count + 1, 0);
  for (std::size_t i = 0; i < list_count; ++i) out.offsets[i + 1] = out.offsets[i] + kept[i];
  out.targets.resize(out.offsets[list_count]);
  common::for_blocks(list_count, 4096, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i)
      std::copy_n(targets.begin() + static_cast<std::ptrdiff_t>(offsets[i]), kept[i],
                  out.targets.begin() + static_cast<std::ptrdiff_t>(out.offsets[i]));
  });
  return out;
}

}  // namespace ostrel::neural::sage_detail

namespace ostrel::neural {
// Copies the last activation into a rows x last-width matrix.
common::Matrix<float> SageForwardCache::last_rows() const& {
  const std::span<const float> last = activation(outputs.size());
  return common::Matrix<float>(rows, widths.back(), std::vector<float>(last.begin(), last.end()));
}

// Moves the last output vector instead of copying it. With no layers there is none to move, so it
// copies.
common::Matrix<float> SageForwardCache::last_rows() && {
  if (outputs.empty()) return static_cast<const SageForwardCache&>(*this).last_rows();
  return common::Matrix<float>(rows, widths.back(), std::move(outputs.back()));
}
}  // namespace ostrel::neural
