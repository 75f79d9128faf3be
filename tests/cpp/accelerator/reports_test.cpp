/*
 * Pins the exact JSON and message text that the report writers produce. It covers workload
 * decisions with and without a fallback, a vector dispatch report, the round trip of operation
 * names with escaping of unknown names, and the capabilities listing. Each expected string is
 * compared whole, so key order, number formatting and null versus string fields are all part of
 * the contract.
 */
#include <gtest/gtest.h>

#include "accelerator/reports.hpp"

namespace {

namespace acc = ostrel::accelerator;
using acc::AcceleratorOperation;

// Every operation name, in the order that unknown-operation messages list them.
const std::string kOperationList =
    "vector_dispatch, affine, dense, pair_scoring, pairwise_distance, csr_diffusion, csr_diffusion_backward, "
    "csr_row_softmax, csr_row_softmax_backward, adamw, layer_norm, scalar_graph, scalar_graph_training, "
    "tanh_mlp_training";

TEST(AcceleratorReports, WorkloadDecisionTexts) {
  const acc::BackendSelection metal{"auto", "metal", {"cpu", "metal"}};
  EXPECT_EQ(acc::write_accelerator_workload_decision_json(
                acc::workload_decision(metal, AcceleratorOperation::Dense, 100, 100)),
            R"({"requested":"auto","selected":"metal","executed":"metal","operation":"dense","workload_size":100,)"
            R"("minimum_accelerated_size":100,"accelerated":true,"fallback_reason":null})");
  // Size 99 against a minimum of 100 falls back: executed becomes cpu while selected stays metal,
  // and the reason quotes both numbers. The call just above, with 100 against 100, accelerates, so
  // the threshold is inclusive.
  EXPECT_EQ(acc::write_accelerator_workload_decision_json(
                acc::workload_decision(metal, AcceleratorOperation::AdamW, 99, 100)),
            R"({"requested":"auto","selected":"metal","executed":"cpu","operation":"adamw","workload_size":99,)"
            R"("minimum_accelerated_size":100,"accelerated":false,)"
            R"("fallback_reason":"workload size 99 is below the accelerated dispatch threshold 100"})");
}

TEST(AcceleratorReports, DispatchReportText) {
  // The fields are written in this order: requested, selected, operation, len, checksum, expected
  // checksum, elapsed ms, accelerated. Whole-valued doubles keep a decimal, so 12 is written as
  // 12.0.
  acc::AcceleratorDispatchReport r{"auto", "webgpu", "vector_add_f32", 4, 12.0, 12.0, 0.5, true};
  EXPECT_EQ(acc::write_accelerator_dispatch_report_json(r),
            R"({"requested":"auto","selected":"webgpu","operation":"vector_add_f32","len":4,"checksum":12.0,)"
            R"("expected_checksum":12.0,"elapsed_ms":0.5,"accelerated":true})");
}

TEST(AcceleratorReports, OperationNames) {
  // Every enum value below the count must survive a name round trip, so each operation needs both
  // a name and a parse entry.
  for (std::size_t i = 0; i < acc::kAcceleratorOperationCount; ++i) {
    const auto op = static_cast<AcceleratorOperation>(i);
    EXPECT_EQ(acc::operation_from_name(acc::operation_name(op)), op);
  }
  // Parsing is exact, with no case folding or trimming. vector_add_f32 is not an operation even
  // though dispatch reports use it.
  for (std::string_view bad : {"Dense", " dense", "dense ", "", "vector_add_f32"})
    EXPECT_FALSE(acc::operation_from_name(bad).has_value()) << bad;
  EXPECT_EQ(acc::unknown_operation_message("Dense"),
            "unknown accelerator operation \"Dense\"; expected one of " + kOperationList);
  EXPECT_EQ(acc::unknown_operation_message(std::string_view("q\"\\\t\x01\0x", 7)),
            "unknown accelerator operation \"q\\\"\\\\\\t\\u{1}\\0x\"; expected one of " + kOperationList);
}

TEST(AcceleratorReports, CapabilitiesListEveryBackendWithEveryOperation) {
  const std::string text = acc::accelerator_capabilities_json();
  const std::string ops = R"("operations":["vector_dispatch","affine","dense","pair_scoring","pairwise_distance",)"
                          R"("csr_diffusion","csr_diffusion_backward","csr_row_softmax","csr_row_softmax_backward",)"
                          R"("adamw","layer_norm","scalar_graph","scalar_graph_training","tanh_mlp_training"])";
  std::string expected = R"({"backends":[)";
  const auto available = acc::available_backends();
  const char* names[] = {"cpu", "cuda", "rocm", "metal", "directml", "webgpu"};
  // Six backends in a fixed order. Each is marked available only if the build lists it, and each
  // carries the full operation list whether or not it is available.
  for (int i = 0; i < 6; ++i) {
    bool listed = std::find(available.begin(), available.end(), names[i]) != available.end();
    if (i > 0) expected += ",";
    expected += std::string(R"({"available":)") + (listed ? "true" : "false") + R"(,"backend":")" + names[i] +
                "\"," + ops + "}";
  }
  expected += "]}";
  EXPECT_EQ(text, expected);
}

}  // namespace
