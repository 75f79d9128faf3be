#include "py/runtime/error.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace ostrel::py {

namespace {

// Fetching or raising needs the interpreter lock; a conversion that reaches
// here from a lock-released region is a binding fault, reported once the
// unwinding takes the lock back instead of corrupting the interpreter.
void require_lock(const char* what) {
  if (!PyGILState_Check()) throw InternalFault(std::string(what) + " without the interpreter lock");
}

}  // namespace

PendingPyError PendingPyError::fetch() {
  require_lock("fetching a Python exception");
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (!t) return PendingPyError(PyExc_SystemError, "attempted to fetch exception but none was set");
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  PendingPyError e;
  e.fetched_type_ = Ref::steal(t);
  e.fetched_value_ = Ref::steal(v);
  e.fetched_tb_ = Ref::steal(tb);
  return e;
}

std::string PendingPyError::message() const {
  if (!fetched_type_) return static_ ? std::string(static_) : owned_;
  if (!fetched_value_) return {};
  Ref s = Ref::steal(PyObject_Str(fetched_value_.get()));
  if (!s) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (!p) {
    PyErr_Clear();
    return "<exception str() failed>";
  }
  return std::string(p, static_cast<std::size_t>(n));
}

Ref PendingPyError::take_cause() noexcept {
  if (cause_ || !fetched_value_) return std::move(cause_);
  return Ref::steal(PyException_GetCause(fetched_value_.get()));
}

void PendingPyError::restore() && {
  if (fetched_type_) {
    PyErr_Restore(fetched_type_.release(), fetched_value_.release(), fetched_tb_.release());
  } else {
    const char* text = static_ ? static_ : owned_.c_str();
    Py_ssize_t size = static_ ? static_cast<Py_ssize_t>(std::char_traits<char>::length(static_))
                              : static_cast<Py_ssize_t>(owned_.size());
    Ref message = Ref::steal(PyUnicode_FromStringAndSize(text, size));
    owned_.clear();
    owned_.shrink_to_fit();
    if (!message) {
      PyErr_Print();
      internal_fault("failed to create an exception message");
    }
    PyErr_SetObject(cls_, message.get());
  }
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  if (cause_ && v) PyException_SetCause(v, cause_.release());  // steals the cause
  PyErr_Restore(t, v, tb);
}

PendingPyError interrupted_error() {
  require_lock("converting an interrupt");
  if (PyErr_Occurred()) return PendingPyError::fetch();
  return PendingPyError(PyExc_KeyboardInterrupt, "");
}

void internal_fault(std::string message) { throw InternalFault(std::move(message)); }

void internal_fault_after_print(std::string message) {
  PyErr_Print();
  throw InternalFault(std::move(message));
}

PyObject* internal_fault_class() {
  static PyObject* cls = nullptr;  // made under the interpreter lock, kept for the process
  if (!cls) {
    cls = PyErr_NewExceptionWithDoc(
        "ostrel._native.InternalFault",
        "Raised when native code called from Python fails with an internal fault.\n\n"
        "Like SystemExit, it derives from BaseException, so that it usually propagates\n"
        "through the whole stack and ends the interpreter.",
        PyExc_BaseException, nullptr);
    if (!cls) {
      PyErr_Print();
      std::fputs("ostrel._native: cannot create the internal-fault exception class\n", stderr);
      std::abort();
    }
  }
  return cls;
}

void set_internal_fault_from_current() noexcept {
  std::string text = "native code failed with an internal fault";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // Running out of memory is the caller's condition, not a broken
    // invariant: Python's own MemoryError, which `except Exception` sees.
    PyErr_Clear();
    PyErr_NoMemory();
    return;
  } catch (const std::length_error&) {
    // A container asked for more elements than it can ever hold: a size the
    // caller asked for, refused as Python refuses `[0] * 2**62`.
    PyErr_Clear();
    PyErr_NoMemory();
    return;
  } catch (const std::exception& e) {
    if (*e.what()) text = e.what();
  } catch (...) {
  }
  // Drop whatever error the fault left behind; the fault is what Python sees.
  PyErr_Clear();
  PyObject* cls = internal_fault_class();
  PyObject* message = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (!message) {
    std::fputs("ostrel._native: cannot report an internal fault\n", stderr);
    std::abort();
  }
  PyErr_SetObject(cls, message);
  Py_DECREF(message);
}

}  // namespace ostrel::py
