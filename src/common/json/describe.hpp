// Declaring records and enumerations once.
//
// A record type T is declared by a function found by argument-dependent
// lookup, declared next to T (in T's namespace; common/json/fwd.hpp is
// enough for the declaration) and defined in its family's records file:
//
//   // header
//   struct Metric { std::uint64_t iteration = 0; std::string name; double value = 0.0; };
//   const ostrel::common::json::RecordDesc& json_record(const Metric*);
//
//   // records .cpp
//   const json::RecordDesc& json_record(const Metric*) {
//     static const auto d = json::record<Metric>("TrainingMetric", {
//         json::field(&Metric::iteration, "iteration"),
//         json::field(&Metric::name, "name"),
//         json::field(&Metric::value, "value").defaulted(0.5).null_as_nan(),
//     }, kFamily);
//     return d;
//   }
//
// Keys, type names and variant names are string literals: the declarations
// refer to them and own no text, so they compile to a few stores per member.
//
// Field options:
//   .defaulted()       missing -> keeps the value of T's default constructor
//   .defaulted(v)      missing -> v (a small trivially copyable value: a
//                      number, a bool or an enum)
//   (neither)          required; a std::optional member missing from an
//                      object is none, but in the array form it is required
//   .skip_if_none()    not written when a std::optional/unique_ptr is empty
//   .skip_if_empty()   not written when a container is empty
//   .word("usize")     number kind word in messages for the integers of this
//                      member and its elements (std::size_t and std::uint64_t
//                      are one type); floats always say "f64"/"f32"
//   .null_as_nan()     a double or std::vector<double> member reads null as
//                      NaN (the writer puts null for every non-finite value)
//   .defaulted_by(f)   missing -> f() (M f()), computed at each read that
//                      lacks the member, after the members present were read
//   .via(ops)          the member has a JSON form of its own (a TypeOps)
// json::field_of<T>(&Base::m, "m") declares a member T inherits.
//
// Family defaults: the third argument of json::record sets what its members
// do unless they say otherwise,
//   constexpr json::Family kTrees{.f64 = json::NullAsNaN, .u64_word = "usize"};
// (every double and std::vector<double> member reads null as NaN; members
// whose integers are 64-bit unsigned name them "usize"). `.numbers` sets the
// float style while the record is written or read: signed exponents, and a
// finite-only mode in which to_text_checked refuses a NaN or infinity with
// "non-finite number NaN at `history[2][0]`" (the member path from the
// outermost record of the family).
//
// Records are read into a freshly default-constructed T.
//
// Enumerations are externally tagged: a variant without data is a string, a
// variant with data a one-member object {"Name": data}.
//   * a C++ enum (unit variants only):
//       const json::EnumDesc& json_enum(const Transform*);
//       ... json::unit_enum<Transform>("PredictionTransform",
//             {{Transform::Identity, "Identity"}, {Transform::Expm1, "Expm1"}})
//     (a third element lists accepted aliases: {Backend::Rocm, "rocm", {"hip"}})
//   * a std::variant (alternative i is variant i), directly, as a member of a
//     wrapper struct (needed for recursive types) or as a base class:
//       ... json::variant_enum<Node>("Node", &Node::v, {
//             json::struct_variant("Leaf"),     // alternative is a record: its
//                                              // fields, with "struct variant Node::Leaf"
//             json::newtype_variant("Wrap"),   // alternative is any JSON type
//             json::unit_variant("None")})     // alternative is an empty struct
//       ... json::base_variant_enum<Node, NodeVariant>("Node", {...})
//     .alias("hip") on a variant spec adds an accepted alternative name.
// Every declaration owns its tables: two declarations over one C++ type are
// independent of each other.
//
// Hand-written codecs (internally or adjacently tagged bodies, anything
// irregular): declare `const json::TypeOps& json_codec(const T*);` and fill
// a TypeOps with json::codec_ops<T>(read, from_value, write, to_value).
//
// Supported member types: bool, every integer width, float (f32), double
// (f64), std::string, std::optional, std::unique_ptr, std::vector,
// std::array ("an array of length N"), std::pair ("a tuple of size 2"),
// std::map<std::string, V> (ascending key order), json::Value, records,
// enumerations and codecs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/json/fwd.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"

