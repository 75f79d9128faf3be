/*
 * Builds a class's heap type object from its ClassSpec the first time it is asked for, caches it
 * in the spec's cell, and holds the out-of-line pieces the per-class templates share: borrow and
 * thread errors, instance allocation and freeing, guarded deallocation, and the entries for free
 * callables and getters. create_class_type turns the member list into method and getter tables,
 * checks the docstrings and the parameter table, and hands the slots to PyType_FromSpec. Both
 * public lookups call it only while the cell is empty.
 */
#include "py/runtime/pyclass.hpp"

#include <fmt/format.h>
#include <vector>

namespace ostrel::py {

namespace {

PyResult<PyTypeObject*> create_class_type(const ClassSpec& spec) {
  std::vector<PyType_Slot> slots;
  if (spec.doc && *spec.doc) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  // The method and getter arrays and the qualified name live for the
  // process: the type object points into them.
  auto* methods = new std::vector<PyMethodDef>();
  auto* getsets = new std::vector<PyGetSetDef>();
  // Callables with parameters have their argument description filled here from their docstring, so
  // it is ready before the first call. No-argument methods only have their docstring checked.
  for (const MemberDef& m : spec.members()) {
    switch (m.kind) {
      case MemberKind::Method:
        fill_description(*m.description, m.doc, spec.name, m.name, m.name);
        methods->push_back({m.name, m.entry, METH_FASTCALL | METH_KEYWORDS, m.doc});
        break;
      case MemberKind::NoArgs:
        check_noargs_doc(m.doc, spec.name, m.name);
        methods->push_back({m.name, m.entry, METH_NOARGS, m.doc});
        break;
      case MemberKind::ClassMethod:
        fill_description(*m.description, m.doc, spec.name, m.name, m.name);
        methods->push_back({m.name, m.entry, METH_CLASS | METH_FASTCALL | METH_KEYWORDS, m.doc});
        break;
      case MemberKind::StaticMethod:
        fill_description(*m.description, m.doc, spec.name, m.name, m.name);
        methods->push_back({m.name, m.entry, METH_STATIC | METH_FASTCALL | METH_KEYWORDS, m.doc});
        break;
      case MemberKind::Getter:
        // There is no setter, so the attribute is read-only. The getter body rides in the closure
        // pointer, which getter_entry casts back.
        getsets->push_back({m.name, &detail::getter_entry, nullptr, "",
                            reinterpret_cast<void*>(m.getter)});
        break;
    }
  }
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  // A Python subclass's instances are allocated by its own type (the
  // constructor and the dealloc go through Py_TYPE), so the record stays intact.
  if (spec.base_type) flags |= Py_TPFLAGS_BASETYPE;
  if (spec.constructor) {
    // The class docstring is the constructor's signature line and the
    // marker, optionally followed by a body that says what the class keeps
    // or drops.
    fill_description(*spec.constructor_description, spec.doc, spec.name, "__new__", spec.name);
    std::string_view doc(spec.doc);
    // A class docstring without the signature marker is an internal fault.
    if (doc.find("\n--\n\n") == std::string_view::npos)
      internal_fault(fmt::format("class {}: no signature marker", spec.name));
    if (spec.parameter_names) {
      const auto& names = (*spec.constructor_description)->names;
      auto table = spec.parameter_names();
      bool same = names.size() == table.size();
      // Names are compared in order. A table (a, b) against a signature (a, c) stops at index 1
      // and faults, as does any difference in count.
      for (std::size_t i = 0; same && i < names.size(); ++i) same = names[i] == table[i];
      if (!same) internal_fault(fmt::format("class {}: parameter table and signature differ", spec.name));
    }
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
  } else {
    // A docstring without a constructor is refused. This flag makes calling the type from Python
    // raise TypeError.
    if (spec.doc && *spec.doc) internal_fault(fmt::format("class {} has a docstring but no constructor", spec.name));
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  }
  if (!methods->empty()) {
    // CPython reads these arrays up to an all-null sentinel, and an empty list adds no slot at
    // all.
    methods->push_back({nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, methods->data()});
  }
  if (!getsets->empty()) {
    getsets->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, getsets->data()});
  }
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  slots.push_back({0, nullptr});
  auto* qualified = new std::string(fmt::format("builtins.{}", spec.name));
  // basic_size is the class's Record size, and an item size of 0 makes instances fixed-size.
  PyType_Spec type_spec{qualified->c_str(), static_cast<int>(spec.basic_size), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (!type) return fail(PendingPyError::fetch());
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

PyResult<PyTypeObject*> class_type_for_registration(const ClassSpec& spec) {
  if (*spec.cell) return *spec.cell;
  auto created = create_class_type(spec);
  // A failure leaves the cell empty, so a later lookup tries again.
  if (!created) {
    PendingPyError wrapped = runtime_error(fmt::format("An error occurred while initializing class {}", spec.name));
    // The creation error is restored, fetched and normalized so that its traceback can be attached
    // to the exception value, which becomes the RuntimeError's cause. The type and traceback
    // references are released here, and the value's reference passes to the cause.
    std::move(created.error()).restore();
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb && v) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    wrapped.set_cause(Ref::steal(v));
    return fail(std::move(wrapped));
  }
  *spec.cell = *created;
  return *created;
}

PyTypeObject* class_type(const ClassSpec& spec) {
  if (*spec.cell) return *spec.cell;
  auto created = create_class_type(spec);
  if (!created) {
    std::move(created.error()).restore();
    // The creation error is printed as unraisable before faulting, so its details are not lost.
    PyErr_WriteUnraisable(nullptr);
    internal_fault(fmt::format("failed to create type object for `{}`", spec.name));
  }
  *spec.cell = *created;
  return *created;
}

PendingPyError wrong_type_error(PyObject* object, const char* class_name) {
  return conversion_type_error(object, class_name);
}
PendingPyError already_mutably_borrowed() { return runtime_error("Already mutably borrowed"); }
PendingPyError already_borrowed() { return runtime_error("Already borrowed"); }

PendingPyError unsendable_use_error(const char* native_name) {
  return runtime_error(fmt::format("{} is unsendable, but sent to another thread", native_name));
}

PyResult<Ref> allocate_instance(PyTypeObject* type) {
  // Types without tp_alloc use the generic allocator. An item count of 0 matches the fixed-size
  // layout.
  allocfunc alloc = type->tp_alloc ? type->tp_alloc : PyType_GenericAlloc;
  PyObject* object = alloc(type, 0);
  if (!object) return fail(PendingPyError::fetch());
  return Ref::steal(object);
}

void free_instance_memory(PyObject* object) noexcept {
  PyTypeObject* type = Py_TYPE(object);
  type->tp_free(object);
  // Instances of heap types hold a reference to their type, which is given up once the memory is
  // freed.
  Py_DECREF(type);
}

void report_unsendable_drop(const char* native_name) noexcept {
  std::string text = fmt::format("{} is unsendable, but is being dropped on another thread", native_name);
  PyObject* message = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  // If the message cannot be made, the error from that attempt is what gets reported.
  if (!message) {
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  PyErr_SetObject(PyExc_RuntimeError, message);
  Py_DECREF(message);
  PyErr_WriteUnraisable(nullptr);
}

void run_dealloc_guarded(void (*release)(PyObject*), PyObject* object) noexcept {
  LockHold hold;
  // Release must not disturb an exception that is being raised meanwhile.
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  // An exception escaping release is turned into a pending internal-fault error and reported,
  // since a deallocator cannot pass errors on.
  try {
    release(object);
  } catch (...) {
    set_internal_fault_from_current();
    PyErr_WriteUnraisable(nullptr);
  }
  // Restoring after the report puts back whatever error was pending before the release.
  PyErr_Restore(t, v, tb);
}

namespace detail {
PyObject* call_free(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, const ArgumentDescription* d,
                    FreeBody body) {
  auto run = [&]() -> PyResult<Ref> {
    PyObject* slots[kMaxParameters];
    // PyVectorcall_NARGS strips the offset flag from nargsf. The slots array, sized
    // kMaxParameters, receives the matched arguments, which Args then reads by index.
    OSTREL_TRY_VOID(match_fastcall(*d, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames, slots));
    Args a(*d, slots);
    return body(a);
  };
  return run_guarded(run);
}

PyObject* call_free_noargs(PyResult<Ref> (*body)()) {
  auto run = [&]() -> PyResult<Ref> { return body(); };
  return run_guarded(run);
}

PyObject* getter_entry(PyObject* self, void* closure) {
  // closure is the GetterBody that a Getter member put in its getset entry.
  auto body = reinterpret_cast<GetterBody>(closure);
  auto run = [&]() -> PyResult<Ref> { return body(self); };
  return run_guarded(run);
}
}  // namespace detail

}  // namespace ostrel::py
