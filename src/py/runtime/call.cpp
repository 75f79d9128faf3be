#include "py/runtime/call.hpp"

#include <array>
#include <fmt/format.h>
#include <vector>

namespace ostrel::py {

// Only an exact TypeError is rewritten; subclasses and other errors pass unchanged. The cause is
// moved to the new error, so for name "path" a TypeError "bad" becomes "argument 'path': bad" with
// the same cause.
PendingPyError prefix_argument_error(PendingPyError error, std::string_view name) {
  if (!error.is_exactly(PyExc_TypeError)) return error;
  Ref cause = error.take_cause();
  PendingPyError prefixed = type_error(fmt::format("argument '{}': {}", name, error.message()));
  if (cause) prefixed.set_cause(std::move(cause));
  return prefixed;
}

// index_of returns size() for an unknown name. A body asking for a parameter its signature lacks
// is a programming error, so this is an internal fault rather than a Python exception.
std::size_t Args::index(std::string_view name) const {
  std::size_t i = desc_.index_of(name);
  if (i == desc_.size()) internal_fault(fmt::format("{} has no parameter '{}'", desc_.full_name, name));
  return i;
}

void Args::out_of_range(std::size_t i) const {
  internal_fault(fmt::format("{} has no parameter {}", desc_.full_name, i));
}

namespace {

// The view points into the UTF-8 buffer the str object caches, so it stays valid only while the
// key object lives, which the caller's kwnames tuple or kwargs dict ensures for the call.
PyResult<std::string_view> keyword_text(PyObject* key) {
  if (!PyUnicode_Check(key)) return fail(type_error("keywords must be strings"));
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(key, &n);
  if (!p) return fail(PendingPyError::fetch());
  return std::string_view(p, static_cast<std::size_t>(n));
}

// Keyword names on the stack for ordinary calls; a heap buffer only for
// calls with very many keywords.
struct KeywordBuffer {
  // Up to 32 keyword names live inline. A call with 40 keywords resizes heap and returns a span
  // over it.
  std::array<std::string_view, 32> local;
  std::vector<std::string_view> heap;
  std::span<std::string_view> take(std::size_t n) {
    if (n <= local.size()) return {local.data(), n};
    heap.resize(n);
    return heap;
  }
};

PyResult<void> finish(const ArgumentDescription& desc, std::size_t nargs, std::span<const std::string_view> names,
                      PyObject* const* values, PyObject** slots) {
  // The index array below has kMaxParameters entries on the stack, so a larger description would
  // overflow it.
  if (desc.size() > kMaxParameters) internal_fault(fmt::format("{} declares too many parameters", desc.full_name));
  std::array<std::ptrdiff_t, kMaxParameters> index;
  std::span<std::ptrdiff_t> idx(index.data(), desc.size());
  // match_arguments sets idx[i] to the position in values of the argument for parameter i, or to a
  // negative number when it was omitted. A returned message becomes a TypeError.
  if (auto message = match_arguments(desc, nargs, names, idx)) return fail(type_error(std::move(*message)));
  // An omitted parameter gets a null slot, which Args::get resolves to the signature's default.
  for (std::size_t i = 0; i < desc.size(); ++i) slots[i] = idx[i] < 0 ? nullptr : values[idx[i]];
  return {};
}

}  // namespace

PyResult<void> match_fastcall(const ArgumentDescription& desc, PyObject* const* args, std::size_t nargs,
                              PyObject* kwnames, PyObject** slots) {
  std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
  KeywordBuffer buffer;
  auto names = buffer.take(nkw);
  // Matching looks at keywords only when the positional count fits.
  if (nargs <= desc.size()) {
    for (std::size_t k = 0; k < nkw; ++k) {
      auto t = keyword_text(PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(k)));
      if (!t) return fail(std::move(t).error());
      names[k] = *t;
    }
  } else {
    // With too many positionals the keyword names are not read, so matching sees only the
    // positional count.
    names = names.first(0);
  }
  return finish(desc, nargs, names, args, slots);
}

