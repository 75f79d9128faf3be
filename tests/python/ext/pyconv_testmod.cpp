// A test-only extension module for the runtime's boundary conversions: NumPy
// views and row cuts, result arrays, timestamp texts, the worker-pool cache,
// argument records and output rows. The forecasting parser and stepping do
// not exist in this module; small stand-ins drive the generic conversions.
#include <Python.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <variant>

#include "common/pool.hpp"
#include "py/runtime/argument_records.hpp"
#include "py/runtime/module.hpp"
#include "py/runtime/numpy_array.hpp"
#include "py/runtime/output_records.hpp"
#include "py/runtime/thread_pool_cache.hpp"
#include "py/runtime/timestamp.hpp"

namespace {

using namespace ostrel::py;

// Shaped like the core library's error: the pool cache builds InvalidInput.
struct StubError {
  std::string message;
  static StubError invalid_input(std::string m) { return StubError{std::move(m)}; }
  std::string display() const { return "invalid input: " + message; }
};

// ---- NumPy ----
PyResult<Ref> rows(Args& a) {
  OSTREL_TRY(std::string name, a.get<std::string>(0));
  OSTREL_TRY(std::string kind, a.get<std::string>(2));
  if (kind == "bool") {
    OSTREL_TRY(auto array, a.get<ArrayBool>(1));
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
    OSTREL_TRY(auto array, a.get<ReadonlyArray<ArrayElement::UInt64>>(1));
    OSTREL_TRY(auto out, array_to_vector_u64(name, std::move(array.view)));
    return to_py(out);
  }
  OSTREL_TRY(auto array, a.get<ArrayF64>(1));
  OSTREL_TRY(auto out, array_to_vector_f64(name, std::move(array.view)));
  return to_py(out);
}

PyResult<Ref> blocks(Args& a) {
  OSTREL_TRY(std::string name, a.get<std::string>(0));
  OSTREL_TRY(auto array, a.get<ArrayF64>(1));
  OSTREL_TRY(auto out, array_to_blocks(name, std::move(array.view)));
  return to_py(out);
}

PyResult<Ref> matrix_values(Args& a) {
  OSTREL_TRY(auto array, a.get<ArrayF64x2>(0));
  OSTREL_TRY(auto values, read_row_major_f64(array.view));
  std::vector<double> copy(values.values().begin(), values.values().end());
  return tuple_of(to_py(copy), to_py(values.in_place()));
}

PyResult<Ref> vector_values(Args& a) {
  OSTREL_TRY(auto array, a.get<ArrayF64x1>(0));
  OSTREL_TRY(auto values, read_row_major_f64(array.view));
  std::vector<double> copy(values.values().begin(), values.values().end());
  return to_py(copy);
}

PyResult<Ref> result_array(Args& a) {
  OSTREL_TRY(auto values, a.get<std::vector<double>>(0));
  OSTREL_TRY(auto cols, a.get<std::optional<std::uint64_t>>(1));
  if (!cols) return vector_to_array(std::move(values));
  if (*cols == 0 || values.size() % *cols != 0) return fail(value_error("values do not fill whole rows"));
  const std::size_t rows = values.size() / *cols;
  return matrix_to_array(std::move(values), rows, *cols);
}

// ---- timestamps ----
PyResult<DateTime> date_time_arg(Args& a) {
  DateTime t;
  OSTREL_TRY(t.year, a.get<std::int32_t>(0));
  OSTREL_TRY(t.month, a.get<std::uint32_t>(1));
  OSTREL_TRY(t.day, a.get<std::uint32_t>(2));
  OSTREL_TRY(t.hour, a.get<std::uint32_t>(3));
  OSTREL_TRY(t.minute, a.get<std::uint32_t>(4));
  OSTREL_TRY(t.second, a.get<std::uint32_t>(5));
  OSTREL_TRY(t.nanosecond, a.get<std::uint32_t>(6));
  return t;
}
PyResult<Ref> format_iso(Args& a) {
  OSTREL_TRY(auto t, date_time_arg(a));
  return to_py(format_timestamp_iso(t));
}
PyResult<Ref> format_seconds(Args& a) {
  OSTREL_TRY(auto t, date_time_arg(a));
  return to_py(format_timestamp_seconds(t));
}

// ---- worker pools ----
// Runs a parallel loop in the pool of n_threads with the interpreter lock
// released, holding the job `seconds` long; returns (pool identity, the
// pool's concurrency seen inside the job, the loop's sum, pools cached).
PyResult<Ref> pool_job(Args& a) {
  OSTREL_TRY(auto n_threads, a.get<std::optional<std::uint64_t>>(0));
  OSTREL_TRY(double seconds, a.get<double>(1));
  OSTREL_TRY(bool fault, a.get<bool>(2));
  struct Seen {
    std::uintptr_t pool;
    std::size_t concurrency;
    std::uint64_t sum;
  };
  auto result = release_gil([&] {
    return run_in_thread_pool(n_threads, [&]() -> std::expected<Seen, StubError> {
      std::atomic<std::uint64_t> sum{0};
      ostrel::common::parallel_for(1000, [&](std::size_t i) {
        if (fault && i == 500) throw std::runtime_error("job fault");
        sum += i;
      });
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      const std::size_t n = n_threads ? *n_threads : processors_online();
      return Seen{reinterpret_cast<std::uintptr_t>(thread_pool_cache().acquire(n)->get()),
                  ostrel::common::current_concurrency(), sum.load()};
    });
  });
  if (!result) return fail(to_py_error(result.error()));
  return tuple_of(to_py(static_cast<std::uint64_t>(result->pool)), to_py(static_cast<std::uint64_t>(result->concurrency)),
                  to_py(result->sum), to_py(static_cast<std::uint64_t>(thread_pool_cache().size())));
}

// ---- argument records ----
PyResult<Ref> variogram_bins(Args& a) {
  using Bins = std::vector<std::map<std::string, double>>;
  OSTREL_TRY(auto input, a.get<Bins>(0));
  OSTREL_TRY(auto bins, read_variogram_bins(input));
  return rows_to_list(bins, [](const VariogramBin& b) {
    return tuple_of(to_py(b.lag_start), to_py(b.lag_end), to_py(b.lag_center), to_py(b.semivariance),
                    to_py(b.pair_count));
  });
}

PyResult<Ref> coordinate_rows(Args& a) {
  OSTREL_TRY(auto input, a.get<std::vector<std::vector<double>>>(0));
  OSTREL_TRY(auto out, read_coordinate_rows(input));
  return rows_to_list(out, [](const CoordinateRow& r) {
    return tuple_of(to_py(r.origin_x), to_py(r.origin_y), to_py(r.destination_x), to_py(r.destination_y));
  });
}

PyResult<Ref> decision_side(Args& a) {
  OSTREL_TRY(std::string side, a.get<std::string>(0));
  OSTREL_TRY(auto d, parse_decision_side(side, 0.5, 0.1, 0.2));
  return tuple_of(to_py(d.short_side), to_py(d.weight), to_py(d.actual_return), to_py(d.predicted_return));
}

// A stand-in parser: digits-only texts parse as that many days into 1970,
// anything else fails. It counts its calls so tests see where a list stopped.
std::atomic<int> g_parse_calls{0};
std::expected<DateTime, StubError> stub_parse(std::string_view text) {
  ++g_parse_calls;
  if (text.empty()) return std::unexpected(StubError{"forecast timestamp must not be empty"});
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(StubError{"stub parser refuses " + std::string(text)});
  }
  DateTime t;
  t.day = 1 + static_cast<std::uint32_t>(std::stoul(std::string(text)) % 28);
  return t;
}

