/*
 * Produces the compute service's self-descriptions as text: the capabilities JSON, the compact
 * JSON of the dispatch and workload-gate records, and the operation lookup by name with its
 * refusal message. The capabilities list, the lookup and the message all walk operation_name over
 * indices 0 to kAcceleratorOperationCount - 1. They therefore share one spelling and one order.
 * Availability comes from available_backends() for this process, checked against a fixed list of
 * six names.
 */
#include "accelerator/reports.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "common/json/json.hpp"

namespace ostrel::accelerator {

namespace json = common::json;

namespace {

// The capabilities document lists these six, in this order, whatever this
// build can run.
constexpr std::array<std::string_view, 6> kDocumentedBackends = {"cpu", "cuda", "rocm", "metal", "directml", "webgpu"};

// Serves any record with a json_record description; the 128-byte reserve only sizes the first
// allocation.
template <class T>
std::string compact_record(const T& record) {
  std::string out;
  out.reserve(128);
  json::append_text(out, record, json::Layout::Compact);
  return out;
}

// A name as it appears in the message: double-quoted, with quotes,
// backslashes and control characters escaped.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  out += '"';
}

}  // namespace

std::string accelerator_capabilities_json() {
  // Read once per call, so two calls may report different availability if the process state
  // changes between them.
  const std::vector<std::string> available = available_backends();
  std::vector<json::Value> operations;
  operations.reserve(kAcceleratorOperationCount);
  for (std::size_t i = 0; i < kAcceleratorOperationCount; ++i)
    operations.push_back(json::Value::string(std::string(operation_name(static_cast<AcceleratorOperation>(i)))));
  std::vector<json::Value> entries;
  entries.reserve(kDocumentedBackends.size());
  for (const std::string_view name : kDocumentedBackends) {
    bool listed = false;
    // Linear scan over a short list; an available name outside the six documented ones never
    // appears in the document.
    for (const auto& a : available) listed = listed || a == name;
    entries.push_back(json::Value::object({
        {"available", json::Value::boolean(listed)},
        {"backend", json::Value::string(std::string(name))},
        {"operations", json::Value::array(operations)},
    }));
  }
  return json::Value::object({{"backends", json::Value::array(std::move(entries))}}).to_compact();
}

std::string write_accelerator_dispatch_report_json(const AcceleratorDispatchReport& report) {
  return compact_record(report);
}

std::string write_accelerator_workload_decision_json(const AcceleratorWorkloadDecision& decision) {
  return compact_record(decision);
}

// Linear scan in index order with exact comparison: "Vector_Dispatch" or "vector_dispatch " finds
// nothing and yields nullopt. Empty text also yields nullopt.
std::optional<AcceleratorOperation> operation_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kAcceleratorOperationCount; ++i) {
    const auto op = static_cast<AcceleratorOperation>(i);
    if (operation_name(op) == name) return op;
  }
  return std::nullopt;
}

std::string unknown_operation_message(std::string_view name) {
  std::string out = "unknown accelerator operation ";
  // Quoting keeps a name holding quotes or newlines from breaking the message's shape.
  append_quoted(out, name);
  out += "; expected one of ";
  for (std::size_t i = 0; i < kAcceleratorOperationCount; ++i) {
    if (i > 0) out += ", ";
    out += operation_name(static_cast<AcceleratorOperation>(i));
  }
  return out;
}

}  // namespace ostrel::accelerator
