// Python classes: a class is declared once, as a struct deriving from
// PyClass<Derived, State>, and its type object is built from that
// declaration the first time it is needed.
//
//   struct Counter : PyClass<Counter, CounterState> {
//     static constexpr const char* name = "Counter";
//     static constexpr bool subclassable = true;                             // omit: final
//     static constexpr const char* doc = "Counter(start, step=1)\n--\n\n";  // "" if no constructor
//     static PyResult<CounterState> construct(Args& a);                     // omit: no constructor
//     static std::span<const MemberDef> members();
//   };
//   std::span<const MemberDef> Counter::members() {
//     static const MemberDef m[] = {
//         method<Counter, &add>("add", "add($self, amount, times=1)\n--\n\n"),
//         property<Counter, &value>("value"),   // a read-only getter
//     };
//     return m;
//   }
//
// Body shapes (State& = exclusive borrow of the receiver, const State& = shared):
//   method:        PyResult<Ref> f(State& or const State&, Args&)
//   noargs method: PyResult<Ref> f(State& or const State&)
//   classmethod / staticmethod: PyResult<Ref> f(Args&)
//   getter:        PyResult<Ref> f(const State&)
// Instances are made with Derived::create_instance(State&&); instances of a
// thread-bound class (PyClass<..., true>, with `native_name`) may be used
// only on the thread that made them: a use on another thread is a
// RuntimeError, and a release there is reported as unraisable (the state is
// still destroyed, so a loop that frees them elsewhere does not leak).
#pragma once

#include <Python.h>

#include <array>
#include <atomic>
#include <memory>
#include <utility>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>

#include "common/result.hpp"
#include "py/runtime/call.hpp"

namespace ostrel::py {

enum class MemberKind { Method, NoArgs, ClassMethod, StaticMethod, Getter };

using GetterBody = PyResult<Ref> (*)(PyObject* self);
using DescriptionSlot = const ArgumentDescription**;

struct MemberDef {
  const char* name;
  MemberKind kind;
  const char* doc;           // signature docstring; "" for getters
  PyCFunction entry;         // methods
  GetterBody getter;         // getters
  DescriptionSlot description;  // callables with parameters
};

struct ClassSpec {
  const char* name;
  const char* doc;
  newfunc constructor;            // null: the class cannot be instantiated from Python
  DescriptionSlot constructor_description;
  std::span<const MemberDef> (*members)();
  Py_ssize_t basic_size;
  destructor dealloc;
  PyTypeObject** cell;            // the class's type-object cell
  // The constructor's parameter-table names (null: no table); checked
  // against the docstring's signature when the type is created.
  std::span<const char* const> (*parameter_names)();
  // Python classes may derive from it (the class declares `subclassable`).
  bool base_type = false;
};

// The cached type object, created on first use. The fallible form (for
// registration) wraps a creation failure in RuntimeError "An error occurred
// while initializing class {}"; the infallible form reports it as
// unraisable and faults.
PyResult<PyTypeObject*> class_type_for_registration(const ClassSpec& spec);
PyTypeObject* class_type(const ClassSpec& spec);

// Shared pieces of the per-class routines.
inline constexpr std::uint64_t kExclusive = ~std::uint64_t{0};
PendingPyError wrong_type_error(PyObject* object, const char* class_name);
PendingPyError already_mutably_borrowed();
PendingPyError already_borrowed();
PendingPyError unsendable_use_error(const char* native_name);
PyResult<Ref> allocate_instance(PyTypeObject* type);
void free_instance_memory(PyObject* object) noexcept;
void report_unsendable_drop(const char* native_name) noexcept;
void run_dealloc_guarded(void (*release)(PyObject*), PyObject* object) noexcept;

namespace detail {
struct NoOwner {};
}

// A borrow of an instance's native state, given back when destroyed.
template <class State, bool Exclusive>
class Borrow {
 public:
  using pointer = std::conditional_t<Exclusive, State*, const State*>;
  Borrow(pointer state, std::atomic<std::uint64_t>* flag, PyObject* owned = nullptr) noexcept
      : state_(state), flag_(flag), owned_(owned) {}
  Borrow(Borrow&& o) noexcept
      : state_(o.state_), flag_(std::exchange(o.flag_, nullptr)), owned_(std::exchange(o.owned_, nullptr)) {}
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (!flag_) return;
    if constexpr (Exclusive) flag_->store(0, std::memory_order_release);
    else flag_->fetch_sub(1, std::memory_order_release);
    if (owned_) drop_ref(owned_);
  }
  auto& operator*() const noexcept { return *state_; }
  pointer operator->() const noexcept { return state_; }
  pointer get() const noexcept { return state_; }

