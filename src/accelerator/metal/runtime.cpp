#include "accelerator/metal/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "accelerator/metal/sources.hpp"

namespace ostrel::accelerator::metal {
namespace {

// Linux has no Metal: the default device lookup finds nothing.
class NoMetalPlatform final : public Platform {
 public:
  std::shared_ptr<Device> create_system_default_device() override { return nullptr; }
};

std::string fill(std::string_view text, std::string_view detail) {
  if (text.empty()) return std::string(detail);
  return fmt::format(fmt::runtime(text), detail);
}

// The platform's failure inside the family's text; the kind is kept.
AcceleratorError in_text(std::string_view text, AcceleratorError platform_error) {
  platform_error.message = fill(text, platform_error.message);
  return platform_error;
}

struct Compiled {
  std::shared_ptr<Device> device;
  std::shared_ptr<Library> library;
};

AcceleratorResult<Compiled> device_and_library(Platform& platform, std::string_view source,
                                               std::string_view compile_text) {
  auto device = platform.create_system_default_device();
  if (!device) return std::unexpected(AcceleratorError::device(std::string(kNoDevice)));
  auto library = device->compile_library(source);
  if (!library) return std::unexpected(in_text(compile_text, std::move(library).error()));
  return Compiled{std::move(device), std::move(*library)};
}

AcceleratorResult<std::shared_ptr<Pipeline>> pipeline_for(Library& library, std::string_view entry,
                                                          const FamilyTexts& texts) {
  if (!library.has_function(entry))
    return std::unexpected(
        AcceleratorError::device(fill(texts.load, fmt::format("Function '{}' does not exist", entry))));
  auto pipeline = library.new_pipeline(entry);
  if (!pipeline) return std::unexpected(in_text(texts.pipeline, std::move(pipeline).error()));
  return std::move(*pipeline);
}

}  // namespace

Platform& platform() {
  static NoMetalPlatform instance;
  return instance;
}

bool metal_device_available() { return platform().create_system_default_device() != nullptr; }

AcceleratorResult<MetalKernelContext> build_context(Platform& platform, std::string_view source,
                                                    std::string_view entry, const FamilyTexts& texts) {
  OSTREL_TRY(Compiled compiled, device_and_library(platform, source, texts.compile));
  OSTREL_TRY(auto pipeline, pipeline_for(*compiled.library, entry, texts));
  auto queue = compiled.device->new_command_queue();
  return MetalKernelContext{std::move(compiled.device), std::move(queue), std::move(pipeline)};
}

AcceleratorResult<MetalKernelContext> build_kernel_context(std::string_view source, std::string_view entry) {
  // The generic texts carry the entry name as their first placeholder.
  const std::string compile = fmt::format("failed to compile Metal kernel {}: {{}}", entry);
  const std::string load = fmt::format("failed to load Metal kernel {}: {{}}", entry);
  const std::string pipeline = fmt::format("failed to create Metal pipeline {}: {{}}", entry);
  return build_context(platform(), source, entry, FamilyTexts{compile, load, pipeline});
}

AcceleratorResult<MetalKernelContext> build_affine_context() {
  return build_context(platform(), kAffineSource, "affine_scores_f32",
                       {"failed to compile Metal affine kernel: {}", "failed to load Metal affine kernel: {}",
                        "failed to create Metal affine pipeline: {}"});
}

AcceleratorResult<MetalKernelContext> build_dense_context() {
  return build_context(platform(), kDenseSource, "dense_layer_f32",
                       {"failed to compile Metal dense layer kernel: {}", "failed to load Metal dense layer kernel: {}",
                        "failed to create Metal dense layer pipeline: {}"});
}

AcceleratorResult<MetalKernelContext> build_pair_scoring_context() {
  return build_context(platform(), kPairScoringSource, "pair_sigmoid_scores_f32",
                       {"failed to compile Metal pair scoring kernel: {}",
                        "failed to load Metal pair scoring kernel: {}",
                        "failed to create Metal pair scoring pipeline: {}"});
}

AcceleratorResult<MetalScalarGraphContext> build_scalar_graph_context() {
  const FamilyTexts texts{"failed to compile Metal scalar-graph kernel: {}", "", ""};
  OSTREL_TRY(Compiled compiled, device_and_library(platform(), kScalarGraphSource, texts.compile));
  OSTREL_TRY(auto pipeline, pipeline_for(*compiled.library, "evaluate_scalar_graph_f32", texts));
  MetalScalarGraphContext context;
  context.queue = compiled.device->new_command_queue();
  context.device = std::move(compiled.device);
  context.pipeline = std::move(pipeline);
  return context;
}

AcceleratorResult<MetalScalarGraphTrainingContext> build_scalar_graph_training_context() {
  const FamilyTexts texts{"failed to compile Metal scalar-graph training kernels: {}", "", ""};
  OSTREL_TRY(Compiled compiled, device_and_library(platform(), kScalarGraphTrainingSource, texts.compile));
  MetalScalarGraphTrainingContext context;
  OSTREL_TRY(context.evaluate_pipeline, pipeline_for(*compiled.library, "evaluate_scalar_graph_f32", texts));
  OSTREL_TRY(context.backward_pipeline, pipeline_for(*compiled.library, "backward_scalar_graph_f32", texts));
  OSTREL_TRY(context.gather_pipeline, pipeline_for(*compiled.library, "gather_parameter_gradients_f32", texts));
  OSTREL_TRY(context.adamw_pipeline, pipeline_for(*compiled.library, "adamw_scalar_graph_f32", texts));
  context.queue = compiled.device->new_command_queue();
  context.device = std::move(compiled.device);
  return context;
}

ThreadSlots& thread_slots() {
  thread_local ThreadSlots slots;
  return slots;
}

std::shared_ptr<Buffer> fill_reusable_buffer(Device& device, std::shared_ptr<Buffer>& slot,
                                             std::span<const std::byte> data) {
  const std::uint64_t required = std::max<std::uint64_t>(data.size(), 1);
  if (!slot || slot->length() < required) slot = device.new_buffer(required);
  if (!data.empty()) std::memcpy(slot->contents(), data.data(), data.size());
  return slot;
}

std::uint64_t threadgroup_width(std::uint64_t n, std::uint32_t thread_execution_width) {
  return std::min<std::uint64_t>(n, std::max<std::uint32_t>(thread_execution_width, 1));
}

void run_kernel_1d(Queue& queue, const std::shared_ptr<Pipeline>& pipeline,
                   std::vector<std::shared_ptr<Buffer>> buffers, std::uint64_t count) {
  // An empty grid has nothing to compute, and the kernels do not test their
  // position against the (at most 1-byte) buffers.
  if (count == 0) return;
  Dispatch dispatch;
  dispatch.pipeline = pipeline;
  dispatch.buffers = std::move(buffers);
  dispatch.threads_per_grid = {count, 1, 1};
  dispatch.threads_per_threadgroup = {threadgroup_width(count, pipeline->thread_execution_width()), 1, 1};
  queue.run_and_wait(std::span<const Dispatch>(&dispatch, 1));
}

}  // namespace ostrel::accelerator::metal
