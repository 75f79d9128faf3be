// Test hook of the WebGPU frame: installs a device in place of the one the
// library would give. Not part of any public surface; only the tests
// include it.
#pragma once

#include "accelerator/webgpu/device.hpp"

namespace ostrel::accelerator::webgpu::testing {

// Makes `device` the process's shared device (ready, whatever the cell held
// before). Call it in a forked child before any WebGPU work.
void install_shared_device(SharedWebGpuDevice device);

}  // namespace ostrel::accelerator::webgpu::testing
