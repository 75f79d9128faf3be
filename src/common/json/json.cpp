// The generic record and enumeration engines: one reader per reader kind
// and one writer run every declaration.
#include "common/io_error.hpp"
#include "common/json/json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fast_float/fast_float.h>

#include "common/pool.hpp"

namespace ostrel::common::json {

// Errors raised through this carry no line or column, so it serves the value-tree readers and
// descriptor building, where there is no reader position to report.
void throw_bare(std::string msg) { throw ReadFailure{JsonError::bare(std::move(msg))}; }

// count_text feeds the "invalid length" messages: a record `struct P` with 2 fields gets "struct P
// with 2 elements", and with 1 field "struct P with 1 element". It is built before fields is moved
// into the descriptor, while fields.size() is still the real count.
RecordDesc make_record_desc(std::string type_text, std::vector<FieldDesc> fields) {
  RecordDesc d;
  d.type_text = std::move(type_text);
  d.count_text = d.type_text + " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements");
  d.fields = std::move(fields);
  return d;
}

// Copies the declared field array and adapts each copy to the family: under F64::NullAsNaN, double
// and double-list fields get the null-reading ops, and a family-wide u64 word fills any u64 field
// that names none. The family's number style is stored on the descriptor for read_record and
// write_record.
RecordDesc make_record(std::string_view name, const FieldDesc* fields, std::size_t count, const Family& family) {
  std::vector<FieldDesc> list(fields, fields + count);
  for (FieldDesc& f : list) {
    // kOwnOps marks fields whose ops were chosen on purpose; those keep their ops even under
    // NullAsNaN.
    if (family.f64 == F64::NullAsNaN && !(f.traits & FieldDesc::kOwnOps)) {
      if (f.traits & FieldDesc::kF64) f.ops = &null_as_nan_f64_ops();
      if (f.traits & FieldDesc::kF64List) f.ops = &null_as_nan_f64_list_ops();
    }
    if (family.u64_word != nullptr && f.word == nullptr && (f.traits & FieldDesc::kU64)) f.word = family.u64_word;
  }
  // type_text becomes "struct <name>", which read_record and record_from_value put after
  // "expected" in type errors.
  RecordDesc d = make_record_desc("struct " + std::string(name), std::move(list));
  d.numbers = family.numbers;
  return d;
}

// The field's bytes are overwritten with default_size bytes from default_bytes, so this only suits
// types that may be copied byte for byte.
void detail::set_small_default(void* dst, const FieldDesc& f) { std::memcpy(dst, f.default_bytes, f.default_size); }

// Rebuilds the name lookup: each variant's name and each of its aliases map to the variant's
// index. The expected text lists names, and aliases only when list_aliases is set: three names
// give "one of `A`, `B`, `C`", two give "`A` or `B`", and none leave it empty.
void finish_enum_desc(EnumDesc& d, bool list_aliases) {
  // Cleared first, so calling this again does not keep entries from an earlier call.
  d.names.clear();
  std::vector<std::string_view> listed;
  for (std::size_t i = 0; i < d.variants.size(); ++i) {
    const VariantSpec& s = d.variants[i].spec;
    d.names.emplace_back(s.name, i);
    listed.push_back(s.name);
    for (std::size_t k = 0; k < s.alias_count; ++k) {
      d.names.emplace_back(s.aliases[k], i);
      if (list_aliases) listed.push_back(s.aliases[k]);
    }
  }
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  std::string e;
  if (listed.size() == 1) {
    e = quoted(listed[0]);
  } else if (listed.size() == 2) {
    e = quoted(listed[0]) + " or " + quoted(listed[1]);
  } else if (!listed.empty()) {
    e = "one of ";
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (i) e += ", ";
      e += quoted(listed[i]);
    }
  }
  d.expected = std::move(e);
}

namespace {

// C++ enums are read and written through their unsigned bits.
std::uint64_t load_unit(const void* p, std::size_t size) {
  // Any size other than 1, 2 or 4 is read as eight bytes.
  switch (size) {
    case 1: return *static_cast<const std::uint8_t*>(p);
    case 2: return *static_cast<const std::uint16_t*>(p);
    case 4: return *static_cast<const std::uint32_t*>(p);
    default: return *static_cast<const std::uint64_t*>(p);
  }
}
// Stores v truncated to the enum's width, by the same size rule as load_unit.
void store_unit(void* p, std::size_t size, std::uint64_t v) {
  switch (size) {
    case 1: *static_cast<std::uint8_t*>(p) = static_cast<std::uint8_t>(v); break;
    case 2: *static_cast<std::uint16_t*>(p) = static_cast<std::uint16_t>(v); break;
    case 4: *static_cast<std::uint32_t*>(p) = static_cast<std::uint32_t>(v); break;
    default: *static_cast<std::uint64_t*>(p) = v; break;
  }
}
// Linear search of the stored values; a stored value that matches no declared variant gives index
// 0, so it is written as the first variant's name.
std::size_t unit_index(const EnumDesc& d, const void* obj) {
  const std::uint64_t v = load_unit(static_cast<const char*>(obj) + d.offset, d.unit_size);
  for (std::size_t i = 0; i < d.unit_values.size(); ++i)
    if (d.unit_values[i] == v) return i;
  return 0;
}
// A unit enum keeps no payload, so null is returned; read_enum uses the payload only for newtype
// and struct variants.
void* unit_emplace(const EnumDesc& d, void* obj, std::size_t i) {
  store_unit(static_cast<char*>(obj) + d.offset, d.unit_size, d.unit_values[i]);
  return nullptr;
}
const void* unit_payload(const EnumDesc&, const void*) { return nullptr; }

}  // namespace

