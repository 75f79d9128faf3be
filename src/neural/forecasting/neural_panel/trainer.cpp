#include "neural/forecasting/neural_panel/trainer.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <bit>
#include <numbers>

#include "accelerator/operations.hpp"
#include "common/adam.hpp"
#include "common/f64x2.hpp"
#include "neural/forecasting/nbeats/block.hpp"
#include "neural/forecasting/network.hpp"
#include "neural/forecasting/neural_panel/quantiles.hpp"
#include "neural/forecasting/neural_panel/subnormal_scale.hpp"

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

bool below_normal(double x) { return (std::bit_cast<std::uint64_t>(x) & 0x7ff0000000000000ULL) == 0; }

// The Adam step of a weight whose gradient is exactly zero: a dead ReLU
// unit's incoming weights, or the weights reading a zero activation, when
// there is no weight decay. Its moments only decay (0.9 m and 0.999 v; the
// gradient terms add a zero), and once m has fallen below the normal range
// the step is far below half an ulp of any weight of at least `keep_above`,
// so the weight keeps its bits. Such moments sink into the subnormal range
// and stay there (0.9 x rounds back to x below six units), where every
// hardware operation on them takes an assist: without this path a network
// with dead units slows down several times over as the fit goes on.
struct IdleStep {
  double lr = 0.0, c1 = 1.0, c2 = 1.0, keep_above = 0.0;
  SubnormalScale first{0.9}, second{0.999};

