// Values shared by the accelerator tests.
#pragma once

#include <limits>
#include <vector>

#include "accelerator/operations.hpp"

namespace acc = ostrel::accelerator;

// The CPU backend, selected explicitly.
inline const acc::BackendSelection kCpu{"cpu", "cpu", {"cpu"}};
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using F32 = std::vector<float>;