// variants and unit_values are kept parallel: reading variant i stores unit_values[i], and writing
// looks the stored value up to find i. Aliases are added to each variant's spec so
// finish_enum_desc maps them to the same index.
EnumDesc make_unit_enum(std::string_view name, std::size_t size, const UnitName* names, std::size_t count) {
  EnumDesc d;
  d.name = std::string(name);
  d.unit_size = size;
  for (std::size_t i = 0; i < count; ++i) {
    VariantSpec spec = unit_variant(names[i].name);
    for (std::string_view a : names[i].aliases) spec.alias(a);
    d.variants.push_back(VariantDesc{spec, {}, nullptr});
    d.unit_values.push_back(names[i].value);
  }
  d.index = &unit_index;
  d.emplace = &unit_emplace;
  d.payload = &unit_payload;
  finish_enum_desc(d);
  return d;
}

// The specs are pushed with an empty body and no inner ops; set_struct_body later gives a struct
// variant its body.
EnumDesc begin_variant_enum(std::string_view name, const VariantSpec* specs, std::size_t count,
                            std::size_t alternatives, std::size_t offset) {
  EnumDesc d;
  d.name = std::string(name);
  d.offset = offset;
  for (std::size_t i = 0; i < count; ++i) d.variants.push_back(VariantDesc{specs[i], {}, nullptr});
  // The count check throws a bare error here instead of returning a Result, so it surfaces
  // wherever the descriptor is built.
  if (count != alternatives) throw_bare("variant list does not match " + d.name);
  return d;
}

// Reuses the record's fields but gives the body its own texts, e.g. "struct variant E::V with 2
// elements"; the record's number style is not carried over, so the body's numbers field keeps its
// default.
void set_struct_body(VariantDesc& vd, const std::string& enum_name, const RecordDesc& record) {
  vd.body = make_record_desc("struct variant " + enum_name + "::" + std::string(vd.spec.name), record.fields);
}

// Throws in every case: a newtype variant gets the empty-payload message and any other kind the
// not-a-declared-record message.
void bad_variant_declaration(const VariantDesc& vd, const std::string& enum_name) {
  if (vd.spec.kind == VariantSpec::Newtype)
    throw_bare("newtype variant " + std::string(vd.spec.name) + " of " + enum_name + " has an empty payload");
  throw_bare("struct variant " + std::string(vd.spec.name) + " of " + enum_name + " is not a declared record");
}

// ---------------------------------------------------------------- doubles that may be null

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads `null` as a quiet NaN and anything else as an ordinary double; advance consumes the `n`
// and expect_ident checks the remaining letters.
void nan_f64_read(Reader& r, void* p, const char* word) {
  double& x = *static_cast<double*>(p);
  if (r.peek_ws() == 'n') {
    r.advance();
    r.expect_ident("ull");
    x = kNaN;
  } else {
    x = read_f64(r, word);
  }
}
// A null in a value tree likewise becomes NaN; any other value goes through the normal double
// rules.
void nan_f64_from_value(const Value& v, void* p, const char* word) {
  *static_cast<double*>(p) = v.is_null() ? kNaN : f64_from_value(v, word);
}
// A NaN goes to Writer::f64 like any other double, so the writer's finite-only and checked
// settings decide what happens to it.
void nan_f64_write(Writer& w, const void* p) { w.f64(*static_cast<const double*>(p)); }
Value nan_f64_to_value(const void* p) { return Value::number(*static_cast<const double*>(p)); }

using Doubles = std::vector<double>;

// The list is cleared first and each element is read in place at the back, so the list holds
// exactly the elements read.
void nan_list_read(Reader& r, void* p, const char* word) {
  Doubles& x = *static_cast<Doubles*>(p);
  x.clear();
  read_seq(r, "a sequence", [&](std::size_t) {
    x.emplace_back();
    nan_f64_read(r, &x.back(), word);
    return true;
  });
}
// The array check runs before clear, so a value that is not an array leaves the old contents; the
// exact element count is reserved.
void nan_list_from_value(const Value& v, void* p, const char* word) {
  Doubles& x = *static_cast<Doubles*>(p);
  const Value& a = expect_array(v, "a sequence");
  x.clear();
  x.reserve(a.as_array().size());
  for (const Value& e : a.as_array()) {
    x.emplace_back();
    nan_f64_from_value(e, &x.back(), word);
  }
}
void nan_list_write(Writer& w, const void* p) {
  const Doubles& x = *static_cast<const Doubles*>(p);
  w.f64_array(x.data(), x.size());
}
Value nan_list_to_value(const void* p) { return Value::array_of(*static_cast<const Doubles*>(p), &Value::number); }
// Double lists are never "none", so Skip::IfNone never drops such a field, while Skip::IfEmpty
// drops it when it has no elements.
bool list_empty(const void* p) { return static_cast<const Doubles*>(p)->empty(); }
bool never_none(const void*) { return false; }

// No is_none or is_empty hooks: skipped() never drops a single double written with these ops.
constexpr TypeOps kNaNF64{&nan_f64_read, &nan_f64_from_value, &nan_f64_write, &nan_f64_to_value, nullptr, nullptr};
constexpr TypeOps kNaNF64List{&nan_list_read,     &nan_list_from_value, &nan_list_write,
                              &nan_list_to_value, &never_none,          &list_empty};

}  // namespace

const TypeOps& null_as_nan_f64_ops() { return kNaNF64; }
const TypeOps& null_as_nan_f64_list_ops() { return kNaNF64List; }