namespace ostrel::common::json {

// The operations of one C++ type. `word` is the number kind word override
// (nullptr: the type's own). Readers throw ReadFailure.
struct TypeOps {
  void (*read)(Reader& r, void* obj, const char* word);
  void (*from_value)(const Value& v, void* obj, const char* word);
  void (*write)(Writer& w, const void* obj);
  Value (*to_value)(const void* obj);
  bool (*is_none)(const void* obj) = nullptr;   // optional-like types
  bool (*is_empty)(const void* obj) = nullptr;  // containers
};

// Throws a position-less error (value-tree reading).
[[noreturn]] void throw_bare(std::string msg);

enum class Skip : std::uint8_t { Never, IfNone, IfEmpty };

// How the double members of a record read null.
enum class F64 : std::uint8_t { Plain, NullAsNaN };
inline constexpr F64 NullAsNaN = F64::NullAsNaN;

// How a record family writes floats and treats non-finite ones.
struct NumberStyle {
  // Exponent forms carry their sign ("1e+16", "1e-6"), and error messages
  // show a float found where another kind was expected in the writer's
  // shortest form ("floating point `1e300`") instead of all its digits.
  bool signed_exponent = false;
  // A NaN or infinity is an error naming its member path (reported by the
  // checked writers, to_text_checked; other writers still put null).
  bool finite_only = false;
  bool operator==(const NumberStyle&) const = default;
};

// Defaults of a record's members (usually one per family of records).
struct Family {
  F64 f64 = F64::Plain;            // double and std::vector<double> members
  const char* u64_word = nullptr;  // word of members whose integers are 64-bit unsigned
  NumberStyle numbers{};           // applies while the record (and what it holds) is written or read
};

// One member. Trivially copyable: a declaration is a table of these.
struct FieldDesc {
  enum Trait : std::uint8_t { kU64 = 1, kF64 = 2, kF64List = 4, kOwnOps = 8 };
  std::string_view key;
  std::size_t offset = 0;
  const TypeOps* ops = nullptr;
  const char* word = nullptr;
  void (*set_default)(void* dst, const FieldDesc& f) = nullptr;  // null: keep the constructed value
  alignas(8) unsigned char default_bytes[8] = {};                // a .defaulted(v) value
  std::uint8_t default_size = 0;
  bool optional = false;  // std::optional member: none when missing from an object
  bool has_default = false;
  Skip skip = Skip::Never;
  std::uint8_t traits = 0;  // Trait bits: what the family defaults may change
};

struct RecordDesc {
  std::string type_text;   // "struct Model"
  std::string count_text;  // "struct Model with 11 elements"
  std::vector<FieldDesc> fields;
  NumberStyle numbers{};   // the family's; the plain style leaves the writer's and reader's as they are
  // How a value-tree array with more elements than members is refused:
  // "invalid length 12, expected fewer elements in array" (false), or with
  // the member count, "invalid length 9, expected 8 elements in sequence".
  bool surplus_counts_members = false;
};
RecordDesc make_record_desc(std::string type_text, std::vector<FieldDesc> fields);
// "struct <name>", with the family defaults applied to the fields.
RecordDesc make_record(std::string_view name, const FieldDesc* fields, std::size_t count, const Family& family);

// The operations of a double / a std::vector<double> that read null as NaN.
const TypeOps& null_as_nan_f64_ops();
const TypeOps& null_as_nan_f64_list_ops();

struct VariantSpec {
  enum Kind : std::uint8_t { Unit, Newtype, Struct };
  static constexpr std::size_t kMaxAliases = 4;
  std::string_view name;
  Kind kind = Unit;
  std::array<std::string_view, kMaxAliases> aliases{};
  std::uint8_t alias_count = 0;
  VariantSpec& alias(std::string_view a) {
    if (alias_count == kMaxAliases) throw_bare("too many aliases of variant " + std::string(name));
    aliases[alias_count++] = a;
    return *this;
  }
};
constexpr VariantSpec unit_variant(std::string_view name) { return {name, VariantSpec::Unit, {}, 0}; }
constexpr VariantSpec newtype_variant(std::string_view name) { return {name, VariantSpec::Newtype, {}, 0}; }
constexpr VariantSpec struct_variant(std::string_view name) { return {name, VariantSpec::Struct, {}, 0}; }

struct VariantDesc {
  VariantSpec spec;
  RecordDesc body;                 // Struct: fields with "struct variant E::V" texts
  const TypeOps* inner = nullptr;  // Newtype
};

struct EnumDesc {
  std::string name;
  std::vector<VariantDesc> variants;
  std::vector<std::pair<std::string_view, std::size_t>> names;  // names and aliases -> variant
  std::string expected;  // "`A` or `B`", "one of `A`, `B`, `C`"
  // The enum or std::variant sits `offset` bytes into the declared type.
  std::size_t offset = 0;
  // C++ enums: the value of each variant (as unsigned bits) and the enum's size.
  std::vector<std::uint64_t> unit_values;
  std::size_t unit_size = 0;
  std::size_t (*index)(const EnumDesc& d, const void* obj) = nullptr;
  void* (*emplace)(const EnumDesc& d, void* obj, std::size_t i) = nullptr;  // payload or nullptr
  const void* (*payload)(const EnumDesc& d, const void* obj) = nullptr;     // payload or nullptr
};
// `list_aliases` false: the unknown-variant message lists the names only.
void finish_enum_desc(EnumDesc& d, bool list_aliases = true);

// A C++ enum's variant as unsigned bits, for make_unit_enum.
struct UnitName {
  std::uint64_t value;
  std::string_view name;
  std::initializer_list<std::string_view> aliases;
};
EnumDesc make_unit_enum(std::string_view name, std::size_t size, const UnitName* names, std::size_t count);
// The variants of a std::variant enumeration, checked against its alternative count.
EnumDesc begin_variant_enum(std::string_view name, const VariantSpec* specs, std::size_t count,
                            std::size_t alternatives, std::size_t offset);
// A struct variant's body: the record's fields under "struct variant E::V".
void set_struct_body(VariantDesc& vd, const std::string& enum_name, const RecordDesc& record);
// A newtype variant over an empty alternative, or a struct variant over one
// that is not a declared record (a fault of the declaration).
[[noreturn]] void bad_variant_declaration(const VariantDesc& vd, const std::string& enum_name);

// ---- the generic engines (json.cpp) ----
void read_record(Reader& r, const RecordDesc& d, void* obj);
void record_from_value(const Value& v, const RecordDesc& d, void* obj);
void write_record(Writer& w, const RecordDesc& d, const void* obj);
Value record_to_value(const RecordDesc& d, const void* obj);
void read_enum(Reader& r, const EnumDesc& d, void* obj);
void enum_from_value(const Value& v, const EnumDesc& d, void* obj);
void write_enum(Writer& w, const EnumDesc& d, const void* obj);
Value enum_to_value(const EnumDesc& d, const void* obj);

// Scalars.
std::uint64_t read_unsigned(Reader& r, std::uint64_t max, const char* word);
std::int64_t read_signed(Reader& r, std::int64_t min, std::int64_t max, const char* word);
double read_f64(Reader& r, const char* word);
float read_f32(Reader& r, const char* word);
bool read_bool(Reader& r);
void read_string_into(Reader& r, std::string& out);
std::uint64_t unsigned_from_value(const Value& v, std::uint64_t max, const char* word);
std::int64_t signed_from_value(const Value& v, std::int64_t min, std::int64_t max, const char* word);
double f64_from_value(const Value& v, const char* word);
float f32_from_value(const Value& v, const char* word);
bool bool_from_value(const Value& v);
void string_from_value(const Value& v, std::string& out);

// Sequences: read_seq calls elem(i) per element, positioned at it.
template <class F>
void read_seq(Reader& r, const char* expected, F&& elem);
// A std::vector's elements, type-erased: one engine in json.cpp reads and
// writes every vector type (each type adds only these small thunks).
struct SeqOps {
  const TypeOps& (*elem)();
  std::size_t elem_size;
  void (*clear)(void* v);
  void (*reserve)(void* v, std::size_t n);
  void* (*push)(void* v);  // appends a default-constructed element
  std::size_t (*size)(const void* v);
  const void* (*data)(const void* v);
};
void read_vector(Reader& r, void* v, const char* word, const SeqOps& s);
// A std::optional, type-erased the same way (null is none).
struct OptOps {
  const TypeOps& (*elem)();
  void (*reset)(void* o);
  void* (*emplace)(void* o);          // a default-constructed value
  const void* (*get)(const void* o);  // nullptr when none
};
void read_optional(Reader& r, void* o, const char* word, const OptOps& s);
void optional_from_value(const Value& val, void* o, const char* word, const OptOps& s);
void write_optional(Writer& w, const void* o, const OptOps& s);
Value optional_to_value(const void* o, const OptOps& s);
void vector_from_value(const Value& val, void* v, const char* word, const SeqOps& s);
void write_vector(Writer& w, const void* v, const SeqOps& s);
Value vector_to_value(const void* v, const SeqOps& s);

// Fixed-length arrays/tuples ("an array of length 3", "a tuple of size 2").
[[noreturn]] void invalid_length(Reader& r, std::size_t i, std::string_view expected);
const Value& expect_array(const Value& v, std::string_view expected);
void check_no_surplus(const Value& v, std::size_t used);

namespace detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsUnique : std::false_type {};
template <class T> struct IsUnique<std::unique_ptr<T>> : std::true_type {};
template <class T> struct IsStdArray : std::false_type {};
template <class T, std::size_t N> struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T> struct IsPair : std::false_type {};
template <class A, class B> struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T> struct IsStrMap : std::false_type {};
template <class V, class C, class A> struct IsStrMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class T> struct IsVariant : std::false_type {};
template <class... A> struct IsVariant<std::variant<A...>> : std::true_type {};

template <class T>
concept HasRecord = requires { { json_record(static_cast<const T*>(nullptr)) } -> std::same_as<const RecordDesc&>; };
template <class T>
concept HasEnum = requires { { json_enum(static_cast<const T*>(nullptr)) } -> std::same_as<const EnumDesc&>; };
template <class T>
concept HasCodec = requires { { json_codec(static_cast<const T*>(nullptr)) } -> std::same_as<const TypeOps&>; };

template <class T> constexpr const char* int_word() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_signed_v<T>) return "i64";
  else return "u64";
}

