// Module functions, registration helpers and the module initialiser.
//
// A module function is one record:
//   PyResult<Ref> f(Args&);   ->  function<&f>("name", "name(a, b=None)\n--\n\n")
//   PyResult<Ref> g();        ->  function_noargs<&g>("name", "name()\n--\n\n")
// and a binding file enables its row of the registration table (registry.hpp)
// with OSTREL_PY_EXPORT_FUNCTION / OSTREL_PY_EXPORT_CLASS.
#pragma once

#include <Python.h>

#include "py/runtime/pyclass.hpp"

namespace ostrel::py {

struct ModuleFunctionRecord {
  const char* name;
  PyCFunction entry;
  int flags;
  const char* doc;
  DescriptionSlot description;  // null for no-argument functions
};

template <auto Body>
ModuleFunctionRecord function(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::free_entry<Body>)),
          METH_FASTCALL | METH_KEYWORDS, doc, &DescriptionCell<Body>::value};
}
template <auto Body>
ModuleFunctionRecord function_noargs(const char* name, const char* doc) {
  return {name, &detail::free_noargs_entry<Body>, METH_NOARGS, doc, nullptr};
}

// Appends `name` to the module's __all__ (made on first use) and sets the attribute.
PyResult<void> add_module_attribute(PyObject* module, PyObject* name, PyObject* value);
// Creates the function object (its __self__ is the module) and adds it.
PyResult<void> add_module_function(PyObject* module, const ModuleFunctionRecord& record);
// Adds the class's type object, creating it if needed, under its own name.
PyResult<void> register_class(PyObject* module, const ClassSpec& spec);

// The body of PyInit__native: one module per process, refused in a second
// interpreter, filled from the registration table.
PyObject* native_module_init() noexcept;

}  // namespace ostrel::py
