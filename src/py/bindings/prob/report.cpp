// prob_benchmark_calibration_report_fields_value: coverage and width per
// horizon and coverage per spatial block as the compact JSON text of the
// report. Runs on the calling thread with the interpreter lock held.
#include <optional>
#include <string>
#include <vector>

#include "prob/benchmark_report.hpp"
#include "prob/records.hpp"
#include "py/runtime/float_list.hpp"
#include "py/runtime/runtime.hpp"

namespace {

using namespace ostrel::py;
namespace prob = ostrel::prob;

using Floats = FloatList;  // arrays are read in place

constexpr Signature kReport =
    "prob_benchmark_calibration_report_fields_value(actual, lower, upper, horizons, spatial_blocks, "
    "residual_morans_i_after_calibration=None)\n--\n\n"
    "Coverage and mean width per horizon (keys as JSON strings in numeric order) and coverage per\n"
    "spatial block (labels in ascending byte order); the Moran's I is carried through, null when\n"
    "not given.";
PyResult<Ref> prob_benchmark_calibration_report_fields_value(Args& a) {
  OSTREL_TRY(auto actual, a.get<Floats>(kReport["actual"]));
  OSTREL_TRY(auto lower, a.get<Floats>(kReport["lower"]));
  OSTREL_TRY(auto upper, a.get<Floats>(kReport["upper"]));
  OSTREL_TRY(auto horizons, a.get<std::vector<std::uint64_t>>(kReport["horizons"]));
  OSTREL_TRY(auto blocks, a.get<std::vector<std::string>>(kReport["spatial_blocks"]));
  OSTREL_TRY(auto morans_i, a.get<std::optional<double>>(kReport["residual_morans_i_after_calibration"]));
  OSTREL_TRY(auto report,
             prob::benchmark_calibration_report_fields(actual, lower, upper, horizons, blocks, morans_i));
  return to_py(prob::benchmark_report_json(report));
}

}  // namespace

OSTREL_PY_EXPORT_FUNCTION(prob_benchmark_calibration_report_fields_value,
                          function<&prob_benchmark_calibration_report_fields_value>(
                              "prob_benchmark_calibration_report_fields_value", kReport.doc))
