// Structural checks of loaded models, run after every read and before any
// code indexes with a model's numbers: a corrupt or hand-edited file gets a
// clear error instead of an out-of-bounds read at prediction time. The
// readers themselves check JSON kinds only.
//
// Also the nesting arithmetic of the artifact documents: the JSON reader
// refuses documents that open more than 127 arrays and objects at once, and
// every tree level costs two of them, so a deep enough tree could be saved
// but never read back. Saves refuse such a model (fits accept any depth:
// a large max_depth is the common way to leave depth unlimited), and run
// the structure checks too, so nothing is saved that loading would refuse.
#pragma once

#include <cstddef>
#include <cstdint>

#include "boosting/artifacts/models.hpp"
#include "boosting/error.hpp"

namespace ostrel::boosting {

// Each also refuses a learning rate the estimators' constructors refuse
// (not positive and finite), with their message.
CoreResult<void> check_model_structure(const Model& model);
CoreResult<void> check_classifier_structure(const ClassifierModel& model);
CoreResult<void> check_ranker_structure(const RankerModel& model);

// Arrays and objects a node's JSON opens, itself included (a leaf: 2).
// Iterative: safe on trees of any depth.
std::size_t node_nesting_levels(const Node& node);
std::size_t split_nesting_levels(const Split& split);

// The most arrays and objects the reader may hold open at once.
inline constexpr std::size_t kMaxDocumentNesting = 127;

// Levels opened above a tree's root node in each artifact document: the
// document object, the tree list (and the iteration list of a classifier),
// the tree object, and the enclosing records of a weights artifact or a
// quantile regressor set.
inline constexpr std::size_t kModelTreeNesting = 3;
inline constexpr std::size_t kClassifierTreeNesting = 4;
inline constexpr std::size_t kRankerTreeNesting = 3;
inline constexpr std::size_t kWeightsTreeNesting = 4;
inline constexpr std::size_t kQuantileSetTreeNesting = 5;

// Refuses trees whose document would nest deeper than the reader allows,
// `above` levels being open above each root.
CoreResult<void> check_trees_nesting(const std::vector<Tree>& trees, std::size_t above);

}  // namespace ostrel::boosting