namespace {

// Sentinel for "no match"; the largest size_t cannot be a valid field or variant index.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Small bit set of the members seen so far.
class SeenSet {
 public:
  // Up to 256 members fit in the four inline words; more use a heap array of (n + 63) / 64 words,
  // e.g. 300 members take 5 words. Indices must stay below n, as nothing checks them.
  explicit SeenSet(std::size_t n) {
    if (n > 256) big_.assign((n + 63) / 64, 0);
  }
  bool test(std::size_t i) const { return (words()[i / 64] >> (i % 64)) & 1; }
  void set(std::size_t i) { words()[i / 64] |= std::uint64_t{1} << (i % 64); }

 private:
  std::uint64_t* words() { return big_.empty() ? small_ : big_.data(); }
  const std::uint64_t* words() const { return big_.empty() ? small_ : big_.data(); }
  std::uint64_t small_[4] = {0, 0, 0, 0};
  std::vector<std::uint64_t> big_;
};

// Members usually come in declaration order: try the one after the last match first.
std::size_t match_field(const RecordDesc& d, std::string_view key, std::size_t hint) {
  // The search wraps around: with 5 fields and hint 3 it tries 3, 4, 0, 1, 2. hint may equal n
  // after the last field matched, and then starts at 0.
  const std::size_t n = d.fields.size();
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t i = hint + j;
    if (i >= n) i -= n;
    if (d.fields[i].key == key) return i;
  }
  return kNone;
}

// Fields are located by their byte offset from the start of the object.
void* field_ptr(void* obj, const FieldDesc& f) { return static_cast<char*>(obj) + f.offset; }
const void* field_ptr(const void* obj, const FieldDesc& f) { return static_cast<const char*>(obj) + f.offset; }

// A field marked has_default but without a set_default hook is left as it was.
void apply_default(const FieldDesc& f, void* obj) {
  if (f.set_default) f.set_default(field_ptr(obj, f), f);
}

// A field is dropped only when its ops supply the matching hook and that hook says yes; without
// the hook it is always written.
bool skipped(const FieldDesc& f, const void* obj) {
  switch (f.skip) {
    case Skip::Never: return false;
    case Skip::IfNone: return f.ops->is_none && f.ops->is_none(field_ptr(obj, f));
    case Skip::IfEmpty: return f.ops->is_empty && f.ops->is_empty(field_ptr(obj, f));
  }
  return false;
}

std::string missing(const FieldDesc& f) { return "missing field `" + std::string(f.key) + "`"; }

// A record family's number style for the time its record is written or
// read; the plain style leaves the enclosing one in force.
class WriteStyle {
 public:
  // A style equal to the default NumberStyle leaves w_ null, and neither constructor nor
  // destructor touches the writer; otherwise both settings are saved and restored on scope exit,
  // also when a WriteFailure unwinds.
  WriteStyle(Writer& w, const NumberStyle& s) : w_(s == NumberStyle{} ? nullptr : &w) {
    if (!w_) return;
    signed_ = w.signed_exponent();
    finite_ = w.finite_only();
    w.set_signed_exponent(s.signed_exponent);
    w.set_finite_only(s.finite_only);
  }
  ~WriteStyle() {
    if (!w_) return;
    w_->set_signed_exponent(signed_);
    w_->set_finite_only(finite_);
  }
  WriteStyle(const WriteStyle&) = delete;
  WriteStyle& operator=(const WriteStyle&) = delete;

 private:
  Writer* w_;
  bool signed_ = false;
  bool finite_ = false;
};

class ReadStyle {
 public:
  // Only signed_exponent reaches the reader, as its shortest_found flag, which the integer readers
  // pass to NumberToken::describe when building error text.
  ReadStyle(Reader& r, const NumberStyle& s) : r_(s == NumberStyle{} ? nullptr : &r) {
    if (!r_) return;
    old_ = r.shortest_found();
    r.set_shortest_found(s.signed_exponent);
  }
  ~ReadStyle() {
    if (r_) r_->set_shortest_found(old_);
  }
  ReadStyle(const ReadStyle&) = delete;
  ReadStyle& operator=(const ReadStyle&) = delete;

 private:
  Reader* r_;
  bool old_ = false;
};

// Puts one path step in front of a failure's member path.
void prepend_path(WriteFailure& f, std::string step) {
  // Steps join with a dot unless the existing path starts with an index: "a" before "b" gives
  // "a.b", "a" before "[3]" gives "a[3]", and "[3]" before "b" gives "[3].b".
  if (!f.path.empty() && f.path.front() != '[') step += '.';
  f.path.insert(0, step);
}

// Names are scanned in insertion order, each variant's name and then its aliases, so a repeated
// name resolves to its first entry.
std::size_t match_variant(const EnumDesc& d, std::string_view name) {
  for (const auto& [n, i] : d.names)
    if (n == name) return i;
  return kNone;
}

// With no variants the message says so, since the expected text is empty.
std::string unknown_variant(const EnumDesc& d, std::string_view name) {
  if (d.names.empty()) return "unknown variant `" + std::string(name) + "`, there are no variants";
  return "unknown variant `" + std::string(name) + "`, expected " + d.expected;
}

}  // namespace

// ---------------------------------------------------------------- records

