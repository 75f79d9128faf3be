// Test hook of the Metal runtime: installs a platform in place of this
// build's own. Not part of any public surface; only the tests include it.
#pragma once

#include <memory>

#include "accelerator/metal/runtime.hpp"

namespace ostrel::accelerator::metal::testing {

// Installs `platform` (nullptr restores this build's own), drops the kernel
// cache and makes every thread's cached contexts stale. Call it while no
// Metal operation runs.
void install_platform(std::shared_ptr<Platform> platform);

}  // namespace ostrel::accelerator::metal::testing
