// What every boosting fit refuses besides its inputs: a size it could never
// hold (refused before anything is allocated: such a model would otherwise
// fail deep inside an allocation, or grow for hours until the machine runs
// out), and scores that stopped being finite (a model that predicts NaN or
// infinity must not be returned as fitted).
#pragma once

#include <cstddef>
#include <cstdint>

#include "boosting/error.hpp"
#include "common/memory.hpp"

namespace ostrel::boosting {

using common::physical_memory_bytes;

// Refuses `n_estimators` iterations of `trees_per_iteration` trees when the
// smallest such model (every tree one leaf, with its history entries) needs
// more bytes than the machine's physical memory.
CoreResult<void> check_tree_capacity(std::uint64_t n_estimators, std::uint64_t trees_per_iteration,
                                     std::size_t bytes_per_iteration);

// The error of a fit whose scores, leaves or loss became non-finite at
// iteration `iteration`.
std::unexpected<CoreError> non_finite_fit(std::uint64_t iteration);

}  // namespace ostrel::boosting
