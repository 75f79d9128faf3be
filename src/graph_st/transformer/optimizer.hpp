// The graph transformer's one optimiser: Adam with the weight decay added to
// the gradient (L2 form), beta1 0.9, beta2 0.999, epsilon 1e-8, bias
// correction by the step count. Three ways: segment-masked (shard
// training, always on the CPU), the compute service's adamw for vectors of
// at least 16384 parameters on a non-"cpu" selection, and a plain CPU loop.
#pragma once

#include <cstdint>
#include <span>

#include "graph_st/backend.hpp"
#include "graph_st/error.hpp"
#include "graph_st/tape/tape.hpp"
#include "graph_st/transformer/layout.hpp"

namespace ostrel::graph_st {

// One element: g' = g + wd p; m = 0.9 m + 0.1 g'; v = 0.999 v + (0.001 g') g';
// p -= ((m / (1 - 0.9^t)) lr) / (sqrt(v / (1 - 0.999^t)) + 1e-8).
void graph_transformer_adam_element(double& p, double& m, double& v, double g, double learning_rate,
                                    double weight_decay, std::uint64_t t);

// One update of the state from a gradient of the parameter count. Only the
// service's failure is an error (InvalidBackend with its text); the state is
// then exactly as it was. A gradient of another length is a program fault.
GraphResult<void> apply_graph_transformer_adamw(TrainableGraphTransformerState& state,
                                                std::span<const double> gradient,
                                                const ComputeBackendSelection& selection, double learning_rate,
                                                double weight_decay);

// A training step of a tape recorded over the state's parameter leaves on a
// non-"cpu" selection: the service evaluates the tape, the reverse pass runs
// on its values, and apply_graph_transformer_adamw updates the state, so
// every backend trains with the same rules as the CPU (Detach stops
// gradients, decay in the gradient, segment masks honoured) up to 32-bit
// rounding of the forward values. Returns the loss; on failure the state is
// unchanged.
GraphResult<double> train_graph_transformer_tape_on_accelerator(TrainableGraphTransformerState& state,
                                                                const ScalarTape& tape, TapeIndex loss,
                                                                const ComputeBackendSelection& selection,
                                                                double learning_rate, double weight_decay);

}  // namespace ostrel::graph_st
