#include "accelerator/metal/runtime.hpp"

namespace ostrel::accelerator::metal {
namespace {

// Linux has no Metal: the default device lookup finds nothing.
class NoMetalPlatform final : public Platform {
 public:
  std::shared_ptr<Device> create_system_default_device() override { return nullptr; }
};

}  // namespace

Platform& platform() {
  static NoMetalPlatform instance;
  return instance;
}

bool metal_device_available() { return platform().create_system_default_device() != nullptr; }

}  // namespace ostrel::accelerator::metal