template <class T> struct Ops;  // per-type thunks, below

template <class O>
struct OptThunks {
  static void reset(void* o) { static_cast<O*>(o)->reset(); }
  static void* emplace(void* o) { return &static_cast<O*>(o)->emplace(); }
  static const void* get(const void* o) {
    const O& x = *static_cast<const O*>(o);
    return x ? &*x : nullptr;
  }
};

template <class V>
struct SeqThunks {
  using E = typename V::value_type;
  static void clear(void* v) { static_cast<V*>(v)->clear(); }
  static void reserve(void* v, std::size_t n) { static_cast<V*>(v)->reserve(n); }
  static void* push(void* v) { return &static_cast<V*>(v)->emplace_back(); }
  static std::size_t size(const void* v) { return static_cast<const V*>(v)->size(); }
  static const void* data(const void* v) { return static_cast<const V*>(v)->data(); }
};

}  // namespace detail

// The operations of T.
template <class T>
const TypeOps& ops();

namespace detail {

template <class V>
inline constexpr SeqOps kSeqOps{&ops<typename V::value_type>, sizeof(typename V::value_type),
                                &SeqThunks<V>::clear,         &SeqThunks<V>::reserve,
                                &SeqThunks<V>::push,          &SeqThunks<V>::size,
                                &SeqThunks<V>::data};
template <class O>
inline constexpr OptOps kOptOps{&ops<typename O::value_type>, &OptThunks<O>::reset, &OptThunks<O>::emplace,
                                &OptThunks<O>::get};

template <class T>
struct Ops {
  static void read(Reader& r, void* p, const char* word) {
    T& x = *static_cast<T*>(p);
    if constexpr (std::is_same_v<T, bool>) {
      x = read_bool(r);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      x = static_cast<T>(read_unsigned(r, std::numeric_limits<T>::max(), word ? word : int_word<T>()));
    } else if constexpr (std::is_integral_v<T>) {
      x = static_cast<T>(read_signed(r, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                     word ? word : int_word<T>()));
    } else if constexpr (std::is_same_v<T, double>) {
      x = read_f64(r, word);
    } else if constexpr (std::is_same_v<T, float>) {
      x = read_f32(r, word);
    } else if constexpr (std::is_same_v<T, std::string>) {
      read_string_into(r, x);
    } else if constexpr (std::is_same_v<T, Value>) {
      x = r.read_value();
    } else if constexpr (IsOptional<T>::value) {
      read_optional(r, p, word, kOptOps<T>);
    } else if constexpr (IsUnique<T>::value) {
      x = std::make_unique<typename T::element_type>();
      Ops<typename T::element_type>::read(r, x.get(), word);
    } else if constexpr (IsVector<T>::value) {
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        x.clear();
        read_seq(r, "a sequence", [&](std::size_t) {
          x.push_back(read_bool(r));
          return true;
        });
      } else {
        read_vector(r, p, word, kSeqOps<T>);
      }
    } else if constexpr (IsStdArray<T>::value) {
      read_fixed(r, x, word, "an array of length " + std::to_string(std::tuple_size_v<T>));
    } else if constexpr (IsPair<T>::value) {
      read_fixed(r, x, word, "a tuple of size 2");
    } else if constexpr (IsStrMap<T>::value) {
      read_map(r, x, word);
    } else if constexpr (HasCodec<T>) {
      json_codec(static_cast<const T*>(nullptr)).read(r, p, word);
    } else if constexpr (HasRecord<T>) {
      read_record(r, json_record(static_cast<const T*>(nullptr)), p);
    } else if constexpr (HasEnum<T>) {
      read_enum(r, json_enum(static_cast<const T*>(nullptr)), p);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON declaration");
    }
  }