void read_record(Reader& r, const RecordDesc& d, void* obj) {
  // The record's number style stays in force for every nested read and is restored on return or
  // when a failure unwinds.
  ReadStyle style(r, d.numbers);
  // A record accepts either an object keyed by field names or an array holding the fields in
  // declaration order.
  int c = r.peek_ws();
  const std::size_t n = d.fields.size();
  if (c == '{') {
    r.enter();
    r.advance();
    SeenSet seen(n);
    bool first = true;
    std::string_view key;
    std::size_t hint = 0;
    // Unknown keys are skipped together with their values, while a repeated known key fails.
    while (r.map_next(first, key)) {
      std::size_t i = match_field(d, key, hint);
      if (i == kNone) {
        r.object_colon();
        r.skip_value();
        continue;
      }
      if (seen.test(i)) r.fail("duplicate field `" + std::string(d.fields[i].key) + "`");
      seen.set(i);
      // The next key is tried against the next declared field first, so an object in declaration
      // order matches each key on the first comparison.
      hint = i + 1;
      r.object_colon();
      const FieldDesc& f = d.fields[i];
      f.ops->read(r, field_ptr(obj, f), f.word);
    }
    r.map_end();
    // Once the object is consumed, each unseen field gets its default, an optional field is left
    // untouched, and any other field fails as missing.
    for (std::size_t i = 0; i < n; ++i) {
      if (seen.test(i)) continue;
      const FieldDesc& f = d.fields[i];
      if (f.has_default) {
        apply_default(f, obj);
      } else if (!f.optional) {
        r.fail(missing(f));
      }
    }
    r.leave();
  } else if (c == '[') {
    r.enter();
    r.advance();
    bool first = true;
    bool ended = false;
    // Elements fill fields in order; once the array ends, each remaining field needs a default.
    // With 3 fields, input [1] and no default on the second field fails as "invalid length 1,
    // expected struct P with 3 elements".
    for (std::size_t i = 0; i < n; ++i) {
      const FieldDesc& f = d.fields[i];
      // After seq_next has reported the end it is not called again; the closing bracket is still
      // unread then and is consumed by the advance after the loop.
      if (!ended && r.seq_next(first)) {
        f.ops->read(r, field_ptr(obj, f), f.word);
        continue;
      }
      ended = true;
      if (f.has_default) {
        apply_default(f, obj);
      } else {
        r.advance();  // the closing bracket: the error points past it
        r.fail("invalid length " + std::to_string(i) + ", expected " + d.count_text);
      }
    }
    // A short array has only its bracket left to take; a full one goes through seq_end, which
    // handles whatever follows the last field.
    if (ended) {
      r.advance();
    } else {
      r.seq_end();
    }
    r.leave();
  } else if (c < 0) {
    r.fail_peek("EOF while parsing a value");
  } else {
    r.invalid_type(d.type_text);
  }
}

void record_from_value(const Value& v, const RecordDesc& d, void* obj) {
  const std::size_t n = d.fields.size();
  // Same rules as read_record, applied to an already parsed tree, with errors that carry no
  // position.
  if (v.is_array()) {
    const auto& a = v.as_array();
    for (std::size_t i = 0; i < n; ++i) {
      const FieldDesc& f = d.fields[i];
      if (i < a.size()) {
        f.ops->from_value(a[i], field_ptr(obj, f), f.word);
      } else if (f.has_default) {
        apply_default(f, obj);
      } else {
        throw_bare("invalid length " + std::to_string(i) + ", expected " + d.count_text);
      }
    }
    // Surplus elements are checked only after every field was read; surplus_counts_members chooses
    // the message: with 2 fields and 3 elements, either "invalid length 3, expected 2 elements in
    // sequence" or "invalid length 3, expected fewer elements in array".
    if (a.size() > n) {
      if (d.surplus_counts_members)
        throw_bare("invalid length " + std::to_string(a.size()) + ", expected " + std::to_string(n) +
                   (n == 1 ? " element in sequence" : " elements in sequence"));
      throw_bare("invalid length " + std::to_string(a.size()) + ", expected fewer elements in array");
    }
  } else if (v.is_object()) {
    SeenSet seen(n);
    std::size_t hint = 0;
    // Unknown keys are ignored, and members are visited in the object's stored order.
    for (const auto& [key, val] : v.as_object()) {
      std::size_t i = match_field(d, key, hint);
      if (i == kNone) continue;
      if (seen.test(i)) throw_bare("duplicate field `" + std::string(d.fields[i].key) + "`");
      seen.set(i);
      hint = i + 1;
      const FieldDesc& f = d.fields[i];
      f.ops->from_value(val, field_ptr(obj, f), f.word);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (seen.test(i)) continue;
      const FieldDesc& f = d.fields[i];
      if (f.has_default) {
        apply_default(f, obj);
      } else if (!f.optional) {
        throw_bare(missing(f));
      }
    }
  } else {
    throw_bare("invalid type: " + v.unexpected() + ", expected " + d.type_text);
  }
}

void write_record(Writer& w, const RecordDesc& d, const void* obj) {
  WriteStyle style(w, d.numbers);
  w.begin_object();
  for (const FieldDesc& f : d.fields) {
    // A skipped field writes neither its key nor its value.
    if (skipped(f, obj)) continue;
    w.key(f.key);
    try {
      f.ops->write(w, field_ptr(obj, f));
    } catch (WriteFailure& failure) {
      prepend_path(failure, std::string(f.key));
      throw;
    }
  }
  w.end_object();
}

// Tree output sets no number style and tracks no path, because it does not go through the Writer.
Value record_to_value(const RecordDesc& d, const void* obj) {
  std::vector<Value::Member> members;
  members.reserve(d.fields.size());
  for (const FieldDesc& f : d.fields) {
    if (skipped(f, obj)) continue;
    members.emplace_back(f.key, f.ops->to_value(field_ptr(obj, f)));
  }
  return Value::object(std::move(members));
}

