/*
 * Returns a configuration holding every member's declared default value.
 */
#include "boosting/config/training_config.hpp"

namespace ostrel::boosting {

TrainingConfig default_training_config() { return TrainingConfig{}; }

}  // namespace ostrel::boosting