  template <class Tup>
  static void read_fixed(Reader& r, Tup& x, const char* word, const std::string& expected) {
    constexpr std::size_t n = std::tuple_size_v<Tup>;
    int c = r.peek_ws();
    if (c != '[') {
      if (c < 0) r.fail_peek("EOF while parsing a value");
      r.invalid_type(expected);
    }
    r.enter();
    r.advance();
    bool first = true;
    read_fixed_elems(r, x, word, expected, first, std::make_index_sequence<n>{});
    r.seq_end();
    r.leave();
  }
  template <class Tup, std::size_t... I>
  static void read_fixed_elems(Reader& r, Tup& x, const char* word, const std::string& expected, bool& first,
                               std::index_sequence<I...>) {
    auto one = [&](std::size_t i, auto& elem) {
      if (!r.seq_next(first)) {
        r.advance();  // the ']' ; the error points past it
        r.leave();
        invalid_length(r, i, expected);
      }
      Ops<std::remove_cvref_t<decltype(elem)>>::read(r, &elem, word);
    };
    (one(I, std::get<I>(x)), ...);
  }

  static void read_map(Reader& r, T& x, const char* word) {
    int c = r.peek_ws();
    if (c != '{') {
      if (c < 0) r.fail_peek("EOF while parsing a value");
      r.invalid_type("a map");
    }
    r.enter();
    r.advance();
    x.clear();
    bool first = true;
    std::string_view key;
    while (r.map_next(first, key)) {
      std::string k(key);
      r.object_colon();
      typename T::mapped_type v{};
      Ops<typename T::mapped_type>::read(r, &v, word);
      x.insert_or_assign(std::move(k), std::move(v));
    }
    r.map_end();
    r.leave();
  }

