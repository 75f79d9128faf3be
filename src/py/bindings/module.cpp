// Entry point of the extension module. The runtime owns initialisation and
// the registration table (py/runtime/registry.hpp); this file exports the
// symbol and hands the compute service the WebGPU library of an installed
// `wgpu` package.
#include <Python.h>

#include <string>

#include "accelerator/webgpu/device.hpp"
#include "py/runtime/module.hpp"

namespace {

#ifdef __APPLE__
constexpr const char* kWgpuLibrary = "/resources/libwgpu_native-release.dylib";
#else
constexpr const char* kWgpuLibrary = "/resources/libwgpu_native-release.so";
#endif

// Finds the `wgpu` package with importlib.util.find_spec, which locates it
// without importing it, and hands over the path of the library it ships.
// Nothing is loaded here: the library is opened on first use. Any failure
// (no such package, an odd spec) just leaves WebGPU without a library.
void hand_over_webgpu_library() {
  PyObject* util = PyImport_ImportModule("importlib.util");
  PyObject* spec = util ? PyObject_CallMethod(util, "find_spec", "s", "wgpu") : nullptr;
  PyObject* origin = spec && spec != Py_None ? PyObject_GetAttrString(spec, "origin") : nullptr;
  if (origin && PyUnicode_Check(origin)) {
    if (const char* text = PyUnicode_AsUTF8(origin)) {
      std::string path(text);
      const auto slash = path.find_last_of('/');
      if (slash != std::string::npos)
        ostrel::accelerator::webgpu::set_webgpu_library_path(path.substr(0, slash) + kWgpuLibrary);
    }
  }
  Py_XDECREF(origin);
  Py_XDECREF(spec);
  Py_XDECREF(util);
  PyErr_Clear();
}

}  // namespace

PyMODINIT_FUNC PyInit__native(void) {
  PyObject* module = ostrel::py::native_module_init();
  if (module != nullptr) hand_over_webgpu_library();
  return module;
}
