#include "accelerator/metal/operations.hpp"

#include <fmt/format.h>

#include "accelerator/metal/runtime.hpp"
#include "accelerator/metal/sources.hpp"

namespace ostrel::accelerator::metal {
namespace {

// The kernel bodies arrive with the Metal kernels. A context can only be
// built on a device with those sources, so this is reached only on a build
// that has a device but not the kernels.
template <class T>
AcceleratorResult<T> kernel_missing(std::string_view kernel) {
  return std::unexpected(
      AcceleratorError::not_implemented(fmt::format("the Metal kernel {} is not part of this build", kernel)));
}

template <class T, class Context, class Builder>
AcceleratorResult<T> cached(ThreadSlot<Context>& slot, Builder build, std::string_view kernel) {
  return with_thread_context(slot, build, [&](Context&) { return kernel_missing<T>(kernel); });
}

// Families that compile on every call.
template <class T>
AcceleratorResult<T> per_call(AcceleratorResult<MetalKernelContext> built, std::string_view kernel) {
  OSTREL_TRY_VOID(std::move(built));
  return kernel_missing<T>(kernel);
}

AcceleratorResult<MetalKernelContext> build_vector_add() {
  return build_context(platform(), kVectorAddSource, "vector_add_f32",
                       {"failed to compile Metal kernel: {}", "failed to load Metal kernel: {}",
                        "failed to create Metal pipeline: {}"});
}

AcceleratorResult<MetalKernelContext> build_tanh_mlp() {
  return build_context(platform(), kTanhMlpSource, "train_tanh_mlp_f32",
                       {"failed to compile Metal tanh-MLP training kernel: {}",
                        "failed to load Metal tanh-MLP training kernel: {}",
                        "failed to create Metal tanh-MLP training pipeline: {}"});
}

}  // namespace

AcceleratorResult<AcceleratorDispatchReport> vector_dispatch(const BackendSelection&, std::uint64_t) {
  return per_call<AcceleratorDispatchReport>(build_vector_add(), "vector_add_f32");
}

AcceleratorResult<std::vector<double>> affine_scores(std::span<const std::vector<double>>, std::span<const double>,
                                                     std::span<const double>, std::span<const double>) {
  return cached<std::vector<double>>(thread_slots().affine, build_affine_context, "affine_scores_f32");
}

AcceleratorResult<std::vector<std::vector<float>>> dense_layer(std::span<const std::vector<float>>,
                                                               std::span<const float>, std::span<const float>) {
  return cached<std::vector<std::vector<float>>>(thread_slots().dense, build_dense_context, "dense_layer_f32");
}

AcceleratorResult<std::vector<double>> pair_sigmoid_scores(std::span<const std::vector<float>>,
                                                           std::span<const RowPair> pairs) {
  if (pairs.empty()) return std::vector<double>{};
  return cached<std::vector<double>>(thread_slots().pair_scoring, build_pair_scoring_context,
                                     "pair_sigmoid_scores_f32");
}

AcceleratorResult<std::vector<float>> csr_diffusion(std::span<const std::uint32_t>, std::span<const std::uint32_t>,
                                                    std::span<const float>, std::uint64_t, std::span<const float>) {
  return per_call<std::vector<float>>(build_kernel_context(kCsrDiffusionSource, "csr_diffusion_f32"),
                                      "csr_diffusion_f32");
}

AcceleratorResult<CsrDiffusionGradients> csr_diffusion_backward(std::span<const std::uint32_t>,
                                                                std::span<const std::uint32_t>,
                                                                std::span<const float>, std::uint64_t,
                                                                std::span<const float>, std::span<const float>) {
  return per_call<CsrDiffusionGradients>(build_kernel_context(kCsrDiffusionSource, "csr_diffusion_f32"),
                                         "csr_diffusion_f32");
}

AcceleratorResult<std::vector<float>> csr_row_softmax(std::span<const std::uint32_t>, std::span<const float>) {
  return per_call<std::vector<float>>(build_kernel_context(kCsrSoftmaxSource, "csr_softmax"), "csr_softmax");
}

AcceleratorResult<std::vector<float>> csr_row_softmax_backward(std::span<const std::uint32_t>,
                                                               std::span<const float>, std::span<const float>) {
  return per_call<std::vector<float>>(build_kernel_context(kCsrSoftmaxBackwardSource, "csr_softmax_backward"),
                                      "csr_softmax_backward");
}

AcceleratorResult<std::vector<float>> scalar_graph(ScalarGraphView) {
  return cached<std::vector<float>>(thread_slots().scalar_graph, build_scalar_graph_context,
                                    "evaluate_scalar_graph_f32");
}

AcceleratorResult<float> scalar_graph_train_step(ScalarGraphView, std::span<const std::uint32_t>, std::uint64_t,
                                                 std::span<float>, std::span<float>, std::span<float>,
                                                 std::uint64_t, float, float) {
  return cached<float>(thread_slots().scalar_graph_training, build_scalar_graph_training_context,
                       "adamw_scalar_graph_f32");
}

AcceleratorResult<void> adamw_step(std::span<float>, std::span<float>, std::span<float>, std::span<const float>,
                                   std::uint64_t, float, float) {
  return per_call<void>(build_kernel_context(kAdamWSource, "adamw"), "adamw");
}

AcceleratorResult<std::vector<float>> layer_norm(std::span<const float>, std::uint64_t, std::uint64_t,
                                                 std::span<const float>, std::span<const float>) {
  return per_call<std::vector<float>>(build_kernel_context(kLayerNormSource, "layer_norm"), "layer_norm");
}

AcceleratorResult<void> train_tanh_mlp(std::span<const std::vector<float>>, std::span<const float>, std::uint64_t,
                                       std::uint64_t, float, std::span<float>, const TanhMlpTrainingOptions&) {
  return per_call<void>(build_tanh_mlp(), "train_tanh_mlp_f32");
}

}  // namespace ostrel::accelerator::metal