  static void from_value(const Value& v, void* p, const char* word) {
    T& x = *static_cast<T*>(p);
    if constexpr (std::is_same_v<T, bool>) {
      x = bool_from_value(v);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      x = static_cast<T>(unsigned_from_value(v, std::numeric_limits<T>::max(), word ? word : int_word<T>()));
    } else if constexpr (std::is_integral_v<T>) {
      x = static_cast<T>(signed_from_value(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                           word ? word : int_word<T>()));
    } else if constexpr (std::is_same_v<T, double>) {
      x = f64_from_value(v, word);
    } else if constexpr (std::is_same_v<T, float>) {
      x = f32_from_value(v, word);
    } else if constexpr (std::is_same_v<T, std::string>) {
      string_from_value(v, x);
    } else if constexpr (std::is_same_v<T, Value>) {
      x = v;
    } else if constexpr (IsOptional<T>::value) {
      optional_from_value(v, p, word, kOptOps<T>);
    } else if constexpr (IsUnique<T>::value) {
      x = std::make_unique<typename T::element_type>();
      Ops<typename T::element_type>::from_value(v, x.get(), word);
    } else if constexpr (IsVector<T>::value) {
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        const auto& a = expect_array(v, "a sequence").as_array();
        x.clear();
        for (const Value& e : a) x.push_back(bool_from_value(e));
      } else {
        vector_from_value(v, p, word, kSeqOps<T>);
      }
    } else if constexpr (IsStdArray<T>::value || IsPair<T>::value) {
      std::string expected = IsPair<T>::value ? std::string("a tuple of size 2")
                                               : "an array of length " + std::to_string(std::tuple_size_v<T>);
      const auto& a = expect_array(v, expected).as_array();
      fixed_from_value(a, x, word, expected, std::make_index_sequence<std::tuple_size_v<T>>{});
      check_no_surplus(v, std::tuple_size_v<T>);
    } else if constexpr (IsStrMap<T>::value) {
      if (!v.is_object()) throw_bare("invalid type: " + v.unexpected() + ", expected a map");
      x.clear();
      for (const auto& [k, e] : v.as_object()) {
        typename T::mapped_type m{};
        Ops<typename T::mapped_type>::from_value(e, &m, word);
        x.insert_or_assign(k, std::move(m));
      }
    } else if constexpr (HasCodec<T>) {
      json_codec(static_cast<const T*>(nullptr)).from_value(v, p, word);
    } else if constexpr (HasRecord<T>) {
      record_from_value(v, json_record(static_cast<const T*>(nullptr)), p);
    } else if constexpr (HasEnum<T>) {
      enum_from_value(v, json_enum(static_cast<const T*>(nullptr)), p);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON declaration");
    }
  }
  template <class Tup, std::size_t... I>
  static void fixed_from_value(const std::vector<Value>& a, Tup& x, const char* word, const std::string& expected,
                               std::index_sequence<I...>) {
    auto one = [&](std::size_t i, auto& elem) {
      if (i >= a.size()) throw_bare("invalid length " + std::to_string(i) + ", expected " + expected);
      Ops<std::remove_cvref_t<decltype(elem)>>::from_value(a[i], &elem, word);
    };
    (one(I, std::get<I>(x)), ...);
  }

  static void write(Writer& w, const void* p) {
    const T& x = *static_cast<const T*>(p);
    if constexpr (std::is_same_v<T, bool>) {
      w.boolean(x);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      w.u64(x);
    } else if constexpr (std::is_integral_v<T>) {
      w.i64(x);
    } else if constexpr (std::is_same_v<T, double>) {
      w.f64(x);
    } else if constexpr (std::is_same_v<T, float>) {
      w.f32(x);
    } else if constexpr (std::is_same_v<T, std::string>) {
      w.string(x);
    } else if constexpr (std::is_same_v<T, Value>) {
      w.value(x);
    } else if constexpr (IsOptional<T>::value) {
      write_optional(w, p, kOptOps<T>);
    } else if constexpr (IsUnique<T>::value) {
      if (x) {
        Ops<std::remove_cvref_t<decltype(*x)>>::write(w, &*x);
      } else {
        w.null();
      }
    } else if constexpr (IsVector<T>::value) {
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        w.begin_array();
        for (bool e : x) w.boolean(e);
        w.end_array();
      } else {
        write_vector(w, p, kSeqOps<T>);
      }
    } else if constexpr (IsStdArray<T>::value || IsPair<T>::value) {
      w.begin_array();
      std::apply([&](const auto&... e) { (Ops<std::remove_cvref_t<decltype(e)>>::write(w, &e), ...); }, x);
      w.end_array();
    } else if constexpr (IsStrMap<T>::value) {
      w.begin_object();
      for (const auto& [k, e] : x) {
        w.key(k);
        Ops<typename T::mapped_type>::write(w, &e);
      }
      w.end_object();
    } else if constexpr (HasCodec<T>) {
      json_codec(static_cast<const T*>(nullptr)).write(w, p);
    } else if constexpr (HasRecord<T>) {
      write_record(w, json_record(static_cast<const T*>(nullptr)), p);
    } else if constexpr (HasEnum<T>) {
      write_enum(w, json_enum(static_cast<const T*>(nullptr)), p);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON declaration");
    }
  }

  static Value to_value(const void* p) {
    const T& x = *static_cast<const T*>(p);
    if constexpr (std::is_same_v<T, bool>) {
      return Value::boolean(x);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      return Value::pos_int(x);
    } else if constexpr (std::is_integral_v<T>) {
      return Value::integer(x);
    } else if constexpr (std::is_floating_point_v<T>) {
      return Value::number(static_cast<double>(x));
    } else if constexpr (std::is_same_v<T, std::string>) {
      return Value::string(x);
    } else if constexpr (std::is_same_v<T, Value>) {
      return x;
    } else if constexpr (IsOptional<T>::value) {
      return optional_to_value(p, kOptOps<T>);
    } else if constexpr (IsUnique<T>::value) {
      if (x) return Ops<std::remove_cvref_t<decltype(*x)>>::to_value(&*x);
      return Value::null();
    } else if constexpr (IsVector<T>::value) {
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        return Value::array_of(x, &Value::boolean);
      } else {
        return vector_to_value(p, kSeqOps<T>);
      }
    } else if constexpr (IsStdArray<T>::value || IsPair<T>::value) {
      std::vector<Value> a;
      std::apply([&](const auto&... e) { (a.push_back(Ops<std::remove_cvref_t<decltype(e)>>::to_value(&e)), ...); },
                 x);
      return Value::array(std::move(a));
    } else if constexpr (IsStrMap<T>::value) {
      std::vector<Value::Member> m;
      m.reserve(x.size());
      for (const auto& [k, e] : x) m.emplace_back(k, Ops<typename T::mapped_type>::to_value(&e));
      return Value::object(std::move(m));
    } else if constexpr (HasCodec<T>) {
      return json_codec(static_cast<const T*>(nullptr)).to_value(p);
    } else if constexpr (HasRecord<T>) {
      return record_to_value(json_record(static_cast<const T*>(nullptr)), p);
    } else if constexpr (HasEnum<T>) {
      return enum_to_value(json_enum(static_cast<const T*>(nullptr)), p);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON declaration");
    }
  }

  static bool is_none(const void* p) {
    if constexpr (IsOptional<T>::value || IsUnique<T>::value) {
      return !*static_cast<const T*>(p);
    } else {
      return false;
    }
  }
  static bool is_empty(const void* p) {
    if constexpr (requires(const T& t) { t.empty(); }) {
      return static_cast<const T*>(p)->empty();
    } else {
      return is_none(p);
    }
  }
};

}  // namespace detail

