// JSON texts of the geo causal records. Each record is declared once beside
// its type (json_record) and defined in records.cpp; these are the named
// entry points the tools and the Python functions use.
#pragma once

#include <string>
#include <string_view>

#include "causal/design.hpp"
#include "causal/representation.hpp"
#include "causal/spillover.hpp"
#include "causal/synthetic_did.hpp"
#include "common/json/error.hpp"
#include "common/json/fwd.hpp"

namespace ostrel::causal {

// Pretty (two-space indent), members in declaration order.
std::string synthetic_did_summary_text(const SyntheticDidSummary& summary);
std::string geo_lift_design_summary_json(const GeoLiftDesignSummary& summary);
std::string spillover_diagnostics_json(const SpilloverDiagnostics& diagnostics);
// Compact.
std::string representation_report_text(const RepresentationReport& report);

// A summary text re-read as a value tree, with the members
// "backend_requested" and "backend_selected" set from `selection` (replacing
// members of those names), written pretty with every object's keys in
// ascending byte order.
common::Result<std::string, common::json::JsonError> with_backend_members(
    std::string_view summary_text, const accelerator::BackendSelection& selection);

}  // namespace ostrel::causal
