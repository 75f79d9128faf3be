// Special doubles shared by the boosting tests.
#pragma once

#include <limits>

namespace ostrel::boosting::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace ostrel::boosting::testing