template <class T>
const TypeOps& ops() {
  if constexpr (detail::HasCodec<T>) {
    return json_codec(static_cast<const T*>(nullptr));
  } else {
    static constexpr TypeOps o{&detail::Ops<T>::read,     &detail::Ops<T>::from_value, &detail::Ops<T>::write,
                               &detail::Ops<T>::to_value, &detail::Ops<T>::is_none,    &detail::Ops<T>::is_empty};
    return o;
  }
}

template <class F>
void read_seq(Reader& r, const char* expected, F&& elem) {
  int c = r.peek_ws();
  if (c != '[') {
    if (c < 0) r.fail_peek("EOF while parsing a value");
    r.invalid_type(expected);
  }
  r.enter();
  r.advance();
  bool first = true;
  std::size_t i = 0;
  while (r.seq_next(first)) {
    elem(i++);
  }
  r.seq_end();
  r.leave();
}

// ---- building declarations ----

namespace detail {

// Byte offset of a member, and of a base class, inside T.
template <class T, class M>
std::size_t member_offset(M T::*member) {
  alignas(T) static unsigned char probe[sizeof(T)];
  const T* base = reinterpret_cast<const T*>(probe);
  return static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(&(base->*member)) - probe);
}
template <class Derived, class Base>
std::size_t base_offset() {
  alignas(Derived) static unsigned char probe[sizeof(Derived)];
  const Derived* d = reinterpret_cast<const Derived*>(probe);
  return static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(static_cast<const Base*>(d)) - probe);
}

// Whether every integer inside T (through optionals, containers, pairs) is
// 64-bit unsigned: the members a family's u64 word applies to.
template <class T>
constexpr bool u64_leaves() {
  if constexpr (std::is_same_v<T, bool>) {
    return false;
  } else if constexpr (std::is_integral_v<T>) {
    return std::is_unsigned_v<T> && sizeof(T) == 8;
  } else if constexpr (IsOptional<T>::value || IsVector<T>::value || IsStdArray<T>::value) {
    return u64_leaves<typename T::value_type>();
  } else if constexpr (IsUnique<T>::value) {
    return u64_leaves<typename T::element_type>();
  } else if constexpr (IsPair<T>::value) {
    return u64_leaves<typename T::first_type>() && u64_leaves<typename T::second_type>();
  } else if constexpr (IsStrMap<T>::value) {
    return u64_leaves<typename T::mapped_type>();
  } else {
    return false;
  }
}