 private:
  pointer state_;
  std::atomic<std::uint64_t>* flag_;
  PyObject* owned_;
};
template <class State>
using SharedBorrow = Borrow<State, false>;
template <class State>
using ExclusiveBorrow = Borrow<State, true>;
// Holds a reference of its own as well (ensemble member recognition).
template <class State>
using OwnedSharedBorrow = Borrow<State, false>;

template <class Derived, class State, bool ThreadBound = false>
struct PyClass {
  using state_type = State;
  static constexpr bool thread_bound = ThreadBound;
  static_assert(alignof(State) <= 16, "the interpreter's allocator aligns objects to 16 bytes");

  // Instance layout: header, native state inline, borrow flag, owner thread.
  struct Record {
    PyObject header;
    alignas(State) unsigned char storage[sizeof(State)];
    std::atomic<std::uint64_t> borrow_flag;
    [[no_unique_address]] std::conditional_t<ThreadBound, std::uint64_t, detail::NoOwner> owner_thread;
  };

  static inline PyTypeObject* type_cell = nullptr;

  static const ClassSpec& spec() {
    static const ClassSpec s{Derived::name, Derived::doc, constructor_slot(), constructor_description(),
                             &Derived::members, static_cast<Py_ssize_t>(sizeof(Record)), &instance_dealloc,
                             &type_cell, parameter_names_slot(), base_type()};
    return s;
  }
  static PyTypeObject* type() {
    if (type_cell) return type_cell;
    return class_type(spec());
  }

  static Record* record(PyObject* o) noexcept { return reinterpret_cast<Record*>(o); }
  static State& state(PyObject* o) noexcept { return *std::launder(reinterpret_cast<State*>(record(o)->storage)); }

  static bool is_instance(PyObject* o) {
    PyTypeObject* t = type();
    return Py_TYPE(o) == t || PyType_IsSubtype(Py_TYPE(o), t);
  }

