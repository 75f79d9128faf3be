// Text entry points of the GraphSAGE-family records (instantiated once in
// neural/graph/records.cpp).
#pragma once

#include "common/json/fwd.hpp"
#include "neural/graph/sage.hpp"

OSTREL_JSON_EXTERN(ostrel::neural::GraphSageEncoderArtifact);
OSTREL_JSON_EXTERN(ostrel::neural::GraphSageConfig);
OSTREL_JSON_EXTERN(ostrel::neural::HeteroGraphSageConfig);
OSTREL_JSON_EXTERN(ostrel::neural::HinSageConfig);