template <class M>
constexpr std::uint8_t field_traits() {
  std::uint8_t t = 0;
  if constexpr (u64_leaves<M>()) t |= FieldDesc::kU64;
  if constexpr (std::is_same_v<M, double>) t |= FieldDesc::kF64;
  if constexpr (std::is_same_v<M, std::vector<double>>) t |= FieldDesc::kF64List;
  return t;
}

void set_small_default(void* dst, const FieldDesc& f);

}  // namespace detail

template <class T, class M>
class FieldBuilder {
 public:
  FieldBuilder(M T::*member, std::string_view key) {
    d_.key = key;
    d_.offset = detail::member_offset(member);
    d_.ops = &ops<M>();
    d_.optional = detail::IsOptional<M>::value;
    d_.traits = detail::field_traits<M>();
  }
  FieldBuilder& defaulted() {
    d_.has_default = true;
    return *this;
  }
  FieldBuilder& defaulted(M value) {
    static_assert(std::is_trivially_copyable_v<M> && sizeof(M) <= sizeof(FieldDesc::default_bytes),
                  "a default value is a number, a bool or an enum; use .defaulted() for the constructed value");
    d_.has_default = true;
    std::memcpy(d_.default_bytes, &value, sizeof(M));
    d_.default_size = sizeof(M);
    d_.set_default = &detail::set_small_default;
    return *this;
  }
  // The default is computed by `make` each time a read lacks the member.
  template <class Fn>
  FieldBuilder& defaulted_by(Fn make) {
    static_assert(std::is_convertible_v<Fn, M (*)()>, "defaulted_by takes a function M f() without captures");
    M (*fn)() = make;
    static_assert(sizeof(fn) <= sizeof(FieldDesc::default_bytes));
    d_.has_default = true;
    std::memcpy(d_.default_bytes, &fn, sizeof(fn));
    d_.default_size = sizeof(fn);
    d_.set_default = [](void* dst, const FieldDesc& f) {
      M (*g)() = nullptr;
      std::memcpy(&g, f.default_bytes, sizeof(g));
      *static_cast<M*>(dst) = g();
    };
    return *this;
  }
  FieldBuilder& skip_if_none() {
    d_.skip = Skip::IfNone;
    return *this;
  }
  FieldBuilder& skip_if_empty() {
    d_.skip = Skip::IfEmpty;
    return *this;
  }
  FieldBuilder& word(const char* w) {
    d_.word = w;
    return *this;
  }
  FieldBuilder& null_as_nan() {
    static_assert(std::is_same_v<M, double> || std::is_same_v<M, std::vector<double>>,
                  "null reads as NaN only for double and std::vector<double> members");
    d_.ops = std::is_same_v<M, double> ? &null_as_nan_f64_ops() : &null_as_nan_f64_list_ops();
    d_.traits |= FieldDesc::kOwnOps;
    return *this;
  }
  // The member's JSON form is given by `o` (a form of its own, e.g. each
  // element wrapped in an array); the family defaults leave it alone.
  FieldBuilder& via(const TypeOps& o) {
    d_.ops = &o;
    d_.traits |= FieldDesc::kOwnOps;
    return *this;
  }
  operator FieldDesc() const { return d_; }  // NOLINT: builders convert in lists

 private:
  FieldDesc d_;
};

template <class T, class M>
FieldBuilder<T, M> field(M T::*member, std::string_view key) {
  return FieldBuilder<T, M>(member, key);
}

// A member of T that T inherits from a base class C.
template <class T, class M, class C>
FieldBuilder<T, M> field_of(M C::*member, std::string_view key) {
  static_assert(std::is_base_of_v<C, T>);
  return FieldBuilder<T, M>(static_cast<M T::*>(member), key);
}

// A record type text "struct <name>".
template <class T>
RecordDesc record(std::string_view name, std::initializer_list<FieldDesc> fields, const Family& family = {}) {
  static_assert(std::is_default_constructible_v<T>, "records are read into a default-constructed object");
  return make_record(name, fields.begin(), fields.size(), family);
}
template <class T>
RecordDesc record(std::string_view name, const std::vector<FieldDesc>& fields, const Family& family = {}) {
  static_assert(std::is_default_constructible_v<T>, "records are read into a default-constructed object");
  return make_record(name, fields.data(), fields.size(), family);
}

// One variant of a C++ enum: its value, name and accepted aliases.
template <class E>
struct EnumName {
  E value;
  std::string_view name;
  std::initializer_list<std::string_view> aliases{};
};

// Whether the unknown-variant message lists the aliases with the names.
enum class AliasListing : std::uint8_t { Listed, Unlisted };

// The variant index is the position in the list; the values are kept in the
// returned descriptor.
template <class E>
EnumDesc unit_enum(std::string_view name, std::initializer_list<EnumName<E>> variants,
                   AliasListing listing = AliasListing::Listed) {
  static_assert(std::is_enum_v<E>);
  using U = std::make_unsigned_t<std::underlying_type_t<E>>;
  std::vector<UnitName> names;
  names.reserve(variants.size());
  for (const auto& v : variants)
    names.push_back({static_cast<std::uint64_t>(static_cast<U>(v.value)), v.name, v.aliases});
  EnumDesc d = make_unit_enum(name, sizeof(E), names.data(), names.size());
  if (listing == AliasListing::Unlisted) finish_enum_desc(d, false);
  return d;
}

