// Member-path attributes and constructor parameter tables.
//
// field<C, &State::args, &Arguments::loss>("loss") is a read-only attribute
// returning to_py of that member, for the many attributes that are nothing
// more.
//
// A parameter table lists a constructor's parameters in signature order,
// one row per parameter naming the member it fills:
//   constexpr auto kParams = parameter_table<Regressor>(
//       row<&S::args, &A::n_estimators>("n_estimators"),
//       checked_row<&check_n_threads, &S::n_threads>("n_threads"), ...);
// read_parameters(kParams, a, state) converts every argument in signature
// order into its member, then runs the rows' checks in row order; the
// class's own cross-parameter checks follow in its constructor. A parameter
// whose default is None and whose member is not optional leaves the
// member's initial value when None (or nothing) is given. kParams.property("loss")
// is the attribute of a row, and defaults_state(kParams, description) the
// state holding every signature default (the starting point of a restore).
// The table's names must equal the signature line's, in order: a mismatch
// does not compile (static_assert in parameter_table) and is checked again
// against the parsed docstring when the class is created.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "py/runtime/call.hpp"
#include "py/runtime/convert.hpp"
#include "py/runtime/pyclass.hpp"

namespace ostrel::py {

namespace detail {

// The member reached from `s` along a path of member pointers.
template <auto P, auto... Rest, class S>
constexpr auto& member_at(S& s) {
  if constexpr (sizeof...(Rest) == 0) return s.*P;
  else return member_at<Rest...>(s.*P);
}

template <class State, auto... Path>
PyResult<Ref> field_body(const State& s) {
  return to_py(member_at<Path...>(s));
}

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// One conversion per member type, shared by the rows of that type.
template <class M>
[[gnu::noinline]] PyResult<void> read_value(M& member, const Args& a, std::size_t i) {
  if constexpr (!is_optional_v<M>) {
    const auto& d = a.description().defaults[i];
    if (d && d->kind == DefaultValue::Kind::None) {
      OSTREL_TRY(auto v, a.get<std::optional<M>>(i));
      if (v) member = std::move(*v);
      return {};
    }
  }
  OSTREL_TRY(member, a.get<M>(i));
  return {};
}
template <class Target, auto... Path>
PyResult<void> read_member(Target& t, const Args& a, std::size_t i) {
  return read_value(member_at<Path...>(t), a, i);
}

template <class Target, auto Check, auto... Path>
PyResult<void> check_member(const Target& t) {
  return Check(member_at<Path...>(t));
}

template <class Owner>
struct TargetOf {
  using type = Owner;
};
template <class Owner>
  requires requires { typename Owner::state_type; }
struct TargetOf<Owner> {
  using type = typename Owner::state_type;
};

}  // namespace detail

template <class C, auto... Path>
constexpr MemberDef field(const char* name) {
  return property<C, &detail::field_body<typename C::state_type, Path...>>(name);
}

// One parameter: its name and the member it fills, with an optional check.
template <auto Check, auto... Path>
struct ParamRow {
  const char* name;
};
template <auto... Path>
constexpr ParamRow<nullptr, Path...> row(const char* name) {
  return {name};
}
template <auto Check, auto... Path>
constexpr ParamRow<Check, Path...> checked_row(const char* name) {
  return {name};
}

// A row with its operations instantiated for one target type.
template <class Target>
struct Param {
  const char* name;
  PyResult<void> (*read)(Target&, const Args&, std::size_t);
  PyResult<void> (*check)(const Target&);  // null: none
  GetterBody getter;                       // null when the target is not a class's state
  // Whether `getter` is set: sanitizer builds cannot compare a function's
  // address with null in a constant expression.
  bool has_getter;
};

template <class Target, std::size_t N>
struct ParamTable {
  std::array<Param<Target>, N> rows;
  std::array<const char*, N> names;

  // The attribute of the row named `name`.
  consteval MemberDef property(std::string_view name) const {
    for (const auto& r : rows)
      if (std::string_view(r.name) == name) {
        if (!r.has_getter) throw "the table's target is not a class state";
        return MemberDef{r.name, MemberKind::Getter, "", nullptr, r.getter, nullptr};
      }
    throw "no row of this name in the parameter table";
  }
  // The attributes of the rows named, in the order given:
  //   kParams.properties("n_estimators", "learning_rate")
  template <class... Names>
  consteval std::array<MemberDef, sizeof...(Names)> properties(Names... names) const {
    return {property(names)...};
  }
  std::span<const char* const> parameter_names() const { return names; }
};

namespace detail {
template <class Owner, auto Check, auto... Path>
constexpr Param<typename TargetOf<Owner>::type> make_param(ParamRow<Check, Path...> r) {
  using Target = typename TargetOf<Owner>::type;
  Param<Target> p{r.name, &read_member<Target, Path...>, nullptr, nullptr, false};
  if constexpr (!std::is_same_v<decltype(Check), std::nullptr_t>) p.check = &check_member<Target, Check, Path...>;
  if constexpr (!std::is_same_v<Owner, Target>) {
    p.getter = &getter_thunk<Owner, &field_body<Target, Path...>>;
    p.has_getter = true;
  }
  return p;
}

consteval bool names_match(const Signature& sig, std::span<const char* const> names) {
  if (sig.size() != names.size()) return false;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (sig.name(i) != std::string_view(names[i])) return false;
  return true;
}
}  // namespace detail

// The table of `Owner` (a PyClass: rows fill its state and give its
// attributes; or a plain struct the constructor reads first).
template <class Owner, class... Rows>
constexpr auto parameter_table(Rows... rows) {
  using Target = typename detail::TargetOf<Owner>::type;
  return ParamTable<Target, sizeof...(Rows)>{{detail::make_param<Owner>(rows)...}, {rows.name...}};
}
// The same from a tuple of rows (runs shared between tables, spliced with std::tuple_cat).
template <class Owner, class... Rows>
constexpr auto parameter_table(std::tuple<Rows...> rows) {
  return std::apply([](auto... r) { return parameter_table<Owner>(r...); }, rows);
}

// Fails to compile unless the table names the signature's parameters in order.
#define OSTREL_PY_CHECK_PARAMETERS(table, doc) \
  static_assert(::ostrel::py::detail::names_match(::ostrel::py::Signature(doc), (table).names), \
                "parameter table and signature line differ")

template <class Target, std::size_t N>
PyResult<void> read_parameters(const ParamTable<Target, N>& table, const Args& a, Target& target) {
  if (a.size() != N) internal_fault("parameter table and signature differ in length");
  for (std::size_t i = 0; i < N; ++i) OSTREL_TRY_VOID(table.rows[i].read(target, a, i));
  for (const auto& r : table.rows)
    if (r.check) OSTREL_TRY_VOID(r.check(target));
  return {};
}

// A target holding every default of the signature line.
template <class Target, std::size_t N>
PyResult<Target> defaults_state(const ParamTable<Target, N>& table, const ArgumentDescription& description) {
  std::array<PyObject*, N> none{};
  Args a(description, none.data());
  Target t;
  for (std::size_t i = 0; i < N; ++i) OSTREL_TRY_VOID(table.rows[i].read(t, a, i));
  return t;
}

}  // namespace ostrel::py
