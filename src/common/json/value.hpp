// The JSON value tree.
//
// Objects built by the parser keep unique keys in ascending byte order (a
// repeated key: the later value wins). Numbers are held as an unsigned 64-bit
// integer, a negative 64-bit integer or a 64-bit float (an integer beyond
// both integer ranges, and "-0", become floats). A tree built from a record
// (to_value) also orders keys and turns non-finite floats into null.
//
// A "held" tree (Reader::read_held) keeps members in document order with
// repeats, for hand-written codecs that must see the document as it stood.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::common::json {

enum class ValueKind : std::uint8_t { Null, Bool, PosInt, NegInt, Float, String, Array, Object };

class Value {
 public:
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value pos_int(std::uint64_t u);
  static Value integer(std::int64_t i);   // PosInt when >= 0, else NegInt
  static Value number(double f);          // null when not finite
  static Value string(std::string s);
  static Value array(std::vector<Value> items = {});
  // An array with one element per item, made by `make` (e.g. &Value::number).
  template <class Range, class Make>
  static Value array_of(const Range& range, Make make) {
    std::vector<Value> items;
    items.reserve(std::size(range));
    for (const auto& x : range) items.push_back(make(x));
    return array(std::move(items));
  }
  // Members are sorted by key and repeats dropped (the last one wins).
  static Value object(std::vector<Member> members = {});
  // Members kept as given (document order, repeats allowed).
  static Value object_unsorted(std::vector<Member> members);

  ValueKind kind() const { return kind_; }
  bool is_null() const { return kind_ == ValueKind::Null; }
  bool is_bool() const { return kind_ == ValueKind::Bool; }
  bool is_number() const {
    return kind_ == ValueKind::PosInt || kind_ == ValueKind::NegInt || kind_ == ValueKind::Float;
  }
  bool is_string() const { return kind_ == ValueKind::String; }
  bool is_array() const { return kind_ == ValueKind::Array; }
  bool is_object() const { return kind_ == ValueKind::Object; }

  bool as_bool() const { return b_; }
  std::uint64_t as_u64() const { return u_; }                       // PosInt
  std::int64_t as_i64() const { return static_cast<std::int64_t>(u_); }  // NegInt
  double as_f64() const;                                            // any number
  const std::string& as_string() const { return s_; }
  std::string& as_string() { return s_; }
  const std::vector<Value>& as_array() const { return arr_; }
  std::vector<Value>& as_array() { return arr_; }
  const std::vector<Member>& as_object() const { return obj_; }
  std::vector<Member>& as_object() { return obj_; }

  // The member's value, or nullptr (first match; objects only).
  const Value* find(std::string_view key) const;

  // "null", "boolean `true`", "integer `5`", "floating point `1.0`",
  // "string \"x\"", "sequence", "map": how error messages name what was found.
  std::string unexpected() const;

  // Text forms: compact (no whitespace) or pretty (two-space indent).
  std::string to_compact() const;
  std::string to_pretty() const;

  bool operator==(const Value& o) const;

 private:
  ValueKind kind_ = ValueKind::Null;
  bool b_ = false;
  std::uint64_t u_ = 0;  // PosInt value, or NegInt bits
  double f_ = 0.0;
  std::string s_;
  std::vector<Value> arr_;
  std::vector<Member> obj_;
};

}  // namespace ostrel::common::json