PyResult<Ref> timestamp_texts(Args& a) {
  OSTREL_TRY(auto texts, a.get<std::vector<std::string>>(0));
  g_parse_calls = 0;
  auto parsed = parse_timestamp_texts(texts, stub_parse);
  const long calls = g_parse_calls.load();
  if (!parsed) return tuple_of(to_py(std::string(parsed.error().message())), to_py(static_cast<std::int64_t>(calls)));
  std::vector<std::string> out;
  for (const auto& t : *parsed) out.push_back(format_timestamp_iso(t));
  return tuple_of(to_py(out), to_py(static_cast<std::int64_t>(calls)));
}

// Single-series rows dated day by day from 1970-01-01 (a stand-in for the
// daily stepping), returned as frame rows with text timestamps.
PyResult<Ref> single_series(Args& a) {
  OSTREL_TRY(auto values, a.get<std::vector<double>>(0));
  OSTREL_TRY(auto fail_at, a.get<std::optional<std::uint64_t>>(1));
  struct Row {
    std::string series_id;
    DateTime timestamp;
    double target;
  };
  auto advance = [&](std::uint64_t i) -> std::expected<DateTime, StubError> {
    if (fail_at && i == *fail_at) return std::unexpected(StubError{"forecast timestamp overflow"});
    using namespace std::chrono;
    const year_month_day ymd{sys_days{year{1970} / January / 1} + days{static_cast<long>(i)}};
    DateTime t;
    t.year = static_cast<int>(ymd.year());
    t.month = static_cast<unsigned>(ymd.month());
    t.day = static_cast<unsigned>(ymd.day());
    return t;
  };
  auto rows = single_series_rows(values, advance, [](DateTime t, double v) { return Row{"__single__", t, v}; });
  if (!rows) return fail(to_py_error(rows.error()));
  return frame_rows_with_text_timestamps(*rows, [](const Row& r) { return std::tuple(r.series_id, r.timestamp, r.target); });
}

