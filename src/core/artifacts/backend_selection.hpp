// The record of one compute-backend choice, as the fits store it in their
// models. It is the compute service's own type when that service's header is
// present in the tree; until then an identical plain record stands in.
#pragma once

#if __has_include("accelerator/backend.hpp")
#include "accelerator/backend.hpp"
namespace ostrel::core {
using BackendSelection = accelerator::BackendSelection;
}  // namespace ostrel::core
#else
#include <string>
#include <vector>
namespace ostrel::core {
struct BackendSelection {
  std::string requested;
  std::string selected;
  std::vector<std::string> available;
  friend bool operator==(const BackendSelection&, const BackendSelection&) = default;
};
}  // namespace ostrel::core
#endif
