/*
 * Builds the one native module object per process and fills it from the registry. module_object
 * accepts only the interpreter that first asked, then uses a mutex-guarded cell so registration
 * runs once while concurrent importers wait; a failed fill empties the cell for a later retry.
 * register_module_contents walks the registry rows, turning each into a function or class through
 * add_module_attribute, which also lists the name in __all__. native_module_init runs this under
 * run_guarded.
 */
#include "py/runtime/module.hpp"

#include <atomic>
#include <condition_variable>
#include <fmt/format.h>
#include <mutex>

#include "py/runtime/registry.hpp"

namespace ostrel::py {

PyResult<void> add_module_attribute(PyObject* module, PyObject* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  // A missing __all__ becomes a fresh empty list; any error other than AttributeError is returned
  // unchanged.
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail(PendingPyError::fetch());
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all) internal_fault_after_print("failed to create __all__");
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return fail(PendingPyError::fetch());
  }
  if (!PyList_Check(all.get())) return fail(type_error("__all__ is not a list"));
  // A failed append to a known list is an internal fault, not a Python error.
  if (PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    internal_fault("could not append to __all__");
  }
  if (PyObject_SetAttr(module, name, value) < 0) return fail(PendingPyError::fetch());
  return {};
}

PyResult<void> add_module_function(PyObject* module, const ModuleFunctionRecord& record) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return fail(PendingPyError::fetch());
  // The docstring is checked or described before the definition is built from it.
  if (record.description) fill_description(*record.description, record.doc, {}, record.name, record.name);
  else check_noargs_doc(record.doc, {}, record.name);
  // The function object points at its definition for the rest of the process.
  auto* def = new PyMethodDef{record.name, record.entry, record.flags, record.doc};
  Ref function = Ref::steal(PyCMethod_New(def, module, module_name.get(), nullptr));
  if (!function) return fail(PendingPyError::fetch());
  // The exported name is read back from the function's __name__ rather than taken from
  // record.name.
  Ref name = Ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return fail(PendingPyError::fetch());
  if (!PyUnicode_Check(name.get())) return fail(type_error("function name is not a str"));
  return add_module_attribute(module, name.get(), function.get());
}

PyResult<void> register_class(PyObject* module, const ClassSpec& spec) {
  OSTREL_TRY(PyTypeObject * type, class_type_for_registration(spec));
  Ref name = Ref::steal(PyUnicode_FromString(spec.name));
  if (!name) internal_fault_after_print("failed to create a class name");
  return add_module_attribute(module, name.get(), reinterpret_cast<PyObject*>(type));
}

namespace {

PyModuleDef g_module_definition = {
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};
// -1 means no interpreter has claimed the module; the first caller stores its id.
std::atomic<std::int64_t> g_owner_interpreter{-1};

// The one-time module cell: empty, being filled, filled. A failed fill
// returns it to empty, so a later import runs the registration again.
struct ModuleCell {
  std::mutex mutex;
  std::condition_variable changed;
  enum class State { Empty, Filling, Filled } state = State::Empty;
  PyObject* module = nullptr;  // one reference, kept for the process
};
ModuleCell g_cell;

PyResult<void> register_module_contents(PyObject* module) {
  for (const RegistryRow& row : registry_rows()) {
    if (row.function) {
      OSTREL_TRY_VOID(add_module_function(module, row.function()));
    } else if (row.class_spec) {
      const ClassSpec& spec = row.class_spec();
      // A class must be registered under its own spec name, otherwise registration faults.
      if (std::string_view(spec.name) != row.name)
        internal_fault(fmt::format("class {} registered under the name {}", spec.name, row.name));
      OSTREL_TRY_VOID(register_class(module, spec));
    }
  }
  return {};
}

PyResult<Ref> module_object() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) {
    if (PyErr_Occurred()) return fail(PendingPyError::fetch());
    return fail(PendingPyError(PyExc_SystemError, "no interpreter id"));
  }
  std::int64_t previous = -1;
  // Stores the id when unclaimed; a different stored id means a second interpreter, which is
  // refused.
  if (!g_owner_interpreter.compare_exchange_strong(previous, id) && previous != id)
    return fail(PendingPyError(PyExc_ImportError, "ostrel._native does not support sub-interpreters"));

  {
    std::lock_guard lock(g_cell.mutex);
    // Fast path: a filled cell needs no wait and no lock release.
    if (g_cell.state == ModuleCell::State::Filled) return Ref::borrow(g_cell.module);
  }
  bool fill = false;
  {
    // Wait for another filler without the interpreter lock, so the two
    // locks are never waited for in opposite orders.
    Unlocked unlocked;
    std::unique_lock lock(g_cell.mutex);
    // After the wait the cell is Filled or Empty; Empty (nobody filled, or a fill failed) makes
    // this thread the filler.
    g_cell.changed.wait(lock, [] { return g_cell.state != ModuleCell::State::Filling; });
    if (g_cell.state == ModuleCell::State::Empty) {
      g_cell.state = ModuleCell::State::Filling;
      fill = true;
    }
  }
  if (!fill) return Ref::borrow(g_cell.module);

  auto finish = [](PyObject* module) {
    std::lock_guard lock(g_cell.mutex);
    g_cell.module = module;
    g_cell.state = module ? ModuleCell::State::Filled : ModuleCell::State::Empty;
    g_cell.changed.notify_all();
  };
  // Any early return or fault before disarming resets the cell to Empty and wakes waiters.
  struct Reset {  // an internal fault during registration leaves the cell empty
    decltype(finish)& f;
    bool armed = true;
    ~Reset() {
      if (armed) f(nullptr);
    }
  } reset{finish};

  Ref module = Ref::steal(PyModule_Create2(&g_module_definition, 1013));
  if (!module) return fail(PendingPyError::fetch());
  if (auto ok = register_module_contents(module.get()); !ok) return fail(std::move(ok).error());
  // The interrupt hook is installed only once registration has succeeded, with the lock held.
  install_interrupt_hook();
  reset.armed = false;
  // The cell keeps its own extra reference for the process; the caller gets the original one.
  finish(Ref::borrow(module.get()).release());
  return module;
}

}  // namespace

PyObject* native_module_init() noexcept {
  auto run = [] { return module_object(); };
  return run_guarded(run);
}

}  // namespace ostrel::py