// ---------------------------------------------------------------- enumerations

void read_enum(Reader& r, const EnumDesc& d, void* obj) {
  // Externally tagged form: a bare string names a unit variant, and a one-key object maps the
  // variant name to its payload, with null for a unit variant.
  int c = r.peek_ws();
  if (c == '{') {
    r.enter();
    r.advance();
    c = r.peek_ws();
    // An empty object and a non-string key are rejected before any name is read.
    if (c == '}') r.fail_peek("expected value");
    if (c < 0) r.fail_peek("EOF while parsing a value");
    if (c != '"') r.fail_peek("key must be a string");
    std::string_view name = r.read_string();
    std::size_t i = match_variant(d, name);
    if (i == kNone) r.fail(unknown_variant(d, name));
    r.object_colon();
    const VariantDesc& vd = d.variants[i];
    // emplace switches obj to variant i before its payload is read and returns where that payload
    // lives.
    void* payload = d.emplace(d, obj, i);
    switch (vd.spec.kind) {
      // A unit variant in object form must have null as its value.
      case VariantSpec::Unit:
        c = r.peek_ws();
        if (c == 'n') {
          r.advance();
          r.expect_ident("ull");
        } else if (c < 0) {
          r.fail_peek("EOF while parsing a value");
        } else {
          r.invalid_type("unit");
        }
        break;
      case VariantSpec::Newtype:
        vd.inner->read(r, payload, nullptr);
        break;
      case VariantSpec::Struct:
        read_record(r, vd.body, payload);
        break;
    }
    // Only one key is allowed: anything other than the closing brace after the payload is an
    // error.
    c = r.peek_ws();
    if (c == '}') {
      r.advance();
    } else if (c < 0) {
      r.fail_peek("EOF while parsing an object");
    } else {
      r.fail_peek("expected value");
    }
    r.leave();
  } else if (c == '"') {
    std::string_view name = r.read_string();
    std::size_t i = match_variant(d, name);
    if (i == kNone) r.fail(unknown_variant(d, name));
    const VariantDesc& vd = d.variants[i];
    // A bare string cannot select a variant that carries data.
    if (vd.spec.kind == VariantSpec::Newtype) r.fail("invalid type: unit variant, expected newtype variant");
    if (vd.spec.kind == VariantSpec::Struct) r.fail("invalid type: unit variant, expected struct variant");
    d.emplace(d, obj, i);
  } else if (c < 0) {
    r.fail_peek("EOF while parsing a value");
  } else {
    r.fail_peek("expected value");
  }
}

void enum_from_value(const Value& v, const EnumDesc& d, void* obj) {
  if (v.is_string()) {
    std::size_t i = match_variant(d, v.as_string());
    if (i == kNone) throw_bare(unknown_variant(d, v.as_string()));
    const VariantDesc& vd = d.variants[i];
    if (vd.spec.kind == VariantSpec::Newtype) throw_bare("invalid type: unit variant, expected newtype variant");
    if (vd.spec.kind == VariantSpec::Struct) throw_bare("invalid type: unit variant, expected struct variant");
    d.emplace(d, obj, i);
    return;
  }
  if (!v.is_object()) throw_bare("invalid type: " + v.unexpected() + ", expected string or map");
  const auto& m = v.as_object();
  // Exactly one member is required, so both {} and two-key maps fail here.
  if (m.size() != 1) throw_bare("invalid value: map, expected map with a single key");
  const auto& [name, body] = m.front();
  std::size_t i = match_variant(d, name);
  if (i == kNone) throw_bare(unknown_variant(d, name));
  const VariantDesc& vd = d.variants[i];
  void* payload = d.emplace(d, obj, i);
  switch (vd.spec.kind) {
    case VariantSpec::Unit:
      if (!body.is_null()) throw_bare("invalid type: " + body.unexpected() + ", expected unit");
      break;
    case VariantSpec::Newtype:
      vd.inner->from_value(body, payload, nullptr);
      break;
    case VariantSpec::Struct:
      // Unlike read_enum, which reads a struct body through read_record and so also takes an
      // array, this refuses anything but an object.
      if (!body.is_object()) throw_bare("invalid type: " + body.unexpected() + ", expected struct variant");
      record_from_value(body, vd.body, payload);
      break;
  }
}

void write_enum(Writer& w, const EnumDesc& d, const void* obj) {
  // index reads the current variant from obj; a unit variant becomes its bare name, and any other
  // becomes a one-key object holding its payload.
  const VariantDesc& vd = d.variants[d.index(d, obj)];
  if (vd.spec.kind == VariantSpec::Unit) {
    w.string(vd.spec.name);
    return;
  }
  w.begin_object();
  w.key(vd.spec.name);
  if (vd.spec.kind == VariantSpec::Newtype) {
    vd.inner->write(w, d.payload(d, obj));
  } else {
    write_record(w, vd.body, d.payload(d, obj));
  }
  w.end_object();
}

Value enum_to_value(const EnumDesc& d, const void* obj) {
  const VariantDesc& vd = d.variants[d.index(d, obj)];
  if (vd.spec.kind == VariantSpec::Unit) return Value::string(std::string(vd.spec.name));
  Value body = vd.spec.kind == VariantSpec::Newtype ? vd.inner->to_value(d.payload(d, obj))
                                                    : record_to_value(vd.body, d.payload(d, obj));
  std::vector<Value::Member> m;
  m.emplace_back(vd.spec.name, std::move(body));
  return Value::object_unsorted(std::move(m));
}