// ---- output records ----
PyResult<Ref> decision_rows(Args& a) {
  OSTREL_TRY(auto ids, a.get<std::vector<std::string>>(0));
  OSTREL_TRY(auto shorts, a.get<std::vector<bool>>(1));
  struct Decision {
    std::string id;
    bool short_side;
  };
  std::vector<Decision> decisions;
  for (std::size_t i = 0; i < ids.size() && i < shorts.size(); ++i) decisions.push_back({ids[i], shorts[i]});
  return decision_rows_to_list(decision_rows_with_side_text(
      decisions, [](const Decision& d) { return std::tuple(d.id, d.short_side, 1.0, 2.0, 3.0); }));
}

struct Auto {};
struct Axis {};
struct AxisHistogram {
  std::uint64_t bins;
};
struct Diagonal {};
struct Gaussian {};
struct Periodic {
  double period;
};
struct SparseSet {};
using Kind = std::variant<Auto, Axis, AxisHistogram, Diagonal, Gaussian, Periodic, SparseSet>;

PyResult<Ref> splitter_name(Args& a) {
  OSTREL_TRY(std::string kind, a.get<std::string>(0));
  OSTREL_TRY(double value, a.get<double>(1));
  Kind k;
  if (kind == "auto") k = Auto{};
  else if (kind == "axis") k = Axis{};
  else if (kind == "axis_histogram") k = AxisHistogram{static_cast<std::uint64_t>(value)};
  else if (kind == "diagonal_2d") k = Diagonal{};
  else if (kind == "gaussian_2d") k = Gaussian{};
  else if (kind == "periodic") k = Periodic{value};
  else k = SparseSet{};
  return to_py(splitter_kind_name(k));
}

PyResult<Ref> write_text(Args& a) {
  OSTREL_TRY(std::string path, a.get<std::string>(0));
  OSTREL_TRY(std::string contents, a.get<std::string>(1));
  auto written = write_text_file(std::move(path), std::move(contents));
  if (!written) return fail(io_error(written.error().display()));
  return none();
}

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
    function<&pool_job>("pool_job", "pool_job(n_threads=None, seconds=0.0, fault=False)\n--\n\n"),
    function<&variogram_bins>("variogram_bins", "variogram_bins(bins)\n--\n\n"),
    function<&coordinate_rows>("coordinate_rows", "coordinate_rows(coordinates)\n--\n\n"),
    function<&decision_side>("decision_side", "decision_side(side)\n--\n\n"),
    function<&timestamp_texts>("timestamp_texts", "timestamp_texts(texts)\n--\n\n"),
    function<&single_series>("single_series", "single_series(values, fail_at=None)\n--\n\n"),
    function<&decision_rows>("decision_rows", "decision_rows(ids, shorts)\n--\n\n"),
    function<&splitter_name>("splitter_name", "splitter_name(kind, value=0.0)\n--\n\n"),
    function<&write_text>("write_text", "write_text(path, contents)\n--\n\n"),
};

PyModuleDef g_definition = {PyModuleDef_HEAD_INIT, "_ostrel_pyconv_test", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__ostrel_pyconv_test(void) {
  auto run = []() -> PyResult<Ref> {
    Ref module = Ref::steal(PyModule_Create2(&g_definition, 1013));
    if (!module) return fail(PendingPyError::fetch());
    for (const auto& f : kFunctions) OSTREL_TRY_VOID(add_module_function(module.get(), f));
    return module;
  };
  return run_guarded(run);
}
