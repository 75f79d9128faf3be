// A test-only extension module for the runtime's boundary conversions: NumPy
// views and row cuts, result arrays, the worker-pool cache, and, through
// them, the common date-time texts and the atomic file write.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "common/files.hpp"
#include "common/pool.hpp"
#include "common/time/date_time.hpp"
#include "common/time/text.hpp"
#include "py/runtime/module.hpp"
#include "py/runtime/numpy_array.hpp"
#include "py/runtime/thread_pool_cache.hpp"

namespace {

using namespace ostrel::py;
using ostrel::common::DateTime;

// Shaped like the core library's error: the pool cache builds InvalidInput.
struct StubError {
  // Holds only the text; display() prefixes it, so a message "x" reads "invalid input: x".
  std::string message;
  // The factory the pool cache calls; it wraps the message unchanged.
  static StubError invalid_input(std::string m) { return StubError{std::move(m)}; }
  std::string display() const { return "invalid input: " + message; }
};

// ---- NumPy ----
PyResult<Ref> rows(Args& a) {
  // Arguments are read by position: name at 0, the array at 1, kind at 2. Kind is read first
  // because it decides which array element type to demand at position 1.
  OSTREL_TRY(std::string name, a.get<std::string>(0));
  OSTREL_TRY(std::string kind, a.get<std::string>(2));
  if (kind == "bool") {
    // Only the exact text "bool" takes this branch; any other kind, including a misspelled one,
    // falls through to the float64 path below.
    OSTREL_TRY(auto array, a.get<ArrayBool>(1));
    // The view is moved into the conversion together with the name.
    OSTREL_TRY(auto out, array_to_rows_bool(name, std::move(array.view)));
    return to_py(out);
  }
  OSTREL_TRY(auto array, a.get<ArrayF64>(1));
  OSTREL_TRY(auto out, array_to_rows_f64(name, std::move(array.view)));
  return to_py(out);
}

PyResult<Ref> vector(Args& a) {
  OSTREL_TRY(std::string name, a.get<std::string>(0));
  OSTREL_TRY(std::string kind, a.get<std::string>(2));
  if (kind == "bool") {
    OSTREL_TRY(auto array, a.get<ArrayBool>(1));
    OSTREL_TRY(auto out, array_to_vector_bool(name, std::move(array.view)));
    return to_py(out);
  }
  if (kind == "uint64") {
    // Unlike the other branches, the uint64 case asks for a ReadonlyArray.
    OSTREL_TRY(auto array, a.get<ReadonlyArray<ArrayElement::UInt64>>(1));
    OSTREL_TRY(auto out, array_to_vector_u64(name, std::move(array.view)));
    return to_py(out);
  }
  // Every kind other than "bool" and "uint64" ends up here as float64.
  OSTREL_TRY(auto array, a.get<ArrayF64>(1));
  OSTREL_TRY(auto out, array_to_vector_f64(name, std::move(array.view)));
  return to_py(out);
}

PyResult<Ref> blocks(Args& a) {
  OSTREL_TRY(std::string name, a.get<std::string>(0));
  OSTREL_TRY(auto array, a.get<ArrayF64>(1));
  // There is no kind argument: blocks always demands float64.
  OSTREL_TRY(auto out, array_to_blocks(name, std::move(array.view)));
  return to_py(out);
}

PyResult<Ref> matrix_values(Args& a) {
  OSTREL_TRY(auto array, a.get<ArrayF64x2>(0));
  // The values are copied into an owned vector before conversion. The tuple pairs that copy with
  // what in_place() reports for the same read.
  OSTREL_TRY(auto values, read_row_major_f64(array.view));
  std::vector<double> copy(values.values().begin(), values.values().end());
  return tuple_of(to_py(copy), to_py(values.in_place()));
}

PyResult<Ref> vector_values(Args& a) {
  OSTREL_TRY(auto array, a.get<ArrayF64x1>(0));
  // Same read as matrix_values but for one dimension, and only the values are returned.
  OSTREL_TRY(auto values, read_row_major_f64(array.view));
  std::vector<double> copy(values.values().begin(), values.values().end());
  return to_py(copy);
}

PyResult<Ref> result_array(Args& a) {
  OSTREL_TRY(auto values, a.get<std::vector<double>>(0));
  OSTREL_TRY(auto cols, a.get<std::optional<std::uint64_t>>(1));
  // Without cols the flat values become a one-dimensional array.
  if (!cols) return vector_to_array(std::move(values));
  // Zero is tested first so the modulo never divides by zero. For example, 6 values with cols 4
  // leave 2 over and are refused, while cols 3 gives 2 rows of 3.
  if (*cols == 0 || values.size() % *cols != 0) return fail(value_error("values do not fill whole rows"));
  const std::size_t rows = values.size() / *cols;
  return matrix_to_array(std::move(values), rows, *cols);
}

// ---- timestamps ----
PyResult<DateTime> date_time_arg(Args& a) {
  // Seven positional fields: year is signed and the rest unsigned. The date is checked only as a
  // whole by from_civil below.
  ostrel::common::CivilDateTime c;
  OSTREL_TRY(c.year, a.get<std::int32_t>(0));
  OSTREL_TRY(c.month, a.get<std::uint32_t>(1));
  OSTREL_TRY(c.day, a.get<std::uint32_t>(2));
  OSTREL_TRY(c.hour, a.get<std::uint32_t>(3));
  OSTREL_TRY(c.minute, a.get<std::uint32_t>(4));
  OSTREL_TRY(c.second, a.get<std::uint32_t>(5));
  OSTREL_TRY(c.nanosecond, a.get<std::uint32_t>(6));
  auto t = DateTime::from_civil(c);
  // An empty result from from_civil becomes a ValueError rather than a date.
  if (!t) return fail(value_error("no such date and time"));
  return *t;
}
PyResult<Ref> format_iso(Args& a) {
  OSTREL_TRY(auto t, date_time_arg(a));
  // Uses the same parsed DateTime as format_seconds; only the text function differs.
  return to_py(ostrel::common::key_text(t));
}
PyResult<Ref> format_seconds(Args& a) {
  OSTREL_TRY(auto t, date_time_arg(a));
  return to_py(ostrel::common::seconds_text(t));
}

// ---- worker pools ----
// Runs a parallel loop in the pool of n_threads with the interpreter lock
// released, holding the job `seconds` long; returns (pool identity, the
// pool's concurrency seen inside the job, the loop's sum, pools cached).
// Where pool jobs wait for each other: a job asked to meet `count` jobs
// returns once that many are inside at once, or after a minute without them
// (false), so a test sees that jobs overlapped without timing them.
struct Meeting {
  // Guards both counters; each waiter sleeps on changed.
  std::mutex mutex;
  std::condition_variable changed;
  // Jobs inside the current round; reset to zero when a round completes.
  std::uint64_t waiting = 0;
  // Advances once per completed round. Waiters compare against the value they saw on entry, so a
  // reset of waiting cannot wake them by mistake.
  std::uint64_t generation = 0;
};
Meeting g_meeting;

// With count 2, the first job raises waiting to 1 and waits. The second raises it to 2, resets it
// to 0, moves generation from 0 to 1 and wakes the first, and both return true.
bool meet(std::uint64_t count) {
  std::unique_lock lock(g_meeting.mutex);
  const std::uint64_t generation = g_meeting.generation;
  if (++g_meeting.waiting >= count) {
    g_meeting.waiting = 0;
    ++g_meeting.generation;
    g_meeting.changed.notify_all();
    return true;
  }
  const bool met = g_meeting.changed.wait_for(lock, std::chrono::seconds(60),
                                              [&] { return g_meeting.generation != generation; });
  // A job that timed out takes itself back out, so a later round starts from the right count.
  if (!met) --g_meeting.waiting;
  return met;
}

PyResult<Ref> pool_job(Args& a) {
  // Positions: n_threads at 0 (absent means no explicit size), meet count at 1, fault flag at 2.
  OSTREL_TRY(auto n_threads, a.get<std::optional<std::uint64_t>>(0));
  OSTREL_TRY(std::uint64_t meet_count, a.get<std::uint64_t>(1));
  OSTREL_TRY(bool fault, a.get<bool>(2));
  struct Seen {
    std::uintptr_t pool;
    std::size_t concurrency;
    std::uint64_t sum;
    bool met;
  };
  // The interpreter lock is dropped around the whole pool run, so other Python threads, including
  // other pool_job calls, proceed while this job waits or meets.
  auto result = release_gil([&] {
    return run_in_thread_pool(n_threads, [&]() -> std::expected<Seen, StubError> {
      // Atomic because parallel_for may run the body on several threads at once. Without a fault
      // the sum of 0 through 999 is 499500.
      std::atomic<std::uint64_t> sum{0};
      ostrel::common::parallel_for(1000, [&](std::size_t i) {
        // Throws from inside the loop so a test sees how an exception in a pool job comes back.
        if (fault && i == 500) throw std::runtime_error("job fault");
        sum += i;
      });
      // A meet count of 0 skips the meeting and reports met as true.
      const bool met = meet_count == 0 || meet(meet_count);
      // Mirrors the pool choice: an absent n_threads stands for processors_online(). The cached
      // pool's address then serves as its identity, so two calls with the same n can be compared.
      const std::size_t n = n_threads ? *n_threads : processors_online();
      return Seen{reinterpret_cast<std::uintptr_t>(thread_pool_cache().acquire(n)->get()),
                  ostrel::common::current_concurrency(), sum.load(), met};
    });
  });
  // The pool run's error is turned into a Python exception.
  if (!result) return fail(to_py_error(result.error()));
  // The cache size is read after the job has finished, with the lock held again.
  return tuple_of(to_py(static_cast<std::uint64_t>(result->pool)), to_py(static_cast<std::uint64_t>(result->concurrency)),
                  to_py(result->sum), to_py(static_cast<std::uint64_t>(thread_pool_cache().size())),
                  to_py(result->met));
}

PyResult<Ref> write_text(Args& a) {
  OSTREL_TRY(std::string path, a.get<std::string>(0));
  OSTREL_TRY(std::string contents, a.get<std::string>(1));
  // A failed write raises an IO error carrying the failure's display text; success returns None.
  auto written = ostrel::common::write_file_atomic(path, contents);
  if (!written) return fail(io_error(written.error().display()));
  return none();
}

// The text back through the engine's string conversion (large texts take
// the parallel ASCII copy).
PyResult<Ref> text_copy(Args& a) {
  // Converted into a std::string and straight back, so both directions of the string conversion
  // are exercised.
  OSTREL_TRY(std::string text, a.get<std::string>(0));
  return to_py(text);
}

// Each docstring has the "signature\n--\n\n" form that CPython reads as the text signature.
const ModuleFunctionRecord kFunctions[] = {
    function<&rows>("rows", "rows(name, array, kind=\"float64\")\n--\n\n"),
    function<&blocks>("blocks", "blocks(name, array)\n--\n\n"),
    function<&vector>("vector", "vector(name, array, kind=\"float64\")\n--\n\n"),
    function<&matrix_values>("matrix_values", "matrix_values(x)\n--\n\n"),
    function<&vector_values>("vector_values", "vector_values(y)\n--\n\n"),
    function<&result_array>("result_array", "result_array(values, cols=None)\n--\n\n"),
    function<&format_iso>("format_iso",
                          "format_iso(year, month, day, hour=0, minute=0, second=0, nanosecond=0)\n--\n\n"),
    function<&format_seconds>("format_seconds",
                              "format_seconds(year, month, day, hour=0, minute=0, second=0, nanosecond=0)\n--\n\n"),
    function<&pool_job>("pool_job", "pool_job(n_threads=None, meet=0, fault=False)\n--\n\n"),
    function<&write_text>("write_text", "write_text(path, contents)\n--\n\n"),
    function<&text_copy>("text_copy", "text_copy(text)\n--\n\n"),
};

// No methods in the definition: the functions are added one by one at init.
PyModuleDef g_definition = {PyModuleDef_HEAD_INIT, "_ostrel_pyconv_test", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__ostrel_pyconv_test(void) {
  auto run = []() -> PyResult<Ref> {
    // 1013 is the C API version handed to PyModule_Create2.
    Ref module = Ref::steal(PyModule_Create2(&g_definition, 1013));
    // A null module means Python has set an error, which is fetched and returned.
    if (!module) return fail(PendingPyError::fetch());
    // The first function that fails to register ends init with its error.
    for (const auto& f : kFunctions) OSTREL_TRY_VOID(add_module_function(module.get(), f));
    return module;
  };
  return run_guarded(run);
}