// ---------------------------------------------------------------- scalars

namespace {
// A JSON number starts with a minus or a digit; anything else is an EOF or a type error.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }
[[noreturn]] void eof_value(Reader& r) { r.fail_peek("EOF while parsing a value"); }
}  // namespace

// Only integers pass: a Float token is a type error, and a negative integer or one above max is a
// value error. With max 255, input 300 fails as "invalid value: ", then the token's description,
// ", expected " and word.
std::uint64_t read_unsigned(Reader& r, std::uint64_t max, const char* word) {
  int c = r.peek_ws();
  if (!starts_number(c)) {
    if (c < 0) eof_value(r);
    r.invalid_type(word);
  }
  NumberToken t = r.read_number();
  if (t.kind == NumberToken::Float) r.fail("invalid type: " + t.describe(r.shortest_found()) + ", expected " + word);
  if (t.kind == NumberToken::NegInt || t.u > max) r.fail("invalid value: " + t.describe(r.shortest_found()) + ", expected " + word);
  return t.u;
}

// A PosInt is compared with max as unsigned; a NegInt's bits in t.u are read back as int64 before
// the min check, so -5 passes a min of -128 and -200 fails it.
std::int64_t read_signed(Reader& r, std::int64_t min, std::int64_t max, const char* word) {
  int c = r.peek_ws();
  if (!starts_number(c)) {
    if (c < 0) eof_value(r);
    r.invalid_type(word);
  }
  NumberToken t = r.read_number();
  if (t.kind == NumberToken::Float) r.fail("invalid type: " + t.describe(r.shortest_found()) + ", expected " + word);
  if (t.kind == NumberToken::PosInt) {
    if (t.u > static_cast<std::uint64_t>(max)) r.fail("invalid value: " + t.describe(r.shortest_found()) + ", expected " + word);
    return static_cast<std::int64_t>(t.u);
  }
  std::int64_t v = static_cast<std::int64_t>(t.u);
  if (v < min) r.fail("invalid value: " + t.describe(r.shortest_found()) + ", expected " + word);
  return v;
}

// Integer and float tokens are both accepted and converted by as_f64; a non-number reports f64 as
// the expected type.
double read_f64(Reader& r, const char* word) {
  int c = r.peek_ws();
  if (!starts_number(c)) {
    if (c < 0) eof_value(r);
    r.invalid_type("f64");
  }
  return r.read_number().as_f64();
}

float read_f32(Reader& r, const char* word) {
  int c = r.peek_ws();
  if (!starts_number(c)) {
    if (c < 0) eof_value(r);
    r.invalid_type("f32");
  }
  NumberToken t = r.read_number();
  // Integer tokens convert from their 64-bit value; a NegInt's bits are read back as a signed
  // value first.
  if (t.kind == NumberToken::PosInt) return static_cast<float>(t.u);
  if (t.kind == NumberToken::NegInt) return static_cast<float>(static_cast<std::int64_t>(t.u));
  // Round the decimal text straight to single precision.
  float f = 0.0f;
  fast_float::from_chars(t.text.data(), t.text.data() + t.text.size(), f);
  // fast_float gives infinity for text beyond float range, which is reported as out of range.
  if (std::isinf(f)) r.fail("number out of range");
  return f;
}

// The first letter picks the literal and expect_ident checks the rest; any other byte is an EOF or
// a type error.
bool read_bool(Reader& r) {
  int c = r.peek_ws();
  if (c == 't') {
    r.advance();
    r.expect_ident("rue");
    return true;
  }
  if (c == 'f') {
    r.advance();
    r.expect_ident("alse");
    return false;
  }
  if (c < 0) eof_value(r);
  r.invalid_type("a boolean");
}

void read_string_into(Reader& r, std::string& out) {
  int c = r.peek_ws();
  if (c == '"') {
    // The string is copied into out, since read_string hands back a view.
    out.assign(r.read_string());
    return;
  }
  if (c < 0) eof_value(r);
  r.invalid_type("a string");
}

// Same rules as read_unsigned for tree values: a negative integer is a value error, and any
// non-integer a type error.
std::uint64_t unsigned_from_value(const Value& v, std::uint64_t max, const char* word) {
  switch (v.kind()) {
    case ValueKind::PosInt:
      if (v.as_u64() > max) throw_bare("invalid value: " + v.unexpected() + ", expected " + word);
      return v.as_u64();
    case ValueKind::NegInt:
      throw_bare("invalid value: " + v.unexpected() + ", expected " + word);
    default:
      throw_bare("invalid type: " + v.unexpected() + ", expected " + word);
  }
}

std::int64_t signed_from_value(const Value& v, std::int64_t min, std::int64_t max, const char* word) {
  switch (v.kind()) {
    case ValueKind::PosInt:
      if (v.as_u64() > static_cast<std::uint64_t>(max))
        throw_bare("invalid value: " + v.unexpected() + ", expected " + word);
      return static_cast<std::int64_t>(v.as_u64());
    case ValueKind::NegInt:
      if (v.as_i64() < min) throw_bare("invalid value: " + v.unexpected() + ", expected " + word);
      return v.as_i64();
    default:
      throw_bare("invalid type: " + v.unexpected() + ", expected " + word);
  }
}

double f64_from_value(const Value& v, const char* word) {
  if (!v.is_number()) throw_bare("invalid type: " + v.unexpected() + ", expected f64");
  return v.as_f64();
}

