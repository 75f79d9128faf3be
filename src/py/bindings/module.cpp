// Entry point of the extension module. The runtime owns initialisation and
// the registration table; this file only exports the symbol.
#include <Python.h>

extern "C" PyObject* ostrel_native_module_init();

PyMODINIT_FUNC PyInit__native(void) { return ostrel_native_module_init(); }
