// Forward declarations of the JSON record engine: enough to declare a type's
// `json_record`, `json_enum` or `json_codec` beside the type itself, without
// the engine's templates (common/json/describe.hpp, json.hpp).
#pragma once

namespace ostrel::common::json {

struct TypeOps;
struct RecordDesc;
struct EnumDesc;
class Value;

}  // namespace ostrel::common::json
