// A small extension module, built only for the tests, that exercises the
// module runtime before the real classes exist: a constructor with defaults,
// keyword methods, an exclusive method that runs without the interpreter
// lock, getters, static and class methods, a class without constructor, a
// thread-bound class, argument conversions and the error mapping.
#include <Python.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;

// Shared by every Tracked member in all three state types.
std::atomic<long> g_live{0};

// Counts live native states, so tests can see that release destroys them.
struct Tracked {
  // Every constructor counts, copy and move included, so a moved-from state still counts until it
  // is destroyed.
  Tracked() { ++g_live; }
  Tracked(const Tracked&) { ++g_live; }
  Tracked(Tracked&&) noexcept { ++g_live; }
  // Copy assignment changes no object count, so the defaulted operator leaves g_live alone.
  Tracked& operator=(const Tracked&) = default;
  ~Tracked() { --g_live; }
};

struct CounterState {
  // add multiplies by step; history records the value after each add.
  std::int64_t value = 0;
  std::int64_t step = 1;
  std::string label;
  std::optional<double> scale;
  std::vector<double> history;
  Tracked tracked;
};

// Reached only through Counter.snapshot, since Sealed has no construct.
struct SealedState {
  std::int64_t value = 0;
  Tracked tracked;
};

struct BoundState {
  std::int64_t tag = 0;
  // Accumulated by touch; tag is fixed at construction.
  std::int64_t touches = 0;
  Tracked tracked;
};

// duration<double> lets fractional seconds such as 0.05 through.
void sleep_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// A gate that calls wait at with the interpreter lock released, so tests can
// act while they are known to be inside (no guessing with sleeps). Waits are
// bounded, so a broken test fails instead of hanging.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  // Starts open, so waits pass straight through until close_gate is called.
  bool open = true;
  // Threads currently inside wait_at_gate; await_at_gate waits on this count.
  std::int64_t inside = 0;
};
Gate g_gate;
constexpr auto kGateLimit = std::chrono::seconds(60);

// The arrival is counted and announced before waiting, so await_at_gate can see it. A wait that
// times out leaves as if the gate had opened. The count drops and a notify follows on the way out.
void wait_at_gate() {
  std::unique_lock lock(g_gate.mutex);
  ++g_gate.inside;
  g_gate.changed.notify_all();
  g_gate.changed.wait_for(lock, kGateLimit, [] { return g_gate.open; });
  --g_gate.inside;
  g_gate.changed.notify_all();
}

// No construct member, so the class can be built only from native code.
struct Sealed : PyClass<Sealed, SealedState> {
  static constexpr const char* name = "Sealed";
  static constexpr const char* doc = "";
  static std::span<const MemberDef> members();
};

struct Counter : PyClass<Counter, CounterState> {
  static constexpr const char* name = "Counter";
  static constexpr const char* doc = "Counter(start, step=1, label=\"c\", scale=None)\n--\n\n";
  // value is positional; step, label and scale are read by keyword name. step is checked after all
  // parsing, so a zero step with a bad label reports the label.
  static PyResult<CounterState> construct(Args& a) {
    CounterState s;
    OSTREL_TRY(s.value, a.get<std::int64_t>(0));
    OSTREL_TRY(s.step, a.get<std::int64_t>("step"));
    OSTREL_TRY(s.label, a.get<std::string>("label"));
    OSTREL_TRY(s.scale, a.get<std::optional<double>>("scale"));
    if (s.step == 0) return fail(value_error("step must be non-zero"));
    return s;
  }
  static std::span<const MemberDef> members();
};

struct Bound : PyClass<Bound, BoundState, true> {
  static constexpr const char* name = "Bound";
  static constexpr const char* doc = "Bound(tag=0)\n--\n\n";
  static constexpr const char* native_name = "_native::NativeBound";
  static PyResult<BoundState> construct(Args& a) {
    BoundState s;
    // tag is read from position 0.
    OSTREL_TRY(s.tag, a.get<std::int64_t>(0));
    return s;
  }
  static std::span<const MemberDef> members();
};

