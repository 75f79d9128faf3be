/*
 * Splits a flat float buffer into consecutive rows of `width` doubles, row r taking elements
 * r*width up to (r+1)*width.
 */
#include "boosting/booster/widened_rows.hpp"

namespace ostrel::boosting {

std::vector<std::vector<double>> widened_rows(std::span<const float> values, std::size_t width) {
  std::vector<std::vector<double>> out(values.size() / width);
  for (std::size_t r = 0; r < out.size(); ++r) out[r].assign(values.begin() + r * width, values.begin() + (r + 1) * width);
  return out;
}

}  // namespace ostrel::boosting
