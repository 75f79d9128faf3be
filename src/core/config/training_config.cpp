#include "core/config/training_config.hpp"

namespace ostrel::core {

TrainingConfig default_training_config() { return TrainingConfig{}; }

}  // namespace ostrel::core