// The stored double is narrowed to float; a result that overflows to infinity is out of range.
float f32_from_value(const Value& v, const char* word) {
  if (!v.is_number()) throw_bare("invalid type: " + v.unexpected() + ", expected f32");
  float f = static_cast<float>(v.as_f64());
  if (std::isinf(f)) throw_bare("number out of range");
  return f;
}

bool bool_from_value(const Value& v) {
  if (!v.is_bool()) throw_bare("invalid type: " + v.unexpected() + ", expected a boolean");
  return v.as_bool();
}

void string_from_value(const Value& v, std::string& out) {
  if (!v.is_string()) throw_bare("invalid type: " + v.unexpected() + ", expected a string");
  out = v.as_string();
}

// The vector is cleared first, then each element is read straight into the slot that push appends.
void read_vector(Reader& r, void* v, const char* word, const SeqOps& s) {
  const TypeOps& e = s.elem();
  s.clear(v);
  read_seq(r, "a sequence", [&](std::size_t) {
    e.read(r, s.push(v), word);
    return true;
  });
}

void vector_from_value(const Value& val, void* v, const char* word, const SeqOps& s) {
  const TypeOps& e = s.elem();
  // The array check runs before clear, so a value that is not an array leaves the old contents.
  const auto& a = expect_array(val, "a sequence").as_array();
  s.clear(v);
  // Reserve for the array, but never more than 1 MiB up front.
  s.reserve(v, std::min<std::size_t>(a.size(), (std::size_t{1} << 20) / (s.elem_size ? s.elem_size : 1)));
  // With 8-byte elements the reservation stops at 131072, and longer arrays grow as elements are
  // pushed.
  for (const Value& x : a) e.from_value(x, s.push(v), word);
}

void write_vector(Writer& w, const void* v, const SeqOps& s) {
  const TypeOps& e = s.elem();
  const std::size_t n = s.size(v);
  const char* base = static_cast<const char*>(s.data(v));
  // Plain double arrays take the writer's bulk path.
  if (&e == &ops<double>()) {
    w.f64_array(reinterpret_cast<const double*>(base), n);
    return;
  }
  // A large matrix is formatted in blocks of rows on the pool and the blocks
  // joined in order: the same bytes as one pass. A block holds about
  // kBlockValues numbers, so a few long rows (scenario paths of every node)
  // spread over the pool as well as many short ones; the blocks depend only
  // on the matrix's shape.
  constexpr std::size_t kBlockValues = std::size_t{1} << 15;
  std::size_t values = 0;
  using Row = std::vector<double>;
  const bool matrix = &e == &ops<Row>() && w.string_sink() && n >= 2;
  // Arrays of matrices (scenario sets) are split the same way, a block
  // holding whole matrices.
  const bool matrices = &e == &ops<std::vector<Row>>() && w.string_sink() && n >= 2;
  if (matrix)
    for (std::size_t i = 0; i < n; ++i) values += reinterpret_cast<const Row*>(base + i * s.elem_size)->size() + 1;
  if (matrices)
    for (std::size_t i = 0; i < n; ++i) {
      const auto& rows = *reinterpret_cast<const std::vector<Row>*>(base + i * s.elem_size);
      // One more per matrix for its own brackets.
      values += 1;
      for (const Row& r : rows) values += r.size() + 1;
    }
  // Other elements (frame rows, predictions, records of any kind) go in
  // blocks of a fixed count once the array is long; on one thread the join
  // would only add a copy.
  constexpr std::size_t kRecordBlock = 1024;
  std::size_t row_block = 0;
  // Matrices are split only from 4 * 32768 = 131072 counted values, with blocks of about 32768:
  // 1000 rows of 999 numbers count 1000000, about 1000 per row, so blocks of 32 rows, clamped
  // between 1 and n.
  if ((matrix || matrices) && values >= 4 * kBlockValues) {
    row_block = std::clamp<std::size_t>(kBlockValues / std::max<std::size_t>(values / n, 1), 1, n);
  } else if (!matrix && !matrices && w.string_sink() && n >= 8 * kRecordBlock && current_concurrency() > 1) {
    row_block = kRecordBlock;
  }
  if (row_block > 0) {
    w.begin_array();
    // One output string and one failure slot per block, indexed by block number, so no two workers
    // share either.
    std::vector<std::string> parts(block_count(n, row_block));
    std::vector<std::optional<WriteFailure>> failures(parts.size());
    parallel_blocks(n, row_block, [&](std::size_t k, std::size_t begin, std::size_t end) {
      Writer block(parts[k], w, k == 0);
      std::size_t row = begin;
      try {
        for (; row < end; ++row) e.write(block, base + row * s.elem_size);
      } catch (WriteFailure& failure) {
        prepend_path(failure, "[" + std::to_string(row) + "]");
        failures[k] = std::move(failure);
      }
    });
    // Once parallel_blocks returns, the failure of the lowest-numbered block is rethrown and none
    // of the parts are appended.
    for (auto& failure : failures)
      if (failure) throw std::move(*failure);
    w.append_element_blocks(parts);
    w.end_array();
    return;
  }
  w.begin_array();
  std::size_t i = 0;
  try {
    // i lives outside the loop so the failing element's index can go into the path.
    for (; i < n; ++i) e.write(w, base + i * s.elem_size);
  } catch (WriteFailure& failure) {
    prepend_path(failure, "[" + std::to_string(i) + "]");
    throw;
  }
  w.end_array();
}

