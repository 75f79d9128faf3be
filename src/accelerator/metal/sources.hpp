// Metal Shading Language sources of the kernel families, compiled at run
// time. The kernel texts land together with the Metal kernels; until then
// they are empty, so a build on a real device would fail at the entry-point
// lookup with the family's own load text.
#pragma once

#include <string_view>

namespace ostrel::accelerator::metal {

inline constexpr std::string_view kAffineSource = "";
inline constexpr std::string_view kDenseSource = "";
inline constexpr std::string_view kPairScoringSource = "";
inline constexpr std::string_view kScalarGraphSource = "";
inline constexpr std::string_view kScalarGraphTrainingSource = "";
inline constexpr std::string_view kVectorAddSource = "";
inline constexpr std::string_view kTanhMlpSource = "";
inline constexpr std::string_view kCsrDiffusionSource = "";
inline constexpr std::string_view kCsrEdgeGradSource = "";
inline constexpr std::string_view kCsrSoftmaxSource = "";
inline constexpr std::string_view kCsrSoftmaxBackwardSource = "";
inline constexpr std::string_view kAdamWSource = "";
inline constexpr std::string_view kLayerNormSource = "";

}  // namespace ostrel::accelerator::metal