// ---- Counter ----
PyResult<Ref> counter_add(CounterState& s, Args& a) {
  OSTREL_TRY(auto amount, a.get<std::int64_t>(0));
  OSTREL_TRY(auto times, a.get<std::int64_t>(1));
  // For example, value 10 with step 2 and add(3, times=2) gives 10 + 3·2·2 = 22, and 22.0 is
  // appended to history.
  s.value += amount * times * s.step;
  s.history.push_back(static_cast<double>(s.value));
  return to_py(s.value);
}
PyResult<Ref> counter_hold(CounterState& s, Args& a) {
  OSTREL_TRY(double seconds, a.get<double>(0));
  // The state is changed while the interpreter lock is released; this is the exclusive method.
  release_gil([&] {
    sleep_for(seconds);
    ++s.value;
  });
  return none();
}
PyResult<Ref> counter_read_hold(const CounterState& s, Args& a) {
  OSTREL_TRY(double seconds, a.get<double>(0));
  // Reads through a const state with the lock released.
  std::int64_t v = release_gil([&] {
    sleep_for(seconds);
    return s.value;
  });
  return to_py(v);
}
PyResult<Ref> counter_hold_at_gate(CounterState& s) {
  // Parks at the gate before incrementing, so a test can act while the call is known to be inside.
  release_gil([&] {
    wait_at_gate();
    ++s.value;
  });
  return none();
}
PyResult<Ref> counter_read_at_gate(const CounterState& s) {
  std::int64_t v = release_gil([&] {
    wait_at_gate();
    return s.value;
  });
  return to_py(v);
}
PyResult<Ref> counter_absorb(CounterState& s, Args& a) {
  // Borrows the other Counter's state. Its value is added to this one; the other is left
  // unchanged.
  OSTREL_TRY(auto other, Counter::borrow_argument(a.raw(0), a.name(0)));
  s.value += other->value;
  return to_py(s.value);
}
PyResult<Ref> counter_merge_optional(const CounterState& s, Args& a) {
  // An optional class-typed argument: absent or None borrows nothing.
  if (!a.present(0)) return to_py(s.value);
  OSTREL_TRY(auto other, Counter::borrow_argument(a.raw(0), a.name(0)));
  return to_py(s.value + other->value);
}
PyResult<Ref> counter_snapshot(const CounterState& s) {
  // Only value is carried over. The new state has its own Tracked, so live_count rises by one.
  SealedState sealed;
  sealed.value = s.value;
  return Sealed::create_instance(std::move(sealed));
}
PyResult<Ref> counter_history(const CounterState& s) { return to_py(s.history); }
// Exercises how the runtime maps an internal fault raised from a method.
PyResult<Ref> counter_fault(const CounterState&) { internal_fault("counter fault for testing"); }
PyResult<Ref> counter_value(const CounterState& s) { return to_py(s.value); }
PyResult<Ref> counter_label(const CounterState& s) { return to_py(s.label); }
PyResult<Ref> counter_scale(const CounterState& s) { return to_py(s.scale); }
// Static method: value and label are positional, and step keeps its default of 1.
PyResult<Ref> counter_make(Args& a) {
  CounterState s;
  OSTREL_TRY(s.value, a.get<std::int64_t>(0));
  OSTREL_TRY(s.label, a.get<std::string>(1));
  return Counter::create_instance(std::move(s));
}
// Class method: the label is always "from_value".
PyResult<Ref> counter_from_value(Args& a) {
  CounterState s;
  OSTREL_TRY(s.value, a.get<std::int64_t>(0));
  s.label = "from_value";
  return Counter::create_instance(std::move(s));
}

// Built once and kept static, so the returned span stays valid.
std::span<const MemberDef> Counter::members() {
  static const MemberDef m[] = {
      method<Counter, &counter_add>("add", "add($self, amount, times=1)\n--\n\n"),
      method<Counter, &counter_hold>("hold", "hold($self, seconds)\n--\n\n"),
      method<Counter, &counter_read_hold>("read_hold", "read_hold($self, seconds)\n--\n\n"),
      noargs_method<Counter, &counter_hold_at_gate>("hold_at_gate", "hold_at_gate($self)\n--\n\n"),
      noargs_method<Counter, &counter_read_at_gate>("read_at_gate", "read_at_gate($self)\n--\n\n"),
      method<Counter, &counter_absorb>("absorb", "absorb($self, other)\n--\n\n"),
      method<Counter, &counter_merge_optional>("merge_optional", "merge_optional($self, other=None)\n--\n\n"),
      noargs_method<Counter, &counter_snapshot>("snapshot", "snapshot($self)\n--\n\n"),
      noargs_method<Counter, &counter_history>("history", "history($self)\n--\n\n"),
      noargs_method<Counter, &counter_fault>("fault", "fault($self)\n--\n\n"),
      staticmethod<&counter_make>("make", "make(value, label=\"made\")\n--\n\n"),
      classmethod<&counter_from_value>("from_value", "from_value($cls, value)\n--\n\n"),
      property<Counter, &counter_value>("value"),
      property<Counter, &counter_label>("label"),
      property<Counter, &counter_scale>("scale"),
  };
  return m;
}

// ---- Sealed ----
PyResult<Ref> sealed_value(const SealedState& s) { return to_py(s.value); }
std::span<const MemberDef> Sealed::members() {
  static const MemberDef m[] = {property<Sealed, &sealed_value>("value")};
  return m;
}