// Elements are addressed as base + i * elem_size, which relies on the sequence's storage being
// contiguous.
Value vector_to_value(const void* v, const SeqOps& s) {
  const TypeOps& e = s.elem();
  const std::size_t n = s.size(v);
  const char* base = static_cast<const char*>(s.data(v));
  std::vector<Value> a;
  a.reserve(n);
  for (std::size_t i = 0; i < n; ++i) a.push_back(e.to_value(base + i * s.elem_size));
  return Value::array(std::move(a));
}

// null resets the optional; any other value is read into the storage that emplace provides.
void read_optional(Reader& r, void* o, const char* word, const OptOps& s) {
  if (r.peek_ws() == 'n') {
    r.advance();
    r.expect_ident("ull");
    s.reset(o);
  } else {
    s.elem().read(r, s.emplace(o), word);
  }
}

void optional_from_value(const Value& val, void* o, const char* word, const OptOps& s) {
  if (val.is_null()) {
    s.reset(o);
  } else {
    s.elem().from_value(val, s.emplace(o), word);
  }
}

// An empty optional is written as null.
void write_optional(Writer& w, const void* o, const OptOps& s) {
  if (const void* x = s.get(o)) {
    s.elem().write(w, x);
  } else {
    w.null();
  }
}

Value optional_to_value(const void* o, const OptOps& s) {
  if (const void* x = s.get(o)) return s.elem().to_value(x);
  return Value::null();
}

void invalid_length(Reader& r, std::size_t i, std::string_view expected) {
  r.fail("invalid length " + std::to_string(i) + ", expected " + std::string(expected));
}

const Value& expect_array(const Value& v, std::string_view expected) {
  if (!v.is_array()) throw_bare("invalid type: " + v.unexpected() + ", expected " + std::string(expected));
  return v;
}

// Expects an array already passed through expect_array; used is how many elements were consumed,
// so 3 elements with used 2 fail as "invalid length 3, expected fewer elements in array".
void check_no_surplus(const Value& v, std::size_t used) {
  if (v.as_array().size() > used)
    throw_bare("invalid length " + std::to_string(v.as_array().size()) + ", expected fewer elements in array");
}

// ---------------------------------------------------------------- entry points

Result<void, JsonError> read_text_into(std::string_view text, const TypeOps& o, void* obj) {
  // Any ReadFailure during the read becomes the Result's error; finish runs only after a whole
  // value was read. On error obj may already hold fields read before the failure.
  try {
    Reader r(text);
    o.read(r, obj, nullptr);
    r.finish();
    return {};
  } catch (ReadFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

// Same as read_text_into, but the input comes from an open descriptor; read_file_into closes the
// one it passes here.
Result<void, JsonError> read_fd_into(int fd, const TypeOps& o, void* obj) {
  try {
    Reader r(fd);
    o.read(r, obj, nullptr);
    r.finish();
    return {};
  } catch (ReadFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

namespace {
// Opens read-only; closes on every path.
class Fd {
 public:
  // O_CLOEXEC keeps the descriptor out of programs started through exec; a failed open stores -1,
  // which get() hands back and the destructor skips.
  explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};
}  // namespace

Result<void, JsonError> read_file_into(const std::string& path, const TypeOps& o, void* obj) {
  // c_str would cut a path at an embedded NUL, so such a path is refused as an io error before
  // open.
  if (path.find('\0') != std::string::npos) return std::unexpected(JsonError::io_error("path contains a NUL byte"));
  Fd fd(path);
  // errno is read right after the failed open, before anything else can change it.
  if (fd.get() < 0) return std::unexpected(JsonError::io_error(common::IoError::from_errno(errno).display()));
  return read_fd_into(fd.get(), o, obj);
}

// Appends to out: on a WriteFailure, out is cut back to its length before this call, so earlier
// contents survive. The error names the value and the member path collected by prepend_path.
Result<void, JsonError> write_checked(std::string& out, const TypeOps& o, const void* obj, Layout layout) {
  const std::size_t start = out.size();
  Writer w(out, layout);
  w.set_checked(true);
  try {
    o.write(w, obj);
    return {};
  } catch (WriteFailure& f) {
    out.resize(start);
    return std::unexpected(JsonError::bare("non-finite number " + f.value + " at `" + f.path + "`"));
  }
}

// Tree errors carry no position, since a value tree keeps none.
Result<void, JsonError> from_value_into(const Value& v, const TypeOps& o, void* obj) {
  try {
    o.from_value(v, obj, nullptr);
    return {};
  } catch (ReadFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

// Unlike read_text_into this does not call finish, so the reader may go on past the value.
Result<void, JsonError> guarded(Reader& r, const TypeOps& o, void* obj) {
  try {
    o.read(r, obj, nullptr);
    return {};
  } catch (ReadFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

// Parses into a generic value tree instead of a typed object, with the same trailing finish as
// read_text_into.
Result<Value, JsonError> parse_text(std::string_view text) {
  try {
    Reader r(text);
    Value v = r.read_value();
    r.finish();
    return v;
  } catch (ReadFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

Result<Value, JsonError> parse_fd(int fd) {
  try {
    Reader r(fd);
    Value v = r.read_value();
    r.finish();
    return v;
  } catch (ReadFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

Result<Value, JsonError> parse_file(const std::string& path) {
  // The same NUL and open checks as read_file_into, reported as io errors.
  if (path.find('\0') != std::string::npos) return std::unexpected(JsonError::io_error("path contains a NUL byte"));
  Fd fd(path);
  if (fd.get() < 0) return std::unexpected(JsonError::io_error(common::IoError::from_errno(errno).display()));
  return parse_fd(fd.get());
}

}  // namespace ostrel::common::json