  explicit IdleStep(double learning_rate) : lr(learning_rate) {
    // |m| < 2^-1022, c1 >= 0.0999 and a denominator >= 1e-8 bound the step
    // by 2^-1022 * 16 * lr * 1e8 (rounding included) ...
    const double step_bound = std::ldexp(1.0, -1022) * 16.0 * std::abs(lr) * 1e8 * 4.0;
    // ... which is below half an ulp of a normal weight 2^54 times larger.
    keep_above = std::max(std::ldexp(1.0, -1022), step_bound * std::ldexp(1.0, 54));
  }
  // Once a row's first moments sit at the decay's fixed points (at most
  // five units of the least subnormal: 0.9 m rounds back to m) and its
  // second moments are normal, only v changes: v = 0.999 v, a normal
  // product. True when every weight is also finite and at least
  // keep_above, which leaves it unchanged.
  bool settled(const double* w, const double* m, const double* v, std::size_t n) const {
    constexpr std::uint64_t kMagnitude = ~(std::uint64_t{1} << 63), kExponent = 0x7ff0000000000000ULL;
    const std::uint64_t keep = std::bit_cast<std::uint64_t>(keep_above);
    bool ok = true;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint64_t mb = std::bit_cast<std::uint64_t>(m[j]) & kMagnitude;
      const std::uint64_t ve = std::bit_cast<std::uint64_t>(v[j]) & kExponent;
      const std::uint64_t wb = std::bit_cast<std::uint64_t>(w[j]) & kMagnitude;
      const bool v_ok = (ve != 0 && ve != kExponent) || (std::bit_cast<std::uint64_t>(v[j]) & kMagnitude) == 0;
      ok &= (mb <= 5) & v_ok & (wb >= keep) & (wb < kExponent);
    }
    return ok;
  }
  // settled() for a row that was settled at its last step and has taken
  // only the settled path since: its weights and first moments are as they
  // were then, so only the second moments need checking again.
  static bool still_settled(const double* v, std::size_t n) {
    constexpr std::uint64_t kMagnitude = ~(std::uint64_t{1} << 63), kExponent = 0x7ff0000000000000ULL;
    bool ok = true;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(v[j]);
      const std::uint64_t ve = bits & kExponent;
      ok &= (ve != 0 && ve != kExponent) || (bits & kMagnitude) == 0;
    }
    return ok;
  }
  void update(double& w, double& m, double& v) const {
    m = below_normal(m) ? first(m) : 0.9 * m;
    v = below_normal(v) ? second(v) : 0.999 * v;
    if (below_normal(m) && std::abs(w) >= keep_above && !std::isnan(v)) return;
    w = w - ((m / c1) * lr) / (std::sqrt(v / c2) + 1e-8);
  }
};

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
  IdleStep idle(lr);
  std::vector<std::size_t> idle_columns;
  // Per layer and unit: the row was settled at its last step (see
  // IdleStep::still_settled).
  std::vector<std::vector<char>> settled_rows(layers.size());
  for (std::size_t l = 0; l < layers.size(); ++l) settled_rows[l].assign(layers[l].out, 0);
  for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch) {
    if (epoch > 0) OSTREL_TRY_VOID(check_interrupt());
    const std::vector<std::size_t>& permutation = order.next();
    const std::size_t count = permutation.size();
    for (std::size_t step = 0; step < count; ++step) {
      // Samples come in random order, each in heap blocks of its own: the
      // record two steps ahead and the values of the next one are fetched
      // while this step computes.
      if (step + 2 < count) __builtin_prefetch(&samples[base[permutation[step + 2]]]);
      if (step + 1 < count) {
        const MlpTrainingSample& next = samples[base[permutation[step + 1]]];
        __builtin_prefetch(next.input.data());
        __builtin_prefetch(next.target.data());
      }
      const MlpTrainingSample& sample = samples[base[permutation[step]]];
      t += 1.0;
      // Forward, keeping activations and pre-activations.
      std::fill(act[0].begin(), act[0].end(), 0.0);
      std::copy_n(sample.input.begin(), std::min<std::size_t>(sample.input.size(), input_width), act[0].begin());
      for (std::size_t l = 0; l < depth; ++l) {
        const FlatLayer& f = layers[l];
        std::vector<double>& z = pre[l];
        if (on_cpu) {
          // Four units at a time: each sum keeps its own order, and the four
          // chains of additions overlap instead of waiting on one another.
          const double* in = act[l].data();
          std::size_t o = 0;
          for (; o + 4 <= f.out; o += 4) {
            const double* r0 = f.w.data() + o * f.in;
            const double *r1 = r0 + f.in, *r2 = r1 + f.in, *r3 = r2 + f.in;
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (std::size_t j = 0; j < f.in; ++j) {
              s0 += r0[j] * in[j];
              s1 += r1[j] * in[j];
              s2 += r2[j] * in[j];
              s3 += r3[j] * in[j];
            }
            z[o] = s0 + f.b[o];
            z[o + 1] = s1 + f.b[o + 1];
            z[o + 2] = s2 + f.b[o + 2];
            z[o + 3] = s3 + f.b[o + 3];
          }
          for (; o < f.out; ++o) {
            const double* row = f.w.data() + o * f.in;
            double sum = 0.0;
            for (std::size_t j = 0; j < f.in; ++j) sum += row[j] * in[j];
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
      idle.c1 = c.first;
      idle.c2 = c.second;
      // Backward and update. The gradient passed down uses the weights of
      // the forward pass, so every step is the gradient of its own loss.
      for (std::size_t l = depth; l-- > 0;) {
        FlatLayer& f = layers[l];
        const std::vector<double>& a = act[l];
        delta.assign(f.in, 0.0);
        // Without weight decay a zero gradient (a zero unit gradient, or a
        // zero input) leaves a weight's moments to decay: those weights go
        // through IdleStep. A non-finite input or weight makes its gradient
        // NaN, so those keep the full step.
        bool inputs_finite = true;
        idle_columns.clear();
        if (wd == 0.0)
          for (std::size_t j = 0; j < f.in; ++j) {
            if (!std::isfinite(a[j])) inputs_finite = false;
            if (a[j] == 0.0) idle_columns.push_back(j);
          }
        const std::size_t units = std::min(g.size(), f.out);
        for (std::size_t o = 0; o < units; ++o) {
          const double go = g[o];
          double* row = f.w.data() + o * f.in;
          double* m = f.mw.data() + o * f.in;
          double* v = f.vw.data() + o * f.in;
          char& was_settled = settled_rows[l][o];
          if (wd == 0.0 && go == 0.0 && inputs_finite) {
            // old * go adds a zero to the gradient passed down: skipped.
            if (was_settled ? IdleStep::still_settled(v, f.in) : idle.settled(row, m, v, f.in)) {
              was_settled = 1;
              for (std::size_t j = 0; j < f.in; ++j) v[j] = 0.999 * v[j];
            } else {
              was_settled = 0;
              for (std::size_t j = 0; j < f.in; ++j) {
                if (std::isfinite(row[j]))
                  idle.update(row[j], m[j], v[j]);
                else
                  adam_row(row + j, m + j, v + j, a.data() + j, delta.data() + j, 1, go, wd, lr, c);
              }
            }
          } else if (!idle_columns.empty() && std::isfinite(go)) {
            was_settled = 0;
            std::size_t j = 0;
            for (const std::size_t z : idle_columns) {
              if (z > j) adam_row(row + j, m + j, v + j, a.data() + j, delta.data() + j, z - j, go, wd, lr, c);
              const double old = row[z];
              if (std::isfinite(old)) {
                idle.update(row[z], m[z], v[z]);
                delta[z] += old * go;
              } else {
                adam_row(row + z, m + z, v + z, a.data() + z, delta.data() + z, 1, go, wd, lr, c);
              }
              j = z + 1;
            }
            if (j < f.in) adam_row(row + j, m + j, v + j, a.data() + j, delta.data() + j, f.in - j, go, wd, lr, c);
          } else {
            was_settled = 0;
            adam_row(row, m, v, a.data(), delta.data(), f.in, go, wd, lr, c);
          }
          if (go == 0.0) {
            idle.update(f.b[o], f.mb[o], f.vb[o]);
          } else {
            common::adam_step<kPanelBiasAdam>(f.b[o], f.mb[o], f.vb[o], go, lr, wd, c);
          }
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
