// Fitted tree values: a Tree owns its root Node; every Branch owns its two
// children. Variant order of Node is Leaf, LinearLeaf, Branch.
#pragma once

#include <variant>

#include "boosting/linear/linear_leaf.hpp"
#include "boosting/tree/box.hpp"
#include "boosting/tree/split.hpp"

namespace ostrel::boosting {

struct Node;

// Frees a branch's subtree with an explicit stack: trees can be as deep as
// they have rows, deeper than a thread's stack allows recursive destruction.
void box_release(std::unique_ptr<Node>& node);

struct LeafNode {
  double value = 0.0;  // before the learning rate
  double sample_weight_sum = 0.0;
  double training_loss = 0.0;
  bool operator==(const LeafNode&) const = default;
};

struct LinearLeafNode {
  LinearLeafModel model;
  double sample_weight_sum = 0.0;
  double training_loss = 0.0;
  bool operator==(const LinearLeafNode&) const = default;
};

struct BranchNode {
  Split split;
  Box<Node> left;
  Box<Node> right;
  double gain = 0.0;
  double sample_weight_sum = 0.0;
  friend bool operator==(const BranchNode& a, const BranchNode& b);
};

using NodeVariant = std::variant<LeafNode, LinearLeafNode, BranchNode>;

struct Node : NodeVariant {
  using NodeVariant::NodeVariant;
  using NodeVariant::operator=;
  Node() : NodeVariant(LeafNode{}) {}
  const NodeVariant& variant() const { return *this; }
  NodeVariant& variant() { return *this; }
  friend bool operator==(const Node& a, const Node& b) { return a.variant() == b.variant(); }
};

inline bool operator==(const BranchNode& a, const BranchNode& b) {
  return a.split == b.split && *a.left == *b.left && *a.right == *b.right && a.gain == b.gain &&
         a.sample_weight_sum == b.sample_weight_sum;
}

// The node's training cover (`sample_weight_sum`) whatever its variant.
double node_cover(const Node& node);

struct Tree {
  Node root;
  bool operator==(const Tree&) const = default;
};

}  // namespace ostrel::boosting
