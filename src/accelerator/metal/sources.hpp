// Metal Shading Language sources of the kernel families, compiled at run
// time. Each is the text of one file under metal/kernels/, embedded at build
// time; the test shim compiles the same files as C++.
#pragma once

#include <string_view>

namespace ostrel::accelerator::metal {

inline constexpr std::string_view kAffineSource =
#include "accelerator/metal/kernels/affine.metal.inc"
    ;
inline constexpr std::string_view kDenseSource =
#include "accelerator/metal/kernels/dense.metal.inc"
    ;
inline constexpr std::string_view kPairScoringSource =
#include "accelerator/metal/kernels/pair_scoring.metal.inc"
    ;
inline constexpr std::string_view kScalarGraphSource =
#include "accelerator/metal/kernels/scalar_graph.metal.inc"
    ;
// Four entry points; its evaluation kernel is the one of kScalarGraphSource.
inline constexpr std::string_view kScalarGraphTrainingSource =
#include "accelerator/metal/kernels/scalar_graph_training.metal.inc"
    ;
inline constexpr std::string_view kVectorAddSource =
#include "accelerator/metal/kernels/vector_add.metal.inc"
    ;
inline constexpr std::string_view kTanhMlpSource =
#include "accelerator/metal/kernels/tanh_mlp.metal.inc"
    ;
inline constexpr std::string_view kCsrDiffusionSource =
#include "accelerator/metal/kernels/csr_diffusion.metal.inc"
    ;
inline constexpr std::string_view kCsrEdgeGradSource =
#include "accelerator/metal/kernels/csr_edge_grad.metal.inc"
    ;
inline constexpr std::string_view kCsrSoftmaxSource =
#include "accelerator/metal/kernels/csr_softmax.metal.inc"
    ;
inline constexpr std::string_view kCsrSoftmaxBackwardSource =
#include "accelerator/metal/kernels/csr_softmax_backward.metal.inc"
    ;
inline constexpr std::string_view kAdamWSource =
#include "accelerator/metal/kernels/adamw.metal.inc"
    ;
inline constexpr std::string_view kLayerNormSource =
#include "accelerator/metal/kernels/layer_norm.metal.inc"
    ;

}  // namespace ostrel::accelerator::metal