// ---- Bound ----
PyResult<Ref> bound_touch(BoundState& s, Args& a) {
  OSTREL_TRY(auto n, a.get<std::int64_t>(0));
  // touches grows by n on each call and the new total is returned.
  s.touches += n;
  return to_py(s.touches);
}
PyResult<Ref> bound_tag(const BoundState& s) { return to_py(s.tag); }
std::span<const MemberDef> Bound::members() {
  static const MemberDef m[] = {
      method<Bound, &bound_touch>("touch", "touch($self, n=1)\n--\n\n"),
      property<Bound, &bound_tag>("tag"),
  };
  return m;
}

// ---- functions ----
PyResult<Ref> convert_all(Args& a) {
  // Eleven positional arguments in the order of the docstring signature.
  OSTREL_TRY(auto i, a.get<std::int64_t>(0));
  OSTREL_TRY(auto f, a.get<double>(1));
  OSTREL_TRY(auto b, a.get<bool>(2));
  OSTREL_TRY(auto s, a.get<std::string>(3));
  OSTREL_TRY(auto opt, a.get<std::optional<double>>(4));
  OSTREL_TRY(auto floats, a.get<std::optional<std::vector<double>>>(5));
  OSTREL_TRY(auto rows, a.get<std::optional<std::vector<std::vector<double>>>>(6));
  using Mapping = std::optional<std::map<std::string, double>>;
  OSTREL_TRY(auto mapping, a.get<Mapping>(7));
  OSTREL_TRY(auto u, a.get<std::uint64_t>(8));
  // Read as int32 and widened to int64 for the result.
  OSTREL_TRY(auto small, a.get<std::int32_t>(9));
  OSTREL_TRY(auto seed, a.get<std::uint64_t>(10));
  Ref dict;
  if (mapping) {
    // Built by hand: std::map iterates in key order, so the dict's insertion order is sorted by
    // key.
    dict = Ref::steal(PyDict_New());
    if (!dict) return fail(PendingPyError::fetch());
    for (auto& [k, v] : *mapping) {
      OSTREL_TRY(Ref value, to_py(v));
      if (PyDict_SetItemString(dict.get(), k.c_str(), value.get()) < 0) return fail(PendingPyError::fetch());
    }
  } else {
    // None stands in the tuple when no mapping was given.
    dict = Ref::borrow(Py_None);
  }
  return tuple_of(to_py(i), to_py(f), to_py(b), to_py(s), to_py(opt), to_py(floats), to_py(rows), std::move(dict),
                  to_py(u), to_py(static_cast<std::int64_t>(small)), to_py(seed));
}

// Both arguments are returned as the same objects, without conversion, so identity can be checked.
PyResult<Ref> pair(Args& a) { return tuple_of(Ref::borrow(a.raw(0)), Ref::borrow(a.raw(1))); }

PyResult<Ref> raise_error(Args& a) {
  OSTREL_TRY(std::string kind, a.get<std::string>(0));
  OSTREL_TRY(std::string message, a.get<std::string>(1));
  // Each kind selects one error mapping; an unknown kind returns None.
  if (kind == "value") return fail(value_error(message));
  if (kind == "value_static") return fail(value_error("a fixed message"));
  if (kind == "runtime") return fail(runtime_error(message));
  if (kind == "io") return fail(io_error(message));
  if (kind == "io_code") return fail(io_error("model IO error: " + io_error_text(2)));
  if (kind == "type") return fail(type_error(message));
  // "json" passes the fixed position 3 and 7; "json_nopos" passes zeros.
  if (kind == "json") return fail(json_error_to_py(message, 3, 7));
  if (kind == "json_nopos") return fail(json_error_to_py(message, 0, 0));
  if (kind == "invalid_argument") return fail(invalid_argument_to_py(message));
  if (kind == "fault") internal_fault(message);
  // Asking std::vector for more than max_size() elements throws std::length_error, exercising how
  // a C++ exception thrown in a function reaches Python.
  if (kind == "too_long") return to_py(std::vector<double>(std::vector<double>().max_size() + 1));
  return none();
}

PyResult<Ref> bound_tag_of(Args& a) {
  // Borrows the state of a Bound instance passed in from Python.
  OSTREL_TRY(auto bound, Bound::borrow_argument(a.raw(0), a.name(0)));
  return to_py(bound->tag);
}

PyResult<Ref> edges(Args& a) {
  using Edges = std::vector<std::tuple<std::uint64_t, std::uint64_t, double>>;
  OSTREL_TRY(auto list, a.get<Edges>(0));
  std::vector<double> flat;
  // Each (u, v, w) becomes three doubles, so [(1, 2, 0.5)] yields [1.0, 2.0, 0.5].
  for (auto& [u, v, w] : list) flat.insert(flat.end(), {double(u), double(v), w});
  return to_py(flat);
}

