// The compute service describing itself: the capabilities document, the
// compact texts of the self-check and workload-gate records, and the lookup
// of an operation by its name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "accelerator/backend.hpp"
#include "accelerator/operations.hpp"

namespace ostrel::accelerator {

// {"backends":[...]}: the six named GPU and CPU backends in a fixed order,
// each with whether this process can run it and the fourteen operation names.
// Every backend claims every operation; unsupported work is refused when it
// runs, not here.
std::string accelerator_capabilities_json();

// Compact record texts (whole numbers as 12.0, no fallback reason as null).
std::string write_accelerator_dispatch_report_json(const AcceleratorDispatchReport& report);
std::string write_accelerator_workload_decision_json(const AcceleratorWorkloadDecision& decision);

// Exact, case-sensitive match of the whole text against the operation names.
std::optional<AcceleratorOperation> operation_from_name(std::string_view name);
// "unknown accelerator operation \"<name>\"; expected one of vector_dispatch, ...".
std::string unknown_operation_message(std::string_view name);

}  // namespace ostrel::accelerator
