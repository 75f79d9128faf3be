#include "boosting/tree/node.hpp"

namespace ostrel::boosting {

double node_cover(const Node& node) {
  return std::visit([](const auto& n) { return n.sample_weight_sum; }, node.variant());
}

}  // namespace ostrel::boosting
