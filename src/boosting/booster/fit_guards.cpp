/*
 * Guards shared by boosting fits: a capacity check that sizes the smallest possible model before
 * anything is allocated, and the error returned when training turns non-finite.
 */
#include "boosting/booster/fit_guards.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "boosting/model/model.hpp"
#include "boosting/tree/node.hpp"
#include "common/size_math.hpp"

namespace ostrel::boosting {

CoreResult<void> check_tree_capacity(std::uint64_t n_estimators, std::uint64_t trees_per_iteration,
                                     std::size_t bytes_per_iteration) {
  // Each product and sum is checked, and an overflow gives nullopt that carries through, so an
  // unrepresentable total is refused like one above physical memory; e.g. 3 trees and 40 bytes per
  // iteration need n_estimators × (3·sizeof(Tree) + 40).
  const std::optional<std::uint64_t> trees = common::checked_mul(trees_per_iteration, sizeof(Tree));
  const std::optional<std::uint64_t> per_iteration =
      trees ? common::checked_add(*trees, bytes_per_iteration) : std::nullopt;
  const std::optional<std::uint64_t> total =
      per_iteration ? common::checked_mul(n_estimators, *per_iteration) : std::nullopt;
  if (!total || *total > physical_memory_bytes())
    return invalid_input(fmt::format("n_estimators {} needs more memory than this machine has", n_estimators));
  return {};
}

std::unexpected<CoreError> non_finite_fit(std::uint64_t iteration) {
  return invalid_input(fmt::format(
      "training became non-finite at iteration {}: targets, sample weights or learning_rate are too large",
      iteration));
}

}  // namespace ostrel::boosting
