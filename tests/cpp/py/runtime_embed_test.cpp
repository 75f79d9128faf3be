// The runtime's Python-facing machinery, driven from C++ with an embedded
// interpreter, so the sanitizer build covers it too.
#include <Python.h>
#include <gtest/gtest.h>

#include <string>

#include "py/runtime/module.hpp"

namespace ostrel::py {
namespace {

// g_live counts Probe objects alive, rising in every constructor and falling in the destructor.
// Since each BoxState holds one Probe, it counts BoxStates still alive.
int g_live = 0;
struct Probe {
  Probe() { ++g_live; }
  Probe(Probe&&) noexcept { ++g_live; }
  Probe(const Probe&) { ++g_live; }
  ~Probe() { --g_live; }
};

struct BoxState {
  std::vector<double> values;
  Probe probe;
};

// The doc string has the "name(params)\n--\n\n" shape that parse_signature reads, with scale
// defaulting to 1.0.
struct Box : PyClass<Box, BoxState> {
  static constexpr const char* name = "Box";
  static constexpr const char* doc = "Box(values, scale=1.0)\n--\n\n";
  // Reads positional 0 as a list of doubles and keyword "scale", returning early on the first
  // failed conversion. It then scales each value, so [1, 2] with scale=2.0 stores [2, 4].
  static PyResult<BoxState> construct(Args& a) {
    BoxState s;
    OSTREL_TRY(s.values, a.get<std::vector<double>>(0));
    OSTREL_TRY(double scale, a.get<double>("scale"));
    for (double& v : s.values) v *= scale;
    return s;
  }
  static std::span<const MemberDef> members();
};

PyResult<Ref> box_total(const BoxState& s) {
  double t = 0;
  for (double v : s.values) t += v;
  return to_py(t);
}
// The argument is converted before the lock is released. Inside the released region, the value is
// appended and the new size is returned as a double, so pushing 4 onto [2, 4] yields 3.0.
PyResult<Ref> box_push(BoxState& s, Args& a) {
  OSTREL_TRY(double v, a.get<double>(0));
  double total = release_gil([&] {
    s.values.push_back(v);
    return static_cast<double>(s.values.size());
  });
  return to_py(total);
}
// size returns an unsigned integer, so Python sees the int 3, where push gave the float 3.0.
PyResult<Ref> box_size(const BoxState& s) { return to_py(static_cast<std::uint64_t>(s.values.size())); }

std::span<const MemberDef> Box::members() {
  // Static storage keeps the array alive after the call returns its span.
  static const MemberDef m[] = {
      noargs_method<Box, &box_total>("total", "total($self)\n--\n\n"),
      method<Box, &box_push>("push", "push($self, value)\n--\n\n"),
      property<Box, &box_size>("size"),
  };
  return m;
}

class Interpreter : public ::testing::Environment {
 public:
  // Python starts once for the whole test binary; the argument 0 skips installing the
  // interpreter's signal handlers.
  void SetUp() override { Py_InitializeEx(0); }
  void TearDown() override { Py_FinalizeEx(); }
};
// gtest takes ownership of the environment and runs SetUp before any test.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Runs Python source in a namespace holding the module `m`, returns the value of `result`.
Ref run(PyObject* module, const char* source) {
  // A fresh dict per run, so names from one script do not leak into the next.
  Ref globals = Ref::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyDict_SetItemString(globals.get(), "m", module);
  Ref out = Ref::steal(PyRun_String(source, Py_file_input, globals.get(), globals.get()));
  if (!out) {
    PyErr_Print();
    ADD_FAILURE() << "python failed: " << source;
    return {};
  }
  // The dict is released on return, so the Ref must hold its own reference to result. If result
  // was never set, this is a null Ref.
  return Ref::borrow(PyDict_GetItemString(globals.get(), "result"));
}

std::string text(PyObject* o) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  // Returns an empty string when o cannot be read as UTF-8 text.
  return p ? std::string(p, n) : std::string();
}

Ref make_module() {
  // Static storage because a created module keeps pointing at its PyModuleDef.
  static PyModuleDef def = {PyModuleDef_HEAD_INIT, "embedded", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
  Ref m = Ref::steal(PyModule_Create2(&def, PYTHON_API_VERSION));
  LockHold hold;
  EXPECT_TRUE(register_class(m.get(), Box::spec()));
  return m;
}

// The expected list shows total 6.0 (2 + 4), the size 3.0 after push, size 3, and the module's
// __all__ naming the registered class. It also shows the two TypeError texts for a missing
// argument and an unconvertible one.
TEST(RuntimeEmbedded, ClassCallsBorrowsAndRelease) {
  LockHold hold;
  Ref m = make_module();
  Ref r = run(m.get(), R"(
b = m.Box([1, 2], scale=2.0)
out = [b.total(), b.push(4), b.size, m.__all__]
try:
    m.Box()
except TypeError as e:
    out.append(str(e))
try:
    m.Box("ab")
except TypeError as e:
    out.append(str(e))
result = (b, out)
)");
  ASSERT_TRUE(r);
  Ref repr = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(r.get(), 1)));
  EXPECT_EQ(text(repr.get()),
            "[6.0, 3.0, 3, ['Box'], \"Box.__new__() missing 1 required positional argument: 'values'\", "
            "\"argument 'values': Can't extract `str` to `Vec`\"]");
  // Only b survives; the two failed constructions left no state alive.
  EXPECT_EQ(g_live, 1);