namespace detail {
template <class Alt>
void fill_variant(VariantDesc& vd, const std::string& enum_name) {
  switch (vd.spec.kind) {
    case VariantSpec::Unit:
      break;
    case VariantSpec::Newtype:
      // Empty alternatives are unit variants and have no JSON form of their own.
      if constexpr (!std::is_empty_v<Alt>) {
        vd.inner = &ops<Alt>();
      } else {
        bad_variant_declaration(vd, enum_name);
      }
      break;
    case VariantSpec::Struct:
      if constexpr (HasRecord<Alt>) {
        set_struct_body(vd, enum_name, json_record(static_cast<const Alt*>(nullptr)));
      } else {
        bad_variant_declaration(vd, enum_name);
      }
      break;
  }
}
template <class V>
struct VariantThunks;
template <class... A>
struct VariantThunks<std::variant<A...>> {
  using V = std::variant<A...>;
  static V& at(const EnumDesc& d, void* p) { return *reinterpret_cast<V*>(static_cast<char*>(p) + d.offset); }
  static const V& at(const EnumDesc& d, const void* p) {
    return *reinterpret_cast<const V*>(static_cast<const char*>(p) + d.offset);
  }
  template <std::size_t I>
  static void* emplace_i(V& v) {
    return &v.template emplace<I>();
  }
  template <std::size_t... I>
  static void* emplace_table(V& v, std::size_t i, std::index_sequence<I...>) {
    using Fn = void* (*)(V&);
    static constexpr Fn table[] = {&emplace_i<I>...};
    return table[i](v);
  }
  static std::size_t index(const EnumDesc& d, const void* p) { return at(d, p).index(); }
  static void* emplace(const EnumDesc& d, void* p, std::size_t i) {
    return emplace_table(at(d, p), i, std::index_sequence_for<A...>{});
  }
  static const void* payload(const EnumDesc& d, const void* p) {
    return std::visit([](const auto& a) -> const void* { return &a; }, at(d, p));
  }
  template <std::size_t... I>
  static void fill_each(EnumDesc& d, std::index_sequence<I...>) {
    (fill_variant<std::variant_alternative_t<I, V>>(d.variants[I], d.name), ...);
  }
};

template <class V>
EnumDesc make_variant_enum(std::string_view name, std::size_t offset, std::initializer_list<VariantSpec> specs) {
  static_assert(IsVariant<V>::value);
  using Thunks = VariantThunks<V>;
  EnumDesc d = begin_variant_enum(name, specs.begin(), specs.size(), std::variant_size_v<V>, offset);
  Thunks::fill_each(d, std::make_index_sequence<std::variant_size_v<V>>{});
  d.index = &Thunks::index;
  d.emplace = &Thunks::emplace;
  d.payload = &Thunks::payload;
  finish_enum_desc(d);
  return d;
}
}  // namespace detail

// T holds the std::variant V at `member`.
template <class T, class V>
EnumDesc variant_enum_at(std::string_view name, V T::*member, std::initializer_list<VariantSpec> specs) {
  return detail::make_variant_enum<V>(name, detail::member_offset(member), specs);
}

template <class T, class V>
EnumDesc variant_enum(std::string_view name, V T::*member, std::initializer_list<VariantSpec> specs) {
  return variant_enum_at<T, V>(name, member, specs);
}

// V is the std::variant itself.
template <class V>
EnumDesc variant_enum(std::string_view name, std::initializer_list<VariantSpec> specs) {
  return detail::make_variant_enum<V>(name, 0, specs);
}

// Derived is a type derived from the std::variant V (e.g. a recursive node type).
template <class Derived, class V>
EnumDesc base_variant_enum(std::string_view name, std::initializer_list<VariantSpec> specs) {
  static_assert(std::is_base_of_v<V, Derived>);
  return detail::make_variant_enum<V>(name, detail::base_offset<Derived, V>(), specs);
}

// A hand-written codec's operations, from four functions:
//   void read(Reader&, T&); void from_value(const Value&, T&);
//   void write(Writer&, const T&); Value to_value(const T&);
// e.g. `const TypeOps& json_codec(const T*) { return json::codec_ops<T, &rd, &fv, &wr, &tv>(); }`
template <class T, auto Read, auto FromValue, auto Write, auto ToValue>
const TypeOps& codec_ops() {
  static constexpr TypeOps o{
      [](Reader& r, void* p, const char*) { Read(r, *static_cast<T*>(p)); },
      [](const Value& v, void* p, const char*) { FromValue(v, *static_cast<T*>(p)); },
      [](Writer& w, const void* p) { Write(w, *static_cast<const T*>(p)); },
      [](const void* p) { return ToValue(*static_cast<const T*>(p)); },
      nullptr,
      nullptr,
  };
  return o;
}

}  // namespace ostrel::common::json
