// The DCRNN fit. The cell runs once over the history and keeps a snapshot of
// the hidden state after every sample. Readout s learns history[t + s + 1]
// from the state reached after s teacher-forced cell steps from snapshot t;
// those steps are the same for every readout, so each sample's trajectory is
// run once (samples in parallel) and its h feature blocks feed the h normal
// equations, each accumulated by one task in sample order. The results are
// those of replaying every readout on its own, for any thread count.
#include <cmath>
#include <fmt/format.h>

#include "common/memory.hpp"
#include "common/pool.hpp"
#include "common/rng.hpp"
#include "graph_st/dcrnn/dcrnn.hpp"
#include "graph_st/dcrnn/kernel.hpp"

namespace ostrel::graph_st {

namespace {

using dcrnn_detail::DcrnnKernel;

// Samples between interrupt checks of the sequential cell run.
constexpr std::size_t kFitInterruptStride = 16;
// Feature doubles held at once by the readout pass (64 MiB).
constexpr std::size_t kFeatureBudget = std::size_t{1} << 23;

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

struct Standardised {
  std::vector<std::vector<double>> history;
  double mean = 0.0;
  double scale = 1.0;
};

Standardised standardise(const std::vector<std::vector<double>>& target) {
  Standardised out;
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& row : target)
    for (const double v : row) {
      sum += v;
      ++count;
    }
  if (count > 0) {
    const double mean = sum / static_cast<double>(count);
    double squares = 0.0;
    for (const auto& row : target)
      for (const double v : row) squares += (v - mean) * (v - mean);
    const double std_dev = std::sqrt(squares / static_cast<double>(count));
    out.mean = mean;
    out.scale = std_dev >= 1e-6 ? std_dev : 1e-6;  // NaN too
  }
  out.history.reserve(target.size());
  for (const auto& row : target) {
    std::vector<double> h(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) h[i] = (row[i] - out.mean) / out.scale;
    out.history.push_back(std::move(h));
  }
  return out;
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
  DcrnnForecaster model;
  model.config = std::move(config);
  return model;
}

GraphResult<void> fit_dcrnn(DcrnnForecaster& model, const GraphTemporalFrame& frame) {
  OSTREL_TRY_VOID(validate_graph_temporal_frame(frame));
  // The fit reads every target value; a masked-off NaN would turn the whole
  // model into NaN and leave it unable to predict.
  for (const auto& row : frame.target)
    for (const double v : row)
      if (!std::isfinite(v)) return graph_invalid("dcrnn needs finite target values, masked entries included");

  const DcrnnConfig& config = model.config;
  const std::size_t n = frame.node_count();
  const std::size_t t_count = frame.time_count();
  const std::size_t h = frame.horizon;
  const std::size_t samples = t_count - h;
  const std::size_t hidden = config.hidden_size;
  const std::size_t d = dcrnn_diffusion_width(config);
  const std::size_t w = d + hidden;

  // The snapshots ((T - h) x N x H doubles) and the two drawn matrices must
  // fit in memory; asking for more would fail deep inside an allocation.
  const std::uint64_t doubles = saturating_mul(saturating_mul(samples, n), hidden);
  const std::uint64_t matrices = saturating_mul(hidden, hidden + d);
  const std::uint64_t bytes = saturating_mul(doubles > UINT64_MAX - matrices ? UINT64_MAX : doubles + matrices, 8);
  if (bytes > common::physical_memory_bytes())
    return graph_invalid(fmt::format("dcrnn hidden states need {} bytes, more than this machine's memory", bytes));

  Standardised st = standardise(frame.target);
  const auto& history = st.history;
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
  const std::size_t block_row = h * n * w;  // feature doubles of one sample
  const std::size_t block = std::max<std::size_t>(1, std::min(samples, kFeatureBudget / std::max<std::size_t>(block_row, 1)));
  std::vector<double> features(block * block_row);
  std::vector<std::vector<double>> gram(h, std::vector<double>(w * w, 0.0));
  std::vector<std::vector<double>> rhs(h, std::vector<double>(w, 0.0));
  std::vector<TrajectoryFailure> failures;
  std::size_t failed_step = h;  // the lowest readout that fails

  for (std::size_t first = 0; first < samples && failed_step > 0; first += block) {
    OSTREL_TRY_VOID(check_graph_interrupt());
    const std::size_t count = std::min(block, samples - first);
    // Ops a later failure must still be looked for in: those of readouts
    // below the lowest failing one.
    const std::size_t op_limit = 2 * failed_step - 1;
    std::vector<std::optional<TrajectoryFailure>> block_failures(count);
    common::parallel_for(count, [&](std::size_t b) {
      const std::size_t t = first + b;
      auto scratch = kernel.scratch();
      std::vector<double> x(history[t]);
      std::vector<double> hid(snapshots.begin() + t * state, snapshots.begin() + (t + 1) * state);
      for (std::size_t j = 0; j < h; ++j) {
        if (2 * j >= op_limit) break;
        if (auto r = kernel.diffusion(x, scratch); !r) {
          block_failures[b] = TrajectoryFailure{t, 2 * j, std::move(r).error()};
          return;
        }
        kernel.readout(hid, scratch, std::span<double>(features).subspan((b * h + j) * n * w, n * w));
        if (j + 1 == h || 2 * j + 1 >= op_limit) break;
        const auto& observed = history[t + j + 1];
        const std::size_t m = std::min(x.size(), observed.size());
        for (std::size_t i = 0; i < m; ++i) x[i] = g * observed[i] + keep * x[i];
        if (auto r = kernel.cell(hid, x, scratch); !r) {
          block_failures[b] = TrajectoryFailure{t, 2 * j + 1, std::move(r).error()};
          return;
        }
      }
    });
    for (auto& f : block_failures) {
      if (!f) continue;
      failed_step = std::min(failed_step, (f->op + 1) / 2);
      failures.push_back(std::move(*f));
    }
    // One task per readout adds this block's samples in sample order; only
    // the upper triangle is summed (the products are symmetric bit for bit).
    common::parallel_for(failed_step, [&](std::size_t s) {
      auto& gs = gram[s];
      auto& cs = rhs[s];
      for (std::size_t b = 0; b < count; ++b) {
        const std::size_t t = first + b;
        const double* rows = features.data() + (b * h + s) * n * w;
        const auto& y = history[t + s + 1];
        for (std::size_t node = 0; node < n; ++node) {
          const double* f = rows + node * w;
          const double target = y[node];
          for (std::size_t k = 0; k < w; ++k) {
            const double fk = f[k];
            cs[k] += fk * target;
            double* gk = gs.data() + k * w;
            for (std::size_t l = k; l < w; ++l) gk[l] += fk * f[l];
          }
        }
      }
    });
  }
  if (failed_step < h) {
    for (auto& f : failures)
      if (f.op <= 2 * failed_step) return std::unexpected(std::move(f.error));
  }

  const double ridge = config.ridge > 1e-8 ? config.ridge : 1e-8;
  std::vector<std::vector<double>> readouts(h);
  common::parallel_for(h, [&](std::size_t s) {
    auto& gs = gram[s];
    for (std::size_t k = 0; k < w; ++k)
      for (std::size_t l = 0; l < k; ++l) gs[k * w + l] = gs[l * w + k];
    for (std::size_t k = 0; k < w; ++k) gs[k * w + k] += ridge;
    solve_normal_equations_in_place(gs, rhs[s]);
    readouts[s] = std::move(rhs[s]);
  });

  model.weights = std::move(readouts);
  model.intercepts.assign(h, 0.0);
  model.node_ids = frame.node_ids;
  model.frequency = frame.frequency;
  model.horizon = h;
  model.adjacency = std::move(forward);
  model.reverse_adjacency = std::move(reverse);
  model.history = std::move(st.history);
  model.target_mean = st.mean;
  model.target_scale = st.scale;
  model.encoder_weights = std::move(encoder);
  model.recurrent_weights = std::move(recurrent);
  return {};
}

}  // namespace ostrel::graph_st