  PyObject* box = PyTuple_GET_ITEM(r.get(), 0);
  {
    // Any number of shared borrows may coexist, and while they live a mutable borrow is refused.
    // Each borrow ends with its scope.
    auto shared = Box::borrow_self(box);
    ASSERT_TRUE(shared);
    auto second = Box::borrow_self(box);
    ASSERT_TRUE(second);
    auto exclusive = Box::borrow_self_mut(box);
    ASSERT_FALSE(exclusive);
    EXPECT_EQ(exclusive.error().message(), "Already borrowed");
  }
  {
    auto exclusive = Box::borrow_self_mut(box);
    ASSERT_TRUE(exclusive);
    auto shared = Box::borrow_self(box);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().message(), "Already mutably borrowed");
    Ref list = Ref::steal(PyList_New(0));
    // A wrong type is reported with the argument's name as a prefix.
    auto arg = Box::borrow_argument(list.get(), "frame");
    ASSERT_FALSE(arg);
    EXPECT_EQ(arg.error().message(), "argument 'frame': 'list' object cannot be converted to 'Box'");
  }
  {
    auto member = Box::borrow_member(box);
    ASSERT_TRUE(member);
    EXPECT_EQ((*member)->values.size(), 3u);
  }
  // Dropping the tuple drops the last reference to b, which destroys its state and its Probe.
  r.reset();
  EXPECT_EQ(g_live, 0);
}

TEST(RuntimeEmbedded, PendingErrorsBecomeExceptions) {
  LockHold hold;
  {
    PendingPyError e = io_error("model IO error: " + io_error_text(2));
    // restore consumes the error and makes it the current Python exception; fetch takes it back
    // out.
    std::move(e).restore();
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_OSError));
    PendingPyError fetched = PendingPyError::fetch();
    EXPECT_TRUE(fetched.is_exactly(PyExc_OSError));
    EXPECT_EQ(fetched.message(), "model IO error: No such file or directory (os error 2)");
  }
  {
    // Fetching with no exception set yields a SystemError rather than an empty value.
    PendingPyError none = PendingPyError::fetch();
    EXPECT_TRUE(none.is_exactly(PyExc_SystemError));
    EXPECT_EQ(none.message(), "attempted to fetch exception but none was set");
  }
  {
    // Only TypeErrors get the "argument 'x': " prefix; the ValueError keeps its text.
    PendingPyError prefixed = prefix_argument_error(type_error("bad"), "x");
    EXPECT_EQ(prefixed.message(), "argument 'x': bad");
    PendingPyError kept = prefix_argument_error(value_error("bad"), "x");
    EXPECT_EQ(kept.message(), "bad");
  }
}

TEST(RuntimeEmbedded, InternalFaultIsABaseException) {
  LockHold hold;
  // internal_fault does not return. run_guarded turns it into a null result and a set exception.
  auto body = []() -> PyResult<Ref> { internal_fault("broken invariant"); };
  EXPECT_EQ(run_guarded(body), nullptr);
  ASSERT_TRUE(PyErr_Occurred());
  // The fault class is outside Exception, so Python's `except Exception` does not catch it.
  EXPECT_FALSE(PyErr_ExceptionMatches(PyExc_Exception));
  EXPECT_TRUE(PyErr_ExceptionMatches(internal_fault_class()));
  PendingPyError e = PendingPyError::fetch();
  EXPECT_EQ(e.message(), "broken invariant");
}

TEST(RuntimeEmbedded, ModuleInitIsOncePerProcess) {
  // No binding is linked into this binary, so every row is disabled.
  PyObject* first = native_module_init();
  ASSERT_NE(first, nullptr);
  // A second call returns the same module object. Each call hands the caller a reference, which is
  // why both are released below.
  PyObject* second = native_module_init();
  EXPECT_EQ(first, second);
  Ref doc = Ref::steal(PyObject_GetAttrString(first, "__doc__"));
  EXPECT_EQ(text(doc.get()), "");
  // The lock is taken before the references are released.
  LockHold hold;
  Py_DECREF(first);
  Py_DECREF(second);
}

TEST(RuntimeEmbedded, DeferredReleaseWithoutTheLock) {
  LockHold hold;
  Ref obj = Ref::steal(PyList_New(0));
  // Ref::borrow adds a reference, so before counts extra's reference too.
  Ref extra = Ref::borrow(obj.get());
  Py_ssize_t before = Py_REFCNT(obj.get());
  release_gil([&] { extra.reset(); });  // queued, then dropped when the lock is back
  // The count has dropped by one by the time release_gil returns.
  EXPECT_EQ(Py_REFCNT(obj.get()), before - 1);
}

TEST(RuntimeEmbedded, InterruptConversionWithoutTheLockIsAFaultNotACrash) {
  LockHold hold;
  // A released region may only return the area's error (release_gil refuses
  // a Python error result at compile time); a conversion reached there
  // anyway unwinds to the guard, which reports it with the lock back.
  auto body = []() -> PyResult<Ref> {
    // The conversion is reached through a discarded value, so it compiles even though the region
    // returns nothing.
    release_gil([] { (void)interrupted_error(); });
    return none();
  };
  EXPECT_EQ(run_guarded(body), nullptr);
  ASSERT_TRUE(PyErr_Occurred());
  EXPECT_TRUE(PyErr_ExceptionMatches(internal_fault_class()));
  EXPECT_EQ(PendingPyError::fetch().message(), "converting an interrupt without the interpreter lock");
  // The trait is true for PyResult and false for an std::expected with a string error.
  static_assert(is_python_error_result<PyResult<int>> && !is_python_error_result<std::expected<int, std::string>>);
}

}  // namespace
}  // namespace ostrel::py
