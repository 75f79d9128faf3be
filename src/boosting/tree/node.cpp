#include "boosting/tree/node.hpp"

#include <vector>

namespace ostrel::boosting {

double node_cover(const Node& node) {
  return std::visit([](const auto& n) { return n.sample_weight_sum; }, node.variant());
}

void box_release(std::unique_ptr<Node>& node) {
  if (!node || !std::holds_alternative<BranchNode>(node->variant())) return;
  // Each popped node gives up its children before it is freed, so freeing it
  // recurses no further than its own (now empty) boxes.
  std::vector<std::unique_ptr<Node>> stack;
  stack.push_back(std::move(node));
  while (!stack.empty()) {
    std::unique_ptr<Node> n = std::move(stack.back());
    stack.pop_back();
    if (auto* b = std::get_if<BranchNode>(&n->variant())) {
      if (std::unique_ptr<Node> l = b->left.take()) stack.push_back(std::move(l));
      if (std::unique_ptr<Node> r = b->right.take()) stack.push_back(std::move(r));
    }
  }
}

}  // namespace ostrel::boosting
