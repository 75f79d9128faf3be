/*
 * Builds JSON value trees through factories that each set the kind tag and one payload field.
 * object() orders members by key and collapses repeated keys, then hands the vector to
 * object_unsorted, which keeps whatever order it is given. The rest of the file reads values back:
 * numbers as doubles, a value named for error messages, text rendered through Writer, and trees
 * compared kind by kind.
 */
#include "common/json/value.hpp"

#include <algorithm>
#include <cmath>

#include "common/json/number_format.hpp"
#include "common/json/writer.hpp"

namespace ostrel::common::json {

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = ValueKind::Bool;
  v.b_ = b;
  return v;
}
Value Value::pos_int(std::uint64_t u) {
  Value v;
  v.kind_ = ValueKind::PosInt;
  v.u_ = u;
  return v;
}
Value Value::integer(std::int64_t i) {
  Value v;
  // A negative input keeps its two's-complement bits in u_, so -1 is stored as 0xFFFFFFFFFFFFFFFF
  // and as_i64 turns it back into -1.
  v.kind_ = i < 0 ? ValueKind::NegInt : ValueKind::PosInt;
  v.u_ = static_cast<std::uint64_t>(i);
  return v;
}
Value Value::number(double f) {
  Value v;
  // Infinity and NaN return the default Value, which is null, so no Float ever holds a non-finite
  // number.
  if (!std::isfinite(f)) return v;
  v.kind_ = ValueKind::Float;
  v.f_ = f;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.kind_ = ValueKind::String;
  v.s_ = std::move(s);
  return v;
}
Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = ValueKind::Array;
  v.arr_ = std::move(items);
  return v;
}
Value Value::object(std::vector<Member> members) {
  // Stable sort by key (insertion sort for the usual small objects, no
  // allocation), then keep the last of each run of equal keys, in place.
  const std::size_t n = members.size();
  // The insertion sort moves an element only past strictly greater keys, so equal keys keep their
  // input order. That stability is what lets the dedup pass below treat the later repeat as the
  // winner.
  if (n <= 32) {
    for (std::size_t i = 1; i < n; ++i) {
      // An element already at or after its predecessor's key is left in place, so input that is
      // already sorted costs one comparison per element.
      if (!(members[i].first < members[i - 1].first)) continue;
      Member m = std::move(members[i]);
      std::size_t j = i;
      while (j > 0 && m.first < members[j - 1].first) {
        members[j] = std::move(members[j - 1]);
        --j;
      }
      members[j] = std::move(m);
    }
  } else {
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.first < b.first; });
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Only the last member of each run of equal keys is kept. For keys b, a, b (values 1, 2, 3)
    // the sort gives a:2, b:1, b:3, and this keeps a:2 and b:3.
    if (i + 1 < n && members[i + 1].first == members[i].first) continue;
    if (out != i) members[out] = std::move(members[i]);
    ++out;
  }
  // The tail beyond `out` holds only moved-from members and is dropped.
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(out), members.end());
  return object_unsorted(std::move(members));
}
Value Value::object_unsorted(std::vector<Member> members) {
  Value v;
  v.kind_ = ValueKind::Object;
  v.obj_ = std::move(members);
  return v;
}

double Value::as_f64() const {
  switch (kind_) {
    case ValueKind::PosInt: return static_cast<double>(u_);
    case ValueKind::NegInt: return static_cast<double>(static_cast<std::int64_t>(u_));
    default: return f_;
  }
}

// This is a linear scan that returns the earliest match, so on a held tree with repeated keys it
// finds the first one. Any non-object kind has an empty obj_ and yields nullptr.
const Value* Value::find(std::string_view key) const {
  for (const auto& m : obj_)
    if (m.first == key) return &m.second;
  return nullptr;
}

std::string Value::unexpected() const {
  switch (kind_) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return b_ ? "boolean `true`" : "boolean `false`";
    case ValueKind::PosInt: return "integer `" + std::to_string(u_) + "`";
    case ValueKind::NegInt: return "integer `" + std::to_string(static_cast<std::int64_t>(u_)) + "`";
    case ValueKind::Float: return "floating point `" + display_float(f_) + "`";
    case ValueKind::String: return "string " + display_string(s_);
    case ValueKind::Array: return "sequence";
    case ValueKind::Object: return "map";
  }
  return "null";
}

std::string Value::to_compact() const {
  std::string s;
  Writer w(s, Layout::Compact);
  w.value(*this);
  return s;
}
std::string Value::to_pretty() const {
  std::string s;
  Writer w(s, Layout::Pretty);
  w.value(*this);
  return s;
}

bool Value::operator==(const Value& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case ValueKind::Null: return true;
    case ValueKind::Bool: return b_ == o.b_;
    case ValueKind::PosInt:
    // Both integer kinds compare their raw bits; a PosInt and a NegInt were already told apart by
    // the kind check.
    case ValueKind::NegInt: return u_ == o.u_;
    // Floats compare with ==, so 0.0 and -0.0 are equal here.
    case ValueKind::Float: return f_ == o.f_;
    case ValueKind::String: return s_ == o.s_;
    case ValueKind::Array: return arr_ == o.arr_;
    case ValueKind::Object: return obj_ == o.obj_;
  }
  return false;
}

}  // namespace ostrel::common::json
