#include "py/runtime/output_records.hpp"

#include "common/files.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace ostrel::py {

std::string axis_histogram_splitter_name(std::uint64_t bins) { return fmt::format("axis_histogram:{}", bins); }

std::string periodic_splitter_name(double period) {
  if (std::fabs(period - 24.0) < 1e-12) return "periodic_time";
  // Fixed notation without a precision is the shortest exact round trip.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, period, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("periodic:{}", period);
  return "periodic:" + std::string(buf, end);
}

PyResult<Ref> decision_rows_to_list(const std::vector<DecisionRow>& rows) {
  return rows_to_list(rows, [](const DecisionRow& r) {
    return tuple_of(to_py(r.series_id), to_py(r.side), to_py(r.weight), to_py(r.actual_return),
                    to_py(r.predicted_return));
  });
}

common::Result<void, common::IoError> write_text_file(std::string path, std::string contents) {
  // Through the atomic writer: a failed save leaves the old file as it was
  // instead of a half-written one.
  return common::write_file_atomic(path, contents);
}

}  // namespace ostrel::py