  // ---- borrowing ----
  static PyResult<SharedBorrow<State>> borrow_self(PyObject* o) {
    if (!is_instance(o)) return fail(wrong_type_error(o, Derived::name));
    OSTREL_TRY_VOID(check_owner(o));
    return shared(o, nullptr);
  }
  static PyResult<ExclusiveBorrow<State>> borrow_self_mut(PyObject* o) {
    if (!is_instance(o)) return fail(wrong_type_error(o, Derived::name));
    OSTREL_TRY_VOID(check_owner(o));
    std::uint64_t expected = 0;
    if (!record(o)->borrow_flag.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire))
      return fail(already_borrowed());
    return ExclusiveBorrow<State>(&state(o), &record(o)->borrow_flag);
  }
  static PyResult<SharedBorrow<State>> borrow_argument(PyObject* o, std::string_view argument) {
    if (!is_instance(o)) return fail(prefix_argument_error(wrong_type_error(o, Derived::name), argument));
    OSTREL_TRY_VOID(check_owner(o));
    return shared(o, nullptr);
  }
  static PyResult<OwnedSharedBorrow<State>> borrow_member(PyObject* o) {
    if (!is_instance(o)) return fail(wrong_type_error(o, Derived::name));
    auto b = shared(o, o);
    if (b) Py_INCREF(o);
    return b;
  }

  // ---- creation ----
  static PyResult<Ref> create_instance(State&& s) { return create_instance_of_subtype(std::move(s), type()); }
  static PyResult<Ref> create_instance_of_subtype(State&& s, PyTypeObject* t) {
    auto object = allocate_instance(t);
    if (!object) return object;  // s is destroyed by the caller's scope
    Record* r = record(object->get());
    new (r->storage) State(std::move(s));
    r->borrow_flag.store(0, std::memory_order_relaxed);
    if constexpr (ThreadBound) r->owner_thread = current_thread_id();
    return object;
  }

  // ---- release ----
  static void release_instance(PyObject* o) {
    if constexpr (ThreadBound) {
      // Reported, then released all the same: abandoning the state would
      // leak it on every such release.
      if (record(o)->owner_thread != current_thread_id()) report_unsendable_drop(Derived::native_name);
    }
    std::destroy_at(&state(o));
    free_instance_memory(o);
  }
  static void instance_dealloc(PyObject* o) { run_dealloc_guarded(&release_instance, o); }

 private:
  static PyResult<void> check_owner([[maybe_unused]] PyObject* o) {
    if constexpr (ThreadBound)
      if (record(o)->owner_thread != current_thread_id()) return fail(unsendable_use_error(Derived::native_name));
    return {};
  }
  static PyResult<SharedBorrow<State>> shared(PyObject* o, PyObject* owned) {
    auto& flag = record(o)->borrow_flag;
    std::uint64_t v = flag.load(std::memory_order_relaxed);
    do {
      if (v == kExclusive) return fail(already_mutably_borrowed());
    } while (!flag.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return SharedBorrow<State>(&state(o), &flag, owned);
  }
  static newfunc constructor_slot();
  static DescriptionSlot constructor_description();
  static constexpr bool base_type() {
    if constexpr (requires { Derived::subclassable; }) return Derived::subclassable;
    else return false;
  }
  static auto parameter_names_slot() -> std::span<const char* const> (*)() {
    if constexpr (requires { Derived::parameter_names(); }) return &Derived::parameter_names;
    else return nullptr;
  }
};

// ---- entries ----
namespace detail {

template <class F>
struct BodyTraits;
template <class R, class A0, class... A>
struct BodyTraits<R (*)(A0, A...)> {
  using first = A0;
  static constexpr bool exclusive = !std::is_const_v<std::remove_reference_t<A0>>;
};

template <class C, bool Exclusive>
auto borrow_receiver(PyObject* self) {
  if constexpr (Exclusive) return C::borrow_self_mut(self);
  else return C::borrow_self(self);
}

// The work of an entry is out of line, once per class and receiver kind (or
// once for all free callables); a member's own entry only passes its body
// and description along, so a class with many members stays cheap to compile.
template <class C, class Body>
[[gnu::noinline]] PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                                        const ArgumentDescription* d, Body body) {
  auto run = [&]() -> PyResult<Ref> {
    PyObject* slots[kMaxParameters];
    OSTREL_TRY_VOID(match_fastcall(*d, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames, slots));
    OSTREL_TRY(auto receiver, (borrow_receiver<C, BodyTraits<Body>::exclusive>(self)));
    Args a(*d, slots);
    return body(*receiver, a);
  };
  return run_guarded(run);
}
template <class C, class Body>
[[gnu::noinline]] PyObject* call_noargs(PyObject* self, Body body) {
  auto run = [&]() -> PyResult<Ref> {
    OSTREL_TRY(auto receiver, (borrow_receiver<C, BodyTraits<Body>::exclusive>(self)));
    return body(*receiver);
  };
  return run_guarded(run);
}
template <class C, class Body>
[[gnu::noinline]] PyResult<Ref> call_getter(PyObject* self, Body body) {
  OSTREL_TRY(auto receiver, C::borrow_self(self));
  return body(*receiver);
}
using FreeBody = PyResult<Ref> (*)(Args&);
PyObject* call_free(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, const ArgumentDescription* d,
                    FreeBody body);
PyObject* call_free_noargs(PyResult<Ref> (*body)());

