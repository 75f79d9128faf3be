// Interpreter-lock bookkeeping: the per-thread count of lock holds, owned
// references that are safe to drop anywhere, and running native work with
// the lock released.
#pragma once

#include <Python.h>

#include <cstdint>
#include <expected>
#include <type_traits>
#include <utility>

namespace ostrel::py {

// Drops a reference: at once when this thread holds the interpreter lock
// through an entry, otherwise queued and dropped at the next entry.
void drop_ref(PyObject* object) noexcept;
// Drops every queued reference; needs the interpreter lock.
void drain_deferred_refs() noexcept;

// A 64-bit identity the process gives each thread once and never reuses.
std::uint64_t current_thread_id() noexcept;

// Raises this thread's lock-hold count for a scope (every entry does this).
class LockHold {
 public:
  LockHold() noexcept;
  ~LockHold();
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
};

// Releases the interpreter lock for a scope and takes it back at its end,
// also when an exception passes. Touch no Python object inside.
class Unlocked {
 public:
  Unlocked() noexcept;
  ~Unlocked();
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
  long saved_count_;
};

class PendingPyError;

template <class T>
inline constexpr bool is_python_error_result = false;
template <class T>
inline constexpr bool is_python_error_result<std::expected<T, PendingPyError>> = true;
template <>
inline constexpr bool is_python_error_result<PendingPyError> = true;

// Runs f() without the interpreter lock and returns its result. Borrows
// taken before stay held; f must not touch Python objects. f returns the
// area's own error: turning it into a Python error can need the lock (an
// interrupt fetches the exception its signal handler left), so that happens
// only after the lock is back.
template <class F>
decltype(auto) release_gil(F&& f) {
  static_assert(!is_python_error_result<std::remove_cvref_t<decltype(std::forward<F>(f)())>>,
                "return the area's error from a lock-released region and convert it after the lock is back");
  Unlocked unlocked;
  return std::forward<F>(f)();
}

// Lets long native loops stop for a pending KeyboardInterrupt
// (common/interrupt.hpp): the main thread, while it runs work with the lock
// released, runs Python's signal handlers between steps. Called once, with
// the lock held, when the module is created.
void install_interrupt_hook() noexcept;

// An owned (strong) reference.
class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset() noexcept {
    if (p_) drop_ref(std::exchange(p_, nullptr));
  }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace ostrel::py
