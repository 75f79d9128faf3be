// Single-precision output of a compute backend turned into rows of doubles.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace ostrel::boosting {

// floor(n / width) rows of `width` values each, converted exactly; a last
// incomplete row is dropped. `width` must be at least 1.
std::vector<std::vector<double>> widened_rows(std::span<const float> values, std::size_t width);

}  // namespace ostrel::boosting
