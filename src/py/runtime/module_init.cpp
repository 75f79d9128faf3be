// Placeholder initialiser: creates the module and registers the manifest
// function. Replaced by the full registration table.
#include <Python.h>

namespace {
PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "_native", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
}

extern "C" PyObject* ostrel_native_module_init() {
  PyObject* m = PyModule_Create(&g_module_def);
  if (!m) return nullptr;
  PyObject* all = PyList_New(0);
  if (!all || PyModule_AddObject(m, "__all__", all) < 0) {
    Py_XDECREF(all);
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
