// The record of one compute-backend choice, as the fits store it in their
// models: the compute service's own type.
#pragma once

#include "accelerator/backend.hpp"

namespace ostrel::boosting {
using BackendSelection = accelerator::BackendSelection;
}  // namespace ostrel::boosting
