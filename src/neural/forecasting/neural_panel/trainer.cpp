#include "neural/forecasting/neural_panel/trainer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "accelerator/operations.hpp"
#include "common/adam.hpp"
#include "common/f64x2.hpp"
#include "neural/forecasting/nbeats/block.hpp"
#include "neural/forecasting/network.hpp"
#include "neural/forecasting/neural_panel/quantiles.hpp"

namespace ostrel::neural {

namespace acc = accelerator;

double recency_weight(std::size_t i, std::size_t n, bool newer) {
  if (!newer || n < 2) return 1.0;
  return 0.5 - 0.5 * std::cos(std::numbers::pi * (static_cast<double>(i) / static_cast<double>(n - 1)));
}

namespace {

// One layer in flat form: weights[o * in + j], with its moments.
struct FlatLayer {
  std::size_t in = 0, out = 0;
  std::vector<double> w, b, mw, vw, mb, vb;
};

double sign_of(double d) {
  if (std::isnan(d)) return d;
  return std::signbit(d) ? -1.0 : 1.0;
}

double loss_gradient(PanelLoss loss, double d, double tau) {
  switch (loss) {
    case PanelLoss::SmoothL1: return std::abs(d) < 1.0 ? d : sign_of(d);
    case PanelLoss::Mse: return 2.0 * d;
    case PanelLoss::Mae: return sign_of(d);
    case PanelLoss::Pinball: return d >= 0.0 ? 1.0 - tau : -tau;
  }
  return d;
}

// Adam with L2 decay on the weights and none on the biases, the betas'
// complements written as the doubles nearest 1 - beta; bias corrections
// through pow of the step.
constexpr common::AdamRule<double> kPanelWeightAdam{0.9, 0.09999999999999998, 0.999, 0.0010000000000000009, 1e-8,
                                                    common::AdamDecay::Gradient};
constexpr common::AdamRule<double> kPanelBiasAdam{0.9, 0.09999999999999998, 0.999, 0.0010000000000000009, 1e-8,
                                                  common::AdamDecay::None};

// One unit's incoming weights, and the gradient passed to the layer below
// from the weights of the forward pass. Pairs of weights go through SSE2's
// packed operations, which round exactly like the scalar ones, so results
// do not change.
void adam_row(double* __restrict row, double* __restrict m, double* __restrict v, const double* __restrict a,
              double* __restrict delta, std::size_t n, double go, double wd, double lr,
              common::AdamCorrections<double> c) {
  std::size_t j = 0;
#if defined(__SSE2__)
  using common::F64x2;
  const F64x2 vgo(go);
  for (; j + 2 <= n; j += 2) {
    const F64x2 old = F64x2::load(row + j);
    F64x2 p = old, mj = F64x2::load(m + j), vj = F64x2::load(v + j);
    common::adam_step<kPanelWeightAdam>(p, mj, vj, F64x2::load(a + j) * vgo, lr, wd, c);
    mj.store(m + j);
    vj.store(v + j);
    p.store(row + j);
    (F64x2::load(delta + j) + old * vgo).store(delta + j);
  }
#endif
  for (; j < n; ++j) {
    const double old = row[j];
    common::adam_step<kPanelWeightAdam>(row[j], m[j], v[j], a[j] * go, lr, wd, c);
    delta[j] += old * go;
  }
}

}  // namespace

NeuralResult<MlpState> train_panel_mlp(std::uint64_t input_width, std::uint64_t output_width,
                                       std::span<const std::uint64_t> hidden, std::vector<MlpTrainingSample> samples,
                                       const NeuralPanelConfig& config, std::uint64_t seed,
                                       const acc::BackendSelection& selection,
                                       std::span<const std::uint64_t> order_keys) {
  std::vector<std::uint64_t> widths;
  widths.push_back(input_width);
  widths.insert(widths.end(), hidden.begin(), hidden.end());
  widths.push_back(output_width);
  OSTREL_TRY_VOID(check_network_fits_memory(widths));
  MlpState state;
  state.input_width = input_width;
  state.output_width = output_width;
  state.hidden_layers.assign(hidden.begin(), hidden.end());
  state.layers = init_mlp_layers(widths, seed);
  if (samples.empty() || output_width == 0) return state;

  const std::uint64_t largest = largest_layer_weights(state.layers);
  OSTREL_TRY(const acc::BackendSelection chosen, choose_mlp_backend(largest, selection));
  const bool on_cpu = chosen.selected == "cpu";

  std::vector<FlatLayer> layers(state.layers.size());
  for (std::size_t l = 0; l < layers.size(); ++l) {
    FlatLayer& f = layers[l];
    f.in = widths[l];
    f.out = widths[l + 1];
    f.w.resize(f.in * f.out);
    for (std::size_t o = 0; o < f.out; ++o)
      std::copy(state.layers[l].weights[o].begin(), state.layers[l].weights[o].end(), f.w.begin() + o * f.in);
    f.b = state.layers[l].biases;
    f.mw.assign(f.w.size(), 0.0);
    f.vw.assign(f.w.size(), 0.0);
    f.mb.assign(f.b.size(), 0.0);
    f.vb.assign(f.b.size(), 0.0);
  }

  // Pinball levels of the outputs, step by step.
  std::vector<double> taus;
  if (config.loss == PanelLoss::Pinball) {
    const auto order = build_quantile_output_order(config.quantiles);
    taus.resize(output_width);
    for (std::size_t i = 0; i < output_width; ++i) taus[i] = order[i % order.size()];
  }

  const std::size_t depth = layers.size();
  std::vector<std::vector<double>> act(depth + 1), pre(depth);
  for (std::size_t l = 0; l < depth; ++l) {
    act[l].resize(layers[l].in);
    pre[l].resize(layers[l].out);
  }
  act[depth].resize(output_width);
  std::vector<double> g(output_width), delta;
  const double lr = config.learning_rate, wd = config.weight_decay;
  const double out_scale = static_cast<double>(std::max<std::uint64_t>(output_width, 1));
  double t = 0.0;

  std::vector<std::size_t> base(samples.size());
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = i;
  if (order_keys.size() == samples.size())
    std::stable_sort(base.begin(), base.end(), [&](std::size_t a, std::size_t b) { return order_keys[a] < order_keys[b]; });
  EpochOrder order(samples.size(), seed);

  std::vector<float> wf, bf;
  for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
    if (epoch > 0) OSTREL_TRY_VOID(check_interrupt());
    const std::vector<std::size_t>& permutation = order.next();
    for (const std::size_t position : permutation) {
      const MlpTrainingSample& sample = samples[base[position]];
      t += 1.0;
      // Forward, keeping activations and pre-activations.
      std::fill(act[0].begin(), act[0].end(), 0.0);
      std::copy_n(sample.input.begin(), std::min<std::size_t>(sample.input.size(), input_width), act[0].begin());
      for (std::size_t l = 0; l < depth; ++l) {
        const FlatLayer& f = layers[l];
        std::vector<double>& z = pre[l];
        if (on_cpu) {
          for (std::size_t o = 0; o < f.out; ++o) {
            const double* row = f.w.data() + o * f.in;
            double sum = 0.0;
            for (std::size_t j = 0; j < f.in; ++j) sum += row[j] * act[l][j];
            z[o] = sum + f.b[o];
          }
        } else {
          wf.assign(f.in * f.out, 0.0f);
          for (std::size_t j = 0; j < f.in; ++j)
            for (std::size_t o = 0; o < f.out; ++o) wf[j * f.out + o] = static_cast<float>(f.w[o * f.in + j]);
          bf.assign(f.b.begin(), f.b.end());
          std::vector<float> x(f.in);
          for (std::size_t j = 0; j < f.in; ++j) x[j] = static_cast<float>(act[l][j]);
          OSTREL_TRY(auto y, acc::dense_layer(chosen, acc::MatrixView<const float>(x.data(), 1, f.in), wf, bf));
          for (std::size_t o = 0; o < f.out; ++o) z[o] = y[0][o];
        }
        const bool last = l + 1 == depth;
        for (std::size_t o = 0; o < f.out; ++o) act[l + 1][o] = last ? z[o] : (z[o] > 0.0 ? z[o] : 0.0);
      }
      // Output gradient.
      std::fill(g.begin(), g.end(), 0.0);
      const std::size_t gn = std::min<std::size_t>(output_width, sample.target.size());
      for (std::size_t i = 0; i < gn; ++i) {
        const double d = act[depth][i] - sample.target[i];
        g[i] = loss_gradient(config.loss, d, taus.empty() ? 0.5 : taus[i]) * sample.weight / out_scale;
      }
      g.resize(gn);
      const common::AdamCorrections<double> c = common::adam_corrections_by_pow(0.9, 0.999, t);
      // Backward and update. The gradient passed down uses the weights of
      // the forward pass, so every step is the gradient of its own loss.
      for (std::size_t l = depth; l-- > 0;) {
        FlatLayer& f = layers[l];
        const std::vector<double>& a = act[l];
        delta.assign(f.in, 0.0);
        const std::size_t units = std::min(g.size(), f.out);
        for (std::size_t o = 0; o < units; ++o) {
          adam_row(f.w.data() + o * f.in, f.mw.data() + o * f.in, f.vw.data() + o * f.in, a.data(), delta.data(),
                   f.in, g[o], wd, lr, c);
          common::adam_step<kPanelBiasAdam>(f.b[o], f.mb[o], f.vb[o], g[o], lr, wd, c);
        }
        if (l > 0) {
          const std::vector<double>& z = pre[l - 1];
          for (std::size_t j = 0; j < std::min(delta.size(), z.size()); ++j)
            if (!(z[j] > 0.0)) delta[j] = 0.0;
          g.swap(delta);
        }
      }
      g.resize(output_width);
    }
  }
  for (std::size_t l = 0; l < depth; ++l) {
    const FlatLayer& f = layers[l];
    for (std::size_t o = 0; o < f.out; ++o)
      std::copy(f.w.begin() + o * f.in, f.w.begin() + (o + 1) * f.in, state.layers[l].weights[o].begin());
    state.layers[l].biases = f.b;
  }
  return state;
}

}  // namespace ostrel::neural
