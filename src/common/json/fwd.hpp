// The light face of the JSON record engine: enough to declare a type's
// `json_record`, `json_enum` or `json_codec` beside the type, and to call the
// text entry points for records whose family instantiates them.
//
// from_text and to_text are defined in common/json/json.hpp. A family's
// records file instantiates them once per record read or written as text on
// its own, with OSTREL_JSON_INSTANTIATE(T); its records header announces that
// with OSTREL_JSON_EXTERN(T), so callers include only this header and compile
// none of the engine's templates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/error.hpp"
#include "common/result.hpp"

namespace ostrel::common::json {

struct TypeOps;
struct RecordDesc;
struct EnumDesc;
class Value;

enum class Layout : std::uint8_t { Compact, Pretty };

// Text in and out (files, streams and value trees are in json.hpp).
template <class T>
Result<T, JsonError> from_text(std::string_view text);
template <class T>
std::string to_text(const T& x, Layout layout = Layout::Compact);
// From a value tree (errors without position).
template <class T>
Result<T, JsonError> from_value(const Value& v);

}  // namespace ostrel::common::json

// In T's records file (after including common/json/json.hpp).
#define OSTREL_JSON_INSTANTIATE(T)                                                                 \
  template ::ostrel::common::Result<T, ::ostrel::common::json::JsonError>                          \
  ostrel::common::json::from_text<T>(std::string_view);                                            \
  template std::string ostrel::common::json::to_text<T>(const T&, ::ostrel::common::json::Layout)

// In the header that declares T's records.
#define OSTREL_JSON_EXTERN(T)                                                             \
  extern template ::ostrel::common::Result<T, ::ostrel::common::json::JsonError>          \
  ostrel::common::json::from_text<T>(std::string_view);                                   \
  extern template std::string ostrel::common::json::to_text<T>(const T&, ::ostrel::common::json::Layout)
