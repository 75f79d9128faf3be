#include "accelerator/webgpu/operations.hpp"

#include <fmt/format.h>

#include "accelerator/webgpu/device.hpp"

namespace ostrel::accelerator::webgpu {
namespace {

// Every entry takes the shared device before anything else. The WGSL kernels
// arrive in a later change; a build with a device but without them says so.
template <class T>
AcceleratorResult<T> run(std::string_view kernel_label) {
  auto shared = shared_webgpu_device();
  if (!shared) return std::unexpected(AcceleratorError::device(std::string(kNoSharedDevice)));
  return std::unexpected(
      AcceleratorError::not_implemented(fmt::format("the WebGPU kernel {} is not part of this build", kernel_label)));
}

}  // namespace

AcceleratorResult<AcceleratorDispatchReport> vector_dispatch(const BackendSelection&, std::uint64_t) {
  return run<AcceleratorDispatchReport>("webgpu-vector-add");
}
AcceleratorResult<std::vector<double>> affine_scores(std::span<const std::vector<double>>, std::span<const double>,
                                                     std::span<const double>, std::span<const double>) {
  return run<std::vector<double>>("webgpu-affine");
}
AcceleratorResult<std::vector<std::vector<float>>> dense_layer(std::span<const std::vector<float>>,
                                                               std::span<const float>, std::span<const float>) {
  return run<std::vector<std::vector<float>>>("webgpu-dense");
}
AcceleratorResult<std::vector<double>> pair_sigmoid_scores(std::span<const std::vector<float>>,
                                                           std::span<const RowPair> pairs) {
  // An empty pair list is answered before touching the device.
  if (pairs.empty()) return std::vector<double>{};
  return run<std::vector<double>>("webgpu-pair");
}
AcceleratorResult<std::vector<float>> csr_diffusion(std::span<const std::uint32_t>, std::span<const std::uint32_t>,
                                                    std::span<const float>, std::uint64_t, std::span<const float>) {
  return run<std::vector<float>>("webgpu-csr-diffusion");
}
AcceleratorResult<CsrDiffusionGradients> csr_diffusion_backward(std::span<const std::uint32_t>,
                                                                std::span<const std::uint32_t>,
                                                                std::span<const float>, std::uint64_t,
                                                                std::span<const float>, std::span<const float>) {
  return run<CsrDiffusionGradients>("webgpu-csr-backward");
}
AcceleratorResult<std::vector<float>> csr_row_softmax(std::span<const std::uint32_t>, std::span<const float>) {
  return run<std::vector<float>>("webgpu-row-kernel");
}
AcceleratorResult<std::vector<float>> csr_row_softmax_backward(std::span<const std::uint32_t>,
                                                               std::span<const float>, std::span<const float>) {
  return run<std::vector<float>>("webgpu-row-kernel");
}
AcceleratorResult<std::vector<float>> scalar_graph(ScalarGraphView) {
  return run<std::vector<float>>("webgpu-scalar-graph");
}
AcceleratorResult<float> scalar_graph_train_step(ScalarGraphView, std::span<const std::uint32_t>, std::uint64_t,
                                                 std::span<float>, std::span<float>, std::span<float>,
                                                 std::uint64_t, float, float) {
  return run<float>("webgpu-scalar-train");
}
AcceleratorResult<void> adamw_step(std::span<float>, std::span<float>, std::span<float>, std::span<const float>,
                                   std::uint64_t, float, float) {
  return run<void>("webgpu-adamw");
}
AcceleratorResult<std::vector<float>> layer_norm(std::span<const float>, std::uint64_t, std::uint64_t,
                                                 std::span<const float>, std::span<const float>) {
  return run<std::vector<float>>("webgpu-layer-norm");
}
AcceleratorResult<void> train_tanh_mlp(std::span<const std::vector<float>>, std::span<const float>, std::uint64_t,
                                       std::uint64_t, float, std::span<float>, const TanhMlpTrainingOptions&) {
  return run<void>("webgpu-tanh-mlp");
}

}  // namespace ostrel::accelerator::webgpu
