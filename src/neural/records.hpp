// Text entry points of the neural library's records (instantiated once in
// neural/records.cpp).
#pragma once

#include "common/json/fwd.hpp"
#include "neural/layers.hpp"

OSTREL_JSON_EXTERN(ostrel::neural::DenseLayer);
OSTREL_JSON_EXTERN(ostrel::neural::MlpState);
OSTREL_JSON_EXTERN(ostrel::neural::StandardScaler);
