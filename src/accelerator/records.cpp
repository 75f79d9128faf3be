// JSON declarations of the compute service's records.
#include "common/json/describe.hpp"
#include "accelerator/backend.hpp"
#include "accelerator/operations.hpp"

namespace ostrel::accelerator {

namespace json = common::json;

// Builds the description once, on the first call, as a function-local static, and hands back the
// same object after that; the pointer argument only picks this overload and is never read. Fields
// are listed to json::record in the order requested, selected, available.
const json::RecordDesc& json_record(const BackendSelection*) {
  using R = BackendSelection;
  static const auto d = json::record<R>("BackendSelection", {
                                                                json::field(&R::requested, "requested"),
                                                                json::field(&R::selected, "selected"),
                                                                json::field(&R::available, "available"),
                                                            });
  // The reference is to a static, so it stays valid for the life of the process and callers may
  // keep it.
  return d;
}

// Describes the self-check record for write_accelerator_dispatch_report_json. It is built once on
// the first call, like the selection record above. The eight fields are given in declaration
// order, and every key is the member's own name.
const json::RecordDesc& json_record(const AcceleratorDispatchReport*) {
  using R = AcceleratorDispatchReport;
  static const auto d = json::record<R>("AcceleratorDispatchReport", {
                                                                         json::field(&R::requested, "requested"),
                                                                         json::field(&R::selected, "selected"),
                                                                         json::field(&R::operation, "operation"),
                                                                         json::field(&R::len, "len"),
                                                                         json::field(&R::checksum, "checksum"),
                                                                         json::field(&R::expected_checksum,
                                                                                     "expected_checksum"),
                                                                         json::field(&R::elapsed_ms, "elapsed_ms"),
                                                                         json::field(&R::accelerated, "accelerated"),
                                                                     });
  // Same lifetime as the selection description: one static object shared by every caller.
  return d;
}

// Describes the workload-gate record with its eight fields, from requested through
// fallback_reason. reports.hpp says an absent fallback reason is written as null. Only the
// argument type ties this overload to that record.
const json::RecordDesc& json_record(const AcceleratorWorkloadDecision*) {
  using R = AcceleratorWorkloadDecision;
  static const auto d = json::record<R>("AcceleratorWorkloadDecision",
                                        {
                                            json::field(&R::requested, "requested"),
                                            json::field(&R::selected, "selected"),
                                            json::field(&R::executed, "executed"),
                                            json::field(&R::operation, "operation"),
                                            json::field(&R::workload_size, "workload_size"),
                                            json::field(&R::minimum_accelerated_size, "minimum_accelerated_size"),
                                            json::field(&R::accelerated, "accelerated"),
                                            json::field(&R::fallback_reason, "fallback_reason"),
                                        });
  // Returned by reference to the static, which is built once and then only read.
  return d;
}

}  // namespace ostrel::accelerator
