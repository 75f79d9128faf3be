// The Metal kernel sources compiled as C++ against shim/metal_stdlib. Built
// on its own (no unity batch, no precompiled header): the shim's macros
// must not reach other code.
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "accelerator/metal/sources.hpp"
#include "metal_shim.hpp"

#include <metal_stdlib>

namespace shim_affine {
#include "accelerator/metal/kernels/affine.metal"
}
namespace shim_dense {
#include "accelerator/metal/kernels/dense.metal"
}
namespace shim_pair_scoring {
#include "accelerator/metal/kernels/pair_scoring.metal"
}
namespace shim_vector_add {
#include "accelerator/metal/kernels/vector_add.metal"
}
namespace shim_scalar_graph {
#include "accelerator/metal/kernels/scalar_graph.metal"
}
namespace shim_scalar_graph_training {
#include "accelerator/metal/kernels/scalar_graph_training.metal"
}
namespace shim_tanh_mlp {
#include "accelerator/metal/kernels/tanh_mlp.metal"
}
namespace shim_csr_diffusion {
#include "accelerator/metal/kernels/csr_diffusion.metal"
}
namespace shim_csr_edge_grad {
#include "accelerator/metal/kernels/csr_edge_grad.metal"
}
namespace shim_csr_softmax {
#include "accelerator/metal/kernels/csr_softmax.metal"
}
namespace shim_csr_softmax_backward {
#include "accelerator/metal/kernels/csr_softmax_backward.metal"
}
namespace shim_adamw {
#include "accelerator/metal/kernels/adamw.metal"
}
namespace shim_layer_norm {
#include "accelerator/metal/kernels/layer_norm.metal"
}

#undef kernel
#undef device
#undef constant
#undef thread

namespace metal_shim {
namespace {

// A binding is a pointer into the buffer or, for `constant T&`, the value
// at its start.
template <class T>
T bind(std::byte* address) {
  // Pointer parameters receive the address itself; any other type, such as a `constant T&`, is
  // read from the buffer's start as the referenced type, so the kernel sees a copy of that value.
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<T>(address);
  else
    return *reinterpret_cast<std::remove_reference_t<T>*>(address);
}

// A uint2 position gets both coordinates; any other position type gets only x, so one-dimensional
// kernels never see y.
template <class P>
P position(std::uint32_t x, std::uint32_t y) {
  if constexpr (std::is_same_v<P, uint2>)
    return uint2{x, y};
  else
    return x;
}

// Left undefined so that only a function-pointer argument matches the specialization below.
template <auto F>
struct Thread;

// The parameter types are deduced from the function pointer; the last parameter is the thread
// position and all before it are bindings.
template <class... A, void (*F)(A...)>
struct Thread<F> {
  using Args = std::tuple<A...>;
  // A kernel with three buffer parameters and a position has four parameters, giving kBindings =
  // 3.
  static constexpr std::size_t kBindings = sizeof...(A) - 1;

