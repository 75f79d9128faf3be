// Text entry points of the embedding records (instantiated once in
// neural/embedding/records.cpp).
#pragma once

#include "common/json/fwd.hpp"
#include "neural/embedding/node2vec.hpp"
#include "neural/embedding/table.hpp"

namespace ostrel::common::json {
class Reader;
}  // namespace ostrel::common::json

namespace ostrel::neural {

// The strategy names of the fallback ("zero_vector", "global_mean_vector",
// "parent_cell"): one JSON string at the reader's position.
FallbackStrategy read_fallback_strategy_name(common::json::Reader& r);

}  // namespace ostrel::neural

OSTREL_JSON_EXTERN(ostrel::neural::EmbeddingTableArtifact);
OSTREL_JSON_EXTERN(ostrel::neural::Node2VecEncoderArtifact);