PyResult<void> match_tuple_dict(const ArgumentDescription& desc, PyObject* args, PyObject* kwargs, PyObject** slots) {
  std::size_t nargs = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  std::size_t nkw = kwargs ? static_cast<std::size_t>(PyDict_GET_SIZE(kwargs)) : 0;
  // Positionals come first and keyword values follow, so the value of keyword k sits at nargs + k,
  // in step with names[k].
  std::vector<PyObject*> values(nargs + nkw);
  for (std::size_t i = 0; i < nargs; ++i) values[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
  KeywordBuffer buffer;
  auto names = buffer.take(nkw);
  if (nargs <= desc.size() && nkw > 0) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    std::size_t k = 0;
    // k < nkw bounds the writes to the sizes taken from PyDict_GET_SIZE before iterating.
    while (PyDict_Next(kwargs, &pos, &key, &value) && k < nkw) {
      auto t = keyword_text(key);
      if (!t) return fail(std::move(t).error());
      names[k] = *t;
      values[nargs + k] = value;
      ++k;
    }
  } else {
    names = names.first(0);
  }
  return finish(desc, nargs, names, values.data(), slots);
}

// Success hands the body's new reference to the caller. An empty result or a result returned with
// an exception already set is an internal fault. An error result is restored as the current
// exception and null returned, and any C++ exception becomes an internal fault, so nothing unwinds
// into the interpreter.
PyObject* run_guarded_impl(GuardedBody body, void* context) noexcept {
  LockHold hold;
  try {
    PyResult<Ref> result = body(context);
    if (result) {
      if (!*result) internal_fault("a body returned no object");
      if (PyErr_Occurred()) internal_fault("a body returned a value with an exception set");
      return result->release();
    }
    std::move(result.error()).restore();
    return nullptr;
  } catch (...) {
    set_internal_fault_from_current();
    return nullptr;
  }
}

namespace {
std::expected<ArgumentDescription, TextError> checked_signature(const char* doc, std::string_view class_name,
                                                                std::string_view function_name,
                                                                std::string_view line_name) {
  std::string_view text = doc ? doc : "";
  auto parsed = parse_signature(text, class_name, function_name);
  if (!parsed) return parsed;
  // The text before the first '(' must equal line_name exactly: "fit($self, x, y,
  // spatial_weights)" names "fit".
  if (text.substr(0, text.find('(')) != line_name)
    return std::unexpected(TextError(fmt::format("signature line does not name {}", line_name)));
  return parsed;
}
}  // namespace

// The cell is filled only while empty, so later calls return at once. A signature with no
// parameters must be registered as a no-argument callable. The description is allocated once and
// not freed.
void fill_description(const ArgumentDescription*& cell, const char* doc, std::string_view class_name,
                      std::string_view function_name, std::string_view line_name) {
  if (cell) return;
  auto parsed = checked_signature(doc, class_name, function_name, line_name);
  if (!parsed) internal_fault(fmt::format("bad docstring of {}.{}: {}", class_name, function_name, parsed.error().text));
  if (parsed->size() == 0) internal_fault(fmt::format("{} takes no parameters: declare it without arguments", parsed->full_name));
  cell = new ArgumentDescription(std::move(*parsed));  // kept for the process
}

// Requires zero parameters, the counterpart of fill_description's rejection of empty signatures.
void check_noargs_doc(const char* doc, std::string_view class_name, std::string_view function_name) {
  auto parsed = checked_signature(doc, class_name, function_name, function_name);
  if (!parsed) internal_fault(fmt::format("bad docstring of {}.{}: {}", class_name, function_name, parsed.error().text));
  if (parsed->size() != 0) internal_fault(fmt::format("{} declares parameters but takes none", parsed->full_name));
}

}  // namespace ostrel::py
