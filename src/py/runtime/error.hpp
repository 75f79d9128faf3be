// Errors on their way to Python. A fallible binding step returns
// PyResult<T>; its error, PendingPyError, names a built-in exception class
// and carries the message, and is turned into the Python exception only when
// the call returns to the interpreter (or holds an exception already fetched
// from the interpreter). Internal faults are C++ exceptions; the entry guard
// turns them into the internal-fault exception (derived from BaseException).
#pragma once

#include <Python.h>

#include <concepts>
#include <cstddef>
#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "py/runtime/error_text.hpp"
#include "py/runtime/gil.hpp"

namespace ostrel::py {

class PendingPyError;

// The one mapping of a native error to its Python exception. The defaults
// below cover every area: an error whose kind is Io raises OSError, one
// whose kind is Interrupted the exception pending for the interrupt, every
// other error ValueError, both with the error's display() text; a bare
// text error raises ValueError with the text. An area with another rule
// defines to_py_error(const ItsError&) in its own namespace (found by ADL).
template <class E>
  requires requires(const E& e) { { e.display() } -> std::convertible_to<std::string>; }
PendingPyError to_py_error(const E& e);
PendingPyError to_py_error(const std::string& text);

class PendingPyError {
 public:
  // A lazy error: exception class (a built-in, never freed) and message.
  PendingPyError(PyObject* cls, std::string message) noexcept : cls_(cls), owned_(std::move(message)) {}
  template <std::size_t N>
  PendingPyError(PyObject* cls, const char (&literal)[N]) noexcept : cls_(cls), static_(literal) {}

  // Takes the interpreter's pending exception (SystemError "attempted to
  // fetch exception but none was set" when there is none).
  static PendingPyError fetch();

  // Any native error, through to_py_error: lets OSTREL_TRY unwrap an area's
  // result inside a binding body, whose error type is PendingPyError.
  template <class E>
    requires(!std::same_as<E, PendingPyError> && !std::is_array_v<E> && !std::is_pointer_v<E> &&
             requires(const E& e) { { to_py_error(e) } -> std::same_as<PendingPyError>; })
  PendingPyError(const E& error) : PendingPyError(to_py_error(error)) {}

  PendingPyError(PendingPyError&&) noexcept = default;
  PendingPyError& operator=(PendingPyError&&) noexcept = default;

  // The exception class.
  PyObject* type() const noexcept { return fetched_type_ ? fetched_type_.get() : cls_; }
  bool is_exactly(PyObject* cls) const noexcept { return type() == cls; }
  // The message of a lazy error; for a fetched one, str() of its value (needs the lock).
  std::string message() const;
  // Sets the `__cause__` the exception gets when it is raised.
  void set_cause(Ref cause) noexcept { cause_ = std::move(cause); }
  // The cause set here, or the `__cause__` of a fetched exception (needs the lock).
  Ref take_cause() noexcept;

  // Makes the exception and sets it as the thread's current exception.
  void restore() &&;

 private:
  PendingPyError() = default;
  PyObject* cls_ = nullptr;
  std::string owned_;
  const char* static_ = nullptr;
  Ref fetched_type_, fetched_value_, fetched_tb_;
  Ref cause_;
};

template <class T>
using PyResult = std::expected<T, PendingPyError>;

inline PendingPyError value_error(std::string m) { return {PyExc_ValueError, std::move(m)}; }
template <std::size_t N>
PendingPyError value_error(const char (&m)[N]) { return {PyExc_ValueError, m}; }
inline PendingPyError runtime_error(std::string m) { return {PyExc_RuntimeError, std::move(m)}; }
template <std::size_t N>
PendingPyError runtime_error(const char (&m)[N]) { return {PyExc_RuntimeError, m}; }
inline PendingPyError io_error(std::string m) { return {PyExc_OSError, std::move(m)}; }
inline PendingPyError type_error(std::string m) { return {PyExc_TypeError, std::move(m)}; }
template <std::size_t N>
PendingPyError type_error(const char (&m)[N]) { return {PyExc_TypeError, m}; }

// Shorthand for `return fail(value_error("..."));` in bodies.
inline std::unexpected<PendingPyError> fail(PendingPyError e) { return std::unexpected(std::move(e)); }

// The exception a signal handler left pending on this thread when a long
// loop stopped for it (KeyboardInterrupt when there is none); needs the lock.
PendingPyError interrupted_error();

template <class E>
  requires requires(const E& e) { { e.display() } -> std::convertible_to<std::string>; }
PendingPyError to_py_error(const E& e) {
  if constexpr (requires { E::Kind::Io; e.kind; })
    if (e.kind == E::Kind::Io) return io_error(e.display());
  if constexpr (requires { E::Kind::Interrupted; e.kind; })
    if (e.kind == E::Kind::Interrupted) return interrupted_error();
  return value_error(e.display());
}
inline PendingPyError to_py_error(const std::string& text) { return value_error(text); }

inline PendingPyError invalid_argument_to_py(std::string_view message) {
  return value_error(invalid_argument_text(message));
}
inline PendingPyError json_error_to_py(std::string_view message, std::size_t line, std::size_t column) {
  return value_error(json_error_text(message, line, column));
}

// An internal fault: a broken invariant of the module, not a user error.
class InternalFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
[[noreturn]] void internal_fault(std::string message);
// Prints the pending Python error to standard error, then faults.
[[noreturn]] void internal_fault_after_print(std::string message);

// The internal-fault exception class, made once on first use.
PyObject* internal_fault_class();
// Sets the internal-fault exception for the C++ exception being handled
// (call only inside a catch block); a failed allocation (std::bad_alloc) or
// a container size beyond its maximum (std::length_error) raises
// MemoryError instead.
void set_internal_fault_from_current() noexcept;

}  // namespace ostrel::py