  template <std::size_t... I>
  static void call(std::byte* const* b, std::uint32_t x, std::uint32_t y, std::index_sequence<I...>) {
    F(bind<std::tuple_element_t<I, Args>>(b[I])..., position<std::tuple_element_t<kBindings, Args>>(x, y));
  }
  static void run(std::byte* const* b, std::uint32_t x, std::uint32_t y) {
    call(b, x, y, std::make_index_sequence<kBindings>{});
  }
};

template <auto F>
CompiledKernel compiled(std::string_view entry) {
  // Thread<F>::run has the KernelThread signature, so the queue can call any kernel through the
  // same pointer type.
  return {entry, &Thread<F>::run, Thread<F>::kBindings};
}

// The [[buffer(n)]] numbers of one kernel's parameters, in order.
std::vector<int> buffer_indices(std::string_view source, std::string_view entry) {
  // The declaration is found only by this exact text; a different spacing yields an empty list,
  // which then fails the count check.
  const std::string head = "kernel void " + std::string(entry) + "(";
  const std::size_t at = source.find(head);
  if (at == std::string_view::npos) return {};
  // When ") {" is not found, end is npos and substr takes the rest of the source.
  const std::size_t end = source.find(") {", at);
  const std::string_view params = source.substr(at, end - at);
  std::vector<int> indices;
  constexpr std::string_view kMark = "[[buffer(";
  // atoi reads the leading digits of the next four characters, so "[[buffer(12)]]" reads "12)]"
  // and gives 12.
  for (std::size_t p = params.find(kMark); p != std::string_view::npos; p = params.find(kMark, p + 1))
    indices.push_back(std::atoi(std::string(params.substr(p + kMark.size(), 4)).c_str()));
  return indices;
}

}  // namespace

// A source matches only by full text equality with one of the embedded source constants; any other
// text yields no kernels.
std::vector<CompiledKernel> compile_source(std::string_view source, std::string& error) {
  namespace m = ostrel::accelerator::metal;
  std::vector<CompiledKernel> kernels;
  if (source == m::kAffineSource) kernels = {compiled<&shim_affine::affine_scores_f32>("affine_scores_f32")};
  if (source == m::kDenseSource) kernels = {compiled<&shim_dense::dense_layer_f32>("dense_layer_f32")};
  if (source == m::kPairScoringSource)
    kernels = {compiled<&shim_pair_scoring::pair_sigmoid_scores_f32>("pair_sigmoid_scores_f32")};
  if (source == m::kVectorAddSource) kernels = {compiled<&shim_vector_add::vector_add_f32>("vector_add_f32")};
  if (source == m::kScalarGraphSource)
    kernels = {compiled<&shim_scalar_graph::evaluate_scalar_graph_f32>("evaluate_scalar_graph_f32")};
  // This source yields four kernels, and each is checked separately below.
  if (source == m::kScalarGraphTrainingSource) {
    namespace t = shim_scalar_graph_training;
    kernels = {compiled<&t::evaluate_scalar_graph_f32>("evaluate_scalar_graph_f32"),
               compiled<&t::backward_scalar_graph_f32>("backward_scalar_graph_f32"),
               compiled<&t::gather_parameter_gradients_f32>("gather_parameter_gradients_f32"),
               compiled<&t::adamw_scalar_graph_f32>("adamw_scalar_graph_f32")};
  }
  if (source == m::kTanhMlpSource) kernels = {compiled<&shim_tanh_mlp::train_tanh_mlp_f32>("train_tanh_mlp_f32")};
  if (source == m::kCsrDiffusionSource)
    kernels = {compiled<&shim_csr_diffusion::csr_diffusion_f32>("csr_diffusion_f32")};
  if (source == m::kCsrEdgeGradSource)
    kernels = {compiled<&shim_csr_edge_grad::csr_edge_grad_f32>("csr_edge_grad_f32")};
  if (source == m::kCsrSoftmaxSource) kernels = {compiled<&shim_csr_softmax::csr_softmax>("csr_softmax")};
  if (source == m::kCsrSoftmaxBackwardSource)
    kernels = {compiled<&shim_csr_softmax_backward::csr_softmax_backward>("csr_softmax_backward")};
  if (source == m::kAdamWSource) kernels = {compiled<&shim_adamw::adamw>("adamw")};
  if (source == m::kLayerNormSource) kernels = {compiled<&shim_layer_norm::layer_norm>("layer_norm")};
  // With no kernels the check loop does nothing and the empty list is returned with this error.
  if (kernels.empty()) error = "the shim knows no kernel of this source";
  for (const CompiledKernel& k : kernels) {
    const std::vector<int> indices = buffer_indices(source, k.entry);
    // The count must equal kBindings and the numbers must read 0, 1, 2, ...; for example [0, 2, 1]
    // is refused, and one refused kernel empties the whole result.
    bool in_order = indices.size() == k.bindings;
    for (std::size_t i = 0; in_order && i < indices.size(); ++i) in_order = indices[i] == static_cast<int>(i);
    if (!in_order) {
      error = "the [[buffer(n)]] attributes of " + std::string(k.entry) + " do not count up in parameter order";
      return {};
    }
  }
  return kernels;
}

}  // namespace metal_shim
