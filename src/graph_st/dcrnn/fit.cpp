// The DCRNN fit. The cell runs once over the history and keeps a snapshot of
// the hidden state after every sample. Readout s learns history[t + s + 1]
// from the state reached after s teacher-forced cell steps from snapshot t;
// those steps are the same for every readout, so each sample's trajectory is
// run once and feeds all h normal equations. Groups of kLanes consecutive
// samples run in parallel (as lanes of one vector where no operation goes to
// the compute service) and sum their rows, sample by sample and node by node,
// into normal equations of their own; those are added in group order, so the
// model does not depend on the thread count or the schedule.
#include <atomic>
#include <cmath>
#include <fmt/format.h>

#include "common/interrupt.hpp"
#include "common/memory.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"
#include "common/size_math.hpp"
#include "graph_st/dcrnn/dcrnn.hpp"
#include "graph_st/dcrnn/kernel.hpp"
#include "graph_st/standardize.hpp"

namespace ostrel::graph_st {

namespace {

using dcrnn_detail::DcrnnKernel;

// Samples between interrupt checks of the sequential cell run.
constexpr std::size_t kFitInterruptStride = 16;
// Doubles of group shares held at once (128 MiB), and at most this many
// groups per chunk.
constexpr std::size_t kPartialBudget = std::size_t{1} << 24;
constexpr std::size_t kMaxChunkGroups = 1024;

// rows x cols draws of the LCG from `seed`, each in (-amplitude, amplitude).
std::vector<std::vector<double>> draw_matrix(std::uint64_t seed, std::size_t rows, std::size_t cols) {
  common::Lcg64 lcg(seed);
  const double amplitude = 1.0 / std::sqrt(static_cast<double>(cols));
  std::vector<std::vector<double>> m(rows, std::vector<double>(cols));
  for (auto& row : m)
    for (double& v : row) v = (static_cast<double>(lcg.next_u64() >> 11) * 0x1.0p-53 * 2.0 - 1.0) * amplitude;
  return m;
}

}  // namespace

double dcrnn_teacher_forcing_ratio(const DcrnnConfig& c) {
  double g = c.teacher_forcing_end;
  if (c.epochs >= 2) {
    const double e_count = static_cast<double>(c.epochs);
    const double last = static_cast<double>(c.epochs - 1);
    double sum = 0.0;
    for (std::uint64_t e = 0; e < c.epochs; ++e)
      sum += c.teacher_forcing_start + (static_cast<double>(e) / last) * (c.teacher_forcing_end - c.teacher_forcing_start);
    g = (1.0 / e_count) * sum;
  }
  if (g < 0.0) g = 0.0;
  if (g > 1.0) g = 1.0;
  return g;
}

namespace {

// Row stride of the normal matrices: the readout width rounded up to whole
// vectors of four.
// Under-aligned: the buffers that hold it guarantee 8 bytes only.
typedef double Quad __attribute__((vector_size(32), aligned(8)));
inline std::size_t padded_width(std::size_t w) { return (w + 3) / 4 * 4; }

// Adds the rows (count rows of w features padded with zeros to wp, targets
// y) to the upper triangle
// of the normal matrix (stride wp = padded_width(w)) and to the right-hand
// side, row after row. Each entry receives its products in row order; the
// vectors of four also touch a few entries left of the diagonal and in the
// padding, which are overwritten or ignored afterwards. Compiled for
// AVX-512, AVX2 and the baseline, with identical results.
__attribute__((target_clones("avx512f", "avx2", "default"))) void accumulate_rows(const double* rows, std::size_t count,
                                                                       std::size_t w, const double* y, double* gram,
                                                                       double* rhs) {
  const std::size_t wp = padded_width(w);
  const std::size_t quads = wp / 4;
  for (std::size_t r = 0; r < count; ++r) {
    const double* f = rows + r * wp;
    const Quad* fq = reinterpret_cast<const Quad*>(f);
    const double target = y[r];
    for (std::size_t k = 0; k < w; ++k) {
      const double fk = f[k];
      rhs[k] += fk * target;
      Quad* g = reinterpret_cast<Quad*>(gram + k * wp);
      for (std::size_t q = k / 4; q < quads; ++q) g[q] += fk * fq[q];
    }
  }
}

// The first failure of one sample's trajectory: op 2j is the features of
// step j, op 2j + 1 the cell step after it.
struct TrajectoryFailure {
  std::size_t sample = 0;
  std::size_t op = 0;
  GraphForecastError error;
};

}  // namespace

GraphResult<DcrnnForecaster> new_dcrnn_forecaster(DcrnnConfig config) {
  if (config.diffusion_steps == 0 || config.hidden_size == 0 || config.epochs == 0)
    return graph_invalid("diffusion_steps, hidden_size, and epochs must be positive");
  if (!std::isfinite(config.learning_rate) || !(config.learning_rate > 0.0))
    return graph_invalid("learning_rate must be positive");
  // A NaN or infinite end of the schedule makes every teacher-forced
  // feature NaN, which the compute backend would refuse later under its own
  // name.
  if (!std::isfinite(config.teacher_forcing_start) || !std::isfinite(config.teacher_forcing_end))
    return graph_invalid(fmt::format("teacher_forcing_start and teacher_forcing_end must be finite (got {}, {})",
                                     config.teacher_forcing_start, config.teacher_forcing_end));
  // Any ridge below 1e-8 is raised to it, but NaN is a mistake, not a small ridge.
  if (std::isnan(config.ridge)) return graph_invalid("ridge must be a number (got NaN)");
  DcrnnForecaster model;
  model.config = std::move(config);
  return model;
}

GraphResult<void> fit_dcrnn(DcrnnForecaster& model, const GraphTemporalFrame& frame) {
  OSTREL_TRY_VOID(validate_graph_temporal_frame(frame));
  OSTREL_TRY_VOID(require_finite_target(frame, "dcrnn"));

  const DcrnnConfig& config = model.config;
  const std::size_t n = frame.node_count();
  const std::size_t t_count = frame.time_count();
  const std::size_t h = frame.horizon;
  const std::size_t samples = t_count - h;
  const std::size_t hidden = config.hidden_size;
  const std::size_t d = dcrnn_diffusion_width(config);
  const std::size_t w = d + hidden;

  // The snapshots ((T - h) x N x H doubles), the two drawn matrices, the
  // diffusion features of the eight lanes and two sets of normal equations
  // must fit in memory; asking for more would fail deep inside an
  // allocation. Sizes saturate, so absurd widths are refused here too.
  const std::uint64_t d_sat = saturating_add(saturating_mul(2, config.diffusion_steps), 2);
  const std::uint64_t w_sat = saturating_add(d_sat, hidden);
  const std::uint64_t doubles = saturating_mul(saturating_mul(samples, n), hidden);
  const std::uint64_t matrices = saturating_mul(hidden, w_sat);
  const std::uint64_t lanes = saturating_mul(saturating_mul(n, w_sat), 8);
  const std::uint64_t equations = saturating_mul(saturating_mul(h, w_sat), saturating_mul(2, saturating_add(w_sat, 4)));
  const std::uint64_t bytes =
      saturating_mul(saturating_add(saturating_add(saturating_add(doubles, matrices), lanes), equations), 8);
  if (bytes > common::physical_memory_bytes())
    return graph_invalid(fmt::format("dcrnn hidden states need {} bytes, more than this machine's memory", bytes));

  StandardizedTarget st = standardize_target(frame.target);
  const auto& history = st.rows;
  auto encoder = draw_matrix(0x9e3779b97f4a7c15ULL, hidden, d);
  auto recurrent = draw_matrix(0xbf58476d1ce4e5b9ULL, hidden, hidden);
  CsrAdjacency forward = row_normalize_csr(frame.adjacency);
  CsrAdjacency reverse = reverse_normalized_adjacency(forward, n);
  const DcrnnKernel kernel(config, n, encoder, recurrent, forward, reverse);

  // The cell over the history, one snapshot per sample.
  const std::size_t state = n * hidden;
  std::vector<double> snapshots(samples * state);
  {
    std::vector<double> hid(state, 0.0);
    auto scratch = kernel.scratch();
    for (std::size_t t = 0; t < samples; ++t) {
      if (t % kFitInterruptStride == 0) OSTREL_TRY_VOID(check_graph_interrupt());
      OSTREL_TRY_VOID(kernel.cell(hid, history[t], scratch));
      std::copy(hid.begin(), hid.end(), snapshots.begin() + t * state);
    }
  }

  const double g = dcrnn_teacher_forcing_ratio(config);
  const double keep = 1.0 - g;
  using dcrnn_detail::kLanes;
  const std::size_t wp = padded_width(w);
  const std::size_t groups = (samples + kLanes - 1) / kLanes;
  // Per group of kLanes consecutive samples, its share of every readout's
  // normal equations: h blocks of w x wp (upper triangle) then h x w.
  const std::size_t partial_size = h * w * wp + h * w;
  // Groups run a chunk at a time, so the shares held at once stay bounded;
  // the totals receive them in group order whatever the chunk size.
  const std::size_t chunk = std::clamp<std::size_t>(kPartialBudget / partial_size, 1, kMaxChunkGroups);
  std::vector<double> partials(std::min(chunk, groups) * partial_size);
  std::vector<double> totals(partial_size, 0.0);
  std::vector<std::vector<TrajectoryFailure>> group_failures(groups);
  std::atomic<bool> interrupted{false};

  for (std::size_t first_group = 0; first_group < groups; first_group += chunk) {
    const std::size_t chunk_groups = std::min(chunk, groups - first_group);
    std::fill(partials.begin(), partials.end(), 0.0);
    common::parallel_for(chunk_groups, [&](std::size_t c) {
      if (interrupted.load(std::memory_order_relaxed) || common::interrupt_requested()) {
        interrupted.store(true, std::memory_order_relaxed);
        return;
      }
      const std::size_t grp = first_group + c;
      const std::size_t t0 = grp * kLanes;
      const std::size_t used = std::min(kLanes, samples - t0);
      double* gram = partials.data() + c * partial_size;
      double* rhs = gram + h * w * wp;
      std::vector<double> row(n * wp, 0.0);  // readout rows, padded with zeros
      auto add_rows = [&](std::size_t t, std::size_t j) {
        accumulate_rows(row.data(), n, w, history[t + j + 1].data(), gram + j * w * wp, rhs + j * w);
      };
      if (kernel.lanes_supported()) {
        // The spare lanes of the last group repeat its last sample and are
        // ignored. Nothing here can fail.
        auto scratch = kernel.lane_scratch();
        std::vector<double> x(n * kLanes), hid(state * kLanes);
        for (std::size_t l = 0; l < kLanes; ++l) {
          const std::size_t t = t0 + std::min(l, used - 1);
          for (std::size_t i = 0; i < n; ++i) x[i * kLanes + l] = history[t][i];
          const double* snap = snapshots.data() + t * state;
          for (std::size_t i = 0; i < state; ++i) hid[i * kLanes + l] = snap[i];
        }
        for (std::size_t j = 0; j < h; ++j) {
          // After a cell step the scratch already holds the diffusion of x.
          if (j == 0) kernel.diffusion_lanes(x.data(), scratch);
          for (std::size_t l = 0; l < used; ++l) {
            kernel.readout_lane(hid.data(), scratch, l, row, wp);
            add_rows(t0 + l, j);
          }
          if (j + 1 == h) break;
          for (std::size_t l = 0; l < kLanes; ++l) {
            const auto& observed = history[t0 + std::min(l, used - 1) + j + 1];
            for (std::size_t i = 0; i < n; ++i) x[i * kLanes + l] = g * observed[i] + keep * x[i * kLanes + l];
          }
          kernel.cell_lanes(hid.data(), x.data(), scratch);
        }
        return;
      }
      // One sample after another through the one-sample cell (operations may
      // go to the compute service); the step sums receive the same rows in
      // the same order as above.
      auto scratch = kernel.scratch();
      for (std::size_t l = 0; l < used; ++l) {
        const std::size_t t = t0 + l;
        std::vector<double> x(history[t]);
        std::vector<double> hid(snapshots.begin() + t * state, snapshots.begin() + (t + 1) * state);
        for (std::size_t j = 0; j < h; ++j) {
          if (auto r = j == 0 ? kernel.diffusion(x, scratch) : GraphResult<void>{}; !r) {
            group_failures[grp].push_back(TrajectoryFailure{t, 2 * j, std::move(r).error()});
            break;
          }
          kernel.readout(hid, scratch, row, wp);
          add_rows(t, j);
          if (j + 1 == h) break;
          const auto& observed = history[t + j + 1];
          for (std::size_t i = 0; i < n; ++i) x[i] = g * observed[i] + keep * x[i];
          if (auto r = kernel.cell(hid, x, scratch); !r) {
            group_failures[grp].push_back(TrajectoryFailure{t, 2 * j + 1, std::move(r).error()});
            break;
          }
        }
      }
    });
    if (interrupted.load()) return std::unexpected(GraphForecastError::interrupted());
    // Each step's slice of the totals takes this chunk's shares in order.
    common::parallel_for(h, [&](std::size_t s) {
      double* gt = totals.data() + s * w * wp;
      double* rt = totals.data() + h * w * wp + s * w;
      for (std::size_t c = 0; c < chunk_groups; ++c) {
        const double* part = partials.data() + c * partial_size;
        const double* gpart = part + s * w * wp;
        const double* rpart = part + h * w * wp + s * w;
        for (std::size_t k = 0; k < w; ++k) {
          for (std::size_t l = k; l < w; ++l) gt[k * wp + l] += gpart[k * wp + l];
          rt[k] += rpart[k];
        }
      }
    });
  }
  // The first failure in readout order: readout s fails at the first sample
  // whose trajectory fails by op 2s (its features at step s).
  std::size_t failed_step = h;
  for (const auto& list : group_failures)
    for (const auto& f : list) failed_step = std::min(failed_step, (f.op + 1) / 2);
  if (failed_step < h)
    for (auto& list : group_failures)
      for (auto& f : list)
        if (f.op <= 2 * failed_step) return std::unexpected(std::move(f.error));

  const double ridge = config.ridge > 1e-8 ? config.ridge : 1e-8;
  std::vector<std::vector<double>> readouts(h);
  common::parallel_for(h, [&](std::size_t s) {
    const double* upper = totals.data() + s * w * wp;
    std::vector<double> rhs(totals.begin() + h * w * wp + s * w, totals.begin() + h * w * wp + (s + 1) * w);
    std::vector<double> gs(w * w);
    for (std::size_t k = 0; k < w; ++k)
      for (std::size_t l = 0; l < w; ++l) gs[k * w + l] = l >= k ? upper[k * wp + l] : upper[l * wp + k];
    for (std::size_t k = 0; k < w; ++k) gs[k * w + k] += ridge;
    solve_normal_equations_in_place(gs, rhs);
    readouts[s] = std::move(rhs);
  });

  model.weights = std::move(readouts);
  model.intercepts.assign(h, 0.0);
  model.node_ids = frame.node_ids;
  model.frequency = frame.frequency;
  model.horizon = h;
  model.adjacency = std::move(forward);
  model.reverse_adjacency = std::move(reverse);
  model.history = std::move(st.rows);
  model.target_mean = st.mean;
  model.target_scale = st.scale;
  model.encoder_weights = std::move(encoder);
  model.recurrent_weights = std::move(recurrent);
  return {};
}

}  // namespace ostrel::graph_st