// Drops a reference while the interpreter lock is released: it is queued
// and dropped when the lock is taken back.
PyResult<Ref> drop_unlocked(Args& a) {
  // An owned reference is taken so it can be dropped later inside the unlocked region.
  Ref held = Ref::borrow(a.raw(0));
  release_gil([&] { held.reset(); });
  return none();
}

// The lock-released regions the calling thread has entered in the loaded
// extension at `path` (the real module has its own copy of the runtime).
PyResult<Ref> unlocked_regions_in(Args& a) {
  OSTREL_TRY(std::string path, a.get<std::string>(0));
  // RTLD_NOLOAD finds a library only if it is already loaded and never loads a new one.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return fail(value_error(path + " is not a loaded extension"));
  using Count = std::uint64_t (*)() noexcept;
  // A missing symbol yields null, which maps to nullopt below.
  auto count = reinterpret_cast<Count>(dlsym(handle, "ostrel_py_unlocked_regions"));
  // Called before dlclose while the handle is still held.
  const std::optional<std::uint64_t> regions = count ? std::optional(count()) : std::nullopt;
  dlclose(handle);  // drops only the reference RTLD_NOLOAD took
  if (!regions) return fail(value_error(path + " does not count its lock-released regions"));
  return to_py(*regions);
}

PyResult<Ref> close_gate() {
  std::lock_guard lock(g_gate.mutex);
  // No notify is needed: waiters stop waiting only for an open gate.
  g_gate.open = false;
  return none();
}
PyResult<Ref> open_gate() {
  {
    std::lock_guard lock(g_gate.mutex);
    g_gate.open = true;
  }
  // Notified after the lock is released, so woken waiters can take it at once.
  g_gate.changed.notify_all();
  return none();
}
// Waits (without the interpreter lock, at most a minute) until `count`
// calls wait at the gate; returns whether they did.
PyResult<Ref> await_at_gate(Args& a) {
  OSTREL_TRY(std::int64_t count, a.get<std::int64_t>(0));
  const bool arrived = release_gil([&] {
    std::unique_lock lock(g_gate.mutex);
    // Returns the predicate's result: true only if exactly count threads are inside before the
    // limit.
    return g_gate.changed.wait_for(lock, kGateLimit, [&] { return g_gate.inside == count; });
  });
  return to_py(arrived);
}

// Total of live Tracked objects across Counter, Sealed and Bound states.
PyResult<Ref> live_count() { return to_py(static_cast<std::int64_t>(g_live.load())); }

// The gate functions work together: close_gate, then calls that wait, then await_at_gate(count),
// then open_gate.
const ModuleFunctionRecord kFunctions[] = {
    function<&convert_all>("convert_all",
                           "convert_all(i, f, b, s, opt=None, floats=None, rows=None, mapping=None, u=0, small=-3, "
                           "seed=11723646991005258292)\n--\n\n"),
    function<&pair>("pair", "pair(a, b)\n--\n\n"),
    function<&raise_error>("raise_error", "raise_error(kind, message=\"boom\")\n--\n\n"),
    function<&bound_tag_of>("bound_tag_of", "bound_tag_of(bound)\n--\n\n"),
    function<&edges>("edges", "edges(edges)\n--\n\n"),
    function<&drop_unlocked>("drop_unlocked", "drop_unlocked(obj)\n--\n\n"),
    function_noargs<&live_count>("live_count", "live_count()\n--\n\n"),
    function_noargs<&close_gate>("close_gate", "close_gate()\n--\n\n"),
    function_noargs<&open_gate>("open_gate", "open_gate()\n--\n\n"),
    function<&await_at_gate>("await_at_gate", "await_at_gate(count)\n--\n\n"),
    function<&unlocked_regions_in>("unlocked_regions_in", "unlocked_regions_in(path)\n--\n\n"),
};

// No methods in the definition; functions and classes are added at init.
PyModuleDef g_definition = {PyModuleDef_HEAD_INIT, "_ostrel_runtime_test", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__ostrel_runtime_test(void) {
  auto run = []() -> PyResult<Ref> {
    Ref module = Ref::steal(PyModule_Create2(&g_definition, 1013));
    if (!module) return fail(PendingPyError::fetch());
    for (const auto& f : kFunctions) OSTREL_TRY_VOID(add_module_function(module.get(), f));
    // Classes are registered after the functions; the first failure ends init with its error.
    OSTREL_TRY_VOID(register_class(module.get(), Counter::spec()));
    OSTREL_TRY_VOID(register_class(module.get(), Sealed::spec()));
    OSTREL_TRY_VOID(register_class(module.get(), Bound::spec()));
    return module;
  };
  return run_guarded(run);
}
