/*
 * Applies one Adam update with L2 weight decay to a graph transformer's trainable state, by one of
 * three paths. A segment-masked CPU walk runs when the state asks for it. The accelerator's adamw
 * runs on 32-bit copies when runs_accelerated allows it. Otherwise a plain double-precision loop
 * runs. Every CPU path goes through common::adam_step with one rule constant, and each update
 * computes its bias corrections once from the step count that the update will leave behind. The
 * tape trainer gets a gradient from the accelerator and hands it to this same update.
 */
#include "graph_st/transformer/optimizer.hpp"

#include <stdexcept>
#include <vector>

#include "accelerator/operations.hpp"
#include "common/adam.hpp"

namespace ostrel::graph_st {

namespace {

// The rule takes each beta next to its complement, as in the header's m = 0.9 m + 0.1 g' and v =
// 0.999 v + 0.001 g'^2. Gradient decay folds wd p into g before either moment sees it.
constexpr common::AdamRule<double> kGraphTransformerAdam{0.9, 0.1, 0.999, 0.001, 1e-8, common::AdamDecay::Gradient};

// The corrections of step t, computed once per update rather than per element.
common::AdamCorrections<double> corrections_at(std::uint64_t t) {
  // The betas here must stay equal to those of kGraphTransformerAdam. t is the count after the
  // update and starts at 1, because t = 0 would make the header's 1 - 0.9^t zero.
  return common::adam_corrections_by_pow(0.9, 0.999, static_cast<double>(t));
}

}  // namespace

void graph_transformer_adam_element(double& p, double& m, double& v, double g, double learning_rate,
                                    double weight_decay, std::uint64_t t) {
  // Computes the corrections on every call; the update loops below compute them once per update
  // instead.
  common::adam_step<kGraphTransformerAdam>(p, m, v, g, learning_rate, weight_decay, corrections_at(t));
}

namespace {

// Shared segments and local stretches keep separate step counts, so each uses the bias corrections
// of its own count. Frozen shared elements are skipped and their count stays put. Zero gradients
// are skipped too, which leaves their parameter and moments untouched, with no decay applied.
void segment_masked_update(TrainableGraphTransformerState& s, std::span<const double> gradient, double lr,
                           double wd) {
  const auto segments = graph_transformer_shared_segments(s);
  const bool frozen = s.shared_segments_frozen;
  // When frozen, the shared count is reused unchanged, so the store after the loop writes back the
  // same value.
  const std::uint64_t t_shared = frozen ? s.shared_steps : s.shared_steps + 1;
  const std::uint64_t t_local = s.local_steps + 1;
  const common::AdamCorrections<double> c_shared = corrections_at(t_shared), c_local = corrections_at(t_local);
  // The segments are ascending and disjoint: walk them beside the index.
  std::size_t seg = 0;
  for (std::size_t i = 0; i < gradient.size(); ++i) {
    while (seg < segments.size() && i >= segments[seg].end) ++seg;
    const bool shared = seg < segments.size() && i >= segments[seg].start;
    const double g = gradient[i];
    if (g == 0.0 || (shared && frozen)) continue;  // a NaN gradient is applied
    common::adam_step<kGraphTransformerAdam>(s.parameters[i], s.first_moment[i], s.second_moment[i], g, lr, wd,
                                             shared ? c_shared : c_local);
  }
  s.shared_steps = t_shared;
  s.local_steps = t_local;
  // steps keeps the largest of the three counts, so it never moves backwards.
  s.steps = std::max({s.steps, s.shared_steps, s.local_steps});
}

// Each double converts to float, so precision beyond float's mantissa is lost.
std::vector<float> narrow_to_f32(std::span<const double> v) { return {v.begin(), v.end()}; }

}  // namespace

GraphResult<void> apply_graph_transformer_adamw(TrainableGraphTransformerState& state,
                                                std::span<const double> gradient,
                                                const ComputeBackendSelection& selection, double learning_rate,
                                                double weight_decay) {
  const std::size_t n = state.parameters.size();
  // The length check comes before every path, so a mismatch throws with the state untouched.
  if (gradient.size() != n || state.first_moment.size() != n || state.second_moment.size() != n)
    throw std::logic_error("optimiser gradient and state vectors differ in length");
  // Segment-masked updates always take the CPU walk, whatever the selection.
  if (state.segment_masked_updates) {
    segment_masked_update(state, gradient, learning_rate, weight_decay);
    return {};
  }
  // The service works on float copies. The state is assigned only after it succeeds, so a failure
  // returns with the state as it was, and a success leaves the state rounded to float values.
  if (runs_accelerated(&selection, n)) {
    std::vector<float> p = narrow_to_f32(state.parameters);
    std::vector<float> m = narrow_to_f32(state.first_moment);
    std::vector<float> v = narrow_to_f32(state.second_moment);
    const std::vector<float> g = narrow_to_f32(gradient);
    // steps + 1 is the same count the CPU loop below corrects with.
    auto done = accelerator::adamw_step(selection, p, m, v, g, state.steps + 1, static_cast<float>(learning_rate),
                                        static_cast<float>(weight_decay));
    if (!done) return std::unexpected(backend_error_to_graph_error(done.error()));
    state.parameters.assign(p.begin(), p.end());
    state.first_moment.assign(m.begin(), m.end());
    state.second_moment.assign(v.begin(), v.end());
    state.steps += 1;
    return {};
  }
  // The count rises before the corrections are taken, so the first update uses t = 1.
  state.steps += 1;
  const common::AdamCorrections<double> c = corrections_at(state.steps);
  for (std::size_t i = 0; i < n; ++i)
    common::adam_step<kGraphTransformerAdam>(state.parameters[i], state.first_moment[i], state.second_moment[i],
                                             gradient[i], learning_rate, weight_decay, c);
  return {};
}

GraphResult<double> train_graph_transformer_tape_on_accelerator(TrainableGraphTransformerState& state,
                                                                const ScalarTape& tape, TapeIndex loss,
                                                                const ComputeBackendSelection& selection,
                                                                double learning_rate, double weight_decay) {
  // The gradient is requested with one entry per parameter. A failure in either call returns
  // before the update touches the state.
  OSTREL_TRY(TapeLossGradient result, accelerator_tape_gradient(tape, selection, loss, state.parameters.size()));
  OSTREL_TRY_VOID(apply_graph_transformer_adamw(state, result.gradient, selection, learning_rate, weight_decay));
  return result.loss;
}

}  // namespace ostrel::graph_st
