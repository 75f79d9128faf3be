// Hand-built boosting models holding every node, split, splitter, loss and
// optional member kind, for the artifact tests.
#pragma once

#include <string>

#include "boosting/artifacts/models.hpp"

namespace ostrel::boosting::testing {

Tree leaf_tree(double value);
// A tree with every split kind and both leaf kinds (features 0..3, sparse column 0).
Tree every_kind_tree();
// An axis-split chain whose deepest leaf lies `depth` levels below the root.
Tree chain_tree(std::size_t depth);

TrainingConfigMetadata full_training_config();
Model full_regressor();
Model bare_regressor();
ClassifierModel full_classifier(std::size_t classes);
RankerModel full_ranker();
QuantileRegressorSet quantile_set();

std::string temp_path(const std::string& name);
// The whole content of a file (empty if it cannot be read).
std::string slurp(const std::string& path);

}  // namespace ostrel::boosting::testing
