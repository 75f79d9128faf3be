// Call entries: the guard every entry runs, argument matching against the
// signature line of the docstring, and Args, the matched arguments handed to
// a body with their conversions.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

#include "py/runtime/convert.hpp"
#include "py/runtime/error.hpp"
#include "py/runtime/gil.hpp"
#include "py/runtime/signature.hpp"

namespace ostrel::py {

// Longest parameter list a callable may declare (the slots live on the stack).
inline constexpr std::size_t kMaxParameters = 96;

// A body replaces a TypeError raised while converting argument `name` by
// TypeError "argument '<name>': <text>"; other errors pass unchanged.
PendingPyError prefix_argument_error(PendingPyError error, std::string_view name);

// The matched arguments of one call; slot i is null when parameter i was
// omitted, and get<T>(i) then yields the signature's default.
class Args {
 public:
  Args(const ArgumentDescription& desc, PyObject* const* slots) noexcept : desc_(desc), slots_(slots) {}

  const ArgumentDescription& description() const noexcept { return desc_; }
  std::size_t size() const noexcept { return desc_.size(); }
  // The object given for parameter i, or null when omitted.
  PyObject* raw(std::size_t i) const noexcept { return slots_[i]; }
  // Given and not None.
  bool present(std::size_t i) const noexcept { return slots_[i] && slots_[i] != Py_None; }
  std::string_view name(std::size_t i) const noexcept { return desc_.names[i]; }

  template <class T>
  PyResult<T> get(std::size_t i) const {
    if (i >= size()) out_of_range(i);
    if (PyObject* o = slots_[i]) {
      auto v = FromPy<T>::convert(o);
      if (!v) return fail(prefix_argument_error(std::move(v).error(), desc_.names[i]));
      return v;
    }
    if (!desc_.defaults[i]) internal_fault("required argument missing after matching");
    return FromPy<T>::from_default(*desc_.defaults[i]);
  }
  template <class T>
  PyResult<T> get(std::string_view name) const {
    return get<T>(index(name));
  }
  std::size_t index(std::string_view name) const;

 private:
  [[noreturn]] void out_of_range(std::size_t i) const;
  const ArgumentDescription& desc_;
  PyObject* const* slots_;
};

// Matching for the fast-call entry (vector + keyword names) and for the
// constructor entry (tuple + dict). `slots` has desc.size() entries.
PyResult<void> match_fastcall(const ArgumentDescription& desc, PyObject* const* args, std::size_t nargs,
                              PyObject* kwnames, PyObject** slots);
PyResult<void> match_tuple_dict(const ArgumentDescription& desc, PyObject* args, PyObject* kwargs, PyObject** slots);

// The guard: counts the lock hold, drains deferred references, runs the
// body, raises its error or the internal fault. Never lets anything unwind.
using GuardedBody = PyResult<Ref> (*)(void* context);
PyObject* run_guarded_impl(GuardedBody body, void* context) noexcept;
template <class F>
PyObject* run_guarded(F&& f) noexcept {
  using Fn = std::remove_reference_t<F>;
  return run_guarded_impl([](void* c) -> PyResult<Ref> { return (*static_cast<Fn*>(c))(); }, &f);
}

// One description cell per body: filled from the docstring when the class or
// function is built, read by the body's entry.
template <auto Body>
struct DescriptionCell {
  static inline const ArgumentDescription* value = nullptr;
};

// Parses a docstring once into a cell (an internal fault if malformed, or
// if its signature line does not name `line_name`).
void fill_description(const ArgumentDescription*& cell, const char* doc, std::string_view class_name,
                      std::string_view function_name, std::string_view line_name);
// Checks the docstring of a callable without parameters: "name($self)" or "name()".
void check_noargs_doc(const char* doc, std::string_view class_name, std::string_view function_name);

}  // namespace ostrel::py
