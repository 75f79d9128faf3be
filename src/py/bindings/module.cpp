// Entry point of the extension module. The runtime owns initialisation and
// the registration table (py/runtime/registry.hpp); this file only exports
// the symbol.
#include <Python.h>

#include "py/runtime/module.hpp"

PyMODINIT_FUNC PyInit__native(void) { return ostrel::py::native_module_init(); }
