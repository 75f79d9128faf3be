#include "boosting/booster/fit_guards.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "boosting/model/model.hpp"
#include "boosting/tree/node.hpp"

namespace ostrel::boosting {

CoreResult<void> check_tree_capacity(std::uint64_t n_estimators, std::uint64_t trees_per_iteration,
                                     std::size_t bytes_per_iteration) {
  std::uint64_t per_iteration = 0, total = 0;
  const bool overflow = __builtin_mul_overflow(trees_per_iteration, std::uint64_t{sizeof(Tree)}, &per_iteration) ||
                        __builtin_add_overflow(per_iteration, std::uint64_t{bytes_per_iteration}, &per_iteration) ||
                        __builtin_mul_overflow(n_estimators, per_iteration, &total);
  if (overflow || total > physical_memory_bytes())
    return invalid_input(fmt::format("n_estimators {} needs more memory than this machine has", n_estimators));
  return {};
}

std::unexpected<CoreError> non_finite_fit(std::uint64_t iteration) {
  return invalid_input(fmt::format(
      "training became non-finite at iteration {}: targets, sample weights or learning_rate are too large",
      iteration));
}

}  // namespace ostrel::boosting