template <class C, auto Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return call_method<C>(self, args, nargsf, kwnames, DescriptionCell<Body>::value, Body);
}
template <class C, auto Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
  return call_noargs<C>(self, Body);
}
// Class methods, static methods and module functions with parameters: the
// receiver is unused.
template <auto Body>
PyObject* free_entry(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return call_free(args, nargsf, kwnames, DescriptionCell<Body>::value, Body);
}
template <auto Body>
PyObject* free_noargs_entry(PyObject*, PyObject*) {
  return call_free_noargs(Body);
}
template <class C, auto Body>
PyResult<Ref> getter_thunk(PyObject* self) {
  return call_getter<C>(self, Body);
}
PyObject* getter_entry(PyObject* self, void* closure);

template <class C>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto run = [&]() -> PyResult<Ref> {
    PyObject* slots[kMaxParameters];
    const ArgumentDescription& d = *DescriptionCell<&C::construct>::value;
    OSTREL_TRY_VOID(match_tuple_dict(d, args, kwargs, slots));
    Args a(d, slots);
    OSTREL_TRY(auto state, C::construct(a));
    return C::create_instance_of_subtype(std::move(state), type);
  };
  return run_guarded(run);
}

template <class C>
concept HasConstructor = requires(Args& a) { C::construct(a); };

}  // namespace detail

template <class Derived, class State, bool ThreadBound>
newfunc PyClass<Derived, State, ThreadBound>::constructor_slot() {
  if constexpr (detail::HasConstructor<Derived>) return &detail::constructor_entry<Derived>;
  else return nullptr;
}
template <class Derived, class State, bool ThreadBound>
DescriptionSlot PyClass<Derived, State, ThreadBound>::constructor_description() {
  if constexpr (detail::HasConstructor<Derived>) return &DescriptionCell<&Derived::construct>::value;
  else return nullptr;
}

// ---- member declarations ----
template <class C, auto Body>
MemberDef method(const char* name, const char* doc) {
  return {name, MemberKind::Method, doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::method_entry<C, Body>)),
          nullptr, &DescriptionCell<Body>::value};
}
template <class C, auto Body>
constexpr MemberDef noargs_method(const char* name, const char* doc) {
  return {name, MemberKind::NoArgs, doc, &detail::noargs_entry<C, Body>, nullptr, nullptr};
}
template <auto Body>
MemberDef classmethod(const char* name, const char* doc) {
  return {name, MemberKind::ClassMethod, doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::free_entry<Body>)),
          nullptr, &DescriptionCell<Body>::value};
}
template <auto Body>
MemberDef staticmethod(const char* name, const char* doc) {
  return {name, MemberKind::StaticMethod, doc, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::free_entry<Body>)),
          nullptr, &DescriptionCell<Body>::value};
}
template <class C, auto Body>
constexpr MemberDef property(const char* name) {
  return {name, MemberKind::Getter, "", nullptr, &detail::getter_thunk<C, Body>, nullptr};
}

// A class's member table from single members and arrays of them (runs a
// helper builds, such as a parameter table's attributes), in that order:
//   static const auto m = member_list(method<C, &fit>("fit", kFit.doc), kParams.properties("a", "b"));
namespace detail {
template <class P>
inline constexpr std::size_t member_count_v = 1;
template <std::size_t K>
inline constexpr std::size_t member_count_v<std::array<MemberDef, K>> = K;
inline void put_members(MemberDef*& out, const MemberDef& m) { *out++ = m; }
template <std::size_t K>
void put_members(MemberDef*& out, const std::array<MemberDef, K>& run) {
  for (const auto& m : run) *out++ = m;
}
}  // namespace detail
template <class... P>
std::array<MemberDef, (detail::member_count_v<P> + ...)> member_list(const P&... parts) {
  std::array<MemberDef, (detail::member_count_v<P> + ...)> out{};
  MemberDef* next = out.data();
  (detail::put_members(next, parts), ...);
  return out;
}

}  // namespace ostrel::py
